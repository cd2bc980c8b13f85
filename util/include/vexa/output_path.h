// The check every file option of vexa-link and vexa-spidev makes at start-up:
// that the name given is a file the program may write the way it writes it.
//
// A program that replaces its file whole (a temporary file renamed over it)
// or truncates it would turn a device node, a FIFO or a directory entry into
// a regular file, or empty a device (as root, --status /dev/null would
// replace /dev/null). Such an option takes a regular file or a name not yet
// there, a symbolic link to a regular file included. An option that only
// appends also takes a character device or a FIFO (--diagnostics /dev/null,
// --events /dev/stderr, a pipe to a logger). Neither takes a directory, a
// block device or a socket.
#ifndef VEXA_UTIL_OUTPUT_PATH_H
#define VEXA_UTIL_OUTPUT_PATH_H

#include <string>

// 1 when para_path may be written; -1 with one line for a usage error in
// *para_error ("--status /dev/null: a character device; expected a regular
// file (the file is replaced whole)"). para_replaces: the option replaces
// or truncates the file, rather than appending to it. A name that cannot be
// looked at (a missing directory, no permission) passes: opening it says why.
int checkOutputPath(const char* para_option, const char* para_path, bool para_replaces, std::string* para_error);

// The file an output replaced whole (a temporary file renamed over it) is to
// replace: para_path, or for a symbolic link the file it leads to, resolved
// once at the start (realpath), so that the rename replaces the target in its
// own directory and the link stays a link. 1 with *para_resolved, or -1 with
// the reason in *para_error for a link that leads to no file.
int resolveOutputLink(const char* para_path, std::string* para_resolved, std::string* para_error);

#endif
