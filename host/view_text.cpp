// The view's shared pieces of text, and how the view and the status document
// read a PCS slot and whether a node is stale the same way.
#include "view_text.h"

#include <stdarg.h>
#include <stdio.h>

#include <vexa/eau_frequency.h>
#include <vexa/link_health.h>
#include <vexa/station_view.h>

namespace viewtext {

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

std::string text(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string age(const LinkSnapshot& s, uint64_t cycles)
{
    if (!s.health.present) {
        return "-";
    }
    if (cycles == SNAPSHOT_AGE_NEVER) {
        return "new";
    }
    if (cycles < 10000) {
        return text("%llu", ull(cycles));
    }
    if (cycles < 1000000) {
        return text("%lluk", ull(cycles / 1000));
    }
    return cycles < 1000000000ull ? text("%lluM", ull(cycles / 1000000)) : "old";
}

std::string staleReason(const LinkSnapshot& s, bool listed, uint64_t cycles)
{
    if (!listed) {
        return "stale: not in the node table";
    }
    if (!s.health.present || cycles == SNAPSHOT_AGE_NEVER) {
        return "stale: no data reply yet";
    }
    return text("stale: no data reply for %llu cycles", ull(cycles));
}

EauValues eauValues(Unit& unit, const sEAUAI& a)
{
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
    return text("%s since cycle %llu", linkStateName(s.health.state), ull(s.health.sinceCycle));
}

std::string watchdog(const SnapshotGateway& g)
{
    if (g.watchdogLapsed) {
        return "LAPSED (set points 0)";
    }
    if (g.watchdogSecondsLeft > 0) {
        return text("%.1f s left", g.watchdogSecondsLeft);
    }
    return "idle";
}

std::string simFaults(const SnapshotSimulator& sim)
{
    std::string faults;
    for (int k = 0; k < sim.faultKinds && k < SNAPSHOT_SIM_FAULTS_MAX; k++) {
        if (sim.faults[k]) {
            faults += text("  %s %llu", sim.faultNames[k] ? sim.faultNames[k] : "?", ull(sim.faults[k]));
        }
    }
    return faults.empty() ? " none" : faults;
}

} // namespace viewtext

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

bool nodeStale(const LinkSnapshot& s, bool listed, bool stale)
{
    return !listed || (s.health.present && stale);
}
