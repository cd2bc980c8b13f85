// The frame diagnostics printout, as golden texts.
#include "link_kit.h"

#include <random>

#include "report_reference.h"

namespace {

// Both banners begin with a newline of their own, so kEnd leaves a blank line after whatever line
// the report printed last.
const std::string kOpen = "\n============================== Print Frame Information ==============================\n";
const std::string kEnd = "\n==============================  End  Frame Information ==============================\n";

// Builds the report up to its body. The type line comes before the header fields here, and the
// report repeats it after the body, so tests of the known frame types append the same line again
// before kEnd.
std::string header(const char* type_line, const char* fields)
{
    return kOpen + type_line + fields + "----------Data Information is : \n";
}

// Members are initialised in the order they are declared, so link has to stay above t, which
// refers into it. Each test gets a fresh link.
struct Report : ::testing::Test {
    kit::Link link;
    Transmit& t = *link.t;

    // Writes the header straight into the engine, so no frame has to be received. The length is
    // only a number to print here; nothing ties it to the body.
    void head(uint8_t type, uint8_t number, uint16_t heart, uint16_t length)
    {
        t.headInformation = { 0x55, 0xAA, type, number, heart, length };
    }
    std::string print()
    {
        return kit::captured([&] { t.printRecvInformation(); });
    }
};

} // namespace

TEST_F(Report, ZeroHeaderAndForeignTypesHaveNoBody)
{
    // Printed before head() is called, so this is the header as the link leaves it after
    // construction.
    EXPECT_EQ(print(), kit::emptyReport());
    // 0x42 is none of 0x81, 0x82 and 0x83, so no type line is printed and kEnd follows the data
    // line at once. 65535 would come out as -1 if the heartbeat were printed as a signed 16-bit
    // value.
    head(0x42, 0x07, 65535, 9);
    EXPECT_EQ(print(),
        kOpen
            + "----------Recv Head Number is : 0x55\t0xaa\n"
              "----------Recv Frame Type is : 0x42\n"
              "----------Recv Frame Number is : 0x07\n"
              "----------Recv Another HeartBeat is : 65535\n"
              "----------Recv Data Length is : 9\n"
              "----------Data Information is : \n"
            + kEnd);
}

TEST_F(Report, ControlBodyByMode)
{
    const char* line = "\n-------------------- Recv From 0x81 Control Frame --------------------\n";
    // Modes 3 and 9 share a name: a value past the first three falls back to OtherRetain instead
    // of printing nothing.
    struct Case {
        int mode;
        const char* name;
    } cases[] = { { 0, "ErrorRetain" }, { 1, "DeviceReset" }, { 2, "ECATReset" }, { 3, "OtherRetain" },
        { 9, "OtherRetain" } };
    // Set once, because each pass changes only the mode. 513 is 0x0201, so a heartbeat with its
    // bytes swapped would print as 258.
    head(0x81, 0xFF, 513, 1);
    for (const Case& c : cases) {
        t.recvFromControlFrame.controlMode = static_cast<ControlMode>(c.mode);
        EXPECT_EQ(print(),
            header(line,
                "----------Recv Head Number is : 0x55\t0xaa\n"
                "----------Recv Frame Type is : 0x81\n"
                "----------Recv Frame Number is : 0xff\n"
                "----------Recv Another HeartBeat is : 513\n"
                "----------Recv Data Length is : 1\n")
                + "          ----------Control Mode is : " + c.name + "\n" + line + kEnd);
    }
}

TEST_F(Report, ManagementBodyListsUsedEntriesInTableOrder)
{
    const char* line = "\n-------------------- Recv From 0x82 Manager Frame --------------------\n";
    head(0x82, 0xFF, 2, 24);
    // The node number is printed as stored, not counted from the table: it says 3 while two
    // entries are listed, and still says 3 below when none are.
    t.manageFrame.nodeNumber = 3;
    t.manageFrame.aoLength = 40;
    t.manageFrame.aiLength = 80;
    // Each entry is address, type, status. Entry 1 has address 0xFFFF and is left out, yet entry 2
    // is still listed, so an empty entry does not end the walk. Values are padded to four
    // lower-case hex digits, as in 0x0abc.
    t.manageFrame.netNode[0] = { 0x0001, 0x0109, 0x0008 };
    t.manageFrame.netNode[1] = { 0xFFFF, 0x0000, 0x0000 };
    t.manageFrame.netNode[2] = { 0x0abc, 0x0000, 0xbeef };
    const std::string fields = "----------Recv Head Number is : 0x55\t0xaa\n"
                               "----------Recv Frame Type is : 0x82\n"
                               "----------Recv Frame Number is : 0xff\n"
                               "----------Recv Another HeartBeat is : 2\n"
                               "----------Recv Data Length is : 24\n";
    const std::string counts = "          ----------NetWork Node Number is : 3\n"
                               "          ----------NetWork AO Length is : 40\n"
                               "          ----------NetWork AI Length is : 80\n"
                               "          ----------NetWork Node Information : \n";
    EXPECT_EQ(print(),
        header(line, fields.c_str()) + counts
            + "                    ----------Node Address is : 0x0001\n"
              "                    ----------Node Type is : 0x0109\n"
              "                    ----------Node Status is : 0x0008\n\n\n"
              "                    ----------Node Address is : 0x0abc\n"
              "                    ----------Node Type is : 0x0000\n"
              "                    ----------Node Status is : 0xbeef\n\n\n"
            + line + kEnd);
    // With every address empty, the counts are followed directly by the closing type line.
    for (NetNode& n : t.manageFrame.netNode) {
        n = { 0xFFFF, 0xFFFF, 0xFFFF };
    }
    EXPECT_EQ(print(), header(line, fields.c_str()) + counts + line + kEnd);
}

TEST_F(Report, DataBodyShowsTheKnownRecords)
{
    const char* line = "\n-------------------- Recv From 0x83 Data Frame --------------------\n";
    const std::string fields = "----------Recv Head Number is : 0x55\t0xaa\n"
                               "----------Recv Frame Type is : 0x83\n"
                               "----------Recv Frame Number is : 0x00\n"
                               "----------Recv Another HeartBeat is : 7\n"
                               "----------Recv Data Length is : 1014\n";
    head(0x83, 0x00, 7, 1014);
    // With no node in the table the type line closes the report straight after the data line,
    // although the header announces 1014 bytes.
    EXPECT_EQ(print(), header(line, fields.c_str()) + line + kEnd) << "no node known";

    sEAU* e = link.station.addEau(0x10);
    // The counter is printed as a signed number: the top bit plus 1 reads as -(2^63 - 1), which is
    // -9223372036854775807.
    e->recvFromAo.rtc_ms_conut = 0x8000000000000001;
    // The values follow the order of the printed lines. The status has braces of its own because
    // it is a nested type, and it prints as hex without padding: 0x0C01 gives 0xc01, unlike the
    // four-digit node fields.
    e->recvFromAi = { -5, 6, 50000, 2, 3, 4, 65535, { 0x0C01 } };
    sCCU* c = link.station.addCcu(0x20);
    // The settings and the last AI value depend on j, so a block printed from the wrong PCS shows.
    // For j = 2 the settings are -3 and 200, the third row of the settings table below.
    for (int j = 0; j < 4; j++) {
        c->recvFromAo.pcs[j] = { static_cast<int16_t>(-1 - j), static_cast<int16_t>(100 * j) };
        c->recvFromAi.pcs[j] = { -32768, 32767, 65535, 255, static_cast<uint8_t>(j) };
    }
    c->cfg.pcs_enable[2] = 0; // every PCS is printed all the same
    // Only the first and last entries give a body. 0x11 is an EAU address the station does not
    // have, the second 0x10 carries a foreign type, and 0xFFFF is an empty entry even with a CCU
    // type.
    link.station.setTable({ { 0x10, NODE_TYPE_EAU, 0 }, { 0x11, NODE_TYPE_EAU, 0 }, { 0x10, 0x0001, 0 },
        { 0xFFFF, NODE_TYPE_CCU, 0 }, { 0x20, NODE_TYPE_CCU, 0 } });
    std::string body = "          ----------para_eau_node->recvFromAo.rtc_ms_conut : -9223372036854775807\n"
                       "          --------------------------------------------------------------------\n"
                       "          ----------para_eau_node->recvFromAi.active_power : -5\n"
                       "          ----------para_eau_node->recvFromAi.reactive_power : 6\n"
                       "          ----------para_eau_node->recvFromAi.frequency : 50000\n"
                       "          ----------para_eau_node->recvFromAi.transient_voltage : 2\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_a : 3\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_b : 4\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_c : 65535\n"
                       "          ----------para_eau_node->recvFromAi.status : 0xc01\n\n\n";
    const char* settings[4][2] = { { "-1", "0" }, { "-2", "100" }, { "-3", "200" }, { "-4", "300" } };
    // One block for each PCS, settings first and measured values after the rule. The index appears
    // both in the names and as the last value.
    for (int j = 0; j < 4; j++) {
        const std::string p = std::to_string(j);
        body += "          ----------para_ccu_node->recvFromAo.pcs[" + p + "].active_power_settings : " + settings[j][0]
            + "\n"
              "          ----------para_ccu_node->recvFromAo.pcs["
            + p + "].reactive_power_settings : " + settings[j][1]
            + "\n"
              "          --------------------------------------------------------------------\n"
              "          ----------para_ccu_node->recvFromAi.pcs["
            + p
            + "].active_power : -32768\n"
              "          ----------para_ccu_node->recvFromAi.pcs["
            + p
            + "].reactive_power : 32767\n"
              "          ----------para_ccu_node->recvFromAi.pcs["
            + p
            + "].status : 65535\n"
              "          ----------para_ccu_node->recvFromAi.pcs["
            + p
            + "].max_chargable_power : 255\n"
              "          ----------para_ccu_node->recvFromAi.pcs["
            + p + "].max_dischargable_power : " + p + "\n\n\n";
    }
    EXPECT_EQ(print(), header(line, fields.c_str()) + body + line + kEnd);
}

// Without a station there are no records to look up, and printing must still complete.
TEST(ReportNoStation, DataBodyIsEmpty)
{
    kit::Link link(false);
    link.t->headInformation = { 0x55, 0xAA, 0x83, 0xFF, 1, 1014 };
    std::string out = kit::captured([&] { link.t->printRecvInformation(); });
    // The type line also stands near the top, but before the header fields. A match right after
    // the data line can therefore only be the closing one, which proves that no body lies between.
    EXPECT_NE(out.find("----------Data Information is : \n\n-------------------- Recv From 0x83"), std::string::npos);
}

// --- the buffered report against the printf-per-line reference ------------------

namespace {

// Record values: mostly random, one in four the extremes of its field.
struct Values {
    // The generator is public, so tests also draw from it directly. All draws share one sequence:
    // adding, removing or reordering one changes every later value.
    std::mt19937_64 rng;
    explicit Values(uint64_t seed)
        : rng(seed)
    {
    }
    // Takes two draws whichever way it goes: the first decides, the second gives the value. With
    // the five extremes of u64, a second draw of 12 picks index 2, UINT64_MAX. Otherwise the cast
    // keeps the low bits of the draw. The list must not be empty, as its size is the divisor.
    template <typename T> T pick(std::initializer_list<T> extremes)
    {
        if (rng() % 4 == 0) {
            return *(extremes.begin() + rng() % extremes.size());
        }
        return static_cast<T>(rng());
    }
    int16_t s16() { return pick<int16_t>({ INT16_MIN, INT16_MAX, 0, -1 }); }
    uint16_t u16() { return pick<uint16_t>({ 0, 0xFFFF, 0x8000, 1 }); }
    // 9 and 10 lie on either side of the step from one decimal digit to two.
    uint8_t u8() { return pick<uint8_t>({ 0, 0xFF, 9, 10 }); }
    // 1 << 63 and the value below it are the lowest and highest numbers once the counter is
    // printed as signed.
    uint64_t u64() { return pick<uint64_t>({ 0, 1ull << 63, UINT64_MAX, (1ull << 63) - 1, 9 }); }
};

// The station's own counters bound the loops, so this has to run after the nodes are added;
// records added later would keep their initial values.
void fillRecords(kit::Station& s, Values& v)
{
    for (int i = 0; i < s.main.mData.eauIndex; i++) {
        sEAU& e = s.eau[i];
        e.recvFromAo.rtc_ms_conut = v.u64();
        e.recvFromAi = { v.s16(), v.s16(), v.u16(), v.u16(), v.u16(), v.u16(), v.u16(), { v.u16() } };
    }
    for (int i = 0; i < s.main.mData.ccuIndex; i++) {
        for (int j = 0; j < 4; j++) {
            s.ccu[i].recvFromAo.pcs[j] = { v.s16(), v.s16() };
            s.ccu[i].recvFromAi.pcs[j] = { v.s16(), v.s16(), v.u16(), v.u8(), v.u8() };
        }
    }
}

// Runs the reference on the same engine, so it reads the same header, table and records as the
// report it is compared with. Nothing may change them between the two prints.
std::string reference(Transmit& t)
{
    return kit::captured([&] { printfReport(t); });
}

} // namespace

// Random stations, tables and headers of every frame type, the fields' extremes
// among them: the report is the reference's text byte for byte.
TEST(ReportText, MatchesThePrintfReferenceOverRandomAndExtremeValues)
{
    // The fixed seed repeats the same values on every run, so a failing round can be reproduced.
    Values v(20261222);
    for (int round = 0; round < 60; round++) {
        kit::Link link;
        Transmit& t = *link.t;
        // The + 1 lets both an empty station and a full one occur.
        const int eaus = static_cast<int>(v.rng() % (ECAT_EAU_MAX + 1));
        const int ccus = static_cast<int>(v.rng() % (ECAT_CCU_MAX + 1));
        for (int i = 0; i < eaus; i++) {
            link.station.addEau(static_cast<uint16_t>(0x100 + i));
        }
        for (int i = 0; i < ccus; i++) {
            link.station.addCcu(static_cast<uint16_t>(0x200 + i));
        }
        fillRecords(link.station, v);
        // Known and unknown addresses, foreign types and empty entries.
        for (NetNode& n : link.station.main.mData.netNode) {
            // Of the eight outcomes, 0 to 2 give an EAU, 3 to 5 a CCU, and 6 and 7 a random type.
            // An r of 4 gives a CCU with addresses from 0x200.
            const uint64_t r = v.rng() % 8;
            const uint16_t type = r < 3 ? NODE_TYPE_EAU : r < 6 ? NODE_TYPE_CCU : v.u16();
            const uint16_t base = type == NODE_TYPE_EAU ? 0x100 : 0x200;
            // One address in six is empty. The others lie up to ECAT_CCU_MAX + 3 above the base,
            // past the last CCU even in a full station, so unknown nodes turn up in each round's
            // range.
            const uint16_t address
                = v.rng() % 6 == 0 ? NODE_ADDRESS_EMPTY : static_cast<uint16_t>(base + v.rng() % (ECAT_CCU_MAX + 4));
            n = { address, type, v.u16() };
        }
        t.manageFrame.nodeNumber = v.u16();
        t.manageFrame.aoLength = v.u16();
        t.manageFrame.aiLength = v.u16();
        for (NetNode& n : t.manageFrame.netNode) {
            n = { v.rng() % 5 == 0 ? static_cast<uint16_t>(NODE_ADDRESS_EMPTY) : v.u16(), v.u16(), v.u16() };
        }
        // Gives modes from -1 to 4, so values on both sides of the three named ones are printed.
        t.recvFromControlFrame.controlMode = static_cast<ControlMode>(static_cast<int32_t>(v.rng() % 6) - 1);
        // The data type is listed twice, to print the same records under two different headers.
        // The last type is random and may happen to be a known one.
        const uint8_t types[] = { 0x81, 0x82, 0x83, 0x83, 0x00, static_cast<uint8_t>(v.rng()) };
        for (uint8_t type : types) {
            t.headInformation = { v.u8(), v.u8(), type, v.u8(), v.u16(), v.u16() };
            ASSERT_EQ(kit::captured([&] { t.printRecvInformation(); }), reference(t))
                << "round " << round << " type " << int(type);
        }
    }
}

// The longest report there is: 128 table entries, each a CCU known to the
// registry, every value at its widest.
TEST(ReportText, LongestDataReportFitsAndMatches)
{
    kit::Link link;
    // One record serves all 128 entries, since each entry is looked up by its address alone.
    sCCU* c = link.station.addCcu(0x0200);
    for (int j = 0; j < 4; j++) {
        // INT16_MIN is the widest 16-bit value in print: -32768 takes six characters, 32767 only
        // five.
        c->recvFromAo.pcs[j] = { INT16_MIN, INT16_MIN };
        c->recvFromAi.pcs[j] = { INT16_MIN, INT16_MIN, 0xFFFF, 0xFF, 0xFF };
    }
    for (NetNode& n : link.station.main.mData.netNode) {
        n = { 0x0200, NODE_TYPE_CCU, 0 };
    }
    link.t->headInformation = { 0xFF, 0xFF, 0x83, 0xFF, 0xFFFF, 0xFFFF };
    const std::string out = kit::captured([&] { link.t->printRecvInformation(); });
    // 128 entries of four PCS make 512 blocks, so the bound asks for about 586 bytes a block. It
    // also catches a shortened text that the reference happened to share.
    EXPECT_GT(out.size(), 300000u);
    EXPECT_EQ(out, reference(*link.t));
}

// In a data phase every accepted frame's report shows the records as they
// were before the phase; the report after the phase shows them unpacked.
TEST(ReportText, DataPhaseReportsShowTheRecordsBeforeTheUnpacking)
{
    kit::Link link;
    Transmit& t = *link.t;
    link.station.addEau(0x10);
    sCCU* c = link.station.addCcu(0x20);
    // A marker for the old records: it must appear in the phase's reports and be gone afterwards.
    c->recvFromAi.pcs[1].active_power = -77;
    link.station.setTable({ { 0x10, NODE_TYPE_EAU, 0 }, { 0x20, NODE_TYPE_CCU, 0 } });
    t.recvFromDataFrame.frameNumber = 2;
    // The sizes are those of the EAU record plus the CCU record. For AO that is one 8-byte counter
    // and four PCS of 4 bytes; for AI it is eight 16-bit fields and four PCS of 8 bytes.
    t.recvFromDataFrame.aoLength = 8 + 16;
    t.recvFromDataFrame.aiLength = 16 + 32;
    std::vector<uint8_t> payload(1014);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::string expected;
    // The last frame of the phase carries 0xFF instead of the next running number.
    const uint8_t numbers[] = { 0x00, 0x01, 0xFF };
    uint16_t heart = 40;
    for (uint8_t number : numbers) {
        link.peer.queue(kit::dataReply(number, heart, payload));
        // The reference is printed now, from the header this reply will bring, while the records
        // still hold their old values. After the phase it would show the unpacked ones. The
        // heartbeat rises from 40 to 42 because a reply with an unchanged one is refused.
        t.headInformation = { 0x55, 0xAA, 0x83, number, heart, 1014 };
        expected += reference(t);
        heart++;
    }
    const std::string out = kit::captured([&] { t.autoDataFrame(); });
    EXPECT_EQ(out, expected);
    // Without this check the comparison above would also pass if the payload were never unpacked.
    EXPECT_NE(c->recvFromAi.pcs[1].active_power, -77) << "the phase unpacked the payload";
    EXPECT_EQ(kit::captured([&] { t.printRecvInformation(); }), reference(t));
}
