// The diagnostics file and the flight recorder.
#include <vexa/diagnostics_log.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vexa/write_whole.h>

namespace {

int openAppend(const char* para_path)
{
    return ::open(para_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

constexpr uint64_t kRoomSlack = 64 * 1024; // the odd error line on top of the largest cycle
constexpr int kDumpLineMax = 512;// a dump's header names the event's whole line

} // namespace

int DiagnosticsLog::open(const char* para_path)
{
    path_ = para_path;
    if (!para_path) {
        return 1;
    }
    fflush(stdout); // what was printed before goes where it was meant to
    return reopen();
}

int DiagnosticsLog::reopen()
{
    if (!path_) {
        return 1;
    }
    const int fd = openAppend(path_);
    if (fd < 0) {
        snprintf(error_, sizeof error_, "--diagnostics %s: %s", path_, strerror(errno));
        return -1;
    }
    // dup2 swaps the file under fd 1 at once: a write of the engine lands
    // wholly in the old file or wholly in the new one.
    const int r = dup2(fd, STDOUT_FILENO);
    const int refused = errno;
    close(fd);
    if (r < 0) {
        snprintf(error_, sizeof error_, "--diagnostics %s: %s", path_, strerror(refused));
        return -1;
    }
    return 1;
}

int DiagnosticsLog::startRecorder(Transmit* para_link, uint64_t para_cycles)
{
    spans_ = new Span[para_cycles + 1];
    link_ = para_link;
    cycles_ = para_cycles;
    // What the program printed to stdout before goes out ahead of any dump.
    fflush(stdout);
    para_link->reportSink = sink;
    para_link->reportContext = this;
    return 1;
}

void DiagnosticsLog::sink(void* para_ctx, const char* para_bytes, size_t para_len)
{
    static_cast<DiagnosticsLog*>(para_ctx)->take(para_bytes, para_len);
}

void DiagnosticsLog::take(const char* para_data, size_t para_size)
{
    const uint64_t cycle = link_->cycleRunning();
    if (!ring_) {
        if (cycle != measureCycle_) {
            measureCycle_ = cycle;
            measureBytes_ = 0;
        }
        measureBytes_ += para_size;
        if (measureBytes_ > measureMax_) {
            measureMax_ = measureBytes_;
        }
        return;
    }
    const uint64_t slots = cycles_ + 1;
    if (spanCount_ == spanFirst_ || spans_[(spanCount_ - 1) % slots].cycle != cycle) {
        spans_[spanCount_ % slots] = {cycle, written_};
        spanCount_++;
        if (spanCount_ - spanFirst_ > slots) {
            spanFirst_ = spanCount_ - slots;
        }
    }
    // The ring keeps the last capacity_ bytes; a piece larger than that
    // keeps its tail.
    size_t n = para_size;
    const char* from = para_data;
    if (n > capacity_) {
        from += n - capacity_;
        written_ += n - capacity_;
        n = static_cast<size_t>(capacity_);
    }
    const uint64_t at = written_ % capacity_;
    const size_t first = static_cast<size_t>(capacity_ - at < n ? capacity_ - at : n);
    memcpy(ring_ + at, from, first);
    memcpy(ring_, from + first, n - first);
    written_ += n;
}

int DiagnosticsLog::prepare()
{
    if (!cycles_) {
        return -1;
    }
    if (ring_) {
        return 1;
    }
    if (link_->cycleRunning() <= RECORDER_MEASURE_CYCLES) {
        return -1;
    }
    capacity_ = cycles_ * (2 * measureMax_ + 1024) + kRoomSlack;
    ring_ = new char[capacity_];
    written_ = 0;
    spanCount_ = spanFirst_ = 0;
    return 1;
}

void DiagnosticsLog::writeAll(const char* para_data, size_t para_size)
{
    // The report stream's own errors are not the recorder's to handle.
    (void)writeWhole(STDOUT_FILENO, para_data, para_size);
}

int DiagnosticsLog::dump(uint64_t para_last, const char* para_why)
{
    if (!ring_) {
        return -1;
    }
    const uint64_t slots = cycles_ + 1;
    // The spans still whole in the ring and among the last cycles_ cycles.
    const uint64_t oldestByte = written_ > capacity_ ? written_ - capacity_ : 0;
    const uint64_t firstCycle = para_last >= cycles_ ? para_last - cycles_ + 1 : 1;
    uint64_t from = spanFirst_;
    while (from < spanCount_ &&
           (spans_[from % slots].start < oldestByte || spans_[from % slots].cycle < firstCycle)) {
        from++;
    }
    uint64_t to = from;
    while (to < spanCount_ && spans_[to % slots].cycle <= para_last) {
        to++;
    }
    if (from == to) {
        return -1;
    }
    char line[kDumpLineMax];
    int n = snprintf(line, sizeof line, "\n#### vexa-link flight recorder: cycles %llu to %llu, before: %s\n",
                     (unsigned long long)spans_[from % slots].cycle, (unsigned long long)spans_[(to - 1) % slots].cycle,
                     para_why);
    writeAll(line, static_cast<size_t>(n < (int)sizeof line ? n : (int)sizeof line - 1));
    for (uint64_t k = from; k < to; k++) {
        const Span& s = spans_[k % slots];
        const uint64_t end = k + 1 < spanCount_ ? spans_[(k + 1) % slots].start : written_;
        n = snprintf(line, sizeof line, "#### cycle %llu\n", (unsigned long long)s.cycle);
        writeAll(line, static_cast<size_t>(n));
        for (uint64_t at = s.start; at < end;) {
            const uint64_t off = at % capacity_;
            const uint64_t len = (capacity_ - off < end - at) ? capacity_ - off : end - at;
            writeAll(ring_ + off, static_cast<size_t>(len));
            at += len;
        }
    }
    n = snprintf(line, sizeof line, "\n#### vexa-link flight recorder: end, cycle %llu\n",
                 (unsigned long long)spans_[(to - 1) % slots].cycle);
    writeAll(line, static_cast<size_t>(n));
    spanFirst_ = to;
    return 1;
}
