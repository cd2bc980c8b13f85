// The HTTP server's allow list (networks in CIDR form) and its listen
// address, parsed from the command line's words and checked against a peer.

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

namespace {

// The port is written only on success, so a caller's earlier value survives a bad text. Port 0 is
// accepted.
bool parsePort(std::string_view text, int* port)
{
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "80x" parses as 80 but stops short of the end.
    // "-1" parses too, and falls to the range check.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

bool inNetwork(const HttpNetwork& net, int family, const uint8_t* bytes)
{
    // Comparing families first also keeps the loop from reading 16 bytes of a 4-byte IPv4 address.
    if (net.family != family)
        return false;
    int bits = net.prefix;
    // Compares a byte per round. A /20 leaves 20, 12, then 4 bits, giving masks ff, ff and f0. A
    // /0 runs no round and matches the whole family. Both sides are masked, so host bits set in
    // the configured network do not matter.
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((bytes[i] & mask) != (net.address[i] & mask))
            return false;
    }
    return true;
}

} // namespace

// The address of a sockaddr, an IPv4-mapped IPv6 one as IPv4.
bool clientAddress(const void* sockaddr, int* family, const uint8_t** bytes)
{
    // The bytes handed back point into the caller's sockaddr and are valid only as long as it is.
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    if (sa->sa_family == AF_INET) {
        *family = AF_INET;
        *bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        // The IPv4 address is the last 4 of the 16 bytes. Reporting it as IPv4 lets a client of a
        // dual-stack socket match the IPv4 networks of the allow list.
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
            *family = AF_INET;
            *bytes = reinterpret_cast<const uint8_t*>(in6) + 12;
        } else {
            *family = AF_INET6;
            *bytes = reinterpret_cast<const uint8_t*>(in6);
        }
        return true;
    }
    return false;
}

// --- the allow list and the listen address -----------------------------------------

int httpParseNetwork(std::string_view text, HttpNetwork* out, std::string* error)
{
    HttpNetwork net;
    std::string_view addr = text;
    // -1 stands for "no prefix given". A negative number after the slash is refused below, so it
    // cannot pass for that.
    int prefix = -1;
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        const std::string_view p = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0) {
            *error = "bad prefix length in \"" + std::string(text) + "\"";
            return -1;
        }
    }
    // inet_pton needs a terminated string, which a view cut at the slash is not.
    const std::string a(addr);
    if (inet_pton(AF_INET, a.c_str(), net.address) == 1) {
        net.family = AF_INET;
    } else if (inet_pton(AF_INET6, a.c_str(), net.address) == 1) {
        net.family = AF_INET6;
    } else {
        *error = "not an IPv4 or IPv6 address: \"" + a + "\"";
        return -1;
    }
    // The limit depends on the family, so it can only be checked once the address is parsed: /33
    // is refused for IPv4 and accepted for IPv6.
    const int max = net.family == AF_INET ? 32 : 128;
    if (prefix > max) {
        *error = "prefix length over " + std::to_string(max) + " in \"" + std::string(text) + "\"";
        return -1;
    }
    // An address without a prefix means that single host, /32 or /128.
    net.prefix = prefix < 0 ? max : prefix;
    *out = net;
    return 1;
}

// An empty list admits nobody; HttpServer::start() puts the loopback networks in when none are
// configured.
bool httpAllowed(const std::vector<HttpNetwork>& allow, const void* sockaddr)
{
    int family = 0;
    const uint8_t* bytes = nullptr;
    if (!clientAddress(sockaddr, &family, &bytes))
        return false;
    for (const HttpNetwork& net : allow) {
        if (inNetwork(net, family, bytes))
            return true;
    }
    return false;
}

int httpParseListen(std::string_view text, std::string* address, int* port, std::string* error)
{
    std::string_view addr;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The length check comes before the index, so "[::1]" with nothing after it is refused
        // without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "expected [IPv6]:PORT, not \"" + std::string(text) + "\"";
            return -1;
        }
        // For "[::1]:8080" the bracket closes at 4: the address is the 3 characters from 1, the
        // port starts at 6.
        addr = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // First and last colon must be the same one. "::1:80" is refused, since where its address
        // ends would be a guess.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            *error = "expected ADDR:PORT (an IPv6 address in brackets), not \"" + std::string(text) + "\"";
            return -1;
        }
        addr = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // Only validity is wanted here; the caller gets the address as text. 16 bytes hold either
    // family.
    uint8_t scratch[16];
    const std::string a(addr);
    const int family = addr.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, a.c_str(), scratch) != 1) {
        *error = "not an IP address: \"" + a + "\"";
        return -1;
    }
    // The last step that can fail, so on any error neither the address nor the port has been
    // changed.
    if (!parsePort(portText, port)) {
        *error = "port not in 0..65535: \"" + std::string(portText) + "\"";
        return -1;
    }
    *address = a;
    return 1;
}
