// The station as Prometheus metrics (see station_metrics.h).
#include <vexa/station_metrics.h>

#include <stdio.h>

#include "view_text.h"
#include <vexa/TransmitWire.h>
#include <vexa/set_point.h>
#include <vexa/sim_faults.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>
#include <vexa/vexa_version.h>

const int64_t kStationPeriodBucketNs[STATION_PERIOD_BUCKETS] = {
    int64_t { 1 } << 17,
    int64_t { 1 } << 18,
    int64_t { 1 } << 19,
    // 2^e, 1.25 2^e, 1.5 2^e, 1.75 2^e for e = 20 .. 24
    1048576,
    1310720,
    1572864,
    1835008,
    2097152,
    2621440,
    3145728,
    3670016,
    4194304,
    5242880,
    6291456,
    7340032,
    8388608,
    10485760,
    12582912,
    14680064,
    16777216,
    20971520,
    25165824,
    29360128,
    int64_t { 1 } << 25,
    int64_t { 1 } << 26,
    int64_t { 1 } << 27,
    int64_t { 1 } << 28,
    int64_t { 1 } << 30,
    int64_t { 1 } << 32,
};

namespace {

// A label value of a number, kept on the caller's stack.
struct Num {
    char text[24];
    explicit Num(long long para_value) { snprintf(text, sizeof text, "%lld", para_value); }
    operator std::string_view() const { return text; }
};

const char* const kFrameKinds[STAT_FRAME_KINDS] = { "control", "management", "data" };
const char* const kChecks[STAT_CHECKS] = { "head", "frame_number", "heartbeat", "length", "crc" };

void linkFamilies(const LinkSnapshot& s, PromText* t)
{
    const TransmitStats& st = s.stats;
    if (s.health.present) {
        t->family("vexa_link_state", PROM_GAUGE,
            "The link's state: 1 for the current one (starting, up, degraded, down, stopped).");
        for (int k = 0; k < LINK_STATES; k++) {
            const LinkState state = static_cast<LinkState>(k);
            t->sample({ { "state", linkStateName(state) } }, uint64_t { s.health.state == state });
        }
        t->family("vexa_link_state_change_timestamp_seconds", PROM_GAUGE, "When the link entered its current state.");
        t->sample({}, static_cast<double>(s.health.sinceWall.tv_sec) + s.health.sinceWall.tv_nsec / 1e9);
    }
    t->family("vexa_link_cycles_total", PROM_COUNTER, "Link cycles completed.");
    t->sample({}, st.cycles);

    // The link's own log-linear histogram, summed into the exposition's
    // buckets at bin edges: exact counts. The sum is taken at each bin's
    // middle (a bin is at most 1.6 % wide), the open-ended bin's periods at
    // the longest period seen.
    PromBucket buckets[STATION_PERIOD_BUCKETS];
    uint64_t below = 0;
    double sumNs = 0;
    int next = 0;
    for (int b = 0; b < STAT_HISTOGRAM_BINS - 1; b++) {
        const uint64_t n = st.periodHistogram[b];
        const int64_t upper = statBinUpperNs(b);
        const int64_t lower = b == 0 ? 0 : statBinUpperNs(b - 1);
        below += n;
        sumNs += static_cast<double>(n) * (static_cast<double>(lower) + static_cast<double>(upper)) / 2;
        while (next < STATION_PERIOD_BUCKETS && kStationPeriodBucketNs[next] <= upper) {
            buckets[next] = { static_cast<double>(kStationPeriodBucketNs[next]) / 1e9, below };
            next++;
        }
    }
    const uint64_t open = st.periodHistogram[STAT_HISTOGRAM_BINS - 1];
    sumNs += static_cast<double>(open) * static_cast<double>(st.maxPeriodNs);
    t->family("vexa_link_cycle_period_seconds", PROM_HISTOGRAM,
        "Start of one link cycle to the start of the next (a bucket counts the periods below its bound).");
    t->histogram({}, { buckets, static_cast<size_t>(next) }, sumNs / 1e9, below + open);
    t->family("vexa_link_cycle_floor_seconds", PROM_GAUGE,
        "The shortest cycle the link's pauses allow with the last data phase's passes.");
    StationPicture scratch;
    t->sample({}, stationPicture(s, &scratch).floorMs / 1e3);
    t->family("vexa_link_cycle_busy_seconds", PROM_GAUGE, "The last cycle's time outside the pauses.");
    t->sample({}, static_cast<double>(st.lastBusyNs) / 1e9);

    t->family("vexa_link_frames_sent_total", PROM_COUNTER, "Requests written to the co-processor, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesSent[k]);
    }
    t->family("vexa_link_frames_read_total", PROM_COUNTER, "Replies read, accepted and refused, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesRead[k]);
    }
    t->family("vexa_link_frames_accepted_total", PROM_COUNTER, "Replies that passed every check, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.framesAccepted[k]);
    }
    t->family(
        "vexa_link_frames_refused_total", PROM_COUNTER, "Replies refused, by exchange and the check they failed.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            t->sample({ { "exchange", kFrameKinds[k] }, { "check", kChecks[c] } }, st.rejected[k][c]);
        }
    }
    t->family("vexa_link_transfer_errors_total", PROM_COUNTER, "Transfers the SPI driver failed, by exchange.");
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        t->sample({ { "exchange", kFrameKinds[k] } }, st.transferErrors[k]);
    }
    t->family("vexa_link_transfer_errors_in_row", PROM_GAUGE, "Transfers failed in a row, 0 once one went through.");
    t->sample({}, uint64_t { st.transferErrorRun });
    t->family("vexa_link_heartbeat", PROM_GAUGE, "The co-processor's heartbeat as last accepted.");
    t->sample({}, uint64_t { s.anotherHeart });
}

// A node's presence, currency and age; the caller's values only when fresh.
void nodeQuality(const LinkSnapshot& s, const char* kind, uint16_t address, bool listed, const PictureQuality& q,
    int64_t ageMs, PromText* t, int pass)
{
    const Num a(address);
    switch (pass) {
    case 0:
        t->sample({ { "kind", kind }, { "address", a } }, uint64_t { listed });
        break;
    case 1:
        t->sample({ { "kind", kind }, { "address", a } }, uint64_t { q.stale });
        break;
    default:
        if (s.health.present && ageMs != SNAPSHOT_AGE_MS_NEVER) {
            t->sample({ { "kind", kind }, { "address", a } }, static_cast<double>(ageMs) / 1e3);
        }
        break;
    }
}

void nodeFamilies(const LinkSnapshot& s, PromText* t)
{
    static const char* const families[3][2] = {
        { "vexa_node_present", "1 when the node table the link last took lists the node." },
        { "vexa_node_stale",
            "1 when the node's values are not current (not listed, no data yet, data old, link down)." },
        { "vexa_node_data_age_seconds", "Time since the node's data last came in an accepted data reply." },
    };
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    for (int pass = 0; pass < 3; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        for (int i = 0; i < s.eauCount; i++) {
            const SnapshotEau& n = s.eau[i];
            nodeQuality(s, "eau", n.address, n.listed, pic.eau[i].quality, n.ageMs, t, pass);
        }
        for (int j = 0; j < s.ccuCount; j++) {
            const SnapshotCcu& n = s.ccu[j];
            nodeQuality(s, "ccu", n.address, n.listed, pic.ccu[j].quality, n.ageMs, t, pass);
        }
    }
}

// The EAUs' measurements, primary values through the station's PT/CT as
// the view scales them; kW and kvar given as W and var.
void eauFamilies(const LinkSnapshot& s, PromText* t)
{
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    static const char* const families[2][2] = {
        { "vexa_eau_active_power_watts", "Active power the EAU measures at its point of connection." },
        { "vexa_eau_reactive_power_vars", "Reactive power the EAU measures at its point of connection." },
    };
    for (int pass = 0; pass < 2; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        for (int i = 0; i < s.eauCount; i++) {
            const SnapshotEau& n = s.eau[i];
            // Not fresh: absent (the one stale rule's Prometheus form).
            if (pic.eau[i].quality.stale) {
                continue;
            }
            const viewtext::EauValues v = viewtext::eauValues(pic.eau[i]);
            t->sample({ { "address", Num(n.address) } }, (pass == 0 ? v.p : v.q) * 1e3);
        }
    }
}

// Each PCS in service of the CCUs: set points (what the link sends), the
// measurements and status bits (what the CCU reported, when current). The
// converters' words are kW and kvar; given as W and var.
void pcsFamilies(const LinkSnapshot& s, PromText* t)
{
    static const char* const families[5][2] = {
        { "vexa_pcs_active_power_watts", "Active power the PCS reports." },
        { "vexa_pcs_reactive_power_vars", "Reactive power the PCS reports." },
        { "vexa_pcs_active_power_setpoint_watts", "Active power set point the link sends the PCS." },
        { "vexa_pcs_reactive_power_setpoint_vars", "Reactive power set point the link sends the PCS." },
        { "vexa_pcs_status_bit",
            "The PCS status word's named bits (running, charging, discharging, limited, fault, "
            "disabled): 1 when set." },
    };
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    for (int pass = 0; pass < 5; pass++) {
        t->family(families[pass][0], PROM_GAUGE, families[pass][1]);
        for (int j = 0; j < s.ccuCount; j++) {
            const SnapshotCcu& n = s.ccu[j];
            const bool current = !pic.ccu[j].quality.stale;
            if (pass != 2 && pass != 3 && !current) {
                continue;
            }
            const Num ccu(n.address);
            for (int k = 0; k < CCU_PCS_NUMBER; k++) {
                if (pcsSlotState(n.record, k) != PCS_SLOT_ENABLED) {
                    continue;
                }
                const Num slot(converterSlot(k)); // pcs="2": the slot as every output names it
                const sPCSAI& ai = n.record.recvFromAi.pcs[k];
                const sPCSAO& sp = n.record.sendToAo.pcs[k];
                const int16_t words[4]
                    = { ai.active_power, ai.reactive_power, sp.active_power_settings, sp.reactive_power_settings };
                if (pass < 4) {
                    t->sample({ { "ccu", ccu }, { "pcs", slot } }, static_cast<int64_t>(words[pass]) * 1000);
                    continue;
                }
                for (int b = 0; b < kPcsStatusBitCount; b++) {
                    const StatusBit& bit = kPcsStatusBits[b];
                    t->sample({ { "ccu", ccu }, { "pcs", slot }, { "bit", bit.name } },
                        uint64_t { (ai.status >> bit.bit) & 1u });
                }
            }
        }
    }
}

// The station's dispatch as the supervisor holds it: the enable in force,
// the dispatch mode, the station set point, the totals over its PCS and the
// station file's ratings. kW and kvar given as W and var.
void stationFamilies(const LinkSnapshot& s, PromText* t)
{
    const SnapshotSetPoints& p = s.setPoints;
    if (!p.present) {
        return;
    }
    t->family("vexa_station_enable", PROM_GAUGE, "The station enable in force: 0 every PCS at 0.");
    t->sample({}, int64_t { p.enable });
    t->family("vexa_station_dispatch_mode", PROM_GAUGE,
        "The dispatch mode: 1 for the current one (per-pcs: each PCS at its own set point, station: one "
        "station set point shared).");
    static const int modes[] = { DISPATCH_PER_PCS, DISPATCH_STATION };
    for (int m : modes) {
        t->sample({ { "mode", dispatchModeName(m) } }, uint64_t { p.mode == m });
    }
    const StationTotals& tot = p.totals;
    static const char* const families[][2] = {
        { "vexa_station_active_power_setpoint_watts", "The station active power set point asked for (station mode)." },
        { "vexa_station_reactive_power_setpoint_vars", "The station reactive power set point asked for." },
        { "vexa_station_active_power_watts", "Measured active power of the PCS in service with current data." },
        { "vexa_station_reactive_power_vars", "Measured reactive power of the PCS in service with current data." },
        { "vexa_station_available_discharge_watts", "Active power the available PCS can discharge now." },
        { "vexa_station_available_charge_watts", "Active power the available PCS can charge now (positive)." },
        { "vexa_station_available_reactive_vars", "Reactive power the available PCS can give, either sign." },
        { "vexa_station_rated_active_power_watts", "The station's rated active power." },
        { "vexa_station_rated_reactive_power_vars", "The station's rated reactive power." },
        { "vexa_station_pcs_rated_active_power_watts", "Each PCS's rated active power." },
        { "vexa_station_pcs_rated_reactive_power_vars", "Each PCS's rated reactive power." },
    };
    const int64_t kilo[] = { p.stationActive, p.stationReactive, tot.measuredActive, tot.measuredReactive,
        tot.availableDischarge, tot.availableCharge, tot.availableReactive, p.ratedActive, p.ratedReactive,
        p.pcsRatedActive, p.pcsRatedReactive };
    static_assert(sizeof kilo / sizeof kilo[0] == sizeof families / sizeof families[0]);
    for (size_t k = 0; k < sizeof kilo / sizeof kilo[0]; k++) {
        t->family(families[k][0], PROM_GAUGE, families[k][1]);
        t->sample({}, kilo[k] * 1000);
    }
    t->family("vexa_station_pcs", PROM_GAUGE,
        "PCS by standing: in service (the CCUs' pcs_enable), and of them "
        "available (data current, no fault, not disabled).");
    t->sample({ { "standing", "in_service" } }, int64_t { tot.pcsInService });
    t->sample({ { "standing", "available" } }, int64_t { tot.pcsAvailable });
}

void alarmFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.health.present) {
        return;
    }
    StationPicture scratch;
    const PictureAlarms& a = stationPicture(s, &scratch).alarms;
    t->family("vexa_alarms_active", PROM_GAUGE, "Alarms active now, by severity.");
    for (int k = 0; k < 3; k++) {
        t->sample({ { "severity", eventSeverityName(static_cast<EventSeverity>(k)) } }, uint64_t(a.count[k]));
    }
    t->family("vexa_alarms_dropped", PROM_GAUGE, "Alarms active now beyond those the station state holds.");
    t->sample({}, s.health.alarmsDropped);
    t->family("vexa_events_total", PROM_COUNTER, "Events raised since the start.");
    t->sample({}, s.health.events);
}

void gatewayFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.gateway.present) {
        return;
    }
    const GatewayCounters& g = s.gateway.counters;
    t->family("vexa_gateway_clients", PROM_GAUGE, "Modbus TCP clients connected now.");
    t->sample({}, uint64_t { g.clients });
    t->family("vexa_gateway_connections_total", PROM_COUNTER, "Modbus TCP connections accepted and served.");
    t->sample({}, g.connections);
    t->family("vexa_gateway_connections_refused_total", PROM_COUNTER, "Connections closed at once by the allow list.");
    t->sample({}, g.refused);
    t->family("vexa_gateway_requests_total", PROM_COUNTER, "Modbus requests answered.");
    t->sample({}, g.requests);
    t->family("vexa_gateway_exceptions_total", PROM_COUNTER, "Modbus exception replies sent.");
    t->sample({}, g.exceptions);
    t->family("vexa_gateway_writes_total", PROM_COUNTER, "Modbus writes, by result (accepted or refused).");
    t->sample({ { "result", "accepted" } }, g.writesAccepted);
    t->sample({ { "result", "refused" } }, g.writesRejected);
    t->family("vexa_gateway_watchdog_state", PROM_GAUGE,
        "The write watchdog: 1 for the current state (idle, armed, lapsed: the station held disabled).");
    static const char* const states[] = { "idle", "armed", "lapsed" };
    static const int values[] = { GW_WATCHDOG_IDLE, GW_WATCHDOG_ARMED, GW_WATCHDOG_LAPSED };
    for (int k = 0; k < 3; k++) {
        t->sample({ { "state", states[k] } }, uint64_t { g.watchdogState == values[k] });
    }
    t->family("vexa_gateway_watchdog_lapses_total", PROM_COUNTER, "Times the write watchdog lapsed.");
    t->sample({}, g.watchdogLapses);
    t->family("vexa_gateway_station_enable", PROM_GAUGE, "The station enable as a master last wrote it.");
    t->sample({}, int64_t { g.stationEnable });
}

void captureFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.capture.present) {
        return;
    }
    const CaptureCounters& c = s.capture.counters;
    t->family("vexa_capture_frames_total", PROM_COUNTER, "Link frames offered to the capture.");
    t->sample({}, c.frames);
    t->family("vexa_capture_frames_written_total", PROM_COUNTER, "Frames written to the capture file(s).");
    t->sample({}, c.written);
    t->family("vexa_capture_frames_dropped_total", PROM_COUNTER, "Frames dropped: the capture's ring was full.");
    t->sample({}, c.dropped);
    t->family("vexa_capture_frames_lost_total", PROM_COUNTER, "Frames lost to a failed write.");
    t->sample({}, c.lost);
}

// Every output under the one rule (output_health.h), by its name.
void outputFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.outputs.present || s.outputs.count == 0) {
        return;
    }
    const SnapshotOutputs& o = s.outputs;
    t->family("vexa_output_failing", PROM_GAUGE, "1 while the output's writes are refused (or one does not return).");
    for (int i = 0; i < o.count; i++) {
        t->sample({ { "output", o.out[i].name } }, uint64_t { o.out[i].state == OUTPUT_FAILING });
    }
    t->family("vexa_output_lost_total", PROM_COUNTER,
        "What the output lost for good, in its own unit (the status document's outputs.NAME.lostUnit).");
    for (int i = 0; i < o.count; i++) {
        t->sample({ { "output", o.out[i].name } }, o.out[i].lost);
    }
}

void simulatorFamilies(const LinkSnapshot& s, PromText* t)
{
    if (!s.sim.present) {
        return;
    }
    t->family("vexa_simulator_faults_injected_total", PROM_COUNTER,
        "Faults the simulated co-processor injected into its replies, by kind.");
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        t->sample({ { "kind", simFaultName(k) } }, s.sim.stats.faults[k]);
    }
}

} // namespace

int formatStationMetrics(const LinkSnapshot& s, const StationMetricsInfo& info, PromText* t)
{
    t->clear();
    t->info("vexa_build_info", "The program's version and commit.",
        { { "version", VEXA_VERSION }, { "commit", VEXA_COMMIT } });
    t->family("process_start_time_seconds", PROM_GAUGE, "Start time of the process since the Unix epoch.");
    t->sample({}, info.processStartSeconds);
    linkFamilies(s, t);
    nodeFamilies(s, t);
    eauFamilies(s, t);
    pcsFamilies(s, t);
    stationFamilies(s, t);
    alarmFamilies(s, t);
    gatewayFamilies(s, t);
    captureFamilies(s, t);
    outputFamilies(s, t);
    simulatorFamilies(s, t);
    return t->errors() ? -1 : 1;
}
