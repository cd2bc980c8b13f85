// The view's shared pieces of text, and how the view and the status document
// read a PCS slot and whether a node is stale the same way.
#include "view_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vexa/converter_name.h>
#include <vexa/link_health.h>
#include <vexa/sim_faults.h>
#include <vexa/station_view.h>

namespace viewtext {

// The newline is added after formatting, outside the buffer, so a line cut at the buffer's end is
// still ended and the next one starts on its own row.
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

// The marker for a node that never had data is compared before the ranges, so it can't be printed
// as an age. The divisions round down: 9999 gives "9999", 10000 gives "10k", 999999 gives "999k"
// and 1000000 gives "1M". From 1000000000 cycles on the text is "old", which keeps the result
// within four characters.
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

std::string staleReason(NodeStale why, uint64_t cycles)
{
    switch (why) {
    case NODE_NOT_LISTED:
        return "stale: not in the node table";
    case NODE_LINK_DOWN:
        return cycles == SNAPSHOT_AGE_NEVER ? "stale: link down, no data reply yet"
                                            : text("stale: link down, no data reply for %llu cycles", ull(cycles));
    case NODE_DATA_OLD:
        return text("stale: no data reply for %llu cycles", ull(cycles));
    default:
        return "stale: no data reply yet";
    }
}

// The braces fill EauValues by position, so this order must stay that of its members: ua, ub, uc,
// ut, f, p, q. They are all double, so a swapped pair would still compile and show under the wrong
// name.
EauValues eauValues(const PictureEau& e)
{
    const PictureValue* v = e.value;
    return { v[EAU_VOLTAGE_A].value, v[EAU_VOLTAGE_B].value, v[EAU_VOLTAGE_C].value, v[EAU_VOLTAGE_TRANSIENT].value,
        v[EAU_FREQUENCY].value, v[EAU_ACTIVE_POWER].value, v[EAU_REACTIVE_POWER].value };
}

std::string stateSince(const LinkSnapshot& s)
{
    if (!s.health.present) {
        return "-";
    }
    // A null reason counts as an empty one, so the test of its first character below is valid and
    // the parentheses appear only around real text.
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

std::string simFaults(const SimStats& sim)
{
    // Each kind brings its own two leading spaces, and " none" brings one, so the result can
    // follow a label directly. Kinds with a zero count are skipped.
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

std::string failingOutputs(const SnapshotOutputs& o)
{
    std::string out;
    if (!o.present || o.failing == 0) {
        return out;
    }
    for (int i = 0; i < o.count; i++) {
        const OutputStatus& s = o.out[i];
        if (s.state != OUTPUT_FAILING) {
            continue;
        }
        char when[64];
        formatUtcMillis(s.since, when, sizeof when);
        // For "2024-05-01T12:00:01.234Z" the text after the 'T' is "12:00:01.234Z", and the
        // precision of 12 in the format drops the 'Z'. Without a 'T' the first 12 characters of
        // the whole time are shown instead.
        const char* clock = strchr(when, 'T'); // the time of day is enough on a screen
        out += text("%s%s (%s, since %.12s, %llu %s lost)", out.empty() ? "" : ", ", s.name, s.firstError,
            clock ? clock + 1 : when, ull(s.lost), s.lostUnit);
    }
    return out;
}

std::string alarmText(const Alarm& a)
{
    std::string who;
    switch (a.subject) {
    case ALARM_LINK:
        who = "link";
        break;
    case ALARM_PCS:
        // Declared without an initialiser, which is what lets the switch jump past it to the
        // default label; giving it one would not compile unless this case gets its own braces.
        char name[CONVERTER_NAME_MAX];
        converterName(a.address, a.pcs, name, sizeof name);
        who = text("pcs %s", name);
        break;
    default:
        // Addresses in decimal, as the station file writes them.
        who = text("%s %s %u", alarmSubjectName(a.subject), a.subject == ALARM_EAU ? "EAU" : "CCU", a.address);
        break;
    }
    // An alarm without bits gets no hexadecimal word at all, not " 0x0000"; bits of 16 give "
    // 0x0010".
    const std::string bits = a.bits ? text(" 0x%04x", a.bits) : "";
    return text("%s %s%s %s since cycle %llu", who.c_str(), alarmWhatName(a.what), bits.c_str(),
        eventSeverityName(a.severity), ull(a.sinceCycle));
}

// Collects the set bits in ascending order, then joins them in ever shorter forms until the text
// fits. Width is measured in bytes of the finished text, '+' included. Fault words are not
// dropped, so a result made of them can exceed the width.
std::string fitStatus(const StatusBit* table, int count, uint16_t word, int width, bool names)
{
    struct Word {
        const char* full;
        const char* name;
        char unnamed[8];
        StatusSeverity severity;
        bool shown;
    };
    // One entry for each bit of the 16-bit word, so n can't pass the end.
    Word words[16];
    int n = 0;
    for (int bit = 0; bit < 16; bit++) {
        if (!(word & (1u << bit))) {
            continue;
        }
        Word& w = words[n++];
        w.full = nullptr;
        w.name = nullptr;
        w.severity = STATUS_INFO; // a bit without a name is only a state
        w.shown = true;
        snprintf(w.unnamed, sizeof w.unnamed, "bit%d", bit);
        // There is no break, so if the table lists a bit twice, the later row wins.
        for (int i = 0; i < count; i++) {
            if (table[i].bit == bit) {
                w.full = table[i].name;
                w.name = table[i].abbrev;
                w.severity = table[i].severity;
            }
        }
    }
    if (n == 0) {
        return "-";
    }
    // The short form decides whether a bit counts as named: a row without one shows as "bitN" even
    // when full names are asked for.
    auto join = [&](bool full, bool more) {
        std::string out;
        for (int i = 0; i < n; i++) {
            if (words[i].shown) {
                out += out.empty() ? "" : " ";
                out += words[i].name ? (full ? words[i].full : words[i].name) : words[i].unnamed;
            }
        }
        return more ? out + "+" : out;
    };
    std::string out = join(names, false);
    if (names && static_cast<int>(out.size()) > width) {
        out = join(false, false);
    }
    // This relies on the severities being ordered, with info lowest and fault highest. Take width
    // 10 with RUN (bit 0, info), RDY (bit 3, info) and OVT (bit 5, fault): "RUN RDY OVT" is 11
    // long, so RDY goes first and "RUN OVT+" fits at 8. If all the words are hidden, "+" alone
    // remains.
    for (int sev = STATUS_INFO; sev<STATUS_FAULT&& static_cast<int>(out.size())> width; sev++) {
        for (int i = n - 1; i >= 0 && static_cast<int>(out.size()) > width; i--) {
            if (words[i].shown && words[i].severity == sev) {
                words[i].shown = false;
                out = join(false, true);
            }
        }
    }
    return out;
}

std::string alarmShort(const LinkSnapshot& s, const Alarm& a, bool since)
{
    // The subject carries its own leading space because it is glued straight onto the alarm's
    // name; a link alarm leaves it empty.
    std::string who;
    switch (a.subject) {
    case ALARM_LINK:
        break;
    case ALARM_PCS: {
        // The configured PCS address, when the station has one for the slot.
        int pcsAddress = -1;
        // The slot is range-checked in the loop condition, so an alarm with a slot outside the
        // table never indexes pcs_address and the address stays -1. Both -1 and the empty mark
        // show the name alone.
        for (int j = 0; j < s.ccuCount && a.pcs >= 0 && a.pcs < CCU_PCS_NUMBER; j++) {
            if (s.ccu[j].address == a.address) {
                pcsAddress = s.ccu[j].record.cfg.pcs_address[a.pcs];
            }
        }
        // The converter by its one name, its configured PCS address beside it.
        char name[CONVERTER_NAME_MAX];
        converterName(a.address, a.pcs, name, sizeof name);
        who = pcsAddress >= 0 && pcsAddress != PCS_SLOT_EMPTY_ADDRESS ? text(" %s (PCS %d)", name, pcsAddress)
                                                                      : text(" %s", name);
        break;
    }
    case ALARM_EAU:
        who = text(" EAU %u", a.address);
        break;
    default:
        who = text(" CCU %u", a.address);
        break;
    }
    const std::string when = since ? text(" since cycle %llu", ull(a.sinceCycle)) : "";
    return alarmWhatName(a.what) + who + when;
}

std::vector<std::string> wrapMessage(const std::string& line, int columns)
{
    // "2024-05-01T12:00:05.123Z 40 warning ...": the date and the
    // milliseconds are what the screen can do without.
    std::string rest = line;
    // The length test comes first, so the fixed positions after it exist.
    // "2024-05-01T12:00:05.123Z 40 warning" becomes "12:00:05 40 warning": eight characters from
    // position 11, then all from the first space on. Text of another shape is left as it is.
    if (rest.size() > 25 && rest[4] == '-' && rest[7] == '-' && rest[10] == 'T' && rest[13] == ':' && rest[16] == ':') {
        const size_t end = rest.find(' ');
        if (end != std::string::npos) {
            rest = rest.substr(11, 8) + rest.substr(end);
        }
    }
    std::vector<std::string> out;
    // The floor of 8 also catches zero and negative widths before the cast to an unsigned type.
    // With an indent of two it leaves room for six characters, so the loop always makes progress.
    const size_t width = columns > 8 ? static_cast<size_t>(columns) : 8;
    std::string indent;
    while (indent.size() + rest.size() > width) {
        const size_t room = width - indent.size();
        // The search starts at room itself, one past the last character that fits, because a space
        // there is dropped and the piece fills the line exactly. The loop condition guarantees
        // that rest is longer than room, so this position exists.
        size_t cut = rest.rfind(' ', room);
        if (cut == std::string::npos || cut == 0) {
            cut = room; // one word longer than the line: split it
        }
        out.push_back(indent + rest.substr(0, cut));
        // One space at the break is swallowed; when a long word is split, its next character must
        // be kept.
        rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
        indent = "  ";
    }
    // The remainder is added unconditionally, so an empty message still gives one empty line.
    out.push_back(indent + rest);
    return out;
}

} // namespace viewtext

// The empty mark outranks the enable flag, so a slot without a PCS is never reported as enabled or
// disabled. Any nonzero flag counts as enabled. The caller must keep k within the record's slots;
// it is not checked here.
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
