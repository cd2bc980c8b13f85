// Reading a station file safely and quoting its text in one-line messages;
// see stationfile.h.
#include <vexa/stationfile.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// "<noun> <rest>", or "<rest>" for an empty noun.
std::string named(const char* noun, const std::string& rest)
{
    return noun[0] != '\0' ? std::string(noun) + " " + rest : rest;
}

// "cannot <verb> <noun>: <reason>", or "cannot <verb>: <reason>" for an
// empty noun.
std::string cannot(const char* verb, const char* noun, int err)
{
    std::string what = std::string("cannot ") + verb;
    if (noun[0] != '\0') {
        what += std::string(" ") + noun;
    }
    return what + ": " + strerror(err);
}

std::string tooLarge(const char* noun)
{
    return named(
        noun, "is larger than " + std::to_string(kStationFileMaxBytes) + " bytes, the limit for a station file");
}

// Length of the valid UTF-8 sequence at p (at most n bytes) that prints as one
// character, or 0: an invalid or overlong sequence, a surrogate, a C1 control
// (U+0080..U+009F, NEL among them) or a line / paragraph separator.
size_t printableUtf8(const unsigned char* p, size_t n)
{
    size_t len = 0;
    unsigned cp = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        len = 2, cp = p[0] & 0x1Fu;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        len = 3, cp = p[0] & 0x0Fu;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        len = 4, cp = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    const unsigned least[5] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F || cp == 0x2028
        || cp == 0x2029) {
        return 0;
    }
    return len;
}

} // namespace

int stationFileRead(const char* path, const char* noun, std::string* text, std::string* why)
{
    text->clear();
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = cannot("open", noun, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = cannot("read", noun, errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = named(noun, std::string("is ") + kindOf(st.st_mode) + ", not a regular file");
        close(fd);
        return -1;
    }
    if (st.st_size > static_cast<off_t>(kStationFileMaxBytes)) {
        *why = tooLarge(noun);
        close(fd);
        return -1;
    }
    // The size may change under us: read to the end, but never past the limit.
    text->resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text->size()) {
            if (got > kStationFileMaxBytes) {
                text->clear();
                *why = tooLarge(noun);
                close(fd);
                return -1;
            }
            text->resize(std::min(text->size() * 2, kStationFileMaxBytes + 1));
        }
        const ssize_t n = read(fd, text->data() + got, text->size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            text->clear();
            *why = cannot("read", noun, err);
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    text->resize(got);
    return 1;
}

std::string quoteText(const char* text, size_t length, size_t max)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const size_t shown = length < max ? length : max;
    std::string out;
    out.reserve(shown + 8);
    size_t i = 0;
    while (i < shown) {
        const unsigned char c = p[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // A whole character or nothing: a sequence cut by the bound is
            // escaped byte by byte rather than left broken.
            const size_t len = c >= 0x80 ? printableUtf8(p + i, shown - i) : 0;
            if (len > 0) {
                out.append(text + i, len);
                i += len;
                continue;
            }
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        i++;
    }
    if (length > shown) {
        out += "...";
    }
    return out;
}

std::string quoteText(const char* text)
{
    return quoteText(text, strlen(text));
}

std::string quoteText(const std::string& text)
{
    return quoteText(text.data(), text.size());
}
