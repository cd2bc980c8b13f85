// Raw link frames for the simulator's tests: requests as the controller
// writes them, and the controller's acceptance checks on a reply, from the
// shared wire oracle (tests/common/wire_oracle.h), independent of the engine.
#ifndef VEXA_TESTS_SIM_FRAMES_H
#define VEXA_TESTS_SIM_FRAMES_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "wire_oracle.h"
#include <vexa/sim_coprocessor.h>

namespace simtest {

inline uint16_t crc16(const uint8_t* p, int n)
{
    return wire::crc16(p, static_cast<size_t>(n));
}

inline uint16_t be16(const uint8_t* p)
{
    return wire::get16(p);
}

struct Frame {
    uint8_t b[1024];
};

inline Frame request(
    uint8_t type, uint8_t number, uint16_t heart, uint16_t length, const uint8_t* payload = nullptr, int payloadLen = 0)
{
    Frame f;
    wire::request(f.b, type, number, heart, length, payload, payloadLen);
    return f;
}

inline Frame control(uint8_t command, uint16_t heart = 0)
{
    // The controller writes the control length high byte first.
    return request(0x01, 0xFF, heart, 1, &command, 1);
}

// The check a reply fails, in the controller's order; -1 when it passes.
enum Check {
    HEAD = wire::CHECK_HEAD,
    FRAME_NUMBER = wire::CHECK_FRAME_NUMBER,
    HEARTBEAT = wire::CHECK_HEARTBEAT,
    LENGTH = wire::CHECK_LENGTH,
    CRC = wire::CHECK_CRC,
};

inline bool crcOk(const uint8_t* b)
{
    return wire::crcOk(b);
}

// kind: 0 control, 1 management, 2 data. lastBlock: the data block index the
// controller expects last. lastHeart: heartbeat of the last accepted reply.
inline int check(const uint8_t* b, int kind, uint16_t lastHeart, int lastBlock = 0)
{
    return wire::check(b, kind, lastHeart, lastBlock);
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
