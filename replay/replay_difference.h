// One difference of a replay as its report tells it (replay_report.cpp): the
// line, and the parts the summary table and a JSON object are made of.
// Filled by the replay (frame_replay.cpp), which knows the kinds.
#ifndef VEXA_REPLAY_REPLAY_DIFFERENCE_H
#define VEXA_REPLAY_REPLAY_DIFFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct FrameReplay;

struct ReplayDifferenceInfo {
    // "cycle 3, sequence 12, data reply: recorded accepted, now refused: CRC"
    std::string text;
    uint64_t cycle = 0;
    uint32_t sequence = 0;
    bool after = false; // beyond the capture's records: after that sequence
    // The summary's columns: "data" "reply", "accepted" → "refused", "CRC".
    const char* exchange = ""; // "management", "data", "control", "unknown"; "capture", "decoded"
    const char* subject = ""; // "reply", "request", "frames", "values"
    std::string recorded, now;
    std::string check; // the check, the request's field, or the decoded field; "" none
    // Details, where the kind has them.
    int byte = -1; // the first byte that differs
    std::string field; // request: "payload"; decoded values: "AI pcs[1].status"
    std::string node; // decoded values: "node 4 (address 0x0066, CCU)"
    std::string recordedValue, nowValue; // decoded values, as the line gives them
    uint32_t missing = 0; // frames the capture lost
    // The record the difference is about (or came after, beyond the
    // capture): its file number as tshark numbers frames (0: none) and its
    // pcap time stamp.
    uint32_t frame = 0;
    int64_t stampNs = 0;
};

// The differences kept, in the order they were found.
size_t replayDifferenceCount(const FrameReplay* para_replay);
void replayDifferenceAt(const FrameReplay* para_replay, size_t para_index, ReplayDifferenceInfo* para_out);
// Differences beyond the list's room: counted only.
uint64_t replayDifferencesLost(const FrameReplay* para_replay);

#endif
