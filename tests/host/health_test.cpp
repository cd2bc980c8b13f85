// Link health on made-up snapshots: the states and when they change, node
// ages and staleness, the events and their order; the status-bit tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <vexa/eau.h>
#include <vexa/event_log.h>
#include <vexa/link_health.h>
#include <vexa/status_bits.h>

#include "scratch.h"

namespace {

// Feeds hand-built snapshots to LinkHealth and compares what it writes back, and the events it
// raises, with tables of expected results. station() makes the starting snapshot; each step
// changes a few inputs, calls fill and reads the state, ages and alarms from the same object.
// LinkHealth remembers earlier fills, so the steps of a table only make sense in order. Where the
// log file is checked, finish, flush and drain come before it is read. The remaining tests compare
// the status-bit tables with the record's bit fields and the log's two sinks with each other.
std::vector<std::string> lines(const std::string& path)
{
    // A file that cannot be opened gives an empty list, which the callers' size checks then
    // report.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// One station EAU (address 1) and one CCU (address 101), both listed.
std::unique_ptr<LinkSnapshot> station()
{
    auto s = std::make_unique<LinkSnapshot>();
    s->eauCount = 1;
    s->ccuCount = 1;
    s->eau[0].address = 1;
    s->ccu[0].address = 101;
    s->eau[0].listed = s->ccu[0].listed = true;
    // Every slot is marked empty first, so that only the two nodes entered below count as listed
    // on the bus.
    for (NetNode& n : s->manage.netNode) {
        n = { NODE_ADDRESS_EMPTY, 0, 0 };
    }
    s->manage.netNode[0] = { 1, NODE_TYPE_EAU, 8 };
    s->manage.netNode[1] = { 101, NODE_TYPE_CCU, 8 };
    // The test of a link that never came up sets this back to 0.
    s->stats.framesAccepted[STAT_MANAGEMENT] = 1;
    return s;
}

} // namespace

TEST(LinkHealth, StatesAgesAndEventsFollowTheStatistics)
{
    Scratch dir("health");
    const std::string path = dir.path("events.log");
    EventLog log;
    ASSERT_EQ(log.open(path.c_str()), 1);
    LinkHealthConfig cfg;
    // The limit is inclusive: at cycle 40 with the last data in cycle 20 the difference is exactly
    // 20, and the link is down.
    cfg.downAfterCycles = 20;
    // The refusal is seen at cycle 10, so cycles 15 and 20 are still inside the window, and cycle
    // 45, 35 later, is outside it and up again.
    cfg.degradedWindowCycles = 30;
    cfg.rejectionSummarySeconds = 1e9; // only the closing summary
    cfg.events = &log;
    LinkHealth health(cfg);
    auto s = station();

    struct Step {
        uint64_t cycles, lastData, refused;
        bool eauListed;
        uint16_t pcsStatus;
        bool stranger;
        LinkState state;
        uint64_t eauAge;
        bool eauStale;
    };
    const uint64_t never = SNAPSHOT_AGE_NEVER;
    // At cycle 15 the link has fresh data, but the EAU is not listed, so its age still counts from
    // cycle 9, the last data while it was listed: 15 - 9 = 6.
    const std::vector<Step> steps = {
        { 5, 0, 0, true, 0x0001, false, LINK_STARTING, never, true }, // no data yet
        { 6, 6, 0, true, 0x0001, false, LINK_UP, 0, false },
        { 10, 9, 1, true, 0x0001, false, LINK_DEGRADED, 1, false }, // a reply refused
        { 15, 15, 1, false, 0x0001, false, LINK_DEGRADED, 6, true }, // the EAU left: stale, data of cycle 9
        { 20, 20, 1, true, 0x0001, true, LINK_DEGRADED, 0, false }, // back; a node the station lacks
        { 40, 20, 1, true, 0x0001, true, LINK_DOWN, 20, true }, // 20 cycles without data
        { 45, 45, 1, true, 0x0011, false, LINK_UP, 0, false }, // 35 cycles since the refusal; PCS fault
        { 50, 50, 1, true, 0x0001, false, LINK_UP, 0, false }, // cleared
    };
    for (const Step& st : steps) {
        s->cycles = s->stats.cycles = st.cycles;
        s->stats.lastDataCycle = st.lastData;
        // A running total, not a count per step: only the rise from 0 to 1 at cycle 10 is a new
        // refusal, and the 1 in later rows must not renew the degraded state.
        s->stats.rejected[STAT_DATA][STAT_CRC] = st.refused;
        s->eau[0].listed = st.eauListed;
        // Index 1 here is "PCS 2" in the events, which count from one.
        s->ccu[0].record.recvFromAi.pcs[1].status = st.pcsStatus;
        // Address 9 is not one of the station's nodes. It stays listed at cycles 20 and 40, yet
        // the events expect it to be told once only.
        s->manage.netNode[2] = st.stranger ? NetNode { 9, NODE_TYPE_EAU, 8 } : NetNode { NODE_ADDRESS_EMPTY, 0, 0 };
        // The seconds follow the cycle and the 5000000 ns show up as .005, so cycle 6 is stamped
        // 22:13:26.005Z.
        s->wall = { 1700000000 + static_cast<time_t>(st.cycles), 5000000 };
        health.fill(s.get());
        SCOPED_TRACE("cycle " + std::to_string(st.cycles));
        EXPECT_TRUE(s->health.present);
        EXPECT_EQ(s->health.state, st.state);
        EXPECT_EQ(s->eau[0].ageCycles, st.eauAge);
        EXPECT_EQ(s->eau[0].stale, st.eauStale);
        // The EAU counts as present unless it is stale; the CCU, listed in every step, unless the
        // link is down or has had no data yet. At cycle 15 that makes 0 + 1.
        EXPECT_EQ(
            s->health.nodesPresent, (st.eauStale ? 0u : 1u) + (st.state == LINK_DOWN || st.lastData == 0 ? 0u : 1u));
    }
    // The step at cycle 50 is up as well, and staying in a state must not move its start.
    EXPECT_EQ(s->health.sinceCycle, 45u);
    // Writes the closing summary of rejections, the last line expected, so it has to come before
    // the flush and the drain.
    health.finish(*s);
    log.flush();
    log.drain();

    // cycle, severity, the start of the text
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        { "6", "info", "link up: data replies accepted; was starting" },
        { "10", "warning", "link degraded: " },
        { "15", "warning", "node EAU 1 left the bus (data of cycle 9 kept, stale)" },
        { "20", "info", "node EAU 1 returned to the bus" },
        { "20", "warning", "node 9 type 0x0109 listed, an EAU the station does not know" },
        { "40", "error", "link down: no data reply accepted for 20 cycles, the last in cycle 20; was degraded" },
        { "45", "info", "link up: " },
        { "45", "warning", "pcs CCU-101 PCS 2 status 0x0011 running,fault (was 0x0001 running)" },
        { "50", "info", "pcs CCU-101 PCS 2 status 0x0001 running (was 0x0011 running,fault)" },
        { "50", "info", "rejections: 1 in " },
    };
    const std::vector<std::string> got = lines(path);
    // ASSERT, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); i++) {
        std::istringstream is(got[i]);
        std::string time, cycle, severity;
        is >> time >> cycle >> severity;
        EXPECT_EQ(time.size(), 24u) << got[i]; // 2023-11-14T22:13:26.005Z
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_EQ(time.substr(19, 4), ".005") << got[i];
        EXPECT_EQ(cycle, std::get<0>(want[i])) << got[i];
        EXPECT_EQ(severity, std::get<1>(want[i])) << got[i];
        // The text must start right after the fields: 24 characters of time and a space make 25,
        // then the cycle, a space, the severity and a space. For "6 info" that is 25 + 1 + 1 + 4 +
        // 1 = 32.
        EXPECT_EQ(got[i].find(std::get<2>(want[i])), 25 + cycle.size() + 1 + severity.size() + 1) << got[i];
    }
    EXPECT_NE(got.back().find("data crc 1"), std::string::npos) << got.back();
    char why[200];
    health.whyNotUp(*s, why, sizeof why);
    // An up link has nothing to explain, so the text is empty.
    EXPECT_STREQ(why, "");
}

// Pins the edge of downAfterCycles with no data at all: cycle 19 is still starting, cycle 20 is
// down. With no last data cycle to count from, the limit runs from cycle 0.
TEST(LinkHealth, ALinkThatNeverCameUpIsDownAfterItsCycles)
{
    EventLog log; // standard error
    LinkHealthConfig cfg;
    cfg.downAfterCycles = 20;
    cfg.events = &log;
    LinkHealth health(cfg);
    auto s = station();
    s->stats.framesAccepted[STAT_MANAGEMENT] = 0;
    s->cycles = s->stats.cycles = 19;
    health.fill(s.get());
    EXPECT_EQ(s->health.state, LINK_STARTING);
    s->cycles = s->stats.cycles = 20;
    health.fill(s.get());
    EXPECT_EQ(s->health.state, LINK_DOWN);
    EXPECT_TRUE(s->eau[0].stale);
    // A node that never had data has no age: the marker is expected here, not 20.
    EXPECT_EQ(s->eau[0].ageCycles, SNAPSHOT_AGE_NEVER);
    char why[200];
    health.whyNotUp(*s, why, sizeof why);
    EXPECT_STREQ(why, "the link never came up: no data reply accepted in 20 cycles");
    char line[EVENT_LINE_MAX];
    // The error can be taken without a flush or a drain first, and only once: the second call
    // below finds nothing.
    EXPECT_TRUE(log.takeSevere(line, sizeof line));
    // The words differ from those for a link that was up before, which name the last cycle with
    // data.
    EXPECT_NE(
        std::string(line).find(" 20 error link down: no data reply accepted in the first 20 cycles"), std::string::npos)
        << line;
    EXPECT_FALSE(log.takeSevere(line, sizeof line));
}

// The state each snapshot carries: the reason, each node's quality, the
// alarms with their since, and the stop.
TEST(LinkHealth, TheStationStateNodesAlarmsAndTheStop)
{
    Scratch dir("health");
    EventLog log;
    ASSERT_EQ(log.open(dir.path("events.log").c_str()), 1);
    LinkHealthConfig cfg;
    cfg.downAfterCycles = 20;
    cfg.events = &log;
    LinkHealth health(cfg);
    auto s = station();

    // One step: the inputs first, then the state, each node's reason and the alarms they must lead
    // to.
    struct Step {
        uint64_t cycles, lastData;
        bool eauListed, final;
        uint16_t pcsStatus;
        LinkState state;
        NodeStale eau, ccu;
        std::vector<std::string> alarms; // "what since", in order
    };
    // At cycle 40 the link-down alarm comes first although it is the newest, so the list is not
    // ordered by age. The EAU keeps "not listed" as its reason while the link is down; only the
    // listed CCU changes to "link down". The alarms that go on keep their cycle 12, and all are
    // gone at cycle 41.
    const std::vector<Step> steps = {
        { 5, 0, true, false, 0x0001, LINK_STARTING, NODE_NEVER_DATA, NODE_NEVER_DATA, {} },
        { 10, 10, true, false, 0x0001, LINK_UP, NODE_FRESH, NODE_FRESH, {} },
        { 12, 12, false, false, 0x0011, LINK_UP, NODE_NOT_LISTED, NODE_FRESH, { "node-gone 12", "pcs-fault 12" } },
        { 40, 12, false, false, 0x0011, LINK_DOWN, NODE_NOT_LISTED, NODE_LINK_DOWN,
            { "link-down 40", "node-gone 12", "pcs-fault 12" } },
        { 41, 41, true, false, 0x0001, LINK_UP, NODE_FRESH, NODE_FRESH, {} },
        { 42, 42, true, true, 0x0001, LINK_STOPPED, NODE_FRESH, NODE_FRESH, {} },
    };
    for (const Step& st : steps) {
        SCOPED_TRACE("cycle " + std::to_string(st.cycles));
        s->cycles = s->stats.cycles = st.cycles;
        s->stats.lastDataCycle = st.lastData;
        s->eau[0].listed = st.eauListed;
        s->ccu[0].record.recvFromAi.pcs[2].status = st.pcsStatus;
        s->monotonicNs = static_cast<int64_t>(st.cycles) * 2000000; // a 2 ms cycle
        s->wall = { 1700000000 + static_cast<time_t>(st.cycles), 0 };
        s->final = st.final;
        health.fill(s.get());
        const SnapshotHealth& h = s->health;
        EXPECT_EQ(h.state, st.state);
        // Every state has to give a reason, up included.
        EXPECT_STRNE(h.reason, "");
        EXPECT_EQ(s->eau[0].why, st.eau);
        EXPECT_EQ(s->ccu[0].why, st.ccu);
        EXPECT_EQ(s->eau[0].stale, st.eau != NODE_FRESH);
        EXPECT_EQ(h.nodesStale, (st.eau != NODE_FRESH ? 1u : 0u) + (st.ccu != NODE_FRESH ? 1u : 0u));
        // The station has two nodes, and each is either present or stale.
        EXPECT_EQ(h.nodesPresent, 2 - h.nodesStale);
        std::vector<std::string> alarms;
        for (int k = 0; k < h.alarmCount; k++) {
            alarms.push_back(
                std::string(alarmWhatName(h.alarms[k].what)) + " " + std::to_string(h.alarms[k].sinceCycle));
            // The wall time belongs to the cycle the alarm began in, not to the current one: at
            // cycle 40 node-gone still shows 1700000012.
            EXPECT_EQ(h.alarms[k].sinceWall.tv_sec, 1700000000 + static_cast<time_t>(h.alarms[k].sinceCycle));
        }
        EXPECT_EQ(alarms, st.alarms);
    }
    // The fault names its PCS and bit; the ages count in cycles and milliseconds.
    EXPECT_EQ(s->eau[0].ageCycles, 0u);
    // The state before the stop is kept, here the up of cycle 41.
    EXPECT_EQ(s->health.stoppedFrom, LINK_UP);
    EXPECT_EQ(s->health.sinceCycle, 42u);
    // lastDataCycle stays at 42, so the ages grow to 52 - 42 = 10 cycles, which at 2 ms each is 20
    // ms.
    s->cycles = s->stats.cycles = 52;
    s->monotonicNs = 52 * 2000000;
    health.fill(s.get());
    EXPECT_EQ(s->health.state, LINK_STOPPED) << "stopped is for good";
    EXPECT_EQ(s->ccu[0].ageCycles, 10u);
    EXPECT_EQ(s->ccu[0].ageMs, 20);
}

TEST(StatusBits, TablesNameTheRecordsBits)
{
    // The EAU table's masks are the record's own bit fields.
    struct Field {
        const char* name;
        // A function and not a pointer to the member, since a bit field has no address; lambdas
        // that capture nothing convert to it.
        void (*set)(uEAUStatus*);
    };
    // Compared with the table by index, so the order must be that of kEauStatusBits.
    const Field fields[] = {
        { "power_state", [](uEAUStatus* u) { u->Bits.power_state = 1; } },
        { "err_connect", [](uEAUStatus* u) { u->Bits.err_connect = 1; } },
        { "self_test", [](uEAUStatus* u) { u->Bits.self_test = 1; } },
        { "a_pt_err", [](uEAUStatus* u) { u->Bits.a_pt_err = 1; } },
        { "b_pt_err", [](uEAUStatus* u) { u->Bits.b_pt_err = 1; } },
        { "c_pt_err", [](uEAUStatus* u) { u->Bits.c_pt_err = 1; } },
        { "di_1", [](uEAUStatus* u) { u->Bits.di_1 = 1; } },
        { "di_2", [](uEAUStatus* u) { u->Bits.di_2 = 1; } },
    };
    // Keeps the loop inside fields, which has eight entries; a bit added to the table stops the
    // test here until it has a setter too.
    ASSERT_EQ(kEauStatusBitCount, 8);
    for (int i = 0; i < kEauStatusBitCount; i++) {
        uEAUStatus u;
        u.value = 0;
        fields[i].set(&u);
        EXPECT_STREQ(kEauStatusBits[i].name, fields[i].name);
        // How bit fields are laid out is up to the compiler, so the table's bit number is checked
        // against the value that setting the field really gives.
        EXPECT_EQ(1u << kEauStatusBits[i].bit, u.value) << fields[i].name;
    }
    struct Case {
        bool pcs;
        uint16_t value;
        const char* text;
    };
    // Names come out from the lowest bit up. 0x0c05 has bits 0, 2, 10 and 11 set; in 0x8001 bit 15
    // has no name in the table and is printed by its number, and no bits at all give a dash.
    const Case cases[] = {
        { true, 0x0000, "-" },
        { true, 0x0011, "running,fault" },
        { true, 0x002c, "discharging,limited,disabled" },
        { true, 0x8001, "running,bit15" },
        { false, 0x003a, "err_connect,a_pt_err,b_pt_err,c_pt_err" },
        { false, 0x0c05, "power_state,self_test,di_1,di_2" },
    };
    for (const Case& c : cases) {
        char out[96];
        formatStatusBits(c.pcs ? kPcsStatusBits : kEauStatusBits, c.pcs ? kPcsStatusBitCount : kEauStatusBitCount,
            c.value, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
    // Of the PCS bits only the fault itself, bit 4, counts; limited and disabled do not. For the
    // EAU it is the four error bits, 1, 3, 4 and 5.
    EXPECT_EQ(statusFaultMask(kPcsStatusBits, kPcsStatusBitCount), 0x0010);
    EXPECT_EQ(statusFaultMask(kEauStatusBits, kEauStatusBitCount), 0x003a);
    char tiny[8];
    // "running" and its terminator fill the 8 bytes exactly, so ",fault" is left out whole, comma
    // included, and the length returned is that of what was written.
    EXPECT_EQ(formatStatusBits(kPcsStatusBits, kPcsStatusBitCount, 0x0011, tiny, sizeof tiny), 7u);
    EXPECT_STREQ(tiny, "running");
}

// The second reader of the events (the web page's stream) gets every event
// the log writes, as its record and the very line written, the line that
// counts lost events included.
TEST(EventLog, TheEventSinkGetsEveryLineTheLogWrites)
{
    EventLog log; // no file: the lines go to the line sink
    ASSERT_EQ(log.open(nullptr), 1);
    struct Seen {
        std::vector<std::string> lines;
        std::vector<uint64_t> cycles;
    } seen;
    std::vector<std::string> written;
    // Both sinks copy the line into a string of their own, so the comparison below does not depend
    // on how long the log keeps its buffer.
    log.setLineSink(
        [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }, &written);
    log.setEventSink(
        [](void* ctx, const EventRecord& e, const char* line) {
            static_cast<Seen*>(ctx)->lines.push_back(line);
            static_cast<Seen*>(ctx)->cycles.push_back(e.cycle);
        },
        &seen);
    const timespec t = eventNow();
    log.raise(t, 7, EVENT_INFO, "link", "link", "link up: %s", "data replies accepted");
    log.raise(t, 9, EVENT_ERROR, "link", "link", "link down: <b>markup</b> stays as it is");
    // Empties the queue, so that the burst alone fills it and exactly 3 events are lost; with the
    // two above still queued it would be 5.
    log.flush();
    for (int i = 0; i < EVENT_QUEUE_MAX + 3; i++) {
        log.raise(t, 10, EVENT_WARNING, "node", "EAU 2", "burst %d", i);
    }
    log.flush();

    ASSERT_EQ(written.size(), 2u + EVENT_QUEUE_MAX + 1u); // the burst's lost ones in one line
    // Same lines in the same order, the count of lost events included.
    EXPECT_EQ(seen.lines, written);
    EXPECT_EQ(seen.cycles.at(0), 7u);
    EXPECT_EQ(seen.cycles.at(1), 9u);
    EXPECT_NE(seen.lines.at(1).find(" 9 error link down: <b>markup</b> stays as it is"), std::string::npos);
    EXPECT_NE(seen.lines.back().find("events lost: 3"), std::string::npos) << seen.lines.back();
}

// Slow cycles from the period histogram: nothing below the factor times the
// floor, the first at once with its length, then one per interval with the
// count since the last, and what is left at the stop.
TEST(LinkHealth, SlowCyclesAreRateLimitedWarnings)
{
    Scratch dir("health");
    const std::string path = dir.path("events.log");
    EventLog log;
    ASSERT_EQ(log.open(path.c_str()), 1);
    LinkHealthConfig cfg;
    cfg.rejectionSummarySeconds = 1e9;
    // The 2.0 and the floor both appear in the warning's text, so a change here changes the
    // expected strings too.
    cfg.slowCycleFactor = 2.0; // the floor 2 ms (one data pass): slow above 4 ms
    cfg.slowCycleSeconds = 10;
    cfg.events = &log;
    LinkHealth health(cfg);
    auto s = station();
    s->dataPasses = 1;
    struct Step {
        double at; // seconds
        std::vector<int64_t> ns; // periods measured since the step before
        const char* event; // the warning's text, or null for none
    };
    // The 9 ms period is told at once at 0.2 s. The 5 and 30 ms ones wait until 10.3 s, 10.1 s
    // after that warning, and are told with the 6 ms one: 3, and 4 in all. The first cycle named
    // is that of the fill before the slow period was seen, hence 20 for those measured by 1.0 s.
    const std::vector<Step> steps = {
        { 0.1, { 2100000, 3900000 }, nullptr }, // below 4 ms (the limit's own bin)
        { 0.2, { 9000000 },
            "slow cycles: 1 longer than 4.00 ms (2.0 x the 2.00 ms floor) seen in cycles 10 to 20, "
            "the longest 9.00 ms; 1 in all" },
        { 1.0, { 5000000, 30000000 }, nullptr }, // within the interval: kept
        { 5.0, { 2000000 }, nullptr },
        { 10.3, { 6000000 },
            "slow cycles: 3 longer than 4.00 ms (2.0 x the 2.00 ms floor) seen in cycles 20 to 1030, "
            "the longest 30.00 ms; 4 in all" },
        { 10.4, {}, nullptr }, { 11.0, { 50000000 }, nullptr }, // told at the stop
    };
    // Data in the current cycle brings the link up here, so its event is raised before the steps
    // start counting events.
    s->cycles = s->stats.cycles = s->stats.lastDataCycle = 5;
    health.fill(s.get()); // the link up: its event
    std::vector<std::string> want;
    for (const Step& st : steps) {
        for (int64_t ns : st.ns) {
            // The histogram and the maximum run on from step to step as in a live link, so what is
            // new has to be found by comparing with the fill before. Each warning's longest period
            // is a new maximum: 9, 30, then 50 ms.
            s->stats.periodHistogram[statPeriodBin(ns)]++;
            s->stats.maxPeriodNs = ns > s->stats.maxPeriodNs ? ns : s->stats.maxPeriodNs;
            s->stats.periods++;
        }
        // Rounds to a whole tenth of a second before multiplying, so that a product just under 103
        // for 10.3 s is not cut to 102: the cycle is 1030.
        const uint64_t cycle = static_cast<uint64_t>(st.at * 10 + 0.5) * 10;
        s->cycles = s->stats.cycles = s->stats.lastDataCycle = cycle;
        s->monotonicNs = static_cast<int64_t>(st.at * 1e9);
        const uint64_t before = log.raised();
        health.fill(s.get());
        // Counts events of any kind, so a quiet step must raise nothing at all.
        EXPECT_EQ(log.raised() - before, st.event ? 1u : 0u) << "at " << st.at;
        if (st.event) {
            want.push_back(st.event);
        }
    }
    s->final = true;
    // The 50 ms period at 11.0 s came within 10 s of the last warning and is still held back;
    // finish has to tell it.
    health.finish(*s);
    log.flush();
    log.drain();
    std::vector<std::string> told;
    for (const std::string& l : lines(path)) {
        // The file holds the link's event as well, so only the warnings under test are kept.
        if (l.find("slow cycles") != std::string::npos) {
            told.push_back(l);
        }
    }
    // Added after the table's warnings, as finish writes it last. It starts at 1040 because the
    // fill at 10.4 s saw nothing slow.
    want.push_back("slow cycles: 1 longer than 4.00 ms (2.0 x the 2.00 ms floor) seen in cycles 1040 to 1100, "
                   "the longest 50.00 ms; 5 in all");
    ASSERT_EQ(told.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NE(told[i].find(" warning " + want[i]), std::string::npos) << told[i];
    }
    EXPECT_NE(told[2].find("slow cycles: 1 longer than 4.00 ms (2.0 x the 2.00 ms floor) seen in cycles 1040 to 1100, "
                           "the longest 50.00 ms; 5 in all"),
        std::string::npos)
        << told[2];
}
