// The gateway's addresses: the listening address and the allow lists, IPv4
// and IPv6 alike. An IPv4 address is held as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), which is also how a dual-stack socket reports an IPv4
// peer, so one comparison covers both families.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <vexa/modbus_gateway.h>

namespace {

// Turns the text of allow entries and listening addresses into values, and tests peers against the
// result. Both parsers and the loopback test convert through toAddr16, so the two families share
// one 16-byte form. gatewayParseAllow stores a prefix counted over all 128 bits and a network with
// its host bits cleared; gatewayAllowMatches depends on both, since it masks the peer's byte only.
// The parsers return 1, or -1 with *para_error set, and write their other outputs on success only.
constexpr int MAPPED_PREFIX = 96; // ::ffff:0:0/96 holds the IPv4 addresses

// IPv4 or IPv6 text into 16 bytes; *para_v4 tells which it was.
bool toAddr16(const std::string& para_text, uint8_t* para_out, bool* para_v4)
{
    in_addr a4;
    if (inet_pton(AF_INET, para_text.c_str(), &a4) == 1) {
        memset(para_out, 0, 16);
        para_out[10] = 0xFF;
        para_out[11] = 0xFF;
        memcpy(para_out + 12, &a4, 4);
        *para_v4 = true;
        return true;
    }
    *para_v4 = false;
    return inet_pton(AF_INET6, para_text.c_str(), para_out) == 1;
}

std::string unbracket(const std::string& para_text)
{
    if (para_text.size() >= 2 && para_text.front() == '[' && para_text.back() == ']') {
        return para_text.substr(1, para_text.size() - 2);
    }
    return para_text;
}

} // namespace

bool gatewayAllowMatches(const GatewayAllow& para_allow, const uint8_t* para_addr16)
{
    const int whole = para_allow.prefix / 8;
    // With prefix 0 this compares no bytes and rest is 0, so every address of either family
    // matches.
    if (memcmp(para_allow.network, para_addr16, static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = para_allow.prefix % 8;
    // Prefix 128 has to leave here: whole is then 16, one past the last byte.
    if (rest == 0) {
        return true;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (para_addr16[whole] & mask) == para_allow.network[whole];
}

int gatewayParseAllow(const char* para_text, GatewayAllow* para_out, std::string* para_error)
{
    const std::string given(para_text ? para_text : "");
    if (given == "any") {
        memset(para_out->network, 0, sizeof para_out->network);
        para_out->prefix = 0;
        return 1;
    }
    std::string text = given;
    // -1 stands for no prefix given, which means the single address; a negative prefix in the text
    // is refused below, so the two can't be confused.
    long prefix = -1;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        char* end = nullptr;
        prefix = strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || prefix < 0 || prefix > 128) {
            *para_error = "'" + given + "': the prefix must be 0..32 (IPv4) or 0..128 (IPv6)";
            return -1;
        }
        text = text.substr(0, slash);
    }
    uint8_t addr[16];
    bool v4 = false;
    if (!toAddr16(unbracket(text), addr, &v4)) {
        *para_error = "'" + given + "': expected an IPv4 or IPv6 address ADDR[/PREFIX], or any";
        return -1;
    }
    // The limit of 32 can only be checked once toAddr16 has told the family; the check above lets
    // up to 128 through.
    if (v4 && prefix > 32) {
        *para_error = "'" + given + "': the prefix must be 0..32 (IPv4) or 0..128 (IPv6)";
        return -1;
    }
    const int bits = prefix < 0 ? 128 : v4 ? MAPPED_PREFIX + static_cast<int>(prefix) : static_cast<int>(prefix);
    // The host bits are cleared: 10.1.2.3/8 is the network 10.0.0.0/8.
    for (int i = 0; i < 16; i++) {
        const int keep = bits - 8 * i;
        // keep is how many bits of byte i belong to the network: for 104 bits it is 8 at byte 12,
        // which stays, and 0 at byte 13, which is cleared.
        addr[i] = keep >= 8 ? addr[i] : keep <= 0 ? 0 : static_cast<uint8_t>(addr[i] & (0xFF << (8 - keep)));
    }
    memcpy(para_out->network, addr, sizeof addr);
    para_out->prefix = bits;
    return 1;
}

int gatewayParseListen(const char* para_text, std::string* para_addr, int* para_port, std::string* para_error)
{
    const std::string text(para_text ? para_text : "");
    std::string addr = text;
    std::string port;
    bool portGiven = false;
    if (!text.empty() && text.front() == '[') {
        // [ADDR6] or [ADDR6]:PORT
        const size_t close = text.find(']');
        // Only the end of the text or a colon may follow the bracket, so [::1]1502 is refused.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *para_error = "'" + text + "': expected [IPv6]:PORT, e.g. [::1]:1502";
            return -1;
        }
        addr = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            port = text.substr(close + 2);
            portGiven = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // ADDR:PORT; an IPv6 address alone has two colons at least.
        const size_t colon = text.find(':');
        addr = text.substr(0, colon);
        port = text.substr(colon + 1);
        portGiven = true;
    }
    uint8_t a[16];
    bool v4 = false;
    // Empty text fails in toAddr16, so front() is not reached on an empty string.
    if (!toAddr16(addr, a, &v4) || (!v4 && text.front() != '[' && portGiven)) {
        *para_error = "'" + text
            + "': " + (addr.empty() ? std::string("no address") : "'" + addr + "' is not an IPv4 or IPv6 address");
        return -1;
    }
    // The caller gets -1 when the text names no port; port 0 is a valid value and stays distinct
    // from it.
    int value = -1;
    if (portGiven) {
        char* end = nullptr;
        const long v = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || v < 0 || v > 65535) {
            *para_error = "'" + text + "': the port must be 0..65535";
            return -1;
        }
        value = static_cast<int>(v);
    }
    *para_addr = addr;
    *para_port = value;
    return 1;
}

bool gatewayIsLoopback(const std::string& para_addr)
{
    uint8_t a[16];
    bool v4 = false;
    if (!toAddr16(unbracket(para_addr), a, &v4)) {
        return false;
    }
    static const uint8_t one[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    const bool mapped = memcmp(a, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
    return memcmp(a, one, 16) == 0 || (mapped && a[12] == 127);
}
