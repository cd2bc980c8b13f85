// The station picture: one rule for each thing the outputs show.
#include <vexa/station_picture.h>

#include <algorithm>

#include <vexa/eau_frequency.h>
#include <vexa/snapshot.h>
#include <vexa/uint.h>

namespace {

// Turns a link snapshot into the picture the outputs show: scaled EAU values with the time of
// their last change, the quality and severity of the nodes, and a summary of the alarms. compute
// does the work for both entry points. stationPictureFill stores the result in the snapshot and
// keeps the change times in the caller's history; stationPicture returns that stored picture, or
// computes one without history into the caller's scratch.
const char* const kSeverityNames[] = { "info", "warning", "fault" };

// The EAU words scaled by the station's PT/CT ratios: primary kV and kW,
// the frequency word in Hz.
void scaleEau(Unit& unit, const sEAUAI& a, double* out)
{
    out[EAU_VOLTAGE_A] = unit.getVoltage(a.effective_voltage_a, 1000);
    out[EAU_VOLTAGE_B] = unit.getVoltage(a.effective_voltage_b, 1000);
    out[EAU_VOLTAGE_C] = unit.getVoltage(a.effective_voltage_c, 1000);
    out[EAU_VOLTAGE_TRANSIENT] = unit.getVoltage(a.transient_voltage, 1000);
    out[EAU_FREQUENCY] = eauFrequencyHz(unit, a.frequency);
    out[EAU_ACTIVE_POWER] = unit.getPower(a.active_power, 1000, true);
    out[EAU_REACTIVE_POWER] = unit.getPower(a.reactive_power, 1000, true);
}

// The one staleness rule. Link health's quality when it ran; else a node is
// fresh while the node table lists it.
PictureQuality quality(const LinkSnapshot& s, bool listed, bool stale, NodeStale why, uint64_t ageCycles)
{
    PictureQuality q;
    if (s.health.present) {
        // An unlisted node is stale even if health calls it fresh, and NODE_NOT_LISTED is given as
        // the reason only when health has none of its own.
        q.stale = !listed || stale;
        q.why = !listed && why == NODE_FRESH ? NODE_NOT_LISTED : why;
    } else {
        q.stale = !listed;
        q.why = listed ? NODE_FRESH : NODE_NOT_LISTED;
    }
    // Never is told from stale by the age, which counts only when health ran; without health a
    // stale node reads as stale whatever its age.
    q.quality = !q.stale                                      ? QUALITY_FRESH
        : ageCycles == SNAPSHOT_AGE_NEVER && s.health.present ? QUALITY_NEVER
                                                              : QUALITY_STALE;
    return q;
}

void headline(const SnapshotHealth& h, PictureAlarms* out)
{
    *out = PictureAlarms {};
    // Dropped alarms count in the total only: alarmCount 5 with 2 dropped gives 7, while the
    // counts per severity cover at most the 5 held.
    out->total = static_cast<uint64_t>(h.alarmCount) + h.alarmsDropped;
    const int n = std::min(h.alarmCount, SNAPSHOT_ALARMS_MAX);
    for (int k = 0; k < n; k++) {
        const Alarm& a = h.alarms[k];
        // A severity out of range is counted as a warning, which also keeps the index into count
        // valid.
        const int sev = a.severity >= EVENT_INFO && a.severity <= EVENT_ERROR ? a.severity : EVENT_WARNING;
        out->count[sev]++;
        out->worst = std::max(out->worst, sev);
        out->faulted += a.what == ALARM_PCS_FAULT || a.what == ALARM_EAU_FAULT;
        out->order[k] = k;
    }
    // Newest first; of those seen at the same cycle, the more severe, then
    // in the order found. An insertion sort: stable, in place, no allocation
    // (it runs under the link), and the alarms are few.
    auto before = [&](int x, int y) {
        const Alarm& a = h.alarms[x];
        const Alarm& b = h.alarms[y];
        return a.sinceCycle != b.sinceCycle ? a.sinceCycle > b.sinceCycle : a.severity > b.severity;
    };
    // For alarms since cycles 10, 30 and 30 with severities warning, info and error, the order
    // becomes 2, 1, 0: the two newer ones move ahead of the first, and the error goes before the
    // info.
    for (int k = 1; k < n; k++) {
        const int x = out->order[k];
        int at = k;
        while (at > 0 && before(x, out->order[at - 1])) {
            out->order[at] = out->order[at - 1];
            at--;
        }
        out->order[at] = x;
    }
    out->newest = n > 0 ? out->order[0] : -1;
}

} // namespace

bool linkCarriesData(LinkState para_state)
{
    return para_state == LINK_UP || para_state == LINK_DEGRADED;
}

const char* statusSeverityName(StatusSeverity para_severity)
{
    // The range test keeps the index inside kSeverityNames.
    return para_severity >= STATUS_INFO && para_severity <= STATUS_FAULT ? kSeverityNames[para_severity] : "info";
}

const char* valueQualityName(ValueQuality para_quality)
{
    switch (para_quality) {
    case QUALITY_FRESH:
        return "fresh";
    case QUALITY_STALE:
        return "stale";
    default:
        return "never";
    }
}

ValueKind eauValueKind(int para_index)
{
    switch (para_index) {
    case EAU_FREQUENCY:
        return VALUE_FREQUENCY;
    case EAU_ACTIVE_POWER:
    case EAU_REACTIVE_POWER:
        return VALUE_POWER;
    default:
        return VALUE_VOLTAGE;
    }
}

namespace {

void compute(const LinkSnapshot& s, PictureHistory* para_history, StationPicture& p)
{
    p.present = true;
    p.health = s.health.present;
    p.state = s.health.state;
    // Without health, one data cycle at any time in the past is enough to count as carrying data.
    p.carriesData = s.health.present ? linkCarriesData(s.health.state) : s.stats.lastDataCycle > 0;
    p.floorMs = snapshotFloorMs(s);
    p.control = s.control;
    headline(s.health, &p.alarms);
    Unit unit(s.ptRatio, s.ctRatio);
    const int eaus = std::clamp(s.eauCount, 0, ECAT_EAU_MAX);
    for (int i = 0; i < eaus; i++) {
        const SnapshotEau& n = s.eau[i];
        PictureEau& e = p.eau[i];
        e.quality = quality(s, n.listed, n.stale, n.why, n.ageCycles);
        e.severity = eauStatusSeverity(n.record.recvFromAi.status.value);
        double v[EAU_VALUES];
        scaleEau(unit, n.record.recvFromAi, v);
        // History is kept by slot, so it holds only while the same address sits there; another
        // node in the slot starts its change times afresh.
        const bool known = para_history && para_history->seen[i] && para_history->address[i] == n.address;
        for (int k = 0; k < EAU_VALUES; k++) {
            PictureValue& out = e.value[k];
            out.value = v[k];
            // Zero cycle and time stand for no known change, since there is nothing to compare
            // with.
            if (!para_history) {
                out.changedCycle = 0;
                out.changedWall = { 0, 0 };
                continue;
            }
            PictureValue& last = para_history->last[i][k];
            // The scaled values are compared, so a new PT or CT ratio can count as a change too. A
            // value of 50.0 at cycles 10 and 11 and 50.1 at 12 shows changedCycle 10, 10 and 12.
            if (!known || last.value != v[k]) {
                last.value = v[k];
                last.changedCycle = s.cycles;
                last.changedWall = s.wall;
            }
            out = last;
        }
        if (para_history) {
            // Recorded after the values, because known had to be judged by the address of the
            // previous fill.
            para_history->seen[i] = true;
            para_history->address[i] = n.address;
        }
    }
    const int ccus = std::clamp(s.ccuCount, 0, ECAT_CCU_MAX);
    for (int j = 0; j < ccus; j++) {
        const SnapshotCcu& n = s.ccu[j];
        PictureCcu& c = p.ccu[j];
        c.quality = quality(s, n.listed, n.stale, n.why, n.ageCycles);
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            c.pcsSeverity[k] = pcsStatusSeverity(n.record.recvFromAi.pcs[k].status);
        }
    }
}

} // namespace

void stationPictureFill(LinkSnapshot* para_snap, PictureHistory* para_history)
{
    // The output is a member of the input, which works because compute never reads the snapshot's
    // picture; keep it so.
    compute(*para_snap, para_history, para_snap->picture);
}

const StationPicture& stationPicture(const LinkSnapshot& para_snap, StationPicture* para_scratch)
{
    if (para_snap.picture.present) {
        return para_snap.picture;
    }
    // Entries past the node counts are not written, so readers must go by the snapshot's counts.
    // The returned reference lives only as long as the snapshot or the scratch behind it.
    compute(para_snap, nullptr, *para_scratch);
    return *para_scratch;
}
