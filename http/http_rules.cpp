// The HTTP/1.1 parsing rules the server holds a request to (RFC 9112, RFC
// 9110), past what libmicrohttpd checks, and the Last-Event-ID of an event stream.
#include <vexa/http_server.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "http_parts.h"

// A field name is a token: no whitespace (none before the colon either), no
// control byte.
bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

namespace {

// A field value: visible bytes, spaces and tabs, obs-text; no other control.
bool isFieldValue(std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The request target as sent: no control byte or space, and its path, once
// percent-decoded, no control byte either (a %00 would cut it short) and no
// '%' not followed by two hex digits.
bool isTarget(std::string_view target)
{
    if (target.empty())
        return false;
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    const std::string_view path = target.substr(0, target.find('?'));
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%')
            continue;
        const int hi = i + 2 < path.size() ? hexDigit(path[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(path[i + 2]) : -1;
        if (lo < 0)
            return false;
        const int c = hi * 16 + lo;
        if (c < 0x20 || c == 0x7f)
            return false;
        i += 2;
    }
    return true;
}

namespace {

// What the header fields say, gathered over all of them.
struct HeaderCheck {
    size_t bytes = 0; // the fields as "name:value" CR LF, without whitespace around the values
    size_t fields = 0;
    unsigned host = 0;
    unsigned contentLength = 0;
    bool transferEncoding = false;
    bool bad = false;
};

} // namespace

namespace {

MHD_Result checkField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    auto* h = static_cast<HeaderCheck*>(cls);
    const std::string_view k(key, keySize);
    const std::string_view v(value ? value : "", value ? valueSize : 0);
    // A NUL inside cuts the C string libmicrohttpd hands on: its length and
    // the size it parsed then differ.
    if (!isToken(k) || strlen(key) != keySize || !isFieldValue(v) || (value && strlen(value) != valueSize)) {
        h->bad = true;
        return MHD_NO;
    }
    h->bytes += keySize + 1 + valueSize + 2;
    ++h->fields;
    if (strcasecmp(key, "Host") == 0)
        ++h->host;
    else if (strcasecmp(key, "Content-Length") == 0) {
        ++h->contentLength;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            h->bad = true;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0)
        h->transferEncoding = true;
    return MHD_YES;
}

} // namespace

// Whether the header is one a server can read one way only: every field
// well formed, at most one Content-Length and not beside Transfer-Encoding
// (RFC 9112 section 6.3), exactly one Host in HTTP/1.1 and at most one
// before (section 3.2).
//
// And every byte of it accounted for: libmicrohttpd ends a string at a NUL
// and drops what follows up to the line's end, so the header's size as
// received is checked against what was parsed: the request line with single
// spaces, each field with at most one byte of whitespace around its value
// (": ", what clients send), lines ended by CR LF. What is left over was
// hidden behind a NUL.
bool headerIsStrict(MHD_Connection* connection, std::string_view method, size_t targetSize, std::string_view version)
{
    HeaderCheck h;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, checkField, &h);
    if (h.bad || h.contentLength > 1 || (h.contentLength && h.transferEncoding) || h.host > 1)
        return false;
    if (version == MHD_HTTP_VERSION_1_1 && h.host != 1)
        return false;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info)
        return false;
    const size_t parsed = method.size() + 1 + targetSize + 1 + version.size() + 2 + h.bytes + 2;
    return info->header_size >= parsed && info->header_size - parsed <= h.fields;
}

// A Last-Event-ID as the stream takes it: a plain decimal number of 64 bits.
bool parseEventId(const char* text, uint64_t* id)
{
    const char* end = text + strlen(text);
    if (text == end || *text < '0' || *text > '9')
        return false;
    auto [p, ec] = std::from_chars(text, end, *id);
    return ec == std::errc() && p == end;
}
