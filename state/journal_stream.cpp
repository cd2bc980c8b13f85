// The journal's priority prefixes on standard error.
#include <vexa/journal_stream.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> gInstalled { false };
std::atomic<int> gNext { 0 }; // 0: none named
std::atomic<int> gDefault { JOURNAL_ERROR }; // a line not named nor this program's own
bool gLineStart = true; // the stream's writes are serialised by stdio's lock

// All of a buffer to fd 2; a stream that stays full loses the rest of this
// write rather than hold the writer up.
void writeAll(const char* para_buf, size_t para_len)
{
    while (para_len > 0) {
        const ssize_t n = write(STDERR_FILENO, para_buf, para_len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        para_buf += n;
        para_len -= static_cast<size_t>(n);
    }
}

ssize_t journalWrite(void*, const char* para_buf, size_t para_size)
{
    size_t at = 0;
    while (at < para_size) {
        if (gLineStart) {
            int priority = gNext.exchange(0);
            if (priority == 0) {
                static const char kOwn[] = "vexa-link: ";
                const size_t own = sizeof kOwn - 1;
                priority
                    = para_size - at >= own && memcmp(para_buf + at, kOwn, own) == 0 ? JOURNAL_ERROR : gDefault.load();
            }
            char prefix[4] = { '<', static_cast<char>('0' + priority), '>', '\0' };
            writeAll(prefix, 3);
            gLineStart = false;
        }
        const char* nl = static_cast<const char*>(memchr(para_buf + at, '\n', para_size - at));
        const size_t end = nl ? static_cast<size_t>(nl - para_buf) + 1 : para_size;
        writeAll(para_buf + at, end - at);
        gLineStart = nl != nullptr;
        at = end;
    }
    return static_cast<ssize_t>(para_size);
}

} // namespace

bool journalStreamIsStderr()
{
    const char* js = getenv("JOURNAL_STREAM");
    if (!js || !*js) {
        return false;
    }
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char tail = 0;
    if (sscanf(js, "%llu:%llu%c", &dev, &ino, &tail) != 2) {
        return false;
    }
    struct stat st;
    if (fstat(STDERR_FILENO, &st) < 0) {
        return false;
    }
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int journalStreamInstall()
{
    if (gInstalled.load() || !journalStreamIsStderr()) {
        return gInstalled.load() ? 1 : 0;
    }
    cookie_io_functions_t io;
    memset(&io, 0, sizeof io);
    io.write = journalWrite;
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) {
        return 0;
    }
    // Unbuffered, as stderr is: each fprintf reaches the journal whole, with
    // the priority named just before it.
    setvbuf(f, nullptr, _IONBF, 0);
    fflush(stderr);
    stderr = f;
    gInstalled = true;
    return 1;
}

bool journalStreamInstalled()
{
    return gInstalled.load();
}

void journalPriority(int para_priority)
{
    if (gInstalled.load()) {
        gNext = para_priority;
    }
}

void journalDefault(int para_priority)
{
    gDefault = para_priority;
}
