// The station picture (one quality rule, the alarm headline, the change
// times) and change detection (deadbands, maximum intervals, the option).
#include <math.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vexa/change_detect.h>
#include <vexa/snapshot.h>

namespace {

// Checks when a value has changed enough to be reported and how a snapshot is turned into the
// station picture. The change tests feed changeDue a rule, the last reported value, the present
// one and their times, and parse option text into such rules. The picture tests start from
// station(), a small snapshot with one EAU and one CCU, alter the fields in question, have the
// picture computed and read the result. A PictureHistory handed from one fill to the next is what
// lets the picture tell when a value last changed.
struct ChangeCase {
    const char* what;
    ChangeRule rule;
    double reported;
    double now;
    uint64_t reportedMs;
    uint64_t nowMs;
    bool due;
};

const ChangeCase CHANGE_CASES[] = {
    { "none: any change", { CHANGE_DEADBAND_NONE, 0, 0 }, 50.0, 50.001, 0, 10, true },
    { "none: no change", { CHANGE_DEADBAND_NONE, 0, 0 }, 50.0, 50.0, 0, 10, false },
    { "absolute: within", { CHANGE_DEADBAND_ABSOLUTE, 0.005, 0 }, 50.000, 50.004, 0, 10, false },
    { "absolute: on the band is within", { CHANGE_DEADBAND_ABSOLUTE, 0.5, 0 }, 230.0, 229.5, 0, 10, false },
    { "absolute: beyond, downwards", { CHANGE_DEADBAND_ABSOLUTE, 0.5, 0 }, 230.0, 229.4, 0, 10, true },
    { "percent: within", { CHANGE_DEADBAND_PERCENT, 0.5, 0 }, 1000.0, 1004.9, 0, 10, false },
    { "percent: beyond", { CHANGE_DEADBAND_PERCENT, 0.5, 0 }, 1000.0, 1005.1, 0, 10, true },
    { "percent: of a negative value", { CHANGE_DEADBAND_PERCENT, 0.5, 0 }, -1000.0, -994.0, 0, 10, true },
    { "percent of zero: any change", { CHANGE_DEADBAND_PERCENT, 1, 0 }, 0.0, 0.001, 0, 10, true },
    { "to NaN is a change", { CHANGE_DEADBAND_ABSOLUTE, 100, 0 }, 1.0, NAN, 0, 10, true },
    { "from NaN is a change", { CHANGE_DEADBAND_ABSOLUTE, 100, 0 }, NAN, 1.0, 0, 10, true },
    { "NaN to NaN is none", { CHANGE_DEADBAND_NONE, 0, 0 }, NAN, NAN, 0, 10, false },
    { "within, interval not yet", { CHANGE_DEADBAND_ABSOLUTE, 1, 1000 }, 5.0, 5.5, 2000, 2999, false },
    { "within, interval passed", { CHANGE_DEADBAND_ABSOLUTE, 1, 1000 }, 5.0, 5.5, 2000, 3000, true },
    { "unchanged, interval passed", { CHANGE_DEADBAND_NONE, 0, 1000 }, 5.0, 5.0, 0, 5000, true },
    { "no interval of its own", { CHANGE_DEADBAND_NONE, 0, 0 }, 5.0, 5.0, 0, 86400000, false },
};

// Besides the band, two rules decide. Going to or from NaN is a change whatever the band, but NaN
// to NaN is none, although NaN never compares equal to itself. The maximum interval makes even an
// unchanged value due, and its limit is included: reported at 2000 with an interval of 1000, it is
// not due at 2999 but is at 3000. An interval of 0 means there is none.
TEST(ChangeDetect, DeadbandAndMaximumIntervalDecideWhatIsDue)
{
    for (const ChangeCase& c : CHANGE_CASES) {
        EXPECT_EQ(changeDue(c.rule, c.reported, c.now, c.reportedMs, c.nowMs), c.due) << c.what;
    }
}

TEST(ChangeDetect, RulesByKindFromTheOption)
{
    struct Case {
        const char* text;
        ValueKind kind;
        ChangeDeadband deadband;
        double band;
        uint32_t maxMs;
    };
    // The text is kind=band, with an optional % and an optional /seconds. Seconds become
    // milliseconds: "voltage=0.2%/10" gives a 0.2 percent band and 10000 ms. A band of 0 turns
    // into CHANGE_DEADBAND_NONE, so any change is reported.
    const Case good[] = {
        { "power=2%", VALUE_POWER, CHANGE_DEADBAND_PERCENT, 2, 0 },
        { "frequency=0.01", VALUE_FREQUENCY, CHANGE_DEADBAND_ABSOLUTE, 0.01, 0 },
        { "voltage=0.2%/10", VALUE_VOLTAGE, CHANGE_DEADBAND_PERCENT, 0.2, 10000 },
        { "power=0", VALUE_POWER, CHANGE_DEADBAND_NONE, 0, 0 },
        { "frequency=0/0.5", VALUE_FREQUENCY, CHANGE_DEADBAND_NONE, 0, 500 },
    };
    for (const Case& c : good) {
        ChangeRules rules;
        std::string why;
        // Fatal, since the checks below would otherwise read rules that a failed parse left
        // behind.
        ASSERT_EQ(changeRulesParse(c.text, &rules, &why), 1) << c.text << ": " << why;
        EXPECT_EQ(rules.of(c.kind).deadband, c.deadband) << c.text;
        EXPECT_DOUBLE_EQ(rules.of(c.kind).band, c.band) << c.text;
        EXPECT_EQ(rules.of(c.kind).maxIntervalMs, c.maxMs) << c.text;
    }
    // The defaults: what the Sparkplug node reported by before.
    const ChangeRules d;
    EXPECT_EQ(d.of(VALUE_VOLTAGE).deadband, CHANGE_DEADBAND_PERCENT);
    EXPECT_DOUBLE_EQ(d.of(VALUE_VOLTAGE).band, 0.2);
    EXPECT_EQ(d.of(VALUE_FREQUENCY).deadband, CHANGE_DEADBAND_ABSOLUTE);
    EXPECT_DOUBLE_EQ(d.of(VALUE_FREQUENCY).band, 0.005);
    EXPECT_DOUBLE_EQ(d.of(VALUE_POWER).band, 0.5);

    // In turn: nothing, no value, an unknown kind, an empty band, a negative one, a doubled
    // percent sign, an interval that is no number, a negative one, one too long, and a trailing
    // space. Input is refused whole, never read up to the first bad character.
    const char* const bad[] = { "", "power", "current=1", "power=", "power=-1", "power=1%%", "power=1/x", "power=1/-2",
        "power=1/90000", "power=1 " };
    for (const char* text : bad) {
        ChangeRules rules;
        std::string why;
        EXPECT_EQ(changeRulesParse(text, &rules, &why), -1) << text;
        // The message must name the option and stay on one line.
        EXPECT_NE(why.find("--deadband"), std::string::npos) << text;
        EXPECT_EQ(why.find('\n'), std::string::npos) << text;
    }
}

// health is left at its default, which means no station state. Tests that need that state set
// health.present themselves.
std::unique_ptr<LinkSnapshot> station()
{
    auto s = std::make_unique<LinkSnapshot>();
    s->ptRatio = 100;
    s->ctRatio = 200;
    s->eauCount = 1;
    s->ccuCount = 1;
    s->eau[0].address = 1;
    s->eau[0].listed = true;
    s->ccu[0].address = 101;
    s->ccu[0].listed = true;
    return s;
}

TEST(StationPicture, OneQualityRuleWithAndWithoutTheStationState)
{
    struct Case {
        const char* what;
        bool health;
        bool listed;
        bool stale;
        NodeStale why;
        uint64_t age;
        bool wantStale;
        ValueQuality quality;
        NodeStale wantWhy;
    };
    // Without the station state only listed counts: the first case passes stale, a reason and no
    // age, and still expects fresh. With the state, stale and why pass through, and the age
    // separates old data from none: a link that is down gives QUALITY_STALE at age 40 but
    // QUALITY_NEVER at SNAPSHOT_AGE_NEVER.
    const Case cases[] = {
        { "no state, listed: fresh", false, true, true, NODE_NEVER_DATA, SNAPSHOT_AGE_NEVER, false, QUALITY_FRESH,
            NODE_FRESH },
        { "no state, not listed", false, false, true, NODE_NEVER_DATA, SNAPSHOT_AGE_NEVER, true, QUALITY_STALE,
            NODE_NOT_LISTED },
        { "fresh", true, true, false, NODE_FRESH, 1, false, QUALITY_FRESH, NODE_FRESH },
        { "data old", true, true, true, NODE_DATA_OLD, 300, true, QUALITY_STALE, NODE_DATA_OLD },
        { "link down, had data", true, true, true, NODE_LINK_DOWN, 40, true, QUALITY_STALE, NODE_LINK_DOWN },
        { "link down, never", true, true, true, NODE_LINK_DOWN, SNAPSHOT_AGE_NEVER, true, QUALITY_NEVER,
            NODE_LINK_DOWN },
        { "never had data", true, true, true, NODE_NEVER_DATA, SNAPSHOT_AGE_NEVER, true, QUALITY_NEVER,
            NODE_NEVER_DATA },
    };
    for (const Case& c : cases) {
        // A new snapshot for each case, so no field set by an earlier one carries over.
        auto s = station();
        s->health.present = c.health;
        s->eau[0].listed = c.listed;
        s->eau[0].stale = c.stale;
        s->eau[0].why = c.why;
        s->eau[0].ageCycles = c.age;
        stationPictureFill(s.get(), nullptr);
        const PictureQuality& q = s->picture.eau[0].quality;
        EXPECT_EQ(q.stale, c.wantStale) << c.what;
        EXPECT_EQ(q.quality, c.quality) << c.what;
        EXPECT_EQ(q.why, c.wantWhy) << c.what;
    }
}

TEST(StationPicture, LinkCarriesDataWhenUpOrDegraded)
{
    // Indexed by the number of the LinkState, so the order must follow the enum. A state added
    // without an entry here would be expected to carry no data.
    const bool carries[LINK_STATES] = { false, true, true, false, false };
    for (int k = 0; k < LINK_STATES; k++) {
        EXPECT_EQ(linkCarriesData(static_cast<LinkState>(k)), carries[k]) << linkStateName(static_cast<LinkState>(k));
    }
    // Without the station state: once a data reply was accepted.
    auto s = station();
    StationPicture scratch;
    EXPECT_FALSE(stationPicture(*s, &scratch).carriesData);
    // Zero stands for no data reply yet; any other cycle number will do. The second call has to
    // see the change even though it gets the same scratch picture.
    s->stats.lastDataCycle = 3;
    EXPECT_TRUE(stationPicture(*s, &scratch).carriesData);
}

TEST(StationPicture, AlarmHeadlineNewestFirstThenMoreSevere)
{
    auto s = station();
    SnapshotHealth& h = s->health;
    h.present = true;
    h.state = LINK_UP;
    const struct {
        EventSeverity sev;
        AlarmWhat what;
        uint64_t since;
    } alarms[] = {
        { EVENT_WARNING, ALARM_NODE_STALE, 10 }, // 0
        { EVENT_WARNING, ALARM_PCS_FAULT, 30 }, // 1
        { EVENT_ERROR, ALARM_LINK_DOWN, 30 }, // 2: same cycle as 1, more severe
        { EVENT_INFO, ALARM_EAU_FAULT, 30 }, // 3
        { EVENT_WARNING, ALARM_NODE_GONE, 20 }, // 4
    };
    for (const auto& a : alarms) {
        Alarm& out = h.alarms[h.alarmCount++];
        out.severity = a.sev;
        out.what = a.what;
        out.sinceCycle = a.since;
    }
    // Alarms that found no room in the list. They count in the total, 5 + 2 = 7, but not by
    // severity, where 1 + 3 + 1 gives the 5 listed.
    h.alarmsDropped = 2;
    stationPictureFill(s.get(), nullptr);
    const PictureAlarms& p = s->picture.alarms;
    // Indexes into h.alarms. Cycle 30 is newest and has three alarms, sorted error, warning, info:
    // 2, 1, 3. Then come cycle 20 with 4 and cycle 10 with 0.
    const int order[] = { 2, 1, 3, 4, 0 };
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(p.order[k], order[k]) << k;
    }
    EXPECT_EQ(p.newest, 2);
    EXPECT_EQ(p.total, 7u);
    EXPECT_EQ(p.worst, EVENT_ERROR);
    // Matches the two entries of a fault kind, ALARM_PCS_FAULT and ALARM_EAU_FAULT, though their
    // severities differ.
    EXPECT_EQ(p.faulted, 2);
    EXPECT_EQ(p.count[EVENT_ERROR], 1);
    EXPECT_EQ(p.count[EVENT_WARNING], 3);
    EXPECT_EQ(p.count[EVENT_INFO], 1);
}

TEST(StationPicture, ValuesScaledOnceWithTheCycleTheyChanged)
{
    auto s = station();
    // A reference into the snapshot, so changing a between fills changes what the next fill reads.
    sEAUAI& a = s->eau[0].record.recvFromAi;
    a.frequency = 50000; // 1 mHz a count
    a.active_power = 100;
    PictureHistory history;
    s->cycles = 10;
    s->wall = { 1000, 0 };
    stationPictureFill(s.get(), &history);
    // Points into the snapshot's picture, which each fill rewrites in place; the same pointer
    // therefore shows the later results too.
    const PictureValue* v = s->picture.eau[0].value;
    EXPECT_DOUBLE_EQ(v[EAU_FREQUENCY].value, 50.0);
    EXPECT_EQ(v[EAU_FREQUENCY].changedCycle, 10u);
    // Kept by value, because the next fill overwrites it. It must not be 0, or the check for twice
    // the power further down would hold for any scaling that gives 0.
    const double p = v[EAU_ACTIVE_POWER].value;
    EXPECT_NE(p, 0.0);

    s->cycles = 20;
    s->wall = { 1001, 0 };
    a.active_power = 200;
    // The same history as before: frequency keeps cycle 10 and its wall time, while power, now
    // different, takes cycle 20 and the new time.
    stationPictureFill(s.get(), &history);
    EXPECT_EQ(v[EAU_FREQUENCY].changedCycle, 10u); // unchanged
    EXPECT_EQ(v[EAU_FREQUENCY].changedWall.tv_sec, 1000);
    EXPECT_EQ(v[EAU_ACTIVE_POWER].changedCycle, 20u);
    EXPECT_EQ(v[EAU_ACTIVE_POWER].changedWall.tv_sec, 1001);
    EXPECT_DOUBLE_EQ(v[EAU_ACTIVE_POWER].value, 2 * p);

    // Another node in the slot (the station reloaded): everything changed.
    s->eau[0].address = 2;
    s->cycles = 30;
    stationPictureFill(s.get(), &history);
    EXPECT_EQ(v[EAU_FREQUENCY].changedCycle, 30u);
}

TEST(StationPicture, SeverityNamesAndTheFloor)
{
    EXPECT_STREQ(statusSeverityName(STATUS_INFO), "info");
    EXPECT_STREQ(statusSeverityName(STATUS_WARNING), "warning");
    EXPECT_STREQ(statusSeverityName(STATUS_FAULT), "fault");
    auto s = station();
    // A cycle pauses three times plus once for each data pass, so 2 passes make 5 pauses; at 0.5
    // ms each that is 2.5 ms, or 2500000 ns in the second form.
    s->dataPasses = 2;
    stationPictureFill(s.get(), nullptr);
    EXPECT_DOUBLE_EQ(s->picture.floorMs, 2.5); // five pauses of 500 us
    EXPECT_EQ(snapshotFloorNs(*s), 2500000);
}

} // namespace
