// The supervisor on a real cycle thread over the simulated co-processor:
// snapshots handed to consumers at cycle boundaries, set points from another
// thread checked against the PCS limits and applied whole or not at all, the
// stop, and the watch that ends the
// run when the device is gone or a transfer never returns.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/device_failure.h>
#include <vexa/dispatch.h>
#include <vexa/set_point_pool.h>
#include <vexa/set_point_rule.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/supervisor.h>

#include "eventually.h"

namespace {

const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";

// An extra with both steps: fill marks the snapshot under the link; derive
// checks the mark and, but for the final snapshot, that the link cycles on
// while it runs.
struct Derived {
    Transmit* link = nullptr;
    uint64_t filled = UINT64_MAX; // the sequence fill last saw
    uint64_t derived = UINT64_MAX; // the sequence derive last saw
    int runs = 0;
    int beforeFill = 0; // derive without the fill of its snapshot
    int whileHeld = 0; // no cycle ran during a non-final derive
    int finals = 0;
};

void fillMark(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<Derived*>(para_ctx)->filled = para_snap->sequence;
}

void deriveMark(void* para_ctx, LinkSnapshot* para_snap)
{
    Derived* d = static_cast<Derived*>(para_ctx);
    d->runs++;
    d->beforeFill += d->filled != para_snap->sequence ? 1 : 0;
    if (para_snap->final) {
        d->finals++; // the supervisor holds the link for good: nothing to wait for
    } else {
        // The cycle after the next has begun: the one in between ran and
        // ended while this step ran.
        const bool cycled
            = eventually([&] { return d->link->cycleRunning() >= para_snap->cycles + 2; }, std::chrono::seconds(5));
        d->whileHeld += cycled ? 0 : 1;
    }
    d->derived = para_snap->sequence;
}

struct Seen {
    std::vector<uint64_t> cycles; // of every snapshot, in order
    std::vector<bool> finals;
    std::atomic<size_t> count { 0 }; // snapshots seen, for the test thread to wait on
    const Derived* derived = nullptr; // with it: snapshots consumed before their derive
    int notDerived = 0;
};

void record(void* para_ctx, const LinkSnapshot& para_snap)
{
    Seen* seen = static_cast<Seen*>(para_ctx);
    seen->cycles.push_back(para_snap.cycles);
    seen->finals.push_back(para_snap.final);
    if (seen->derived && seen->derived->derived != para_snap.sequence) {
        seen->notDerived++;
    }
    seen->count.fetch_add(1, std::memory_order_release);
}

// The engine's report would flood the test's output: fd 1 goes to /dev/null
// while the link runs, and back (so that failures show) once it is stopped.
struct QuietFd1 {
    int saved;
    QuietFd1()
    {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    void restore()
    {
        if (saved >= 0) {
            fflush(stdout);
            dup2(saved, 1);
            close(saved);
            saved = -1;
        }
    }
    ~QuietFd1() { restore(); }
};

} // namespace

TEST(Supervisor, SnapshotsEveryCycleWritesWholeOrNotAtAllAndTheStop)
{
    // All of it lives until the process ends: the cycle thread never stops.
    ECatMain* station = new ECatMain();
    ASSERT_EQ(station->loadConfig(kStation.c_str()), 1);
    sECatData* d = station->getData();
    ASSERT_GE(d->ccuIndex, 3);
    SimConfig cfg;
    ASSERT_EQ(simConfigFromStation(d, &cfg), 1);
    cfg.pcsRatedKvar = 30000; // every set point below is applied as sent
    SimCoprocessor* sim = new SimCoprocessor(cfg);
    Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);

    SupervisorConfig sc;
    sc.link = link;
    sc.station = station;
    static Derived derived;
    derived.link = link;
    sc.extra[0].fill = fillMark;
    sc.extra[0].derive = deriveMark;
    sc.extra[0].context = &derived;
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();
    Seen everyCycle, atStop;
    everyCycle.derived = atStop.derived = &derived;
    SnapshotConsumer c1;
    c1.consume = record;
    c1.context = &everyCycle;
    c1.everyCycles = 1;
    SnapshotConsumer c2;
    c2.consume = record;
    c2.context = &atStop;
    c2.atStop = true;
    ASSERT_EQ(sup->addConsumer(c1), 1);
    ASSERT_EQ(sup->addConsumer(c2), 1);

    QuietFd1 quiet;
    link->run();
    SupervisorStop why = STOP_NO_CYCLE;
    std::thread supervising([&] { why = sup->run(); });

    // Two writes in one request, from this thread.
    SetPointRequest good;
    good.count = 2;
    good.points[0].ccu = 1;
    good.points[0].pcs = 2;
    good.points[0].active = 77;
    good.points[0].reactive = -5;
    good.points[1].ccu = 2;
    good.points[1].pcs = 0;
    good.points[1].fields = SET_ACTIVE;
    good.points[1].active = 33;
    const int goodQueued = sup->submit(&good);
    const int goodResult = sup->waitWrite(good, 30);

    // One bad write refuses the whole request: the good one with it is not applied.
    SetPointRequest bad;
    bad.count = 2;
    bad.points[0].ccu = 0;
    bad.points[0].active = 11;
    bad.points[1].ccu = 99;
    const int badQueued = sup->submit(&bad);
    const int badResult = sup->waitWrite(bad, 30);
    SetPointRequest empty;
    const int emptyQueued = sup->submit(&empty);

    // The good write reaches the wire: the simulated PCS receives it.
    const uint16_t ccu1 = d->ccuArray[1]->cfg.address;
    SimPcsState p;
    const bool arrived
        = eventually([&] { return sim->pcsState(ccu1, 2, &p) == 1 && p.setActive == 77 && p.setReactive == -5; });
    // A few snapshots before the stop.
    eventually([&] {
        return link->cycleRunning() >= good.appliedAfterCycle + 5
            && everyCycle.count.load(std::memory_order_acquire) >= 3;
    });
    sup->requestStop();
    supervising.join();
    quiet.restore();
    EXPECT_EQ(why, STOP_REQUESTED);
    EXPECT_EQ(goodQueued, 1);
    EXPECT_EQ(goodResult, 1);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(badQueued, 1);
    EXPECT_EQ(badResult, -1);
    EXPECT_EQ(bad.badIndex, 1);
    EXPECT_EQ(emptyQueued, -1);

    // Holding the link now: the records are still.
    EXPECT_EQ(d->ccuArray[1]->sendToAo.pcs[2].active_power_settings, 77);
    EXPECT_EQ(d->ccuArray[1]->sendToAo.pcs[2].reactive_power_settings, -5);
    EXPECT_EQ(d->ccuArray[2]->sendToAo.pcs[0].active_power_settings, 33);
    EXPECT_EQ(d->ccuArray[2]->sendToAo.pcs[0].reactive_power_settings, 0);
    EXPECT_EQ(d->ccuArray[0]->sendToAo.pcs[0].active_power_settings, 0);

    // Every-cycle snapshots: each at a later boundary than the one before.
    ASSERT_GE(everyCycle.cycles.size(), 3u);
    for (size_t i = 1; i < everyCycle.cycles.size(); i++) {
        EXPECT_GT(everyCycle.cycles[i], everyCycle.cycles[i - 1]) << i;
        EXPECT_FALSE(everyCycle.finals[i]);
    }
    // The final one went to the consumer that asked for it, and only there.
    ASSERT_EQ(atStop.cycles.size(), 1u);
    EXPECT_TRUE(atStop.finals[0]);
    const LinkSnapshot& last = sup->lastSnapshot();
    EXPECT_TRUE(last.final);
    EXPECT_EQ(last.cycles, link->stats.cycles);
    EXPECT_GE(last.cycles, everyCycle.cycles.back());
    EXPECT_LT(good.appliedAfterCycle, last.cycles); // at a boundary before the last
    EXPECT_FALSE(last.sim.present); // no extra filled it in
    // The extra: fill under the link, derive after it with the link cycling
    // (held for good only at the stop), every consumer after both.
    EXPECT_EQ(derived.runs, static_cast<int>(everyCycle.cycles.size()) + 1);
    EXPECT_EQ(derived.beforeFill, 0);
    EXPECT_EQ(derived.whileHeld, 0);
    EXPECT_EQ(derived.finals, 1);
    EXPECT_EQ(everyCycle.notDerived, 0);
    EXPECT_EQ(atStop.notDerived, 0);
    ASSERT_EQ(last.ccuCount, d->ccuIndex);
    EXPECT_EQ(last.ccu[1].address, ccu1);
    EXPECT_TRUE(last.ccu[1].listed);
    EXPECT_EQ(last.ccu[1].record.recvFromAo.pcs[2].active_power_settings, 77);
    EXPECT_EQ(last.manage.nodeNumber, d->eauIndex + d->ccuIndex);
    EXPECT_GT(last.monotonicNs, 0);
    // Stopped: nothing more is taken.
    SetPointRequest late;
    late.count = 1;
    EXPECT_EQ(sup->submit(&late), -1);
}

namespace {

const std::string kScripted = std::string(VEXA_SOURCE_DIR) + "/tests/host/fixtures/scripted-station.xml";

SetPoint point(int para_ccu, int para_pcs, unsigned para_fields, int para_p, int para_q)
{
    SetPoint p;
    p.ccu = para_ccu;
    p.pcs = para_pcs;
    p.fields = para_fields;
    p.active = static_cast<int16_t>(para_p);
    p.reactive = static_cast<int16_t>(para_q);
    return p;
}

} // namespace

// The one limit rule: percent of the PCS rating as the PCS reports it, 0
// always within, the reactive rating both ways.
TEST(SetPointLimit, PercentOfTheRatingsAndZeroAlwaysWithin)
{
    struct Case {
        uint8_t charge, discharge;
        int kw, kvar;
        SetPoint p;
        int want;
    } cases[] = {
        { 100, 100, 250, 125, point(0, 0, SET_ACTIVE | SET_REACTIVE, 250, -125), SET_REFUSED_NONE },
        { 100, 100, 250, 125, point(0, 0, SET_ACTIVE, 251, 0), SET_REFUSED_ACTIVE },
        { 100, 40, 250, 125, point(0, 0, SET_ACTIVE, 101, 0), SET_REFUSED_ACTIVE }, // 40 % of 250 kW
        { 60, 100, 250, 125, point(0, 0, SET_ACTIVE, -150, 0), SET_REFUSED_NONE },
        { 60, 100, 250, 125, point(0, 0, SET_ACTIVE, -151, 0), SET_REFUSED_ACTIVE },
        { 100, 100, 250, 125, point(0, 0, SET_REACTIVE, 0, 126), SET_REFUSED_REACTIVE },
        { 100, 100, 250, 125, point(0, 0, SET_ACTIVE, 5, 9999), SET_REFUSED_NONE }, // the reactive is not written
        { 0, 0, 250, 125, point(0, 0, SET_ACTIVE | SET_REACTIVE, 0, 0), SET_REFUSED_NONE },
        { 0, 0, 250, 125, point(0, 0, SET_ACTIVE, 1, 0), SET_REFUSED_ACTIVE },
        { 255, 255, 65535, 65535, point(0, 0, SET_ACTIVE | SET_REACTIVE, 32767, -32767),
            SET_REFUSED_NONE }, // held to int16
    };
    for (const Case& c : cases) {
        sPCSAI ai = {};
        ai.max_chargable_power = c.charge;
        ai.max_dischargable_power = c.discharge;
        const SetPointLimit l = setPointLimit(ai, c.kw, c.kvar);
        EXPECT_EQ(setPointCheck(l, c.p), c.want)
            << int(c.charge) << "/" << int(c.discharge) << " " << c.p.active << "," << c.p.reactive;
    }
}

// Refused at apply, against the limits the CCU records report at that
// boundary, and all or nothing: over the scripted station, whose CCU 101 has
// its fourth PCS out of service and CCU 102 no fourth PCS (both report 0 %),
// the others 100 % of 250 kW and 125 kvar.
TEST(Supervisor, SetPointsCheckedAgainstTheReportedLimitsWhereApplied)
{
    ECatMain* station = new ECatMain();
    ASSERT_EQ(station->loadConfig(kScripted.c_str()), 1);
    sECatData* d = station->getData();
    SimConfig cfg;
    ASSERT_EQ(simConfigFromStation(d, &cfg), 1);
    SimCoprocessor* sim = new SimCoprocessor(cfg);
    Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);
    SupervisorConfig sc;
    sc.link = link;
    sc.station = station;
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();

    // Submitted before the link runs: taken at the end of the first cycle,
    // once the CCUs have reported their limits.
    static SetPointRequest early;
    early.count = 1;
    early.points[0] = point(1, 0, SET_ACTIVE | SET_REACTIVE, 200, -100);
    ASSERT_EQ(sup->submit(&early), 1);

    QuietFd1 quiet;
    link->run();
    std::thread supervising([&] { sup->run(); });
    const int earlyResult = sup->waitWrite(early, 30);

    struct Case {
        const char* what;
        std::vector<SetPoint> points;
        int result, badIndex, refusal;
    };
    const Case cases[] = {
        { "at the limits", { point(2, 0, SET_ACTIVE | SET_REACTIVE, -250, 125) }, 1, -1, SET_REFUSED_NONE },
        { "above discharge", { point(2, 1, SET_ACTIVE, 251, 0) }, -1, 0, SET_REFUSED_ACTIVE },
        { "beyond the kvar rating", { point(2, 1, SET_REACTIVE, 0, -126) }, -1, 0, SET_REFUSED_REACTIVE },
        { "out of service", { point(0, 3, SET_ACTIVE, 1, 0) }, -1, 0, SET_REFUSED_ACTIVE },
        { "out of service, 0", { point(0, 3, SET_ACTIVE | SET_REACTIVE, 0, 0) }, 1, -1, SET_REFUSED_NONE },
        { "an empty slot", { point(1, 3, SET_ACTIVE, -1, 0) }, -1, 0, SET_REFUSED_ACTIVE },
        { "no such CCU", { point(8, 0, SET_ACTIVE, 1, 0) }, -1, 0, SET_REFUSED_NO_CCU },
        { "no such PCS", { point(0, 4, SET_ACTIVE, 1, 0) }, -1, 0, SET_REFUSED_NO_PCS },
        { "nothing to write", { point(0, 0, 0, 1, 0) }, -1, 0, SET_REFUSED_FIELDS },
        // One bad set point refuses the good ones before and after it.
        { "all or nothing",
            { point(3, 0, SET_ACTIVE, 50, 0), point(3, 1, SET_ACTIVE, 260, 0), point(3, 2, SET_ACTIVE, 50, 0) }, -1, 1,
            SET_REFUSED_ACTIVE },
    };
    static SetPointRequest req;
    std::vector<std::string> texts;
    std::vector<std::string> named; // the same, by the converters' names
    for (const Case& c : cases) {
        req.count = static_cast<int>(c.points.size());
        for (size_t i = 0; i < c.points.size(); i++) {
            req.points[i] = c.points[i];
        }
        ASSERT_EQ(sup->submit(&req), 1) << c.what;
        EXPECT_EQ(sup->waitWrite(req, 30), c.result) << c.what;
        EXPECT_EQ(req.badIndex, c.badIndex) << c.what;
        EXPECT_EQ(req.refusal, c.refusal) << c.what;
        char text[160];
        setPointRefusalText(req, text, sizeof text);
        texts.push_back(text);
        setPointRefusalNamed(req, d, text, sizeof text);
        named.push_back(text);
    }
    sup->requestStop();
    supervising.join();
    quiet.restore();

    EXPECT_EQ(earlyResult, 1);
    EXPECT_GE(early.appliedAfterCycle, 1u);
    EXPECT_EQ(d->ccuArray[1]->sendToAo.pcs[0].active_power_settings, 200);
    EXPECT_EQ(d->ccuArray[1]->sendToAo.pcs[0].reactive_power_settings, -100);
    EXPECT_EQ(d->ccuArray[2]->sendToAo.pcs[0].active_power_settings, -250);
    EXPECT_EQ(d->ccuArray[2]->sendToAo.pcs[0].reactive_power_settings, 125);
    EXPECT_EQ(d->ccuArray[2]->sendToAo.pcs[1].active_power_settings, 0);
    EXPECT_EQ(d->ccuArray[0]->sendToAo.pcs[3].active_power_settings, 0);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(d->ccuArray[3]->sendToAo.pcs[k].active_power_settings, 0) << k; // none of the refused request
    }
    EXPECT_EQ(texts[0], "");
    EXPECT_EQ(texts[1], "CCU 2 PCS 1: active 251 kW outside its limits -250..250");
    EXPECT_EQ(texts[2], "CCU 2 PCS 1: reactive -126 kvar outside its limits -125..125");
    EXPECT_EQ(texts[3], "CCU 0 PCS 3: active 1 kW outside its limits 0..0");
    EXPECT_EQ(texts[6], "CCU 8: the station has no such CCU");
    EXPECT_EQ(texts[9], "CCU 3 PCS 1: active 260 kW outside its limits -250..250");
    // By the converter's one name where the point names one of the station's;
    // an index the station does not have stays an index.
    EXPECT_EQ(named[0], "");
    EXPECT_EQ(named[1], "CCU-103 PCS 2: active 251 kW outside its limits -250..250");
    EXPECT_EQ(named[3], "CCU-101 PCS 4: active 1 kW outside its limits 0..0");
    EXPECT_EQ(named[6], "CCU 8: the station has no such CCU");
    // Stopped: nothing more is taken, and that is said too.
    req.count = 1;
    EXPECT_EQ(sup->submit(&req), -1);
}

namespace {

// The simulated co-processor behind a breaker: from transfer `from` on, a
// transfer fails with `err` (every one, or with `alternate` every other), or,
// with `block`, waits until released, as a device that stops answering.
struct Breaker {
    SimCoprocessor* sim = nullptr;
    int from = INT_MAX;
    int err = 0;
    bool alternate = false;
    bool block = false;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int transfers = 0;

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        Breaker* b = static_cast<Breaker*>(ctx);
        std::unique_lock<std::mutex> lock(b->m);
        const int n = b->transfers++;
        if (n >= b->from) {
            if (b->block) {
                b->cv.wait(lock, [b] { return b->released; });
            } else if (!b->alternate || n % 2 == 0) {
                errno = b->err;
                return -1;
            }
        }
        lock.unlock();
        return SimCoprocessor::peer.transfer(b->sim, tx, rx, len);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};
const SpiPeer kBreakerPeer = { "breaker", Breaker::transfer };

} // namespace

// The watch's supervisors, kept as their links are, until the process ends.
Supervisor* gKeptSupervisors[8];

// A device gone (an errno that says so, or failures past the limit) ends the
// run holding the link, with the final snapshot; failures now and then are
// counted and end nothing; a transfer that never returns ends it as stalled,
// without the link, which the stuck cycle thread holds.
TEST(SupervisorWatch, DeviceGoneOrStalledEndsTheRun)
{
    struct Case {
        const char* what;
        int err;
        bool alternate, block;
        uint32_t limit;
        uint64_t stopAfterCycles;
        SupervisorStop expected;
    };
    const Case cases[] = {
        { "ENOTCONN: gone at once", ENOTCONN, false, false, 0, 0, STOP_DEVICE_GONE },
        { "ESHUTDOWN: gone at once", ESHUTDOWN, false, false, 0, 0, STOP_DEVICE_GONE },
        { "EIO in a row past the limit", EIO, false, false, 10, 0, STOP_DEVICE_GONE },
        { "EIO every other transfer", EIO, true, false, 3, 100, STOP_CYCLES },
        { "a transfer that never returns", 0, false, true, 10, 0, STOP_STALLED },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All of it lives until the process ends: the cycle thread never stops.
        ECatMain* station = new ECatMain();
        ASSERT_EQ(station->loadConfig(kStation.c_str()), 1);
        SimConfig cfg;
        ASSERT_EQ(simConfigFromStation(station->getData(), &cfg), 1);
        Breaker* breaker = new Breaker;
        breaker->sim = new SimCoprocessor(cfg);
        breaker->from = 40; // ten cycles of four transfers go through first
        breaker->err = c.err;
        breaker->alternate = c.alternate;
        breaker->block = c.block;
        Transmit* link = new Transmit(new Spi(&kBreakerPeer, breaker), station);
        link->setTestStep(0);

        SupervisorConfig sc;
        sc.link = link;
        sc.station = station;
        sc.transferErrorLimit = c.limit;
        // Short only where a stall is the point: elsewhere a loaded machine
        // must not make one of a slow cycle.
        sc.stallSeconds = c.block ? 0.2 : 30;
        sc.stopAfterCycles = c.stopAfterCycles;
        Supervisor* sup = new Supervisor(sc);
        gKeptSupervisors[&c - cases] = sup;
        ASSERT_TRUE(sup->ok()) << sup->lastError();
        Seen atStop;
        SnapshotConsumer last;
        last.consume = record;
        last.context = &atStop;
        last.atStop = true;
        ASSERT_EQ(sup->addConsumer(last), 1);

        QuietFd1 quiet;
        link->run();
        const SupervisorStop why = sup->run();
        if (c.block) {
            // The cycle thread is in the transfer, holding the link. Let it go
            // on, and take the link for good once it is let go.
            breaker->release();
            link->transmitMutexLock();
        }
        quiet.restore();
        EXPECT_EQ(why, c.expected) << supervisorStopName(why);
        const TransmitStats& st = link->stats;
        if (c.block) {
            EXPECT_TRUE(atStop.cycles.empty()) << "no final snapshot without the link";
            EXPECT_EQ(st.transferErrors[STAT_MANAGEMENT] + st.transferErrors[STAT_DATA], 0u);
            continue;
        }
        ASSERT_EQ(atStop.cycles.size(), 1u);
        const LinkSnapshot& snap = sup->lastSnapshot();
        EXPECT_TRUE(snap.final);
        EXPECT_EQ(snap.cycles, st.cycles) << "the supervisor holds the link";
        EXPECT_EQ(snap.stats.lastTransferErrno, c.err);
        EXPECT_GT(snap.stats.transferErrors[STAT_MANAGEMENT], 0u);
        EXPECT_GT(snap.stats.transferErrors[STAT_DATA], 0u);
        if (c.expected == STOP_DEVICE_GONE) {
            EXPECT_GE(snap.stats.transferErrorRun, c.limit ? c.limit : 1u);
        } else {
            EXPECT_LE(snap.stats.transferErrorRun, 1u);
            // Right after the mark's cycle, or, when this thread did not get
            // to ask for the link within it (a loaded machine), at a later
            // boundary; never before.
            EXPECT_GE(snap.cycles, c.stopAfterCycles);
        }
    }
}

// The lines the run ends with: the errno that says the device is gone, or the
// failures in a row with the last errno; the stalled cycle.
TEST(DeviceFailure, LinesNameTheDeviceAndTheCause)
{
    struct Case {
        int err;
        uint32_t run;
        const char* cause;
    };
    const Case cases[] = {
        { ENOTCONN, 2, "ENOTCONN (Transport endpoint is not connected)" },
        { ENODEV, 1, "ENODEV (No such device)" },
        { EIO, 100, "100 transfers failed in a row, the last with EIO (Input/output error)" },
    };
    for (const Case& c : cases) {
        LinkSnapshot* snap = new LinkSnapshot();
        snap->stats.cycles = 1234;
        snap->elapsedSeconds = 3.5;
        snap->stats.lastTransferErrno = c.err;
        snap->stats.transferErrorRun = c.run;
        EXPECT_EQ(deviceGoneLine("/dev/spidev1.0", *snap),
            std::string("vexa-link: SPI device /dev/spidev1.0 is gone: ") + c.cause
                + "; stopped after 1234 cycles in 3.50 s\n");
        delete snap;
    }
    EXPECT_EQ(transferErrnoText(0), "none");
    EXPECT_EQ(stallLine(77, 2.0),
        "vexa-link: the link has stalled: cycle 77 has not ended in 2.0 s (a transfer that "
        "does not return, or the link's output blocked)\n");
}

// The station enable gates every source: 0 sends 0 to every PCS in service
// and every PCS a source set, the command line's included; an enable other
// than 0/1 is refused; 1 sends the sources' set points again.
TEST(Supervisor, StationEnableGatesEverySource)
{
    ECatMain* station = new ECatMain();
    ASSERT_EQ(station->loadConfig(kScripted.c_str()), 1);
    sECatData* d = station->getData();
    SimConfig cfg;
    ASSERT_EQ(simConfigFromStation(d, &cfg), 1);
    SimCoprocessor* sim = new SimCoprocessor(cfg);
    Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);
    SupervisorConfig sc;
    sc.link = link;
    sc.station = station;
    sc.stationEnable = 0; // a master is to enable the station
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();
    static SetPointRequest line;
    line.source = SET_FROM_COMMAND_LINE;
    ASSERT_GT(setPointEveryPcs(d, 100, 20, &line), 0);
    ASSERT_EQ(sup->submit(&line), 1);
    QuietFd1 quiet;
    link->run();
    std::thread supervising([&] { sup->run(); });
    EXPECT_EQ(sup->waitWrite(line, 30), 1);

    static SetPointRequest ctl;
    ctl.count = 0;
    ctl.controls = SET_CONTROL_ENABLE;
    ctl.source = SET_FROM_ENABLE;
    ctl.enable = 2;
    ASSERT_EQ(sup->submit(&ctl), 1);
    EXPECT_EQ(sup->waitWrite(ctl, 30), -1);
    EXPECT_EQ(ctl.refusal, SET_REFUSED_CONTROL);
    sup->requestStop();
    supervising.join();
    quiet.restore();
    // Held at 0 from the first boundary: the command line's set points wait for the enable.
    for (int j = 0; j < d->ccuIndex; j++) {
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            EXPECT_EQ(d->ccuArray[j]->sendToAo.pcs[k].active_power_settings, 0) << j << " " << k;
        }
    }
    const SnapshotSetPoints& p = sup->lastSnapshot().setPoints;
    EXPECT_TRUE(p.present);
    EXPECT_EQ(p.enable, 0);
    EXPECT_EQ(p.applied, 1u);
    EXPECT_EQ(p.refused, 1u);
    EXPECT_EQ(p.lastSource, SET_FROM_COMMAND_LINE);
}

// The share of a station set point: in proportion to each available PCS's
// headroom in the direction asked, what rounding leaves to the first ones,
// at most each one's limit; PCS not available take nothing.
TEST(Dispatch, ShareByHeadroom)
{
    const auto pcs = [](int16_t para_min, int16_t para_max, int16_t para_q, bool para_available) {
        DispatchPcs p;
        p.inService = true;
        p.current = para_available;
        p.available = para_available;
        p.limit = { para_min, para_max, para_q };
        return p;
    };
    struct Case {
        const char* what;
        std::vector<DispatchPcs> pcs;
        int32_t total;
        bool reactive;
        std::vector<int16_t> shares;
        int32_t given;
    };
    const Case cases[] = {
        { "equal limits", { pcs(-250, 250, 125, true), pcs(-250, 250, 125, true) }, 300, false, { 150, 150 }, 300 },
        { "by discharge limit", { pcs(-250, 100, 125, true), pcs(-250, 300, 125, true) }, 200, false, { 50, 150 },
            200 },
        { "by charge limit", { pcs(-100, 250, 125, true), pcs(-300, 250, 125, true) }, -200, false, { -50, -150 },
            -200 },
        { "rounding to the first", { pcs(-250, 250, 125, true), pcs(-250, 250, 125, true), pcs(-250, 250, 125, true) },
            100, false, { 34, 33, 33 }, 100 },
        { "one not available", { pcs(-250, 250, 125, true), pcs(-250, 250, 125, false), pcs(-250, 250, 125, true) },
            300, false, { 150, 0, 150 }, 300 },
        { "beyond them: each at its limit", { pcs(-250, 100, 125, true), pcs(-250, 250, 125, true) }, 500, false,
            { 100, 250 }, 350 },
        { "none available", { pcs(-250, 250, 125, false) }, 100, false, { 0 }, 0 },
        { "reactive by rating", { pcs(-250, 250, 50, true), pcs(-250, 250, 150, true) }, -100, true, { -25, -75 },
            -100 },
        { "zero", { pcs(-250, 250, 125, true), pcs(-250, 250, 125, true) }, 0, false, { 0, 0 }, 0 },
    };
    for (const Case& c : cases) {
        std::vector<int16_t> out(c.pcs.size(), 99);
        EXPECT_EQ(dispatchShare(c.total, c.reactive, c.pcs.data(), static_cast<int>(c.pcs.size()), out.data()), c.given)
            << c.what;
        EXPECT_EQ(out, c.shares) << c.what;
    }
    StationTotals t;
    const DispatchPcs list[] = { pcs(-250, 100, 125, true), pcs(-200, 250, 125, false) };
    dispatchTotals(list, 2, &t);
    EXPECT_EQ(t.pcsInService, 2);
    EXPECT_EQ(t.pcsAvailable, 1);
    EXPECT_EQ(t.availableDischarge, 100);
    EXPECT_EQ(t.availableCharge, 250);
    EXPECT_EQ(t.availableReactive, 125);
}

// The copy's node-table lookup: a record is listed by its address and type,
// with the status word of the first entry that lists it.
TEST(Snapshot, RecordsFoundInTheNodeTableByAddressAndType)
{
    auto station = std::make_unique<ECatMain>();
    ASSERT_EQ(station->loadConfig(kStation.c_str()), 1);
    sECatData* d = station->getData();
    ASSERT_GE(d->eauIndex, 2);
    ASSERT_GE(d->ccuIndex, 3);
    auto link = std::make_unique<Transmit>(nullptr, station.get());
    for (NetNode& n : d->netNode) {
        n = { NODE_ADDRESS_EMPTY, NODE_ADDRESS_EMPTY, NODE_ADDRESS_EMPTY };
    }
    const uint16_t eau0 = d->eauArray[0]->address;
    const uint16_t ccu0 = d->ccuArray[0]->cfg.address;
    const uint16_t ccu1 = d->ccuArray[1]->cfg.address;
    const uint16_t ccu2 = d->ccuArray[2]->cfg.address;
    d->netNode[9] = { eau0, NODE_TYPE_EAU, 7 };
    d->netNode[NET_NODE_MAX - 1] = { eau0, NODE_TYPE_EAU, 9 }; // a second entry: the first stands
    d->netNode[3] = { ccu1, NODE_TYPE_CCU, 4 };
    d->netNode[4] = { ccu0, NODE_TYPE_EAU, 5 }; // the CCU's address, an EAU's type
    d->netNode[0] = { 0x7777, NODE_TYPE_CCU, 6 }; // a node the station does not know
    d->netNode[1] = { ccu2, 0x0042, 2 }; // another type
    d->netNode[2] = { ccu2, NODE_TYPE_CCU, 3 };

    auto snap = std::make_unique<LinkSnapshot>();
    takeLinkSnapshot(link.get(), station.get(), snap.get());
    ASSERT_EQ(snap->eauCount, d->eauIndex);
    EXPECT_TRUE(snap->eau[0].listed);
    EXPECT_EQ(snap->eau[0].nodeStatus, 7);
    EXPECT_FALSE(snap->eau[1].listed);
    EXPECT_EQ(snap->eau[1].nodeStatus, 0);
    EXPECT_FALSE(snap->ccu[0].listed);
    EXPECT_EQ(snap->ccu[0].nodeStatus, 0);
    EXPECT_TRUE(snap->ccu[1].listed);
    EXPECT_EQ(snap->ccu[1].nodeStatus, 4);
    EXPECT_TRUE(snap->ccu[2].listed);
    EXPECT_EQ(snap->ccu[2].nodeStatus, 3);
}

// The acceptance rule, each step in its order, over a picture of two CCUs
// (the second's data not current) whose PCS take -250..100 kW and 125 kvar,
// and a station range of -500..200 kW, 250 kvar.
TEST(SetPointRule, EachStepInItsOrder)
{
    static SetPointPicture pic;
    pic.judged = true;
    pic.carries = true;
    pic.ccuCount = 2;
    for (int j = 0; j < 2; j++) {
        pic.ccuRecord[j] = true;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            DispatchPcs& p = pic.pcs[j * CCU_PCS_NUMBER + k];
            p.inService = true;
            p.current = j == 0;
            p.limit = { -250, 100, 125 };
        }
    }
    pic.totals.availableCharge = 500;
    pic.totals.availableDischarge = 200;
    pic.totals.availableReactive = 250;
    struct Case {
        const char* what;
        bool carries;
        int source;
        std::vector<SetPoint> points;
        unsigned controls;
        int enable, mode, p, q;
        int refusal, badIndex;
    };
    const unsigned P = SET_CONTROL_STATION_P, Q = SET_CONTROL_STATION_Q;
    const Case cases[] = {
        { "within", true, SET_FROM_MASTER, { point(0, 1, SET_ACTIVE, 100, 0) }, 0, 0, 0, 0, 0, SET_REFUSED_NONE, -1 },
        { "link down", false, SET_FROM_MASTER, { point(0, 1, SET_ACTIVE, 1, 0) }, 0, 0, 0, 0, 0, SET_REFUSED_LINK, -1 },
        { "link down, station P", false, SET_FROM_MQTT, {}, P, 0, 0, 1, 0, SET_REFUSED_LINK, -1 },
        { "link down, the enable", false, SET_FROM_ENABLE, {}, SET_CONTROL_ENABLE, 1, 0, 0, 0, SET_REFUSED_NONE, -1 },
        { "link down, the watchdog's 0", false, SET_FROM_FALLBACK, { point(1, 0, SET_ACTIVE | SET_REACTIVE, 0, 0) },
            SET_CONTROL_ENABLE | P | Q, 0, 0, 0, 0, SET_REFUSED_NONE, -1 },
        { "no such CCU, before the stale one", true, SET_FROM_MASTER,
            { point(1, 0, SET_ACTIVE, 1, 0), point(2, 0, SET_ACTIVE, 1, 0) }, 0, 0, 0, 0, 0, SET_REFUSED_NO_CCU, 1 },
        { "no such PCS", true, SET_FROM_MASTER, { point(0, 4, SET_ACTIVE, 1, 0) }, 0, 0, 0, 0, 0, SET_REFUSED_NO_PCS,
            0 },
        { "no field", true, SET_FROM_MASTER, { point(0, 0, 0, 1, 0) }, 0, 0, 0, 0, 0, SET_REFUSED_FIELDS, 0 },
        { "stale, before its limits", true, SET_FROM_MQTT,
            { point(0, 0, SET_ACTIVE, 101, 0), point(1, 2, SET_REACTIVE, 0, 1) }, 0, 0, 0, 0, 0, SET_REFUSED_STALE, 1 },
        { "enable 2", true, SET_FROM_ENABLE, { point(0, 0, SET_ACTIVE, 101, 0) }, SET_CONTROL_ENABLE, 2, 0, 0, 0,
            SET_REFUSED_CONTROL, -1 },
        { "mode 2", true, SET_FROM_MASTER, {}, SET_CONTROL_MODE, 0, 2, 0, 0, SET_REFUSED_CONTROL, -1 },
        { "active beyond", true, SET_FROM_MASTER, { point(0, 3, SET_ACTIVE, 101, 0) }, 0, 0, 0, 0, 0,
            SET_REFUSED_ACTIVE, 0 },
        { "reactive beyond", true, SET_FROM_MASTER, { point(0, 3, SET_REACTIVE, 0, -126) }, 0, 0, 0, 0, 0,
            SET_REFUSED_REACTIVE, 0 },
        { "station P beyond", true, SET_FROM_MASTER, {}, P, 0, 0, -501, 0, SET_REFUSED_STATION_ACTIVE, -1 },
        { "station P alone: its Q not judged", true, SET_FROM_MASTER, {}, P, 0, 0, 200, 9999, SET_REFUSED_NONE, -1 },
        { "station Q alone: its P not judged", true, SET_FROM_MQTT, {}, Q, 0, 0, 9999, -250, SET_REFUSED_NONE, -1 },
        { "station Q beyond", true, SET_FROM_MQTT, {}, Q, 0, 0, 0, 251, SET_REFUSED_STATION_REACTIVE, -1 },
    };
    static SetPointRequest r;
    for (const Case& c : cases) {
        pic.carries = c.carries;
        r.source = c.source;
        r.count = static_cast<int>(c.points.size());
        for (int i = 0; i < r.count; i++) {
            r.points[i] = c.points[i];
        }
        r.controls = c.controls;
        r.enable = c.enable;
        r.mode = c.mode;
        r.stationActive = c.p;
        r.stationReactive = c.q;
        EXPECT_EQ(setPointAccept(pic, &r), c.refusal) << c.what;
        EXPECT_EQ(r.refusal, c.refusal) << c.what;
        EXPECT_EQ(r.badIndex, c.badIndex) << c.what;
    }
    // What the refusal names, for its line.
    r.count = 0;
    r.controls = P;
    r.stationActive = 201;
    pic.carries = true;
    ASSERT_EQ(setPointAccept(pic, &r), SET_REFUSED_STATION_ACTIVE);
    char why[160];
    setPointRefusalText(r, why, sizeof why);
    EXPECT_STREQ(why, "station active 201 kW outside what the available PCS take, -500..200");
    // Without link health nothing says whether the link carries or the data
    // is current: only the names and the limits are judged.
    pic.judged = false;
    pic.carries = false;
    r.count = 1;
    r.controls = 0;
    r.points[0] = point(1, 0, SET_ACTIVE, 100, 0);
    EXPECT_EQ(setPointAccept(pic, &r), SET_REFUSED_NONE);
    r.points[0].active = 101;
    EXPECT_EQ(setPointAccept(pic, &r), SET_REFUSED_ACTIVE);
    // The picture of nothing: no set point before the first snapshot.
    static SetPointPicture none;
    EXPECT_EQ(setPointAccept(none, &r), SET_REFUSED_LINK);
}

// The picture of a snapshot: the link's state and each CCU's quality from
// link health, the limits from the records, the totals as the snapshot has them.
TEST(SetPointRule, PictureOfASnapshot)
{
    static LinkSnapshot s;
    s.ccuCount = 2;
    for (int j = 0; j < 2; j++) {
        memset(&s.ccu[j].record, 0, sizeof s.ccu[j].record);
        s.ccu[j].stale = j == 1;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            s.ccu[j].record.cfg.pcs_enable[k] = 1;
            s.ccu[j].record.recvFromAi.pcs[k].max_chargable_power = 100;
            s.ccu[j].record.recvFromAi.pcs[k].max_dischargable_power = 40;
        }
    }
    static SetPointPicture pic;
    setPointPictureFill(s, nullptr, 250, 125, &pic);
    EXPECT_FALSE(pic.judged); // no link health
    EXPECT_FALSE(pic.pcs[0].current);
    s.health.present = true;
    s.health.state = LINK_DEGRADED;
    s.setPoints.present = true;
    s.setPoints.mode = DISPATCH_STATION;
    s.setPoints.totals.availableDischarge = 4321;
    setPointPictureFill(s, nullptr, 250, 125, &pic);
    EXPECT_TRUE(pic.judged);
    EXPECT_TRUE(pic.carries);
    EXPECT_EQ(pic.ccuCount, 2);
    EXPECT_TRUE(pic.pcs[3].current);
    EXPECT_FALSE(pic.pcs[4].current);
    EXPECT_EQ(pic.pcs[4].limit.activeMin, -250);
    EXPECT_EQ(pic.pcs[4].limit.activeMax, 100);
    EXPECT_EQ(pic.pcs[4].limit.reactiveMax, 125);
    EXPECT_EQ(pic.totals.availableDischarge, 4321);
    EXPECT_EQ(pic.mode, DISPATCH_STATION);
    for (LinkState st : { LINK_STARTING, LINK_DOWN, LINK_STOPPED }) {
        s.health.state = st;
        setPointPictureFill(s, nullptr, 250, 125, &pic);
        EXPECT_FALSE(pic.carries) << int(st);
    }
}

namespace {

// Link health's verdict, as a stand-in: the link up, every CCU current.
void upAndCurrent(void*, LinkSnapshot* para_snap)
{
    para_snap->health.present = true;
    para_snap->health.state = LINK_UP;
    for (int j = 0; j < para_snap->ccuCount; j++) {
        para_snap->ccu[j].stale = false;
    }
}

// A source's own record of what came back to it.
struct Heard {
    std::mutex mutex;
    std::vector<int> results;
};

void heard(void* para_ctx, SetPointRequest* para_req)
{
    Heard* h = static_cast<Heard*>(para_ctx);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->results.push_back(para_req->result.load());
}

} // namespace

// Two sources, each with its pool, on one supervisor: each result comes back
// to the source that sent it; the station P and Q are each their own, so
// one source's P leaves the other's Q as it set it (the master's P, the
// fleet's Q, the master's P again: the fleet's Q stays).
TEST(SetPointPool, TwoSourcesEachHalfOfTheStationSetPointItsOwn)
{
    ECatMain* station = new ECatMain();
    ASSERT_EQ(station->loadConfig(kScripted.c_str()), 1);
    SimConfig cfg;
    ASSERT_EQ(simConfigFromStation(station->getData(), &cfg), 1);
    SimCoprocessor* sim = new SimCoprocessor(cfg);
    Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);
    SupervisorConfig sc;
    sc.link = link;
    sc.station = station;
    sc.extra[0].derive = upAndCurrent;
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();
    static Seen seen;
    SnapshotConsumer c;
    c.consume = record;
    c.context = &seen;
    c.everyCycles = 1;
    ASSERT_EQ(sup->addConsumer(c), 1);
    static Heard master, fleet;
    static SetPointPool masterPool(2, heard, &master);
    static SetPointPool fleetPool(1, heard, &fleet);
    masterPool.bind(sup);
    fleetPool.bind(sup);

    // Lent, given back, lent again; none left: null.
    SetPointRequest* a = fleetPool.acquire(SET_FROM_MQTT);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(fleetPool.acquire(SET_FROM_MQTT), nullptr);
    fleetPool.release(a);
    EXPECT_EQ(fleetPool.busy(), 0);

    QuietFd1 quiet;
    link->run();
    std::thread supervising([&] { sup->run(); });
    for (int i = 0; i < 30000 && seen.count.load(std::memory_order_acquire) < 2; i++) {
        usleep(1000); // the stand-in's verdict in a snapshot: the rule judges by it
    }
    const auto send = [&](SetPointPool& para_pool, int para_source, unsigned para_controls, int para_p, int para_q) {
        // The last one's completion may still be on its way back to the pool.
        SetPointRequest* r = nullptr;
        for (int i = 0; i < 5000 && !(r = para_pool.acquire(para_source)); i++) {
            usleep(1000);
        }
        EXPECT_NE(r, nullptr);
        if (!r) {
            return 0;
        }
        r->controls = para_controls;
        r->mode = DISPATCH_STATION;
        r->stationActive = para_p;
        r->stationReactive = para_q;
        EXPECT_EQ(para_pool.submit(r), 1);
        return sup->waitWrite(*r, 30);
    };
    EXPECT_EQ(send(masterPool, SET_FROM_MASTER, SET_CONTROL_MODE | SET_CONTROL_STATION_P, 300, 11), 1);
    EXPECT_EQ(send(fleetPool, SET_FROM_MQTT, SET_CONTROL_STATION_Q, 22, -40), 1);
    EXPECT_EQ(send(masterPool, SET_FROM_MASTER, SET_CONTROL_STATION_P, 120, 11), 1);
    // Refused by the rule at the boundary: the result comes back refused.
    EXPECT_EQ(send(fleetPool, SET_FROM_MQTT, SET_CONTROL_STATION_Q, 0, 1000000), -1);
    sup->requestStop();
    supervising.join();
    quiet.restore();
    const SnapshotSetPoints& p = sup->lastSnapshot().setPoints;
    EXPECT_EQ(p.mode, DISPATCH_STATION);
    EXPECT_EQ(p.stationActive, 120);
    EXPECT_EQ(p.stationReactive, -40);
    EXPECT_EQ(p.applied, 3u);
    EXPECT_EQ(p.refused, 1u);
    EXPECT_EQ(master.results, (std::vector<int> { 1, 1 }));
    EXPECT_EQ(fleet.results, (std::vector<int> { 1, -1 }));
    EXPECT_EQ(masterPool.busy(), 0);
    EXPECT_EQ(fleetPool.busy(), 0);
}

// Local (the control step's remote/local switch) refuses every remote
// source, first; the control step's commands need the control step, a
// known bit or command, and a link that carries data for a wave start.
TEST(SetPointRule, LocalAndTheControlStepsCommands)
{
    static SetPointPicture pic;
    pic.judged = true;
    pic.carries = true;
    pic.ccuCount = 1;
    pic.ccuRecord[0] = true;
    pic.pcs[0].inService = true;
    pic.pcs[0].current = true;
    pic.pcs[0].limit = { -250, 100, 125 };
    struct Case {
        const char* what;
        bool local, control, carries;
        int source;
        bool point; // a set point of PCS 0 within its limits
        unsigned controls;
        uint8_t mask;
        int wave;
        int refusal;
    };
    const unsigned F = SET_CONTROL_FUNCTIONS, W = SET_CONTROL_WAVE;
    const Case cases[] = {
        { "local: a master", true, true, true, SET_FROM_MASTER, true, 0, 0, 0, SET_REFUSED_LOCAL },
        { "local: a master's enable", true, true, true, SET_FROM_ENABLE, false, SET_CONTROL_ENABLE, 0, 0,
            SET_REFUSED_LOCAL },
        { "local: an MQTT command", true, true, true, SET_FROM_MQTT, false, F, SET_FUNCTION_FFR, 0, SET_REFUSED_LOCAL },
        { "local, the link down: local first", true, true, false, SET_FROM_MQTT, true, 0, 0, 0, SET_REFUSED_LOCAL },
        { "local: the command line", true, true, true, SET_FROM_COMMAND_LINE, true, 0, 0, 0, SET_REFUSED_NONE },
        { "local: the watchdog's safe state", true, true, true, SET_FROM_FALLBACK, true, SET_CONTROL_ENABLE, 0, 0,
            SET_REFUSED_NONE },
        { "remote: a master", false, true, true, SET_FROM_MASTER, true, 0, 0, 0, SET_REFUSED_NONE },
        { "an enable", false, true, true, SET_FROM_MQTT, false, F, SET_FUNCTION_FVR | SET_FUNCTION_CCS, 0,
            SET_REFUSED_NONE },
        { "no enable bit", false, true, true, SET_FROM_MQTT, false, F, 0, 0, SET_REFUSED_CONTROL },
        { "an unknown enable bit", false, true, true, SET_FROM_MQTT, false, F, 16, 0, SET_REFUSED_CONTROL },
        { "an unknown wave command", false, true, true, SET_FROM_MQTT, false, W, 0, 4, SET_REFUSED_CONTROL },
        { "no control step", false, false, true, SET_FROM_MQTT, false, F, SET_FUNCTION_FFR, 0, SET_REFUSED_NO_CONTROL },
        { "a wave start, the link down", false, true, false, SET_FROM_MQTT, false, W, 0, SET_WAVE_START_FFR,
            SET_REFUSED_LINK },
        { "a wave stop, the link down", false, true, false, SET_FROM_MQTT, false, W, 0, SET_WAVE_STOP,
            SET_REFUSED_NONE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pic.local = c.local;
        pic.control = c.control;
        pic.carries = c.carries;
        static SetPointRequest r;
        r.source = c.source;
        r.count = c.point ? 1 : 0;
        r.points[0] = point(0, 0, SET_ACTIVE, 50, 0);
        r.controls = c.controls;
        r.enable = 1;
        r.functionMask = c.mask;
        r.functionEnable = c.mask;
        r.wave = c.wave;
        EXPECT_EQ(setPointAccept(pic, &r), c.refusal);
        EXPECT_EQ(r.refusal, c.refusal);
    }
}
