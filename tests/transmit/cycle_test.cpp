// The link cycle: phases in order, the test step, statistics, and the cycle
// thread itself, paced by a gate in the pause hook instead of real sleeps.
#include "link_kit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>

using kit::Frame;
using kit::Node;

namespace {

constexpr uint16_t EAU = NODE_TYPE_EAU;
constexpr uint16_t CCU = NODE_TYPE_CCU;

// The set-point pattern of the test step, in wire order.
const uint8_t kPatternWire[16]
    = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF };

struct Cycle : ::testing::Test {
    kit::Link link;
    Transmit& t = *link.t;
    kit::Station& st = link.station;
    sCCU* first = nullptr;

    void SetUp() override
    {
        first = st.addCcu(0x0005);
        first->sendToAo.pcs[0].active_power_settings = 1;
    }
    // One cycle's replies: the management reply lists a CCU at 233.
    void queueCycle(uint16_t heart)
    {
        link.peer.queue(kit::managementReply(heart, 16, 32, { { 233, CCU, 0 } }));
        link.peer.queue(kit::dataReply(0xFF, static_cast<uint16_t>(heart + 1)));
    }
};

} // namespace

TEST_F(Cycle, PhasesInOrderWithTheTestPattern)
{
    queueCycle(0x10);
    kit::captured([&] { t.transmitCycle(); });
    EXPECT_EQ(link.peer.events, "SPRPSPRP") << "management, pause, data frame loop, pause";
    ASSERT_EQ(link.peer.written.size(), 2u);
    EXPECT_EQ(link.sent(0)[2], 0x02);
    EXPECT_EQ(link.sent(1)[2], 0x03);
    EXPECT_EQ(link.t->heart, 2);
    // The pattern reaches the node listed at 233, the first CCU's new address.
    EXPECT_EQ(first->cfg.address, 233);
    EXPECT_EQ(first->sendToAo.pcs[2].active_power_settings, -30567);
    EXPECT_EQ(first->sendToAo.pcs[3].reactive_power_settings, -4353);
    EXPECT_EQ(link.sent(1)[7], 16);
    EXPECT_EQ(std::memcmp(link.sent(1).data() + 8, kPatternWire, 16), 0);
    EXPECT_EQ(t.stats.cycles, 1u);
    EXPECT_EQ(t.stats.framesSent[STAT_MANAGEMENT], 1u);
    EXPECT_EQ(t.stats.framesSent[STAT_DATA], 1u);
    EXPECT_EQ(t.stats.framesAccepted[STAT_MANAGEMENT], 1u);
    EXPECT_EQ(t.stats.framesAccepted[STAT_DATA], 1u);
}

TEST_F(Cycle, TestStepSwitchedOff)
{
    EXPECT_EQ(t.testStepEnable, 1);
    t.setTestStep(0);
    queueCycle(0x10);
    kit::captured([&] { t.transmitCycle(); });
    EXPECT_EQ(first->cfg.address, 5);
    EXPECT_EQ(first->sendToAo.pcs[0].active_power_settings, 1);
    EXPECT_EQ(link.sent(1)[7], 0) << "no node at 233 to pack";
    // Called directly, the step still writes its pattern.
    t.test();
    EXPECT_EQ(first->cfg.address, 233);
}

TEST_F(Cycle, RejectedManagementReplyStillRunsTestAndDataPhase)
{
    std::string out = kit::captured([&] { t.transmitCycle(); });
    EXPECT_EQ(link.peer.events, "SPRPSPRP");
    EXPECT_EQ(first->cfg.address, 233);
    EXPECT_EQ(out.rfind("\nError is Recv Management Frame Head Infromation is failed\n", 0), 0u);
    EXPECT_EQ(t.stats.rejected[STAT_MANAGEMENT][STAT_HEAD], 1u);
    EXPECT_EQ(t.stats.rejected[STAT_DATA][STAT_HEAD], 1u);
}

TEST(CycleNoCcu, TestStepWritesNothing)
{
    kit::Link link;
    link.station.addEau(1);
    kit::captured([&] { link.t->transmitCycle(); });
    kit::Link bare(false);
    kit::captured([&] { bare.t->transmitCycle(); });
    EXPECT_EQ(link.t->stats.cycles, 1u);
    EXPECT_EQ(bare.t->stats.cycles, 1u);
}

// Pause time is kept out of the busy time: a hook that spends 10 ms per
// pause (spinning on the clock) makes every period at least 40 ms long, while
// the work between the pauses is far less.
TEST(CycleStats, PeriodsAndBusyTime)
{
    kit::Link link;
    link.t->pauseHook = [](void*, int) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        while (std::chrono::steady_clock::now() < end) { }
    };
    kit::captured([&] {
        for (int i = 0; i < 3; i++) {
            link.t->transmitCycle();
        }
    });
    const TransmitStats& s = link.t->stats;
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.periods, 2u);
    uint64_t binned = 0;
    for (uint64_t n : s.periodHistogram) {
        binned += n;
    }
    EXPECT_EQ(binned, 2u);
    const int min_bin = statPeriodBin(s.minPeriodNs);
    const int max_bin = statPeriodBin(s.maxPeriodNs);
    EXPECT_EQ(s.periodHistogram[min_bin], min_bin == max_bin ? 2u : 1u);
    EXPECT_EQ(s.periodHistogram[max_bin], min_bin == max_bin ? 2u : 1u);
    EXPECT_GE(s.minPeriodNs, 40000000);
    EXPECT_LE(s.minPeriodNs, s.lastPeriodNs);
    EXPECT_LE(s.lastPeriodNs, s.maxPeriodNs);
    EXPECT_GE(s.lastBusyNs, 0);
    EXPECT_LT(s.lastBusyNs, 40000000);
    // Both periods in closed bins: p50 is the shorter one's bin edge.
    EXPECT_GE(link.t->periodPercentileNs(0.5), s.minPeriodNs);
    EXPECT_LE(link.t->periodPercentileNs(0.5), s.maxPeriodNs);
    EXPECT_EQ(link.t->periodPercentileNs(1.0), s.maxPeriodNs);
    EXPECT_EQ(link.t->periodPercentileOpenEnded(1.0), 0);
    link.t->resetStats();
    EXPECT_EQ(link.t->stats.cycles, 0u);
    EXPECT_EQ(link.t->periodPercentileNs(0.5), -1);
}

TEST(CycleStats, PercentilesAreUpperBinEdgesNeverAboveTheMaximum)
{
    kit::Link link;
    TransmitStats& s = link.t->stats;
    const int low = statPeriodBin(2000000);
    const int high = statPeriodBin(3000000);
    s.periodHistogram[low] = 90;
    s.periodHistogram[high] = 9;
    s.periodHistogram[STAT_HISTOGRAM_BINS - 1] = 1;
    s.periods = 100;
    s.maxPeriodNs = 40000000000; // 40 s: open-ended
    struct Case {
        double fraction;
        int64_t ns;
        int open;
    } cases[] = { { 0.0, statBinUpperNs(low), 0 }, { 0.5, statBinUpperNs(low), 0 }, { 0.9, statBinUpperNs(low), 0 },
        { 0.91, statBinUpperNs(high), 0 }, { 0.99, statBinUpperNs(high), 0 }, { 1.0, 40000000000, 1 } };
    for (const Case& c : cases) {
        EXPECT_EQ(link.t->periodPercentileNs(c.fraction), c.ns) << c.fraction;
        EXPECT_EQ(link.t->periodPercentileOpenEnded(c.fraction), c.open) << c.fraction;
    }
    // The longest period lies in the high bin, below its edge: p99 is capped.
    s.periodHistogram[STAT_HISTOGRAM_BINS - 1] = 0;
    s.periodHistogram[high] = 10;
    s.maxPeriodNs = 2999000;
    ASSERT_EQ(statPeriodBin(s.maxPeriodNs), high);
    EXPECT_EQ(link.t->periodPercentileNs(0.99), 2999000);
}

// From 10 us to 10 s every period's bin edge lies above it by at most 2 %.
TEST(CycleStats, HistogramBinsHoldTheRelativeError)
{
    const int64_t periods[] = { 10000, 10001, 99999, 500000, 2000000, 3500000, 6480000, 10570000, 123456789, 1000000000,
        4294967296, 9999999999, 10000000000, 30000000000 };
    int last_bin = -1;
    for (int64_t p : periods) {
        const int bin = statPeriodBin(p);
        ASSERT_GT(bin, 0) << p;
        ASSERT_LT(bin, STAT_HISTOGRAM_BINS - 1) << p;
        EXPECT_GE(bin, last_bin) << "bins rise with the period";
        last_bin = bin;
        const int64_t upper = statBinUpperNs(bin);
        EXPECT_GT(upper, p);
        EXPECT_LE(upper - p, p / 50) << p;
        EXPECT_LE(statBinUpperNs(bin - 1), p) << "the bin below ends at or under " << p;
    }
    EXPECT_EQ(statPeriodBin(-5), 0);
    EXPECT_EQ(statPeriodBin(STAT_HISTOGRAM_OPEN_NS - 1), STAT_HISTOGRAM_BINS - 2);
    EXPECT_EQ(statPeriodBin(STAT_HISTOGRAM_OPEN_NS), STAT_HISTOGRAM_BINS - 1);
}

// --- the cycle thread ----------------------------------------------------------

namespace {

// Pause hook that counts pauses and blocks the cycle thread for good from the
// pause numbered parkAt on: tests let it run a known number of pauses, then
// inspect what it did while it sits in the hook.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    long pauses = 0;
    long parkAt = LONG_MAX;

    static void hook(void* ctx, int)
    {
        Gate* g = static_cast<Gate*>(ctx);
        std::unique_lock<std::mutex> lock(g->m);
        ++g->pauses;
        g->cv.notify_all();
        g->cv.wait(lock, [g] { return g->pauses < g->parkAt; });
    }
    bool reached(long n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pauses >= n; });
    }
    void parkAtNext()
    {
        std::lock_guard<std::mutex> lock(m);
        parkAt = pauses + 1;
    }
};

// The thread never ends, so what it uses is never freed: it stays parked in
// the gate for the rest of the process.
struct ThreadLink {
    kit::ReactivePeer peer;
    Spi spi { &kit::kReactivePeer, &peer };
    kit::Station station;
    Transmit* t;
    Gate gate;

    ThreadLink()
        : t(new Transmit(&spi, &station.main))
    {
        t->pauseHook = Gate::hook;
        t->pauseContext = &gate;
    }
};

std::vector<ThreadLink*> g_parked;

ThreadLink* newThreadLink()
{
    g_parked.push_back(new ThreadLink);
    return g_parked.back();
}

} // namespace

TEST(CycleThread, CyclesAdvanceHeartAndApplyTheTestPattern)
{
    ThreadLink* l = newThreadLink();
    sCCU* first = l->station.addCcu(7);
    l->station.main.mData.netNode[0] = { 1, 2, 3 }; // dataInit empties it
    l->peer.nodes = { { 233, CCU, 0x0044 } };
    l->peer.ao = 16;
    l->peer.ai = 32;
    const long cycles = 3;
    {
        std::lock_guard<std::mutex> lock(l->gate.m);
        l->gate.parkAt = 4 * cycles + 1; // inside the fourth cycle, after its management request
    }
    testing::internal::CaptureStdout();
    l->t->run();
    const bool reached = l->gate.reached(4 * cycles + 1);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached);
    EXPECT_EQ(l->peer.writtenTypes(), "2323232");
    EXPECT_EQ(l->t->heart, 2 * cycles + 1);
    EXPECT_EQ(l->t->stats.cycles, static_cast<uint64_t>(cycles));
    EXPECT_EQ(first->cfg.address, 233);
    EXPECT_EQ(first->sendToAo.pcs[1].reactive_power_settings, 26231);
    EXPECT_EQ(first->status, 0x0000) << "the record's own status goes round the node table";
    EXPECT_EQ(l->station.main.mData.netNode[0].nodeAddress, 233);
    EXPECT_EQ(l->station.main.mData.netNode[1].nodeAddress, 0xFFFF);
    EXPECT_EQ(l->t->stats.framesAccepted[STAT_DATA], static_cast<uint64_t>(cycles));
}

TEST(CycleThread, ControlExchangeGetsInBetweenTwoCycles)
{
    ThreadLink* l = newThreadLink();
    testing::internal::CaptureStdout();
    l->t->run();
    ASSERT_TRUE(l->gate.reached(8));
    std::thread host([l] {
        l->t->transmitMutexLock();
        l->t->autoControlFrame(DeviceReset);
        l->t->transmitMutexUnLock();
    });
    host.join();
    const long after = [&] {
        std::lock_guard<std::mutex> lock(l->gate.m);
        return l->gate.pauses;
    }();
    ASSERT_TRUE(l->gate.reached(after + 4));
    l->gate.parkAtNext();
    testing::internal::GetCapturedStdout();
    const std::string types = l->peer.writtenTypes();
    const size_t control = types.find('1');
    ASSERT_NE(control, std::string::npos);
    EXPECT_EQ(types.find('1', control + 1), std::string::npos);
    EXPECT_EQ(types[control - 1], '3') << "after the last data frame of a cycle: " << types;
    EXPECT_EQ(types[control + 1], '2') << "before the management request of the next";
    EXPECT_EQ(l->t->recvFromControlFrame.controlMode, DeviceReset);
}

// The thread's reset of the frame state waits for a host that holds the link.
TEST(CycleThread, ResetWaitsForAHostHoldingTheLink)
{
    ThreadLink* l = newThreadLink();
    l->station.main.mData.netNode[0] = { 1, 2, 3 };
    l->gate.parkAt = 1;
    l->t->transmitMutexLock();
    l->t->run();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    bool untouched = true;
    while (untouched && std::chrono::steady_clock::now() < until) {
        untouched = l->station.main.mData.netNode[0].nodeAddress == 1;
        std::this_thread::yield();
    }
    EXPECT_TRUE(untouched) << "the reset ran while the host held the link";
    l->t->transmitMutexUnLock();
    ASSERT_TRUE(l->gate.reached(1));
    EXPECT_EQ(l->station.main.mData.netNode[0].nodeAddress, 0xFFFF);
}

// --- construction and reset ------------------------------------------------------

TEST(Lifecycle, ConstructionZeroesHeartbeatsAndDataInitEmptiesTheFrameState)
{
    kit::ScriptedPeer peer;
    Spi spi(&kit::kScriptedPeer, &peer);
    kit::Station station;
    station.main.mData.another_heart = 0x4242;
    station.main.mData.netNode[5] = { 1, 2, 3 };
    auto t = std::make_unique<Transmit>(&spi, &station.main);
    EXPECT_EQ(t->heart, 0);
    EXPECT_EQ(t->another_heart, 0);
    EXPECT_EQ(station.main.mData.another_heart, 0);
    EXPECT_EQ(station.main.mData.netNode[5].nodeAddress, 1) << "the station table is left to dataInit";
    EXPECT_EQ(t->testStepEnable, 1);
    EXPECT_EQ(t->pauseHook, nullptr);

    t->heart = 77;
    t->another_heart = 9;
    station.main.mData.another_heart = 9;
    t->sendToDataFrame.frameNumber = 4;
    t->recvFromDataFrame.frameNumber = 5;
    t->recvFromDataFrame.aoAiBlock[254][1013] = 1;
    t->headInformation.frameType = 0x82;
    t->recvFromControlFrame.controlMode = ECATReset;
    t->dataInit();
    for (const NetNode& n : station.main.mData.netNode) {
        ASSERT_TRUE(n.nodeAddress == 0xFFFF && n.nodeType == 0xFFFF && n.nodeStatus == 0xFFFF);
    }
    EXPECT_EQ(t->sendToDataFrame.frameNumber, 0);
    EXPECT_EQ(t->recvFromDataFrame.frameNumber, 0);
    EXPECT_EQ(t->recvFromDataFrame.aoAiBlock[254][1013], 0);
    EXPECT_TRUE(kit::headIsZero(t->headInformation));
    EXPECT_EQ(t->recvFromControlFrame.controlMode, ErrorRetain);
    EXPECT_EQ(t->heart, 77);
    EXPECT_EQ(t->another_heart, 9);
    EXPECT_EQ(station.main.mData.another_heart, 9);

    Transmit* bare = new Transmit(&spi, nullptr);
    bare->dataInit();
    EXPECT_EQ(bare->manageFrame.netNode[0].nodeAddress, 0xFFFF);
    delete bare;
}

// --- the hand-over between two cycles ------------------------------------------

namespace {

// The cycle thread without pauses, so cycles follow each other as fast as
// they can: the case in which a plain mutex would keep a waiting host out for
// many cycles. The engine publishes the cycle in progress (cycleRunning); the
// pause hook only replaces the sleep, and parks the thread for good once
// asked to, so that the test can end with the link quiet.
struct FastLink {
    kit::ReactivePeer peer;
    Spi spi { &kit::kReactivePeer, &peer };
    kit::Station station;
    Transmit* t;
    std::atomic<bool> park { false };
    std::atomic<bool> parked { false };
    std::mutex m;
    std::condition_variable never;

    FastLink()
        : t(new Transmit(&spi, &station.main))
    {
        t->pauseHook = hook;
        t->pauseContext = this;
    }
    static void hook(void* ctx, int)
    {
        FastLink* l = static_cast<FastLink*>(ctx);
        if (l->park.load()) {
            std::unique_lock<std::mutex> lock(l->m);
            l->parked.store(true);
            l->never.wait(lock, [] { return false; });
        }
    }
    // Polls, with a bound, until the cycle numbered n (from 1) is running.
    bool reaches(uint64_t n)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (t->cycleRunning() < n) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    bool stop()
    {
        park.store(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!parked.load()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
};

std::vector<FastLink*> g_fast;

FastLink* newFastLink()
{
    g_fast.push_back(new FastLink);
    FastLink* l = g_fast.back();
    l->peer.nodes = { { 233, CCU, 0 } };
    l->peer.ao = 16;
    l->peer.ai = 32;
    return l;
}

} // namespace

// A host that takes the link again and again gets it at the end of the cycle
// that is running when it asks, or, when it asks just as one ends, of the
// next one; and every time between two cycles (the last frame written is a
// cycle's data frame). A plain mutex keeps it out for hundreds of cycles here.
TEST(HandOver, HostGetsInWithinTwoCyclesEveryTime)
{
    FastLink* l = newFastLink();
    // Only a waiter that is not scheduled at all would need the bound: take it
    // out of the count on a loaded machine.
    l->t->setHandOverWaitUs(20000000);
    testing::internal::CaptureStdout();
    l->t->run();
    uint64_t worst = 0;
    std::string inside;
    bool cycling = l->reaches(2);
    for (int round = 0; round < 200 && cycling; round++) {
        // Cycles completed, as far as known now; the host asks during a cycle.
        const uint64_t before = l->t->cycleRunning() - 1;
        l->t->transmitMutexLock();
        const uint64_t after = l->t->stats.cycles;
        const std::string types = l->peer.writtenTypes();
        l->t->transmitMutexUnLock();
        worst = std::max(worst, after - before);
        if (types.empty() || types.back() != '3') {
            inside = types.substr(types.size() > 8 ? types.size() - 8 : 0);
        }
        cycling = l->reaches(after + 1);
    }
    const bool stopped = l->stop();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cycling) << "the link stopped cycling";
    ASSERT_TRUE(stopped);
    EXPECT_LE(worst, 2u) << "cycles waited for the link, at worst";
    EXPECT_EQ(inside, "") << "the host got the link inside a cycle";
}

// Two hosts at once run control exchanges while the link cycles as fast as it
// can: every control frame goes out between a cycle's data frame and the next
// cycle's management frame, and every exchange gets its own reply.
TEST(HandOver, ControlExchangesFromTwoHostsLandBetweenCycles)
{
    FastLink* l = newFastLink();
    testing::internal::CaptureStdout();
    l->t->run();
    const bool cycling = l->reaches(2);
    const int rounds = 50;
    std::atomic<int> answered { 0 };
    auto host = [&](ControlMode mode) {
        for (int i = 0; i < rounds; i++) {
            l->t->transmitMutexLock();
            const uint64_t before = l->t->stats.framesAccepted[STAT_CONTROL];
            l->t->autoControlFrame(mode);
            if (l->t->stats.framesAccepted[STAT_CONTROL] == before + 1
                && l->t->recvFromControlFrame.controlMode == mode) {
                answered++;
            }
            const uint64_t done = l->t->stats.cycles;
            l->t->transmitMutexUnLock();
            l->reaches(done + 1);
        }
    };
    std::thread one(host, DeviceReset);
    std::thread two(host, ECATReset);
    one.join();
    two.join();
    const bool stopped = l->stop();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cycling);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(answered.load(), 2 * rounds);
    // Cycles are "23" (one data block each way); control frames go between.
    const std::string types = l->peer.writtenTypes();
    std::string cycles;
    int controls = 0;
    for (size_t i = 0; i < types.size(); i++) {
        if (types[i] == '1') {
            controls++;
            ASSERT_TRUE(i > 0 && (types[i - 1] == '3' || types[i - 1] == '1')) << "at " << i << ": " << types;
            ASSERT_TRUE(i + 1 == types.size() || types[i + 1] == '2' || types[i + 1] == '1')
                << "at " << i << ": " << types;
        } else {
            cycles += types[i];
        }
    }
    EXPECT_EQ(controls, 2 * rounds);
    for (size_t i = 0; i < cycles.size(); i++) {
        ASSERT_EQ(cycles[i], i % 2 == 0 ? '2' : '3') << "at " << i;
    }
}

// A waiter that is counted but never gets in (never scheduled) holds up the
// end of a cycle by the bound only, and a waiter that does get in ends the
// wait: the hand-over object on its own, since only a thread that is not
// scheduled at all makes the first case, and no test can arrange that.
TEST(HandOver, AWaiterThatNeverComesHoldsTheCycleByTheBoundOnly)
{
    LinkHandOver h;
    EXPECT_EQ(h.waitUs(), TRANSMIT_HANDOVER_WAIT_US);
    EXPECT_EQ(h.waitForTaker(), 1) << "nobody waiting: no wait at all";
    h.setWaitUs(1000);
    h.arrive();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(h.waitForTaker(), -1) << "the bound ran out, cycle " << i;
    }
    h.arrived();
    EXPECT_EQ(h.waitForTaker(), 1);

    // A waiter that gets in while the cycle thread waits (or before it does).
    h.setWaitUs(20000000);
    h.arrive();
    std::thread waiter([&h] { h.arrived(); });
    EXPECT_EQ(h.waitForTaker(), 1);
    waiter.join();
}

// With the bound set short, the link still hands over to a real host.
TEST(HandOver, AHostGetsInWithAShortBound)
{
    FastLink* l = newFastLink();
    l->t->setHandOverWaitUs(1000);
    testing::internal::CaptureStdout();
    l->t->run();
    bool cycling = l->reaches(2);
    l->t->transmitMutexLock();
    const uint64_t held = l->t->stats.cycles;
    l->t->transmitMutexUnLock();
    cycling = cycling && l->reaches(held + 5);
    const bool stopped = l->stop();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cycling);
    ASSERT_TRUE(stopped);
}

// A host that gives up waiting leaves the count, so the cycle thread no longer
// waits for it; its timed lock fails while the link is held and gets the link
// once it is free.
TEST(HandOver, AWaiterThatGivesUpIsNoLongerWaitedFor)
{
    LinkHandOver h;
    h.setWaitUs(20000000);
    h.arrive();
    std::thread leaver([&h] { h.left(); });
    EXPECT_EQ(h.waitForTaker(), 1);
    leaver.join();

    kit::Link link;
    link.t->transmitMutexLock();
    int whileHeld = 0;
    std::thread other([&] { whileHeld = link.t->transmitMutexTimedLock(1000); });
    other.join();
    link.t->transmitMutexUnLock();
    EXPECT_EQ(whileHeld, -1);
    EXPECT_EQ(link.t->transmitMutexTimedLock(1000), 1);
    link.t->transmitMutexUnLock();
}
