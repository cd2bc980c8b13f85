// The link frame as the simulated co-processor sees it. The frame layout,
// frame types and the management and control offsets are the link's own
// (TransmitWire.h); what is the simulator's alone is here: its CRC, the
// lengths and commands it answers with, the node types and states it reports
// and the layout of the nodes' process data sections. Only the section sizes
// are the records' own (eau.h, ccu.h). The CRC stays the simulator's own
// implementation, so that it checks the engine's instead of sharing it.
#ifndef VEXA_SIM_SIM_WIRE_H
#define VEXA_SIM_SIM_WIRE_H

#include <stdint.h>

#include <vexa/TransmitWire.h>
#include <vexa/ccu.h>
#include <vexa/eau.h>

// --- the 1024-byte link frame: layout and types in TransmitWire.h -------------
constexpr uint8_t SIM_HEAD_BAD = 0x5A; // what a head fault puts in byte 0

// Management reply payload: AO bytes, AI bytes, then MANAGE_NODE_SIZE-byte
// node entries from MANAGE_NODE_OFFSET (address, type, status, each big-endian).
constexpr int SIM_MANAGE_LENGTH_BASE = 2; // L = 2 + 6 x entries
constexpr int SIM_NODE_ADDRESS = 0; // within an entry
constexpr int SIM_NODE_TYPE = 2;
constexpr int SIM_NODE_STATUS = 4;

// Control frames: the command, and the reply's mode, at CONTROL_MODE_OFFSET.
constexpr int SIM_CONTROL_LENGTH = 1; // the reply writes it low byte first
constexpr uint8_t SIM_COMMAND_DEVICE_RESET = 1;
constexpr uint8_t SIM_COMMAND_BUS_RESET = 2;

constexpr int SIM_NODE_MAX = 128; // entries of the engine's node table

// --- nodes ---------------------------------------------------------------------------
constexpr uint16_t SIM_TYPE_EAU = 0x0109;
constexpr uint16_t SIM_TYPE_CCU = 0x0000;
// Node status words the co-processor reports (EtherCAT application-layer
// states): a node that has just (re)joined the bus is in SAFE-OP for its first
// cycle, then OP.
constexpr uint16_t SIM_STATUS_OP = 0x0008;
constexpr uint16_t SIM_STATUS_SAFEOP = 0x0004;

// The bus address the engine's test step gives the first CCU record.
constexpr uint16_t SIM_TEST_STEP_ADDRESS = 0x00E9;

constexpr int SIM_PCS_PER_CCU = 4;

// Process-data sections on the wire (big-endian words). EAU outputs: the
// 8-byte clock value. EAU inputs: eight words in this order.
constexpr int SIM_EAU_CLOCK_SIZE = 8;
enum SimEauWord {
    SIM_EAU_ACTIVE = 0,
    SIM_EAU_REACTIVE,
    SIM_EAU_FREQUENCY,
    SIM_EAU_TRANSIENT,
    SIM_EAU_VOLTAGE_A,
    SIM_EAU_VOLTAGE_B,
    SIM_EAU_VOLTAGE_C,
    SIM_EAU_STATUS,
    SIM_EAU_WORDS
};
// CCU outputs: per PCS the active and the reactive set point.
constexpr int SIM_CCU_AO_STRIDE = 4;
constexpr int SIM_CCU_AO_ACTIVE = 0;
constexpr int SIM_CCU_AO_REACTIVE = 2;
// CCU inputs: per PCS active power, reactive power, status word, then the
// charge and discharge limits as single bytes.
constexpr int SIM_CCU_AI_STRIDE = 8;
constexpr int SIM_CCU_AI_ACTIVE = 0;
constexpr int SIM_CCU_AI_REACTIVE = 2;
constexpr int SIM_CCU_AI_STATUS = 4;
constexpr int SIM_CCU_AI_CHARGE = 6;
constexpr int SIM_CCU_AI_DISCHARGE = 7;

static_assert(SIM_EAU_CLOCK_SIZE == EAU_AO_SIZE, "the EAU's outputs are its clock value");
static_assert(2 * SIM_EAU_WORDS == EAU_AI_SIZE, "the EAU's inputs are eight words");
static_assert(SIM_PCS_PER_CCU * SIM_CCU_AO_STRIDE == CCU_AO_SIZE, "CCU outputs: 4 PCSs x 4 bytes");
static_assert(SIM_PCS_PER_CCU * SIM_CCU_AI_STRIDE == CCU_AI_SIZE, "CCU inputs: 4 PCSs x 8 bytes");

// Sections of nodes of other types, and the largest process image (AO
// readback + AI) the simulator lays out: 128 nodes of at most 64 + 64 bytes
// fit in 17 blocks.
constexpr int SIM_NODE_SECTION_MAX = 64;
constexpr int SIM_IMAGE_BLOCKS = 17;
static_assert(SIM_IMAGE_BLOCKS * DATA_BLOCK_LENGTH >= SIM_NODE_MAX * 2 * SIM_NODE_SECTION_MAX, "image room");
static_assert(EAU_AI_SIZE <= SIM_NODE_SECTION_MAX && CCU_AI_SIZE <= SIM_NODE_SECTION_MAX, "section room");

// Bytes of output (para_ao true) or input process data a node of this type
// can carry.
inline int simSectionMax(uint16_t para_type, bool para_ao)
{
    if (para_type == SIM_TYPE_EAU) {
        return para_ao ? EAU_AO_SIZE : EAU_AI_SIZE;
    }
    if (para_type == SIM_TYPE_CCU) {
        return para_ao ? CCU_AO_SIZE : CCU_AI_SIZE;
    }
    return SIM_NODE_SECTION_MAX;
}

inline void simPut16(uint8_t* para_p, uint16_t para_v)
{
    para_p[0] = static_cast<uint8_t>(para_v >> 8);
    para_p[1] = static_cast<uint8_t>(para_v);
}

inline uint16_t simGet16(const uint8_t* para_p)
{
    return static_cast<uint16_t>((para_p[0] << 8) | para_p[1]);
}

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF) of para_n bytes.
uint16_t simCrc16(const uint8_t* para_p, int para_n);
// The CRC of bytes 0..1021 into 1022..1023, low byte first.
void simStampCrc(uint8_t* para_frame);
// 1 when bytes 1022..1023 hold the CRC of the bytes before them.
bool simCrcOk(const uint8_t* para_frame);

#endif
