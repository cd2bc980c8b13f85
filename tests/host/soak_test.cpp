// The soak: the full station over the simulated co-processor for a few
// thousand cycles with every fault kind injected at a few percent, nodes
// leaving and returning, device and bus resets, all from a fixed seed. Apart
// from the other end-to-end tests because it replaces the global allocator to
// count what the cycle allocates, which must hold for this binary alone.
//
// Afterwards the books balance (replies read = accepted + refused, per kind),
// every refusal is the one its injected fault calls for (the simulator counts
// what it injected, by reply kind), every node record holds only words the
// simulator sent for that node in data replies the engine accepted, the link
// is whole again one cycle after the faults stop, and no cycle allocated.
//
// VEXA_SOAK_CYCLES sets the number of cycles (default 3000); the long run of
// docs/simulator.md uses a million.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/sim_coprocessor.h>

#include "../common/alloc_counter.h"

namespace {

const std::string kFullStation = std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml";
constexpr uint64_t kSeed = 20261222;
constexpr double kFaultRate = 0.02; // per fault kind and reply
constexpr int kBlocks = 17; // blocks a data phase can carry

void noPause(void*, int) { }

// Words of a record's AI section, two bytes at a time: the sections are of
// even length and the blocks 1014 bytes, so no pair is ever split between a
// block that was taken and one that was refused.
constexpr int kEauChunks = EAU_AI_SIZE / 2;
constexpr int kCcuChunks = CCU_AI_SIZE / 2;
static_assert(EAU_AI_SIZE % 2 == 0 && CCU_AI_SIZE % 2 == 0, "AI sections of whole words");

uint16_t chunk(const void* section, int k)
{
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t*>(section) + 2 * k, 2);
    return v;
}

// Between the engine and the simulator: passes every transfer on and notes,
// for each data reply read, the block it fills; at the next transfer (or
// settle()) the engine has checked it, and the accept counter says whether
// it was taken.
struct Tap {
    SimCoprocessor* sim = nullptr;
    Transmit* link = nullptr;
    int pendingBlock = -1;
    uint64_t acceptedAtRead = 0;
    uint32_t takenBlocks = 0; // this cycle's accepted data blocks, bit per block

    void settle()
    {
        if (pendingBlock >= 0 && link->stats.framesAccepted[STAT_DATA] > acceptedAtRead) {
            takenBlocks |= 1u << pendingBlock;
        }
        pendingBlock = -1;
    }

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        Tap* t = static_cast<Tap*>(ctx);
        t->settle();
        const int r = t->sim->transfer(tx, rx, len);
        if (rx && len >= SPI_FRAME_LENGTH && rx[2] == FRAME_TYPE_DATA_REPLY) {
            const int number = rx[3] == FRAME_NUMBER_LAST ? t->link->recvFromDataFrame.frameNumber : rx[3];
            if (number < kBlocks) {
                t->pendingBlock = number;
                t->acceptedAtRead = t->link->stats.framesAccepted[STAT_DATA];
            }
        }
        return r;
    }
};
const SpiPeer kTapPeer = { "soak-tap", Tap::transfer };

// The words each node has sent in accepted data replies, every 16-bit value of
// every chunk as a bit in a 65536-bit set.
struct History {
    std::vector<uint64_t> bits;
    explicit History(size_t chunks)
        : bits(chunks * 1024, 0)
    {
    }
    void add(size_t c, uint16_t v) { bits[c * 1024 + v / 64] |= uint64_t { 1 } << (v % 64); }
    bool has(size_t c, uint16_t v) const { return bits[c * 1024 + v / 64] >> (v % 64) & 1; }
};

struct Soak {
    std::unique_ptr<ECatMain> station = std::make_unique<ECatMain>();
    std::unique_ptr<SimCoprocessor> sim;
    Tap tap;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;
    std::unique_ptr<History> eauSeen, ccuSeen;
    std::mt19937_64 rng { kSeed };
    std::set<uint64_t> quietCycles; // cycles whose replies must get through (beforeCycle)
    bool faultsOn = false;
    std::vector<uint16_t> addresses; // every node of the station
    std::set<uint16_t> absent;
    uint64_t unpacked = 0; // record chunks checked
    std::string problem; // the first fault found while stdout is quiet

    bool fail(const std::string& what)
    {
        if (problem.empty()) {
            problem = what + " (cycle " + std::to_string(sim->cycle()) + ")";
        }
        return false;
    }

    Soak()
    {
        memset(&station->mData, 0, sizeof station->mData);
        if (station->loadConfig(kFullStation.c_str()) < 0) {
            ADD_FAILURE() << "station file refused";
            return;
        }
        SimConfig cfg;
        cfg.seed = kSeed;
        EXPECT_EQ(simConfigFromStation(station->getData(), &cfg), 1);
        sim = std::make_unique<SimCoprocessor>(cfg);
        tap.sim = sim.get();
        spi = std::make_unique<Spi>(&kTapPeer, &tap);
        link = std::make_unique<Transmit>(spi.get(), station.get());
        tap.link = link.get();
        link->setTestStep(0);
        link->pauseHook = noPause;
        link->dataInit();
        sECatData* d = station->getData();
        eauSeen = std::make_unique<History>(static_cast<size_t>(d->eauIndex) * kEauChunks);
        ccuSeen = std::make_unique<History>(static_cast<size_t>(d->ccuIndex) * kCcuChunks);
        // The records start zeroed: zero is what they hold before any reply.
        for (int i = 0; i < d->eauIndex; i++) {
            for (int k = 0; k < kEauChunks; k++) {
                eauSeen->add(static_cast<size_t>(i) * kEauChunks + k, chunk(&d->eauArray[i]->recvFromAi, k));
            }
            addresses.push_back(d->eauArray[i]->address);
        }
        for (int j = 0; j < d->ccuIndex; j++) {
            for (int k = 0; k < kCcuChunks; k++) {
                ccuSeen->add(static_cast<size_t>(j) * kCcuChunks + k, chunk(&d->ccuArray[j]->recvFromAi, k));
            }
            addresses.push_back(d->ccuArray[j]->cfg.address);
        }
    }

    sECatData* data() { return station->getData(); }

    void setRates(unsigned on, double rate)
    {
        for (int k = 0; k < SIM_FAULT_KINDS; k++) {
            if (simFaultApplies(k) & on) {
                sim->setFaultRate(k, rate, on);
            }
        }
    }

    // The cycles in which the node table changes run without faults on their
    // management and data replies. The data replies carry no layout: a table
    // lost in the very cycle it changes has the engine unpack that cycle by
    // the old layout, and a data block refused in that cycle keeps the bytes
    // it took under the old layout, which then land in other nodes' records.
    // Both are limits of the protocol, not what this soak measures.
    void beforeCycle()
    {
        const bool wanted = quietCycles.count(sim->cycle() + 1) == 0;
        if (wanted != faultsOn) {
            setRates(SIM_ON_MANAGEMENT, wanted ? kFaultRate : 0.0);
            setRates(SIM_ON_DATA, wanted ? kFaultRate : 0.0);
            faultsOn = wanted;
        }
    }

    void control(ControlMode mode)
    {
        gArmed.store(true);
        link->transmitMutexLock();
        link->autoControlFrame(mode);
        link->transmitMutexUnLock();
        gArmed.store(false);
    }

    bool cycle()
    {
        beforeCycle();
        tap.takenBlocks = 0;
        const uint64_t mgmtAccepted = link->stats.framesAccepted[STAT_MANAGEMENT];
        gArmed.store(true);
        link->transmitCycle();
        tap.settle();
        gArmed.store(false);
        if (link->stats.framesAccepted[STAT_MANAGEMENT] > mgmtAccepted && !checkTable()) {
            return false;
        }
        return learnAndCheck();
    }

    // An accepted management reply: the engine's table is the simulator's.
    bool checkTable()
    {
        uint16_t present[SIM_NODE_MAX];
        const int n = sim->nodeTable(present, SIM_NODE_MAX);
        if (link->manageFrame.nodeNumber != n) {
            return fail("node table of " + std::to_string(link->manageFrame.nodeNumber) + " entries, the bus has "
                + std::to_string(n));
        }
        for (int k = 0; k < n; k++) {
            if (data()->netNode[k].nodeAddress != present[k]) {
                return fail("node table entry " + std::to_string(k) + " is not the bus's");
            }
        }
        return true;
    }

    // The words sent this cycle, for the chunks whose bytes lay in a block
    // the engine accepted, join the node's history; then every record chunk
    // must be one of its node's history.
    bool learnAndCheck()
    {
        sECatData* d = data();
        int ai = link->recvFromDataFrame.aoLength;
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = d->netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            if (node.nodeType == NODE_TYPE_EAU) {
                const int r = indexOfEau(node.nodeAddress);
                if (r < 0) {
                    continue;
                }
                sEAUAI words;
                sim->eauWords(node.nodeAddress, &words);
                for (int k = 0; k < kEauChunks && 2 * k < d->eauArray[r]->aiLength; k++) {
                    if (tap.takenBlocks >> ((ai + 2 * k) / DATA_BLOCK_LENGTH) & 1) {
                        eauSeen->add(static_cast<size_t>(r) * kEauChunks + k, chunk(&words, k));
                    }
                }
                ai += d->eauArray[r]->aiLength;
            } else if (node.nodeType == NODE_TYPE_CCU) {
                const int r = indexOfCcu(node.nodeAddress);
                if (r < 0) {
                    continue;
                }
                sCCUAI words;
                sim->ccuWords(node.nodeAddress, &words);
                for (int k = 0; k < kCcuChunks && 2 * k < d->ccuArray[r]->aiLength; k++) {
                    if (tap.takenBlocks >> ((ai + 2 * k) / DATA_BLOCK_LENGTH) & 1) {
                        ccuSeen->add(static_cast<size_t>(r) * kCcuChunks + k, chunk(&words, k));
                    }
                }
                ai += d->ccuArray[r]->aiLength;
            }
        }
        for (int i = 0; i < d->eauIndex; i++) {
            for (int k = 0; k < kEauChunks; k++, unpacked++) {
                if (!eauSeen->has(static_cast<size_t>(i) * kEauChunks + k, chunk(&d->eauArray[i]->recvFromAi, k))) {
                    return fail("EAU " + std::to_string(d->eauArray[i]->address) + " word " + std::to_string(k)
                        + " holds a value never taken for it");
                }
            }
        }
        for (int j = 0; j < d->ccuIndex; j++) {
            for (int k = 0; k < kCcuChunks; k++, unpacked++) {
                if (!ccuSeen->has(static_cast<size_t>(j) * kCcuChunks + k, chunk(&d->ccuArray[j]->recvFromAi, k))) {
                    return fail("CCU " + std::to_string(d->ccuArray[j]->cfg.address) + " word " + std::to_string(k)
                        + " holds a value never taken for it");
                }
            }
        }
        return true;
    }

    int indexOfEau(uint16_t address)
    {
        for (int i = 0; i < data()->eauIndex; i++) {
            if (data()->eauArray[i]->address == address) {
                return i;
            }
        }
        return -1;
    }

    int indexOfCcu(uint16_t address)
    {
        for (int j = 0; j < data()->ccuIndex; j++) {
            if (data()->ccuArray[j]->cfg.address == address) {
                return j;
            }
        }
        return -1;
    }

    // What may happen between two cycles: a node leaves or returns, a device
    // reset, a bus reset (its table empties on the next cycle and fills again
    // three cycles later).
    void perturb(uint64_t i)
    {
        const uint64_t next = sim->cycle() + 1;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(rng) < 0.02) {
            const uint16_t a = addresses[rng() % addresses.size()];
            const bool leaving = absent.count(a) == 0;
            sim->setNodePresent(a, !leaving);
            if (leaving) {
                absent.insert(a);
            } else {
                absent.erase(a);
            }
            quietCycles.insert(next);
        }
        if (i % 97 == 50) {
            control(DeviceReset);
        }
        if (i % 211 == 100) {
            const uint64_t resets = sim->stats().busResets;
            control(ECATReset);
            if (sim->stats().busResets != resets + 1) {
                fail("the bus reset was not made");
            }
            quietCycles.insert(next);
            quietCycles.insert(next + 3);
        }
    }

    void returnAll()
    {
        for (uint16_t a : absent) {
            sim->setNodePresent(a, true);
        }
        absent.clear();
        quietCycles.insert(sim->cycle() + 1);
    }
};

uint64_t soakCycles()
{
    const char* env = getenv("VEXA_SOAK_CYCLES");
    if (env && *env) {
        const long long n = atoll(env);
        if (n >= 50) {
            return static_cast<uint64_t>(n);
        }
    }
    return 3000;
}

// The engine's frame report goes to /dev/null for the soak: a few megabytes a
// second of it would only slow the run.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

} // namespace

TEST(Soak, FullStationUnderEveryFaultKeepsItsBooks)
{
    Soak s;
    ASSERT_TRUE(s.sim);
    const uint64_t total = soakCycles();
    {
        QuietStdout quiet;
        // Two clean cycles first: stdio's buffer and anything else made once.
        s.cycle();
        s.cycle();
        s.setRates(SIM_ON_DATA, kFaultRate);
        s.setRates(SIM_ON_CONTROL, 4 * kFaultRate);
        s.setRates(SIM_ON_MANAGEMENT, kFaultRate);
        s.faultsOn = true;
        gAllocations.store(0);
        for (uint64_t i = 0; i < total; i++) {
            if (i + 8 < total) {
                s.perturb(i);
            } else if (i + 8 == total) {
                s.returnAll();
            }
            if (!s.cycle()) {
                break;
            }
        }
    }
    ASSERT_EQ(s.problem, "");
    const TransmitStats st = s.link->stats;
    const SimStats sim = s.sim->stats();

    // The books: every reply read was either taken or refused by one check.
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        uint64_t refused = 0;
        for (int c = 0; c < STAT_CHECKS; c++) {
            refused += st.rejected[k][c];
        }
        EXPECT_EQ(st.framesRead[k], st.framesAccepted[k] + refused) << "kind " << k;
    }
    // Nothing was read that the simulator had not prepared.
    EXPECT_EQ(sim.silentReads, sim.faults[SIM_FAULT_NO_REPLY]);
    // Each refusal is the one its fault calls for, per reply kind; what was
    // not faulted was taken.
    const int toStat[SIM_REPLY_KINDS] = { STAT_CONTROL, STAT_MANAGEMENT, STAT_DATA };
    for (int r = 0; r < SIM_REPLY_KINDS; r++) {
        SCOPED_TRACE("reply kind " + std::to_string(r));
        const uint64_t* f = sim.faultsOn[r];
        const uint64_t* rej = st.rejected[toStat[r]];
        EXPECT_EQ(
            rej[STAT_HEAD], f[SIM_FAULT_NO_REPLY] + f[SIM_FAULT_HEAD] + f[SIM_FAULT_TYPE] + f[SIM_FAULT_OTHER_TYPE]);
        EXPECT_EQ(rej[STAT_CRC], f[SIM_FAULT_CRC] + f[SIM_FAULT_CRC_SWAP]);
        EXPECT_EQ(rej[STAT_HEARTBEAT], f[SIM_FAULT_HEARTBEAT]);
        EXPECT_EQ(rej[STAT_LENGTH], f[SIM_FAULT_LENGTH]);
        EXPECT_EQ(rej[STAT_FRAME_NUMBER], f[SIM_FAULT_FRAME_NUMBER]);
        uint64_t faulted = 0;
        for (int k = 0; k < SIM_FAULT_KINDS; k++) {
            faulted += f[k];
            if (r != SIM_REPLY_CONTROL && (simFaultApplies(k) & (1u << r))) {
                EXPECT_GT(f[k], 0u) << simFaultName(k) << ": never injected";
            }
        }
        EXPECT_EQ(st.framesAccepted[toStat[r]], sim.replies[r] + f[SIM_FAULT_NO_REPLY] - faulted);
        EXPECT_EQ(st.framesRead[toStat[r]], sim.replies[r] + f[SIM_FAULT_NO_REPLY]);
    }
    EXPECT_GT(sim.busResets, 0u);
    EXPECT_GT(sim.deviceResets, 0u);
    EXPECT_GT(st.rejected[STAT_CONTROL][STAT_HEAD] + st.rejected[STAT_CONTROL][STAT_CRC]
            + st.rejected[STAT_CONTROL][STAT_HEARTBEAT] + st.rejected[STAT_CONTROL][STAT_LENGTH],
        0u);
    EXPECT_EQ(gAllocations.load(), 0u) << "allocations inside the cycles";

    // The faults stop: the next cycle is whole.
    for (unsigned on : { SIM_ON_MANAGEMENT, SIM_ON_DATA, SIM_ON_CONTROL }) {
        s.setRates(on, 0.0);
    }
    s.faultsOn = false;
    s.quietCycles.insert(s.sim->cycle() + 1);
    const TransmitStats before = s.link->stats;
    {
        QuietStdout quiet;
        s.cycle();
    }
    EXPECT_EQ(s.problem, "");
    const TransmitStats after = s.link->stats;
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            EXPECT_EQ(after.rejected[k][c], before.rejected[k][c]) << "kind " << k << " check " << c;
        }
    }
    EXPECT_EQ(after.framesAccepted[STAT_MANAGEMENT], before.framesAccepted[STAT_MANAGEMENT] + 1);
    EXPECT_EQ(after.framesAccepted[STAT_DATA] - before.framesAccepted[STAT_DATA], 4u);
    EXPECT_EQ(s.link->manageFrame.nodeNumber, s.addresses.size());
    for (int i = 0; i < s.data()->eauIndex; i++) {
        const sEAU* e = s.data()->eauArray[i];
        sEAUAI w;
        ASSERT_EQ(s.sim->eauWords(e->address, &w), 1);
        EXPECT_EQ(memcmp(&w, &e->recvFromAi, sizeof w), 0) << "EAU " << e->address;
    }
    for (int j = 0; j < s.data()->ccuIndex; j++) {
        const sCCU* c = s.data()->ccuArray[j];
        sCCUAI w;
        ASSERT_EQ(s.sim->ccuWords(c->cfg.address, &w), 1);
        EXPECT_EQ(memcmp(&w, &c->recvFromAi, sizeof w), 0) << "CCU " << c->cfg.address;
    }

    // Figures for the long run's note.
    uint64_t faults = 0;
    for (uint64_t f : sim.faults) {
        faults += f;
    }
    printf("soak: %llu cycles, %llu replies read, %llu faults injected, %llu record words checked, "
           "%llu bus and %llu device resets\n",
        (unsigned long long)st.cycles, (unsigned long long)(st.framesRead[0] + st.framesRead[1] + st.framesRead[2]),
        (unsigned long long)faults, (unsigned long long)s.unpacked, (unsigned long long)sim.busResets,
        (unsigned long long)sim.deviceResets);
}
