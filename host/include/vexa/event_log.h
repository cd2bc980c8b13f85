// The event log: one line per thing an operator should know of — the link's
// state changing, a node leaving or returning, a status word changing, a
// reset, a summary of refused replies. Events are raised on the supervisor
// thread (by the link-health extra under the link, or by a hook outside it)
// into a fixed queue, and written out by the log's consumer outside the link,
// so that a slow terminal or disk never holds a cycle up.
//
// Line format (docs/vexa-link.md, Events):
//   2026-12-22T05:12:38.123Z 1234 warning link degraded: ...
//   time (RFC 3339, UTC, milliseconds), cycle, severity, subject and text.
#ifndef VEXA_HOST_EVENT_LOG_H
#define VEXA_HOST_EVENT_LOG_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <mutex>

#include <vexa/station_state.h>
#include <vexa/supervisor.h>

constexpr int EVENT_TEXT_MAX = 200;   // subject and text of one event
constexpr int EVENT_QUEUE_MAX = 256;  // events raised between two writes
constexpr int EVENT_LINE_MAX = EVENT_TEXT_MAX + 64;

struct EventRecord {
    timespec wall;
    uint64_t cycle;
    EventSeverity severity;
    char text[EVENT_TEXT_MAX];
};

// The time in RFC 3339 UTC to the millisecond ("2026-01-02T03:04:05.678Z")
// into para_out (32 bytes hold it); its length (cut to para_size - 1).
int formatUtcMillis(const timespec& para_wall, char* para_out, int para_size);

// The line of an event, without the newline; its length.
int formatEventLine(const EventRecord& para_event, char* para_out, int para_size);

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
    // gets a new file). 1, -1 when it cannot be opened: the old one is kept.
    int reopen();
    const char* lastError() const { return error_; }

    // Lines that would go to standard error go to para_fn instead (a view
    // redrawn on the terminal keeps them on its screen). Before the first
    // flush; the supervisor thread calls it.
    void setLineSink(void (*para_fn)(void* para_ctx, const char* para_line), void* para_ctx);
    // Every event also to para_fn, as its record and its line, wherever the
    // lines go: a second reader (the web page's event stream). Before the
    // first flush; flush calls it on the supervisor thread.
    void setEventSink(void (*para_fn)(void* para_ctx, const EventRecord& para_event, const char* para_line),
                      void* para_ctx);

    // Any thread; allocates nothing. When the queue is full the event is
    // counted and the next write says how many were lost.
    void raise(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity, const char* para_format,
               ...) __attribute__((format(printf, 5, 6)));

    // True once since the last call when an event of warning or worse was
    // raised: the flight recorder's trigger; para_line gets the line of the
    // first such event since the last call.
    bool takeSevere(char* para_line, int para_size);
    uint64_t raised() const;

    // Writes the queued events out (supervisor thread).
    void flush();

    // The log as a consumer: every cycle boundary it can get, at most 100 a
    // second, and at the stop.
    SnapshotConsumer consumer();

private:
    FILE* out_ = nullptr;      // null: standard error
    void (*sink_)(void*, const char*) = nullptr; // with out_ null: instead of standard error
    void* sinkContext_ = nullptr;
    void (*eventSink_)(void*, const EventRecord&, const char*) = nullptr;
    void* eventSinkContext_ = nullptr;
    const char* path_ = nullptr;
    char error_[200] = {0};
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
