// Writes a file whole and renames it into place, so that a reader (such as
// node_exporter's textfile collector reading *.prom) only ever sees the old
// file or the new one, never a part.
//
// The text goes to PATH.tmp.XXXXXX beside it (same directory, so the rename
// stays on one file system; the name does not end in .prom, so the collector
// skips it), optionally fsync'ed, given the file mode, and renamed over PATH.
// On any failure the temporary file is removed and PATH is left as it was.
// PATH that exists but is not a regular file (a device node, a FIFO, a
// directory, a symbolic link) is refused and left alone.
#ifndef VEXA_METRICS_TEXTFILE_WRITER_H
#define VEXA_METRICS_TEXTFILE_WRITER_H

#include <string>
#include <string_view>
#include <sys/types.h>

class TextfileWriter {
public:
    explicit TextfileWriter(std::string path, bool sync = false, mode_t mode = 0644);

    // 1, or -1 with the reason in error().
    int write(std::string_view text);
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // The last failure's errno (EINVAL for a file that is not a regular one).
    int errnum() const { return errno_; }

private:
    int fail(const char* what, int err);

    std::string path_;
    bool sync_;
    mode_t mode_;
    std::string tmp_; // reused
    std::string error_;
    int errno_ = 0;
};

#endif
