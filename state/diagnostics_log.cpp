// The diagnostics file and the flight recorder.
#include <vexa/diagnostics_log.h>

#include <time.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <vexa/write_whole.h>

namespace {

int openAppend(const char* para_path)
{
    return ::open(para_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

constexpr uint64_t kRoomSlack = 64 * 1024; // the odd error line on top of the largest cycle
constexpr int kDumpLineMax = 512; // a dump's header names the event's whole line

} // namespace

int DiagnosticsLog::open(const char* para_path)
{
    path_ = para_path;
    health_.setName("diagnostics", "dumps");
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
        const int err = errno;
        snprintf(error_, sizeof error_, "--diagnostics %s: %s", path_, strerror(err));
        health_.failed(err, path_);
        return -1;
    }
    if (handOver_.handOver) {
        // The report's own writer puts it on fd 1, between two reports.
        handOver_.handOver(handOver_.context, fd);
        health_.succeeded();
        return 1;
    }
    // No writer of its own: the recorder's dumps are written on this thread,
    // so a dump lands wholly in the old file or wholly in the new one.
    const int r = dup2(fd, STDOUT_FILENO);
    const int refused = errno;
    close(fd);
    if (r < 0) {
        snprintf(error_, sizeof error_, "--diagnostics %s: %s", path_, strerror(refused));
        health_.failed(refused, path_);
        return -1;
    }
    health_.succeeded();
    return 1;
}

uint64_t recorderMemoryLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    uint64_t limit = RECORDER_MEMORY_MAX;
    if (pages > 0 && page > 0) {
        const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
        limit = quarter < limit ? quarter : limit;
    }
    return limit;
}

uint64_t recorderRingBytes(uint64_t para_cycles, uint64_t para_cycle_bytes)
{
    return para_cycles * (2 * para_cycle_bytes + 1024) + kRoomSlack;
}

int DiagnosticsLog::startRecorder(Transmit* para_link, uint64_t para_cycles, uint64_t para_nodes)
{
    if (para_nodes > 0) {
        const uint64_t perCycle = para_nodes * RECORDER_REPORT_BYTES_PER_NODE;
        const uint64_t limit = recorderMemoryLimit();
        if (recorderRingBytes(para_cycles, perCycle) > limit) {
            const uint64_t fit = (limit - kRoomSlack) / (2 * perCycle + 1024);
            snprintf(error_, sizeof error_,
                "--diagnostics-ring %llu: about %llu MB for a station of %llu nodes, more than the recorder's "
                "limit of %llu MB: at most %llu cycles",
                (unsigned long long)para_cycles, (unsigned long long)(recorderRingBytes(para_cycles, perCycle) >> 20),
                (unsigned long long)para_nodes, (unsigned long long)(limit >> 20), (unsigned long long)fit);
            return -1;
        }
    }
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
        spans_[spanCount_ % slots] = { cycle, written_ };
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
    // The station's own figure: should it print more than the start-up's
    // estimate, the ring keeps fewer cycles rather than go past the limit,
    // and an allocation refused leaves the recorder off; never an abort.
    const uint64_t limit = recorderMemoryLimit();
    if (recorderRingBytes(cycles_, measureMax_) > limit) {
        cycles_ = (limit - kRoomSlack) / (2 * measureMax_ + 1024);
        if (cycles_ == 0) {
            cycles_ = 1;
        }
    }
    capacity_ = recorderRingBytes(cycles_, measureMax_);
    ring_ = new (std::nothrow) char[capacity_];
    if (!ring_) {
        health_.failed(ENOMEM, "the flight recorder's ring");
        capacity_ = 0;
        cycles_ = 0; // off: the sink only measures from here on
        return -1;
    }
    written_ = 0;
    spanCount_ = spanFirst_ = 0;
    return 1;
}

// 0, or the errno of the refused write (the rest of the dump is not tried).
int DiagnosticsLog::writeAll(const char* para_data, size_t para_size)
{
    return writeWhole(STDOUT_FILENO, para_data, para_size);
}

void DiagnosticsLog::setBudget(double para_mb_per_hour)
{
    budgetMb_ = para_mb_per_hour;
}

int DiagnosticsLog::dump(uint64_t para_last, const char* para_why, bool para_budgeted, uint64_t* para_bytes)
{
    if (para_bytes) {
        *para_bytes = 0;
    }
    if (!ring_) {
        return -1;
    }
    const uint64_t slots = cycles_ + 1;
    // The spans still whole in the ring and among the last cycles_ cycles.
    const uint64_t oldestByte = written_ > capacity_ ? written_ - capacity_ : 0;
    const uint64_t firstCycle = para_last >= cycles_ ? para_last - cycles_ + 1 : 1;
    uint64_t from = spanFirst_;
    while (from < spanCount_ && (spans_[from % slots].start < oldestByte || spans_[from % slots].cycle < firstCycle)) {
        from++;
    }
    uint64_t to = from;
    while (to < spanCount_ && spans_[to % slots].cycle <= para_last) {
        to++;
    }
    if (from == to) {
        return -1;
    }
    // The dump's size: its cycles' bytes and the marker lines (about 100).
    const uint64_t endByte = to < spanCount_ ? spans_[to % slots].start : written_;
    const uint64_t size = endByte - spans_[from % slots].start + 24 * (to - from) + 200;
    if (para_bytes) {
        *para_bytes = size;
    }
    if (budgetMb_ > 0) {
        const double hour = budgetMb_ * 1e6;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        if (bucket_ < 0) {
            bucket_ = hour;
        } else {
            bucket_ += hour * static_cast<double>(now - bucketNs_) / 3.6e12;
            bucket_ = bucket_ > hour ? hour : bucket_;
        }
        bucketNs_ = now;
        if (para_budgeted && static_cast<double>(size) > bucket_) {
            spanFirst_ = to; // forgotten: the next dump starts after them
            skipped_++;
            return 0;
        }
        bucket_ -= static_cast<double>(size);
    }
    char line[kDumpLineMax];
    int n = snprintf(line, sizeof line, "\n#### vexa-link flight recorder: cycles %llu to %llu, before: %s\n",
        (unsigned long long)spans_[from % slots].cycle, (unsigned long long)spans_[(to - 1) % slots].cycle, para_why);
    int refused = writeAll(line, static_cast<size_t>(n < (int)sizeof line ? n : (int)sizeof line - 1));
    for (uint64_t k = from; k < to && !refused; k++) {
        const Span& s = spans_[k % slots];
        const uint64_t end = k + 1 < spanCount_ ? spans_[(k + 1) % slots].start : written_;
        n = snprintf(line, sizeof line, "#### cycle %llu\n", (unsigned long long)s.cycle);
        refused = writeAll(line, static_cast<size_t>(n));
        for (uint64_t at = s.start; at < end && !refused;) {
            const uint64_t off = at % capacity_;
            const uint64_t len = (capacity_ - off < end - at) ? capacity_ - off : end - at;
            refused = writeAll(ring_ + off, static_cast<size_t>(len));
            at += len;
        }
    }
    if (!refused) {
        n = snprintf(line, sizeof line, "\n#### vexa-link flight recorder: end, cycle %llu\n",
            (unsigned long long)spans_[(to - 1) % slots].cycle);
        refused = writeAll(line, static_cast<size_t>(n));
    }
    spanFirst_ = to;
    if (refused) {
        // A dump that did not go out whole is lost (its cycles are not
        // tried again: the next dump starts after them), and told once for
        // the stretch by the outputs' board.
        health_.failed(refused, path_ ? path_ : "standard output");
        health_.lose(1);
        return -1;
    }
    health_.succeeded();
    dumps_++;
    dumpedBytes_ += size;
    return 1;
}
