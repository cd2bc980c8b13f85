// The station view's text and the status bits, on snapshots made up here:
// the one-screen layout fits and its pages show every node once, stale and
// empty things are said to be so, the bit names follow the records, and the
// rates are per interval.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "view_text.h"
#include <vexa/eau.h>
#include <vexa/link_rates.h>
#include <vexa/set_point.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>

namespace {

// Splits on newlines with getline, so a trailing newline adds no extra empty entry, and empty text
// gives an empty vector. Tests that read ls[0] therefore rely on the view having printed at least
// one line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) {
        out.push_back(l);
    }
    return out;
}

// A station of para_eaus EAUs and para_ccus CCUs, every PCS enabled and
// running, all current.
std::unique_ptr<LinkSnapshot> station(int para_eaus, int para_ccus)
{
    // The counts are used as array indexes with no check, so callers must stay within ECAT_EAU_MAX
    // and ECAT_CCU_MAX.
    auto s = std::make_unique<LinkSnapshot>();
    s->ptRatio = 100;
    s->ctRatio = 200;
    s->eauCount = para_eaus;
    s->ccuCount = para_ccus;
    for (int i = 0; i < para_eaus; i++) {
        // EAUs are numbered from 1 and CCUs from 101, so with up to 100 EAUs an address alone
        // tells which node a row belongs to. The paging test counts rows by that number.
        s->eau[i].address = static_cast<uint16_t>(1 + i);
        s->eau[i].listed = true;
        s->eau[i].record.recvFromAi.status.value = 1;
    }
    for (int j = 0; j < para_ccus; j++) {
        SnapshotCcu& c = s->ccu[j];
        c.address = static_cast<uint16_t>(101 + j);
        c.listed = true;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            // A PCS address is ten times its CCU's address plus the slot counted from 1: slot
            // index 1 of CCU 103 is 10 * 103 + 1 + 1 = 1032. Expected texts below, such as "1012
            // disabled", depend on this scheme.
            c.record.cfg.pcs_address[k] = static_cast<uint16_t>(10 * (101 + j) + k + 1);
            c.record.cfg.pcs_enable[k] = 1;
            c.record.recvFromAi.pcs[k].status = 1;
        }
    }
    return s;
}

TEST(StatusBits, EauNamesFollowTheRecordsBitFields)
{
    // Pairs a name with a reader of the bit field of that name. A lambda that captures nothing
    // converts to a plain function pointer, which is what lets the table hold them.
    struct Field {
        const char* name;
        bool (*set)(const uEAUStatus&);
    };
    const Field fields[] = {
        { "power_state", [](const uEAUStatus& u) { return u.Bits.power_state != 0; } },
        { "err_connect", [](const uEAUStatus& u) { return u.Bits.err_connect != 0; } },
        { "self_test", [](const uEAUStatus& u) { return u.Bits.self_test != 0; } },
        { "a_pt_err", [](const uEAUStatus& u) { return u.Bits.a_pt_err != 0; } },
        { "b_pt_err", [](const uEAUStatus& u) { return u.Bits.b_pt_err != 0; } },
        { "c_pt_err", [](const uEAUStatus& u) { return u.Bits.c_pt_err != 0; } },
        { "di_1", [](const uEAUStatus& u) { return u.Bits.di_1 != 0; } },
        { "di_2", [](const uEAUStatus& u) { return u.Bits.di_2 != 0; } },
    };
    // Equal sizes make the check run both ways: the loop below finds each listed field in
    // kEauStatusBits, and this line fails when that table gains an entry with no field here.
    ASSERT_EQ(kEauStatusBitCount, static_cast<int>(std::size(fields)));
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        // Stays -1 when no entry has the name; the ASSERT_GE then ends the test before a negative
        // number can be used as a shift count.
        int bit = -1;
        for (int i = 0; i < kEauStatusBitCount; i++) {
            if (std::string(kEauStatusBits[i].name) == f.name) {
                bit = kEauStatusBits[i].bit;
            }
        }
        ASSERT_GE(bit, 0);
        uEAUStatus u;
        // Sets one bit through the whole word and reads it back through the named field, which
        // ties the table's bit number to the record's layout. For self_test, bit 2, the word is 4.
        u.value = static_cast<uint16_t>(1u << bit);
        EXPECT_TRUE(f.set(u));
        EXPECT_STREQ(eauStatusBitName(bit), f.name);
    }
}

TEST(StatusBits, WordsFormatAsTheirNames)
{
    char buf[96];
    struct Case {
        uint16_t word;
        bool pcs;
        bool abbrev;
        const char* text;
    };
    // Words are listed in order of bit number. 0x0019 has bits 0, 3 and 4, so run, lim, FAULT;
    // 0x0220 has bits 5 and 9, and bit 9, having no name, is written by its number. The same word
    // 0x0005 reads differently for a PCS and an EAU, because each has its own table.
    const Case cases[] = {
        { 0x0000, true, false, "-" },
        { 0x0005, true, false, "running,discharging" },
        { 0x0019, true, true, "run,lim,FAULT" },
        { 0x0220, true, false, "disabled,bit9" },
        { 0x0005, false, false, "power_state,self_test" },
        { 0x0c08, false, true, "PT-A,di1,di2" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* t = c.pcs ? formatPcsStatus(c.word, c.abbrev, ",", buf, sizeof buf)
                              : formatEauStatus(c.word, c.abbrev, ",", buf, sizeof buf);
        EXPECT_STREQ(t, c.text);
    }
    EXPECT_STREQ(pcsStatusBitName(4), "fault");
    EXPECT_EQ(pcsStatusBitName(9), nullptr);
    // The word takes the severity of its worst bit: 0x0011 is running with fault, 0x0009 is
    // running with limited.
    EXPECT_EQ(pcsStatusSeverity(0x0011), STATUS_FAULT);
    EXPECT_EQ(pcsStatusSeverity(0x0009), STATUS_WARNING);
    // Cut at the buffer's end, still a string.
    char small[8];
    // 0x003f sets all six low bits, whose names cannot fit in 8 bytes. A length below the buffer's
    // size shows that the terminating zero is inside it.
    formatPcsStatus(0x003f, false, ",", small, sizeof small);
    EXPECT_LT(strlen(small), sizeof small);
}

// The full station's size: every screen fits, the header stays on top, and
// the pages together show every node exactly once.
TEST(ScreenView, FitsTheScreenAndItsPagesShowEveryNodeOnce)
{
    const auto s = station(ECAT_EAU_MAX, ECAT_CCU_MAX);
    LinkRates r;
    for (int rows : { 39, 23 }) {
        SCOPED_TRACE(rows);
        int pages = 0;
        // This call is made for the page count; the loop then asks for the pages one by one. The
        // page argument counts from 0 while the header counts from 1, so p = 0 must read "page 1/"
        // and the total.
        formatScreenView(*s, r, 80, rows, 0, &pages);
        ASSERT_GT(pages, 1);
        // A multiset keeps repeats, so a node shown on two pages counts 2 and a missing one 0. A
        // plain set would hide the repeat.
        std::multiset<std::string> seen;
        for (int p = 0; p < pages; p++) {
            const std::vector<std::string> ls = lines(formatScreenView(*s, r, 80, rows, p, nullptr));
            ASSERT_LE(static_cast<int>(ls.size()), rows);
            EXPECT_EQ(ls[0].rfind("vexa-link ", 0), 0u);
            EXPECT_NE(ls[0].find("page " + std::to_string(p + 1) + "/" + std::to_string(pages)), std::string::npos);
            for (const std::string& l : ls) {
                EXPECT_LE(l.size(), 80u) << l;
                std::istringstream is(l);
                std::string first;
                is >> first;
                // EAU and CCU rows open with the node's address.
                if (!first.empty() && isdigit(static_cast<unsigned char>(first[0])) && l[0] == ' ') {
                    // Just the first word of an indented row is taken, so PCS addresses further
                    // along the row are not counted as nodes. The test for an empty first word
                    // comes before l[0] is read, which keeps blank lines out.
                    seen.insert(first);
                }
            }
        }
        for (int i = 0; i < ECAT_EAU_MAX; i++) {
            EXPECT_EQ(seen.count(std::to_string(1 + i)), 1u) << "EAU " << 1 + i;
        }
        for (int j = 0; j < ECAT_CCU_MAX; j++) {
            EXPECT_EQ(seen.count(std::to_string(101 + j)), 1u) << "CCU " << 101 + j;
        }
    }
    // The example station's size needs one page.
    int pages = 0;
    const auto small = station(4, 8);
    EXPECT_LE(lines(formatScreenView(*small, r, 80, 39, 0, &pages)).size(), 39u);
    EXPECT_EQ(pages, 1);
}

TEST(ScreenView, StaleNodesAndIdleSlotsSaySo)
{
    auto s = station(2, 2);
    s->health.present = true;
    s->health.state = LINK_DEGRADED;
    s->health.sinceCycle = 77;
    // station() leaves the freshness fields alone, so the whole array is set to fresh here, before
    // the one node of each kind that is to be stale is changed. The order matters: run later, this
    // loop would wipe that out.
    for (SnapshotEau& e : s->eau) {
        e.ageCycles = 0;
        e.stale = false;
        e.why = NODE_FRESH;
    }
    for (SnapshotCcu& c : s->ccu) {
        c.ageCycles = 1;
        c.stale = false;
        c.why = NODE_FRESH;
    }
    s->eau[1].ageCycles = 312;
    s->eau[1].stale = true;
    s->eau[1].why = NODE_DATA_OLD;
    s->eau[1].record.recvFromAi.active_power = 86; // the last value, not to be shown
    s->ccu[1].listed = false;
    s->ccu[1].stale = true;
    s->ccu[1].why = NODE_NOT_LISTED;
    // Three slots of one CCU now differ: index 1 is disabled, index 3 has no PCS, and index 2
    // reports running with fault. The screen names the disabled one by its address, 1012, and the
    // plain view by its index, 1.
    s->ccu[0].record.cfg.pcs_enable[1] = 0;
    s->ccu[0].record.cfg.pcs_address[3] = PCS_SLOT_EMPTY_ADDRESS;
    s->ccu[0].record.recvFromAi.pcs[2].status = 0x0011;
    LinkRates r;
    const std::string screen = formatScreenView(*s, r, 80, 39, 0, nullptr);
    const std::string plain = formatStationView(*s, &r);
    // Both layouts must give the reason for staleness in the same words, and neither may print the
    // old power value. The checks after the loop cover what each layout words in its own way.
    for (const std::string& text : { screen, plain }) {
        EXPECT_NE(text.find("stale: no data reply for 312 cycles"), std::string::npos) << text;
        EXPECT_EQ(text.find("86.0"), std::string::npos) << text;
        EXPECT_NE(text.find("stale: not in the node table"), std::string::npos) << text;
        EXPECT_NE(text.find("degraded since cycle 77"), std::string::npos) << text;
    }
    EXPECT_NE(screen.find("1012 disabled"), std::string::npos) << screen;
    EXPECT_NE(plain.find("  1  disabled"), std::string::npos) << plain;
    EXPECT_NE(screen.find("   - empty"), std::string::npos) << screen;
    EXPECT_NE(screen.find("run FAULT"), std::string::npos) << screen;
    EXPECT_NE(plain.find("  3  empty"), std::string::npos) << plain;
    EXPECT_NE(screen.find("   2  312  stale:"), std::string::npos) << screen;
    EXPECT_NE(plain.find("0x0011     1  running,fault"), std::string::npos) << plain;
}

TEST(ScreenView, GatewayBlockWhenOneRuns)
{
    auto s = station(1, 1);
    LinkRateTracker t;
    // The first update is the baseline for the rate checked below: no requests yet at 1.0 s. With
    // no gateway present, the screen must not mention one.
    s->elapsedSeconds = 1.0;
    EXPECT_EQ(formatScreenView(*s, t.update(*s), 80, 39, 0, nullptr).find("gateway"), std::string::npos);
    s->gateway.present = true;
    s->gateway.counters.clients = 2;
    s->gateway.counters.requests = 30;
    s->gateway.counters.writesRejected = 4;
    s->gateway.counters.watchdogState = GW_WATCHDOG_LAPSED;
    s->elapsedSeconds = 3.0;
    // 30 new requests between 1.0 s and 3.0 s give 30 / 2 = 15.0 per second, with the total of 30
    // printed beside it.
    const LinkRates& r = t.update(*s);
    const std::string screen = formatScreenView(*s, r, 80, 39, 0, nullptr);
    EXPECT_NE(
        screen.find("gateway  clients 2  requests/s 15.0 (30)  rejected writes 4  watchdog lapsed"), std::string::npos)
        << screen;
    // The plain view tells the gateway once, the watchdog in the same words.
    const std::string plain = formatStationView(*s, &r);
    EXPECT_NE(plain.find("MODBUS  clients 2  requests 30  req/s 15.0  rejected writes 4  refused clients 0  watchdog "
                         "lapsed, held at 0  lapses 0"),
        std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("GATEWAY"), std::string::npos) << plain;
    // The supervisor's set points beside it.
    s->setPoints.present = true;
    // The figures are set by hand but agree with each other: 31 of 32 PCS available makes 800 * 31
    // / 32 = 775 kW shared. The charge limit is stored as a positive number and printed as the
    // negative end of the range, -7750..7750.
    s->setPoints.enable = 1;
    s->setPoints.mode = DISPATCH_STATION;
    s->setPoints.stationActive = 800;
    s->setPoints.sharedActive = 775;
    s->setPoints.limited = true;
    s->setPoints.totals.pcsInService = 32;
    s->setPoints.totals.pcsAvailable = 31;
    s->setPoints.totals.availableDischarge = 7750;
    s->setPoints.totals.availableCharge = 7750;
    s->setPoints.totals.availableReactive = 3875;
    EXPECT_NE(
        formatStationView(*s, &r).find("SETPOINTS  enable 1  mode station  station 800 kW 0 kvar (shared 775 kW 0 "
                                       "kvar, limited)  PCS available 31/32  measured 0 kW 0 kvar  available "
                                       "-7750..7750 kW +/-3875 kvar"),
        std::string::npos);
}

// An output failing: one line in either layout, from snapshot.outputs as it
// is (an output that is ok, or came back, is not on it).
TEST(ScreenView, FailingOutputsOnOneLine)
{
    auto s = station(1, 1);
    LinkRateTracker t;
    const LinkRates& r = t.update(*s);
    s->outputs.present = true;
    s->outputs.count = 3;
    const char* names[] = { "events", "status", "capture" };
    for (int i = 0; i < 3; i++) {
        snprintf(s->outputs.out[i].name, OUTPUT_NAME_MAX, "%s", names[i]);
    }
    // Outputs that are present but not failing add no line to either layout, so the line's absence
    // means there is nothing to report.
    EXPECT_EQ(formatStationView(*s, &r).find("OUTPUTS"), std::string::npos);
    EXPECT_EQ(formatScreenView(*s, r, 100, 39, 0, nullptr).find("outputs"), std::string::npos);
    OutputStatus& ev = s->outputs.out[0];
    ev.state = OUTPUT_FAILING;
    ev.lostUnit = "events";
    ev.lost = 7;
    snprintf(ev.firstError, OUTPUT_ERROR_MAX, "/var/log/e.log: No space left on device");
    // Seconds and nanoseconds: 234000000 ns is printed as .234, and the view gives the time of day
    // without the date.
    ev.since = { 1798156801, 234000000 }; // 2026-12-25T00:00:01.234Z
    OutputStatus& cap = s->outputs.out[2];
    cap.state = OUTPUT_OK; // came back: not shown
    // The failure count and first error stay filled in after recovery, so the views must choose by
    // state. If they went by the error text, the capture output would still be listed.
    cap.failures = 1;
    snprintf(cap.firstError, OUTPUT_ERROR_MAX, "capture c.pcap: cannot write: No space left on device");
    s->outputs.failing = 1;
    const std::string want
        = "failing: events (/var/log/e.log: No space left on device, since 00:00:01.234, 7 events lost)";
    const std::string plain = formatStationView(*s, &r);
    EXPECT_NE(plain.find("OUTPUTS  " + want + "\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("capture c.pcap"), std::string::npos) << plain;
    // The expected line is 101 characters long with its "outputs  " label, one more than the 100
    // columns used above, hence the wider screen here.
    const std::string screen = formatScreenView(*s, r, 120, 39, 0, nullptr);
    EXPECT_NE(screen.find("outputs  " + want), std::string::npos) << screen;
}

TEST(LinkRates, PerIntervalNotSinceStart)
{
    LinkSnapshot s;
    LinkRateTracker t;
    s.elapsedSeconds = 2.0;
    s.stats.cycles = 800;
    s.stats.framesSent[STAT_DATA] = 800;
    s.stats.rejected[STAT_DATA][STAT_CRC] = 40;
    // The first update measures from zero: 800 cycles / 2 s = 400 and 40 rejected / 2 s = 20.
    LinkRates r = t.update(s);
    EXPECT_DOUBLE_EQ(r.cycles, 400.0);
    EXPECT_DOUBLE_EQ(r.rejected, 20.0);
    s.elapsedSeconds = 4.0;
    s.stats.cycles = 1800;
    s.stats.framesSent[STAT_DATA] = 1800;
    // Only the change since the last update counts: (1800 - 800) / (4 - 2) = 500, where an average
    // since the start would give 450. No new rejects makes that rate 0, though the counter still
    // holds 40.
    r = t.update(s);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    EXPECT_DOUBLE_EQ(r.cycles, 500.0);
    EXPECT_DOUBLE_EQ(r.framesSent, 500.0);
    EXPECT_DOUBLE_EQ(r.rejected, 0.0);
    // A stop right after a refresh: the rates of the interval before.
    s.elapsedSeconds = 4.01;
    // Five cycles in 0.01 s also come to about 500 per second, so the cycle rate alone could not
    // show that the old rates were kept. The unchanged 2.0 seconds does.
    s.stats.cycles = 1805;
    r = t.update(s);
    EXPECT_DOUBLE_EQ(r.cycles, 500.0);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
}

} // namespace

// A cycle-period percentile beyond the histogram's closed bins is shown as
// ">" the last closed edge, with a note; one in a closed bin as its value.
TEST(LinkHealthView, PercentileInTheOpenEndedBinIsShownAsBeyond)
{
    auto s = std::make_unique<LinkSnapshot>();
    s->stats.cycles = 11;
    // Eleven cycles have ten periods between them.
    s->stats.periods = 10;
    s->stats.minPeriodNs = 2000000;
    s->stats.maxPeriodNs = 50000000000; // 50 s
    s->p50Ns = 2031616;
    // The 99th percentile equals the longest period in both halves of the test. Only p99Open
    // changes, so the flag, not the size of the value, must decide whether ">" is printed.
    s->p99Ns = s->stats.maxPeriodNs;
    s->dataPasses = 1;

    std::string text = formatLinkHealth(*s, nullptr);
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    EXPECT_NE(text.find("   2.03  50000.00"), std::string::npos) << text;

    s->p99Open = true;
    text = formatLinkHealth(*s, nullptr);
    // Times are printed in milliseconds: 2031616 ns as 2.03, the last closed edge as 34359.74,
    // which the note rounds to 34.4 s, and the true maximum still as 50000.00.
    EXPECT_NE(text.find("   2.03  >34359.74  50000.00"), std::string::npos) << text;
    EXPECT_NE(text.find("> percentile beyond the period histogram's last closed bin (34.4 s)"), std::string::npos)
        << text;
}

namespace {

// The status words fitted to a field: what is left out goes by priority, the
// fault words never.
TEST(ScreenView, StatusWordsGiveWayByPriority)
{
    struct Case {
        uint16_t word;
        int width;
        const char* want;
    };
    // The widths sit at the limits. "run dis lim FAULT" is exactly 17 characters and fits whole;
    // at 11, run and dis are dropped and a "+" marks that something was left out. With 0x003f, bit
    // 5 goes before bit 3, so lim stays. "FAULT" just fills a width of 5.
    const Case cases[] = {
        { 0x0000, 11, "-" },
        { 0x0011, 11, "run FAULT" },
        { 0x001d, 17, "run dis lim FAULT" },
        { 0x001d, 11, "lim FAULT+" }, // the info words go first
        { 0x003f, 11, "lim FAULT+" }, // then the warnings, the highest bit first
        { 0x0010, 5, "FAULT" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(viewtext::fitStatus(kPcsStatusBits, kPcsStatusBitCount, c.word, c.width), c.want) << c.word;
    }
    // The EAU's names, their short forms when the names do not fit.
    EXPECT_EQ(viewtext::fitStatus(kEauStatusBits, kEauStatusBitCount, 0x0003, 30, true), "power_state err_connect");
    // The eight bits set do not fit in 21 characters even in short form. The four error words stay
    // and take 20 with the "+"; bits 0, 2, 10 and 11 are left out.
    EXPECT_EQ(viewtext::fitStatus(kEauStatusBits, kEauStatusBitCount, 0x0c3f, 21, true), "CONN PT-A PT-B PT-C+");
}

// Every page carries the state line; on a wide terminal, four PCS a row.
TEST(ScreenView, EveryPageTellsTheStateAndTheNewestAlarm)
{
    auto s = station(ECAT_EAU_MAX, ECAT_CCU_MAX);
    s->health.present = true;
    s->health.state = LINK_UP;
    s->health.nodesStale = 1;
    s->health.alarmCount = 2;
    s->health.alarms[0].subject = ALARM_EAU;
    s->health.alarms[0].what = ALARM_NODE_GONE;
    s->health.alarms[0].address = 2;
    s->health.alarms[0].sinceCycle = 30;
    s->health.alarms[1].subject = ALARM_PCS;
    s->health.alarms[1].what = ALARM_PCS_FAULT;
    s->health.alarms[1].address = 103;
    // The slot is stored from 0 and shown from 1, so index 1 reads "PCS 2", followed by its own
    // address, 1032.
    s->health.alarms[1].pcs = 1;
    s->health.alarms[1].sinceCycle = 40;
    for (SnapshotEau& e : s->eau) {
        e.stale = false;
    }
    for (SnapshotCcu& c : s->ccu) {
        c.stale = false;
    }
    // 0x001d includes the fault bit, which gives "faulted 1" on the state line. "stale 1" comes
    // from health.nodesStale, as every node was just marked not stale.
    s->ccu[2].record.recvFromAi.pcs[1].status = 0x001d;
    LinkRates r;
    for (int columns : { 80, 132 }) {
        int pages = 0;
        // The page count depends on the width, so it is asked for again for each one.
        formatScreenView(*s, r, columns, 23, 0, &pages);
        bool sawFault = false;
        for (int p = 0; p < pages; p++) {
            const std::vector<std::string> ls = lines(formatScreenView(*s, r, columns, 23, p, nullptr, nullptr, true));
            EXPECT_NE(ls[0].find("held"), std::string::npos);
            EXPECT_EQ(ls[1].rfind("link up", 0), 0u) << ls[1];
            EXPECT_NE(ls[1].find("faulted 1  stale 1  alarms 2  newest pcs-fault CCU-103 PCS 2 (PCS 1032)"),
                std::string::npos)
                << ls[1];
            for (const std::string& l : ls) {
                EXPECT_LE(static_cast<int>(l.size()), columns) << l;
                // The state line also contains 1032, so the status words must be on the same line
                // to prove that the PCS row itself was drawn. The result is gathered over all
                // pages, since the row is on just one of them.
                sawFault
                    = sawFault || (l.find("1032") != std::string::npos && l.find("lim FAULT+") != std::string::npos);
            }
        }
        EXPECT_TRUE(sawFault) << columns;
    }
    int narrow = 0, wide = 0;
    formatScreenView(*s, r, 80, 49, 0, &narrow);
    formatScreenView(*s, r, 132, 49, 0, &wide);
    // With the same 49 rows, more PCS on a row must mean fewer pages, not just wider lines.
    EXPECT_LT(wide, narrow);
}

// An event line on the screen: the time of day, the rest wrapped, not cut.
TEST(ScreenView, EventLinesWrapWhole)
{
    const std::string e = "2024-05-01T12:00:05.123Z 44 warning pcs CCU-103 PCS 2 status 0x001c "
                          "discharging,limited,fault (was 0x0005 running,discharging)";
    const std::vector<std::string> w = viewtext::wrapMessage(e, 40);
    ASSERT_GT(w.size(), 1u);
    std::string joined;
    for (const std::string& l : w) {
        EXPECT_LE(l.size(), 40u) << l;
        // Continuation lines start with two spaces. Removing them and joining with single spaces
        // rebuilds the message, so a word lost or split in wrapping would show in the comparison
        // below.
        joined += (joined.empty() ? "" : " ") + l.substr(l.rfind("  ", 0) == 0 ? 2 : 0);
    }
    // The date, the fraction and the Z are dropped from the time stamp; from the first space on,
    // the text must be unchanged.
    EXPECT_EQ(joined, "12:00:05" + e.substr(e.find(' ')));
}

// The keys, one byte at a time: pages, PgUp/PgDn sequences, hold.
TEST(ScreenView, KeysPageAndHold)
{
    const auto s = station(ECAT_EAU_MAX, ECAT_CCU_MAX);
    // A temporary file takes the view's output, so the test needs no terminal and leaves nothing
    // behind once it is closed.
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    StationView v(sink, false);
    v.show(*s); // not a terminal: one page known
    for (unsigned char c : std::string(" ")) {
        v.key(c);
    }
    EXPECT_EQ(v.page(), 0); // a single page wraps onto itself
    v.key('h');
    EXPECT_TRUE(v.held());
    // PgDn then PgUp, each an escape sequence of four bytes, then an ordinary letter. Fed singly,
    // they need the view to remember a half-read sequence between calls to key(). With one page,
    // neither may move off page 0.
    for (unsigned char c : std::string("\x1b[6~\x1b[5~x")) {
        v.key(c);
    }
    EXPECT_EQ(v.page(), 0);
    v.key('p');
    EXPECT_FALSE(v.held());
    fclose(sink);
}

} // namespace
