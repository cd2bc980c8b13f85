// Reading a station file safely, shared by the station file reader and the
// simulated co-processor's <simulation> section, so that both refuse the same
// hostile inputs with the same one-line messages.
//
// Apart from parsexml.h because it is our own helper around the reader, not
// part of the reader's declared interface.
#ifndef VEXA_PARSEXML_STATIONFILE_H
#define VEXA_PARSEXML_STATIONFILE_H

#include <cstddef>
#include <string>

// The largest station file read. A full station (16 EAUs, 64 CCUs) is about
// 30 KB; this leaves two orders of magnitude for comments and layout while
// keeping a wrong path (a disk image, a log) from being read into memory.
constexpr size_t kStationFileMaxBytes = 4u * 1024u * 1024u;

// File text quoted in a message is cut after this many bytes of the file.
constexpr size_t kQuotedTextMax = 60;

// Reads the whole file at `path` into `text`. Only a regular file is read: it
// is opened without blocking (a FIFO with no writer would otherwise hang the
// open), checked with fstat, and read up to kStationFileMaxBytes. Returns 1,
// or -1 with `why` set to a one-line reason without the path that names the
// file by `noun`: "cannot open <noun>: <reason>" and "<noun> is a FIFO, not a
// regular file" for noun "station file"; "cannot open: <reason>" and "is a
// FIFO, not a regular file" for an empty noun.
int stationFileRead(const char* path, const char* noun, std::string* text, std::string* why);

// Text from the file (or the command line) made fit for a one-line message:
// control characters escaped (\n, \r, \t, others \xNN), a backslash and a
// double quote escaped, bytes that are not valid UTF-8 as \xNN, and the whole
// cut after `max` bytes of the original with "..." appended.
std::string quoteText(const char* text, size_t length, size_t max = kQuotedTextMax);
std::string quoteText(const char* text);
std::string quoteText(const std::string& text);

#endif
