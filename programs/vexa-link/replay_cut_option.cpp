// --replay-cut-cycles and --replay-cut-refusals: cuts of the capture by its
// own cycles and refusals, which replay clean on their own (replay_cut.h).
#include "replay_cut_option.h"

#include <stdio.h>

#include <vexa/frame_replay.h>
#include <vexa/replay_cut.h>

// Parses the ranges a second time and holds each against the first and last cycle of the capture,
// so that a bad range ends the program at the load and not at the stop, when replayCutWrite would
// use it.
int replayCutCheck(const LinkOptions& para_opt, const ReplayCapture* para_capture, std::string* para_error)
{
    if (!para_opt.replayCutCycles) {
        return 1;
    }
    std::vector<ReplayCycleRange> ranges;
    std::string why;
    replayCycleRangesParse(para_opt.replayCutCycles, &ranges, &why); // checked with the options
    uint64_t first = 0, last = 0;
    replayCycleSpan(para_capture, &first, &last);
    for (const ReplayCycleRange& r : ranges) {
        // Only a range wholly outside the span is refused; one that overlaps it in part passes.
        // With cycles 100 to 200 held, 150-300 passes and 201-300 is refused, as 201 > 200.
        if (r.to < first || r.from > last) {
            *para_error = std::string("--replay-cut-cycles ") + para_opt.replayCutCycles + ": cycles "
                + std::to_string(r.from) + "-" + std::to_string(r.to) + " are not in " + para_opt.replay
                + " (it holds cycles " + std::to_string(first) + " to " + std::to_string(last) + ")";
            return -1;
        }
    }
    return 1;
}

int replayCutWrite(const LinkOptions& para_opt, const ReplayCapture* para_capture, std::string* para_error)
{
    // A negative replayCutRefusals means not asked for; 0 is a request, with no cycles added on
    // either side of a refusal.
    if (!para_opt.replayCutCycles && para_opt.replayCutRefusals < 0) {
        return 0;
    }
    const std::string cut = para_opt.replayCutFile ? para_opt.replayCutFile : replayCutName(para_opt.replay);
    std::vector<ReplayCycleRange> ranges;
    std::string what;
    // One cut is written per run: if both options are set, the cycle ranges win and the refusals
    // are not looked at.
    if (para_opt.replayCutCycles) {
        std::string why;
        replayCycleRangesParse(para_opt.replayCutCycles, &ranges, &why);
        what = std::string("of cycles ") + para_opt.replayCutCycles;
    } else {
        uint64_t refused = 0;
        ranges = replayRefusalRanges(para_capture, static_cast<uint64_t>(para_opt.replayCutRefusals), &refused);
        // Nothing to cut is no failure: the result is 1, para_error stays untouched and no file is
        // written.
        if (refused == 0) {
            fprintf(
                stderr, "vexa-link: replay cut: the capture records no refused reply, %s not written\n", cut.c_str());
            return 1;
        }
        what = "around the " + std::to_string(refused) + " recorded refusals ("
            + std::to_string(para_opt.replayCutRefusals) + " cycles each way)";
    }
    uint64_t records = 0, windows = 0;
    if (replayWriteStretches(
            para_capture, replayCutStretches(para_capture, ranges), cut.c_str(), &records, &windows, para_error)
        < 0) {
        return -1;
    }
    fprintf(stderr, "vexa-link: replay cut: %llu frames %s, in %llu window%s, in %s\n",
        static_cast<unsigned long long>(records), what.c_str(), static_cast<unsigned long long>(windows),
        windows == 1 ? "" : "s", cut.c_str());
    return 1;
}
