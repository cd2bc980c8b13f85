// SHA-256 as FIPS 180-4 gives it: 64-byte blocks, 64 rounds, the message
// padded with 0x80, zeros and its length in bits (big-endian).
#include <vexa/sha256.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// Computes SHA-256 digests piece by piece in a Sha256 that the caller owns. sha256Begin comes
// first, then any number of sha256Add calls, then sha256End once. sha256Add gathers bytes in the
// block and hands each full one to compress, which folds it into the eight state words. sha256Of
// and sha256File run that sequence over a buffer and a file.
constexpr uint32_t kRound[64] = { 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152,
    0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138,
    0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70,
    0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
    0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa,
    0xa4506ceb, 0xbef9a3f7, 0xc67178f2 };

uint32_t rotr(uint32_t para_x, int para_n)
{
    // para_n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
    // value.
    return para_x >> para_n | para_x << (32 - para_n);
}

void compress(uint32_t* para_state, const uint8_t* para_block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        // Words are read big-endian on any host: bytes 61 62 63 80 give 0x61626380. The cast comes
        // first because a byte promotes to signed int, which a shift by 24 could overflow.
        w[i] = static_cast<uint32_t>(para_block[4 * i]) << 24 | static_cast<uint32_t>(para_block[4 * i + 1]) << 16
            | static_cast<uint32_t>(para_block[4 * i + 2]) << 8 | para_block[4 * i + 3];
    }
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = para_state[0], b = para_state[1], c = para_state[2], d = para_state[3];
    uint32_t e = para_state[4], f = para_state[5], g = para_state[6], h = para_state[7];
    for (int i = 0; i < 64; i++) {
        // These sums are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is copied onward before it is overwritten, and e takes
        // the old d.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state, not stored over it, so that each block's result depends on all
    // blocks before it.
    para_state[0] += a;
    para_state[1] += b;
    para_state[2] += c;
    para_state[3] += d;
    para_state[4] += e;
    para_state[5] += f;
    para_state[6] += g;
    para_state[7] += h;
}

} // namespace

void sha256Begin(Sha256* para_h)
{
    static const uint32_t kInitial[8]
        = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    memcpy(para_h->state, kInitial, sizeof kInitial);
    para_h->length = 0;
    para_h->used = 0;
}

void sha256Add(Sha256* para_h, const void* para_data, size_t para_size)
{
    const uint8_t* p = static_cast<const uint8_t*>(para_data);
    para_h->length += para_size;
    while (para_size > 0) {
        // Takes what fits or what is left, whichever is less: with 60 bytes held and 10 given, 4
        // complete the block and 6 start the next.
        const size_t take = 64 - para_h->used < para_size ? 64 - para_h->used : para_size;
        memcpy(para_h->block + para_h->used, p, take);
        para_h->used += take;
        p += take;
        para_size -= take;
        // Compressing at once keeps used below 64 between calls, so there is room for at least one
        // byte on every pass.
        if (para_h->used == 64) {
            compress(para_h->state, para_h->block);
            para_h->used = 0;
        }
    }
}

void sha256End(Sha256* para_h, uint8_t para_digest[SHA256_SIZE])
{
    // Taken before the padding, because sha256Add counts the padding bytes in length too.
    const uint64_t bits = para_h->length * 8;
    const uint8_t one = 0x80;
    sha256Add(para_h, &one, 1);
    const uint8_t zero = 0;
    // Stops with 8 bytes free for the length. A 3-byte message gets 52 zeros after the 0x80; a
    // 60-byte one gets 3, which complete its block, then 56 in another.
    while (para_h->used != 56) {
        sha256Add(para_h, &zero, 1);
    }
    uint8_t tail[8];
    for (int i = 0; i < 8; i++) {
        tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    // These 8 bytes fill the block, so the last compress runs here and the state is final.
    sha256Add(para_h, tail, sizeof tail);
    for (int i = 0; i < 8; i++) {
        for (int b = 0; b < 4; b++) {
            para_digest[4 * i + b] = static_cast<uint8_t>(para_h->state[i] >> (24 - 8 * b));
        }
    }
}

void sha256Of(const void* para_data, size_t para_size, uint8_t para_digest[SHA256_SIZE])
{
    Sha256 h;
    sha256Begin(&h);
    sha256Add(&h, para_data, para_size);
    sha256End(&h, para_digest);
}

int sha256File(const char* para_path, uint8_t para_digest[SHA256_SIZE], std::string* para_error)
{
    const int fd = open(para_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *para_error = std::string(para_path) + ": cannot read: " + strerror(errno);
        return -1;
    }
    Sha256 h;
    sha256Begin(&h);
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *para_error = std::string(para_path) + ": cannot read: " + strerror(errno);
            // Closed only after the message is built, since close may change errno.
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        sha256Add(&h, buf, static_cast<size_t>(n));
    }
    close(fd);
    sha256End(&h, para_digest);
    return 1;
}

std::string sha256Hex(const uint8_t para_digest[SHA256_SIZE])
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < SHA256_SIZE; i++) {
        // High half first, so 0x0f gives "0f" and leading zeros stay.
        s += kHex[para_digest[i] >> 4];
        s += kHex[para_digest[i] & 15];
    }
    return s;
}
