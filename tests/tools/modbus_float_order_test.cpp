// Pins what the installed libmodbus's modbus_get_float_dcba makes of a register
// pair. regserver prints holding registers 30002/30003 through it, and
// libmodbus changed the meaning of its DCBA helpers after 3.1.6, so a library
// update that flips the printed byte order shows up here first.
#include <modbus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(ModbusFloatOrder, DcbaReversesTheFourBytesOfThePair)
{
    // Registers in index order; on the wire (high byte first) the bytes are
    // DB 0F 49 40, read back to front: 0x40490FDB, which is pi.
    const uint16_t pi_words[2] = { 0xDB0F, 0x4940 };
    EXPECT_EQ(bitsOf(modbus_get_float_dcba(pi_words)), 0x40490FDBu);
    EXPECT_FLOAT_EQ(modbus_get_float_dcba(pi_words), 3.14159274f);

    // The plain big-endian pair of pi is not pi under this order.
    const uint16_t abcd_words[2] = { 0x4049, 0x0FDB };
    EXPECT_EQ(bitsOf(modbus_get_float_dcba(abcd_words)), 0xDB0F4940u);
}

} // namespace
