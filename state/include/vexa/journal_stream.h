// Standard error as the systemd journal reads it. When a service's standard
// error is connected to the journal, systemd sets $JOURNAL_STREAM to the
// "DEVICE:INODE" of that stream (sd_journal_stream_fd, systemd.exec); a line
// that begins with a syslog priority prefix ("<3>" error, "<4>" warning,
// "<5>" notice, "<6>" info) is then stored at that priority instead of the
// stream's default.
//
// journalStreamInstall() checks $JOURNAL_STREAM against fstat(2) of fd 2 and,
// when they match, puts a stream on fd 2 in place of stderr that writes the
// prefix at the start of every line. A line's priority is the one named by
// journalPriority() before it was begun (an event's severity, the start
// line's notice); without one, a line of this program's own ("vexa-link: ...")
// is an error, and any other has the default priority: error until the link
// starts (the station reader's "FILE:LINE: error: ..."), then info (the
// station view). Elsewhere (a terminal, a file, a pipe) nothing changes.
#ifndef VEXA_STATE_JOURNAL_STREAM_H
#define VEXA_STATE_JOURNAL_STREAM_H

constexpr int JOURNAL_ERROR = 3;
constexpr int JOURNAL_WARNING = 4;
constexpr int JOURNAL_NOTICE = 5;
constexpr int JOURNAL_INFO = 6;

// Whether fd 2 is the stream $JOURNAL_STREAM names.
bool journalStreamIsStderr();

// Before anything is written to stderr: 1 when stderr now carries the
// prefixes, 0 when it is not the journal (left as it is).
int journalStreamInstall();

// Whether journalStreamInstall() found stderr to be the journal (it stays
// so once the program has put its queue on fd 2).
bool journalStreamInstalled();

// The priority of the next line begun on stderr (any thread; the last one
// named wins). Does nothing when stderr is not the journal.
void journalPriority(int para_priority);

// The priority of the lines neither named nor this program's own; error
// until changed.
void journalDefault(int para_priority);

#endif
