// The supervisor on a real cycle thread over the simulated co-processor:
// snapshots handed to consumers at cycle boundaries, writes from another
// thread applied whole or not at all, and the stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ECatMain.h"
#include "SimCoprocessor.h"
#include "Spi.h"
#include "Transmit.h"
#include "supervisor.h"

namespace {

const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";

struct Seen {
    std::vector<uint64_t> cycles;   // of every snapshot, in order
    std::vector<bool> finals;
};

void record(void* para_ctx, const LinkSnapshot& para_snap)
{
    Seen* seen = static_cast<Seen*>(para_ctx);
    seen->cycles.push_back(para_snap.cycles);
    seen->finals.push_back(para_snap.final);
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
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();
    Seen everyCycle, atStop;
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
    WriteRequest good;
    good.count = 2;
    good.writes[0].ccu = 1;
    good.writes[0].pcs = 2;
    good.writes[0].active = 77;
    good.writes[0].reactive = -5;
    good.writes[1].ccu = 2;
    good.writes[1].pcs = 0;
    good.writes[1].fields = SET_ACTIVE;
    good.writes[1].active = 33;
    const int goodQueued = sup->submit(&good);
    const int goodResult = sup->waitWrite(good, 30);

    // One bad write refuses the whole request: the good one with it is not applied.
    WriteRequest bad;
    bad.count = 2;
    bad.writes[0].ccu = 0;
    bad.writes[0].active = 11;
    bad.writes[1].ccu = 99;
    const int badQueued = sup->submit(&bad);
    const int badResult = sup->waitWrite(bad, 30);
    WriteRequest empty;
    const int emptyQueued = sup->submit(&empty);

    // The good write reaches the wire: the simulated PCS receives it.
    const uint16_t ccu1 = d->ccuArray[1]->cfg.address;
    SimPcsState p;
    bool arrived = false;
    for (int i = 0; i < 20000 && !arrived; i++) {
        arrived = sim->pcsState(ccu1, 2, &p) == 1 && p.setActive == 77 && p.setReactive == -5;
        if (!arrived) {
            usleep(1000);
        }
    }
    // A few snapshots before the stop.
    for (int i = 0; i < 20000 && link->cycleRunning() < good.appliedAfterCycle + 5; i++) {
        usleep(1000);
    }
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
    EXPECT_FALSE(last.sim.present); // no extra filled in
    ASSERT_EQ(last.ccuCount, d->ccuIndex);
    EXPECT_EQ(last.ccu[1].address, ccu1);
    EXPECT_TRUE(last.ccu[1].listed);
    EXPECT_EQ(last.ccu[1].record.recvFromAo.pcs[2].active_power_settings, 77);
    EXPECT_EQ(last.manage.nodeNumber, d->eauIndex + d->ccuIndex);
    EXPECT_GT(last.monotonicNs, 0);
    // Stopped: nothing more is taken.
    WriteRequest late;
    late.count = 1;
    EXPECT_EQ(sup->submit(&late), -1);
}
