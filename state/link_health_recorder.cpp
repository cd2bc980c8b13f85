// Link health: the flight recorder's dumps, for a change into down or a
// node's fault, and those the control socket asks for.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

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
