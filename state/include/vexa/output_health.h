// Output health: one rule for every output of vexa-link (the events, the
// status document, the frame report and the flight recorder's dumps, the
// capture, the metrics file, the MQTT session, standard error). Each output keeps an OutputHealth and tells it
// of every write: failed(errno, what) when one is refused, lose(n) for what
// is gone for good, succeeded() when a write goes through. The record says
// whether the output is failing now, the first error of the stretch and
// since when, how many stretches and refused writes there were, what was
// lost, and when the next retry is due (a backoff that doubles from
// OUTPUT_RETRY_FIRST_NS up to OUTPUT_RETRY_MAX_NS, so that an output comes
// back by itself once space or its reader does, and a dead one costs a
// write every two seconds at most).
//
// The OutputBoard gathers the outputs' records into every snapshot
// (snapshot.outputs, an extra, computed once there for the view and the
// status document), raises one event when an output starts failing and one
// when it comes back, one (at most every OUTPUT_LOSS_EVENT_NS) when it
// loses something while not failing, and writes the same line on standard
// error; those events never make the flight recorder dump (an error event triggers no
// work beyond its report). At the stop, what was lost decides the exit
// status (docs/vexa-link.md, EXIT STATUS).
#ifndef VEXA_STATE_OUTPUT_HEALTH_H
#define VEXA_STATE_OUTPUT_HEALTH_H

#include <stdint.h>
#include <time.h>

#include <mutex>

#include <vexa/station_state.h>

constexpr int OUTPUT_NAME_MAX = 24;
constexpr int OUTPUT_ERROR_MAX = 160;
constexpr int OUTPUTS_MAX = 12;
constexpr int64_t OUTPUT_RETRY_FIRST_NS = 100000000; // 0.1 s
constexpr int64_t OUTPUT_RETRY_MAX_NS = 2000000000; // 2 s
// The shortest time between two events of an output that loses while not
// failing (a queue that overflowed, a stored record dropped).
constexpr int64_t OUTPUT_LOSS_EVENT_NS = 10000000000; // 10 s

enum OutputState : uint8_t {
    OUTPUT_OK = 0,
    OUTPUT_FAILING = 1,
};

// "ok", "failing".
const char* outputStateName(OutputState para_state);

// One output's health, as the snapshot carries it (a plain record).
struct OutputStatus {
    // "events", "status", "diagnostics", "report", "capture", "metrics", "mqtt", "stderr"
    char name[OUTPUT_NAME_MAX] = { 0 };
    // What lost counts: "events", "documents", "bytes", "dumps", "frames", "files", "records", "reports".
    const char* lostUnit = "records";
    OutputState state = OUTPUT_OK;
    int firstErrno = 0; // of the stretch in progress, or of the last one
    char firstError[OUTPUT_ERROR_MAX] = { 0 }; // "FILE: reason", likewise
    timespec since = { 0, 0 }; // wall clock: the state entered
    uint64_t failures = 0; // failing stretches since the start
    uint64_t failedWrites = 0; // writes refused
    uint64_t lost = 0; // in lostUnit, gone for good
    uint64_t retries = 0; // writes tried again while failing
    uint64_t skipped = 0; // superseded by a newer one before written (a slow writer)
    int retrySeconds = static_cast<int>(OUTPUT_RETRY_MAX_NS / 1000000000); // the longest wait between tries; 0 none
};

class OutputHealth {
public:
    OutputHealth() = default;
    OutputHealth(const OutputHealth&) = delete;
    OutputHealth& operator=(const OutputHealth&) = delete;

    void setName(const char* para_name, const char* para_lost_unit);
    // The longest wait between two tries, as the failing event tells it (0:
    // not tried again). OUTPUT_RETRY_MAX_NS's unless set.
    void setRetrySeconds(int para_seconds);

    // A write refused with para_errno; para_what names the file or stream.
    // True when this starts a failing stretch. Any thread.
    bool failed(int para_errno, const char* para_what);
    // Lost for good, counted.
    void lose(uint64_t para_count);
    // Replaced by a newer one before it was written: counted, not a loss.
    void skip(uint64_t para_count);
    // A write went through: true when it ends a failing stretch.
    bool succeeded();
    // While failing: whether the next try is due now (monotonic ns); a true
    // counts a retry and moves the next one out. Always true while ok.
    bool retryDue(int64_t para_now_ns);
    bool failing() const;

    void status(OutputStatus* para_out) const;
    // For an OutputBoard source.
    static void statusOf(void* para_ctx, OutputStatus* para_out);

private:
    mutable std::mutex m_;
    OutputStatus s_;
    int64_t nextRetryNs_ = 0;
    int64_t backoffNs_ = OUTPUT_RETRY_FIRST_NS;
};

// The monotonic clock in ns, as retryDue takes it.
int64_t outputNowNs();

// The outputs as the snapshot carries them.
struct SnapshotOutputs {
    bool present = false;
    int count = 0;
    int failing = 0; // outputs failing now
    OutputStatus out[OUTPUTS_MAX];
};

class EventLog;
struct LinkSnapshot;

// Where an output's status comes from: an OutputHealth (statusOf), or a
// component with counters of its own (the capture).
struct OutputSource {
    void (*status)(void* para_ctx, OutputStatus* para_out) = nullptr;
    void* context = nullptr;
};

class OutputBoard {
public:
    explicit OutputBoard(EventLog* para_events = nullptr)
        : events_(para_events)
    {
    }
    void setEvents(EventLog* para_events) { events_ = para_events; }

    // 1, or -1 when OUTPUTS_MAX are there already. Before the run.
    int add(const OutputSource& para_source);
    int add(OutputHealth* para_health);

    // Under the link, at every snapshot: the records into snapshot.outputs,
    // an event and a line on standard error for each output that started
    // failing or came back since the last.
    void fill(LinkSnapshot* para_snap);
    static void fillExtra(void* para_ctx, LinkSnapshot* para_snap);
    // The records alone, as they are now.
    void collect(SnapshotOutputs* para_out) const;

    // At the stop, from the outputs as they ended: one line on standard
    // error for each output that lost something or is failing still; -1
    // when any lost something (the run fails), 1.
    static int finish(const SnapshotOutputs& para_outputs);

private:
    void tell(const LinkSnapshot* para_snap, EventSeverity para_severity, const char* para_name, const char* para_text);

    EventLog* events_;
    OutputSource sources_[OUTPUTS_MAX];
    OutputState seen_[OUTPUTS_MAX] = {};
    uint64_t seenFailures_[OUTPUTS_MAX] = {};
    uint64_t seenLost_[OUTPUTS_MAX] = {}; // as the last event told it
    int64_t lossToldNs_[OUTPUTS_MAX] = {}; // monotonic: the last loss event
    int count_ = 0;
};

#endif
