// The link-health state machine, the node ages and the events they raise.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

#include <vexa/converter_name.h>
#include <vexa/link_rates.h>
#include <vexa/status_bits.h>

namespace {

const char* modeName(ControlMode para_mode)
{
    switch (para_mode) {
    case ErrorRetain:
        return "ErrorRetain";
    case DeviceReset:
        return "DeviceReset";
    case ECATReset:
        return "ECATReset";
    default:
        return "OtherRetain";
    }
}

const char* const kFrameNames[STAT_FRAME_KINDS] = { "control", "management", "data" };
const char* const kCheckNames[STAT_CHECKS] = { "head", "frame-number", "heartbeat", "length", "crc" };

void fillHealth(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<LinkHealth*>(para_ctx)->fill(para_snap);
}

void derivePicture(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<LinkHealth*>(para_ctx)->picture(para_snap);
}

void reportReset(void* para_ctx, ControlMode para_sent, uint64_t para_after, bool para_accepted, ControlMode para_reply)
{
    EventLog* log = static_cast<EventLog*>(para_ctx);
    if (para_accepted) {
        log->raise(eventNow(), para_after, EVENT_INFO, "reset", "link",
            "reset: %s sent after cycle %llu; reply mode %s", modeName(para_sent),
            (unsigned long long)log->cycleOf(para_after), modeName(para_reply));
    } else {
        log->raise(eventNow(), para_after, EVENT_WARNING, "reset", "link",
            "reset: %s sent after cycle %llu; the reply was refused (see the diagnostics)", modeName(para_sent),
            (unsigned long long)log->cycleOf(para_after));
    }
}

void reportAskedReset(void* para_ctx, ControlMode para_sent, uint64_t para_after, bool para_accepted,
    ControlMode para_reply, const char* para_source)
{
    EventLog* log = static_cast<EventLog*>(para_ctx);
    EventFields f;
    f.figure("after_cycle", static_cast<double>(log->cycleOf(para_after)));
    f.states("", modeName(para_sent));
    if (para_accepted) {
        log->raiseWith(f, eventNow(), para_after, EVENT_WARNING, "reset", "link",
            "reset: %s sent after cycle %llu, asked by %s; reply mode %s", modeName(para_sent),
            (unsigned long long)log->cycleOf(para_after), para_source, modeName(para_reply));
    } else {
        log->raiseWith(f, eventNow(), para_after, EVENT_WARNING, "reset", "link",
            "reset: %s sent after cycle %llu, asked by %s; the reply was refused", modeName(para_sent),
            (unsigned long long)log->cycleOf(para_after), para_source);
    }
}

} // namespace

const char* linkStateName(LinkState para_state)
{
    switch (para_state) {
    case LINK_UP:
        return "up";
    case LINK_DEGRADED:
        return "degraded";
    case LINK_DOWN:
        return "down";
    case LINK_STOPPED:
        return "stopped";
    default:
        return "starting";
    }
}

const char* nodeStaleName(NodeStale para_why)
{
    switch (para_why) {
    case NODE_NOT_LISTED:
        return "not-listed";
    case NODE_NEVER_DATA:
        return "never-had-data";
    case NODE_DATA_OLD:
        return "data-old";
    case NODE_LINK_DOWN:
        return "link-down";
    default:
        return "fresh";
    }
}

const char* alarmSubjectName(AlarmSubject para_subject)
{
    switch (para_subject) {
    case ALARM_EAU:
        return "eau";
    case ALARM_CCU:
        return "ccu";
    case ALARM_PCS:
        return "pcs";
    default:
        return "link";
    }
}

const char* alarmWhatName(AlarmWhat para_what)
{
    switch (para_what) {
    case ALARM_NODE_GONE:
        return "node-gone";
    case ALARM_NODE_STALE:
        return "node-stale";
    case ALARM_PCS_FAULT:
        return "pcs-fault";
    case ALARM_EAU_FAULT:
        return "eau-fault";
    case ALARM_CLOCK_UNSYNCED:
        return "clock-unsynced";
    case ALARM_CONTROL:
        return "control";
    default:
        return "link-down";
    }
}

LinkHealth::LinkHealth(const LinkHealthConfig& para_config)
    : cfg_(para_config)
{
    if (cfg_.downAfterCycles == 0) {
        cfg_.downAfterCycles = 1;
    }
}

SnapshotExtra LinkHealth::extra()
{
    SnapshotExtra e;
    // Under the link, right after the copy: the supervisor acts on this state
    // in the same hold (the dispatch's available PCS, a reset or the stop
    // link health asks for), and a flight-recorder dump is written in the
    // hold that raised its event, while no cycle writes the recorder's ring.
    e.fill = fillHealth;
    // Once the link is let go: the station picture, from the copy and the
    // state just computed (a few microseconds, not for the cycle to wait on).
    e.derive = derivePicture;
    e.context = this;
    return e;
}

void LinkHealth::picture(LinkSnapshot* para_snap)
{
    stationPictureFill(para_snap, &history_);
}

ResetReport LinkHealth::resetReport()
{
    ResetReport r;
    r.report = reportReset;
    r.asked = reportAskedReset;
    r.context = cfg_.events;
    return r;
}

void LinkHealth::changeState(const LinkSnapshot& para_snap, LinkState para_to, const char* para_why)
{
    const EventSeverity sev = para_to == LINK_DOWN ? EVENT_ERROR
        : para_to == LINK_DEGRADED                 ? EVENT_WARNING
                                                   : EVENT_INFO;
    EventFields f;
    f.states(linkStateName(state_), linkStateName(para_to));
    f.figure("nodes_present", static_cast<double>(presentForUp(para_snap)));
    char text[EVENT_TEXT_MAX];
    snprintf(text, sizeof text, "link %s: %s; was %s", linkStateName(para_to), para_why, linkStateName(state_));
    cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, sev, "link", "link", "%s", text);
    if (para_to == LINK_DOWN) {
        recorderDue(para_snap, sev, text);
    }
    state_ = para_to;
    sinceCycle_ = para_snap.cycles;
    sinceWall_ = para_snap.wall;
    if (linkCarriesData(para_to)) {
        everUp_ = true;
    }
}

void LinkHealth::statusWord(const LinkSnapshot& para_snap, const char* para_kind, uint16_t para_address, int para_pcs,
    bool* para_known, uint16_t* para_old, uint16_t para_now)
{
    const bool pcs = para_pcs >= 0;
    const StatusBit* table = pcs ? kPcsStatusBits : kEauStatusBits;
    const int count = pcs ? kPcsStatusBitCount : kEauStatusBitCount;
    // The tables are fixed: their fault masks once, not per word.
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    const uint16_t faults = pcs ? pcsFaults : eauFaults;
    const bool known = *para_known;
    const uint16_t old = *para_old;
    *para_known = true;
    *para_old = para_now;
    if (known ? old == para_now : (para_now & faults) == 0) {
        return; // unchanged, or a first word without a fault: nothing to tell
    }
    char now[96];
    char was[96];
    formatStatusBits(table, count, para_now, now, sizeof now);
    formatStatusBits(table, count, old, was, sizeof was);
    const uint16_t raisedFaults = static_cast<uint16_t>(para_now & faults & ~(known ? old : 0));
    const EventSeverity sev = raisedFaults ? EVENT_WARNING : EVENT_INFO;
    char where[48];
    char subject[EVENT_SUBJECT_MAX];
    snprintf(subject, sizeof subject, "%s %u", para_kind, para_address);
    if (pcs) {
        char name[CONVERTER_NAME_MAX];
        converterName(para_address, para_pcs, name, sizeof name);
        snprintf(where, sizeof where, "pcs %s", name);
    } else {
        snprintf(where, sizeof where, "eau %u", para_address);
    }
    const char* kind = pcs ? "pcs" : "eau";
    EventFields f;
    f.nodeAt(para_kind, para_address, para_pcs);
    f.figure("status", para_now);
    char text[2 * EVENT_TEXT_MAX]; // cut to EVENT_TEXT_MAX by the event, as before
    if (known) {
        f.figure("was", old);
        f.states(was, now);
        snprintf(text, sizeof text, "%s status 0x%04x %s (was 0x%04x %s)", where, para_now, now, old, was);
    } else {
        f.states("", now);
        snprintf(text, sizeof text, "%s status 0x%04x %s", where, para_now, now);
    }
    cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, sev, kind, subject, "%s", text);
    if (raisedFaults) {
        recorderDue(para_snap, sev, text);
    }
}

void LinkHealth::nodes(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    // At the stop the nodes keep the quality of the state the link stopped in.
    const bool linkDown = (state_ == LINK_STOPPED ? stoppedFrom_ : state_) == LINK_DOWN;
    uint64_t present = 0;
    uint64_t listedCount = 0;
    uint64_t staleCount = 0;
    // A node the table has never listed is reported missing once the link has
    // had the cycles to list it.
    const bool judgeUnseen = everUp_ && s.cycles >= cfg_.downAfterCycles;
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        for (int i = 0; i < count; i++) {
            Node& n = isEau ? eau_[i] : ccu_[i];
            const bool listed = isEau ? s.eau[i].listed : s.ccu[i].listed;
            const uint16_t address = isEau ? s.eau[i].address : s.ccu[i].address;
            const char* kind = isEau ? "EAU" : "CCU";
            bool fresh = false;
            if (listed && lastData > n.freshCycle) {
                n.freshCycle = lastData;
                n.freshNs = s.monotonicNs;
                fresh = true;
            }
            const uint64_t age = n.freshCycle ? s.cycles - n.freshCycle : SNAPSHOT_AGE_NEVER;
            const int64_t ageMs = n.freshCycle ? (s.monotonicNs - n.freshNs) / 1000000 : SNAPSHOT_AGE_MS_NEVER;
            const NodeStale why = !listed     ? NODE_NOT_LISTED
                : linkDown                    ? NODE_LINK_DOWN
                : age == SNAPSHOT_AGE_NEVER   ? NODE_NEVER_DATA
                : age >= cfg_.downAfterCycles ? NODE_DATA_OLD
                                              : NODE_FRESH;
            if (isEau) {
                SnapshotEau& e = s.eau[i];
                e.ageCycles = age;
                e.ageMs = ageMs;
                e.why = why;
                e.stale = why != NODE_FRESH;
            } else {
                SnapshotCcu& c = s.ccu[i];
                c.ageCycles = age;
                c.ageMs = ageMs;
                c.why = why;
                c.stale = why != NODE_FRESH;
            }
            listedCount += listed ? 1 : 0;
            if (why == NODE_FRESH) {
                present++;
            } else {
                staleCount++;
            }
            // Listed with data gone old, while the link itself is not down.
            if (why == NODE_DATA_OLD) {
                if (n.old.cycle == 0) {
                    n.old = { s.cycles, s.wall };
                }
            } else {
                n.old = {};
            }
            char subject[EVENT_SUBJECT_MAX];
            snprintf(subject, sizeof subject, "%s %u", kind, address);
            EventFields f;
            f.nodeAt(kind, address);
            if (listed && n.presence == NODE_ABSENT) {
                f.states("absent", "listed");
                cfg_.events->raiseWith(
                    f, s.wall, s.cycles, EVENT_INFO, "node", subject, "node %s returned to the bus", subject);
            } else if (!listed && n.presence == NODE_LISTED) {
                f.states("listed", "absent");
                char text[EVENT_TEXT_MAX];
                if (n.freshCycle) {
                    const uint64_t kept = cfg_.events->cycleOf(n.freshCycle);
                    f.figure("data_cycle", static_cast<double>(kept));
                    snprintf(text, sizeof text, "node %s left the bus (data of cycle %llu kept, stale)", subject,
                        (unsigned long long)kept);
                } else {
                    snprintf(text, sizeof text, "node %s left the bus", subject);
                }
                cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_WARNING, "node", subject, "%s", text);
                // A node gone from the bus is a fault of the node: the
                // recorder keeps the cycles that led up to it.
                recorderDue(s, EVENT_WARNING, text);
            } else if (!listed && n.presence == NODE_UNSEEN && judgeUnseen) {
                f.states("unseen", "absent");
                cfg_.events->raiseWith(
                    f, s.wall, s.cycles, EVENT_WARNING, "node", subject, "node %s is not on the bus", subject);
            }
            if (listed) {
                n.presence = NODE_LISTED;
            } else if (n.presence == NODE_LISTED || judgeUnseen) {
                if (n.presence != NODE_ABSENT) {
                    n.gone = { s.cycles, s.wall };
                }
                n.presence = NODE_ABSENT;
            }
            if (!fresh) {
                continue;
            }
            const int words = isEau ? 1 : CCU_PCS_NUMBER;
            for (int k = 0; k < words; k++) {
                const uint16_t word
                    = isEau ? s.eau[i].record.recvFromAi.status.value : s.ccu[i].record.recvFromAi.pcs[k].status;
                const uint16_t faults = static_cast<uint16_t>(word & (isEau ? eauFaults : pcsFaults));
                const uint16_t before
                    = n.statusKnown[k] ? static_cast<uint16_t>(n.status[k] & (isEau ? eauFaults : pcsFaults)) : 0;
                if (!faults) {
                    n.fault[k] = {};
                } else if (n.fault[k].cycle == 0 || (faults & ~before)) {
                    n.fault[k] = { s.cycles, s.wall }; // a fault bit raised: the alarm begins again
                }
                statusWord(s, kind, address, isEau ? -1 : k, &n.statusKnown[k], &n.status[k], word);
            }
        }
    }
    s.health.nodesPresent = present;
    s.health.nodesListed = listedCount;
    s.health.nodesStale = staleCount;
}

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
    const LinkState running = state_ == LINK_STOPPED ? stoppedFrom_ : state_;
    if (running == LINK_DOWN) {
        alarm(para_snap, EVENT_ERROR, ALARM_LINK, ALARM_LINK_DOWN, 0, -1, 0, { sinceCycle_, sinceWall_ });
    }
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        const AlarmSubject subject = isEau ? ALARM_EAU : ALARM_CCU;
        for (int i = 0; i < count; i++) {
            const Node& n = isEau ? eau_[i] : ccu_[i];
            const uint16_t address = isEau ? s.eau[i].address : s.ccu[i].address;
            if (n.presence == NODE_ABSENT && !(isEau ? s.eau[i].listed : s.ccu[i].listed)) {
                alarm(para_snap, EVENT_WARNING, subject, ALARM_NODE_GONE, address, -1, 0, n.gone);
            } else if (n.old.cycle) {
                alarm(para_snap, EVENT_WARNING, subject, ALARM_NODE_STALE, address, -1, 0, n.old);
            }
            const int words = isEau ? 1 : CCU_PCS_NUMBER;
            for (int k = 0; k < words; k++) {
                if (n.fault[k].cycle == 0) {
                    continue;
                }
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
    if (!c.present) {
        return;
    }
    const Since now = { s.cycles, s.wall };
    if (c.clockAlarm) {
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
        const uint16_t bits = static_cast<uint16_t>(fn.alarms & kStopping);
        if (bits && fn.configured) {
            if (controlSince_[f].cycle == 0) {
                controlSince_[f] = now;
                cfg_.events->raise(s.wall, s.cycles, EVENT_ERROR, "control", fn.name,
                    "%s stopped: alarms 0x%02x, response %.0f falls to the base", fn.name, bits, fn.response);
            }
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
        controlActing_[f] = acting || (controlActing_[f] && fn.stateCode == 3); // held: still in force
    }
}

void LinkHealth::strangers(const LinkSnapshot& para_snap)
{
    const LinkSnapshot& s = para_snap;
    if (s.stats.framesAccepted[STAT_MANAGEMENT] == 0) {
        return;
    }
    NetNode now[NET_NODE_MAX];
    int n = 0;
    for (int k = 0; k < NET_NODE_MAX; k++) {
        const NetNode& e = s.manage.netNode[k];
        if (e.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        bool known = false;
        if (e.nodeType == NODE_TYPE_EAU) {
            for (int i = 0; i < s.eauCount && !known; i++) {
                known = s.eau[i].address == e.nodeAddress;
            }
        } else if (e.nodeType == NODE_TYPE_CCU) {
            for (int j = 0; j < s.ccuCount && !known; j++) {
                known = s.ccu[j].address == e.nodeAddress;
            }
        }
        if (known) {
            continue;
        }
        bool seen = false;
        for (int m = 0; m < strangerCount_ && !seen; m++) {
            seen = strangers_[m].nodeAddress == e.nodeAddress && strangers_[m].nodeType == e.nodeType;
        }
        if (!seen) {
            const char* what = e.nodeType == NODE_TYPE_EAU ? "an EAU"
                : e.nodeType == NODE_TYPE_CCU              ? "a CCU"
                                                           : "a node of another type";
            char subject[EVENT_SUBJECT_MAX];
            snprintf(subject, sizeof subject, "node %u", e.nodeAddress);
            EventFields f;
            f.nodeAt(e.nodeType == NODE_TYPE_EAU  ? "EAU"
                    : e.nodeType == NODE_TYPE_CCU ? "CCU"
                                                  : nullptr,
                e.nodeAddress);
            f.figure("type", e.nodeType);
            cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_WARNING, "node", subject,
                "node %u type 0x%04x listed, %s the station does not know (skipped by the link)", e.nodeAddress,
                e.nodeType, what);
        }
        now[n++] = e;
    }
    memcpy(strangers_, now, sizeof(NetNode) * static_cast<size_t>(n));
    strangerCount_ = n;
}

void LinkHealth::rejections(const LinkSnapshot& para_snap, bool para_final)
{
    const LinkSnapshot& s = para_snap;
    if (intervalStartNs_ < 0) {
        intervalStartNs_ = s.monotonicNs - static_cast<int64_t>(s.elapsedSeconds * 1e9);
        intervalStartCycle_ = 0;
    }
    const double seconds = static_cast<double>(s.monotonicNs - intervalStartNs_) / 1e9;
    if (!para_final && seconds < cfg_.rejectionSummarySeconds) {
        return;
    }
    char text[EVENT_TEXT_MAX];
    int n = 0;
    uint64_t total = 0;
    for (int f = 0; f < STAT_FRAME_KINDS; f++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            const uint64_t d = s.stats.rejected[f][c] - intervalRejected_[f][c];
            intervalRejected_[f][c] = s.stats.rejected[f][c];
            if (d == 0) {
                continue;
            }
            total += d;
            if (n < (int)sizeof text) {
                const int w = snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%s %s %llu", n ? ", " : "",
                    kFrameNames[f], kCheckNames[c], (unsigned long long)d);
                n += w > 0 ? w : 0;
            }
        }
    }
    if (total) {
        EventFields f;
        f.figure("refused", static_cast<double>(total)).figure("seconds", seconds);
        const uint64_t first = cfg_.events->cycleOf(intervalStartCycle_ + 1);
        f.figure("first_cycle", static_cast<double>(first));
        cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_INFO, "rejections", "link",
            "rejections: %llu in %.2f s, cycles %llu to %llu: %s", (unsigned long long)total, seconds,
            (unsigned long long)first, (unsigned long long)cfg_.events->cycleOf(s.cycles), text);
    }
    intervalStartNs_ = s.monotonicNs;
    intervalStartCycle_ = s.cycles;
}

// Periods longer than the factor times the cycle's floor, counted from the
// bins of the engine's histogram that lie wholly above that length (to the
// histogram's 1.6 %), since the last snapshot; the longest is the maximum
// when it grew, else the upper edge of the highest bin that grew.
void LinkHealth::slowCycles(const LinkSnapshot& para_snap, bool para_final)
{
    if (cfg_.slowCycleFactor <= 0) {
        return;
    }
    const TransmitStats& st = para_snap.stats;
    const int64_t floorNs = snapshotFloorNs(para_snap);
    const int64_t limitNs = static_cast<int64_t>(cfg_.slowCycleFactor * static_cast<double>(floorNs));
    uint64_t slow = 0;
    int64_t longest = 0;
    for (int b = statPeriodBin(limitNs) + 1; b < STAT_HISTOGRAM_BINS; b++) {
        const uint64_t grew = st.periodHistogram[b] - seenHistogram_[b];
        if (grew) {
            slow += grew;
            longest = statBinUpperNs(b);
        }
    }
    memcpy(seenHistogram_, st.periodHistogram, sizeof seenHistogram_);
    if (st.maxPeriodNs > seenMaxPeriodNs_) {
        seenMaxPeriodNs_ = st.maxPeriodNs;
        if (slow) {
            longest = st.maxPeriodNs;
        }
    }
    if (slow) {
        if (slowPending_ == 0) {
            // A cycle's period is counted once the next cycle begins: the
            // last snapshot's cycle may be among them.
            slowFromCycle_ = slowSeenCycle_ ? slowSeenCycle_ : 1;
        }
        slowPending_ += slow;
        slowTotal_ += slow;
        slowLongestNs_ = longest > slowLongestNs_ ? longest : slowLongestNs_;
    }
    slowSeenCycle_ = para_snap.cycles;
    const bool due
        = slowToldNs_ < 0 || static_cast<double>(para_snap.monotonicNs - slowToldNs_) / 1e9 >= cfg_.slowCycleSeconds;
    if (slowPending_ == 0 || (!due && !para_final)) {
        return;
    }
    cfg_.events->raise(para_snap.wall, para_snap.cycles, EVENT_WARNING, "slow-cycle", "link",
        "slow cycles: %llu longer than %.2f ms (%.1f x the %.2f ms floor) seen in cycles %llu to %llu, "
        "the longest %.2f ms; %llu in all",
        (unsigned long long)slowPending_, static_cast<double>(limitNs) / 1e6, cfg_.slowCycleFactor,
        static_cast<double>(floorNs) / 1e6, (unsigned long long)cfg_.events->cycleOf(slowFromCycle_),
        (unsigned long long)cfg_.events->cycleOf(para_snap.cycles), static_cast<double>(slowLongestNs_) / 1e6,
        (unsigned long long)slowTotal_);
    slowToldNs_ = para_snap.monotonicNs;
    slowPending_ = 0;
    slowLongestNs_ = 0;
}

void LinkHealth::fill(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    const uint64_t cycles = s.cycles;
    const uint64_t lastData = s.stats.lastDataCycle;
    const uint64_t refused = rejectedTotal(s.stats);
    if (refused > rejectedSeen_) {
        lastRejectCycle_ = cycles;
        rejectedSeen_ = refused;
    }
    const uint64_t stationNodes = static_cast<uint64_t>(s.eauCount + s.ccuCount);
    const uint64_t needed = cfg_.minNodes < stationNodes ? cfg_.minNodes : stationNodes;
    const uint64_t present = presentForUp(s);
    // The event tells the numbers; the state keeps a short static reason.
    LinkState to = LINK_UP;
    const char* reason = "data replies accepted";
    char why[120];
    if (lastData == 0) {
        to = cycles >= cfg_.downAfterCycles ? LINK_DOWN : LINK_STARTING;
        reason = to == LINK_DOWN ? "no data reply accepted since the start" : "no data reply accepted yet";
        snprintf(why, sizeof why, "no data reply accepted in the first %llu cycles", (unsigned long long)cycles);
    } else if (cycles - lastData >= cfg_.downAfterCycles) {
        to = LINK_DOWN;
        reason = "no data reply accepted for the down-after cycles";
        snprintf(why, sizeof why, "no data reply accepted for %llu cycles, the last in cycle %llu",
            (unsigned long long)(cycles - lastData), (unsigned long long)cfg_.events->cycleOf(lastData));
    } else if (present < needed) {
        // Data replies that carry no node of the station: the table lists
        // none (all left, a bus that does not come back) or too few.
        to = cycles >= cfg_.downAfterCycles ? LINK_DOWN : LINK_STARTING;
        reason = to == LINK_DOWN ? "too few of the station's nodes present" : "no node of the station present yet";
        snprintf(why, sizeof why, "%llu of the station's %d nodes present, %llu needed (--min-nodes)",
            (unsigned long long)present, s.eauCount + s.ccuCount, (unsigned long long)needed);
        snprintf(shortWhy_, sizeof shortWhy_, "%s", why);
    } else if (lastRejectCycle_ && cycles - lastRejectCycle_ < cfg_.degradedWindowCycles) {
        to = LINK_DEGRADED;
        reason = "replies refused within the degraded window";
        snprintf(why, sizeof why, "replies refused within the last %llu cycles, %llu in all",
            (unsigned long long)cfg_.degradedWindowCycles, (unsigned long long)refused);
    } else if (state_ == LINK_DEGRADED) {
        snprintf(
            why, sizeof why, "no reply refused in the last %llu cycles", (unsigned long long)cfg_.degradedWindowCycles);
    } else {
        snprintf(why, sizeof why, "data replies accepted");
    }
    if (state_ != LINK_STOPPED) {
        shortOfNodes_ = present < needed && lastData != 0 && cycles - lastData < cfg_.downAfterCycles;
    }
    if (state_ == LINK_STOPPED) {
        // Stopped is for good: a later fill only repeats it.
    } else if (s.final) {
        // The final snapshot: the supervisor holds the link for good. The
        // stop's own event (LinkService::finish) tells it, with the state the
        // link was in.
        if (to != state_) {
            changeState(s, to, why);
        }
        stoppedFrom_ = state_;
        state_ = LINK_STOPPED;
        reason_ = "the supervisor stopped the link";
        sinceCycle_ = s.cycles;
        sinceWall_ = s.wall;
    } else {
        if (to != state_) {
            changeState(s, to, why);
        }
        reason_ = reason;
    }
    nodes(para_snap);
    busResets(s);
    strangers(s);
    rejections(s, false);
    slowCycles(s, false);
    alarms(para_snap);
    s.health.ask = s.final ? HEALTH_ASK_NONE : recovery(s);

    SnapshotHealth& h = s.health;
    h.present = true;
    h.state = state_;
    h.reason = reason_;
    h.stoppedFrom = stoppedFrom_;
    h.sinceCycle = sinceCycle_;
    h.sinceWall = sinceWall_;
    h.downAfterCycles = cfg_.downAfterCycles;
    h.events = cfg_.events->raised();
    h.downResets = downResets_;

    record(s);
}

// Nodes of the station with data of the last downAfterCycles cycles while
// listed: those the link's "up" counts (the ages nodes() is about to set).
uint64_t LinkHealth::presentForUp(const LinkSnapshot& para_snap) const
{
    const LinkSnapshot& s = para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    uint64_t present = 0;
    for (int pass = 0; pass < 2; pass++) {
        const bool isEau = pass == 0;
        const int count = isEau ? s.eauCount : s.ccuCount;
        for (int i = 0; i < count; i++) {
            const Node& n = isEau ? eau_[i] : ccu_[i];
            const bool listed = isEau ? s.eau[i].listed : s.ccu[i].listed;
            uint64_t fresh = n.freshCycle;
            if (listed && lastData > fresh) {
                fresh = lastData;
            }
            present += fresh && s.cycles - fresh < cfg_.downAfterCycles ? 1 : 0;
        }
    }
    return present;
}

// The bus resets that ended since the last snapshot, one event each.
void LinkHealth::busResets(const LinkSnapshot& para_snap)
{
    BusReset ended[BUS_WATCH_KEPT];
    uint64_t more = 0;
    const int n = bus_.take(ended, BUS_WATCH_KEPT, &more);
    for (int i = 0; i < n; i++) {
        const BusReset& r = ended[i];
        const uint64_t cycles = r.lastCycle - r.firstCycle + 1;
        const double ms = static_cast<double>(r.nanoseconds) / 1e6;
        EventFields f;
        f.states("empty", "listed");
        f.figure("cycles", static_cast<double>(cycles)).figure("ms", ms);
        f.figure("first_cycle", static_cast<double>(r.firstCycle));
        cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, EVENT_WARNING, "bus-reset", "link",
            "bus reset: the node table was empty for %llu cycles (%.1f ms), cycles %llu to %llu",
            (unsigned long long)cycles, ms, (unsigned long long)r.firstCycle, (unsigned long long)r.lastCycle);
    }
    if (more) {
        EventFields f;
        f.figure("resets", static_cast<double>(more));
        cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, EVENT_WARNING, "bus-reset", "link",
            "bus resets: %llu more between two snapshots", (unsigned long long)more);
    }
}

// The dump's header names the first cause of this fill by its event's line.
void LinkHealth::recorderDue(const LinkSnapshot& para_snap, EventSeverity para_severity, const char* para_text)
{
    if (dumpDue_) {
        return;
    }
    dumpDue_ = true;
    EventRecord e;
    e.wall = para_snap.wall;
    e.cycle = para_snap.cycles;
    e.severity = para_severity;
    snprintf(e.text, sizeof e.text, "%s", para_text);
    formatEventLine(e, dumpWhy_, sizeof dumpWhy_);
}

uint64_t LinkHealth::askDump()
{
    return dumpAsked_.fetch_add(1) + 1;
}

bool LinkHealth::dumpDone(uint64_t para_ticket, int* para_result) const
{
    if (dumpServed_.load() < para_ticket) {
        return false;
    }
    *para_result = dumpResult_.load();
    return true;
}

// The flight recorder, under the link: a dump for a change into down or a
// node's fault (the first cause names it), within the recorder's budget; a
// dump the control socket asked for, whatever the budget.
void LinkHealth::record(const LinkSnapshot& para_snap)
{
    const uint64_t asked = dumpAsked_.load();
    const bool due = dumpDue_;
    dumpDue_ = false;
    if (!cfg_.recorder || !cfg_.recorder->recording()) {
        if (asked > dumpServed_.load()) {
            dumpResult_ = -2;
            dumpServed_ = asked;
        }
        return;
    }
    const bool ready = cfg_.recorder->prepare() > 0;
    if (due && ready) {
        uint64_t bytes = 0;
        if (cfg_.recorder->dump(para_snap.cycles, dumpWhy_, true, &bytes) == 0) {
            EventFields f;
            f.figure("bytes", static_cast<double>(bytes));
            cfg_.events->raiseQuiet(para_snap.wall, para_snap.cycles, EVENT_INFO, "diagnostics", "diagnostics",
                "flight recorder: %llu bytes not written, over the budget of %g MB an hour (%llu dumps so far)",
                (unsigned long long)bytes, cfg_.recorder->budgetMegabytes(),
                (unsigned long long)cfg_.recorder->dumps());
        }
    }
    if (asked > dumpServed_.load()) {
        uint64_t bytes = 0;
        const int r
            = ready ? cfg_.recorder->dump(para_snap.cycles, "asked through the control socket", false, &bytes) : -1;
        dumpResult_ = r > 0 ? 1 : 0;
        dumpServed_ = asked;
    }
}

// How long the link has not been up, and what to do about it.
HealthAsk LinkHealth::recovery(LinkSnapshot& para_snap)
{
    LinkSnapshot& s = para_snap;
    const int64_t now = s.monotonicNs;
    if (linkCarriesData(state_)) {
        notUpSinceNs_ = -1;
        lastResetNs_ = -1;
        s.health.notUpSeconds = 0;
        return HEALTH_ASK_NONE;
    }
    if (notUpSinceNs_ < 0) {
        // Never up: counted from the start of the run.
        notUpSinceNs_ = everUp_ ? now : now - static_cast<int64_t>(s.elapsedSeconds * 1e9);
    }
    const double notUp = static_cast<double>(now - notUpSinceNs_) / 1e9;
    s.health.notUpSeconds = notUp;
    if (exitAsked_) {
        return HEALTH_ASK_EXIT;
    }
    if (cfg_.downExitSeconds > 0 && notUp >= cfg_.downExitSeconds) {
        exitAsked_ = true;
        exitAfter_ = notUp;
        EventFields f;
        f.figure("not_up_s", notUp);
        cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_ERROR, "link", "link",
            "link not up for %.1f s (--down-exit %g): ending the run with status 3", notUp, cfg_.downExitSeconds);
        return HEALTH_ASK_EXIT;
    }
    const double sinceReset = lastResetNs_ < 0 ? notUp : static_cast<double>(now - lastResetNs_) / 1e9;
    if (state_ == LINK_DOWN && cfg_.downResetSeconds > 0 && notUp >= cfg_.downResetSeconds
        && sinceReset >= cfg_.downResetSeconds) {
        lastResetNs_ = now;
        downResets_++;
        s.health.downResets = downResets_;
        EventFields f;
        f.figure("not_up_s", notUp).figure("resets", static_cast<double>(downResets_));
        cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_WARNING, "reset", "link",
            "reset: link down for %.1f s: a device reset to bring it back (%llu so far)", notUp,
            (unsigned long long)downResets_);
        return HEALTH_ASK_RESET;
    }
    return HEALTH_ASK_NONE;
}

void LinkHealth::finish(const LinkSnapshot& para_snap)
{
    rejections(para_snap, true);
    slowCycles(para_snap, true);
}

void LinkHealth::whyNotUp(const LinkSnapshot& para_snap, char* para_out, int para_size) const
{
    const size_t size = static_cast<size_t>(para_size);
    const LinkSnapshot& s = para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    const LinkState ran = state_ == LINK_STOPPED ? stoppedFrom_ : state_;
    if (linkCarriesData(ran)) {
        snprintf(para_out, size, "%s", "");
    } else if (shortOfNodes_) {
        if (exitAsked_) {
            snprintf(para_out, size,
                "the link has not been up for %.1f s (--down-exit %g): %s, %llu device resets tried", exitAfter_,
                cfg_.downExitSeconds, shortWhy_, (unsigned long long)downResets_);
        } else {
            snprintf(para_out, size, "the link is down: %s", shortWhy_);
        }
    } else if (exitAsked_) {
        snprintf(para_out, size, "the link has not been up for %.1f s (--down-exit %g): %s, %llu device resets tried",
            exitAfter_, cfg_.downExitSeconds,
            lastData == 0 ? "no data reply accepted since the start" : "no data reply accepted",
            (unsigned long long)downResets_);
    } else if (lastData == 0) {
        snprintf(para_out, size, "the link never came up: no data reply accepted in %llu cycles",
            (unsigned long long)s.cycles);
    } else {
        snprintf(para_out, size, "the link is down: no data reply accepted since cycle %llu (%llu cycles)",
            (unsigned long long)lastData, (unsigned long long)(s.cycles - lastData));
    }
}
