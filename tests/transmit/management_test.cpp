// The management exchange: node table, process-data lengths, block count.
#include "link_kit.h"

using kit::Frame;
using kit::Node;

namespace {

// Feeds scripted management replies to a Transmit and checks what it keeps, publishes, prints and
// counts. A reply is queued on the peer, recvManagementFrame reads it, and the tests then compare
// the engine's own table, lengths and heartbeat with the copy in the station data. Acceptance
// depends on state from earlier replies: the heartbeat must differ from the last accepted one, so
// tests that receive several times must vary it. These five nodes (address, type, status) are the
// usual payload.
const std::vector<Node> kFive = {
    { 0x0001, 0x0109, 0x0011 },
    { 0x0002, 0x0000, 0x0012 },
    { 0x0003, 0x0000, 0x0013 },
    { 0x0004, 0x0000, 0x0014 },
    { 0x0005, 0x0001, 0x0015 },
};

// The references t and data point into link, so link must stay declared before them: members are
// initialised in declaration order.
struct Management : ::testing::Test {
    kit::Link link;
    Transmit& t = *link.t;
    sECatData& data = link.station.main.mData;

    // Accepts one reply so that there is earlier state to keep.
    void acceptFirst()
    {
        // 40 + 80 bytes is less than one 1014-byte block, so this leaves a block count of 0, and
        // 0x0100 becomes the heartbeat that later replies must differ from.
        link.peer.queue(kit::managementReply(0x0100, 40, 80, kFive));
        testing::internal::CaptureStdout();
        ASSERT_EQ(t.recvManagementFrame(), 1);
        testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST_F(Management, AcceptedReplyFillsTableLengthsAndHeader)
{
    // Three entries make the length field L = 2 + 3 * 6 = 20. From it come nodeLength 18 (L - 2),
    // nodeNumber 3 (18 / 6) and the header's dataLength 24. The announced 1000 + 14 bytes fill
    // exactly one block.
    link.peer.queue(kit::managementReply(0x1234, 1000, 14, { kFive[0], kFive[1], kFive[2] }));
    std::string out = kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(t.manageFrame.nodeLength, 18);
    EXPECT_EQ(t.manageFrame.nodeNumber, 3);
    EXPECT_EQ(t.manageFrame.aoLength, 1000);
    EXPECT_EQ(t.manageFrame.aiLength, 14);
    EXPECT_EQ(t.manageFrame.netNode[1].nodeAddress, 0x0002);
    EXPECT_EQ(t.manageFrame.netNode[2].nodeStatus, 0x0013);
    // The first slot past the three entries holds the empty marker 0xFFFF, not zero.
    EXPECT_EQ(t.manageFrame.netNode[3].nodeAddress, 0xFFFF);
    EXPECT_EQ(t.recvFromDataFrame.aoLength, 1000);
    EXPECT_EQ(t.recvFromDataFrame.aiLength, 14);
    EXPECT_EQ(t.recvFromDataFrame.frameNumber, 1);
    EXPECT_EQ(t.another_heart, 0x1234);
    EXPECT_EQ(data.another_heart, 0x1234);
    EXPECT_EQ(std::memcmp(data.netNode, t.manageFrame.netNode, sizeof data.netNode), 0);
    const HeadInformation& h = t.headInformation;
    EXPECT_EQ(h.headNumberOne, 0x55);
    EXPECT_EQ(h.headNumberTwo, 0xAA);
    EXPECT_EQ(h.frameType, 0x82);
    EXPECT_EQ(h.frameNumber, 0xFF);
    EXPECT_EQ(h.anotherHeart, 0x1234);
    EXPECT_EQ(h.dataLength, 24) << "L + 4";
    EXPECT_EQ(t.stats.framesAccepted[STAT_MANAGEMENT], 1u);
}

// Checks run in the order head (which includes type and frame number), heartbeat, CRC, and the
// first failure decides the message and the counter. A rejected reply clears headInformation but
// leaves the node table, lengths and heartbeat from the last accepted one.
TEST_F(Management, RejectionsInCheckOrderLeaveEverythingButTheHeaderAlone)
{
    acceptFirst();
    struct Case {
        const char* what;
        Frame frame;
        const char* message;
        int check;
    };
    Frame wrong_type = kit::managementReply(0x0200, 1, 1, {});
    wrong_type[2] = 0x83;
    // Sealing again after the edit keeps the CRC valid, so the type is the one thing wrong with
    // this frame.
    kit::seal(wrong_type);
    Frame wrong_number = kit::managementReply(0x0200, 1, 1, {});
    wrong_number[3] = 0x00;
    kit::seal(wrong_number);
    // Heartbeat 0x0100 repeats the accepted one and byte 0 is wrong too; getting the head message
    // shows which check runs first.
    Frame head_and_heart = kit::managementReply(0x0100, 1, 1, {});
    head_and_heart[0] = 0x54;
    Frame same_heart_bad_crc = kit::managementReply(0x0100, 1, 1, {});
    same_heart_bad_crc[1022] ^= 1;
    Frame swapped_crc = kit::managementReply(0x0200, 1, 1, {});
    std::swap(swapped_crc[1022], swapped_crc[1023]);
    Frame payload_flip = kit::managementReply(0x0200, 1, 1, kFive);
    // The frame isn't sealed again, so the flipped bit no longer matches the stored CRC, while
    // head and heartbeat still pass.
    payload_flip[13] ^= 0x40;

    const char* head = "\nError is Recv Management Frame Head Infromation is failed\n";
    const char* heart = "\nError is Recv Management Frame Another Heart is not change\n";
    const char* crc = "/nError is Recv Management Frame CRC Data is not Right\n";
    Case cases[] = {
        { "nothing read", Frame {}, head, STAT_HEAD },
        { "data reply type", wrong_type, head, STAT_HEAD },
        { "frame number not 0xFF", wrong_number, head, STAT_HEAD },
        { "head checked before heartbeat", head_and_heart, head, STAT_HEAD },
        { "heartbeat checked before CRC", same_heart_bad_crc, heart, STAT_HEARTBEAT },
        { "CRC bytes swapped", swapped_crc, crc, STAT_CRC },
        { "payload bit flipped", payload_flip, crc, STAT_CRC },
    };
    // Taken after acceptFirst, so the comparisons below run against real entries instead of an
    // empty table.
    const ManageFrame before = t.manageFrame;
    const uint8_t before_number = t.recvFromDataFrame.frameNumber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters add up across receives; without the reset, the second head failure would read 2
        // instead of 1.
        t.resetStats();
        link.peer.queue(c.frame);
        std::string out = kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), -1); });
        EXPECT_EQ(out, c.message);
        EXPECT_TRUE(kit::headIsZero(t.headInformation));
        // Because a rejection doesn't store its heartbeat, the frames with 0x0200 stay fresh from
        // case to case.
        EXPECT_EQ(t.another_heart, 0x0100);
        EXPECT_EQ(data.another_heart, 0x0100);
        EXPECT_EQ(std::memcmp(&t.manageFrame, &before, sizeof before), 0);
        EXPECT_EQ(std::memcmp(data.netNode, before.netNode, sizeof data.netNode), 0);
        EXPECT_EQ(t.recvFromDataFrame.aoLength, 40);
        EXPECT_EQ(t.recvFromDataFrame.frameNumber, before_number);
        EXPECT_EQ(t.stats.rejected[STAT_MANAGEMENT][c.check], 1u);
    }
}

TEST_F(Management, FirstReplyWithHeartbeatZeroIsRejected)
{
    // The stored heartbeat is still 0 before any reply is accepted, so a first reply carrying 0
    // looks like a repeat.
    link.peer.queue(kit::managementReply(0, 1, 1, kFive));
    std::string out = kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), -1); });
    EXPECT_EQ(out, "\nError is Recv Management Frame Another Heart is not change\n");
}

// A shorter reply replaces the whole table: slots above its count are emptied
// in the engine's table and in the published one.
TEST_F(Management, ShorterReplyEmptiesTheSlotsAboveItsCount)
{
    acceptFirst();
    ASSERT_EQ(data.netNode[4].nodeAddress, 0x0005);
    link.peer.queue(kit::managementReply(0x0101, 40, 80, { kFive[0], kFive[1] }));
    kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), 1); });
    // Two entries fill slots 0 and 1; slots 2 to 4 still held nodes from the first reply and must
    // now read as empty.
    for (int k = 2; k < NET_NODE_MAX; k++) {
        const NetNode& n = data.netNode[k];
        ASSERT_TRUE(n.nodeAddress == 0xFFFF && n.nodeType == 0xFFFF && n.nodeStatus == 0xFFFF) << "slot " << k;
    }
    EXPECT_EQ(data.netNode[1].nodeAddress, 0x0002);
    EXPECT_EQ(std::memcmp(data.netNode, t.manageFrame.netNode, sizeof data.netNode), 0);
}

// Lengths below 2 count as no entry at all, not as 65534 or 65535 bytes.
TEST_F(Management, ShortLengthsGiveNoEntries)
{
    struct Case {
        int length;
        uint16_t node_length;
    } cases[] = { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 7, 5 } };
    uint16_t heart = 0x0200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Fills five slots first, so the empty slot 0 checked below shows that a reply without
        // entries clears the table.
        acceptFirst();
        link.peer.queue(kit::managementReply(heart++, 500, 514, kFive, c.length));
        kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), 1); });
        EXPECT_EQ(t.manageFrame.nodeLength, c.node_length);
        EXPECT_EQ(t.manageFrame.nodeNumber, 0);
        EXPECT_EQ(data.netNode[0].nodeAddress, 0xFFFF);
        EXPECT_EQ(data.netNode[0].nodeType, 0xFFFF);
        // The announced lengths count even with no node entries: 500 + 514 = 1014 bytes, one
        // block.
        EXPECT_EQ(t.recvFromDataFrame.frameNumber, 1);
        EXPECT_EQ(t.headInformation.dataLength, c.length + 4);
        // heart was already incremented when the reply was queued, so heart - 1 is the value that
        // was sent.
        EXPECT_EQ(data.another_heart, heart - 1);
        // the next accepted reply must carry a new heartbeat again
        t.another_heart = 0;
    }
}

TEST_F(Management, MoreThan128EntriesFillTheTableAndKeepTheCount)
{
    std::vector<Node> many;
    for (int k = 0; k < 150; k++) {
        many.push_back({ static_cast<uint16_t>(k + 1), 0x0000, static_cast<uint16_t>(k) });
    }
    link.peer.queue(kit::managementReply(9, 0, 0, many));
    kit::captured([&] { EXPECT_EQ(t.recvManagementFrame(), 1); });
    // nodeNumber keeps the announced 150 although the table has 128 slots, so code that walks the
    // table must stop at NET_NODE_MAX and not at this count.
    EXPECT_EQ(t.manageFrame.nodeNumber, 150);
    EXPECT_EQ(data.netNode[127].nodeAddress, 128);
    EXPECT_EQ(data.netNode[0].nodeAddress, 1);
}

TEST_F(Management, BlockCountFromTheAnnouncedLengths)
{
    struct Case {
        uint16_t ao, ai;
        // The count is (ao + ai) / 1014 rounded down: 1013 gives 0, 1014 gives 1, 2028 gives 2.
        // The last case adds up to 131070, which gives 129; a sum cut to 16 bits would be 65534
        // and give 64.
        int frame_number;
    } cases[] = { { 0, 0, 0 }, { 1000, 13, 0 }, { 1000, 14, 1 }, { 2028, 0, 2 }, { 0xFFFF, 0xFFFF, 129 } };
    // Starts at 1 because 0 equals the initial stored heartbeat and would be rejected.
    uint16_t heart = 1;
    for (const Case& c : cases) {
        link.peer.queue(kit::managementReply(heart++, c.ao, c.ai, {}));
        kit::captured([&] { t.recvManagementFrame(); });
        EXPECT_EQ(t.recvFromDataFrame.frameNumber, c.frame_number) << c.ao << " + " << c.ai;
    }
}

TEST(ManagementNoStation, ReplyIsAcceptedButNotPublished)
{
    // false hands Transmit a null station: the receive still returns 1 and updates the engine's
    // heartbeat and header, but prints a message because there is nowhere to publish, and
    // getManagementFrame returns -1.
    kit::Link link(false);
    link.peer.queue(kit::managementReply(5, 1, 1, kFive));
    std::string out = kit::captured([&] { EXPECT_EQ(link.t->recvManagementFrame(), 1); });
    EXPECT_EQ(out, "\n Error is Recv Management Frame get ECatMain is failed\n");
    EXPECT_EQ(link.t->another_heart, 5);
    EXPECT_EQ(link.t->headInformation.frameType, 0x82);
    EXPECT_EQ(link.t->getManagementFrame(), -1);
}

TEST_F(Management, AutoExchangeSendsPausesReceivesAndReports)
{
    const uint16_t heart_before = t.heart;
    // No reply is queued, so the read delivers nothing and fails the head check. The report is
    // still printed, after the error and with zero fields, and the sent frame still advances the
    // heartbeat.
    std::string out = kit::captured([&] { t.autoManagementFrame(); });
    EXPECT_EQ(out, std::string("\nError is Recv Management Frame Head Infromation is failed\n") + kit::emptyReport());
    EXPECT_EQ(link.peer.written.size(), 1u);
    EXPECT_EQ(link.peer.reads, 1);
    // The hook set by the kit counts the pause instead of sleeping.
    EXPECT_EQ(link.pauses, 1);
    EXPECT_EQ(t.heart, heart_before + 1);
    EXPECT_EQ(t.stats.framesSent[STAT_MANAGEMENT], 1u);
}
