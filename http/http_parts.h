// What the HTTP server's files share (http_server.cpp: the server;
// http_address.cpp: the allow list and the listen address; http_text.cpp:
// published text and the event ring; http_rules.cpp: the parsing rules). Private to the library.
#ifndef VEXA_HTTP_HTTP_PARTS_H
#define VEXA_HTTP_HTTP_PARTS_H

#include <stdint.h>

#include <string>
#include <string_view>

#include <microhttpd.h>

// The address of a sockaddr, an IPv4-mapped IPv6 one as IPv4.
bool clientAddress(const void* sockaddr, int* family, const uint8_t** bytes);

void appendNumber(std::string* out, uint64_t value);

// --- the parsing rules (http_rules.cpp) ---
// A field name is a token: no whitespace (none before the colon either), no
// control byte.
bool isToken(std::string_view text);
// The request target as sent: no control byte or space, and its path, once
// percent-decoded, no control byte either (a %00 would cut it short) and no
// '%' not followed by two hex digits.
bool isTarget(std::string_view target);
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
bool headerIsStrict(MHD_Connection* connection, std::string_view method, size_t targetSize, std::string_view version);
// A Last-Event-ID as the stream takes it: a plain decimal number of 64 bits.
bool parseEventId(const char* text, uint64_t* id);

#endif
