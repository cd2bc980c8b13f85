// The event log's queue, its line format and its file.
#include <vexa/event_log.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vexa/journal_send.h>
#include <vexa/journal_stream.h>

#include <chrono>

namespace {

void consumeEvents(void* para_ctx, const LinkSnapshot&)
{
    static_cast<EventLog*>(para_ctx)->flush();
}

// Whether a regular file ends inside a line: a write cut short by a disk
// that filled and never came back, in this run or an earlier one. The next
// line then goes after a newline of its own instead of onto the torn one.
// The appending descriptor is write-only: the last byte is read through a
// descriptor of its own, by the name, once the one opened is known to be a
// regular file.
bool endsInsideLine(int para_fd, const char* para_path)
{
    struct stat st;
    if (fstat(para_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return false;
    }
    const int fd = ::open(para_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat same;
    char last = '\n';
    const bool torn = fstat(fd, &same) == 0 && same.st_ino == st.st_ino && same.st_dev == st.st_dev
        && pread(fd, &last, 1, same.st_size - 1) == 1 && last != '\n';
    close(fd);
    return torn;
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

int formatUtcMillis(const timespec& para_wall, char* para_out, int para_size)
{
    struct tm utc;
    const time_t secs = para_wall.tv_sec;
    gmtime_r(&secs, &utc);
    const int n
        = snprintf(para_out, static_cast<size_t>(para_size), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
            utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, para_wall.tv_nsec / 1000000);
    return n < para_size ? n : para_size - 1;
}

int formatEventLine(const EventRecord& para_event, char* para_out, int para_size)
{
    char wall[64];
    formatUtcMillis(para_event.wall, wall, sizeof wall);
    const int n = snprintf(para_out, static_cast<size_t>(para_size), "%s %llu %s %s", wall,
        (unsigned long long)para_event.cycle, eventSeverityName(para_event.severity), para_event.text);
    return n < para_size ? n : para_size - 1;
}

int eventPriority(EventSeverity para_severity)
{
    return para_severity == EVENT_ERROR ? 3 : para_severity == EVENT_WARNING ? 4 : 6;
}

namespace {

// A JSON string's body: quotes, backslashes and control characters escaped.
int jsonEscape(const char* para_text, char* para_out, int para_size)
{
    int n = 0;
    for (const char* p = para_text; *p && n < para_size - 7; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            para_out[n++] = '\\';
            para_out[n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            n += snprintf(para_out + n, 7, "\\u%04x", c);
        } else {
            para_out[n++] = static_cast<char>(c);
        }
    }
    para_out[n] = '\0';
    return n;
}

} // namespace

int formatEventJson(const EventRecord& para_event, char* para_out, int para_size)
{
    char wall[64];
    formatUtcMillis(para_event.wall, wall, sizeof wall);
    char kind[2 * EVENT_KIND_MAX + 8];
    char subject[2 * EVENT_SUBJECT_MAX + 8];
    char text[2 * EVENT_TEXT_MAX + 8];
    jsonEscape(para_event.kind, kind, sizeof kind);
    jsonEscape(para_event.subject, subject, sizeof subject);
    jsonEscape(para_event.text, text, sizeof text);
    int n = snprintf(para_out, static_cast<size_t>(para_size),
        "{\"time\":\"%s\",\"cycle\":%llu,\"severity\":\"%s\",\"kind\":\"%s\",\"subject\":\"%s\","
        "\"text\":\"%s\"",
        wall, (unsigned long long)para_event.cycle, eventSeverityName(para_event.severity), kind, subject, text);
    const EventFields& f = para_event.fields;
    auto add = [&](const char* para_fmt, auto... para_args) {
        if (n >= 0 && n < para_size) {
            // A field with no figures is its text alone, never a format.
            int w = 0;
            if constexpr (sizeof...(para_args) == 0) {
                w = snprintf(para_out + n, static_cast<size_t>(para_size - n), "%s", para_fmt);
            } else {
                w = snprintf(para_out + n, static_cast<size_t>(para_size - n), para_fmt, para_args...);
            }
            n += w > 0 ? w : 0;
        }
    };
    char state[2 * EVENT_STATE_MAX + 8];
    if (f.node) {
        add(",\"node\":\"%s\"", f.node);
    }
    if (f.address >= 0) {
        add(",\"address\":%d", static_cast<int>(f.address));
    }
    if (f.pcs >= 0) {
        add(",\"pcs\":%d", f.pcs);
    }
    if (f.from[0]) {
        jsonEscape(f.from, state, sizeof state);
        add(",\"from\":\"%s\"", state);
    }
    if (f.to[0]) {
        jsonEscape(f.to, state, sizeof state);
        add(",\"to\":\"%s\"", state);
    }
    for (int i = 0; i < f.figureCount; i++) {
        add("%s\"%s\":%.10g", i ? "," : ",\"figures\":{", f.figures[i].name, f.figures[i].value);
    }
    if (f.figureCount) {
        add("}");
    }
    add("}");
    return n < para_size ? n : para_size - 1;
}

EventFields& EventFields::states(const char* para_from, const char* para_to)
{
    snprintf(from, sizeof from, "%s", para_from ? para_from : "");
    snprintf(to, sizeof to, "%s", para_to ? para_to : "");
    return *this;
}

int EventLog::format(const EventRecord& para_event, char* para_out, int para_size) const
{
    return json_ ? formatEventJson(para_event, para_out, para_size) : formatEventLine(para_event, para_out, para_size);
}

EventLog::~EventLog()
{
    if (!writerStarted_) {
        return;
    }
    // The writer writes what is queued and ends; one stuck in a write that
    // never returns keeps the ring and the file (the process is ending).
    {
        std::unique_lock<std::mutex> lock(m_);
        quit_ = true;
        wake_.notify_one();
        if (!drained_.wait_for(lock, std::chrono::seconds(EVENT_DRAIN_SECONDS), [&] { return writerExited_; })) {
            pthread_detach(writer_);
            return;
        }
    }
    pthread_join(writer_, nullptr);
    free(ring_);
    ring_ = nullptr;
    if (fd_ > STDERR_FILENO) {
        close(fd_);
    }
    if (nextFd_ >= 0) {
        close(nextFd_);
    }
}

int EventLog::open(const char* para_path)
{
    path_ = para_path;
    health_.setName("events", "events");
    if (!path_) {
        return 1;
    }
    const int fd = ::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        snprintf(error_, sizeof error_, "--events %s: %s", path_, strerror(errno));
        return -1;
    }
    ring_ = static_cast<char*>(malloc(EVENT_FILE_QUEUE_BYTES));
    if (!ring_) {
        close(fd);
        snprintf(error_, sizeof error_, "--events %s: %s", path_, strerror(ENOMEM));
        return -1;
    }
    fd_ = fd;
    torn_ = endsInsideLine(fd, path_);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t { 128 } << 10);
    const int err = pthread_create(&writer_, &attr, writerMain, this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        snprintf(error_, sizeof error_, "--events %s: cannot start its writer: %s", path_, strerror(err));
        return -1;
    }
    writerStarted_ = true;
    return 1;
}

int EventLog::reopen()
{
    if (!path_) {
        return 1;
    }
    const int fd = ::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        snprintf(error_, sizeof error_, "--events %s: %s", path_, strerror(err));
        health_.failed(err, path_);
        return -1;
    }
    // A FIFO opened without blocking in the open; the writes block, on the
    // writer's own thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard<std::mutex> lock(m_);
    if (nextFd_ >= 0) {
        close(nextFd_);
    }
    nextFd_ = fd;
    wake_.notify_one();
    return 1;
}

void* EventLog::writerMain(void* para_self)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    static_cast<EventLog*>(para_self)->writerLoop();
    return nullptr;
}

void EventLog::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return put_ != taken_ || nextFd_ >= 0 || quit_; });
        if (nextFd_ >= 0) {
            close(fd_);
            fd_ = nextFd_;
            nextFd_ = -1;
            torn_ = endsInsideLine(fd_, path_);
        }
        if (put_ == taken_ || (quit_ && health_.failing())) {
            if (quit_) {
                writerExited_ = true;
                drained_.notify_all();
                return;
            }
            continue;
        }
        if (!health_.retryDue(outputNowNs())) {
            // Failing: the next try after the backoff (m_ let go meanwhile).
            wake_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        const size_t at = static_cast<size_t>(taken_ % EVENT_FILE_QUEUE_BYTES);
        size_t n = static_cast<size_t>(put_ - taken_);
        if (n > EVENT_FILE_QUEUE_BYTES - at) {
            n = EVENT_FILE_QUEUE_BYTES - at;
        }
        const int fd = fd_;
        const uint64_t dropped = dropped_;
        // A torn line ends first: its newline alone, then the queue.
        const bool ending = torn_;
        static const char newline = '\n';
        writingSinceNs_ = outputNowNs();
        lock.unlock();
        ssize_t w = ending ? write(fd, &newline, 1) : write(fd, ring_ + at, n);
        const int err = w < 0 ? errno : 0;
        lock.lock();
        writingSinceNs_ = 0;
        stallTold_ = false;
        if (dropped != dropped_ && !ending) {
            // drain() gave these bytes up while they were being written:
            // taken_ has moved past them already, and must not move again.
            // (Their place in the ring is reused only a whole ring later.)
            if (w > 0 && ring_[at + static_cast<size_t>(w) - 1] != '\n') {
                torn_ = true;
            }
            continue;
        }
        if (w < 0 && err == EINTR) {
            continue;
        }
        if (w <= 0) {
            // The bytes stay queued for the next try.
            health_.failed(w < 0 ? err : EIO, path_);
            continue;
        }
        if (ending) {
            torn_ = false;
            continue;
        }
        taken_ += static_cast<uint64_t>(w);
        insideLine_ = ring_[(taken_ - 1) % EVENT_FILE_QUEUE_BYTES] != '\n';
        health_.succeeded();
        if (put_ == taken_) {
            drained_.notify_all();
        }
    }
}

// Into the file's queue (m_ held); a line that does not fit is lost, counted.
void EventLog::put(const char* para_line, int para_len)
{
    const size_t n = static_cast<size_t>(para_len) + 1;
    if (EVENT_FILE_QUEUE_BYTES - static_cast<size_t>(put_ - taken_) < n) {
        health_.lose(1);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        ring_[(put_ + i) % EVENT_FILE_QUEUE_BYTES] = i + 1 < n ? para_line[i] : '\n';
    }
    put_ += n;
}

int EventLog::drain()
{
    if (!writerStarted_) {
        return 1;
    }
    std::unique_lock<std::mutex> lock(m_);
    wake_.notify_one();
    const bool done
        = drained_.wait_for(lock, std::chrono::seconds(EVENT_DRAIN_SECONDS), [&] { return put_ == taken_; });
    if (!done) {
        uint64_t lines = 0;
        for (uint64_t i = taken_; i < put_; i++) {
            lines += ring_[i % EVENT_FILE_QUEUE_BYTES] == '\n';
        }
        health_.lose(lines);
        // A line the file has the start of is torn: the next one written
        // (after the stop's event, on another append) goes after a newline.
        torn_ = torn_ || insideLine_;
        insideLine_ = false;
        taken_ = put_; // told as lost; the writer writes no more of them
        dropped_++;
    }
    return done ? 1 : -1;
}

void EventLog::raise(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity, const char* para_kind,
    const char* para_subject, const char* para_format, ...)
{
    va_list ap;
    va_start(ap, para_format);
    vraise(true, nullptr, para_wall, para_cycle, para_severity, para_kind, para_subject, para_format, ap);
    va_end(ap);
}

void EventLog::raiseQuiet(const timespec& para_wall, uint64_t para_cycle, EventSeverity para_severity,
    const char* para_kind, const char* para_subject, const char* para_format, ...)
{
    va_list ap;
    va_start(ap, para_format);
    vraise(false, nullptr, para_wall, para_cycle, para_severity, para_kind, para_subject, para_format, ap);
    va_end(ap);
}

void EventLog::raiseWith(const EventFields& para_fields, const timespec& para_wall, uint64_t para_cycle,
    EventSeverity para_severity, const char* para_kind, const char* para_subject, const char* para_format, ...)
{
    va_list ap;
    va_start(ap, para_format);
    vraise(true, &para_fields, para_wall, para_cycle, para_severity, para_kind, para_subject, para_format, ap);
    va_end(ap);
}

void EventLog::vraise(bool para_trigger, const EventFields* para_fields, const timespec& para_wall, uint64_t para_cycle,
    EventSeverity para_severity, const char* para_kind, const char* para_subject, const char* para_format,
    va_list para_ap)
{
    if (static_cast<int>(para_severity) < least_.load(std::memory_order_relaxed)) {
        suppressed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    raised_++;
    const bool firstSevere = para_trigger && para_severity >= EVENT_WARNING && !severe_;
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
    e->cycle = cycleMap_ ? cycleMap_(cycleMapContext_, para_cycle) : para_cycle;
    e->severity = para_severity;
    snprintf(e->kind, sizeof e->kind, "%s", para_kind);
    snprintf(e->subject, sizeof e->subject, "%s", para_subject);
    vsnprintf(e->text, sizeof e->text, para_format, para_ap);
    if (para_fields) {
        e->fields = *para_fields;
    } else {
        e->fields = EventFields();
    }
    if (firstSevere) {
        severe_ = true;
        if (e != &firstSevere_) {
            firstSevere_ = *e;
        }
    }
}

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

void EventLog::setEventSink(void (*para_fn)(void*, const EventRecord&, const char*), void* para_ctx)
{
    eventSink_ = para_fn;
    eventSinkContext_ = para_ctx;
}

void EventLog::flush()
{
    int n = 0;
    uint64_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = count_;
        memcpy(writing_, queue_, sizeof(EventRecord) * static_cast<size_t>(n));
        count_ = 0;
        lost = lost_;
        lost_ = 0;
    }
    EventRecord lostEvent;
    if (lost) {
        lostEvent.wall = eventNow();
        lostEvent.cycle = n ? writing_[n - 1].cycle : 0;
        lostEvent.severity = EVENT_WARNING;
        snprintf(lostEvent.kind, sizeof lostEvent.kind, "events");
        snprintf(lostEvent.subject, sizeof lostEvent.subject, "events");
        snprintf(lostEvent.text, sizeof lostEvent.text, "events lost: %llu (more than %d between two writes)",
            (unsigned long long)lost, EVENT_QUEUE_MAX);
        health_.lose(lost);
        std::lock_guard<std::mutex> lock(mutex_);
        raised_++; // the line that tells it is an event too: raised = written + lost
    }
    char line[EVENT_LINE_MAX];
    // The second reader gets every event with its plain line, whatever the
    // log's own format.
    if (eventSink_) {
        for (int i = 0; i < n + (lost ? 1 : 0); i++) {
            const EventRecord& e = i < n ? writing_[i] : lostEvent;
            formatEventLine(e, line, sizeof line);
            eventSink_(eventSinkContext_, e, line);
        }
    }
    if (writerStarted_) {
        std::lock_guard<std::mutex> lock(m_);
        if (writingSinceNs_ != 0 && !stallTold_ && outputNowNs() - writingSinceNs_ > EVENT_STALL_NS) {
            // A write that does not return (a FIFO nobody reads, a stopped
            // FUSE server): failing until it does; the lines wait queued.
            stallTold_ = true;
            health_.failed(ETIMEDOUT, path_);
        }
        for (int i = 0; i < n + (lost ? 1 : 0); i++) {
            put(line, format(i < n ? writing_[i] : lostEvent, line, sizeof line));
        }
        if (n || lost) {
            wake_.notify_one();
        }
        return;
    }
    // Standard error (never blocking: vexa-link puts a queue of its own
    // under fd 2), or the view's lines on a terminal.
    for (int i = 0; i < n + (lost ? 1 : 0); i++) {
        const EventRecord& e = i < n ? writing_[i] : lostEvent;
        format(e, line, sizeof line);
        if (journal_ && journalSendEvent(e, line) > 0) {
            continue; // an entry of its own, with the fields
        }
        journalPriority(eventPriority(e.severity)); // on the journal, the event's severity
        if (sink_) {
            sink_(sinkContext_, line);
        } else {
            fprintf(stderr, "%s\n", line);
        }
    }
}

SnapshotConsumer EventLog::consumer()
{
    SnapshotConsumer c;
    c.name = "events";
    c.consume = consumeEvents;
    c.context = this;
    c.everyCycles = 1;
    c.minSeconds = 0.01;
    c.atStop = true;
    return c;
}
