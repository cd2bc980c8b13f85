// The metric model: what counts as a change worth a DDATA, the maximum
// interval, and the value conversions.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <vexa/sparkplug_metrics.h>

namespace {

// Each definition made here has the name "m", no unit and no history, so the cases differ only in
// type, deadband kind and band.
SparkplugMetricDef def(uint32_t para_type, SparkplugDeadbandKind para_kind, double para_band)
{
    return { "m", para_type, nullptr, para_kind, para_band, SPARKPLUG_HISTORY_NONE, false };
}

// Converts through the definition, so the value is already rounded to the metric's own type before
// it is compared: 7.2 for an INT32 metric is held as 7.
SparkplugValue number(const SparkplugMetricDef& para_def, double para_v)
{
    SparkplugValue v {};
    sparkplugValueSetDouble(para_def, v, para_v);
    return v;
}

struct DeadbandCase {
    const char* what;
    uint32_t type;
    SparkplugDeadbandKind kind;
    double band;
    double reported;
    double now;
    bool beyond;
};

const DeadbandCase DEADBAND_CASES[] = {
    { "no deadband, any change", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_NONE, 0, 230.0, 230.001, true },
    { "no deadband, no change", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_NONE, 0, 230.0, 230.0, false },
    { "absolute, within", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_ABSOLUTE, 0.5, 230.0, 230.4, false },
    { "absolute, on the band is within", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_ABSOLUTE, 0.5, 230.0, 229.5, false },
    { "absolute, beyond downwards", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_ABSOLUTE, 0.5, 230.0, 229.4, true },
    { "percent, within", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_PERCENT, 1.0, 200.0, 201.9, false },
    { "percent, beyond", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_PERCENT, 1.0, 200.0, 202.1, true },
    { "percent of zero: any change", SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_PERCENT, 1.0, 0.0, 0.001, true },
    { "float rounding: the same float", SPARKPLUG_FLOAT, SPARKPLUG_DEADBAND_NONE, 0, 50.0, 50.0000001, false },
    { "integer, rounded to the same", SPARKPLUG_INT32, SPARKPLUG_DEADBAND_NONE, 0, 7.0, 7.2, false },
    { "integer, absolute within", SPARKPLUG_INT32, SPARKPLUG_DEADBAND_ABSOLUTE, 2, 10.0, 12.0, false },
    { "integer, absolute beyond", SPARKPLUG_INT32, SPARKPLUG_DEADBAND_ABSOLUTE, 2, 10.0, 13.0, true },
};

TEST(SparkplugMetrics, DeadbandDecidesWhatIsReported)
{
    for (const DeadbandCase& c : DEADBAND_CASES) {
        const SparkplugMetricDef d = def(c.type, c.kind, c.band);
        EXPECT_EQ(sparkplugBeyondDeadband(d, number(d, c.reported), number(d, c.now)), c.beyond) << c.what;
    }
}

TEST(SparkplugMetrics, NullBoolAndStringReportEveryChange)
{
    // The band of 5 is wider than the step from 0 to 1, so the change is only reported if a
    // boolean ignores its deadband.
    const SparkplugMetricDef b = def(SPARKPLUG_BOOLEAN, SPARKPLUG_DEADBAND_ABSOLUTE, 5);
    SparkplugValue off {}, on {}, null {};
    sparkplugValueSetInt(b, off, 0);
    sparkplugValueSetInt(b, on, 1);
    null.isNull = true;
    EXPECT_TRUE(sparkplugBeyondDeadband(b, off, on));
    EXPECT_FALSE(sparkplugBeyondDeadband(b, on, on));
    EXPECT_TRUE(sparkplugBeyondDeadband(b, null, off));
    EXPECT_TRUE(sparkplugBeyondDeadband(b, off, null));
    EXPECT_FALSE(sparkplugBeyondDeadband(b, null, null));

    const SparkplugMetricDef s = def(SPARKPLUG_STRING, SPARKPLUG_DEADBAND_NONE, 0);
    // a and a2 are separate objects holding equal text, so only a comparison by content finds them
    // unchanged.
    SparkplugValue a {}, a2 {}, c {};
    sparkplugValueSetString(a, "charging");
    sparkplugValueSetString(a2, "charging");
    sparkplugValueSetString(c, "idle");
    EXPECT_FALSE(sparkplugBeyondDeadband(s, a, a2));
    EXPECT_TRUE(sparkplugBeyondDeadband(s, a, c));
}

TEST(SparkplugMetrics, IntegersAreHeldAsTheirType)
{
    SparkplugValue v {};
    // 200 does not fit in eight signed bits and wraps: 200 - 256 = -56. In the same way -1 as
    // UINT16 becomes 65536 - 1 = 65535.
    sparkplugValueSetInt(def(SPARKPLUG_INT8, SPARKPLUG_DEADBAND_NONE, 0), v, 200);
    EXPECT_EQ(v.i, -56);
    sparkplugValueSetInt(def(SPARKPLUG_UINT16, SPARKPLUG_DEADBAND_NONE, 0), v, -1);
    EXPECT_EQ(v.i, 65535);
    // Halves round away from zero; cutting off the fraction would give -2.
    sparkplugValueSetDouble(def(SPARKPLUG_INT32, SPARKPLUG_DEADBAND_NONE, 0), v, -2.5);
    EXPECT_EQ(v.i, -3);
    // NaN has no integer value and is held as 0. v still holds -3 from the step before, so the
    // check also shows that it is overwritten.
    sparkplugValueSetDouble(def(SPARKPLUG_INT64, SPARKPLUG_DEADBAND_NONE, 0), v, __builtin_nan(""));
    EXPECT_EQ(v.i, 0);
}

TEST(SparkplugMetrics, LongStringsAreCutAtACharacterBoundary)
{
    // 'é' is two bytes: a cut through it would leave half a character.
    std::string text(SPARKPLUG_STRING_MAX - 2, 'a');
    // After the letters only one byte is left before the terminator, enough for \xC3 but not for
    // \xA9, so the whole character has to go. The escape ends at 't' because that is no hex digit;
    // a letter from a to f there would be read as part of it.
    text += "\xC3\xA9tail";
    SparkplugValue v {};
    sparkplugValueSetString(v, text.c_str());
    EXPECT_EQ(strlen(v.s), SPARKPLUG_STRING_MAX - 2);
    EXPECT_EQ(std::string(v.s), std::string(SPARKPLUG_STRING_MAX - 2, 'a'));
}

TEST(SparkplugMetrics, DueOnChangeOrWhenTheMaximumIntervalPassed)
{
    const SparkplugMetricDef defs[] = {
        { "Voltage", SPARKPLUG_DOUBLE, "V", SPARKPLUG_DEADBAND_ABSOLUTE, 0.5, SPARKPLUG_HISTORY_NONE, false },
    };
    SparkplugMetricSet set;
    // The last argument is the first alias: index 0 gets 40, and with one metric 41 is already
    // past the end.
    set.init(defs, 1, 40);
    EXPECT_EQ(set.alias(0), 40u);
    EXPECT_EQ(set.findAlias(40), 0);
    EXPECT_EQ(set.findAlias(41), -1);
    EXPECT_EQ(set.find("Voltage"), 0);
    EXPECT_EQ(set.find("Current"), -1);

    sparkplugValueSetDouble(defs[0], set.current(0), 230.0);
    // Makes 230.0 the reported value and 1000 the time that the intervals below count from.
    set.reportedAll(1000);
    // 0.3 is within the band of 0.5, so the next three checks depend on the interval alone: 0
    // turns it off, 999 ms is too short and exactly 1000 ms is enough.
    sparkplugValueSetDouble(defs[0], set.current(0), 230.3);
    EXPECT_FALSE(set.due(0, 1500, 0));
    EXPECT_FALSE(set.due(0, 1999, 1000));
    EXPECT_TRUE(set.due(0, 2000, 1000));
    // 0.6 away from the reported 230.0, so it is due at once, even with the interval off.
    sparkplugValueSetDouble(defs[0], set.current(0), 229.4);
    EXPECT_TRUE(set.due(0, 1500, 0));
    // Moves the reference to 229.4, after which the unchanged value is no longer due.
    set.reported(0, 1500);
    EXPECT_FALSE(set.due(0, 1600, 0));
}

} // namespace

namespace {

TEST(SparkplugMetrics, StaleIsAChangeAndAKindsIntervalShortensTheNodes)
{
    // A band of 100 keeps the value itself from causing a report, which leaves the stale flag as
    // the only reason.
    const SparkplugMetricDef d = def(SPARKPLUG_DOUBLE, SPARKPLUG_DEADBAND_ABSOLUTE, 100);
    SparkplugValue fresh = number(d, 50.0);
    SparkplugValue stale = fresh;
    stale.stale = true;
    EXPECT_TRUE(sparkplugBeyondDeadband(d, fresh, stale)); // the same value, now stale
    EXPECT_TRUE(sparkplugBeyondDeadband(d, stale, fresh)); // and back
    EXPECT_FALSE(sparkplugBeyondDeadband(d, stale, stale));

    SparkplugMetricDef defs[] = { d, d };
    // Only the second metric gets an interval of its own; the first follows the one passed to
    // due().
    defs[1].maxIntervalMs = 500;
    SparkplugMetricSet set;
    set.init(defs, 2, 1);
    set.current(0) = fresh;
    set.current(1) = fresh;
    set.reportedAll(1000);
    // 600 ms have passed since the report: short of the node's 2000, but more than the second
    // metric's 500. The first becomes due at 3000, when the full 2000 ms are over.
    EXPECT_FALSE(set.due(0, 1600, 2000));
    EXPECT_TRUE(set.due(1, 1600, 2000)); // its own 500 ms
    EXPECT_TRUE(set.due(1, 1600, 0)); // also with no node interval
    EXPECT_TRUE(set.due(0, 3000, 2000));
}

} // namespace
