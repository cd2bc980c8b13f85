// Change detection: whether a value has moved far enough from the one last
// reported to be reported again, or has gone unreported too long. A service
// of the station picture for every protocol that reports by exception: the
// Sparkplug node's data messages now, an IEC 60870-5-104 server's
// spontaneous transmission next.
//
// A rule per value kind (ValueKind of station_picture.h: voltage, frequency,
// power), each a deadband (none, absolute, or percent of the value last
// reported) and a maximum interval; ChangeRules holds them, with defaults,
// and parses the --deadband option's text. Plain functions over plain
// records; nothing allocates.
#ifndef VEXA_STATE_CHANGE_DETECT_H
#define VEXA_STATE_CHANGE_DETECT_H

#include <stdint.h>

#include <string>

#include <vexa/station_picture.h>

enum ChangeDeadband : uint8_t {
    CHANGE_DEADBAND_NONE = 0, // any change
    CHANGE_DEADBAND_ABSOLUTE = 1, // |now - reported| > band
    CHANGE_DEADBAND_PERCENT = 2, // |now - reported| > band % of |reported|
};

struct ChangeRule {
    ChangeDeadband deadband = CHANGE_DEADBAND_NONE;
    double band = 0;
    // Report at least this often, whatever the value (ms; 0: no maximum of
    // its own).
    uint32_t maxIntervalMs = 0;
};

// Whether a numeric value moved beyond the rule's deadband. A value that
// becomes NaN, or stops being one, has moved; NaN to NaN has not.
bool changeBeyondDeadband(const ChangeRule& para_rule, double para_reported, double para_now);

// Whether the value is to be reported at para_nowMs: beyond the deadband, or
// its last report (para_reportedMs) at least the rule's maximum interval ago.
bool changeDue(
    const ChangeRule& para_rule, double para_reported, double para_now, uint64_t para_reportedMs, uint64_t para_nowMs);

// The rules by value kind. The defaults: voltages 0.2 %, the frequency
// 0.005 Hz absolute, powers 0.5 %; no maximum interval of their own.
struct ChangeRules {
    ChangeRule kind[VALUE_KINDS];
    ChangeRules();
    const ChangeRule& of(ValueKind para_kind) const { return kind[para_kind < VALUE_KINDS ? para_kind : 0]; }
};

// "voltage", "frequency", "power".
const char* valueKindName(ValueKind para_kind);

// Sets one kind's rule from "KIND=BAND[%][/MAX_S]": "power=0.5%",
// "frequency=0.01", "voltage=0.2%/10", "power=0" (any change). 1, or -1 with
// one line in para_error.
int changeRulesParse(const char* para_text, ChangeRules* para_rules, std::string* para_error);

#endif
