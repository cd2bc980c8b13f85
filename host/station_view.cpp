// The station view: the text of a snapshot — EAU table, CCU/PCS table, link
// health, the simulator's counts, a gateway's and a capture's — and the
// consumer that prints it.
#include "station_view.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "uint.h"

namespace {

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments of each call against its format string.
void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void line(std::string& out, const char* fmt, ...)
{
    // vsnprintf cuts a longer text to 511 characters; the newline is added afterwards, so even a
    // cut line ends properly.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
    out += '\n';
}

double ms(int64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

} // namespace

// The link's part of the view: timing and frame tables are printed each time, while the simulator,
// gateway and capture lines appear only when their block is marked present.
std::string formatLinkHealth(const LinkSnapshot& s)
{
    std::string out;
    // The cycle sleeps 500 us four times with one data pass, and once more for
    // every further pass: the period can never be shorter than that.
    const double floorMs = TRANSMIT_PAUSE_US * (3 + s.dataPasses) / 1000.0;
    line(out, "LINK     cycles  p50 ms  p99 ms  max ms  min ms  floor ms  busy ms  heartbeat");
    // Without a measured period the timings are dashes, in fields of the same widths so the
    // columns hold. The floor is still shown, since it depends only on the number of data passes.
    if (s.stats.periods > 0) {
        line(out, "     %11llu  %6.2f  %6.2f  %6.2f  %6.2f  %8.2f  %7.3f  %9u", (unsigned long long)s.stats.cycles,
             ms(s.p50Ns), ms(s.p99Ns), ms(s.stats.maxPeriodNs), ms(s.stats.minPeriodNs), floorMs, ms(s.stats.lastBusyNs),
             s.anotherHeart);
    } else {
        line(out, "     %11llu  %6s  %6s  %6s  %6s  %8.2f  %7s  %9u", (unsigned long long)s.stats.cycles, "-", "-", "-",
             "-", floorMs, "-", s.anotherHeart);
    }
    line(out, "FRAMES        sent  accepted    head  frame-no  heartbeat  length     crc");
    static const char* const kinds[STAT_FRAME_KINDS] = {"control", "management", "data"};
    // The order of printing: management, data, control. The names above are looked up by the
    // constant's value, so they must follow the constants' numbering and not this list.
    static const int order[STAT_FRAME_KINDS] = {STAT_MANAGEMENT, STAT_DATA, STAT_CONTROL};
    for (int k : order) {
        // The refusals of this frame kind, one counter for each check that can turn a reply down.
        const uint64_t* r = s.stats.rejected[k];
        line(out, "  %-10s %6llu  %8llu  %6llu  %8llu  %9llu  %6llu  %6llu", kinds[k],
             (unsigned long long)s.stats.framesSent[k], (unsigned long long)s.stats.framesAccepted[k],
             (unsigned long long)r[STAT_HEAD], (unsigned long long)r[STAT_FRAME_NUMBER],
             (unsigned long long)r[STAT_HEARTBEAT], (unsigned long long)r[STAT_LENGTH], (unsigned long long)r[STAT_CRC]);
    }
    if (s.sim.present) {
        std::string faults;
        // Bounded by the array size as well as by faultKinds, so a count that is too large cannot
        // lead past the arrays.
        for (int k = 0; k < s.sim.faultKinds && k < SNAPSHOT_SIM_FAULTS_MAX; k++) {
            // Faults that never occurred are left out; if none did, the line ends in "none".
            if (s.sim.faults[k]) {
                char buf[64];
                // An entry without a name prints as "?", because a null pointer must not reach %s.
                snprintf(buf, sizeof buf, "  %s %llu", s.sim.faultNames[k] ? s.sim.faultNames[k] : "?",
                         (unsigned long long)s.sim.faults[k]);
                faults += buf;
            }
        }
        line(out, "SIMULATOR  cycles %llu  silent reads %llu  bus resets %llu  device resets %llu  faults:%s",
             (unsigned long long)s.sim.cycles, (unsigned long long)s.sim.silentReads,
             (unsigned long long)s.sim.busResets, (unsigned long long)s.sim.deviceResets,
             faults.empty() ? " none" : faults.c_str());
    }
    if (s.gateway.present) {
        const SnapshotGateway& g = s.gateway;
        char watchdog[64];
        // The lapse is tested first, so a fallback in force is shown even if the armed flag is set
        // too.
        if (g.watchdogLapsed) {
            snprintf(watchdog, sizeof watchdog, "fallback to 0");
        } else if (g.watchdogArmed) {
            snprintf(watchdog, sizeof watchdog, "armed, %.1f s left", g.watchdogSecondsLeft);
        } else {
            snprintf(watchdog, sizeof watchdog, "idle");
        }
        line(out, "MODBUS  clients %d  requests %llu  req/s %.0f  rejected writes %llu  refused clients %llu  watchdog %s"
                  "  lapses %llu",
             g.clients, (unsigned long long)g.requests, g.requestsPerSecond, (unsigned long long)g.rejectedWrites,
             (unsigned long long)g.refusedClients, watchdog, (unsigned long long)g.watchdogLapses);
    }
    if (s.capture.present) {
        line(out, "CAPTURE  frames %llu  written %llu  dropped %llu  lost %llu", (unsigned long long)s.capture.frames,
             (unsigned long long)s.capture.written, (unsigned long long)s.capture.dropped,
             (unsigned long long)s.capture.lost);
    }
    return out;
}

// The whole view as plain text, without paging or cutting to a screen: every copied node is
// printed, listed or not, and the link's health follows the tables.
std::string formatStationView(const LinkSnapshot& s)
{
    std::string out;
    // The station's PT and CT ratios go into the conversion, so the raw words below come out as kV
    // and kW.
    Unit unit(s.ptRatio, s.ctRatio);
    line(out, "=== vexa-link  %.1f s  PT %d  CT %d ===", s.elapsedSeconds, s.ptRatio, s.ctRatio);
    if (s.eauCount > 0) {
        line(out, "EAU    addr   Ua kV   Ub kV   Uc kV   Ut kV     f Hz      P kW    Q kvar  status");
    }
    // A node missing from the node table keeps its row, marked '!' before the address; its values
    // are those its record last held.
    for (int i = 0; i < s.eauCount; i++) {
        const sEAU& e = s.eau[i].record;
        // As an example of the frequency, a word of 50000 scales to 25 at 0.5 mHz a step, and
        // doubling it gives 50.000 Hz.
        sEAUAI a = e.recvFromAi;
        // The node's frequency word counts 1 mHz; the scaling's step is 0.5 mHz.
        line(out, "  %c %6u  %6.3f  %6.3f  %6.3f  %6.3f  %7.3f  %8.1f  %8.1f  0x%04x", s.eau[i].listed ? ' ' : '!', s.eau[i].address,
             unit.getVoltage(a.effective_voltage_a, 1000), unit.getVoltage(a.effective_voltage_b, 1000),
             unit.getVoltage(a.effective_voltage_c, 1000), unit.getVoltage(a.transient_voltage, 1000),
             2.0 * unit.getFrequency(a.frequency), unit.getPower(a.active_power, 1000, true),
             unit.getPower(a.reactive_power, 1000, true), a.status.value);
    }
    if (s.ccuCount > 0) {
        // The heading passes through a format string too, so each percent sign is doubled to print
        // once.
        line(out, "CCU    addr pcs  set kW set kvar   rb kW  rb kvar     P kW   Q kvar  chg %%  dis %%  status");
    }
    for (int j = 0; j < s.ccuCount; j++) {
        const sCCU& c = s.ccu[j].record;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            // The set columns come from the outgoing block and the rb columns from the received
            // one, side by side so that a difference between them can be seen.
            const sPCSAO& sp = c.sendToAo.pcs[k];
            const sPCSAO& rb = c.recvFromAo.pcs[k];
            const sPCSAI& ai = c.recvFromAi.pcs[k];
            char head[16];
            // Both forms are 10 characters wide (2 + 1 + 1 + 6), so the rows of slots 1 and up
            // line up under slot 0, which alone names the node.
            if (k == 0) {
                snprintf(head, sizeof head, "  %c %6u", s.ccu[j].listed ? ' ' : '!', s.ccu[j].address);
            } else {
                snprintf(head, sizeof head, "%10s", "");
            }
            line(out, "%s %3d  %6d  %7d  %6d  %7d  %7d  %7d  %5u  %5u  0x%04x", head, k, sp.active_power_settings,
                 sp.reactive_power_settings, rb.active_power_settings, rb.reactive_power_settings, ai.active_power,
                 ai.reactive_power, ai.max_chargable_power, ai.max_dischargable_power, ai.status);
        }
    }
    out += formatLinkHealth(s);
    return out;
}

void stationViewConsume(void* para_ctx, const LinkSnapshot& para_snap)
{
    // The context is the output stream itself, and null stands for standard error.
    FILE* out = para_ctx ? static_cast<FILE*>(para_ctx) : stderr;
    const std::string text = formatStationView(para_snap);
    fputs(text.c_str(), out);
    // A blank line sets this view apart from the next.
    fputc('\n', out);
}

// Only the pointer is kept, and nothing here closes the stream, so the caller must keep it open
// for as long as the consumer may be called.
SnapshotConsumer stationViewConsumer(FILE* para_out, double para_every_seconds)
{
    SnapshotConsumer c;
    c.name = "station view";
    c.consume = stationViewConsume;
    c.context = para_out;
    c.everySeconds = para_every_seconds;
    return c;
}
