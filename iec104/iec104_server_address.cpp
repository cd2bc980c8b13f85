// The IEC 60870-5-104 server's addresses: the networks of the allow lists
// (IPv4 as IPv4-mapped IPv6) and the listen addresses.
#include "iec104_server_parts.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace vexa::iec104 {

void mapV4(const in_addr& para_v4, uint8_t* para_out)
{
    memset(para_out, 0, 10);
    para_out[10] = para_out[11] = 0xFF;
    memcpy(para_out + 12, &para_v4, 4);
}

int parseNetwork(const std::string& para_text, Network* para_out)
{
    std::string addr = para_text;
    int prefix = -1;
    const size_t slash = para_text.find('/');
    if (slash != std::string::npos) {
        addr = para_text.substr(0, slash);
        const std::string p = para_text.substr(slash + 1);
        // At most three digits reach atoi, so it cannot overflow; 999 passes here and is stopped
        // by the range check of its address family.
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        prefix = atoi(p.c_str());
    }
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        if (prefix > 32)
            return -1;
        mapV4(v4, para_out->addr);
        para_out->prefix = prefix < 0 ? 128 : 96 + prefix;
        return 1;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (prefix > 128)
            return -1;
        memcpy(para_out->addr, &v6, 16);
        para_out->prefix = prefix < 0 ? 128 : prefix;
        return 1;
    }
    return -1;
}

namespace {

bool networkMatches(const Network& para_n, const uint8_t* para_addr)
{
    int bits = para_n.prefix;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // Whole bytes are compared first, then the high bits of the next: prefix 116 takes 14
        // whole bytes and masks the fifteenth with 0xF0. Both sides are masked, so host bits left
        // in the network's address do not matter. Prefix 0 skips the loop and matches.
        const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((para_n.addr[i] & mask) != (para_addr[i] & mask))
            return false;
    }
    return true;
}

} // namespace

// An empty list matches nothing; where empty is to mean everyone, the caller tests for it first,
// as accept() does with commandAllow.
bool anyMatches(const std::vector<Network>& para_list, const uint8_t* para_addr)
{
    for (const Network& n : para_list)
        if (networkMatches(n, para_addr))
            return true;
    return false;
}

int parseListen(
    const std::string& para_text, uint16_t para_defaultPort, sockaddr_storage* para_out, socklen_t* para_len)
{
    std::string host = para_text;
    std::string port;
    if (!para_text.empty() && para_text[0] == '[') {
        const size_t close = para_text.find(']');
        if (close == std::string::npos)
            return -1;
        host = para_text.substr(1, close - 1);
        if (close + 1 < para_text.size()) {
            if (para_text[close + 1] != ':')
                return -1;
            port = para_text.substr(close + 2);
        }
    } else if (std::count(para_text.begin(), para_text.end(), ':') == 1) {
        // A single colon separates host and port. A bare IPv6 address has at least two, so it
        // stays whole and gets the default port.
        const size_t colon = para_text.find(':');
        host = para_text.substr(0, colon);
        port = para_text.substr(colon + 1);
    }
    long p = para_defaultPort;
    if (!port.empty()) {
        // Five digits fit a long, so the range test after atol sees the true number. An empty
        // port, as in "host:", keeps the default.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        p = atol(port.c_str());
        if (p > 65535)
            return -1;
    }
    memset(para_out, 0, sizeof *para_out);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(para_out);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(para_out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        *para_len = sizeof *v4;
        return 1;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        *para_len = sizeof *v6;
        return 1;
    }
    return -1;
}

} // namespace vexa::iec104
