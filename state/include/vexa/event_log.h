// The event log: one line per thing an operator should know of — the link's
// state changing, a node leaving or returning, a status word changing, a
// reset, a summary of refused replies. Events are raised on the supervisor
// thread (by the link-health extra under the link, or by a hook outside it)
// into a fixed queue, and written out by the log's consumer outside the link,
// so that a slow terminal or disk never holds a cycle up.
//
// The file (--events FILE) has a writer thread of its own behind a bounded
// queue of EVENT_FILE_QUEUE_BYTES: the supervisor only copies the lines in,
// so a full disk, a pipe nobody reads or a file system that stops answering
// never holds the supervisor. A refused write keeps its bytes and is tried
// again with the output rule's backoff (output_health.h): the events come
// back whole once space does; only lines that find the queue full are lost,
// and counted. A line the file holds only the start of (the stop's drain gave
// up on a disk that never came back, in this run or an earlier one) is ended
// with a newline before the next line is appended.
//
// Line format (docs/vexa-link.md, Events):
//   2026-12-22T05:12:38.123Z 1234 warning link degraded: ...
//   time (RFC 3339, UTC, milliseconds), cycle, severity, subject and text;
// or, with the JSON format, one object a line with the same time, cycle and
// severity, the event's kind ("link", "node", "pcs", "eau", "reset", ...), its
// subject ("link", "CCU 102", "EAU 257") and the text:
//   {"time":"...","cycle":1234,"severity":"warning","kind":"link","subject":"link","text":"link degraded: ...",
//    "from":"up","to":"degraded","figures":{"refused":3}}
// followed by the event's structured fields where it has them (EventFields):
// "node" (EAU, CCU), "address", "pcs" (the slot), "from" and "to" (the old
// and the new state), "figures" (named numbers). Node addresses are
// decimal, as the station file writes them.
//
// On the journal (standard error under systemd, no --events file) each
// event is sent as one entry of its own with the same fields
// (journal_send.h): MESSAGE, PRIORITY and VEXA_*.
#ifndef VEXA_STATE_EVENT_LOG_H
#define VEXA_STATE_EVENT_LOG_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <stdarg.h>

#include <mutex>

#include <vexa/output_health.h>
#include <vexa/station_state.h>
#include <vexa/supervisor.h>

constexpr int EVENT_TEXT_MAX = 200; // subject and text of one event
constexpr int EVENT_QUEUE_MAX = 256; // events raised between two writes
constexpr int EVENT_LINE_MAX = 2 * EVENT_TEXT_MAX + 160; // a JSON line escapes the text

constexpr int EVENT_KIND_MAX = 12;
constexpr int EVENT_SUBJECT_MAX = 24;
constexpr size_t EVENT_FILE_QUEUE_BYTES = size_t { 256 } << 10; // some 2,000 lines waiting for the file
constexpr int EVENT_DRAIN_SECONDS = 2; // the stop's longest wait for the file
// A write to the file that has not returned after this long: the output is failing.
constexpr int64_t EVENT_STALL_NS = 5000000000;

// An event's structured fields, for a log shipper: whichever apply. The
// names of the figures are static texts (lower case, [a-z_]).
constexpr int EVENT_FIGURES_MAX = 4;
constexpr int EVENT_STATE_MAX = 48;
struct EventFigure {
    const char* name = nullptr;
    double value = 0;
};
struct EventFields {
    const char* node = nullptr; // "EAU", "CCU"
    int32_t address = -1; // the node's bus address, -1: none
    int pcs = -1; // the PCS slot 0..3, -1: none
    char from[EVENT_STATE_MAX] = { 0 }; // the old state ("up", "0x0001 running"), "" none
    char to[EVENT_STATE_MAX] = { 0 }; // the new one
    int figureCount = 0;
    EventFigure figures[EVENT_FIGURES_MAX];

    EventFields& nodeAt(const char* para_kind, int para_address, int para_pcs = -1)
    {
        node = para_kind;
        address = para_address;
        pcs = para_pcs;
        return *this;
    }
    EventFields& states(const char* para_from, const char* para_to);
    EventFields& figure(const char* para_name, double para_value)
    {
        if (figureCount < EVENT_FIGURES_MAX) {
            figures[figureCount++] = { para_name, para_value };
        }
        return *this;
    }
};

struct EventRecord {
    timespec wall;
    uint64_t cycle;
    EventSeverity severity;
    char kind[EVENT_KIND_MAX]; // "link", "node", "pcs", "eau", "reset", "gateway", ...
    char subject[EVENT_SUBJECT_MAX]; // "link", "CCU 102", "EAU 257", ...
    char text[EVENT_TEXT_MAX];
    EventFields fields;
};

// The time in RFC 3339 UTC to the millisecond ("2026-01-02T03:04:05.678Z")
// into para_out (32 bytes hold it); its length (cut to para_size - 1).
int formatUtcMillis(const timespec& para_wall, char* para_out, int para_size);

// The line of an event, without the newline; its length.
int formatEventLine(const EventRecord& para_event, char* para_out, int para_size);

// The event as one JSON object, without the newline; its length.
int formatEventJson(const EventRecord& para_event, char* para_out, int para_size);

// The syslog priority of an event's severity on the journal: 6 info, 4
// warning, 3 error.
int eventPriority(EventSeverity para_severity);

class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // Where the lines go: a file opened for appending (null: standard error).
    // 1, or -1 with the reason in lastError().
    int open(const char* para_path);
    // SIGHUP: the file closed and opened again by its name (a rotated log
    // gets a new file). 1, -1 when it cannot be opened: the old one is kept
    // (and the output's health says so).
    int reopen();
    // At the stop, after the last flush: waits for the file's writer at most
    // EVENT_DRAIN_SECONDS; what it could not write is counted lost. 1 when
    // every line is in the file (or there is no file), -1.
    int drain();
    // The file's health (name "events").
    OutputHealth* health() { return &health_; }
    const char* lastError() const { return error_; }

    // Lines that would go to standard error go to para_fn instead (a view
    // redrawn on the terminal keeps them on its screen). Before the first
    // flush; the supervisor thread calls it.
    void setLineSink(void (*para_fn)(void* para_ctx, const char* para_line), void* para_ctx);
    // Every event also to para_fn, as its record and its line, wherever the
    // lines go: a second reader (the web page's event stream). Before the
    // first flush; flush calls it on the supervisor thread.
    void setEventSink(
        void (*para_fn)(void* para_ctx, const EventRecord& para_event, const char* para_line), void* para_ctx);
    // The cycle numbers events carry: a replay's are the capture's (what the
    // recorded run numbered the cycle), not the replaying engine's count,
    // which begins at 1 whatever the capture. Null: the cycle as raised.
    // Before the run; para_map is called from any thread that raises.
    void setCycleMap(uint64_t (*para_map)(const void* para_ctx, uint64_t para_cycle), const void* para_ctx)
    {
        cycleMap_ = para_map;
        cycleMapContext_ = para_ctx;
    }
    // A cycle number as the events carry it (for the texts that name one).
    uint64_t cycleOf(uint64_t para_cycle) const
    {
        return cycleMap_ ? cycleMap_(cycleMapContext_, para_cycle) : para_cycle;
    }
    // Lines as JSON objects (--events-format json); before the first flush.
    void setJson(bool para_json) { json_ = para_json; }

    // Any thread; allocates nothing. When the queue is full the event is
    // counted and the next write says how many were lost.
    // para_kind and para_subject are cut to their records' sizes.
    void raise(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity, const char* para_kind,
        const char* para_subject, const char* para_format, ...) __attribute__((format(printf, 7, 8)));
    // The same, but never the flight recorder's trigger: the outputs' own
    // events, so that a failing output costs no dump.
    void raiseQuiet(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity, const char* para_kind,
        const char* para_subject, const char* para_format, ...) __attribute__((format(printf, 7, 8)));
    // With structured fields (EventFields), as raise().
    void raiseWith(const EventFields& para_fields, const timespec& para_wall, uint64_t para_cycle,
        EventSeverity para_severity, const char* para_kind, const char* para_subject, const char* para_format, ...)
        __attribute__((format(printf, 8, 9)));

    // The least severity written (the control socket's verbosity): events
    // below it are counted in suppressed() and go nowhere. Any thread.
    void setMinSeverity(EventSeverity para_least) { least_.store(static_cast<int>(para_least)); }
    EventSeverity minSeverity() const { return static_cast<EventSeverity>(least_.load()); }
    uint64_t suppressed() const { return suppressed_.load(); }
    // Events on standard error go to the journal as entries of their own
    // (journal_send.h); before the first flush.
    void setJournal(bool para_native) { journal_ = para_native; }

    // True once since the last call when an event of warning or worse was
    // raised (not by raiseQuiet); para_line gets the line of the
    // first such event since the last call.
    bool takeSevere(char* para_line, int para_size);
    uint64_t raised() const;

    // Writes the queued events out (supervisor thread).
    void flush();

    // The log as a consumer: every cycle boundary it can get, at most 100 a
    // second, and at the stop.
    SnapshotConsumer consumer();

private:
    void vraise(bool para_trigger, const EventFields* para_fields, const timespec& para_wall, uint64_t para_cycle,
        EventSeverity para_severity, const char* para_kind, const char* para_subject, const char* para_format,
        va_list para_ap);
    int format(const EventRecord& para_event, char* para_out, int para_size) const;
    bool json_ = false;
    bool journal_ = false;
    uint64_t (*cycleMap_)(const void*, uint64_t) = nullptr;
    const void* cycleMapContext_ = nullptr;
    std::atomic<int> least_ { EVENT_INFO };
    std::atomic<uint64_t> suppressed_ { 0 };
    void put(const char* para_line, int para_len);
    static void* writerMain(void* para_self);
    void writerLoop();

    // The file's writer: a byte ring [taken_, put_) under m_, the thread
    // writes without it.
    int fd_ = -1; // -1: standard error
    int nextFd_ = -1; // a reopened file, for the writer to take
    char* ring_ = nullptr;
    uint64_t put_ = 0, taken_ = 0;
    uint64_t dropped_ = 0; // times drain() gave the queue up: a write in flight then counts for nothing
    bool writerStarted_ = false;
    pthread_t writer_ {};
    int64_t writingSinceNs_ = 0; // monotonic: the write in progress began (under m_); 0 none
    bool stallTold_ = false; // that write told as a failure (it has not returned)
    bool insideLine_ = false; // the last byte written was not a line's end
    bool torn_ = false; // the file ends inside a line: a newline before the next
    bool quit_ = false; // the log is going: the writer ends once the queue is empty
    bool writerExited_ = false;
    std::mutex m_;
    std::condition_variable wake_, drained_;
    OutputHealth health_;

    void (*sink_)(void*, const char*) = nullptr; // with out_ null: instead of standard error
    void* sinkContext_ = nullptr;
    void (*eventSink_)(void*, const EventRecord&, const char*) = nullptr;
    void* eventSinkContext_ = nullptr;
    const char* path_ = nullptr;
    char error_[200] = { 0 };
    mutable std::mutex mutex_;
    EventRecord queue_[EVENT_QUEUE_MAX];
    int count_ = 0;
    uint64_t lost_ = 0;
    uint64_t raised_ = 0;
    bool severe_ = false;
    EventRecord firstSevere_;
    EventRecord writing_[EVENT_QUEUE_MAX]; // taken off the queue by flush
};

// The current wall clock, for events raised outside a snapshot.
timespec eventNow();

#endif
