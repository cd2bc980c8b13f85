// The event log's queue, its line format and its file.
#include <vexa/event_log.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>

namespace {

// Holds events in a fixed in-memory queue and writes them out later as text lines, so raising one
// costs no file I/O. raise() formats the text under the mutex; flush(), reached here through the
// consumer that consumer() fills in, copies the queue out under that mutex, then formats and
// writes after releasing it. The first warning or error is also kept aside until takeSevere()
// collects it. Lines go to the opened file, or without one to the line sink, or else to standard
// error.
void consumeEvents(void* para_ctx, const LinkSnapshot&)
{
    static_cast<EventLog*>(para_ctx)->flush();
}

} // namespace

const char* eventSeverityName(EventSeverity para_severity)
{
    switch (para_severity) {
    case EVENT_WARNING:
        return "warning";
    case EVENT_ERROR:
        return "error";
    default:
        return "info";
    }
}

timespec eventNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Milliseconds are cut, not rounded: 7900000 ns prints as .007. The result is the length really
// stored, so text that did not fit gives para_size - 1 rather than the longer length snprintf
// reports.
int formatUtcMillis(const timespec& para_wall, char* para_out, int para_size)
{
    struct tm utc;
    const time_t secs = para_wall.tv_sec;
    gmtime_r(&secs, &utc);
    const int n = snprintf(para_out, static_cast<size_t>(para_size), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                           para_wall.tv_nsec / 1000000);
    return n < para_size ? n : para_size - 1;
}

// The line carries no newline; flush() adds it when printing, while the sinks get the line without
// one.
int formatEventLine(const EventRecord& para_event, char* para_out, int para_size)
{
    char wall[64];
    formatUtcMillis(para_event.wall, wall, sizeof wall);
    const int n = snprintf(para_out, static_cast<size_t>(para_size), "%s %llu %s %s", wall,
                           (unsigned long long)para_event.cycle, eventSeverityName(para_event.severity),
                           para_event.text);
    return n < para_size ? n : para_size - 1;
}

EventLog::~EventLog()
{
    if (out_) {
        fclose(out_);
    }
}

// The pointer is kept, not the text, so the string must outlive every later reopen(). A null path
// succeeds and opens no file.
int EventLog::open(const char* para_path)
{
    path_ = para_path;
    return reopen();
}

int EventLog::reopen()
{
    if (!path_) {
        return 1;
    }
    // The new file is opened before the old one is touched, so a failure leaves the log writing
    // where it was. Append mode keeps the lines already there.
    FILE* f = fopen(path_, "ae");
    if (!f) {
        snprintf(error_, sizeof error_, "--events %s: %s", path_, strerror(errno));
        return -1;
    }
    setvbuf(f, nullptr, _IOLBF, 0);
    FILE* old = out_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ = f;
    }
    if (old) {
        fclose(old);
    }
    return 1;
}

void EventLog::raise(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity,
                     const char* para_format, ...)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raised_++;
    // Relies on severities being ordered, with errors above warnings. Once severe_ is set, later
    // warnings and errors leave the kept event alone.
    const bool firstSevere = para_severity >= EVENT_WARNING && !severe_;
    EventRecord* e = nullptr;
    if (count_ < EVENT_QUEUE_MAX) {
        e = &queue_[count_++];
    } else {
        lost_++;
        if (!firstSevere) {
            return;
        }
        e = &firstSevere_; // lost from the file, still named by the recorder
    }
    e->wall = para_wall;
    e->cycle = para_cycle;
    e->severity = para_severity;
    va_list ap;
    va_start(ap, para_format);
    vsnprintf(e->text, sizeof e->text, para_format, ap);
    va_end(ap);
    if (firstSevere) {
        severe_ = true;
        // With a full queue the event was built in firstSevere_ itself, so there is nothing to
        // copy.
        if (e != &firstSevere_) {
            firstSevere_ = *e;
        }
    }
}

// Clears the flag even when no buffer is passed, so the next warning or error becomes the new
// first one.
bool EventLog::takeSevere(char* para_line, int para_size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool s = severe_;
    if (s && para_line && para_size > 0) {
        formatEventLine(firstSevere_, para_line, para_size);
    }
    severe_ = false;
    return s;
}

// Counts events lost to a full queue too.
uint64_t EventLog::raised() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return raised_;
}

void EventLog::setLineSink(void (*para_fn)(void*, const char*), void* para_ctx)
{
    sink_ = para_fn;
    sinkContext_ = para_ctx;
}

// Unlike the line sink, this one gets each event even while a file is open. Neither setter takes
// the mutex, and flush() reads the sinks without it, so set them while no flush() can run.
void EventLog::setEventSink(void (*para_fn)(void*, const EventRecord&, const char*), void* para_ctx)
{
    eventSink_ = para_fn;
    eventSinkContext_ = para_ctx;
}

void EventLog::flush()
{
    int n = 0;
    uint64_t lost = 0;
    FILE* out = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = count_;
        // writing_ is a shared member used after the lock is released, so only one flush() may run
        // at a time.
        memcpy(writing_, queue_, sizeof(EventRecord) * static_cast<size_t>(n));
        count_ = 0;
        lost = lost_;
        lost_ = 0;
        out = out_ ? out_ : stderr;
    }
    const bool toSink = sink_ && out == stderr;
    char line[EVENT_LINE_MAX];
    for (int i = 0; i < n; i++) {
        formatEventLine(writing_[i], line, sizeof line);
        if (eventSink_) {
            eventSink_(eventSinkContext_, writing_[i], line);
        }
        if (toSink) {
            sink_(sinkContext_, line);
        } else {
            fprintf(out, "%s\n", line);
        }
    }
    // If EVENT_QUEUE_MAX + 3 events arrive between two flushes, the queued ones are written first,
    // then one line reporting 3 lost. It bypasses raise(), so neither raised() nor takeSevere()
    // sees it.
    if (lost) {
        EventRecord e;
        e.wall = eventNow();
        e.cycle = n ? writing_[n - 1].cycle : 0;
        e.severity = EVENT_WARNING;
        snprintf(e.text, sizeof e.text, "events lost: %llu (more than %d between two writes)",
                 (unsigned long long)lost, EVENT_QUEUE_MAX);
        formatEventLine(e, line, sizeof line);
        if (eventSink_) {
            eventSink_(eventSinkContext_, e, line);
        }
        if (toSink) {
            sink_(sinkContext_, line);
        } else {
            fprintf(out, "%s\n", line);
        }
    }
    if (n || lost) {
        fflush(out);
    }
}

SnapshotConsumer EventLog::consumer()
{
    SnapshotConsumer c;
    c.name = "events";
    c.consume = consumeEvents;
    // The consumer holds a bare pointer to this log, which must outlive its use.
    c.context = this;
    c.everyCycles = 1;
    c.minSeconds = 0.01;
    c.atStop = true;
    return c;
}
