// The metric model: value conversion and the report-by-exception decision.
#include <vexa/sparkplug_metrics.h>

#include <math.h>
#include <string.h>

namespace {

bool isFloating(uint32_t para_type)
{
    return para_type == SPARKPLUG_FLOAT || para_type == SPARKPLUG_DOUBLE;
}

// The range test leans on the signed and unsigned integer types being numbered in one run from
// INT8 to UINT64; DATETIME lies outside that run, so it is named apart.
bool isInteger(uint32_t para_type)
{
    return (para_type >= SPARKPLUG_INT8 && para_type <= SPARKPLUG_UINT64) || para_type == SPARKPLUG_DATETIME;
}

bool isText(uint32_t para_type)
{
    return para_type == SPARKPLUG_STRING || para_type == SPARKPLUG_TEXT;
}

// An integer value held as the metric's type holds it on the wire.
int64_t narrow(uint32_t para_type, int64_t para_v)
{
    switch (para_type) {
    case SPARKPLUG_INT8:
        return static_cast<int8_t>(para_v);
    case SPARKPLUG_INT16:
        return static_cast<int16_t>(para_v);
    case SPARKPLUG_INT32:
        return static_cast<int32_t>(para_v);
    case SPARKPLUG_UINT8:
        return static_cast<uint8_t>(para_v);
    case SPARKPLUG_UINT16:
        return static_cast<uint16_t>(para_v);
    case SPARKPLUG_UINT32:
        return static_cast<uint32_t>(para_v);
    default:
        return para_v;
    }
}

double asDouble(uint32_t para_type, const SparkplugValue& para_v)
{
    if (isFloating(para_type))
        return para_v.d;
    // The value is held in a signed field: a UINT64 of 2^64 - 1 sits there as -1 and must go back
    // through uint64_t, or it would compare as below zero.
    if (para_type == SPARKPLUG_UINT64)
        return static_cast<double>(static_cast<uint64_t>(para_v.i));
    return static_cast<double>(para_v.i);
}

} // namespace

bool sparkplugBeyondDeadband(
    const SparkplugMetricDef& para_def, const SparkplugValue& para_reported, const SparkplugValue& para_now)
{
    // Going null, coming back from null, or a change of the stale flag counts as a change whatever
    // the deadband, even when the number stayed the same.
    if (para_reported.isNull != para_now.isNull || para_reported.stale != para_now.stale)
        return true;
    // Past the test above both sides are null here; leftover numbers behind two nulls are not
    // compared.
    if (para_now.isNull)
        return false;
    const uint32_t type = para_def.datatype;
    if (type == SPARKPLUG_BOOLEAN)
        return para_reported.b != para_now.b;
    if (isText(type))
        return strcmp(para_reported.s, para_now.s) != 0;
    const double before = asDouble(type, para_reported);
    const double now = asDouble(type, para_now);
    // Integers compare as integers (a UINT64 beyond 2^53 too); the deadband
    // is the host's change detection.
    if (!isFloating(type) && para_reported.i == para_now.i)
        return false;
    if (!isFloating(type) && para_def.deadbandKind == SPARKPLUG_DEADBAND_NONE)
        return true; // two integers beyond 2^53 may meet as doubles
    return changeBeyondDeadband(sparkplugChangeRule(para_def), before, now);
}

ChangeRule sparkplugChangeRule(const SparkplugMetricDef& para_def)
{
    // The deadband kind is cast by number, so the metric definition's kinds and ChangeDeadband
    // must keep the same numbering.
    ChangeRule r;
    r.deadband = static_cast<ChangeDeadband>(para_def.deadbandKind);
    r.band = para_def.deadband;
    r.maxIntervalMs = para_def.maxIntervalMs;
    return r;
}

void sparkplugValueSetDouble(const SparkplugMetricDef& para_def, SparkplugValue& para_value, double para_v)
{
    para_value.isNull = false;
    // A FLOAT is rounded to single precision at once, so 0.1 is held as about 0.1000000015 and
    // later comparisons see what the wire carries. An integer type rounds halves away from zero,
    // 2.5 to 3, and is then narrowed; NaN and the infinities become 0.
    if (isFloating(para_def.datatype))
        para_value.d = para_def.datatype == SPARKPLUG_FLOAT ? static_cast<double>(static_cast<float>(para_v)) : para_v;
    else if (isInteger(para_def.datatype))
        para_value.i = narrow(para_def.datatype, isfinite(para_v) ? llround(para_v) : 0);
    else if (para_def.datatype == SPARKPLUG_BOOLEAN)
        para_value.b = para_v != 0.0;
}

void sparkplugValueSetInt(const SparkplugMetricDef& para_def, SparkplugValue& para_value, int64_t para_v)
{
    para_value.isNull = false;
    if (isFloating(para_def.datatype))
        sparkplugValueSetDouble(para_def, para_value, static_cast<double>(para_v));
    else if (isInteger(para_def.datatype))
        para_value.i = narrow(para_def.datatype, para_v);
    else if (para_def.datatype == SPARKPLUG_BOOLEAN)
        para_value.b = para_v != 0;
}

void sparkplugValueSetString(SparkplugValue& para_value, const char* para_s)
{
    para_value.isNull = false;
    size_t n = strnlen(para_s, SPARKPLUG_STRING_MAX - 1);
    // Cut at a UTF-8 character boundary: never leave half a character.
    if (para_s[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(para_s[n]) & 0xC0) == 0x80)
            --n;
    // n is at most SPARKPLUG_STRING_MAX - 1, which leaves room for the NUL. Had the cut fallen on
    // A9 of the pair C3 A9, the loop stepped back once, so neither byte is copied.
    memcpy(para_value.s, para_s, n);
    para_value.s[n] = '\0';
}

void SparkplugMetricSet::init(const SparkplugMetricDef* para_defs, size_t para_count, uint64_t para_first_alias)
{
    defs_.assign(para_defs, para_defs + para_count);
    // The fields behind the null flag are zero, so clearing isNull alone, as start() does for its
    // counters, gives a valid 0.
    SparkplugValue empty {};
    empty.isNull = true;
    current_.assign(para_count, empty);
    reported_.assign(para_count, empty);
    reportedAt_.assign(para_count, 0);
    changedAt_.assign(para_count, 0);
    firstAlias_ = para_first_alias;
}

int SparkplugMetricSet::find(const char* para_name) const
{
    for (size_t i = 0; i < defs_.size(); ++i)
        if (strcmp(defs_[i].name, para_name) == 0)
            return static_cast<int>(i);
    return -1;
}

int SparkplugMetricSet::findAlias(uint64_t para_alias) const
{
    // The first test keeps the unsigned subtraction from wrapping. With first alias 8 and five
    // metrics, alias 12 gives index 4 and alias 13 gives -1.
    if (para_alias < firstAlias_ || para_alias - firstAlias_ >= defs_.size())
        return -1;
    return static_cast<int>(para_alias - firstAlias_);
}

bool SparkplugMetricSet::due(size_t para_index, uint64_t para_ms, uint32_t para_max_interval_ms) const
{
    if (sparkplugBeyondDeadband(defs_[para_index], reported_[para_index], current_[para_index]))
        return true;
    // The metric's own maximum interval (its value kind's), when shorter.
    const uint32_t own = defs_[para_index].maxIntervalMs;
    // In this choice 0 means not set: an own interval of 5000 wins over both 0 and 60000 from the
    // caller, while an own interval of 0 leaves the caller's figure.
    const uint32_t interval
        = own != 0 && (para_max_interval_ms == 0 || own < para_max_interval_ms) ? own : para_max_interval_ms;
    return stale(para_index, para_ms, interval);
}

void SparkplugMetricSet::reported(size_t para_index, uint64_t para_ms)
{
    // The baseline moves here and not when a value is set, so slow drift in small steps adds up in
    // due() until it passes the deadband.
    reported_[para_index] = current_[para_index];
    reportedAt_[para_index] = para_ms;
}

void SparkplugMetricSet::reportedAll(uint64_t para_ms)
{
    for (size_t i = 0; i < defs_.size(); ++i)
        reported(i, para_ms);
}
