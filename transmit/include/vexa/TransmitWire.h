// The link frame on the wire: layout, frame types, the management and control
// payload offsets, the data block areas and the pauses of the cycle. Apart
// from Transmit.h so that the wire can be read (and checked) on its own, by
// the engine, the simulated co-processor and the test kits alike.
//
// Every exchange with the bus co-processor is a fixed 1024-byte link frame
// written in one SPI transfer and answered by a 1024-byte frame fetched with a
// separate read transfer:
//
//   offset  size  content
//      0      2   head 0x55 0xAA
//      2      1   frame type (request 0x01/0x02/0x03, reply = request + 0x80)
//      3      1   frame number
//      4      2   heartbeat, big-endian
//      6      2   length, big-endian (the control reply's is low byte first)
//      8   1014   payload, every byte not written is 0
//   1022      2   CRC-16/MODBUS of bytes 0..1021, low byte first
//
// Multi-byte values travel big-endian; the controller keeps its own order in
// the records, and the conversions work on copies.
#ifndef VEXA_TRANSMIT_WIRE_H
#define VEXA_TRANSMIT_WIRE_H

#include <stdint.h>

#include <vexa/SpiPeer.h>

// --- link frame layout -------------------------------------------------------

constexpr int FRAME_HEAD_OFFSET = 0;
constexpr int FRAME_HEAD_SIZE = 2;
constexpr int FRAME_TYPE_OFFSET = FRAME_HEAD_OFFSET + FRAME_HEAD_SIZE;       // 2
constexpr int FRAME_TYPE_SIZE = 1;
constexpr int FRAME_NUMBER_OFFSET = FRAME_TYPE_OFFSET + FRAME_TYPE_SIZE;     // 3
constexpr int FRAME_NUMBER_SIZE = 1;
constexpr int FRAME_HEART_OFFSET = FRAME_NUMBER_OFFSET + FRAME_NUMBER_SIZE;  // 4
constexpr int FRAME_HEART_SIZE = 2;
constexpr int FRAME_LENGTH_OFFSET = FRAME_HEART_OFFSET + FRAME_HEART_SIZE;   // 6
constexpr int FRAME_LENGTH_SIZE = 2;
constexpr int FRAME_PAYLOAD_OFFSET = FRAME_LENGTH_OFFSET + FRAME_LENGTH_SIZE; // 8
constexpr int FRAME_PAYLOAD_SIZE = 1014;
constexpr int FRAME_CRC_OFFSET = FRAME_PAYLOAD_OFFSET + FRAME_PAYLOAD_SIZE;  // 1022
constexpr int FRAME_CRC_SIZE = 2;
constexpr int FRAME_LENGTH = FRAME_CRC_OFFSET + FRAME_CRC_SIZE;              // 1024

static_assert(FRAME_PAYLOAD_OFFSET == 8 && FRAME_CRC_OFFSET == 1022, "frame layout");
static_assert(FRAME_LENGTH == 1024, "a link frame is 1024 bytes");
static_assert(FRAME_LENGTH == SPI_FRAME_LENGTH, "the SPI buffers hold exactly one link frame");

constexpr uint8_t FRAME_HEAD_ONE = 0x55;
constexpr uint8_t FRAME_HEAD_TWO = 0xAA;

// Frame types: a reply is its request's type plus 0x80.
constexpr uint8_t FRAME_TYPE_CONTROL = 0x01;
constexpr uint8_t FRAME_TYPE_MANAGEMENT = 0x02;
constexpr uint8_t FRAME_TYPE_DATA = 0x03;
constexpr uint8_t FRAME_TYPE_REPLY = 0x80;
constexpr uint8_t FRAME_TYPE_CONTROL_REPLY = FRAME_TYPE_CONTROL | FRAME_TYPE_REPLY;       // 0x81
constexpr uint8_t FRAME_TYPE_MANAGEMENT_REPLY = FRAME_TYPE_MANAGEMENT | FRAME_TYPE_REPLY; // 0x82
constexpr uint8_t FRAME_TYPE_DATA_REPLY = FRAME_TYPE_DATA | FRAME_TYPE_REPLY;             // 0x83

// Frame number of control and management frames, and of the last data frame.
constexpr uint8_t FRAME_NUMBER_LAST = 0xFF;

// Management reply payload: output length, input length, then 6-byte entries.
constexpr int MANAGE_AO_LENGTH_OFFSET = FRAME_PAYLOAD_OFFSET;      // 8
constexpr int MANAGE_AI_LENGTH_OFFSET = FRAME_PAYLOAD_OFFSET + 2;  // 10
constexpr int MANAGE_NODE_OFFSET = FRAME_PAYLOAD_OFFSET + 4;       // 12
constexpr int MANAGE_NODE_SIZE = 6;

// Control frames: the command / mode byte.
constexpr int CONTROL_MODE_OFFSET = FRAME_PAYLOAD_OFFSET; // 8

// Data block areas: one block is one frame's payload.
constexpr int DATA_BLOCK_LENGTH = FRAME_PAYLOAD_SIZE; // 1014
constexpr int DATA_BLOCK_NUMBER = 255;

// Process-data section sizes a record's aoLength / aiLength are held to: a
// negative length counts as 0, a longer one as the section size, and packing
// and unpacking positions advance by the length so held. The sizes are the
// records' own: EAU_AO_SIZE, EAU_AI_SIZE (eau.h), CCU_AO_SIZE, CCU_AI_SIZE (ccu.h).

// Every pause of the cycle.
constexpr int TRANSMIT_PAUSE_US = 500;
// The last part of each pause the cycle thread waits on the clock instead of
// asleep: a sleeping thread wakes some 20 us (at times 50 us) after its
// deadline, a waiting one on time. Asleep until this much before the end.
constexpr int TRANSMIT_PAUSE_WAKE_US = 30;
static_assert(TRANSMIT_PAUSE_WAKE_US >= 0 && TRANSMIT_PAUSE_WAKE_US < TRANSMIT_PAUSE_US, "a pause is mostly asleep");
// Longest time the cycle thread waits, after a cycle, for a thread waiting in
// transmitMutexLock() to get in (LinkHandOver.h).
constexpr int TRANSMIT_HANDOVER_WAIT_US = 10000;

#endif
