// Whole-file replacement: write a temporary file beside the target, then
// rename(2) it over the target, which a reader sees happen at once.

#include <vexa/textfile_writer.h>
#include <vexa/write_whole.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TextfileWriter::TextfileWriter(std::string path, bool sync, mode_t mode)
    : path_(std::move(path))
    , sync_(sync)
    , mode_(mode)
{
    tmp_.reserve(path_.size() + 16);
}

int TextfileWriter::fail(const char* what, int err)
{
    errno_ = err;
    error_.assign(what);
    error_.append(" \"");
    error_.append(path_);
    error_.append("\": ");
    error_.append(strerror(err));
    return -1;
}

int TextfileWriter::write(std::string_view text)
{
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno_ = EINVAL;
        error_.assign("not a regular file, left alone: \"");
        error_.append(path_);
        error_.push_back('"');
        return -1;
    }
    tmp_.assign(path_);
    tmp_.append(".tmp.XXXXXX");
    const int fd = mkostemp(tmp_.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file beside", errno);

    int err = 0;
    const char* what = nullptr;
    err = writeWhole(fd, text.data(), text.size());
    if (err != 0)
        what = "cannot write";
    if (!what && fchmod(fd, mode_) != 0) {
        err = errno;
        what = "cannot set the mode of";
    }
    if (!what && sync_ && fsync(fd) != 0) {
        err = errno;
        what = "cannot sync";
    }
    // close() reports a write the file system could not keep (NFS, a full disk).
    if (close(fd) != 0 && !what) {
        err = errno;
        what = "cannot write";
    }
    if (!what && rename(tmp_.c_str(), path_.c_str()) != 0) {
        err = errno;
        what = "cannot rename into place";
    }
    if (what) {
        unlink(tmp_.c_str());
        return fail(what, err);
    }
    if (sync_) {
        // The rename itself is on the disk once the directory is.
        const size_t slash = path_.rfind('/');
        tmp_.assign(slash == std::string::npos ? std::string_view(".") : std::string_view(path_).substr(0, slash + 1));
        const int dir = open(tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return 1;
}
