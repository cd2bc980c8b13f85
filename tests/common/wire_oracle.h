// The link frame as the tests know it: a bit-by-bit CRC-16/MODBUS, frame
// builders and the controller's acceptance checks, written from the protocol
// and not from the engine (no engine header, no engine table), so that a fault
// in the engine's wire code cannot hide in the tests' expectations. Shared by
// the link engine's kit and the simulator's tests; apart from both so that the
// wire is spelt once on the test side.
#ifndef VEXA_TESTS_WIRE_ORACLE_H
#define VEXA_TESTS_WIRE_ORACLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace wire {

// 1024-byte frame: head 0x55 0xAA, type, number, heartbeat (big-endian),
// length (big-endian; the control reply's low byte first), 1014 bytes of
// payload, CRC of bytes 0..1021 at 1022..1023, low byte first.
constexpr int kFrameSize = 1024;
constexpr int kHeartAt = 4;
constexpr int kLengthAt = 6;
constexpr int kPayloadAt = 8;
constexpr int kPayloadSize = 1014;
constexpr int kCrcAt = 1022;
static_assert(kPayloadAt + kPayloadSize == kCrcAt && kCrcAt + 2 == kFrameSize, "frame layout");

// Management reply payload: AO length, AI length, then 6-byte node entries.
constexpr int kManageAoAt = kPayloadAt;
constexpr int kManageAiAt = kPayloadAt + 2;
constexpr int kManageNodeAt = kPayloadAt + 4;
constexpr int kManageNodeSize = 6;

struct Node {
    uint16_t address;
    uint16_t type;
    uint16_t status;
};

// CRC-16/MODBUS bit by bit: reflected polynomial 0xA001, initial 0xFFFF.
inline uint16_t crc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

inline void put16(uint8_t* at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v & 0xFF);
}

inline uint16_t get16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// Writes the CRC of bytes 0..1021 at 1022..1023, low byte first.
inline void seal(uint8_t* f)
{
    const uint16_t crc = crc16(f, kCrcAt);
    f[kCrcAt] = static_cast<uint8_t>(crc & 0xFF);
    f[kCrcAt + 1] = static_cast<uint8_t>(crc >> 8);
}

inline bool crcOk(const uint8_t* f)
{
    const uint16_t crc = crc16(f, kCrcAt);
    return f[kCrcAt] == static_cast<uint8_t>(crc & 0xFF) && f[kCrcAt + 1] == static_cast<uint8_t>(crc >> 8);
}

// The cleared frame with head, type, number and heartbeat; not sealed.
inline void header(uint8_t* f, uint8_t type, uint8_t number, uint16_t heart)
{
    memset(f, 0, kFrameSize);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = type;
    f[3] = number;
    put16(f + kHeartAt, heart);
}

// A request as the controller writes it: length high byte first, payload, sealed.
inline void request(uint8_t* f, uint8_t type, uint8_t number, uint16_t heart, uint16_t length,
    const uint8_t* payload = nullptr, int payload_len = 0)
{
    header(f, type, number, heart);
    put16(f + kLengthAt, length);
    if (payload && payload_len > 0) {
        memcpy(f + kPayloadAt, payload, static_cast<size_t>(payload_len < kPayloadSize ? payload_len : kPayloadSize));
    }
    seal(f);
}

// Management reply; `length` < 0 means 2 + 6 per entry. Entries beyond the
// payload are left out.
inline void managementReply(
    uint8_t* f, uint16_t heart, uint16_t ao, uint16_t ai, const Node* nodes, size_t count, int length = -1)
{
    header(f, 0x82, 0xFF, heart);
    put16(f + kLengthAt, static_cast<uint16_t>(length < 0 ? 2 + kManageNodeSize * static_cast<int>(count) : length));
    put16(f + kManageAoAt, ao);
    put16(f + kManageAiAt, ai);
    for (size_t k = 0; k < count && kManageNodeAt + kManageNodeSize * (k + 1) <= static_cast<size_t>(kCrcAt); k++) {
        uint8_t* entry = f + kManageNodeAt + kManageNodeSize * k;
        put16(entry, nodes[k].address);
        put16(entry + 2, nodes[k].type);
        put16(entry + 4, nodes[k].status);
    }
    seal(f);
}

// Data reply: one full 1014-byte block.
inline void dataReply(uint8_t* f, uint8_t number, uint16_t heart, const uint8_t* payload = nullptr, size_t n = 0)
{
    header(f, 0x83, number, heart);
    put16(f + kLengthAt, kPayloadSize);
    if (payload && n > 0) {
        memcpy(f + kPayloadAt, payload, n < static_cast<size_t>(kPayloadSize) ? n : kPayloadSize);
    }
    seal(f);
}

// The control reply carries its length low byte first: 0x01 0x00.
inline void controlReply(uint8_t* f, uint16_t heart, uint8_t mode)
{
    header(f, 0x81, 0xFF, heart);
    f[kLengthAt] = 0x01;
    f[kLengthAt + 1] = 0x00;
    f[kPayloadAt] = mode;
    seal(f);
}

// The check a reply fails, in the controller's order.
enum Check { CHECK_HEAD = 0, CHECK_FRAME_NUMBER = 1, CHECK_HEARTBEAT = 2, CHECK_LENGTH = 3, CHECK_CRC = 4 };

// The controller's acceptance of a reply: the first failed check, or -1.
// kind: 0 control, 1 management, 2 data. last_heart: heartbeat of the last
// accepted reply. last_block: the data block index expected last.
inline int check(const uint8_t* f, int kind, uint16_t last_heart, int last_block = 0)
{
    const uint8_t type = static_cast<uint8_t>(0x81 + kind);
    if (f[0] != 0x55 || f[1] != 0xAA || f[2] != type || (kind != 2 && f[3] != 0xFF)) {
        return CHECK_HEAD;
    }
    if (kind == 2 && f[3] != 0xFF && f[3] > last_block) {
        return CHECK_FRAME_NUMBER;
    }
    if (get16(f + kHeartAt) == last_heart) {
        return CHECK_HEARTBEAT;
    }
    if (kind == 0 && (f[kLengthAt] | (f[kLengthAt + 1] << 8)) != 1) {
        return CHECK_LENGTH;
    }
    if (kind == 2 && get16(f + kLengthAt) != kPayloadSize) {
        return CHECK_LENGTH;
    }
    if (!crcOk(f)) {
        return CHECK_CRC;
    }
    return -1;
}

} // namespace wire

#endif
