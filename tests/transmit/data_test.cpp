// Process data: packing into outgoing blocks, the frame loop, and unpacking
// the received area into the node records.
#include "link_kit.h"

using kit::Frame;
using kit::Node;

namespace {

constexpr uint16_t EAU = NODE_TYPE_EAU;
constexpr uint16_t CCU = NODE_TYPE_CCU;

// Tests build a table row and a station record together, then have to call publish() before
// packing or unpacking, because the rows stay in this fixture until then. Tests that need rows
// without records, or records without rows, fill the table by hand instead.
struct Data : ::testing::Test {
    kit::Link link;
    // These references point into link, so link has to stay declared before them; members are
    // initialised in declaration order.
    Transmit& t = *link.t;
    kit::Station& st = link.station;
    std::vector<Node> table;

    // Queues a row with status 0 and adds the matching record. The defaults are the full EAU
    // sections, 8 AO and 16 AI bytes; tests pass other sizes to reach partial, empty or
    // out-of-range lengths.
    sEAU* eau(uint16_t address, int ao = 8, int ai = 16)
    {
        table.push_back({ address, EAU, 0 });
        return st.addEau(address, ao, ai);
    }
    // Works as eau() does, with full CCU sections of 16 AO bytes (four PCS of 4) and 32 AI bytes
    // (four PCS of 8).
    sCCU* ccu(uint16_t address, int ao = 16, int ai = 32)
    {
        table.push_back({ address, CCU, 0 });
        return st.addCcu(address, ao, ai);
    }
    void publish() { st.setTable(table); }
    // Treats the received blocks as one run of bytes, so offset 1014 is aoAiBlock[1][0]. AO bytes
    // come first and AI bytes start right after them, at offset aoLength.
    uint8_t* area() { return &t.recvFromDataFrame.aoAiBlock[0][0]; }
    // There is no bounds check: the caller keeps at plus the byte count inside the area.
    void put(size_t at, std::vector<uint8_t> bytes) { std::memcpy(area() + at, bytes.data(), bytes.size()); }
    // Returns what was printed, so that a test can compare the messages. The return value is
    // checked here and is expected to be 1 even when bounds messages are printed.
    std::string unpack()
    {
        return kit::captured([&] { EXPECT_EQ(t.getRecvDataFrame(), 1); });
    }
};

} // namespace

// --- packing -----------------------------------------------------------------

TEST_F(Data, PacksThreeEausAndSixtyFourCcusIntoTwoBlocks)
{
    // Three EAUs take 24 bytes and 61 CCUs take 976, which makes 1000. The next CCU would end at
    // 1016, past 1014, so it opens block 1 whole. Block 0 then counts 3 + 61 = 64 nodes, and block
    // 1 holds the other three CCUs in 48 bytes.
    for (int i = 0; i < 3; i++) {
        eau(static_cast<uint16_t>(0x100 + i))->status = static_cast<uint16_t>(0x50 + i);
    }
    for (int i = 0; i < 64; i++) {
        ccu(static_cast<uint16_t>(i + 1));
    }
    // The bytes all differ, so a wrong byte order or a shifted offset shows up in the comparisons
    // below.
    st.eau[0].sendToAo.rtc_ms_conut = 0x0102030405060708;
    st.ccu[0].sendToAo.pcs[0].active_power_settings = -2;
    st.ccu[0].sendToAo.pcs[3].reactive_power_settings = 0x1234;
    st.ccu[61].sendToAo.pcs[0].active_power_settings = 0x0A0B; // the first CCU of block 1
    publish();

    EXPECT_EQ(t.setSendDataFrame(), 1);
    const SendToDataFrame& s = t.sendToDataFrame;
    EXPECT_EQ(s.frameAoLength[0], 1000);
    EXPECT_EQ(s.frameAoNumber[0], 64);
    EXPECT_EQ(s.frameAoLength[1], 48);
    EXPECT_EQ(s.frameAoNumber[1], 3);
    // This is the index of the last block used, not a count: two blocks give 1, and one block
    // gives 0.
    EXPECT_EQ(s.frameNumber, 1);
    const uint8_t rtc[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(std::memcmp(s.aoBlock[0], rtc, 8), 0);
    // CCU 0 starts at byte 24, behind the three EAUs, and -2 goes out as FF FE, high byte first.
    EXPECT_EQ(s.aoBlock[0][24], 0xFF);
    EXPECT_EQ(s.aoBlock[0][25], 0xFE);
    // PCS 3 starts at 3 * 4 = 12 within the CCU, and its reactive setting follows the two active
    // bytes, hence 14.
    EXPECT_EQ(s.aoBlock[0][24 + 14], 0x12);
    EXPECT_EQ(s.aoBlock[0][24 + 15], 0x34);
    EXPECT_EQ(s.aoBlock[1][0], 0x0A);
    EXPECT_EQ(s.aoBlock[1][1], 0x0B);
    // The 14 bytes too few for another CCU stay zero.
    for (int i = 1000; i < 1014; i++) {
        ASSERT_EQ(s.aoBlock[0][i], 0) << i;
    }
    // The records keep host order; the table takes each record's status.
    EXPECT_EQ(st.eau[0].sendToAo.rtc_ms_conut, 0x0102030405060708u);
    EXPECT_EQ(st.ccu[0].sendToAo.pcs[0].active_power_settings, -2);
    EXPECT_EQ(st.main.mData.netNode[2].nodeStatus, 0x52);
}

// Pins the boundary as inclusive: 63 CCUs give 1008 bytes and an EAU of 6 brings the block to
// exactly 1014. A zero-length node still fits there, and only the following 8 bytes move on to
// block 1.
TEST_F(Data, BlockFilledToExactly1014KeepsItsLastNode)
{
    for (int i = 0; i < 63; i++) {
        ccu(static_cast<uint16_t>(i + 1));
    }
    eau(0x200, 6);
    eau(0x201, 0);
    eau(0x202, 8);
    publish();
    t.setSendDataFrame();
    EXPECT_EQ(t.sendToDataFrame.frameAoLength[0], 1014);
    EXPECT_EQ(t.sendToDataFrame.frameAoNumber[0], 65) << "the node without AO bytes stays in block 0";
    EXPECT_EQ(t.sendToDataFrame.frameAoLength[1], 8);
    EXPECT_EQ(t.sendToDataFrame.frameAoNumber[1], 1);
    EXPECT_EQ(t.sendToDataFrame.frameNumber, 1);
}

// A row is packed only if both its type and its address match a record. The rows carry statuses 1
// to 6, so the table shows afterwards which of them were overwritten.
TEST_F(Data, PackingSkipsEmptyForeignAndUnknownEntries)
{
    st.addEau(0x10, 4)->sendToAo.rtc_ms_conut = 0x1122334455667788;
    st.addCcu(0x20)->status = 0x99;
    // Row 1 has the address of a real EAU but another type, and rows 2 and 3 name addresses
    // without a record. Only rows 4 and 5 match, and they pack 4 + 16 bytes.
    st.setTable({ { 0xFFFF, EAU, 1 }, { 0x10, 0x0001, 2 }, { 0x30, CCU, 3 }, { 0x11, EAU, 4 }, { 0x10, EAU, 5 },
        { 0x20, CCU, 6 } });
    EXPECT_EQ(t.setSendDataFrame(), 1);
    EXPECT_EQ(t.sendToDataFrame.frameAoNumber[0], 2);
    EXPECT_EQ(t.sendToDataFrame.frameAoLength[0], 4 + 16);
    const uint8_t top[4] = { 0x11, 0x22, 0x33, 0x44 }; // aoLength 4: the most significant half
    EXPECT_EQ(std::memcmp(t.sendToDataFrame.aoBlock[0], top, 4), 0);
    const NetNode* n = st.main.mData.netNode;
    // Skipped rows keep the status they came with; matched rows take the record's, which is 0 for
    // the EAU and 0x99 for the CCU.
    EXPECT_EQ(n[0].nodeStatus, 1);
    EXPECT_EQ(n[1].nodeStatus, 2);
    EXPECT_EQ(n[2].nodeStatus, 3);
    EXPECT_EQ(n[3].nodeStatus, 4);
    EXPECT_EQ(n[4].nodeStatus, 0);
    EXPECT_EQ(n[5].nodeStatus, 0x99);
}

TEST_F(Data, EmptyTablePacksNothing)
{
    // Block 4 is dirtied by hand, to show that packing clears blocks it does not fill, even when
    // there is no node at all.
    t.sendToDataFrame.frameAoLength[4] = 9;
    t.sendToDataFrame.aoBlock[4][3] = 1;
    EXPECT_EQ(t.setSendDataFrame(), 1);
    EXPECT_EQ(t.sendToDataFrame.frameNumber, 0);
    EXPECT_EQ(t.sendToDataFrame.frameAoLength[4], 0);
    EXPECT_EQ(t.sendToDataFrame.aoBlock[4][3], 0);
}

// A packing after a larger one leaves the area as a whole clear would: the
// blocks the larger one filled are zero again past what the new one wrote.
TEST_F(Data, SmallerPackingLeavesNoBytesOfTheLargerOne)
{
    for (int i = 0; i < 64; i++) {
        sCCU* c = ccu(static_cast<uint16_t>(0x100 + i));
        c->sendToAo.pcs[0].active_power_settings = 0x0101;
    }
    publish();
    ASSERT_EQ(t.setSendDataFrame(), 1);
    ASSERT_EQ(t.sendToDataFrame.frameNumber, 1) << "64 CCUs fill more than one block";
    // The 64 records stay in the station; packing follows the table, so one row gives one node of
    // 16 bytes.
    st.setTable({ table[0] });
    ASSERT_EQ(t.setSendDataFrame(), 1);
    EXPECT_EQ(t.sendToDataFrame.frameNumber, 0);
    EXPECT_EQ(t.sendToDataFrame.frameAoLength[0], 16);
    const uint8_t* area = &t.sendToDataFrame.aoBlock[0][0];
    // The check runs on through every later block, because the larger packing had also written to
    // block 1.
    for (size_t i = 16; i < sizeof t.sendToDataFrame.aoBlock; i++) {
        ASSERT_EQ(area[i], 0) << i;
    }
}

// Lengths outside a section are held to it; the next node starts after the
// bytes actually taken.
TEST_F(Data, OutOfRangeAoLengthsAreHeldToTheSection)
{
    // A negative length counts as 0 and one above the section as the section size: 12 becomes 8
    // for an EAU, 40 becomes 16 for a CCU.
    struct Case {
        bool is_eau;
        int ao;
        int packed;
    } cases[] = { { true, -3, 0 }, { true, 12, 8 }, { true, 1 << 30, 8 }, { false, -1, 0 }, { false, 40, 16 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.is_eau ? "EAU " : "CCU ") << c.ao);
        // Each case needs its own link, since address 1 is added again with another length or
        // type.
        kit::Link fresh;
        if (c.is_eau) {
            // Filling the section with FF, or EE for a CCU, makes a byte packed beyond the limit
            // differ from the 0x5A expected there.
            fresh.station.addEau(1, c.ao)->sendToAo.rtc_ms_conut = ~0ull;
            fresh.station.setTable({ { 1, EAU, 0 }, { 2, EAU, 0 } });
        } else {
            sCCU* x = fresh.station.addCcu(1, c.ao);
            std::memset(&x->sendToAo, 0xEE, sizeof x->sendToAo);
            fresh.station.setTable({ { 1, CCU, 0 }, { 2, EAU, 0 } });
        }
        // The second node sends one byte, the most significant one, 0x5A. Its offset is therefore
        // the number of bytes the first node really took.
        fresh.station.addEau(2, 1)->sendToAo.rtc_ms_conut = 0x5A00000000000000;
        fresh.t->setSendDataFrame();
        EXPECT_EQ(fresh.t->sendToDataFrame.frameAoLength[0], c.packed + 1);
        EXPECT_EQ(fresh.t->sendToDataFrame.aoBlock[0][c.packed], 0x5A);
    }
}

// Both directions return -1 and print their own message, compared whole with its spaces and
// newlines.
TEST(DataNoStation, PackingAndUnpackingReportTheMissingStation)
{
    kit::Link link(false);
    // Stale counts are set first because packing has to clear them even when it fails; the frame
    // loop takes its number of sends from frameNumber.
    link.t->sendToDataFrame.frameNumber = 3;
    link.t->sendToDataFrame.frameAoNumber[2] = 7;
    std::string out = kit::captured([&] { EXPECT_EQ(link.t->setSendDataFrame(), -1); });
    EXPECT_EQ(out, "\n Error is Recv Management Frame get ECatMain is failed\n");
    EXPECT_EQ(link.t->sendToDataFrame.frameNumber, 0);
    EXPECT_EQ(link.t->sendToDataFrame.frameAoNumber[2], 0);
    out = kit::captured([&] { EXPECT_EQ(link.t->getRecvDataFrame(), -1); });
    EXPECT_EQ(out, "\n Error is Recv Data Frame get ECatMain is failed\n");
}

// --- unpacking ---------------------------------------------------------------

TEST_F(Data, UnpacksTheWorkedExample)
{
    // The AO sections take 8 + 16 + 16 = 40 bytes and the AI sections 16 + 32 + 32 = 80. AI data
    // therefore starts at byte 40, with the nodes in table order in both parts.
    sEAU* e = eau(0x10);
    sCCU* c1 = ccu(0x20);
    sCCU* c2 = ccu(0x21);
    // Unpacking copies status from the table into the record, the opposite direction to packing.
    table[1].status = 0x0042;
    publish();
    t.recvFromDataFrame.aoLength = 40;
    t.recvFromDataFrame.aiLength = 80;
    // Unpacking also hands the peer's heartbeat on to the station's main data.
    t.another_heart = 0x0777;
    put(0, { 0, 0, 0, 0, 0, 0, 1, 0 }); // EAU rtc 256
    put(8, { 0xFF, 0x9C }); // CCU 1 PCS 0 active setting -100
    put(24 + 14, { 0x12, 0x34 }); // CCU 2 PCS 3 reactive setting
    put(40, { 0xFF, 0x9C, 0x00, 0x64, 0x13, 0x88 }); // EAU AI: -100, 100, 5000
    // The status word is the last two bytes of the 16-byte EAU AI section.
    put(40 + 14, { 0x80, 0x01 }); // EAU status
    put(56, { 0xFF, 0x9C, 0x00, 0x64, 0x01, 0x02, 0xC8, 0x07 }); // CCU 1 PCS 0 AI
    // CCU 2 has its AI at 40 + 16 + 32 = 88, and PCS 3 starts 3 * 8 = 24 bytes into it.
    put(88 + 24, { 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0x08, 0x09 }); // CCU 2 PCS 3 AI

    EXPECT_EQ(unpack(), "");
    EXPECT_EQ(e->recvFromAo.rtc_ms_conut, 256u);
    EXPECT_EQ(e->recvFromAi.active_power, -100);
    EXPECT_EQ(e->recvFromAi.reactive_power, 100);
    EXPECT_EQ(e->recvFromAi.frequency, 5000);
    EXPECT_EQ(e->recvFromAi.status.value, 0x8001);
    EXPECT_EQ(c1->recvFromAo.pcs[0].active_power_settings, -100);
    EXPECT_EQ(c1->recvFromAi.pcs[0].active_power, -100);
    EXPECT_EQ(c1->recvFromAi.pcs[0].reactive_power, 100);
    EXPECT_EQ(c1->recvFromAi.pcs[0].status, 0x0102);
    EXPECT_EQ(c1->recvFromAi.pcs[0].max_chargable_power, 0xC8) << "single bytes are not swapped";
    EXPECT_EQ(c1->recvFromAi.pcs[0].max_dischargable_power, 0x07);
    EXPECT_EQ(c1->status, 0x0042);
    EXPECT_EQ(c2->recvFromAo.pcs[3].reactive_power_settings, 0x1234);
    EXPECT_EQ(c2->recvFromAi.pcs[3].active_power, 5);
    EXPECT_EQ(c2->recvFromAi.pcs[3].status, 7);
    EXPECT_EQ(c2->recvFromAi.pcs[3].max_dischargable_power, 9);
    EXPECT_EQ(st.main.mData.another_heart, 0x0777);
}

// Received data is one continuous run, unlike outgoing blocks, where a node is moved whole to the
// next block. The last of 64 CCUs starts at 63 * 16 = 1008, so 6 of its bytes lie in block 0 and
// 10 in block 1.
TEST_F(Data, NodeStraddlingTwoBlocksTakesTheRestFromTheNext)
{
    for (int i = 0; i < 64; i++) {
        ccu(static_cast<uint16_t>(i + 1), 16, 0);
    }
    publish();
    t.recvFromDataFrame.aoLength = 1024;
    t.recvFromDataFrame.aiLength = 0;
    put(1008, { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06 });
    // This is byte 6 of the node, the high half of PCS 1's reactive setting. The low half is still
    // zero, which gives 0x0700.
    t.recvFromDataFrame.aoAiBlock[1][0] = 0x07;
    // Byte 15 of the node, the low half of PCS 3's reactive setting.
    t.recvFromDataFrame.aoAiBlock[1][9] = 0x0A;
    EXPECT_EQ(unpack(), "");
    const sCCUAO& ao = st.ccu[63].recvFromAo;
    EXPECT_EQ(ao.pcs[0].active_power_settings, 0x0102);
    EXPECT_EQ(ao.pcs[1].active_power_settings, 0x0506);
    EXPECT_EQ(ao.pcs[1].reactive_power_settings, 0x0700) << "first byte of block 1";
    EXPECT_EQ(ao.pcs[3].reactive_power_settings, 0x000A) << "tenth byte of block 1";
}

// A node is reported once per section if its end lies past the received length, whether one byte
// is lacking or all of them. The nodes need 40 AO and 80 AI bytes in total.
TEST_F(Data, BoundMessagesOncePerNodePastTheEnd)
{
    eau(0x10);
    ccu(0x20);
    ccu(0x21);
    publish();
    const char* eau_ao = "\nError is getRecvDataFrame  EAU_NODE para_ao_index bigger than para_ao_length\n";
    const char* eau_ai = "\nErros is getRecvDataFrame  EAU_NODE para_ai_index bigger than para_ai_length\n";
    const char* ccu_ao = "\nError is getRecvDataFrame  CCU_NODE para_ao_index bigger than para_ao_length\n";
    const char* ccu_ai = "\nErros is getRecvDataFrame  CCU_NODE para_ai_index bigger than para_ai_length\n";
    struct Case {
        uint16_t ao, ai;
        std::string out;
    } cases[] = {
        { 40, 80, "" },
        { 39, 80, ccu_ao },
        { 23, 80, std::string(ccu_ao) + ccu_ao },
        { 40, 79, ccu_ai },
        { 0, 0, std::string(eau_ao) + eau_ai + ccu_ao + ccu_ai + ccu_ao + ccu_ai },
    };
    for (const Case& c : cases) {
        t.recvFromDataFrame.aoLength = c.ao;
        t.recvFromDataFrame.aiLength = c.ai;
        EXPECT_EQ(unpack(), c.out) << c.ao << "/" << c.ai;
    }
}

// Rows without a record or with a foreign type must not advance the offset, or later nodes would
// read bytes belonging to others.
TEST_F(Data, SkippedEntryTakesNoBytes)
{
    table = { { 0x99, EAU, 0 } }; // no such record
    sCCU* c = ccu(0x20, 16, 0);
    // Put between the two rows already there, so the CCU comes after both kinds of skipped row and
    // still reads from byte 0.
    table.insert(table.begin() + 1, { 0x55, 0x0001, 0 });
    publish();
    t.recvFromDataFrame.aoLength = 16;
    put(0, { 0x12, 0x34 });
    unpack();
    EXPECT_EQ(c->recvFromAo.pcs[0].active_power_settings, 0x1234);
}

// Bytes that no received byte reaches keep their value, however often the
// area is unpacked; a field received in part takes its leading bytes.
TEST_F(Data, UntouchedBytesKeepTheirValueAcrossUnpackings)
{
    // The lengths add up to 0 + 4 + 3 = 7 AO bytes and 0 + 3 + 5 = 8 AI bytes. Several of them end
    // in the middle of a field.
    sEAU* none = eau(0x10, 0, 0);
    sEAU* half = eau(0x11, 4, 3);
    sCCU* part = ccu(0x20, 3, 5);
    publish();
    none->recvFromAo.rtc_ms_conut = 0x0102030405060708;
    none->recvFromAi.frequency = 5000;
    half->recvFromAo.rtc_ms_conut = 0x1111111122222222;
    half->recvFromAi.active_power = 0x3344;
    half->recvFromAi.reactive_power = 0x5566;
    part->recvFromAo.pcs[0].reactive_power_settings = 0x7788;
    part->recvFromAo.pcs[1].active_power_settings = 0x1357;
    part->recvFromAi.pcs[0].status = 0x99AA;
    part->recvFromAi.pcs[0].max_chargable_power = 0x42;
    t.recvFromDataFrame.aoLength = 7;
    t.recvFromDataFrame.aiLength = 8;
    put(0, { 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3 });
    put(7, { 0xC1, 0xC2, 0xC3, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5 });
    // Repeating matters because swapping a whole record in place would also turn round fields that
    // received nothing: 5000 is 0x1388 and would become 0x8813, then flip back on the next pass.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        unpack();
        EXPECT_EQ(none->recvFromAo.rtc_ms_conut, 0x0102030405060708u);
        EXPECT_EQ(none->recvFromAi.frequency, 5000);
        // Four bytes fill the most significant half of the 64-bit value, and the lower half stays
        // 0x22222222.
        EXPECT_EQ(half->recvFromAo.rtc_ms_conut, 0xA1A2A3A422222222u);
        EXPECT_EQ(half->recvFromAi.active_power, static_cast<int16_t>(0xC1C2));
        // C3 is the third and last AI byte of this node. It replaces the high byte of 0x5566 and
        // leaves 66.
        EXPECT_EQ(half->recvFromAi.reactive_power, static_cast<int16_t>(0xC366));
        EXPECT_EQ(part->recvFromAo.pcs[0].active_power_settings, static_cast<int16_t>(0xB1B2));
        EXPECT_EQ(part->recvFromAo.pcs[0].reactive_power_settings, static_cast<int16_t>(0xB388));
        EXPECT_EQ(part->recvFromAo.pcs[1].active_power_settings, 0x1357);
        EXPECT_EQ(part->recvFromAi.pcs[0].active_power, static_cast<int16_t>(0xD1D2));
        EXPECT_EQ(part->recvFromAi.pcs[0].reactive_power, static_cast<int16_t>(0xD3D4));
        // D5 is the fifth AI byte and replaces only the high byte of 0x99AA; the single bytes
        // behind it are not reached.
        EXPECT_EQ(part->recvFromAi.pcs[0].status, 0xD5AA);
        EXPECT_EQ(part->recvFromAi.pcs[0].max_chargable_power, 0x42);
    }
}

// Received bytes reach recvFromAo and recvFromAi only, whatever the lengths.
TEST_F(Data, OutOfRangeLengthsWriteOnlyTheReceivingSections)
{
    sEAU* e = eau(0x10, 100, 100);
    sCCU* c = ccu(0x20, -5, 1000);
    sEAU* after = eau(0x11, 8, 16);
    publish();
    // These values lie in the records but outside the receiving sections, so they would change if
    // the lengths of 100 or 1000 were taken as given.
    e->sendToAo.rtc_ms_conut = 0x77;
    e->pcs_id_table[0] = 0x1234;
    c->sendToAo.pcs[0].active_power_settings = 0x55;
    // Both blocks are filled, so a copy running too far would bring in EE bytes rather than
    // unnoticed zeros.
    std::memset(area(), 0xEE, 2 * 1014);
    // AO: EAU takes 8, CCU none, the next EAU 8 from byte 8; AI from 16 on:
    // EAU 16, CCU 32, the next EAU from AI byte 48.
    t.recvFromDataFrame.aoLength = 16;
    t.recvFromDataFrame.aiLength = 64;
    put(8, { 0, 0, 0, 0, 0, 0, 0, 0x2A });
    put(16 + 48, { 0x00, 0x2B });
    unpack();
    EXPECT_EQ(e->sendToAo.rtc_ms_conut, 0x77u);
    EXPECT_EQ(e->pcs_id_table[0], 0x1234);
    EXPECT_EQ(e->recvFromAi.status.value, 0xEEEE);
    EXPECT_EQ(c->sendToAo.pcs[0].active_power_settings, 0x55);
    EXPECT_EQ(c->recvFromAo.pcs[0].active_power_settings, 0) << "no AO byte taken";
    // The last byte of the CCU's AI section, which shows that the length of 1000 was cut to 32 and
    // not dropped to 0.
    EXPECT_EQ(c->recvFromAi.pcs[3].max_dischargable_power, 0xEE);
    EXPECT_EQ(after->recvFromAo.rtc_ms_conut, 0x2Au);
    EXPECT_EQ(after->recvFromAi.active_power, 0x2B);
}

// --- the data frame receive -------------------------------------------------------

TEST_F(Data, ReceiveRejectionsInCheckOrder)
{
    // Frame numbers above 2 are refused from here on, and a frame repeating heartbeat 0x0300
    // counts as unchanged.
    t.recvFromDataFrame.frameNumber = 2;
    t.another_heart = 0x0300;
    auto frame = [](uint8_t number, uint16_t heart) { return kit::dataReply(number, heart, { 1, 2, 3 }); };
    // Edited frames that should fail on one check alone are sealed again afterwards. Frames with
    // two faults are left as edited, so the message tells which check ran first.
    Frame wrong_type = frame(0, 1);
    wrong_type[2] = 0x82;
    kit::seal(wrong_type);
    Frame over_and_same = frame(3, 0x0300);
    Frame same_and_short = frame(0, 0x0300);
    // The length field reads 0x03F5, or 1013, instead of 0x03F6.
    same_and_short[7] = 0xF5;
    Frame swapped_length = frame(0, 1);
    // F6 03 is 1014 with its low byte first; read high byte first, it is a wrong length.
    swapped_length[6] = 0xF6;
    swapped_length[7] = 0x03;
    kit::seal(swapped_length);
    Frame short_and_bad_crc = frame(0, 1);
    short_and_bad_crc[7] = 0xF5;
    Frame bad_crc = frame(1, 1);
    std::swap(bad_crc[1022], bad_crc[1023]);

    const char* head = "\nError is Recv Data Frame Head Infromation is failed\n";
    const char* over = "\nError is Recv Data Frame Frame Number is over\n";
    const char* heart = "\nError is Recv Data Frame Another Number is not change\n";
    const char* length = "\nError is Recv Data Frame Data Length is not 1014\n";
    const char* crc = "\nErros is Recv Data Frame CRC Data is not Right\n";
    struct Case {
        const char* what;
        Frame f;
        const char* message;
        int check;
    } cases[] = {
        { "nothing read", Frame {}, head, STAT_HEAD },
        { "management type", wrong_type, head, STAT_HEAD },
        { "number over, checked before heartbeat", over_and_same, over, STAT_FRAME_NUMBER },
        { "heartbeat before length", same_and_short, heart, STAT_HEARTBEAT },
        { "length low byte first", swapped_length, length, STAT_LENGTH },
        { "length before CRC", short_and_bad_crc, length, STAT_LENGTH },
        { "CRC", bad_crc, crc, STAT_CRC },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters restart for each case, so the count of 1 belongs to this frame alone.
        t.resetStats();
        link.peer.queue(c.f);
        EXPECT_EQ(kit::captured([&] { EXPECT_EQ(t.recvDataFrame(), -1); }), c.message);
        // A rejected frame leaves no trace in the stored data: the head is cleared, the last
        // heartbeat stays as it was and no data byte reaches the blocks.
        EXPECT_TRUE(kit::headIsZero(t.headInformation));
        EXPECT_EQ(t.another_heart, 0x0300);
        EXPECT_EQ(t.recvFromDataFrame.aoAiBlock[0][0], 0);
        EXPECT_EQ(t.recvFromDataFrame.aoAiBlock[1][0], 0);
        EXPECT_EQ(t.stats.rejected[STAT_DATA][c.check], 1u);
    }
}

// A frame goes into the block of its own number, while 0xFF marks the last frame and goes into
// block recvFromDataFrame.frameNumber, here 2.
TEST_F(Data, ReceiveStoresByFrameNumberAndLastMarker)
{
    t.recvFromDataFrame.frameNumber = 2;
    struct Case {
        uint8_t number;
        int block;
    } cases[] = { { 2, 2 }, { 0, 0 }, { 0xFF, 2 } };
    uint16_t heart = 10;
    for (const Case& c : cases) {
        // The heartbeat has to change with each frame, or the receive would refuse it. The number
        // is also the first data byte, so the last case visibly overwrites the 2 stored in block 2
        // with FF.
        link.peer.queue(kit::dataReply(c.number, heart, { c.number, 0x5A }));
        std::string out = kit::captured([&] { EXPECT_EQ(t.recvDataFrame(), 1); });
        EXPECT_EQ(t.recvFromDataFrame.aoAiBlock[c.block][0], c.number);
        EXPECT_EQ(t.recvFromDataFrame.aoAiBlock[c.block][1], 0x5A);
        // The head keeps the number as received, so it holds 0xFF and not the block it was mapped
        // to.
        EXPECT_EQ(t.headInformation.frameNumber, c.number);
        EXPECT_EQ(t.headInformation.dataLength, 1014);
        EXPECT_EQ(t.another_heart, heart);
        EXPECT_NE(out.find("Recv From 0x83 Data Frame"), std::string::npos) << "each accepted frame is reported";
        heart++;
    }
}

// --- the frame loop ---------------------------------------------------------------

TEST_F(Data, FrameLoopPasses)
{
    // Each pass gives a P, with an S before it while outgoing blocks remain and an R after it
    // while frames are still expected. The passes follow the larger of the two counts: two sends
    // and one receive give SPR then SP, one send and three receives give SPR, PR, PR.
    struct Case {
        int ccus; // 64 CCUs need a second outgoing block
        uint8_t recv_number;
        std::string events;
        std::vector<uint8_t> numbers;
    } cases[] = {
        { 0, 0, "SPR", { 0xFF } },
        { 64, 0, "SPRSP", { 0x00, 0xFF } },
        { 0, 2, "SPRPRPR", { 0xFF } },
    };
    for (const Case& c : cases) {
        kit::Link fresh;
        std::vector<Node> nodes;
        for (int i = 0; i < c.ccus; i++) {
            fresh.station.addCcu(static_cast<uint16_t>(i + 1));
            nodes.push_back({ static_cast<uint16_t>(i + 1), CCU, 0 });
        }
        fresh.station.setTable(nodes);
        fresh.t->recvFromDataFrame.frameNumber = c.recv_number;
        const uint16_t heart = fresh.t->heart;
        // No reply is queued; a failed receive does not end the loop early.
        kit::captured([&] { fresh.t->autoDataFrame(); });
        EXPECT_EQ(fresh.peer.events, c.events) << c.ccus << "/" << int(c.recv_number);
        ASSERT_EQ(fresh.peer.written.size(), c.numbers.size());
        for (size_t i = 0; i < c.numbers.size(); i++) {
            // Byte 3 carries the block index, except in the last frame, which carries 0xFF. A
            // single frame is thus already the last.
            EXPECT_EQ(fresh.sent(i)[3], c.numbers[i]);
        }
        // The own heartbeat advances once per frame sent, not once per pass.
        EXPECT_EQ(fresh.t->heart, heart + c.numbers.size());
    }
}

// An empty table still leads to one frame, since frameNumber 0 means that block 0 is sent. Its
// length is zero, and so are all 1014 data bytes between the 8-byte head and the CRC.
TEST_F(Data, PhaseWithNothingToPackSendsOneEmptyLastFrame)
{
    kit::captured([&] { t.autoDataFrame(); });
    ASSERT_EQ(link.peer.written.size(), 1u);
    const Frame& f = link.sent(0);
    EXPECT_EQ(f[3], 0xFF);
    EXPECT_EQ(f[6], 0);
    EXPECT_EQ(f[7], 0);
    for (int i = 8; i < 1022; i++) {
        ASSERT_EQ(f[i], 0) << i;
    }
}

// Neither the failed packing nor the failed receives stop the phase. Packing leaves frameNumber at
// 0, so one frame goes out; the expected number 1 gives two receives, and unpacking then reports
// last.
TEST(DataNoStation, PhaseStillRunsTheLoopBetweenTwoMessages)
{
    kit::Link link(false);
    link.t->recvFromDataFrame.frameNumber = 1;
    std::string out = kit::captured([&] { link.t->autoDataFrame(); });
    EXPECT_EQ(out,
        std::string("\n Error is Recv Management Frame get ECatMain is failed\n")
            + "\nError is Recv Data Frame Head Infromation is failed\n"
            + "\nError is Recv Data Frame Head Infromation is failed\n"
            + "\n Error is Recv Data Frame get ECatMain is failed\n");
    EXPECT_EQ(link.peer.events, "SPRPR");
}

// Packing copies the record's status into the table before unpacking copies it back. In the
// opposite order the 0x0001 from the table would replace the record's 0x0B0B.
TEST_F(Data, RecordStatusSurvivesThePhase)
{
    sCCU* c = ccu(0x20);
    c->status = 0x0B0B;
    table[0].status = 0x0001; // what the management reply said
    publish();
    kit::captured([&] { t.autoDataFrame(); });
    EXPECT_EQ(c->status, 0x0B0B);
    EXPECT_EQ(st.main.mData.netNode[0].nodeStatus, 0x0B0B);
}
