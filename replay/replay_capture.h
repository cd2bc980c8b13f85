// The capture as the replay holds it: the file's bytes, its records and the
// units they form (frame_replay.h). Shared by the reader and the peer.
#ifndef VEXA_REPLAY_REPLAY_CAPTURE_H
#define VEXA_REPLAY_REPLAY_CAPTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include <vexa/capture_provenance.h>
#include <vexa/frame_replay.h>

// Frames the capture lost: a jump in the sequence numbers of its frames
// that the file does not hold further on. Or (disorder) a stretch of frames
// out of order: each lower than the frame before it in the file.
struct ReplayGap {
    size_t index; // the record after the gap; disorder: the first that goes back down
    uint32_t firstMissing; // the first sequence number not in the capture; disorder: the one before the stretch
    uint32_t missing; // how many are not; disorder: frames in the stretch
    bool disorder = false;
    uint32_t lowest = 0; // disorder: the lowest sequence in the stretch
    size_t lastIndex = 0; // disorder: its last record
};

// A window of a cut after the first (CAPTURE_FLAG_WINDOW): replayed as the
// cut's start is, from its first accepted management reply on.
struct ReplayWindow {
    size_t start; // its first record
    size_t leadInEnd; // replies before this index are not compared (the window's end: none is)
};

struct ReplayCapture {
    std::string path;
    std::vector<uint8_t> bytes; // the whole file; the records point into it
    bool swapped = false; // written in the other byte order
    std::vector<ReplayRecord> records;
    // For each record, the index of the first unit start after it (or the
    // record count): the end of a unit that begins at that record.
    std::vector<size_t> nextStart;
    uint64_t cycles = 0;
    std::vector<uint64_t> cycleNumbers; // the cycle of each management request, in file order
    size_t firstControl = 0; // index of the first control request, or the count
    uint64_t cyclesBeforeControl = 0;
    size_t leadInEnd = 0; // replies before this index are not compared
    size_t framesEnd = 0; // after the last request or reply (decoded-values records may follow)
    std::vector<ReplayGap> gaps; // and stretches out of order, from leadInEnd on, in file order
    std::vector<ReplayWindow> windows; // a cut's windows after the first, in file order
    uint64_t decodedRecords = 0; // records of what the engine decoded (capture_decoded.h); 0: an older capture
    // Where the capture came from (capture_provenance.h): its first
    // provenance record, kept out of `records` (no frame, no transfer).
    bool hasProvenance = false;
    CaptureProvenance provenance;
    uint64_t provenanceOffset = 0; // of its pcap record header
    size_t provenanceSize = 0; // the whole record, pcap record header included
};

// A management or control request: where a unit begins.
bool replayUnitStart(const ReplayRecord& para_r);

// Writes the input's file header and the records marked in para_keep; a
// record kept after records left out (and after one kept) is marked as the
// start of a window (CAPTURE_FLAG_WINDOW).
int replayWriteRecords(const ReplayCapture* para_c, const std::vector<bool>& para_keep, const char* para_path,
    uint64_t* para_records, std::string* para_error);

#endif
