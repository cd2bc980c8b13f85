// Link health: the alarms active now, and the control step's alarms and
// events.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

#include <vexa/status_bits.h>

// Each condition found by alarms() and control() passes through here and becomes one entry of the
// snapshot's list, which alarms() empties first. The start marks kept in the object carry an
// alarm's beginning from cycle to cycle; a mark with cycle zero means not active. The list has a
// fixed size: once it is full an alarm is only counted as dropped, so the order of the calls
// decides which are kept. para_pcs is stored as int8_t, with -1 for none.
void LinkHealth::alarm(LinkSnapshot* para_snap, EventSeverity para_sev, AlarmSubject para_subject, AlarmWhat para_what,
    uint16_t para_address, int para_pcs, uint16_t para_bits, const Since& para_since)
{
    SnapshotHealth& h = para_snap->health;
    if (h.alarmCount == SNAPSHOT_ALARMS_MAX) {
        h.alarmsDropped++;
        return;
    }
    Alarm& a = h.alarms[h.alarmCount++];
    a.severity = para_sev;
    a.subject = para_subject;
    a.what = para_what;
    a.address = para_address;
    a.pcs = static_cast<int8_t>(para_pcs);
    a.bits = para_bits;
    a.sinceCycle = para_since.cycle;
    a.sinceWall = para_since.wall;
}

// The alarms active now, from the state nodes() has just computed: the link
// first, then the EAUs and the CCUs in station-file order.
void LinkHealth::alarms(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    SnapshotHealth& h = s.health;
    h.alarmCount = 0;
    h.alarmsDropped = 0;
    // A link stopped while down keeps its alarm, as the state before the stop is the one tested.
    const LinkState running = state_ == LINK_STOPPED ? stoppedFrom_ : state_;
    if (running == LINK_DOWN) {
        alarm(para_snap, EVENT_ERROR, ALARM_LINK, ALARM_LINK_DOWN, 0, -1, 0, { sinceCycle_, sinceWall_ });
    }
    // The masks are worked out once, on the first call, from the status bit tables.
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        const AlarmSubject subject = isEau ? ALARM_EAU : ALARM_CCU;
        for (int i = 0; i < count; i++) {
            const Node& n = isEau ? eau_[i] : ccu_[i];
            const uint16_t address = isEau ? s.eau[i].address : s.ccu[i].address;
            // Absent and no longer listed is gone; a node absent but still listed can only be
            // stale. The else keeps a node from having both alarms at once.
            if (n.presence == NODE_ABSENT && !(isEau ? s.eau[i].listed : s.ccu[i].listed)) {
                alarm(para_snap, EVENT_WARNING, subject, ALARM_NODE_GONE, address, -1, 0, n.gone);
            } else if (n.old.cycle) {
                alarm(para_snap, EVENT_WARNING, subject, ALARM_NODE_STALE, address, -1, 0, n.old);
            }
            const int words = isEau ? 1 : CCU_PCS_NUMBER;
            for (int k = 0; k < words; k++) {
                // The start mark decides whether there is an alarm, not the status word itself.
                if (n.fault[k].cycle == 0) {
                    continue;
                }
                // Only fault bits go into the alarm: a status of 0x0005 under a mask of 0x0004
                // gives 0x0004.
                const uint16_t bits = static_cast<uint16_t>(n.status[k] & (isEau ? eauFaults : pcsFaults));
                if (isEau) {
                    alarm(para_snap, EVENT_WARNING, ALARM_EAU, ALARM_EAU_FAULT, address, -1, bits, n.fault[k]);
                } else {
                    alarm(para_snap, EVENT_WARNING, ALARM_PCS, ALARM_PCS_FAULT, address, k, bits, n.fault[k]);
                }
            }
        }
    }
    control(para_snap);
}

// The control step's alarms and events (vexa-link --control): the host
// clock not synchronised; a function that stopped its response safely
// (stale, implausible, overrun, binding: an error while it lasts); each
// function's start and end as an event with its figures.
void LinkHealth::control(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    const SnapshotControl& c = s.control;
    // With no control step in the snapshot the marks below stay as they are, and no start or end
    // is told.
    if (!c.present) {
        return;
    }
    const Since now = { s.cycles, s.wall };
    if (c.clockAlarm) {
        // The event is raised only when the condition begins; the alarm is added again in each
        // fill, with the first cycle's mark, until the clock alarm clears.
        if (clockSince_.cycle == 0) {
            clockSince_ = now;
            cfg_.events->raise(s.wall, s.cycles, EVENT_WARNING, "control", "clock",
                "host clock not synchronised (maximum error %lld us): the EAUs' clock follows it",
                static_cast<long long>(c.clockMaxErrorUs));
        }
        alarm(para_snap, EVENT_WARNING, ALARM_LINK, ALARM_CLOCK_UNSYNCED, 0, -1, 0, clockSince_);
    } else {
        clockSince_ = Since();
    }
    constexpr uint16_t kStopping = 1u | 2u | 4u | 8u; // stale, implausible, overrun, binding
    for (int f = 0; f < SNAPSHOT_CONTROL_FUNCTIONS; f++) {
        const SnapshotControlFunction& fn = c.fn[f];
        // Other bits raise no alarm here: 0x12 leaves 0x02, and 0x10 leaves nothing.
        const uint16_t bits = static_cast<uint16_t>(fn.alarms & kStopping);
        if (bits && fn.configured) {
            // The event shows the bits of the first cycle; a bit that joins later appears only in
            // the alarm.
            if (controlSince_[f].cycle == 0) {
                controlSince_[f] = now;
                cfg_.events->raise(s.wall, s.cycles, EVENT_ERROR, "control", fn.name,
                    "%s stopped: alarms 0x%02x, response %.0f falls to the base", fn.name, bits, fn.response);
            }
            // There is no PCS in a control alarm, so that argument carries the function's index.
            alarm(para_snap, EVENT_ERROR, ALARM_LINK, ALARM_CONTROL, 0, f, bits, controlSince_[f]);
        } else {
            controlSince_[f] = Since();
        }
        const bool acting = fn.stateCode == 2 || fn.stateCode == 4; // acting, testing
        if (acting && !controlActing_[f]) {
            if (f == 2) {
                cfg_.events->raise(
                    s.wall, s.cycles, EVENT_INFO, "control", fn.name, "%s start: P +%.0f kW", fn.name, fn.response);
            } else {
                cfg_.events->raise(s.wall, s.cycles, EVENT_INFO, "control", fn.name,
                    "%s start (%s): %s %.3f, deviation %+.3f, response %+.0f %s", fn.name, fn.state, f == 0 ? "f" : "U",
                    fn.value, fn.deviation, fn.response, f == 0 ? "kW" : "kvar");
            }
        } else if (!acting && controlActing_[f] && fn.stateCode != 3) {
            cfg_.events->raise(s.wall, s.cycles, EVENT_INFO, "control", fn.name, "%s end (%s): response %+.0f", fn.name,
                fn.state, fn.response);
        }
        // States 2, 3, 2 give one start and no end, while 2, 3, 0 give the end at the 0. A 3 with
        // no acting before it does not count as a start. This must follow the tests above, which
        // compare with the last cycle's value.
        controlActing_[f] = acting || (controlActing_[f] && fn.stateCode == 3); // held: still in force
    }
}
