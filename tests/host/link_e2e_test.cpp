// End to end, in process: the station file, the registry, the simulated
// co-processor behind Spi, and the link engine, cycle by cycle.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/uint.h>

#include "eventually.h"

namespace {

// Runs the link engine against a simulated co-processor in one process and checks that records,
// counters and printed messages agree with what the simulated plant sent. A Link loads one station
// file, shapes the simulator from that same file and joins the two through Spi; its cycles() moves
// both sides forward together and hands back what the engine printed. Set points and control
// frames go out between cycles, under the engine's mutex. The last test lets the engine's own
// thread run instead and parks it after 30 cycles, so that its results can be read while nothing
// moves.
const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";

// Installed as the pause hook, it makes the engine's waits return at once, so hundreds of cycles
// cost no waiting time.
void noPause(void*, int) { }

// Member order matters: spi holds a pointer to sim, and link holds pointers to spi and station.
// Members are destroyed in reverse, so link goes first and nothing is left pointing at a destroyed
// object.
struct Link {
    std::unique_ptr<ECatMain> station = std::make_unique<ECatMain>();
    std::unique_ptr<SimCoprocessor> sim;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;

    // A refused file is reported with ADD_FAILURE because gtest's fatal assertions return a value
    // and cannot be used in a constructor. In that case sim, spi and link stay null. The
    // simulator's settings build up in one SimConfig: the caller's tuning, then the nodes of the
    // loaded station, then the file's own simulation section.
    explicit Link(bool testStep = false, SimConfig* tune = nullptr, const std::string& file = kStation)
    {
        // Has to come before loadConfig: clearing the data afterwards would wipe the station just
        // loaded.
        memset(&station->mData, 0, sizeof station->mData);
        if (station->loadConfig(file.c_str()) < 0) {
            ADD_FAILURE() << "station file refused";
            return;
        }
        SimConfig cfg;
        if (tune) {
            // A copy, so the steps below that write into cfg leave the caller's tune as it was.
            cfg = *tune;
        }
        EXPECT_EQ(simConfigFromStation(station->getData(), &cfg), 1);
        std::string error;
        EXPECT_EQ(simLoadSection(file.c_str(), &cfg, &error), 1) << error;
        // The simulator's half of the test step; setTestStep below is the engine's half. Both
        // follow the same flag, as the pattern is sent to SIM_TEST_STEP_ADDRESS and a CCU has to
        // answer there.
        if (testStep) {
            simMoveFirstCcu(&cfg, SIM_TEST_STEP_ADDRESS);
        }
        sim = std::make_unique<SimCoprocessor>(cfg);
        spi = std::make_unique<Spi>(&SimCoprocessor::peer, sim.get());
        link = std::make_unique<Transmit>(spi.get(), station.get());
        link->setTestStep(testStep ? 1 : 0);
        link->pauseHook = noPause;
        link->dataInit();
    }

    sECatData* data() { return station->getData(); }

    // n whole cycles; returns what the engine printed.
    std::string cycles(int n)
    {
        // gtest allows one capture of standard output at a time, so cycles() must not be called
        // while a test holds a capture of its own.
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; i++) {
            link->transmitCycle();
        }
        // Pushes out text still in the stdio buffer while output is redirected, so it counts for
        // this call and not for a later one.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Compares whole input records byte for byte with the simulator's words for the same address,
    // so a swapped byte or a shifted field shows wherever it falls. It fits only after a cycle
    // whose replies were accepted, with every registered node on the bus: the record of a node
    // that left stands still while the plant moves on. The Ao readback is not compared here.
    void expectRecordsMatchPlant()
    {
        for (int i = 0; i < data()->eauIndex; i++) {
            const sEAU* e = data()->eauArray[i];
            sEAUAI w;
            // Fatal, because w is not filled when the address is unknown. It leaves only this
            // helper; the calling test goes on.
            ASSERT_EQ(sim->eauWords(e->address, &w), 1);
            EXPECT_EQ(memcmp(&w, &e->recvFromAi, sizeof w), 0) << "EAU " << e->address;
        }
        for (int j = 0; j < data()->ccuIndex; j++) {
            const sCCU* c = data()->ccuArray[j];
            sCCUAI w;
            ASSERT_EQ(sim->ccuWords(c->cfg.address, &w), 1);
            EXPECT_EQ(memcmp(&w, &c->recvFromAi, sizeof w), 0) << "CCU " << c->cfg.address;
        }
    }

    uint64_t accepted(int kind) { return link->stats.framesAccepted[kind]; }
};

// Holds the records by value. The registry's arrays hold pointers, and a copy of those would show
// the later changes instead of the earlier state.
struct Records {
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];
    NetNode table[NET_NODE_MAX];
};

// Fills only the first eauIndex and ccuIndex entries and leaves the rest unset, so a reader of
// Records must stay within the same counts.
void keep(sECatData* d, Records* r)
{
    for (int i = 0; i < d->eauIndex; i++) {
        r->eau[i] = *d->eauArray[i];
    }
    for (int j = 0; j < d->ccuIndex; j++) {
        r->ccu[j] = *d->ccuArray[j];
    }
    // The table is copied whole, unused slots included, so it can be compared later with a single
    // memcmp.
    memcpy(r->table, d->netNode, sizeof r->table);
}

// Looks only at the parts a data reply fills, recvFromAi and recvFromAo; a change elsewhere in a
// record does not count. The registry must hold the same nodes in the same order as when keep()
// ran, since entries are paired by index.
bool sameProcessData(sECatData* d, const Records& r)
{
    for (int i = 0; i < d->eauIndex; i++) {
        if (memcmp(&r.eau[i].recvFromAi, &d->eauArray[i]->recvFromAi, sizeof(sEAUAI)) != 0
            || memcmp(&r.eau[i].recvFromAo, &d->eauArray[i]->recvFromAo, sizeof(sEAUAO)) != 0) {
            return false;
        }
    }
    for (int j = 0; j < d->ccuIndex; j++) {
        if (memcmp(&r.ccu[j].recvFromAi, &d->ccuArray[j]->recvFromAi, sizeof(sCCUAI)) != 0
            || memcmp(&r.ccu[j].recvFromAo, &d->ccuArray[j]->recvFromAo, sizeof(sCCUAO)) != 0) {
            return false;
        }
    }
    return true;
}

// Searches every slot, not just the first nodeNumber of them. An address left behind in a table
// that has shrunk would therefore still be found, and the tests of leaving nodes and of the bus
// reset would fail.
bool listed(sECatData* d, uint16_t address)
{
    for (const NetNode& n : d->netNode) {
        if (n.nodeAddress == address) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(LinkEndToEnd, RecordsHoldThePlantValuesConverted)
{
    Link l;
    l.cycles(50);
    EXPECT_EQ(l.accepted(STAT_MANAGEMENT), 50u);
    // One data reply per cycle: this station's nodes fit into a single data pass.
    EXPECT_EQ(l.accepted(STAT_DATA), 50u);
    l.expectRecordsMatchPlant();
    // Scaled with the station's ratios, the words read as a 10 kV, 50 Hz bus.
    const sECatData* d = l.data();
    Unit unit(d->cfg.pt_signal_ratio, d->cfg.ct_signal_ratio);
    for (int i = 0; i < d->eauIndex; i++) {
        const sEAUAI& a = d->eauArray[i]->recvFromAi;
        // The words are phase voltages: 10 kV between phases divided by the square root of 3 gives
        // 5.774 kV. The tolerance of 0.06 is about one percent.
        for (uint16_t v : { a.effective_voltage_a, a.effective_voltage_b, a.effective_voltage_c }) {
            EXPECT_NEAR(unit.getVoltage(v, 1000), 5.774, 0.06);
        }
        // For a 50 Hz bus getFrequency is expected to return about 25, hence the doubling before
        // the comparison.
        EXPECT_NEAR(2 * unit.getFrequency(a.frequency), 50.0, 0.1);
        EXPECT_EQ(a.status.Bits.power_state, 1);
        SimEauState s;
        l.sim->eauState(d->eauArray[i]->address, &s);
        // activeKw is the plant's own value, while a.active_power has been through an integer
        // word; a tolerance just over half a kilowatt leaves room for the rounding.
        EXPECT_NEAR(unit.getPower(a.active_power, 1000, true), s.activeKw, 0.51);
    }
    for (int j = 0; j < d->ccuIndex; j++) {
        for (const sPCSAI& p : d->ccuArray[j]->recvFromAi.pcs) {
            EXPECT_EQ(p.max_chargable_power, 100);
            EXPECT_EQ(p.max_dischargable_power, 100);
            // Tests the one bit, so other status bits may be set beside it.
            EXPECT_TRUE(p.status & SIM_PCS_RUNNING);
        }
    }
}

TEST(LinkEndToEnd, SetPointsReachThePcsAndComeBack)
{
    SimConfig tune;
    // At 0.01 s a cycle, the 300 cycles below give the plant 3 simulated seconds to reach its set
    // points. With noise at 0 the measured power can then be compared exactly.
    tune.cycleSeconds = 0.01;
    tune.noise = 0;
    Link l(false, &tune);
    l.cycles(2);
    // Written by the host, under the mutex, as a host thread would.
    l.link->transmitMutexLock();
    // Every PCS gets an active set point of its own: CCU index 0, PCS 0 gets -20, and index 7, PCS
    // 3 gets 70 + 3 - 20 = 53. A value delivered to the wrong slot therefore shows, and the
    // negative ones check that the sign survives the trip. Reactive power is 0, 5 and 10 for the
    // first three PCSs and a deliberate 400, beyond the limit, for the last.
    for (int j = 0; j < l.data()->ccuIndex; j++) {
        for (int k = 0; k < 4; k++) {
            l.data()->ccuArray[j]->sendToAo.pcs[k].active_power_settings = static_cast<int16_t>(10 * j + k - 20);
            l.data()->ccuArray[j]->sendToAo.pcs[k].reactive_power_settings = static_cast<int16_t>(k == 3 ? 400 : 5 * k);
        }
    }
    l.link->transmitMutexUnLock();
    l.cycles(300);
    for (int j = 0; j < l.data()->ccuIndex; j++) {
        const sCCU* c = l.data()->ccuArray[j];
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE("CCU " + std::to_string(c->cfg.address) + " PCS " + std::to_string(k));
            SimPcsState p;
            ASSERT_EQ(l.sim->pcsState(c->cfg.address, k, &p), 1);
            // Three stages are checked in turn: the request as the PCS received it, the settings
            // it reports back, and the power it then delivers.
            EXPECT_EQ(p.setActive, 10 * j + k - 20);
            // The readback is what the PCS applied: 400 kvar is held to its 125.
            EXPECT_EQ(c->recvFromAo.pcs[k].active_power_settings, 10 * j + k - 20);
            EXPECT_EQ(c->recvFromAo.pcs[k].reactive_power_settings, k == 3 ? 125 : 5 * k);
            EXPECT_EQ(c->recvFromAi.pcs[k].active_power, 10 * j + k - 20);
        }
    }
    l.expectRecordsMatchPlant();
}

TEST(LinkEndToEnd, TestStepPatternReachesTheCcuAtItsAddress)
{
    Link l(true);
    l.cycles(20);
    const sCCU* first = l.data()->ccuArray[0];
    // With the test step on, the first CCU's record carries the test address, the same one the
    // simulator's first CCU was moved to.
    EXPECT_EQ(first->cfg.address, SIM_TEST_STEP_ADDRESS);
    EXPECT_TRUE(listed(l.data(), SIM_TEST_STEP_ADDRESS));
    SimPcsState p;
    ASSERT_EQ(l.sim->pcsState(SIM_TEST_STEP_ADDRESS, 2, &p), 1);
    // The request arrives whole, sign included. The limit shows only in appliedActive and in the
    // readback.
    EXPECT_EQ(p.setActive, -30567);
    EXPECT_EQ(p.appliedActive, -250); // held to the charge limit
    EXPECT_EQ(first->recvFromAo.pcs[2].active_power_settings, -250);
    EXPECT_EQ(first->recvFromAo.pcs[0].active_power_settings, 17);
    l.expectRecordsMatchPlant();
}

// Each fault: refused with its message, counted, no record changed, and the
// next cycle is whole again.
TEST(LinkEndToEnd, InjectedFaultsAreRefusedCountedAndRecovered)
{
    // The fault and reply say what to inject; stat and check pick the one counter in
    // stats.rejected that must rise by one.
    struct Case {
        int fault;
        int reply; // SIM_REPLY_*
        int stat; // STAT_*
        int check; // STAT_HEAD ...
        const char* message;
    };
    // The messages are matched byte for byte, so their spelling and leading characters must stay
    // exactly as the engine prints them. A missing reply, a bad head and both kinds of wrong type
    // all end at the head check and share its counter and message. Length and frame number faults
    // are tried on data replies only.
    const Case cases[] = {
        { SIM_FAULT_NO_REPLY, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_HEAD,
            "\nError is Recv Management Frame Head Infromation is failed\n" },
        { SIM_FAULT_CRC, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_CRC,
            "/nError is Recv Management Frame CRC Data is not Right\n" },
        { SIM_FAULT_CRC_SWAP, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_CRC,
            "/nError is Recv Management Frame CRC Data is not Right\n" },
        { SIM_FAULT_HEARTBEAT, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_HEARTBEAT,
            "\nError is Recv Management Frame Another Heart is not change\n" },
        { SIM_FAULT_HEAD, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_HEAD,
            "\nError is Recv Management Frame Head Infromation is failed\n" },
        { SIM_FAULT_TYPE, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_HEAD,
            "\nError is Recv Management Frame Head Infromation is failed\n" },
        { SIM_FAULT_OTHER_TYPE, SIM_REPLY_MANAGEMENT, STAT_MANAGEMENT, STAT_HEAD,
            "\nError is Recv Management Frame Head Infromation is failed\n" },
        { SIM_FAULT_NO_REPLY, SIM_REPLY_DATA, STAT_DATA, STAT_HEAD,
            "\nError is Recv Data Frame Head Infromation is failed\n" },
        { SIM_FAULT_CRC, SIM_REPLY_DATA, STAT_DATA, STAT_CRC, "\nErros is Recv Data Frame CRC Data is not Right\n" },
        { SIM_FAULT_CRC_SWAP, SIM_REPLY_DATA, STAT_DATA, STAT_CRC,
            "\nErros is Recv Data Frame CRC Data is not Right\n" },
        { SIM_FAULT_HEARTBEAT, SIM_REPLY_DATA, STAT_DATA, STAT_HEARTBEAT,
            "\nError is Recv Data Frame Another Number is not change\n" },
        { SIM_FAULT_HEAD, SIM_REPLY_DATA, STAT_DATA, STAT_HEAD,
            "\nError is Recv Data Frame Head Infromation is failed\n" },
        { SIM_FAULT_TYPE, SIM_REPLY_DATA, STAT_DATA, STAT_HEAD,
            "\nError is Recv Data Frame Head Infromation is failed\n" },
        { SIM_FAULT_LENGTH, SIM_REPLY_DATA, STAT_DATA, STAT_LENGTH,
            "\nError is Recv Data Frame Data Length is not 1014\n" },
        { SIM_FAULT_FRAME_NUMBER, SIM_REPLY_DATA, STAT_DATA, STAT_FRAME_NUMBER,
            "\nError is Recv Data Frame Frame Number is over\n" },
        { SIM_FAULT_OTHER_TYPE, SIM_REPLY_DATA, STAT_DATA, STAT_HEAD,
            "\nError is Recv Data Frame Head Infromation is failed\n" },
    };
    Link l;
    // Clean cycles first, so the records and the table hold real values that a wrongly accepted
    // reply could disturb.
    l.cycles(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(simFaultName(c.fault)) + (c.reply == SIM_REPLY_DATA ? " on data" : " on management"));
        Records before;
        keep(l.data(), &before);
        const ManageFrame manage = l.link->manageFrame;
        // One Link serves all cases and its counters keep growing, so each case compares against
        // the count just before it.
        const uint64_t rejected = l.link->stats.rejected[c.stat][c.check];
        const uint64_t faults = l.sim->stats().faults[c.fault];
        // The reply is a bit number and injectNext takes a mask, so the shift selects exactly one
        // kind of reply.
        l.sim->injectNext(c.fault, 1u << c.reply);
        const std::string out = l.cycles(1);
        EXPECT_NE(out.find(c.message), std::string::npos);
        EXPECT_EQ(l.link->stats.rejected[c.stat][c.check], rejected + 1);
        EXPECT_EQ(l.sim->stats().faults[c.fault], faults + 1);
        // Only what the faulty reply would have filled is compared. After a refused management
        // reply the data exchange of that cycle still takes place, so process data may rightly
        // move on.
        if (c.reply == SIM_REPLY_DATA) {
            // The block keeps what it held: every record is as before.
            EXPECT_TRUE(sameProcessData(l.data(), before));
        } else {
            // The node table and the counts are those of the last good reply.
            EXPECT_EQ(memcmp(&manage, &l.link->manageFrame, sizeof manage), 0);
            EXPECT_EQ(memcmp(before.table, l.data()->netNode, sizeof before.table), 0);
        }
        const uint64_t m = l.accepted(STAT_MANAGEMENT);
        const uint64_t d = l.accepted(STAT_DATA);
        const std::string next = l.cycles(1);
        // "Err" is found in both "Error" and "Erros", so it catches either spelling the engine
        // uses. Only the first 400 characters are shown on failure, as a cycle prints a lot.
        EXPECT_EQ(next.find("Err"), std::string::npos) << next.substr(0, 400);
        EXPECT_EQ(l.accepted(STAT_MANAGEMENT), m + 1);
        EXPECT_EQ(l.accepted(STAT_DATA), d + 1);
        l.expectRecordsMatchPlant();
    }
}

// The full station sends two data frames a cycle and reads four replies: the
// replies read balance the accepted and the refused ones, kind by kind.
TEST(LinkEndToEnd, RepliesReadAreAcceptedPlusRefused)
{
    Link l(false, nullptr, std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml");
    l.cycles(1);
    // A reference to the live counters: the expectations after the second cycle read the new
    // numbers through it.
    const TransmitStats& s = l.link->stats;
    EXPECT_EQ(s.framesSent[STAT_DATA], 2u);
    EXPECT_EQ(s.framesRead[STAT_DATA], 4u);
    EXPECT_EQ(s.framesAccepted[STAT_DATA], 4u);
    EXPECT_EQ(s.framesRead[STAT_MANAGEMENT], 1u);
    // Both faults wait at once, each for its own kind of reply, so both strike in the next cycle.
    // The CRC fault spoils one data reply of four: 8 read, 7 accepted, 1 refused.
    l.sim->injectNext(SIM_FAULT_CRC, SIM_ON_DATA);
    l.sim->injectNext(SIM_FAULT_HEARTBEAT, SIM_ON_MANAGEMENT);
    l.cycles(1);
    EXPECT_EQ(s.framesRead[STAT_DATA], 8u);
    EXPECT_EQ(s.framesAccepted[STAT_DATA], 7u);
    EXPECT_EQ(s.rejected[STAT_DATA][STAT_CRC], 1u);
    EXPECT_EQ(s.framesRead[STAT_MANAGEMENT], 2u);
    EXPECT_EQ(s.framesAccepted[STAT_MANAGEMENT], 1u);
    EXPECT_EQ(s.rejected[STAT_MANAGEMENT][STAT_HEARTBEAT], 1u);
    // No test step sent a control frame, so none may have been read.
    EXPECT_EQ(s.framesRead[STAT_CONTROL], 0u);
}

TEST(LinkEndToEnd, ANodeThatLeavesIsNoLongerServedAndOneThatReturnsIs)
{
    Link l;
    l.cycles(3);
    ASSERT_EQ(l.sim->setNodePresent(2, false), 1);
    // One cycle is enough for the new node table to arrive and the node to drop out of it.
    l.cycles(1);
    EXPECT_FALSE(listed(l.data(), 2));
    // The registry keeps its record of a node that has left; only the node table forgets it.
    const sEAU* gone = l.data()->eauArray[1];
    ASSERT_EQ(gone->address, 2);
    // Copied after the leaving cycle, so it holds the last values the node delivered.
    const sEAUAI frozen = gone->recvFromAi;
    l.cycles(10);
    sEAUAI now;
    l.sim->eauWords(2, &now);
    // Without this check an unchanged record would prove nothing, since the plant's values might
    // have stood still too.
    EXPECT_NE(memcmp(&now, &frozen, sizeof now), 0); // the plant moved on ...
    EXPECT_EQ(memcmp(&gone->recvFromAi, &frozen, sizeof frozen), 0); // ... the record did not
    // Everyone else is still served, from the right bytes.
    for (int i = 0; i < l.data()->eauIndex; i++) {
        const sEAU* e = l.data()->eauArray[i];
        // Node 2 has to be left out, which is why expectRecordsMatchPlant() cannot be used until
        // the node is back.
        if (e->address != 2) {
            sEAUAI w;
            l.sim->eauWords(e->address, &w);
            EXPECT_EQ(memcmp(&w, &e->recvFromAi, sizeof w), 0) << e->address;
        }
    }
    ASSERT_EQ(l.sim->setNodePresent(2, true), 1);
    l.cycles(1);
    EXPECT_TRUE(listed(l.data(), 2));
    l.expectRecordsMatchPlant();
}

// The station file's own <simulation> section: nodes the registry does not
// know and a node of another type are listed and skipped, a scripted leave
// and return, a scripted fault.
TEST(LinkEndToEnd, SimulationSectionOfTheStationFile)
{
    std::string text;
    {
        std::ifstream in(kStation);
        std::ostringstream os;
        os << in.rdbuf();
        text = os.str();
    }
    const std::string section = "  <simulation seed=\"9\">\n"
                                "    <node address=\"0x0300\" type=\"0x0001\"/>\n"
                                "    <node address=\"9\" type=\"0x0109\"/>\n"
                                "    <event cycle=\"4\" action=\"leave\" node=\"103\"/>\n"
                                "    <event cycle=\"8\" action=\"return\" node=\"103\"/>\n"
                                "    <fault kind=\"crc-swap\" cycles=\"6\" on=\"data\"/>\n"
                                "  </simulation>\n";
    // Inserted before the last closing tag, so the section becomes a child of the station and the
    // rest of the file stays as shipped.
    text.insert(text.rfind("</station>"), section);
    // Must be a writable array: mkstemp replaces the X characters in place.
    char name[] = "/tmp/vexa-e2e-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Link l(false, nullptr, name);
    // The file can go at once, as the constructor has already read both the station and its
    // simulation section.
    unlink(name);
    l.cycles(3);
    EXPECT_TRUE(listed(l.data(), 0x0300));
    EXPECT_TRUE(listed(l.data(), 9));
    EXPECT_TRUE(listed(l.data(), 103));
    // 4 EAUs, 8 CCUs and the 2 extra nodes: the count covers everything on the bus, known to the
    // registry or not.
    EXPECT_EQ(l.link->manageFrame.nodeNumber, 4 + 8 + 2);
    l.expectRecordsMatchPlant();
    std::string out = l.cycles(2); // cycles 4 and 5
    EXPECT_FALSE(listed(l.data(), 103));
    EXPECT_EQ(out.find("Err"), std::string::npos);
    out = l.cycles(1); // cycle 6: its data reply has its CRC bytes swapped
    EXPECT_NE(out.find("\nErros is Recv Data Frame CRC Data is not Right\n"), std::string::npos);
    EXPECT_EQ(l.link->stats.rejected[STAT_DATA][STAT_CRC], 1u);
    l.cycles(2); // 7 and 8: back
    EXPECT_TRUE(listed(l.data(), 103));
    l.expectRecordsMatchPlant();
}

TEST(LinkEndToEnd, ControlResetsRoundTrip)
{
    SimConfig tune;
    // Sets how many cycles the table stays empty after a bus reset; the loop of three near the end
    // depends on it.
    tune.busResetCycles = 3;
    Link l(false, &tune);
    l.cycles(5);
    // Device reset: the mode comes back, the EAUs report their self-test.
    testing::internal::CaptureStdout();
    // autoControlFrame is called with the mutex held, and outside cycles(), so the test has to
    // capture its output itself.
    l.link->transmitMutexLock();
    l.link->autoControlFrame(DeviceReset);
    l.link->transmitMutexUnLock();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.link->recvFromControlFrame.controlMode, DeviceReset);
    EXPECT_NE(out.find("Control Mode is : DeviceReset"), std::string::npos);
    EXPECT_EQ(l.sim->stats().deviceResets, 1u);
    // The reset reply carries only the mode; the self-test bit arrives with the next data reply.
    l.cycles(1);
    EXPECT_EQ(l.data()->eauArray[0]->recvFromAi.status.Bits.self_test, 1);

    // A refused control reply, then a good one.
    l.sim->injectNext(SIM_FAULT_LENGTH, SIM_ON_CONTROL);
    testing::internal::CaptureStdout();
    l.link->transmitMutexLock();
    l.link->autoControlFrame(ECATReset);
    l.link->transmitMutexUnLock();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nError is Recv Control Frame Another Data Length is not 1\n"), std::string::npos);
    EXPECT_EQ(l.link->stats.rejected[STAT_CONTROL][STAT_LENGTH], 1u);
    EXPECT_EQ(l.link->recvFromControlFrame.controlMode, DeviceReset); // unchanged

    // The EtherCAT reset: the table empties for three cycles, then fills again.
    l.cycles(5); // the refused one was a bus reset all the same: let it pass
    testing::internal::CaptureStdout();
    l.link->transmitMutexLock();
    l.link->autoControlFrame(ECATReset);
    l.link->transmitMutexUnLock();
    // The text is not needed, but the capture must end before cycles() starts its own.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.link->recvFromControlFrame.controlMode, ECATReset);
    for (int c = 0; c < 3; c++) {
        l.cycles(1);
        EXPECT_FALSE(listed(l.data(), 1)) << c;
        EXPECT_EQ(l.link->manageFrame.nodeNumber, 0) << c;
    }
    // The fourth cycle after the reset, the first with the bus back.
    l.cycles(1);
    for (int i = 0; i < l.data()->eauIndex; i++) {
        EXPECT_TRUE(listed(l.data(), l.data()->eauArray[i]->address));
    }
    l.expectRecordsMatchPlant();
}

// The engine's own thread, paced by the hook, parked by it after cycle 30:
// a cycle of this station has four pauses (one in the management exchange,
// one after it, one data pass, one at the end), and the hook stops the
// thread in the last one, when every exchange of the cycle is done.
namespace {
std::atomic<int> gPauses { 0 };
// Stored with release and read with acquire: once the test sees true, everything the cycle thread
// wrote before parking is visible to it, so counters and records can be read without the mutex.
std::atomic<bool> gParked { false };

void parkAfter30(void*, int)
{
    const int n = ++gPauses;
    // The 120th pause. An equality is enough, because the thread never leaves the loop below and
    // so never counts further.
    if (n == 30 * 4) {
        gParked.store(true, std::memory_order_release);
        for (;;) {
            pause(); // never signalled: the thread stays here
        }
    }
}
} // namespace

TEST(LinkEndToEnd, CycleThreadKeepsTheStationInStep)
{
    // Lives until the process ends, as the cycle thread never stops.
    static Link* l = new Link();
    // Replaces the hook set by the constructor, and must do so before run() starts the thread, or
    // early pauses would go uncounted.
    l->link->pauseHook = parkAfter30;
    testing::internal::CaptureStdout();
    l->link->run();
    // The result is not tested here: the capture has to be closed first, and the assertion on
    // gParked after it catches a timeout.
    eventually([] { return gParked.load(std::memory_order_acquire); });
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gParked.load(std::memory_order_acquire));
    // Parked: nothing moves until the process ends.
    EXPECT_EQ(l->link->stats.cycles, 29u); // the 30th is counted when its last pause returns
    EXPECT_EQ(l->link->stats.framesAccepted[STAT_MANAGEMENT], 30u);
    EXPECT_EQ(l->link->stats.framesAccepted[STAT_DATA], 30u);
    // The simulator has already counted the cycle whose exchanges are complete, while the engine,
    // held in the last pause, has not.
    EXPECT_EQ(l->sim->cycle(), 30u);
    EXPECT_EQ(out.find("Err"), std::string::npos);
    l->expectRecordsMatchPlant();
}
