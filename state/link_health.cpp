// The link-health state machine: its names, its snapshot extra, the state
// changes, recovery and why the link is not up. The node ages, the alarms,
// the events of what the link met and the flight recorder are in
// link_health_*.cpp.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

#include <vexa/link_rates.h>

namespace {

// Modes other than the three named share the text "OtherRetain", so an event that shows it does
// not tell which mode it was.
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

// para_ctx must be the LinkHealth that extra() put in the context; the cast is not checked.
void fillHealth(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<LinkHealth*>(para_ctx)->fill(para_snap);
}

void derivePicture(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<LinkHealth*>(para_ctx)->picture(para_snap);
}

// The context here is the EventLog, not the LinkHealth: resetReport() sets it so. An accepted
// reset is information and a refused one a warning, and only the accepted text shows para_reply.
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

// For a reset with a named source. It is a warning even when accepted, and the cycle and the mode
// go into the event's fields as well as its text.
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

// LINK_STARTING has no case of its own and takes the default, so a new state without a case would
// read as "starting" too.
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

// ALARM_LINK_DOWN takes the default, so a new alarm kind without a case here would be shown as
// "link-down".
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
    // With zero, the test cycles - lastData >= 0 in fill() would hold in each cycle and the link
    // could never come up.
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
    // The callbacks get this bare pointer, so the object must stay alive and in place for as long
    // as the extra is in use.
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
    // Both reset callbacks cast their context to EventLog, so this must be the log and not this
    // object.
    r.context = cfg_.events;
    return r;
}

// Tells the change first and makes it afterwards: the event and its text read state_ as the old
// state. It does not check that para_to differs; fill() does so before the call, or each cycle
// would raise an event.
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
    // recovery() reads everUp_ to choose where the time without a link starts.
    if (linkCarriesData(para_to)) {
        everUp_ = true;
    }
}

// Works out the state the counters call for, applies it to the held state, runs the node and event
// checks and copies the result into the snapshot's health. The first test that matches wins:
// silence outranks missing nodes, and these outrank refused replies.
void LinkHealth::fill(LinkSnapshot* para_snap)
{
    LinkSnapshot& s = *para_snap;
    const uint64_t cycles = s.cycles;
    const uint64_t lastData = s.stats.lastDataCycle;
    const uint64_t refused = rejectedTotal(s.stats);
    // A higher total only tells that something was refused since the last fill, so the cycle kept
    // is that of the snapshot which first shows it.
    if (refused > rejectedSeen_) {
        lastRejectCycle_ = cycles;
        rejectedSeen_ = refused;
    }
    const uint64_t stationNodes = static_cast<uint64_t>(s.eauCount + s.ccuCount);
    // Capped at the station's size: with minNodes 10, 4 EAUs and 2 CCUs, 6 are needed. With
    // minNodes 0 the node test below cannot fail.
    const uint64_t needed = cfg_.minNodes < stationNodes ? cfg_.minNodes : stationNodes;
    const uint64_t present = presentForUp(s);
    // The event tells the numbers; the state keeps a short static reason.
    LinkState to = LINK_UP;
    const char* reason = "data replies accepted";
    char why[120];
    if (lastData == 0) {
        // With downAfterCycles 5 the link is still starting at cycle 4 and down at cycle 5.
        to = cycles >= cfg_.downAfterCycles ? LINK_DOWN : LINK_STARTING;
        reason = to == LINK_DOWN ? "no data reply accepted since the start" : "no data reply accepted yet";
        snprintf(why, sizeof why, "no data reply accepted in the first %llu cycles", (unsigned long long)cycles);
    } else if (cycles - lastData >= cfg_.downAfterCycles) {
        // With the last data in cycle 100 and downAfterCycles 5, the link is down from cycle 105
        // on. The subtraction is unsigned and relies on lastDataCycle not being ahead of cycles.
        to = LINK_DOWN;
        reason = "no data reply accepted for the down-after cycles";
        snprintf(why, sizeof why, "no data reply accepted for %llu cycles, the last in cycle %llu",
            (unsigned long long)(cycles - lastData), (unsigned long long)cfg_.events->cycleOf(lastData));
    } else if (present < needed) {
        // Data replies that carry no node of the station: the table lists
        // none (all left, a bus that does not come back) or too few.
        to = cycles >= cfg_.downAfterCycles ? LINK_DOWN : LINK_STARTING;
        // The grace counts the run's cycles, not how long the nodes have been away: once the run
        // has reached downAfterCycles, too few nodes mean down in the same fill.
        reason = to == LINK_DOWN ? "too few of the station's nodes present" : "no node of the station present yet";
        snprintf(why, sizeof why, "%llu of the station's %d nodes present, %llu needed (--min-nodes)",
            (unsigned long long)present, s.eauCount + s.ccuCount, (unsigned long long)needed);
        // The buffer why ends with this call; the copy keeps the node counts for whyNotUp().
        snprintf(shortWhy_, sizeof shortWhy_, "%s", why);
    } else if (lastRejectCycle_ && cycles - lastRejectCycle_ < cfg_.degradedWindowCycles) {
        // With a window of 100 and a refusal seen at cycle 500, the link is degraded up to cycle
        // 599 and no longer at 600. A lastRejectCycle_ of zero stands for none seen.
        to = LINK_DEGRADED;
        reason = "replies refused within the degraded window";
        snprintf(why, sizeof why, "replies refused within the last %llu cycles, %llu in all",
            (unsigned long long)cfg_.degradedWindowCycles, (unsigned long long)refused);
    } else if (state_ == LINK_DEGRADED) {
        // The state wanted is still LINK_UP; only the event's wording differs, to tell why the
        // link left degraded.
        snprintf(
            why, sizeof why, "no reply refused in the last %llu cycles", (unsigned long long)cfg_.degradedWindowCycles);
    } else {
        snprintf(why, sizeof why, "data replies accepted");
    }
    // Frozen once stopped, so that whyNotUp() explains the state the link was stopped in. The
    // final snapshot itself still counts, as LINK_STOPPED is set further down.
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
            // Made before the stop, so that stoppedFrom_ takes the state this last snapshot calls
            // for and not the one of the cycle before.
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
        // Renewed even when the state stays the same, since a link that is down can go from no
        // replies to too few nodes. Only string literals may be kept here, as the pointer outlives
        // the call.
        reason_ = reason;
    }
    // Has to run before alarms(), which reads the presence, age and fault marks of the nodes.
    nodes(para_snap);
    busResets(s);
    strangers(s);
    rejections(s, false);
    slowCycles(s, false);
    alarms(para_snap);
    // A final snapshot asks for nothing. recovery() raises events of its own, so it must come
    // before raised() is read below, or the count would miss them.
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

    // Comes last, with this cycle's state, alarms and ask already in the snapshot.
    record(s);
}

// How long the link has not been up, and what to do about it.
HealthAsk LinkHealth::recovery(LinkSnapshot& para_snap)
{
    LinkSnapshot& s = para_snap;
    const int64_t now = s.monotonicNs;
    // Data ends the outage: both times go back to -1, not running, so the next outage is timed
    // afresh. downResets_ stays, as it counts over the whole run.
    if (linkCarriesData(state_)) {
        notUpSinceNs_ = -1;
        lastResetNs_ = -1;
        s.health.notUpSeconds = 0;
        return HEALTH_ASK_NONE;
    }
    // A link never up, 12 s into the run, reads 12 s on the first call; one just lost reads 0 and
    // grows from there.
    if (notUpSinceNs_ < 0) {
        // Never up: counted from the start of the run.
        notUpSinceNs_ = everUp_ ? now : now - static_cast<int64_t>(s.elapsedSeconds * 1e9);
    }
    const double notUp = static_cast<double>(now - notUpSinceNs_) / 1e9;
    s.health.notUpSeconds = notUp;
    // While the link stays away the ask is repeated without a second event.
    if (exitAsked_) {
        return HEALTH_ASK_EXIT;
    }
    // Tested before the reset, so when both limits are reached in one call the run ends and no
    // reset is asked. A limit of zero turns it off.
    if (cfg_.downExitSeconds > 0 && notUp >= cfg_.downExitSeconds) {
        exitAsked_ = true;
        exitAfter_ = notUp;
        EventFields f;
        f.figure("not_up_s", notUp);
        cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_ERROR, "link", "link",
            "link not up for %.1f s (--down-exit %g): ending the run with status 3", notUp, cfg_.downExitSeconds);
        return HEALTH_ASK_EXIT;
    }
    // Before the first reset of an outage the wait is the whole outage. With downResetSeconds 30,
    // resets come at about 30, 60 and 90 s; without this second time, each cycle after 30 s would
    // ask for one.
    const double sinceReset = lastResetNs_ < 0 ? notUp : static_cast<double>(now - lastResetNs_) / 1e9;
    // A link still starting gets no reset, though its time already counts in notUp.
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

// Repeats two of the checks of fill() with their last argument true; the state and the alarms stay
// as the last fill() left them.
void LinkHealth::finish(const LinkSnapshot& para_snap)
{
    rejections(para_snap, true);
    slowCycles(para_snap, true);
}

// Writes one sentence, or an empty string if the link carried data; for a stopped link the state
// before the stop counts. para_size must be the true size of para_out and not negative, as it is
// cast to size_t.
void LinkHealth::whyNotUp(const LinkSnapshot& para_snap, char* para_out, int para_size) const
{
    const size_t size = static_cast<size_t>(para_size);
    const LinkSnapshot& s = para_snap;
    const uint64_t lastData = s.stats.lastDataCycle;
    const LinkState ran = state_ == LINK_STOPPED ? stoppedFrom_ : state_;
    if (linkCarriesData(ran)) {
        snprintf(para_out, size, "%s", "");
    } else if (shortOfNodes_) {
        // Data replies were still accepted in this case, so the texts further down would be wrong;
        // shortWhy_ has the node counts instead.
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
        // With the last data in cycle 140 and 200 cycles run, it reads "since cycle 140 (60
        // cycles)".
        snprintf(para_out, size, "the link is down: no data reply accepted since cycle %llu (%llu cycles)",
            (unsigned long long)lastData, (unsigned long long)(s.cycles - lastData));
    }
}
