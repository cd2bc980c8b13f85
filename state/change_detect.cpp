// Change detection: the deadband and the maximum interval.
#include <vexa/change_detect.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

bool changeBeyondDeadband(const ChangeRule& para_rule, double para_reported, double para_now)
{
    // NaN compares unequal even to itself, so it is settled first: NaN to NaN is no change, while
    // a value appearing or vanishing is one whatever the band.
    if (isnan(para_reported) || isnan(para_now)) {
        return isnan(para_reported) != isnan(para_now);
    }
    // Must come before the switch, since without a deadband everything that reaches the end counts
    // as a change.
    if (para_reported == para_now) {
        return false;
    }
    const double step = fabs(para_now - para_reported);
    switch (para_rule.deadband) {
    case CHANGE_DEADBAND_ABSOLUTE:
        return step > para_rule.band;
    case CHANGE_DEADBAND_PERCENT:
        // The band follows the last reported value: 0.2 percent of 230 is 0.46, so 230.4 is held
        // back and 230.5 is reported. From a reported 0 the band is 0 and every move counts.
        return step > fabs(para_reported) * para_rule.band / 100.0;
    case CHANGE_DEADBAND_NONE:
        break;
    }
    return true;
}

bool changeDue(
    const ChangeRule& para_rule, double para_reported, double para_now, uint64_t para_reportedMs, uint64_t para_nowMs)
{
    if (changeBeyondDeadband(para_rule, para_reported, para_now)) {
        return true;
    }
    // An interval of 0 switches the repeat off. The times are unsigned, so para_nowMs must not lie
    // before para_reportedMs, or the difference wraps to a huge age.
    return para_rule.maxIntervalMs != 0 && para_nowMs - para_reportedMs >= para_rule.maxIntervalMs;
}

ChangeRules::ChangeRules()
{
    kind[VALUE_VOLTAGE] = { CHANGE_DEADBAND_PERCENT, 0.2, 0 };
    kind[VALUE_FREQUENCY] = { CHANGE_DEADBAND_ABSOLUTE, 0.005, 0 };
    kind[VALUE_POWER] = { CHANGE_DEADBAND_PERCENT, 0.5, 0 };
}

const char* valueKindName(ValueKind para_kind)
{
    switch (para_kind) {
    case VALUE_FREQUENCY:
        return "frequency";
    case VALUE_POWER:
        return "power";
    default:
        return "voltage";
    }
}

// Reads one rule and replaces only the kind it names, and only once the whole text has passed; on
// -1 the rules are as before. For example, "voltage=0.5%/60" sets a percent band of 0.5 and an
// interval of 60000 ms.
int changeRulesParse(const char* para_text, ChangeRules* para_rules, std::string* para_error)
{
    const std::string text(para_text ? para_text : "");
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    int kind = -1;
    for (int k = 0; k < VALUE_KINDS; k++) {
        if (name == valueKindName(static_cast<ValueKind>(k))) {
            kind = k;
        }
    }
    if (eq == std::string::npos || kind < 0) {
        *para_error = "--deadband " + text + ": expected KIND=BAND[%][/MAX_S], KIND voltage, frequency or power";
        return -1;
    }
    const char* p = text.c_str() + eq + 1;
    char* end = nullptr;
    const double band = strtod(p, &end);
    // strtod also accepts "inf" and "nan", which could never work as a band, hence the isfinite
    // test.
    if (end == p || !isfinite(band) || band < 0) {
        *para_error = "--deadband " + text + ": the band is a number, 0 or more";
        return -1;
    }
    ChangeRule rule;
    rule.band = band;
    rule.deadband = band == 0 ? CHANGE_DEADBAND_NONE : CHANGE_DEADBAND_ABSOLUTE;
    if (*end == '%') {
        rule.deadband = band == 0 ? CHANGE_DEADBAND_NONE : CHANGE_DEADBAND_PERCENT;
        end++;
    }
    if (*end == '/') {
        const char* q = end + 1;
        // Moves end past the seconds, so the check for trailing text below serves both forms, with
        // and without an interval.
        const double seconds = strtod(q, &end);
        if (end == q || !isfinite(seconds) || seconds < 0 || seconds > 86400) {
            *para_error = "--deadband " + text + ": the maximum interval is seconds, 0..86400";
            return -1;
        }
        // Rounds to the nearest millisecond; the largest value, 86400 s, gives 86400000 and fits
        // 32 bits.
        rule.maxIntervalMs = static_cast<uint32_t>(seconds * 1000 + 0.5);
    }
    if (*end != '\0') {
        *para_error = "--deadband " + text + ": unexpected \"" + std::string(end) + "\"";
        return -1;
    }
    para_rules->kind[kind] = rule;
    return 1;
}
