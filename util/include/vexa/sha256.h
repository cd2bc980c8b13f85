// SHA-256 (FIPS 180-4), for naming a file by its content: the station file a
// frame capture was taken with. Plain and small, so that every build has it
// (the TLS library comes only with the Sparkplug part).
#ifndef VEXA_UTIL_SHA256_H
#define VEXA_UTIL_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr int SHA256_SIZE = 32;

struct Sha256 {
    uint32_t state[8];
    uint64_t length; // bytes taken so far
    uint8_t block[64];
    size_t used; // bytes of block filled
};

void sha256Begin(Sha256* para_h);
void sha256Add(Sha256* para_h, const void* para_data, size_t para_size);
void sha256End(Sha256* para_h, uint8_t para_digest[SHA256_SIZE]);

// The digest of a buffer.
void sha256Of(const void* para_data, size_t para_size, uint8_t para_digest[SHA256_SIZE]);

// The digest of a file's bytes: 1, or -1 with "FILE: cannot read: why".
int sha256File(const char* para_path, uint8_t para_digest[SHA256_SIZE], std::string* para_error);

// The digest as 64 lower-case hex digits.
std::string sha256Hex(const uint8_t para_digest[SHA256_SIZE]);

#endif
