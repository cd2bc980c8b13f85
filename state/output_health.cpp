// Output health (output_health.h): the record each output keeps, and the
// board that puts them into the snapshot and tells their changes.
#include <vexa/clocks.h>
#include <vexa/output_health.h>

#include <stdio.h>
#include <string.h>

#include <vexa/event_log.h>
#include <vexa/snapshot.h>

// Keeps for each output whether writing works, what was lost and when to try again, and tells the
// changes. The writing side reports to an OutputHealth, whose mutex guards each call. OutputBoard
// reads its registered sources through a function and a context pointer, copies their status into
// the snapshot, and compares it with the last one it saw to choose the events. At the end,
// finish() sums up such a copy on stderr and as a result.
const char* outputStateName(OutputState para_state)
{
    return para_state == OUTPUT_FAILING ? "failing" : "ok";
}

int64_t outputNowNs()
{
    return clockMonotonicNs();
}

void OutputHealth::setName(const char* para_name, const char* para_lost_unit)
{
    std::lock_guard<std::mutex> lock(m_);
    snprintf(s_.name, sizeof s_.name, "%s", para_name);
    // The name is copied but the unit is kept as a pointer, so its text must outlive this object
    // and the status copies.
    s_.lostUnit = para_lost_unit;
}

void OutputHealth::setRetrySeconds(int para_seconds)
{
    std::lock_guard<std::mutex> lock(m_);
    s_.retrySeconds = para_seconds;
}

// Returns true only for the failure that begins a stretch, so a caller can tell the first from
// those that follow.
bool OutputHealth::failed(int para_errno, const char* para_what)
{
    std::lock_guard<std::mutex> lock(m_);
    s_.failedWrites++;
    const int64_t now = outputNowNs();
    if (s_.state == OUTPUT_FAILING) {
        // The wait is used before it is doubled: the first two failures each wait
        // OUTPUT_RETRY_FIRST_NS, the third twice that, and so on up to the maximum.
        nextRetryNs_ = now + backoffNs_;
        backoffNs_ = backoffNs_ * 2 < OUTPUT_RETRY_MAX_NS ? backoffNs_ * 2 : OUTPUT_RETRY_MAX_NS;
        return false;
    }
    s_.state = OUTPUT_FAILING;
    s_.failures++;
    s_.firstErrno = para_errno;
    // Later failures of the same stretch do not replace the first error; it also outlasts the
    // recovery, until a new stretch begins.
    snprintf(s_.firstError, sizeof s_.firstError, "%s: %s", para_what, strerror(para_errno));
    clock_gettime(CLOCK_REALTIME, &s_.since);
    backoffNs_ = OUTPUT_RETRY_FIRST_NS;
    nextRetryNs_ = now + backoffNs_;
    return true;
}

void OutputHealth::lose(uint64_t para_count)
{
    std::lock_guard<std::mutex> lock(m_);
    s_.lost += para_count;
}

void OutputHealth::skip(uint64_t para_count)
{
    std::lock_guard<std::mutex> lock(m_);
    s_.skipped += para_count;
}

// Returns true only when a failing stretch ends. The counts of failures and losses stay, as the
// board compares them between snapshots.
bool OutputHealth::succeeded()
{
    std::lock_guard<std::mutex> lock(m_);
    if (s_.state == OUTPUT_OK) {
        return false;
    }
    s_.state = OUTPUT_OK;
    clock_gettime(CLOCK_REALTIME, &s_.since);
    backoffNs_ = OUTPUT_RETRY_FIRST_NS;
    return true;
}

bool OutputHealth::retryDue(int64_t para_now_ns)
{
    std::lock_guard<std::mutex> lock(m_);
    if (s_.state == OUTPUT_OK) {
        return true;
    }
    if (para_now_ns < nextRetryNs_) {
        return false;
    }
    s_.retries++;
    // A yes counts as a retry and books the next one, so asking again at once gets a no. The wait
    // itself grows only in failed().
    nextRetryNs_ = para_now_ns + backoffNs_;
    return true;
}

bool OutputHealth::failing() const
{
    std::lock_guard<std::mutex> lock(m_);
    return s_.state == OUTPUT_FAILING;
}

void OutputHealth::status(OutputStatus* para_out) const
{
    std::lock_guard<std::mutex> lock(m_);
    *para_out = s_;
}

void OutputHealth::statusOf(void* para_ctx, OutputStatus* para_out)
{
    static_cast<const OutputHealth*>(para_ctx)->status(para_out);
}

int OutputBoard::add(const OutputSource& para_source)
{
    if (!para_source.status || count_ >= OUTPUTS_MAX) {
        return -1;
    }
    // The context pointer is kept and used at each collect(), so what it points to must outlive
    // the board's use.
    sources_[count_++] = para_source;
    return 1;
}

int OutputBoard::add(OutputHealth* para_health)
{
    OutputSource s;
    s.status = OutputHealth::statusOf;
    s.context = para_health;
    return add(s);
}

void OutputBoard::fillExtra(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<OutputBoard*>(para_ctx)->fill(para_snap);
}

void OutputBoard::collect(SnapshotOutputs* para_out) const
{
    SnapshotOutputs& o = *para_out;
    o.present = true;
    o.count = count_;
    o.failing = 0;
    for (int i = 0; i < count_; i++) {
        sources_[i].status(sources_[i].context, &o.out[i]);
        o.failing += o.out[i].state == OUTPUT_FAILING;
    }
}

void OutputBoard::fill(LinkSnapshot* para_snap)
{
    SnapshotOutputs& o = para_snap->outputs;
    collect(&o);
    const int64_t now = outputNowNs();
    for (int i = 0; i < count_; i++) {
        const OutputStatus& s = o.out[i];
        // A stretch that began and ended between two snapshots is told too.
        const bool began = s.failures > seenFailures_[i];
        // Needs the previous state, while a beginning is read from the failure count. If the count
        // goes from 1 to 2 with the state ok both times, the failure and the recovery are both
        // told in this call.
        const bool ended = seen_[i] == OUTPUT_FAILING && s.state == OUTPUT_OK;
        char text[EVENT_TEXT_MAX];
        if (began) {
            char retry[48] = " (not tried again)";
            if (s.retrySeconds > 0) {
                snprintf(retry, sizeof retry, " (tried again, up to every %d s)", s.retrySeconds);
            }
            if (snprintf(text, sizeof text, "output %s failing: %s%s", s.name, s.firstError, retry)
                >= (int)sizeof text) {
                // A long file name: the event's text is cut at its bound.
            }
            tell(para_snap, EVENT_WARNING, s.name, text);
        }
        if ((began || ended) && s.state == OUTPUT_OK) {
            snprintf(text, sizeof text, "output %s written again; %llu %s lost so far", s.name,
                (unsigned long long)s.lost, s.lostUnit);
            tell(para_snap, EVENT_INFO, s.name, text);
            // The recovery text gave the full loss, so the loss event must not tell it again.
            seenLost_[i] = s.lost;
        } else if (!began && s.state == OUTPUT_OK && s.lost > seenLost_[i]
            && (lossToldNs_[i] == 0 || now - lossToldNs_[i] >= OUTPUT_LOSS_EVENT_NS)) {
            // Lost while writing works (a queue that overflowed, a stored
            // record dropped): told too, at most every 10 s.
            snprintf(text, sizeof text, "output %s lost %llu %s (%llu so far)", s.name,
                (unsigned long long)(s.lost - seenLost_[i]), s.lostUnit, (unsigned long long)s.lost);
            tell(para_snap, EVENT_WARNING, s.name, text);
            // Moved only when the loss is told, so losses held back by the time limit add up for
            // the next event.
            seenLost_[i] = s.lost;
            lossToldNs_[i] = now;
        }
        if (s.state == OUTPUT_FAILING) {
            seenLost_[i] = s.lost; // told when it comes back
        }
        seen_[i] = s.state;
        seenFailures_[i] = s.failures;
    }
}

void OutputBoard::tell(
    const LinkSnapshot* para_snap, EventSeverity para_severity, const char* para_name, const char* para_text)
{
    // Goes to stderr even when no event log is set.
    fprintf(stderr, "vexa-link: %s\n", para_text);
    if (events_) {
        events_->raiseQuiet(para_snap->wall, para_snap->cycles, para_severity, "output", para_name, "%s", para_text);
    }
}

int OutputBoard::finish(const SnapshotOutputs& para_outputs)
{
    int result = 1;
    for (int i = 0; i < para_outputs.count; i++) {
        const OutputStatus& s = para_outputs.out[i];
        // An output that works now but lost something earlier is still listed.
        if (s.lost == 0 && s.state == OUTPUT_OK) {
            continue;
        }
        fprintf(stderr, "vexa-link: output %s: %llu %s lost, %llu writes refused%s%s\n", s.name,
            (unsigned long long)s.lost, s.lostUnit, (unsigned long long)s.failedWrites,
            s.firstError[0] ? "; first: " : "", s.firstError);
        if (s.lost > 0) {
            result = -1; // a failing output that lost nothing (a reopen refused, the old file kept) does not
        }
    }
    return result;
}
