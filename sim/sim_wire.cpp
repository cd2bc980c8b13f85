// The simulator's own CRC-16/MODBUS, one table lookup per byte: it checks
// every request and stamps every reply.
#include <vexa/sim_wire.h>

namespace {

struct CrcTable {
    uint16_t t[256];
    CrcTable()
    {
        for (int i = 0; i < 256; i++) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; b++) {
                // The reflected form of the polynomial: bits leave at the low end, so entry 1
                // becomes 0xC0C1 after eight shifts.
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            }
            t[i] = c;
        }
    }
};
const CrcTable kCrc;

} // namespace

uint16_t simCrc16(const uint8_t* para_p, int para_n)
{
    // The preset is also the result for an empty range, as the loop then does not run.
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < para_n; i++) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.t[(crc ^ para_p[i]) & 0xFF]);
    }
    return crc;
}

void simStampCrc(uint8_t* para_frame)
{
    const uint16_t crc = simCrc16(para_frame, FRAME_CRC_OFFSET);
    // Low byte first, the order simCrcOk() reads back. The CRC covers just the bytes before
    // FRAME_CRC_OFFSET, so stamp after the last change to them.
    para_frame[FRAME_CRC_OFFSET] = static_cast<uint8_t>(crc);
    para_frame[FRAME_CRC_OFFSET + 1] = static_cast<uint8_t>(crc >> 8);
}

bool simCrcOk(const uint8_t* para_frame)
{
    const uint16_t crc = static_cast<uint16_t>(para_frame[FRAME_CRC_OFFSET] | (para_frame[FRAME_CRC_OFFSET + 1] << 8));
    return simCrc16(para_frame, FRAME_CRC_OFFSET) == crc;
}
