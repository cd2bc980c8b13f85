// Cuts by cycle range and around the recorded refusals (replay_cut.h).
#include <vexa/replay_cut.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "replay_capture.h"
#include <vexa/frame_capture.h>

namespace {

// Turns cycle ranges, parsed from text or found around refused replies, into a smaller capture.
// replayCutStretches sets each range back to a cycle a replay can start from and merges what
// overlaps; replayWriteStretches then marks the records of those stretches and leaves the writing
// to replayWriteRecords. Records are chosen by their cycle, and the loaded capture is only read.
bool parseCycle(const char* para_text, const char** para_end, uint64_t* para_out)
{
    // strtoull would skip blanks and take a sign, so "-5" would wrap to a huge number: a digit has
    // to come first.
    if (*para_text < '0' || *para_text > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(para_text, &end, 10);
    if (errno != 0) {
        return false;
    }
    *para_end = end;
    *para_out = v;
    return true;
}

} // namespace

// After -1, *para_out still holds the ranges read before the bad one. Ranges keep the text's order
// and may overlap. Null or empty text fails, and so does a trailing comma.
int replayCycleRangesParse(const char* para_text, std::vector<ReplayCycleRange>* para_out, std::string* para_why)
{
    para_out->clear();
    const char* at = para_text ? para_text : "";
    for (;;) {
        ReplayCycleRange r { 0, 0 };
        const char* end = at;
        bool good = parseCycle(at, &end, &r.from);
        r.to = r.from;
        if (good && *end == '-') {
            good = parseCycle(end + 1, &end, &r.to);
        }
        if (!good || (*end != ',' && *end != '\0') || r.to < r.from) {
            *para_why = "expected cycles A-B (A <= B) or A, several joined with ',', e.g. 100-200,5000";
            return -1;
        }
        para_out->push_back(r);
        if (*end == '\0') {
            return 1;
        }
        at = end + 1;
    }
}

void replayCycleSpan(const ReplayCapture* para_capture, uint64_t* para_first, uint64_t* para_last)
{
    *para_first = 0;
    *para_last = 0;
    // Lets the first record set both ends; without it the starting 0 would stay the lowest cycle.
    bool seen = false;
    for (const ReplayRecord& r : para_capture->records) {
        if (!seen || r.cycle < *para_first) {
            *para_first = r.cycle;
        }
        if (!seen || r.cycle > *para_last) {
            *para_last = r.cycle;
        }
        seen = true;
    }
}

std::vector<ReplayCycleRange> replayCutStretches(
    const ReplayCapture* para_capture, const std::vector<ReplayCycleRange>& para_ranges)
{
    const std::vector<ReplayRecord>& recs = para_capture->records;
    std::vector<ReplayCycleRange> out;
    for (const ReplayCycleRange& want : para_ranges) {
        bool any = false;
        for (const ReplayRecord& rec : recs) {
            any = any || (rec.cycle >= want.from && rec.cycle <= want.to);
        }
        // Without this, a range past the capture's end would be set back to the last accepted
        // reply and keep records outside the range asked for.
        if (!any) {
            continue;
        }
        // Back to the last cycle up to its start whose management reply was
        // accepted: the window is judged from there (a lead-in, replayLoad),
        // which gives the engine the node table and the heartbeat the
        // recorded run had. None: from the capture's start.
        uint64_t from = 0;
        // Each match replaces the one before: with accepted replies in cycles 90 and 98, the range
        // 100-200 becomes 98-200. The break counts on cycles rising in file order.
        for (const ReplayRecord& rec : recs) {
            if (rec.cycle > want.from) {
                break;
            }
            if (rec.direction == CAPTURE_FROM_PEER && rec.exchange == CAPTURE_EXCHANGE_MANAGEMENT
                && rec.verdict == CAPTURE_ACCEPTED) {
                from = rec.cycle;
            }
        }
        out.push_back(ReplayCycleRange { from, want.to });
    }
    // The join below compares with the last stretch alone, so it needs them sorted by start.
    std::sort(out.begin(), out.end(),
        [](const ReplayCycleRange& para_a, const ReplayCycleRange& para_b) { return para_a.from < para_b.from; });
    std::vector<ReplayCycleRange> joined;
    for (const ReplayCycleRange& r : out) {
        // Touching ones too: one cycle after the other is no window boundary.
        if (!joined.empty() && r.from <= joined.back().to + 1) {
            joined.back().to = std::max(joined.back().to, r.to);
        } else {
            joined.push_back(r);
        }
    }
    return joined;
}

// With 2 cycles around, refusals in cycles 10 and 15 give 8-12 and 13-17, which touch and become
// 8-17. *para_refused counts both.
std::vector<ReplayCycleRange> replayRefusalRanges(
    const ReplayCapture* para_capture, uint64_t para_cycles, uint64_t* para_refused)
{
    std::vector<ReplayCycleRange> ranges;
    *para_refused = 0;
    for (const ReplayRecord& rec : para_capture->records) {
        if (rec.direction != CAPTURE_FROM_PEER || rec.verdict != CAPTURE_REFUSED) {
            continue;
        }
        (*para_refused)++;
        // Held at 0, where the unsigned subtraction would wrap: cycle 3 with 5 around starts at 0.
        const uint64_t from = rec.cycle > para_cycles ? rec.cycle - para_cycles : 0;
        const uint64_t to = rec.cycle + para_cycles;
        if (!ranges.empty() && from <= ranges.back().to + 1) {
            ranges.back().to = std::max(ranges.back().to, to);
        } else {
            ranges.push_back(ReplayCycleRange { from, to });
        }
    }
    return ranges;
}

int replayWriteStretches(const ReplayCapture* para_capture, const std::vector<ReplayCycleRange>& para_stretches,
    const char* para_path, uint64_t* para_records, uint64_t* para_windows, std::string* para_error)
{
    const std::vector<ReplayRecord>& recs = para_capture->records;
    std::vector<bool> keep(recs.size(), false);
    for (const ReplayCycleRange& s : para_stretches) {
        for (size_t i = 0; i < recs.size(); i++) {
            keep[i] = keep[i] || (recs[i].cycle >= s.from && recs[i].cycle <= s.to);
        }
    }
    // Each run of kept records is a window, the first included; replayWriteRecords marks the start
    // of each later one.
    uint64_t windows = 0;
    bool inside = false;
    for (size_t i = 0; i < recs.size(); i++) {
        windows += keep[i] && !inside ? 1 : 0;
        inside = keep[i];
    }
    if (replayWriteRecords(para_capture, keep, para_path, para_records, para_error) < 0) {
        return -1;
    }
    *para_windows = windows;
    return 1;
}
