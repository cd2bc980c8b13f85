// The file options' start-up check (see output_path.h).
#include <vexa/output_path.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Judges an output path by what stands there now, without opening it: checkOutputPath accepts or
// refuses by file kind, with kindOf wording the refusal, and resolveOutputLink swaps a symbolic
// link for the real path behind it.
const char* kindOf(mode_t para_mode)
{
    if (S_ISDIR(para_mode)) {
        return "a directory";
    }
    if (S_ISCHR(para_mode)) {
        return "a character device";
    }
    if (S_ISBLK(para_mode)) {
        return "a block device";
    }
    if (S_ISFIFO(para_mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(para_mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

int checkOutputPath(const char* para_option, const char* para_path, bool para_replaces, std::string* para_error)
{
    struct stat st;
    // stat, not lstat: a symbolic link is judged by what it leads to, which
    // is what an open, and the truncation, reaches.
    if (!para_path || stat(para_path, &st) != 0 || S_ISREG(st.st_mode)) {
        // A null path and a failed stat pass as well, so 1 does not promise that an open will
        // succeed.
        return 1;
    }
    if (!para_replaces && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        return 1;
    }
    *para_error = std::string(para_option) + " " + para_path + ": " + kindOf(st.st_mode)
        + (para_replaces ? "; expected a regular file (the file is replaced whole)"
                         : "; expected a regular file, a character device or a FIFO (appended to)");
    return -1;
}

int resolveOutputLink(const char* para_path, std::string* para_resolved, std::string* para_error)
{
    struct stat st;
    // lstat looks at the link itself; with stat, S_ISLNK could not be true. A path that is missing
    // or no link goes back unchanged.
    if (lstat(para_path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        *para_resolved = para_path;
        return 1;
    }
    char target[PATH_MAX];
    // realpath needs every component to exist, so a dangling link fails here.
    if (!realpath(para_path, target)) {
        *para_error = std::string("a symbolic link that leads to no file: ") + strerror(errno);
        return -1;
    }
    *para_resolved = target;
    return 1;
}
