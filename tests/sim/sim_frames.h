// Raw link frames for the simulator's tests: requests as the controller
// writes them, and the controller's acceptance checks on a reply, written out
// here independently of the link engine.
#ifndef VEXA_TEST_SIM_FRAMES_H
#define VEXA_TEST_SIM_FRAMES_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "SimCoprocessor.h"

namespace simtest {

inline uint16_t crc16(const uint8_t* p, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

struct Frame {
    uint8_t b[1024];
};

inline Frame request(uint8_t type, uint8_t number, uint16_t heart, uint16_t length, const uint8_t* payload = nullptr,
                     int payloadLen = 0)
{
    Frame f;
    memset(f.b, 0, sizeof f.b);
    f.b[0] = 0x55;
    f.b[1] = 0xAA;
    f.b[2] = type;
    f.b[3] = number;
    f.b[4] = static_cast<uint8_t>(heart >> 8);
    f.b[5] = static_cast<uint8_t>(heart);
    f.b[6] = static_cast<uint8_t>(length >> 8);
    f.b[7] = static_cast<uint8_t>(length);
    if (payload) {
        memcpy(f.b + 8, payload, static_cast<size_t>(payloadLen));
    }
    const uint16_t crc = crc16(f.b, 1022);
    f.b[1022] = static_cast<uint8_t>(crc);
    f.b[1023] = static_cast<uint8_t>(crc >> 8);
    return f;
}

inline Frame control(uint8_t command, uint16_t heart = 0)
{
    // The controller writes the control length high byte first.
    Frame f = request(0x01, 0xFF, heart, 1, &command, 1);
    return f;
}

// The check a reply fails, in the controller's order; -1 when it passes.
enum Check { HEAD = 0, FRAME_NUMBER = 1, HEARTBEAT = 2, LENGTH = 3, CRC = 4 };

inline bool crcOk(const uint8_t* b)
{
    const uint16_t crc = crc16(b, 1022);
    return b[1022] == static_cast<uint8_t>(crc) && b[1023] == static_cast<uint8_t>(crc >> 8);
}

// kind: 0 control, 1 management, 2 data. lastBlock: the data block index the
// controller expects last. lastHeart: heartbeat of the last accepted reply.
inline int check(const uint8_t* b, int kind, uint16_t lastHeart, int lastBlock = 0)
{
    const uint8_t type = static_cast<uint8_t>(0x81 + kind);
    if (b[0] != 0x55 || b[1] != 0xAA || b[2] != type || (kind != 2 && b[3] != 0xFF)) {
        return HEAD;
    }
    if (kind == 2 && b[3] != 0xFF && b[3] > lastBlock) {
        return FRAME_NUMBER;
    }
    if (be16(b + 4) == lastHeart) {
        return HEARTBEAT;
    }
    if (kind == 0 && (b[6] | (b[7] << 8)) != 1) {
        return LENGTH;
    }
    if (kind == 2 && be16(b + 6) != 1014) {
        return LENGTH;
    }
    if (!crcOk(b)) {
        return CRC;
    }
    return -1;
}

// Write then read, as the controller does.
inline Frame exchange(SimCoprocessor& sim, const Frame& req)
{
    Frame rep;
    sim.transfer(req.b, nullptr, 1024);
    sim.transfer(nullptr, rep.b, 1024);
    return rep;
}

inline Frame readOnly(SimCoprocessor& sim)
{
    Frame rep;
    sim.transfer(nullptr, rep.b, 1024);
    return rep;
}

} // namespace simtest

#endif
