// A whole buffer to a file descriptor (see write_whole.h).
#include <vexa/write_whole.h>

#include <errno.h>
#include <unistd.h>

// Loops because write may accept only part: if 4 of 10 bytes go out, the next call starts at the
// fifth with 6 left.
int writeWhole(int para_fd, const char* para_data, size_t para_size)
{
    while (para_size > 0) {
        const ssize_t n = write(para_fd, para_data, para_size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        para_data += n;
        para_size -= static_cast<size_t>(n);
    }
    return 0;
}
