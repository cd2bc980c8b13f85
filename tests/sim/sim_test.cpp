// The simulated co-processor, fed raw request frames.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "sim_frames.h"
#include <vexa/sim_coprocessor.h>
#include <vexa/uint.h>

using namespace simtest;

namespace {

// Nodes go in as EAUs first (addresses from 1), then CCUs (from 101), so CCU j sits at
// cfg.nodes[eaus + j]. Tests that index nodes directly rely on that order. Noise is off so that
// measured values can be compared with exact figures.
SimConfig network(int eaus, int ccus, int eauAo = 8, int eauAi = 16, int ccuAo = 16, int ccuAi = 32)
{
    SimConfig cfg;
    cfg.noise = 0;
    for (int i = 0; i < eaus; i++) {
        SimNodeConfig s;
        s.address = static_cast<uint16_t>(1 + i);
        s.type = SIM_TYPE_EAU;
        s.aoLength = eauAo;
        s.aiLength = eauAi;
        cfg.nodes.push_back(s);
    }
    for (int j = 0; j < ccus; j++) {
        SimNodeConfig s;
        s.address = static_cast<uint16_t>(101 + j);
        s.type = SIM_TYPE_CCU;
        s.aoLength = ccuAo;
        s.aiLength = ccuAi;
        // CCUs are dealt out to the EAUs in turn: with 2 EAUs and 3 CCUs the indexes are 0, 1, 0.
        // Without an EAU the index is -1, which also keeps the modulo from dividing by zero.
        s.eauIndex = eaus > 0 ? j % eaus : -1;
        s.firstCcu = j == 0;
        cfg.nodes.push_back(s);
    }
    return cfg;
}

// One management exchange is also one simulated cycle, so the tests call this in a loop to let
// plant time pass. A data phase does not step the plant: set points sent in one start to act at
// the next management request.
Frame management(SimCoprocessor& sim)
{
    return exchange(sim, request(0x02, 0xFF, 0, 0));
}

// The outgoing blocks as the controller packs them: node after node, none
// straddling two blocks.
std::vector<std::vector<uint8_t>> pack(const SimConfig& cfg, const std::vector<std::vector<uint8_t>>& ao)
{
    // Starting with one empty block keeps back() valid for the first node. ao must hold one entry
    // per node, in the order of cfg.nodes.
    std::vector<std::vector<uint8_t>> blocks(1);
    for (size_t i = 0; i < cfg.nodes.size(); i++) {
        // A frame has 1014 payload bytes: 1024 less 8 of header and 2 of CRC. With 3 EAUs of 8
        // bytes and CCUs of 16, block 0 takes 61 CCUs (24 + 976 = 1000). The next would make 1016,
        // so it opens a new block.
        if (blocks.back().size() + ao[i].size() > 1014) {
            blocks.emplace_back();
        }
        blocks.back().insert(blocks.back().end(), ao[i].begin(), ao[i].end());
    }
    return blocks;
}

// One data phase: every block written (last marked 0xFF), then `reads` reads.
std::vector<Frame> dataPhase(SimCoprocessor& sim, const std::vector<std::vector<uint8_t>>& blocks, int reads)
{
    std::vector<Frame> replies;
    // Writes and reads alternate for as long as either is left. Two blocks and four reads give
    // write, read, write, read, read, read, so the first reply is fetched before the second block
    // has been sent.
    const int passes = std::max(static_cast<int>(blocks.size()), reads);
    for (int i = 0; i < passes; i++) {
        if (i < static_cast<int>(blocks.size())) {
            // Blocks count from 0, but the last carries 0xFF in place of its index, so a single
            // block goes out as 0xFF straight away.
            const uint8_t number = i + 1 == static_cast<int>(blocks.size()) ? 0xFF : static_cast<uint8_t>(i);
            const Frame f = request(0x03, number, 0, static_cast<uint16_t>(blocks[i].size()), blocks[i].data(),
                static_cast<int>(blocks[i].size()));
            sim.transfer(f.b, nullptr, 1024);
        }
        if (i < reads) {
            replies.push_back(readOnly(sim));
        }
    }
    return replies;
}

// Builds the 16 output bytes of a CCU: eight words, active then reactive power for PCS 0 to 3,
// with values base to base + 7. Base 630 therefore gives PCS 3 the active set point 636 and the
// reactive one 637.
std::vector<uint8_t> ccuSetPoints(int16_t base)
{
    std::vector<uint8_t> v;
    for (int k = 0; k < 8; k++) {
        // Going through uint16_t keeps the two's complement bits of a negative set point, so the
        // shift yields its high byte, which is sent first.
        const uint16_t w = static_cast<uint16_t>(base + k);
        v.push_back(static_cast<uint8_t>(w >> 8));
        v.push_back(static_cast<uint8_t>(w));
    }
    return v;
}

// An all-zero read is how the simulator shows that it has no reply. exchange and readOnly do not
// preset their Frame, so the zeros come from transfer itself.
bool allZero(const Frame& f)
{
    for (uint8_t b : f.b) {
        if (b) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(SimManagement, ReplyListsTheNetworkWithItsLengths)
{
    SimConfig cfg = network(2, 3);
    // A node that is neither EAU nor CCU must be listed too, and its own lengths must enter the
    // sums: AO 16 + 48 + 2 = 66 bytes, AI 32 + 96 + 6 = 134.
    SimNodeConfig other;
    other.address = 0x0300;
    other.type = 0x0001;
    other.aoLength = 2;
    other.aiLength = 6;
    cfg.nodes.push_back(other);
    SimCoprocessor sim(cfg);
    const Frame r = management(sim);
    ASSERT_EQ(check(r.b, 1, 0), -1);
    EXPECT_EQ(r.b[3], 0xFF);
    EXPECT_EQ(be16(r.b + 6), 2 + 6 * 6); // L = 2 + 6 x entries
    EXPECT_EQ(be16(r.b + 8), 2 * 8 + 3 * 16 + 2); // AO bytes of the network
    EXPECT_EQ(be16(r.b + 10), 2 * 16 + 3 * 32 + 6); // AI bytes
    const uint16_t want[6][2]
        = { { 1, 0x0109 }, { 2, 0x0109 }, { 101, 0 }, { 102, 0 }, { 103, 0 }, { 0x0300, 0x0001 } };
    // An entry is three words, high byte first: address, type, status. Entry k starts at byte 12 +
    // 6k, so the sixth covers bytes 42 to 47.
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(be16(r.b + 12 + 6 * k), want[k][0]) << k;
        EXPECT_EQ(be16(r.b + 14 + 6 * k), want[k][1]) << k;
        EXPECT_EQ(be16(r.b + 16 + 6 * k), SIM_STATUS_OP) << k;
    }
    // Nothing beyond the entries.
    for (int i = 12 + 36; i < 1022; i++) {
        // The loop stops before the CRC at 1022. ASSERT ends the test at the first stray byte,
        // where EXPECT could print close to a thousand failures.
        ASSERT_EQ(r.b[i], 0) << i;
    }
    EXPECT_EQ(sim.stats().requests[SIM_REPLY_MANAGEMENT], 1u);
    EXPECT_EQ(sim.stats().cycles, 1u);
}

// Management, data and control replies are checked as one chain: whatever its kind, a reply is
// compared with the heartbeat of the reply just before it. Separate counters per kind could
// collide here.
TEST(SimManagement, HeartbeatNeverRepeatsAcrossReplyKinds)
{
    SimCoprocessor sim(network(1, 1));
    uint16_t last = 0;
    for (int i = 0; i < 50; i++) {
        Frame r = management(sim);
        ASSERT_EQ(check(r.b, 1, last), -1) << i;
        last = be16(r.b + 4);
        const std::vector<uint8_t> block(24, 0);
        const std::vector<Frame> d = dataPhase(sim, { block }, 1);
        ASSERT_EQ(check(d[0].b, 2, last), -1) << i;
        last = be16(d[0].b + 4);
        // Rounds 0, 10, 20, 30 and 40 add a control exchange, so the chain also passes from data
        // to control and from control back to management.
        if (i % 10 == 0) {
            r = exchange(sim, control(1));
            ASSERT_EQ(check(r.b, 0, last), -1) << i;
            last = be16(r.b + 4);
        }
    }
}

TEST(SimManagement, SilentWithoutARequestAndAfterAGarbledOne)
{
    SimCoprocessor sim(network(1, 1));
    EXPECT_TRUE(allZero(readOnly(sim)));
    Frame bad = request(0x02, 0xFF, 0, 0);
    // Flipping one bit of the CRC field leaves the rest of the request intact, so the checksum
    // alone is what gets it refused.
    bad.b[1022] ^= 1;
    EXPECT_TRUE(allZero(exchange(sim, bad)));
    Frame unknown = request(0x07, 0xFF, 0, 0);
    EXPECT_TRUE(allZero(exchange(sim, unknown)));
    // A reply is read once.
    EXPECT_FALSE(allZero(management(sim)));
    EXPECT_TRUE(allZero(readOnly(sim)));
    // The bad CRC and the unknown type make the 2 bad requests. The 4 silent reads are the one
    // before any request, the two after the bad requests, and the second read of a reply already
    // fetched.
    const SimStats s = sim.stats();
    EXPECT_EQ(s.badRequests, 2u);
    EXPECT_EQ(s.silentReads, 4u);
    EXPECT_EQ(s.replies[SIM_REPLY_MANAGEMENT], 1u);
}

TEST(SimData, OutputsComeBackAsReadbackAcrossBlocks)
{
    // 3 EAUs and 64 CCUs: AO 3x8 + 64x16 = 1048 (two outgoing blocks), AI
    // 3x16 + 64x32 = 2096; the image is 3144 bytes, frames 0..3.
    SimConfig cfg = network(3, 64);
    cfg.pcsRatedKw = 30000; // wide limits: every set point is applied as sent
    cfg.pcsRatedKvar = 30000;
    SimCoprocessor sim(cfg);
    management(sim);
    std::vector<std::vector<uint8_t>> ao;
    for (int i = 0; i < 3; i++) {
        // An EAU's output is an 8-byte clock, high byte first, so these read 256, 257 and 258.
        // Differing values would expose a readback that mixes up the EAUs.
        ao.push_back({ 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(i) });
    }
    for (int j = 0; j < 64; j++) {
        // Bases 10 apart keep the eight words of one CCU (base to base + 7) from overlapping those
        // of the next, so a readback shifted by a node cannot match.
        ao.push_back(ccuSetPoints(static_cast<int16_t>(10 * j)));
    }
    const auto blocks = pack(cfg, ao);
    ASSERT_EQ(blocks.size(), 2u);
    // Frame 0 is read before block 1 arrives: the readback of the nodes in
    // block 1 that frame 0 carries is a cycle late, so take the second phase.
    dataPhase(sim, blocks, 4);
    management(sim);
    const std::vector<Frame> r = dataPhase(sim, blocks, 4);
    std::vector<uint8_t> image;
    uint16_t last = 0xFFFF;
    for (int k = 0; k < 4; k++) {
        // The fourth argument is the index of the block expected last. Reply 3 must be marked
        // 0xFF, while the earlier ones carry their plain index.
        ASSERT_EQ(check(r[k].b, 2, last, 3), -1) << k;
        last = be16(r[k].b + 4);
        EXPECT_EQ(r[k].b[3], k == 3 ? 0xFF : k);
        // Bytes 8 to 1021 are payload, 1014 a frame. Three full frames hold 3042 bytes of the
        // image, and the remaining 102 stand at the start of the fourth.
        image.insert(image.end(), r[k].b + 8, r[k].b + 1022);
    }
    // AO readback back to back, then the AI, across the frame boundaries.
    std::vector<uint8_t> expectAo;
    for (const auto& v : ao) {
        expectAo.insert(expectAo.end(), v.begin(), v.end());
    }
    ASSERT_EQ(expectAo.size(), 1048u);
    // The compare covers the 1048 readback bytes at the front of the image; the AI area behind
    // them is left to the later check.
    EXPECT_TRUE(std::equal(expectAo.begin(), expectAo.end(), image.begin()));
    SimPcsState p;
    ASSERT_EQ(sim.pcsState(164, 3, &p), 1); // the node in the second block
    EXPECT_EQ(p.setActive, 630 + 6);
    EXPECT_EQ(p.setReactive, 630 + 7);
    // The first EAU's AI follows the whole AO area; its frequency word at 4.
    sEAUAI w;
    ASSERT_EQ(sim.eauWords(1, &w), 1);
    EXPECT_EQ(be16(image.data() + 1048 + 4), w.frequency);
    // A fifth read finds nothing prepared.
    EXPECT_TRUE(allZero(readOnly(sim)));
}

TEST(SimData, ReadsWithoutWritesAndAShortBlock)
{
    SimConfig cfg = network(1, 2);
    SimCoprocessor sim(cfg);
    management(sim);
    // A block shorter than the node layout: the node cut off keeps its outputs.
    std::vector<uint8_t> block = { 0, 0, 0, 0, 0, 0, 0, 9 };
    const auto s1 = ccuSetPoints(5);
    block.insert(block.end(), s1.begin(), s1.end());
    block.resize(8 + 16 + 10); // the second CCU only partly sent
    const std::vector<Frame> r = dataPhase(sim, { block }, 1);
    ASSERT_EQ(check(r[0].b, 2, 0, 0), -1);
    SimPcsState p;
    ASSERT_EQ(sim.pcsState(101, 0, &p), 1);
    EXPECT_EQ(p.setActive, 5);
    ASSERT_EQ(sim.pcsState(102, 0, &p), 1);
    EXPECT_EQ(p.setActive, 0);
    SimEauState e;
    ASSERT_EQ(sim.eauState(1, &e), 1);
    // The clock goes out high byte first, so a 9 in the last of its eight bytes reads as 9. The
    // EAU's outputs are taken even though the block ends in the middle of a later node.
    EXPECT_EQ(e.rtc, 9u);
}

TEST(SimControl, ResetsActAndTheReplyCarriesTheMode)
{
    SimConfig cfg = network(1, 1);
    cfg.busResetCycles = 2;
    SimCoprocessor sim(cfg);
    management(sim);
    // The first 8 bytes are the EAU's clock, the other 16 belong to the CCU. They start with the
    // word 100, which asks PCS 0 for 100 kW of active power.
    dataPhase(sim, { { 0, 0, 0, 0, 0, 0, 0, 1, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } }, 1);
    // The lag makes the output climb gradually. These cycles bring it above 1 kW, so that the zero
    // after the reset is a real change.
    for (int i = 0; i < 20; i++) {
        management(sim);
    }
    SimPcsState p;
    sim.pcsState(101, 0, &p);
    EXPECT_EQ(p.setActive, 100);
    EXPECT_GT(p.activeKw, 1.0);

    // Command 1 resets the devices. No management request runs between this reply and the checks,
    // so set point and output must both be zero at once, not after the lag.
    Frame r = exchange(sim, control(1));
    ASSERT_EQ(check(r.b, 0, 0), -1);
    EXPECT_EQ(r.b[6], 0x01); // length 1, low byte first
    EXPECT_EQ(r.b[7], 0x00);
    EXPECT_EQ(r.b[8], 1);
    sim.pcsState(101, 0, &p);
    EXPECT_EQ(p.setActive, 0);
    EXPECT_EQ(p.activeKw, 0.0);
    sEAUAI w;
    sim.eauWords(1, &w);
    EXPECT_EQ(w.status.Bits.self_test, 1);

    // Command 2 resets the bus. The node table then stays empty for the busResetCycles set above,
    // here 2.
    r = exchange(sim, control(2));
    EXPECT_EQ(r.b[8], 2);
    // The table is empty for two cycles, then the nodes come back in SAFE-OP,
    // then OP.
    for (int c = 0; c < 2; c++) {
        r = management(sim);
        EXPECT_EQ(be16(r.b + 6), 2) << c;
        EXPECT_EQ(be16(r.b + 8), 0) << c;
        EXPECT_EQ(be16(r.b + 10), 0) << c;
    }
    r = management(sim);
    EXPECT_EQ(be16(r.b + 6), 2 + 12);
    EXPECT_EQ(be16(r.b + 16), SIM_STATUS_SAFEOP);
    r = management(sim);
    EXPECT_EQ(be16(r.b + 16), SIM_STATUS_OP);

    r = exchange(sim, control(7));
    EXPECT_EQ(r.b[8], 0); // no such command: nothing done, the error mode back
    // Command 7 still counts as a control request, which makes 3 of them, but it adds to neither
    // reset counter.
    const SimStats s = sim.stats();
    EXPECT_EQ(s.deviceResets, 1u);
    EXPECT_EQ(s.busResets, 1u);
    EXPECT_EQ(s.requests[SIM_REPLY_CONTROL], 3u);
}

// Each fault, on each reply it applies to, is refused by the check named.
TEST(SimFaults, EachKindFailsItsCheck)
{
    struct Case {
        int kind;
        int reply;
        int check; // -2: all-zero read
    };
    // Wrong head, wrong type and another reply's type all end at the HEAD check. Length faults are
    // listed for data and control replies, frame number faults for data replies alone.
    const Case cases[] = {
        { SIM_FAULT_NO_REPLY, 1, -2 },
        { SIM_FAULT_NO_REPLY, 2, -2 },
        { SIM_FAULT_NO_REPLY, 0, -2 },
        { SIM_FAULT_CRC, 1, CRC },
        { SIM_FAULT_CRC, 2, CRC },
        { SIM_FAULT_CRC, 0, CRC },
        { SIM_FAULT_CRC_SWAP, 1, CRC },
        { SIM_FAULT_CRC_SWAP, 2, CRC },
        { SIM_FAULT_CRC_SWAP, 0, CRC },
        { SIM_FAULT_HEARTBEAT, 1, HEARTBEAT },
        { SIM_FAULT_HEARTBEAT, 2, HEARTBEAT },
        { SIM_FAULT_HEARTBEAT, 0, HEARTBEAT },
        { SIM_FAULT_HEAD, 1, HEAD },
        { SIM_FAULT_HEAD, 2, HEAD },
        { SIM_FAULT_HEAD, 0, HEAD },
        { SIM_FAULT_TYPE, 1, HEAD },
        { SIM_FAULT_TYPE, 2, HEAD },
        { SIM_FAULT_TYPE, 0, HEAD },
        { SIM_FAULT_LENGTH, 2, LENGTH },
        { SIM_FAULT_LENGTH, 0, LENGTH },
        { SIM_FAULT_FRAME_NUMBER, 2, FRAME_NUMBER },
        { SIM_FAULT_OTHER_TYPE, 1, HEAD },
        { SIM_FAULT_OTHER_TYPE, 2, HEAD },
        { SIM_FAULT_OTHER_TYPE, 0, HEAD },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(simFaultName(c.kind)) + " on reply kind " + std::to_string(c.reply));
        SimCoprocessor sim(network(1, 1));
        // One good exchange first, so "the last accepted heartbeat" is real.
        Frame good = management(sim);
        // The heartbeat fault shows only against the heartbeat the controller accepted last, so
        // the good reply's value is kept for the checks below.
        uint16_t last = be16(good.b + 4);
        // The fault is armed for a single reply. The mask has one bit per reply kind, numbered as
        // in check: 0 control gives 1, 1 management gives 2, 2 data gives 4.
        sim.injectNext(c.kind, 1u << c.reply);
        Frame bad;
        if (c.reply == 1) {
            bad = management(sim);
        } else if (c.reply == 0) {
            bad = exchange(sim, control(1));
        } else {
            bad = dataPhase(sim, { std::vector<uint8_t>(24, 0) }, 1)[0];
        }
        if (c.check == -2) {
            EXPECT_TRUE(allZero(bad));
        } else {
            EXPECT_EQ(check(bad.b, c.reply, last, 0), c.check);
        }
        EXPECT_EQ(sim.stats().faults[c.kind], 1u);
        // The next reply is good again.
        Frame next = management(sim);
        // The comparison is still with the good reply's heartbeat, because a controller does not
        // take over the heartbeat of a reply it has refused.
        EXPECT_EQ(check(next.b, 1, last), -1);
    }
}

TEST(SimFaults, LengthAndFrameNumberNeverHitAManagementReply)
{
    SimCoprocessor sim(network(1, 1));
    // Rate 1.0 would hit every reply a fault applies to, so management replies that still pass
    // show that these two kinds leave them alone.
    sim.setFaultRate(SIM_FAULT_LENGTH, 1.0);
    sim.setFaultRate(SIM_FAULT_FRAME_NUMBER, 1.0);
    uint16_t last = 0;
    for (int i = 0; i < 5; i++) {
        const Frame r = management(sim);
        ASSERT_EQ(check(r.b, 1, last), -1);
        last = be16(r.b + 4);
        const Frame d = dataPhase(sim, { std::vector<uint8_t>(24, 0) }, 1)[0];
        const int failed = check(d.b, 2, last, 0);
        // Both faults are due on the data reply and the test leaves open which one shows. last is
        // not updated from this reply, as it was refused.
        EXPECT_TRUE(failed == LENGTH || failed == FRAME_NUMBER) << failed;
    }
}

TEST(SimFaults, SeededRatesAndScriptedCyclesAreReproducible)
{
    // Runs 200 management cycles and returns one letter for each: z for silence, c for a bad CRC,
    // a dot for a good reply. The letter at index k belongs to cycle k + 1.
    auto run = [](uint64_t seed) {
        SimConfig cfg = network(1, 1);
        cfg.seed = seed;
        SimFaultRule crc;
        crc.kind = SIM_FAULT_CRC;
        crc.rate = 0.2;
        cfg.faults.push_back(crc);
        SimFaultRule scripted;
        scripted.kind = SIM_FAULT_NO_REPLY;
        scripted.on = SIM_ON_MANAGEMENT;
        scripted.cycles = { { 7, 7 }, { 9, 9 }, { 150, 152 }, { 151, 153 } }; // ranges may overlap
        cfg.faults.push_back(scripted);
        SimCoprocessor sim(cfg);
        std::string pattern;
        for (int i = 1; i <= 200; i++) {
            const Frame r = management(sim);
            // Silence is tested before the CRC, so a missing reply counts as z whatever the
            // checksum of a zero frame would be.
            pattern += allZero(r) ? 'z' : crcOk(r.b) ? '.' : 'c';
        }
        return pattern;
    };
    const std::string a = run(42);
    EXPECT_EQ(a, run(42));
    EXPECT_NE(a, run(43));
    EXPECT_EQ(a[6], 'z');
    EXPECT_EQ(a[8], 'z');
    // The ranges 150-152 and 151-153 merge into four silent cycles, at indexes 149 to 152. The
    // neighbours, cycles 149 and 154, must have an answer.
    EXPECT_EQ(a.substr(149, 4), "zzzz") << "cycles 150 to 153";
    EXPECT_NE(a[148], 'z');
    EXPECT_NE(a[153], 'z');
    // Six cycles are silent by script, so a rate of 0.2 over the other 194 gives about 39 bad
    // CRCs. The wide bounds keep the test from depending on one particular random sequence.
    const auto crcs = std::count(a.begin(), a.end(), 'c');
    EXPECT_GT(crcs, 10);
    EXPECT_LT(crcs, 80);
}

TEST(SimEvents, NodeLeavesAndReturnsAtScriptedCycles)
{
    SimConfig cfg = network(1, 2);
    // An event acts in the reply of its own cycle: node 102 is missing from the replies of cycles
    // 3 and 4, is back in SAFE-OP in cycle 5 and in OP in cycle 6.
    cfg.events.push_back({ 3, SIM_EVENT_LEAVE, 102, 0 });
    cfg.events.push_back({ 5, SIM_EVENT_RETURN, 102, 0 });
    SimCoprocessor sim(cfg);
    int counts[6];
    uint16_t status[6];
    for (int c = 1; c <= 6; c++) {
        const Frame r = management(sim);
        counts[c - 1] = (be16(r.b + 6) - 2) / 6;
        // This is the status word of the third entry, at byte 28. While the node is away the
        // position lies behind the last entry, so just the values of cycles 5 and 6 are checked.
        status[c - 1] = be16(r.b + 12 + 6 * 2 + 4);
        EXPECT_EQ(be16(r.b + 8), counts[c - 1] == 3 ? 40 : 24) << c;
    }
    EXPECT_EQ(counts[1], 3);
    EXPECT_EQ(counts[2], 2);
    EXPECT_EQ(counts[3], 2);
    EXPECT_EQ(counts[4], 3);
    EXPECT_EQ(status[4], SIM_STATUS_SAFEOP);
    EXPECT_EQ(status[5], SIM_STATUS_OP);
}

TEST(SimPlant, PcsFollowsWithALagWithinItsLimits)
{
    SimConfig cfg = network(1, 1);
    cfg.cycleSeconds = 0.01;
    cfg.lagSeconds = 0.2;
    cfg.pcsRatedKw = 250;
    cfg.pcsRatedKvar = 125;
    // nodes[1] is the CCU, as the EAU comes first. Its PCS 3 is disabled and must stay at zero
    // although it is sent 50 kW below.
    cfg.nodes[1].pcsEnable[3] = 0;
    SimCoprocessor sim(cfg);
    management(sim);
    // PCS 0: 100 kW discharge; PCS 1: 400 kW (above 250); PCS 2: -300 kW charge, 200 kvar.
    std::vector<uint8_t> block(8, 0);
    const int16_t sp[8] = { 100, 10, 400, 0, -300, 200, 50, 0 };
    for (int16_t v : sp) {
        block.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        block.push_back(static_cast<uint8_t>(v));
    }
    dataPhase(sim, { block }, 1);
    SimPcsState p;
    management(sim); // one step of 10 ms: 1 - exp(-0.05) of the way
    sim.pcsState(101, 0, &p);
    // The step covers about 4.9 % of the way, so 4.9 kW. The default ramp limit of 5 rated powers
    // a second would allow 12.5 kW in 10 ms and does not interfere.
    EXPECT_NEAR(p.activeKw, 100 * (1 - std::exp(-0.05)), 1e-9);
    // 300 cycles are 3 s or 15 lag times, which leaves less than a millionth of the distance, far
    // inside the 0.01 tolerance.
    for (int i = 0; i < 300; i++) {
        management(sim);
    }
    // Set points beyond the rating are cut to it with their sign kept: 400 becomes 250, -300
    // becomes -250, and 200 kvar becomes 125.
    const double want[4][2] = { { 100, 10 }, { 250, 0 }, { -250, 125 }, { 0, 0 } };
    for (int j = 0; j < 4; j++) {
        sim.pcsState(101, j, &p);
        EXPECT_NEAR(p.activeKw, want[j][0], 0.01) << j;
        EXPECT_NEAR(p.reactiveKvar, want[j][1], 0.01) << j;
        EXPECT_EQ(p.appliedActive, static_cast<int16_t>(want[j][0])) << j;
    }
    sim.pcsState(101, 1, &p);
    EXPECT_TRUE(p.status & SIM_PCS_LIMITED);
    EXPECT_TRUE(p.status & SIM_PCS_DISCHARGING);
    sim.pcsState(101, 2, &p);
    EXPECT_TRUE(p.status & SIM_PCS_CHARGING);
    sim.pcsState(101, 3, &p);
    EXPECT_TRUE(p.status & SIM_PCS_DISABLED);
    EXPECT_FALSE(p.status & SIM_PCS_RUNNING);
    EXPECT_EQ(p.maxCharge, 0);
    sim.pcsState(101, 0, &p);
    EXPECT_EQ(p.maxCharge, 100);
    EXPECT_EQ(p.maxDischarge, 100);
    // The EAU measures the sum of its PCSs.
    SimEauState e;
    sim.eauState(1, &e);
    // The tolerance is wider than for a single PCS because the small remainders of four PCSs add
    // up in the sum.
    EXPECT_NEAR(e.activeKw, 100 + 250 - 250, 0.05);
    EXPECT_NEAR(e.reactiveKvar, 10 + 125, 0.05);
    // A tripped PCS goes to zero.
    sim.setPcsFault(101, 0, true);
    for (int i = 0; i < 300; i++) {
        management(sim);
    }
    sim.pcsState(101, 0, &p);
    EXPECT_NEAR(p.activeKw, 0, 0.01);
    EXPECT_TRUE(p.status & SIM_PCS_FAULT);
}

TEST(SimPlant, WordsScaleToRealisticValuesThroughUnit)
{
    SimConfig cfg = network(1, 4);
    cfg.ptRatio = 100;
    cfg.ctRatio = 200;
    cfg.noise = 1;
    cfg.loadKw = 1234;
    cfg.loadKvar = -321;
    SimCoprocessor sim(cfg);
    // Unit must get the same PT and CT ratios as the simulator, since the words carry
    // secondary-side counts that these ratios scale back to the primary side.
    Unit unit(100, 200);
    for (int i = 0; i < 2000; i++) {
        management(sim);
        sEAUAI w;
        sim.eauWords(1, &w);
        for (uint16_t v :
            { w.effective_voltage_a, w.effective_voltage_b, w.effective_voltage_c, w.transient_voltage }) {
            const double kv = unit.getVoltage(v, 1000);
            // 5.77 kV is the phase voltage of a 10 kV line to line system: 100 V times the PT
            // ratio of 100, divided by the square root of 3. The noise may move it by less than 2
            // %.
            ASSERT_GT(kv, 5.77 * 0.98);
            ASSERT_LT(kv, 5.77 * 1.02);
        }
        const double hz = 2 * unit.getFrequency(w.frequency); // words carry 1 mHz
        ASSERT_GT(hz, 49.9);
        ASSERT_LT(hz, 50.1);
        // No set points are sent, so the EAU measures its load alone. One count is 1 kW at these
        // ratios, and the tolerance allows for one count.
        ASSERT_NEAR(unit.getPower(w.active_power, 1000, true), 1234, 1.01); // kW
        ASSERT_NEAR(unit.getPower(w.reactive_power, 1000, true), -321, 1.01);
        ASSERT_EQ(w.status.Bits.power_state, 1);
    }
    EXPECT_EQ(SimCoprocessor::powerWord(1.0, 100, 200), 1); // 1 kW per count at 100 x 200
    // 5773.5 V over a PT ratio of 100 is 57.735 V. At 500 counts a volt that makes 28867.5,
    // rounded up to 28868.
    EXPECT_EQ(SimCoprocessor::voltageWord(5773.5, 100), 28868);
    EXPECT_EQ(SimCoprocessor::frequencyWord(50.0), 50000);
    // A power beyond the word's range stops at the largest int16_t value; wrapping round could
    // turn it into a negative power.
    EXPECT_EQ(SimCoprocessor::powerWord(1e9, 1, 1), 32767);
}

// --- the <simulation> section ------------------------------------------------------------
namespace {

// Holds a file with the given text for as long as the object lives. Keep it as a local that
// outlasts the use of path, because the destructor deletes the file.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text)
    {
        // mkstemp writes the unique name over the X characters, so this has to be a writable
        // array, and path is copied from it afterwards.
        char name[] = "/tmp/sim-test-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

std::string station(const std::string& simulation)
{
    return "<?xml version=\"1.0\"?>\n<station>\n  <ccs/>\n" + simulation + "</station>\n";
}

} // namespace

TEST(SimSection, ReadsNodesEventsAndFaults)
{
    TempFile f(station("  <simulation seed=\"0x2A\" cycle-ms=\"5\" bus-reset-cycles=\"4\" lag-ms=\"50\" "
                       "load-kw=\"300\" noise=\"0\">\n"
                       "    <node address=\"0x0300\" type=\"0x0001\" ai=\"6\"/>\n"
                       "    <event cycle=\"10\" action=\"leave\" node=\"102\"/>\n"
                       "    <event cycle=\"20\" action=\"pcs-fault\" node=\"101\" pcs=\"2\"/>\n"
                       "    <event cycle=\"30\" action=\"bus-reset\"/>\n"
                       "    <fault kind=\"crc\" rate=\"0.01\" on=\"data\"/>\n"
                       "    <fault kind=\"no-reply\" cycles=\"5 6,10-12, 3000-5499\t0x10-0x10\"/>\n"
                       "  </simulation>\n"));
    SimConfig cfg = network(1, 2);
    std::string error;
    ASSERT_EQ(simLoadSection(f.path.c_str(), &cfg, &error), 1) << error;
    EXPECT_EQ(cfg.seed, 42u);
    EXPECT_DOUBLE_EQ(cfg.cycleSeconds, 0.005);
    EXPECT_EQ(cfg.busResetCycles, 4);
    EXPECT_DOUBLE_EQ(cfg.lagSeconds, 0.05);
    EXPECT_DOUBLE_EQ(cfg.loadKw, 300);
    // The section's node is appended behind the three already there, so the positions of the
    // existing nodes do not change.
    ASSERT_EQ(cfg.nodes.size(), 4u);
    EXPECT_EQ(cfg.nodes[3].address, 0x0300);
    EXPECT_EQ(cfg.nodes[3].type, 0x0001);
    EXPECT_EQ(cfg.nodes[3].aoLength, 0);
    EXPECT_EQ(cfg.nodes[3].aiLength, 6);
    ASSERT_EQ(cfg.events.size(), 3u);
    EXPECT_EQ(cfg.events[1].action, SIM_EVENT_PCS_FAULT);
    EXPECT_EQ(cfg.events[1].pcs, 2);
    ASSERT_EQ(cfg.faults.size(), 2u);
    EXPECT_EQ(cfg.faults[0].on, SIM_ON_DATA);
    // Blanks, commas and tabs all separate entries. A single number n becomes the range n to n,
    // and hexadecimal is accepted, so 0x10-0x10 gives 16 to 16.
    EXPECT_EQ(cfg.faults[1].cycles,
        (std::vector<SimCycleRange> { { 5, 5 }, { 6, 6 }, { 10, 12 }, { 3000, 5499 }, { 16, 16 } }));

    // The test step's address follows the first CCU, events included.
    cfg.events.push_back({ 40, SIM_EVENT_LEAVE, 101, 0 });
    // Moving the node must also rewrite the events that name its old address 101, whether they
    // came from the file or were added later; otherwise they would point at no node.
    ASSERT_EQ(simMoveFirstCcu(&cfg, SIM_TEST_STEP_ADDRESS), 1);
    EXPECT_EQ(cfg.nodes[1].address, SIM_TEST_STEP_ADDRESS);
    EXPECT_EQ(cfg.events[1].address, SIM_TEST_STEP_ADDRESS);
    EXPECT_EQ(cfg.events[3].address, SIM_TEST_STEP_ADDRESS);
}

TEST(SimSection, AbsentSectionChangesNothing)
{
    TempFile f(station(""));
    SimConfig cfg = network(1, 1);
    std::string error;
    // The result 1 means that the file was read without error, not that it held a section. The
    // seed stays at its default of 1.
    EXPECT_EQ(simLoadSection(f.path.c_str(), &cfg, &error), 1);
    EXPECT_EQ(cfg.nodes.size(), 2u);
    EXPECT_EQ(cfg.seed, 1u);
}

TEST(SimSection, FaultsAreRefusedWithFileAndLine)
{
    struct Case {
        const char* body;
        const char* message;
    };
    // The network has addresses 1 (an EAU) and 101 (a CCU) and no others. That is why 999 is
    // unknown, 101 is a duplicate, and a PCS fault on 1 is refused.
    const Case cases[] = {
        { "<simulation colour=\"red\"/>", "unknown attribute colour" },
        { "<simulation seed=\"-1\"/>", "is not a number" },
        { "<simulation cycle-ms=\"0\"/>", "must be a number from" },
        { "<simulation><plant/></simulation>", "unknown element" },
        { "<simulation><node type=\"1\"/></simulation>", "attribute address is missing" },
        { "<simulation><node address=\"101\" type=\"1\"/></simulation>", "already on the simulated network" },
        { "<simulation><node address=\"7\" type=\"0x0109\" ai=\"17\"/></simulation>", "out of range 0..16" },
        { "<simulation><event cycle=\"3\" action=\"leave\" node=\"999\"/></simulation>",
            "not on the simulated network" },
        { "<simulation><event cycle=\"3\" action=\"explode\" node=\"101\"/></simulation>", "expected leave" },
        { "<simulation><event cycle=\"3\" action=\"pcs-fault\" node=\"1\" pcs=\"0\"/></simulation>", "is not a CCU" },
        { "<simulation><event cycle=\"3\" action=\"pcs-fault\" node=\"101\" pcs=\"4\"/></simulation>",
            "out of range 0..3" },
        { "<simulation><event cycle=\"0\" action=\"bus-reset\"/></simulation>", "out of range" },
        { "<simulation><fault kind=\"gremlin\" rate=\"0.1\"/></simulation>", "expected no-reply" },
        { "<simulation><fault kind=\"crc\" rate=\"1.5\"/></simulation>", "from 0 to 1" },
        { "<simulation><fault kind=\"crc\"/></simulation>", "needs a rate above 0 or cycles" },
        { "<simulation><fault kind=\"crc\" cycles=\"3 x\"/></simulation>", "\"x\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" cycles=\"10,5499-3000\"/></simulation>",
            "the range \"5499-3000\" runs backwards" },
        { "<simulation><fault kind=\"crc\" cycles=\"300-\"/></simulation>", "\"300-\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" cycles=\"-5\"/></simulation>", "\"-5\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" cycles=\"0-4\"/></simulation>", "\"0-4\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" cycles=\"1-2-3\"/></simulation>", "\"1-2-3\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" cycles=\"4-x\"/></simulation>", "\"4-x\": expected cycle numbers" },
        { "<simulation><fault kind=\"crc\" rate=\"0.1\" cycles=\" , \"/></simulation>", "names no cycle" },
        { "<simulation><fault kind=\"length\" rate=\"0.1\" on=\"management\"/></simulation>", "cannot hit" },
        { "<simulation/><simulation/>", "only one" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TempFile f(station("\n  " + std::string(c.body) + "\n"));
        SimConfig cfg = network(1, 1);
        std::string error;
        EXPECT_EQ(simLoadSection(f.path.c_str(), &cfg, &error), -1);
        EXPECT_NE(error.find(f.path + ":5: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A refused section must leave the caller's configuration as it was, still with its two
        // nodes and without events.
        EXPECT_EQ(cfg.nodes.size(), 2u);
        EXPECT_TRUE(cfg.events.empty());
    }
    SimConfig cfg;
    std::string error;
    EXPECT_EQ(simLoadSection("/nonexistent/station.xml", &cfg, &error), -1);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// One parser for reply-kind lists, the command line's commas and the station
// file's blanks alike.
TEST(SimFaults, ReplyListsParseWithCommasOrBlanks)
{
    struct Case {
        const char* list;
        int result;
        unsigned on;
    };
    // Names must match in full, so datas fails. One unknown name rejects the whole list even after
    // a valid one, and a list of nothing but separators is an error, not an empty selection.
    const Case cases[] = {
        { "data", 1, SIM_ON_DATA },
        { "management,control", 1, SIM_ON_MANAGEMENT | SIM_ON_CONTROL },
        { "management data", 1, SIM_ON_MANAGEMENT | SIM_ON_DATA },
        { "any", 1, SIM_ON_ANY },
        { "data,gremlin", -1, 0 },
        { "datas", -1, 0 },
        { "", -1, 0 },
        { " , ", -1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // The marker shows whether the parser wrote to its output: after a refused list the value
        // must still be 0xF0.
        unsigned on = 0xF0;
        EXPECT_EQ(simRepliesByName(c.list, &on), c.result);
        EXPECT_EQ(on, c.result == 1 ? c.on : 0xF0u);
    }
}
