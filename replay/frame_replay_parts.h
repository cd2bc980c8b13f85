// What the replay's files share (frame_replay.cpp: the replaying peer;
// replay_difference.cpp: the differences as the report tells them): the
// differences as noted, the decoded fields, the names, and the replay's own
// record.
#ifndef VEXA_REPLAY_FRAME_REPLAY_PARTS_H
#define VEXA_REPLAY_FRAME_REPLAY_PARTS_H

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "replay_capture.h"
#include <vexa/Transmit.h>
#include <vexa/capture_decoded.h>
#include <vexa/frame_capture.h>
#include <vexa/frame_replay.h>

namespace replay_parts {

// Room for differences beyond one per record: replies and requests the
// engine asks for that the capture does not hold.
constexpr size_t kExtraDifferences = 4096;
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kNotInCapture = static_cast<size_t>(-2);
constexpr long kBoundaryPollNs = 50000;

enum DifferenceKind : uint8_t {
    DIFF_VERDICT, // the engine judged a reply otherwise than the capture says
    DIFF_REPLY_MISSING, // a captured reply the engine did not read
    DIFF_REPLY_EXTRA, // a reply read where the capture has none
    DIFF_REPLY_BYTES, // follow mode: the far end answered other bytes
    DIFF_RECORD_MISSING, // frames the capture lost (a jump in its sequence numbers)
    DIFF_OUT_OF_ORDER, // frames the capture holds out of their sequence's order
    DIFF_REQUEST, // a request that differs from the captured one
    DIFF_REQUEST_MISSING, // a captured request the engine did not send
    DIFF_REQUEST_EXTRA, // a request the capture does not hold
    DIFF_VALUES, // the engine decoded other values than the recorded run
};

enum RequestField : uint8_t { FIELD_HEAD, FIELD_HEARTBEAT, FIELD_LENGTH, FIELD_PAYLOAD, FIELD_CRC, FIELD_SIZE };

struct Difference {
    DifferenceKind kind;
    uint8_t exchange;
    uint8_t recordedVerdict, recordedCheck;
    uint8_t nowVerdict, nowCheck;
    uint8_t field;
    int at; // byte offset of the first difference, -1 none; DIFF_VALUES: in the image, -1 only the digest known
    uint64_t cycle;
    uint32_t sequence;
    uint64_t recordedValue, nowValue; // DIFF_VALUES: the field's values
    uint16_t nodeAddress, nodeType; // DIFF_VALUES: the recorded table entry of its slot
    uint32_t missing, beforeNumber; // DIFF_RECORD_MISSING: frames lost, file number of the record after them
    uint32_t lowest, lastNumber; // DIFF_OUT_OF_ORDER: (missing: frames in the stretch) the lowest, its last frame
    int64_t stampNs; // the pcap time stamp of the record it is about (or came after)
    uint32_t number; // that record's file number, as tshark numbers frames; 0: none
};

// A field of a decoded-values slot (capture_decoded.h), for naming the first
// one that differs.
struct DecodedField {
    int offset, size;
    const char* section;
    const char* name;
    bool hex;
};

constexpr DecodedField kTableFields[] = {
    { 0, 2, "node table", "address", true },
    { 2, 2, "node table", "type", true },
    { 4, 2, "node table", "status", true },
    { 6, 2, "record", "status", true },
};
constexpr DecodedField kEauFields[] = {
    { CAPTURE_DECODED_AO_OFFSET, 8, "AO", "rtc_ms_conut", false },
    { CAPTURE_DECODED_AI_OFFSET + 0, 2, "AI", "active_power", false },
    { CAPTURE_DECODED_AI_OFFSET + 2, 2, "AI", "reactive_power", false },
    { CAPTURE_DECODED_AI_OFFSET + 4, 2, "AI", "frequency", false },
    { CAPTURE_DECODED_AI_OFFSET + 6, 2, "AI", "transient_voltage", false },
    { CAPTURE_DECODED_AI_OFFSET + 8, 2, "AI", "effective_voltage_a", false },
    { CAPTURE_DECODED_AI_OFFSET + 10, 2, "AI", "effective_voltage_b", false },
    { CAPTURE_DECODED_AI_OFFSET + 12, 2, "AI", "effective_voltage_c", false },
    { CAPTURE_DECODED_AI_OFFSET + 14, 2, "AI", "status", true },
};
// CCU: per PCS k, AO at 8 + 4k, AI at 24 + 8k.
constexpr DecodedField kPcsAoFields[] = {
    { 0, 2, "AO", "active_power_settings", false },
    { 2, 2, "AO", "reactive_power_settings", false },
};
constexpr DecodedField kPcsAiFields[] = {
    { 0, 2, "AI", "active_power", false },
    { 2, 2, "AI", "reactive_power", false },
    { 4, 2, "AI", "status", true },
    { 6, 1, "AI", "max_chargable_power", false },
    { 7, 1, "AI", "max_dischargable_power", false },
};

inline uint64_t fieldValue(const uint8_t* para_slot, int para_offset, int para_size)
{
    uint64_t v = 0;
    for (int i = 0; i < para_size; i++) {
        v = v << 8 | para_slot[para_offset + i];
    }
    return v;
}

// The field at byte para_at of a slot of node type para_type: its offset,
// size, section and name ("pcs[2].status" for a CCU's PCS), false when the
// byte lies in no field (the zero padding).
inline bool decodedFieldAt(uint16_t para_type, int para_at, DecodedField* para_out, int* para_pcs)
{
    *para_pcs = -1;
    for (const DecodedField& f : kTableFields) {
        if (para_at >= f.offset && para_at < f.offset + f.size) {
            *para_out = f;
            return true;
        }
    }
    if (para_type == NODE_TYPE_EAU) {
        for (const DecodedField& f : kEauFields) {
            if (para_at >= f.offset && para_at < f.offset + f.size) {
                *para_out = f;
                return true;
            }
        }
        return false;
    }
    if (para_type != NODE_TYPE_CCU) {
        return false;
    }
    const bool ao = para_at < CAPTURE_DECODED_AI_OFFSET;
    const int base = ao ? CAPTURE_DECODED_AO_OFFSET : CAPTURE_DECODED_AI_OFFSET;
    const int width = ao ? 4 : 8;
    const int k = (para_at - base) / width;
    const DecodedField* fields = ao ? kPcsAoFields : kPcsAiFields;
    const int count = ao ? 2 : 5;
    for (int i = 0; i < count; i++) {
        const DecodedField& f = fields[i];
        const int from = base + k * width + f.offset;
        if (para_at >= from && para_at < from + f.size) {
            *para_out = f;
            para_out->offset = from;
            *para_pcs = k;
            return true;
        }
    }
    return false;
}

inline const char* exchangeName(uint8_t para_exchange)
{
    switch (para_exchange) {
    case CAPTURE_EXCHANGE_CONTROL:
        return "control";
    case CAPTURE_EXCHANGE_MANAGEMENT:
        return "management";
    case CAPTURE_EXCHANGE_DATA:
        return "data";
    default:
        return "unknown";
    }
}

inline const char* checkName(uint8_t para_check)
{
    switch (para_check) {
    case CAPTURE_CHECK_HEAD:
        return "head";
    case CAPTURE_CHECK_FRAME_NUMBER:
        return "frame number";
    case CAPTURE_CHECK_HEARTBEAT:
        return "heartbeat";
    case CAPTURE_CHECK_LENGTH:
        return "length";
    case CAPTURE_CHECK_CRC:
        return "CRC";
    default:
        return "?";
    }
}

inline std::string verdictText(uint8_t para_verdict, uint8_t para_check)
{
    switch (para_verdict) {
    case CAPTURE_ACCEPTED:
        return "accepted";
    case CAPTURE_REFUSED:
        return std::string("refused: ") + checkName(para_check);
    case CAPTURE_UNSETTLED:
        return "unsettled";
    default:
        return "sent";
    }
}

inline const char* fieldName(uint8_t para_field)
{
    static const char* const kNames[] = { "head", "heartbeat", "length", "payload", "CRC", "transfer length" };
    return para_field <= FIELD_SIZE ? kNames[para_field] : "?";
}

} // namespace replay_parts

struct FrameReplay {
    const ReplayCapture* capture = nullptr;
    ReplaySettings settings;
    Transmit* link = nullptr;
    TransmitVerdictSubscriber verdicts = {}; // ours, joined to the engine's verdict hook

    // The cursor, touched only by the thread that holds the link.
    size_t pos = 0; // next record to match or serve
    size_t unitEnd = 0; // end of the unit being replayed
    size_t pending = replay_parts::kNone; // record of the reply the engine is about to judge
    bool boundaryDue = false;
    bool inCycle = false; // the unit being replayed is a cycle (begun by a management request)
    bool firstCycleHeld = false; // the boundary after the first cycle has been held
    bool usedUpTold = false;
    bool heartOffsetKnown = false;
    uint16_t heartOffset = 0; // captured request heartbeat minus the engine's
    int64_t startNs = -1; // speed 1: when the first record was replayed
    int64_t firstStampNs = 0;

    // What the engine decoded (capture_decoded.h): the recorded image as the
    // capture's parts build it, the engine's, and whether they are in step.
    TransmitUnpackHook nextUnpack = nullptr;
    void* nextUnpackContext = nullptr;
    std::vector<uint8_t> recordedImage, nowImage; // sized at open
    bool recordedKnown = false; // a key part has been applied
    bool valuesInStep = false; // compared from here on (a lead-in syncs first)
    size_t decodedPos = 0; // next decoded record to apply

    bool ended = false; // stopAtFirst: the first failing difference is noted, the rest is not compared
    size_t gapNext = 0; // next of capture->gaps to report
    // The window of a cut being replayed: the next of capture->windows, and
    // where the current one's lead-in ends (the capture's own at first).
    size_t windowNext = 0;
    size_t leadInEnd = 0;
    std::vector<replay_parts::Difference> differences; // room reserved at open
    uint64_t differencesLost = 0;
    ReplayCounters counters = {};

    // A replay abandoned from another thread (replayAbandon): every entry
    // from the link's side (the transfers, the hooks) counts itself inside,
    // and takes no part once abandoned.
    std::atomic<bool> abandoned { false };
    std::atomic<int> inside { 0 };
    // Speed 1: the wait of the transfer in progress, over a gap in the
    // capture's time stamps (0: none).
    int64_t waitGapNs = 0;
    uint64_t waitCycle = 0;
    int64_t lastStampNs = 0; // of the last record replayed
};

#endif
