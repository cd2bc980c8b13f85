// The control exchange: a reset command out, the co-processor's mode back.
#include "link_kit.h"

using kit::Frame;

namespace {

// Checks the control exchange from both ends: the bytes autoControlFrame writes, and the replies
// recvControlFrame accepts or refuses. A test queues a reply on the scripted peer, runs the call
// with console output captured, then reads the outcome from the Transmit object, its counters and
// the station record. Each accepted reply changes the heartbeat the next one is compared with, so
// a test that needs a known start builds its own link.
struct Control : ::testing::Test {
    kit::Link link;
    // Bound through link, so link has to stay declared above it: members are initialised in
    // declaration order.
    Transmit& t = *link.t;
};

// These are compared with the whole captured output, so a changed word or newline in a message
// fails the tests.
const char* const kHead = "\nError is Recv Control Frame Head Information is failed\n";
const char* const kHeart = "\nError is Recv Control Frame Another Heart is not change\n";
const char* const kLength = "\nError is Recv Control Frame Another Data Length is not 1\n";
const char* const kCrc = "\nError is Recv Control Frame CRC Data is not Right\n";

} // namespace

TEST_F(Control, ReplyTable)
{
    // Bytes 6 and 7 are the reply's data length, low byte first: 0x01 0x00 reads 1, 0x00 0x01
    // reads 256. Without the reseal the CRC still belongs to the frame before the edit, which
    // makes a reply wrong in both length and CRC.
    auto reply = [](uint16_t heart, uint8_t mode, uint8_t b6, uint8_t b7, bool reseal = true) {
        Frame f = kit::controlReply(heart, mode);
        f[6] = b6;
        f[7] = b7;
        if (reseal) {
            kit::seal(f);
        }
        return f;
    };
    Frame management = kit::managementReply(5, 0, 0, {});
    Frame number = kit::controlReply(5, 1);
    number[3] = 0x00;
    kit::seal(number);
    Frame crc = kit::controlReply(5, 1);
    // Works only while the two CRC bytes differ; with equal bytes the swap changes nothing and the
    // reply would be accepted.
    std::swap(crc[1022], crc[1023]);

    // check indexes the rejected counters; accepted rows hold -1, which the result test below
    // keeps from being used as an index. Rows with two faults pin the order of the checks:
    // heartbeat before length, length before CRC.
    struct Case {
        const char* what;
        Frame f;
        int result;
        ControlMode mode;
        const char* out;
        int check;
    } cases[] = {
        { "length 0x01 0x00, mode 1", reply(5, 1, 0x01, 0x00), 1, DeviceReset, "", -1 },
        { "mode 0", reply(5, 0, 0x01, 0x00), 1, ErrorRetain, "", -1 },
        { "mode 2", reply(5, 2, 0x01, 0x00), 1, ECATReset, "", -1 },
        { "mode 3", reply(5, 3, 0x01, 0x00), 1, OtherRetain, "", -1 },
        { "mode 7", reply(5, 7, 0x01, 0x00), 1, OtherRetain, "", -1 },
        { "length 0x00 0x01 reads 256", reply(5, 1, 0x00, 0x01), -1, ErrorRetain, kLength, STAT_LENGTH },
        { "wrong length and CRC: length first", reply(5, 1, 0x02, 0x00, false), -1, ErrorRetain, kLength, STAT_LENGTH },
        { "heartbeat 0 right after start", reply(0, 1, 0x01, 0x00), -1, ErrorRetain, kHeart, STAT_HEARTBEAT },
        { "heartbeat before length", reply(0, 1, 0x00, 0x01), -1, ErrorRetain, kHeart, STAT_HEARTBEAT },
        { "management reply", management, -1, ErrorRetain, kHead, STAT_HEAD },
        { "frame number not 0xFF", number, -1, ErrorRetain, kHead, STAT_HEAD },
        { "nothing read", Frame {}, -1, ErrorRetain, kHead, STAT_HEAD },
        { "CRC swapped", crc, -1, ErrorRetain, kCrc, STAT_CRC },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With a shared link, the first accepted row would leave heartbeat 5 behind and the later
        // rows carrying 5 would be refused as unchanged.
        kit::Link fresh;
        Transmit& x = *fresh.t;
        x.recvFromControlFrame.controlMode = ErrorRetain;
        // Differs from both 0 and 5, so the station's copy shows whether the receive wrote it or
        // left it alone.
        fresh.station.main.mData.another_heart = 0x99;
        fresh.peer.queue(c.f);
        EXPECT_EQ(kit::captured([&] { EXPECT_EQ(x.recvControlFrame(), c.result); }), c.out);
        EXPECT_EQ(x.recvFromControlFrame.controlMode, c.mode);
        if (c.result == 1) {
            EXPECT_EQ(x.another_heart, 5);
            EXPECT_EQ(fresh.station.main.mData.another_heart, 5);
            EXPECT_EQ(x.headInformation.frameType, 0x81);
            EXPECT_EQ(x.headInformation.frameNumber, 0xFF);
            EXPECT_EQ(x.headInformation.anotherHeart, 5);
            EXPECT_EQ(x.headInformation.dataLength, 1);
            EXPECT_EQ(x.stats.framesAccepted[STAT_CONTROL], 1u);
        } else {
            EXPECT_EQ(x.another_heart, 0);
            EXPECT_EQ(fresh.station.main.mData.another_heart, 0x99);
            EXPECT_TRUE(kit::headIsZero(x.headInformation));
            EXPECT_EQ(std::memcmp(fresh.spi.getRxBuffer(), c.f.data(), 1024), 0) << "the refused frame stays";
            EXPECT_EQ(x.stats.rejected[STAT_CONTROL][c.check], 1u);
        }
    }
}

TEST_F(Control, ModesThatCannotBeSentWriteNothing)
{
    for (ControlMode mode : { ErrorRetain, OtherRetain }) {
        kit::Link fresh;
        // Two different bytes show the order in the frame: 0x01 then 0x02 at offsets 4 and 5, high
        // byte first. The counter must keep this value because nothing is sent.
        fresh.t->heart = 0x0102;
        std::string out = kit::captured([&] { fresh.t->autoControlFrame(mode); });
        EXPECT_EQ(out, std::string(kHead) + kit::emptyReport()) << "a receive and the report still follow";
        EXPECT_EQ(fresh.peer.events, "R");
        EXPECT_EQ(fresh.t->heart, 0x0102);
        EXPECT_EQ(fresh.t->stats.framesSent[STAT_CONTROL], 0u);
        // The half-built frame stays in the buffer: header, no command, no CRC.
        const uint8_t half[9] = { 0x55, 0xAA, 0x01, 0xFF, 0x01, 0x02, 0x00, 0x01, 0x00 };
        EXPECT_EQ(std::memcmp(fresh.spi.getTxBuffer(), half, 9), 0);
        EXPECT_EQ(fresh.spi.getTxBuffer()[1022], 0);
        EXPECT_EQ(fresh.spi.getTxBuffer()[1023], 0);
    }
}

TEST_F(Control, ResetExchangeReadsAtOnceAndReports)
{
    t.heart = 0xFFFF;
    // The reply's mode 2 differs from the reset requested, which proves that the stored mode comes
    // from the reply.
    link.peer.queue(kit::controlReply(0x0A0B, 2));
    std::string out = kit::captured([&] { t.autoControlFrame(DeviceReset); });
    EXPECT_EQ(link.peer.events, "SR") << "no pause between write and read";
    EXPECT_EQ(link.sent(0)[4], 0xFF);
    EXPECT_EQ(link.sent(0)[5], 0xFF);
    EXPECT_EQ(link.sent(0)[8], 0x01);
    EXPECT_EQ(t.heart, 0);
    EXPECT_EQ(t.recvFromControlFrame.controlMode, ECATReset);
    EXPECT_NE(out.find("          ----------Control Mode is : ECATReset\n"), std::string::npos);
}

TEST_F(Control, HeartbeatIsSharedWithTheOtherReplies)
{
    // Accepting this reply stores 0x0042 as the last heartbeat seen, so the control reply with the
    // same value counts as unchanged although it is the first of its type.
    link.peer.queue(kit::managementReply(0x0042, 0, 0, {}));
    kit::captured([&] { ASSERT_EQ(t.recvManagementFrame(), 1); });
    link.peer.queue(kit::controlReply(0x0042, 1));
    EXPECT_EQ(kit::captured([&] { EXPECT_EQ(t.recvControlFrame(), -1); }), kHeart);
}

TEST(ControlNoStation, AcceptedReplyReportsTheMissingStation)
{
    // Without a station the reply is still accepted: heartbeat and mode are stored and the result
    // is 1, and only the message tells of the missing record.
    kit::Link link(false);
    link.peer.queue(kit::controlReply(3, 1));
    std::string out = kit::captured([&] { EXPECT_EQ(link.t->recvControlFrame(), 1); });
    EXPECT_EQ(out, "\n Error is Recv Control Frame get ECatMain is failed\n");
    EXPECT_EQ(link.t->another_heart, 3);
    EXPECT_EQ(link.t->recvFromControlFrame.controlMode, DeviceReset);
    EXPECT_EQ(link.t->getControlFrame(), -1);
}
