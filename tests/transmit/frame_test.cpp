// Link frames as they go out on the wire, and the CRC-16 that seals them.
#include "link_kit.h"
#include <cstring>
#include <vector>

using kit::Frame;

// Compares outgoing 1024-byte frames byte by byte: an 8-byte header (0x55 0xAA, type, number,
// heartbeat, payload length), the payload, and a CRC in bytes 1022 and 1023. The table-driven CRC
// is first held against a bitwise one, which the frame tests then use as their reference, so a
// table error can't confirm itself. Those tests set the heartbeat or payload on a Transmit, send
// through a scripted peer that records what was written, and read the record back with
// link.sent(0).
TEST(Crc, CatalogueCheckValueAndEmptyInput)
{
    unsigned char digits[] = "123456789";
    EXPECT_EQ(DataCRC(digits, 9), 0x4B37);
    EXPECT_EQ(DataCRC(digits, 0), 0xFFFF);
    // The tables open as the standard Modbus tables do.
    EXPECT_EQ((std::vector<int> { auchCRCHi[0], auchCRCHi[1], auchCRCHi[2], auchCRCHi[3] }),
        (std::vector<int> { 0x00, 0xC1, 0x81, 0x40 }));
    EXPECT_EQ((std::vector<int> { auchCRCLo[0], auchCRCLo[1], auchCRCLo[2], auchCRCLo[3] }),
        (std::vector<int> { 0x00, 0xC0, 0xC1, 0x01 }));
}

TEST(Crc, TablesAgreeWithTheBitwiseCrcForEveryByteAndAWholeFrame)
{
    // A table-driven CRC that starts at 0xFFFF looks up entry 0xFF ^ b for a one-byte message, so
    // the 256 values of b reach each table entry once.
    for (int b = 0; b < 256; b++) {
        unsigned char one = static_cast<unsigned char>(b);
        ASSERT_EQ(DataCRC(&one, 1), kit::bitCrc(&one, 1)) << "byte " << b;
    }
    Frame f {};
    for (size_t i = 0; i < f.size(); i++) {
        // 37 is odd, so the low byte runs through all 256 values before repeating: 11, 48, 85 and
        // so on.
        f[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    EXPECT_EQ(DataCRC(f.data(), 1022), kit::bitCrc(f.data(), 1022));
}

TEST(Crc, RecvCrcChecksTheLastTwoBytesLowFirst)
{
    // Nine data bytes, then their CRC 0x4B37 with the low byte 0x37 first; the length 11 passed
    // below includes both CRC bytes.
    unsigned char msg[11] = { '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x37, 0x4B };
    EXPECT_EQ(RecvCRC(msg, 11), 1);
    std::swap(msg[9], msg[10]);
    EXPECT_EQ(RecvCRC(msg, 11), 0) << "swapped CRC bytes";
    // Too short to hold any CRC: never accepted, even where the bytes would fit.
    unsigned char ff[2] = { 0xFF, 0xFF };
    // Length 2 leaves zero data bytes, whose CRC is 0xFFFF, so ff would match by value; the length
    // alone must reject it.
    for (unsigned short len : { 0, 1, 2 }) {
        EXPECT_EQ(RecvCRC(ff, len), 0) << "length " << len;
    }
}

// The length argument sets how much is covered (length - 2 bytes), not where the CRC goes: 1024
// covers bytes 0 to 1021, while 2 covers none and still writes at 1022.
TEST(Crc, AddCrcAlwaysWritesAt1022)
{
    kit::Link link;
    Frame f {};
    f[0] = 0x42;
    EXPECT_EQ(link.t->addCRCToTxBuffer(f.data(), 1024), 1);
    EXPECT_EQ(f[1022] | f[1023] << 8, kit::bitCrc(f.data(), 1022));
    EXPECT_EQ(link.t->checkCRCFromRxBuffer(f.data(), 1024), 1);
    Frame g {};
    link.t->addCRCToTxBuffer(g.data(), 2); // covers no byte: 0xFFFF
    EXPECT_EQ(g[1022], 0xFF);
    EXPECT_EQ(g[1023], 0xFF);
}

// The helpers turn host order into the link's big-endian order and back: in
// memory, a converted value holds its most significant byte first on any host
// (swapped on a little-endian one, as it is on a big-endian one).
namespace {
template <typename T> std::vector<uint8_t> bytesOf(T v)
{
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
// The bytes are given in memory order, and b must hold at least sizeof(T) of them, because the
// copy size comes from T and not from the vector.
template <typename T> T fromBytes(std::vector<uint8_t> b)
{
    T v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}
using Bytes = std::vector<uint8_t>;
} // namespace

TEST(ByteOrder, HelpersConvertBetweenHostAndBigEndian)
{
    kit::Link link;
    Transmit& t = *link.t;
    EXPECT_EQ(bytesOf(t.littleToBigEndian(static_cast<int16_t>(-2))), (Bytes { 0xFF, 0xFE }));
    EXPECT_EQ(
        bytesOf(t.littleToBigEndian(static_cast<uint64_t>(0x0102030405060708))), (Bytes { 1, 2, 3, 4, 5, 6, 7, 8 }));
    // 0xFF9C is 65436 unsigned; read as a signed 16-bit value it is 65436 - 65536 = -100, so the
    // sign must survive the conversion.
    EXPECT_EQ(t.bigToLittleEndian(fromBytes<int16_t>({ 0xFF, 0x9C })), -100);
    EXPECT_EQ(t.bigToLittleEndian(fromBytes<uint16_t>({ 0x12, 0x34 })), 0x1234);
    EXPECT_EQ(t.bigToLittleEndian(fromBytes<uint64_t>({ 0, 0, 0, 0, 0, 0, 1, 0 })), 256u);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian controller that is a reversal of the bytes.
    EXPECT_EQ(t.bigToLittleEndian(static_cast<uint16_t>(0x1234)), 0x3412);
    EXPECT_EQ(t.littleToBigEndian(static_cast<uint64_t>(0x0102030405060708)), 0x0807060504030201u);
#else
    EXPECT_EQ(t.bigToLittleEndian(static_cast<uint16_t>(0x1234)), 0x1234);
    EXPECT_EQ(t.littleToBigEndian(static_cast<uint64_t>(0x0102030405060708)), 0x0102030405060708u);
#endif
}

// The worked example of the protocol notes: a management request at heart 0.
TEST(Frames, ManagementRequestAtHeartZero)
{
    kit::Link link;
    link.t->sendManagementFrame();
    ASSERT_EQ(link.peer.written.size(), 1u);
    const Frame& f = link.sent(0);
    const uint8_t head[8] = { 0x55, 0xAA, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x00 };
    EXPECT_EQ(std::memcmp(f.data(), head, 8), 0);
    for (int i = 8; i < 1022; i++) {
        ASSERT_EQ(f[i], 0) << "byte " << i;
    }
    // The CRC is 0x8F11, stored low byte first, unlike the heartbeat and length fields, which go
    // high byte first.
    EXPECT_EQ(f[1022], 0x11);
    EXPECT_EQ(f[1023], 0x8F);
    EXPECT_EQ(link.t->heart, 1);
}

TEST(Frames, HeartbeatHighByteFirstAndWrapsAfter65535)
{
    // 0x00FF tests the carry into the high byte (0x0100 next) and 0xFFFF the wrap to 0; the frame
    // carries the heartbeat from before the increment.
    struct Case {
        uint16_t heart;
        uint8_t hi, lo;
        uint16_t after;
    } cases[] = { { 0x1234, 0x12, 0x34, 0x1235 }, { 0x00FF, 0x00, 0xFF, 0x0100 }, { 0xFFFF, 0xFF, 0xFF, 0 } };
    for (const Case& c : cases) {
        kit::Link link;
        link.t->heart = c.heart;
        link.t->sendManagementFrame();
        EXPECT_EQ(link.sent(0)[4], c.hi);
        EXPECT_EQ(link.sent(0)[5], c.lo);
        EXPECT_EQ(link.t->heart, c.after);
        EXPECT_EQ(kit::bitCrc(link.sent(0).data(), 1022), link.sent(0)[1022] | link.sent(0)[1023] << 8);
    }
}

TEST(Frames, DataFrameCarriesItsBlockWithTheUsedLength)
{
    kit::Link link;
    Transmit& t = *link.t;
    t.sendToDataFrame.frameAoLength[3] = 0x0123; // 291 bytes
    // The whole 1014-byte block is filled, well past the 291 bytes in use, so the zeros expected
    // later prove that the used length limits the copy.
    for (int i = 0; i < 1014; i++) {
        t.sendToDataFrame.aoBlock[3][i] = static_cast<uint8_t>(i + 1);
    }
    t.heart = 0xFFFF;
    t.sendDataFrame(3, 0x77);
    const Frame& f = link.sent(0);
    // This 3 is the data frame type; it merely equals the block index passed to sendDataFrame.
    EXPECT_EQ(f[2], 0x03);
    EXPECT_EQ(f[3], 0x77) << "byte 3 is the end number as given";
    EXPECT_EQ(f[4], 0xFF);
    EXPECT_EQ(f[5], 0xFF);
    EXPECT_EQ(f[6], 0x01);
    EXPECT_EQ(f[7], 0x23);
    EXPECT_EQ(f[8], 1);
    // The last used byte has index 290 and value 291 - 256 = 35; the padding starts right after
    // it, at byte 299.
    EXPECT_EQ(f[8 + 290], static_cast<uint8_t>(291));
    for (int i = 8 + 291; i < 1022; i++) {
        ASSERT_EQ(f[i], 0) << "byte " << i << " beyond the used length";
    }
    EXPECT_EQ(kit::bitCrc(f.data(), 1022), f[1022] | f[1023] << 8);
    EXPECT_EQ(t.heart, 0);
}

TEST(Frames, ControlRequestCarriesTheCommand)
{
    kit::Link link;
    link.t->heart = 7;
    link.t->setControlFrame(ECATReset);
    EXPECT_EQ(link.t->sendControlFrame(), 1);
    const Frame& f = link.sent(0);
    // Bytes 6 and 7 give a payload length of 1, and byte 8 is that payload, the command set just
    // before.
    const uint8_t head[9] = { 0x55, 0xAA, 0x01, 0xFF, 0x00, 0x07, 0x00, 0x01, 0x02 };
    EXPECT_EQ(std::memcmp(f.data(), head, 9), 0);
    EXPECT_EQ(kit::bitCrc(f.data(), 1022), f[1022] | f[1023] << 8);
    EXPECT_EQ(link.t->heart, 8);
}
