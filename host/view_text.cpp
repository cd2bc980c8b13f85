// The view's shared pieces of text, and how the view and the status document
// read a PCS slot and whether a node is stale the same way.
#include "view_text.h"

#include <stdarg.h>
#include <stdio.h>

#include <vexa/eau_frequency.h>
#include <vexa/link_health.h>
#include <vexa/station_view.h>

namespace viewtext {

// The text is formatted into a fixed buffer, so anything past 511 characters is cut. The newline
// is appended afterwards, so even a cut line still ends properly.
void line(std::string& out, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
    out += '\n';
}

// Has the same 511-character bound as line(), but returns a string of its own, so the result
// outlives the local buffer.
std::string text(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The checks run from special cases to growing ranges, and no result is wider than four
// characters.
std::string age(const LinkSnapshot& s, uint64_t cycles)
{
    if (!s.health.present) {
        return "-";
    }
    // The marker for "no reply so far" has to be caught before the ranges below, which would take
    // it for a real count.
    if (cycles == SNAPSHOT_AGE_NEVER) {
        return "new";
    }
    if (cycles < 10000) {
        return text("%llu", ull(cycles));
    }
    // Division truncates: 10000 gives "10k" and 999999 gives "999k", never a rounded-up "1000k".
    if (cycles < 1000000) {
        return text("%lluk", ull(cycles / 1000));
    }
    return cycles < 1000000000ull ? text("%lluM", ull(cycles / 1000000)) : "old";
}

std::string staleReason(NodeStale why, uint64_t cycles)
{
    switch (why) {
    case NODE_NOT_LISTED:
        return "stale: not in the node table";
    case NODE_LINK_DOWN:
        // A link can be down before any reply came, so the marker is tested here to keep it from
        // being printed as a number of cycles.
        return cycles == SNAPSHOT_AGE_NEVER ? "stale: link down, no data reply yet"
                                            : text("stale: link down, no data reply for %llu cycles", ull(cycles));
    case NODE_DATA_OLD:
        return text("stale: no data reply for %llu cycles", ull(cycles));
    default:
        return "stale: no data reply yet";
    }
}

EauValues eauValues(Unit& unit, const sEAUAI& a)
{
    // The values are matched by position, so their order must follow EauValues; two swapped
    // voltages would still compile.
    return {unit.getVoltage(a.effective_voltage_a, 1000), unit.getVoltage(a.effective_voltage_b, 1000),
            unit.getVoltage(a.effective_voltage_c, 1000), unit.getVoltage(a.transient_voltage, 1000),
            eauFrequencyHz(unit, a.frequency),            unit.getPower(a.active_power, 1000, true),
            unit.getPower(a.reactive_power, 1000, true)};
}

std::string stateSince(const LinkSnapshot& s)
{
    if (!s.health.present) {
        return "-";
    }
    // A null reason becomes an empty one, so the test below can read its first character, and both
    // cases leave out the parentheses.
    const char* why = s.health.reason ? s.health.reason : "";
    return *why ? text("%s since cycle %llu (%s)", linkStateName(s.health.state), ull(s.health.sinceCycle), why)
                : text("%s since cycle %llu", linkStateName(s.health.state), ull(s.health.sinceCycle));
}

std::string watchdog(const GatewayCounters& g)
{
    if (g.watchdogState == GW_WATCHDOG_LAPSED) {
        return "lapsed, held at 0";
    }
    if (g.watchdogState == GW_WATCHDOG_ARMED) {
        return text("armed, %.1f s left", g.watchdogSecondsLeft);
    }
    return "idle";
}

// Kinds with a zero count are skipped. Each entry brings its own leading spaces, as does " none",
// so a caller can append the result straight after a label.
std::string simFaults(const SimStats& sim)
{
    std::string faults;
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        if (sim.faults[k]) {
            faults += text("  %s %llu", simFaultName(k), ull(sim.faults[k]));
        }
    }
    return faults.empty() ? " none" : faults;
}

std::string captureCounts(const CaptureCounters& c)
{
    return text("frames %llu  written %llu  dropped %llu  lost %llu  unsettled %llu  files %llu", ull(c.frames),
                ull(c.written), ull(c.dropped), ull(c.lost), ull(c.unsettled), ull(c.files));
}

std::string alarmText(const Alarm& a)
{
    std::string who;
    switch (a.subject) {
    case ALARM_LINK:
        who = "link";
        break;
    case ALARM_PCS:
        who = text("pcs 0x%04x PCS %d", a.address, a.pcs);
        break;
    default:
        who = text("%s 0x%04x", alarmSubjectName(a.subject), a.address);
        break;
    }
    // The bits carry their own leading space, so an alarm without bits leaves no double gap in the
    // line below.
    const std::string bits = a.bits ? text(" 0x%04x", a.bits) : "";
    return text("%s %s%s %s since cycle %llu", who.c_str(), alarmWhatName(a.what), bits.c_str(),
                eventSeverityName(a.severity), ull(a.sinceCycle));
}

} // namespace viewtext

// The address decides first: a slot with the empty address is empty even if its enable flag is
// set. The index is used as given, so the caller must keep it within both arrays.
PcsSlotState pcsSlotState(const sCCU& c, int k)
{
    if (c.cfg.pcs_address[k] == PCS_SLOT_EMPTY_ADDRESS) {
        return PCS_SLOT_EMPTY;
    }
    return c.cfg.pcs_enable[k] ? PCS_SLOT_ENABLED : PCS_SLOT_DISABLED;
}

const char* pcsSlotStateName(PcsSlotState st)
{
    switch (st) {
    case PCS_SLOT_DISABLED:
        return "disabled";
    case PCS_SLOT_EMPTY:
        return "empty";
    default:
        return "enabled";
    }
}

// An unlisted node is stale whatever the link says. A listed one needs both health data and the
// stale flag, so without health data it does not count as stale.
bool nodeStale(const LinkSnapshot& s, bool listed, bool stale)
{
    return !listed || (s.health.present && stale);
}
