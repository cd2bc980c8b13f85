// Cuts of a capture taken by what it holds rather than by what a replay
// found: a range of cycles, or the cycles around each reply the capture
// itself recorded as refused. Each stretch kept begins at a cycle whose
// management reply was accepted, and every stretch after the first is marked
// as a window of the cut (CAPTURE_FLAG_WINDOW, frame_capture.h), so that
// the cut replays clean on its own.
#ifndef VEXA_REPLAY_REPLAY_CUT_H
#define VEXA_REPLAY_REPLAY_CUT_H

#include <stdint.h>

#include <string>
#include <vector>

struct ReplayCapture;

// Cycles from..to, both kept, as the capture numbers them (the "cycle C" of
// the replay's lines).
struct ReplayCycleRange {
    uint64_t from;
    uint64_t to;
};

// "A-B", "A" (one cycle), several joined with ',': "100-200,5000-5100". 1, or
// -1 with the reason in *para_why ("expected A-B with A <= B, ...").
int replayCycleRangesParse(const char* para_text, std::vector<ReplayCycleRange>* para_out, std::string* para_why);

// The capture's first and last cycle numbers (0, 0 for a capture without a
// frame).
void replayCycleSpan(const ReplayCapture* para_capture, uint64_t* para_first, uint64_t* para_last);

// The stretches a cut of these ranges keeps: each range moved back to its
// last cycle with an accepted management reply, overlapping ones joined. A
// range that holds no cycle of the capture gives none.
std::vector<ReplayCycleRange> replayCutStretches(
    const ReplayCapture* para_capture, const std::vector<ReplayCycleRange>& para_ranges);

// The ranges of para_cycles cycles before and after each reply the capture
// recorded as refused; *para_refused: how many such replies it holds.
std::vector<ReplayCycleRange> replayRefusalRanges(
    const ReplayCapture* para_capture, uint64_t para_cycles, uint64_t* para_refused);

// Writes the records of the stretches to para_path in the capture's own
// format: 1 with the records written and the windows of the cut, or -1 with
// the reason ("FILE: cannot write: why").
int replayWriteStretches(const ReplayCapture* para_capture, const std::vector<ReplayCycleRange>& para_stretches,
    const char* para_path, uint64_t* para_records, uint64_t* para_windows, std::string* para_error);

#endif
