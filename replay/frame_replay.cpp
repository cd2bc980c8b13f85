// The replaying peer: the capture's replies served (or followed) in capture
// order, the engine's verdicts and requests compared with the recorded ones.
#include <vexa/clocks.h>
#include <vexa/frame_replay.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "frame_replay_parts.h"
#include "replay_capture.h"
#include <vexa/Transmit.h>
#include <vexa/capture_decoded.h>
#include <vexa/frame_capture.h>

using namespace replay_parts;

namespace {

void noteOne(FrameReplay* para_r, const Difference& para_d)
{
    if (para_r->ended) {
        return;
    }
    if (para_d.kind == DIFF_VALUES) {
        para_r->counters.valueDifferences++;
    } else if (para_d.kind <= DIFF_OUT_OF_ORDER) {
        para_r->counters.verdictDifferences++;
    } else {
        para_r->counters.requestDifferences++;
    }
    if (para_r->differences.size() < para_r->differences.capacity()) {
        para_r->differences.push_back(para_d);
    } else {
        para_r->differencesLost++;
    }
    // The first difference that fails the replay ends it, with stopAtFirst.
    const bool fails = para_d.kind == DIFF_VALUES || para_d.kind <= DIFF_OUT_OF_ORDER || para_r->settings.strict;
    if (para_r->settings.stopAtFirst && fails) {
        para_r->ended = true;
        para_r->counters.stoppedAtFirst = true;
        if (para_r->settings.ended) {
            para_r->settings.ended(para_r->settings.endedContext);
        }
    }
}

// The capture's gaps up to record para_upto, each a difference of its own:
// what the lost frames held cannot be compared, so a replay over them cannot
// pass. Named by the first sequence number missing.
void noteGaps(FrameReplay* para_r, size_t para_upto)
{
    const ReplayCapture* c = para_r->capture;
    for (; para_r->gapNext < c->gaps.size() && c->gaps[para_r->gapNext].index <= para_upto; para_r->gapNext++) {
        const ReplayGap& g = c->gaps[para_r->gapNext];
        const ReplayRecord& after = c->records[g.index];
        Difference d = {};
        d.kind = DIFF_RECORD_MISSING;
        d.exchange = CAPTURE_EXCHANGE_UNKNOWN;
        d.at = -1;
        d.cycle = after.cycle;
        d.sequence = g.firstMissing;
        d.missing = g.missing;
        d.beforeNumber = after.number;
        d.stampNs = after.stampNs;
        d.number = after.number;
        if (g.disorder) {
            d.kind = DIFF_OUT_OF_ORDER;
            d.lowest = g.lowest;
            d.lastNumber = c->records[g.lastIndex].number;
        }
        noteOne(para_r, d);
    }
}

void note(FrameReplay* para_r, const Difference& para_d)
{
    // Past the capture's end the run is over, nothing to compare; but the
    // verdict on its last reply comes after the capture is used up (its read
    // was the last transfer), and counts.
    if (para_r->counters.usedUp && para_d.kind != DIFF_VALUES && para_d.kind != DIFF_VERDICT) {
        return;
    }
    noteGaps(para_r, para_r->pos);
    noteOne(para_r, para_d);
}

Difference differenceAt(const ReplayRecord& para_rec, DifferenceKind para_kind)
{
    Difference d = {};
    d.kind = para_kind;
    d.exchange = para_rec.exchange;
    d.recordedVerdict = para_rec.verdict;
    d.recordedCheck = para_rec.check;
    d.nowVerdict = CAPTURE_SENT;
    d.nowCheck = CAPTURE_CHECK_NONE;
    d.at = -1;
    d.cycle = para_rec.cycle;
    d.sequence = para_rec.sequence;
    d.stampNs = para_rec.stampNs;
    d.number = para_rec.number;
    return d;
}

// Beyond the capture's records: the cycle and sequence of the last one
// replayed, which the line then says the difference came after.
Difference differenceAfter(const FrameReplay* para_r, DifferenceKind para_kind, uint8_t para_exchange)
{
    const std::vector<ReplayRecord>& recs = para_r->capture->records;
    Difference d = {};
    d.kind = para_kind;
    d.exchange = para_exchange;
    d.at = -1;
    if (!recs.empty()) {
        const ReplayRecord& last = recs[para_r->pos > 0 ? para_r->pos - 1 : 0];
        d.cycle = last.cycle;
        d.sequence = last.sequence;
        d.stampNs = last.stampNs;
        d.number = last.number;
    }
    return d;
}

// Into the window of a cut that record para_index belongs to: it is
// replayed as the start of a cut is, afresh. Its heartbeats are re-based at
// its first request, its replies compared from its first accepted management
// reply on, its decoded values from the first cycle that agrees, its timing
// from its first record; the jump in sequence numbers before it is no loss.
void enterWindow(FrameReplay* para_r, size_t para_index)
{
    const std::vector<ReplayWindow>& w = para_r->capture->windows;
    while (para_r->windowNext < w.size() && w[para_r->windowNext].start <= para_index) {
        para_r->leadInEnd = w[para_r->windowNext].leadInEnd;
        para_r->windowNext++;
        para_r->heartOffsetKnown = false;
        para_r->heartOffset = 0;
        para_r->valuesInStep = false;
        para_r->recordedKnown = false;
        para_r->startNs = -1;
    }
}

// The records from pos up to para_to, which the engine went past.
void skip(FrameReplay* para_r, size_t para_to)
{
    const ReplayCapture* c = para_r->capture;
    for (; para_r->pos < para_to; para_r->pos++) {
        enterWindow(para_r, para_r->pos);
        const ReplayRecord& rec = c->records[para_r->pos];
        if (rec.direction == CAPTURE_DECODED) {
            continue; // applied where the engine unpacks (compareValues)
        }
        if (rec.direction == CAPTURE_TO_PEER) {
            note(para_r, differenceAt(rec, DIFF_REQUEST_MISSING));
        } else if (para_r->pos >= para_r->leadInEnd && rec.verdict != CAPTURE_UNSETTLED) {
            note(para_r, differenceAt(rec, DIFF_REPLY_MISSING));
        }
    }
}

// Speed 1: a record is replayed no earlier than its offset in the capture.
// The wait is in slices, so that a replay abandoned in it (the link stalled
// over a gap in the capture's time stamps) returns at once.
constexpr int64_t kWaitSliceNs = 20000000;

void keepTime(FrameReplay* para_r, const ReplayRecord& para_rec)
{
    if (para_r->settings.speed != 1) {
        return;
    }
    if (para_r->startNs < 0) {
        para_r->startNs = clockMonotonicNs();
        para_r->firstStampNs = para_rec.stampNs;
        para_r->lastStampNs = para_rec.stampNs;
        return;
    }
    const int64_t due = para_r->startNs + (para_rec.stampNs - para_r->firstStampNs);
    para_r->waitGapNs = para_rec.stampNs - para_r->lastStampNs;
    para_r->waitCycle = para_rec.cycle;
    para_r->lastStampNs = para_rec.stampNs;
    for (int64_t now = clockMonotonicNs(); now < due && !para_r->abandoned.load(); now = clockMonotonicNs()) {
        const int64_t until = due - now > kWaitSliceNs ? now + kWaitSliceNs : due;
        timespec at = { static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000) };
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) { }
    }
    if (!para_r->abandoned.load()) {
        para_r->waitGapNs = 0; // abandoned in it: kept for replayAbandon to tell
    }
}

// An entry from the link's side: inside the replay while it lasts; `open`
// false once the replay is abandoned.
struct Inside {
    FrameReplay* r;
    bool open;
    explicit Inside(FrameReplay* para_r)
        : r(para_r)
    {
        r->inside.fetch_add(1);
        open = !r->abandoned.load();
    }
    ~Inside() { r->inside.fetch_sub(1); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

void compareRequest(FrameReplay* para_r, const uint8_t* para_tx, int para_len, const ReplayRecord& para_rec)
{
    const uint8_t* cap = para_rec.frame;
    const int n = para_len < para_rec.length ? para_len : para_rec.length;
    Difference d = differenceAt(para_rec, DIFF_REQUEST);
    auto differs = [&](int para_from, int para_to, uint8_t para_field) {
        for (int i = para_from; i < para_to && i < n; i++) {
            if (para_tx[i] != cap[i]) {
                d.field = para_field;
                d.at = i;
                return true;
            }
        }
        return false;
    };
    if (differs(0, FRAME_HEART_OFFSET, FIELD_HEAD)) {
        note(para_r, d);
        return;
    }
    if (n >= FRAME_LENGTH_OFFSET) {
        // A capture that began in the middle of a run has the run's
        // heartbeats: the first request sets the offset, the rest keep it.
        const uint16_t now = static_cast<uint16_t>(para_tx[FRAME_HEART_OFFSET] << 8 | para_tx[FRAME_HEART_OFFSET + 1]);
        const uint16_t then = static_cast<uint16_t>(cap[FRAME_HEART_OFFSET] << 8 | cap[FRAME_HEART_OFFSET + 1]);
        if (!para_r->heartOffsetKnown) {
            para_r->heartOffsetKnown = true;
            para_r->heartOffset = static_cast<uint16_t>(then - now);
        } else if (static_cast<uint16_t>(then - now) != para_r->heartOffset) {
            d.field = FIELD_HEARTBEAT;
            d.at = FRAME_HEART_OFFSET;
            note(para_r, d);
            return;
        }
    }
    if (differs(FRAME_LENGTH_OFFSET, FRAME_PAYLOAD_OFFSET, FIELD_LENGTH)
        || differs(FRAME_PAYLOAD_OFFSET, FRAME_CRC_OFFSET, FIELD_PAYLOAD)
        || (para_r->heartOffset == 0 && differs(FRAME_CRC_OFFSET, SPI_FRAME_LENGTH, FIELD_CRC))) {
        note(para_r, d);
        return;
    }
    if (para_len != para_rec.length) {
        d.field = FIELD_SIZE;
        note(para_r, d);
    }
}

void usedUp(FrameReplay* para_r)
{
    if (para_r->counters.usedUp) {
        return;
    }
    noteGaps(para_r, kNone); // every gap the capture has: the engine went past them all
    para_r->counters.usedUp = true;
    if (para_r->settings.usedUp) {
        para_r->settings.usedUp(para_r->settings.usedUpContext);
    }
}

// After a record is done: the capture's end, or a boundary at which the host
// has its part: the end of the first cycle (what the host has waiting for
// the first boundary, set points from the command line, goes out from the
// second cycle, as in the recorded run) and the first control exchange,
// which the host replays.
void afterRecord(FrameReplay* para_r)
{
    const ReplayCapture* c = para_r->capture;
    // The decoded values are no transfer: the cursor steps over them (the
    // unpack hook applies them, compareValues).
    while (para_r->pos < c->records.size() && c->records[para_r->pos].direction == CAPTURE_DECODED) {
        para_r->pos++;
    }
    if (para_r->pos >= c->framesEnd) {
        para_r->boundaryDue = true;
        usedUp(para_r);
    } else if (para_r->pos == para_r->unitEnd && !para_r->firstCycleHeld) {
        para_r->firstCycleHeld = true;
        para_r->boundaryDue = true;
    } else if (para_r->pos == c->firstControl && para_r->pos == para_r->unitEnd) {
        para_r->boundaryDue = true;
    } else if (para_r->settings.holdEveryCycle && para_r->inCycle && para_r->pos == para_r->unitEnd) {
        para_r->boundaryDue = true;
    }
}

void onWrite(FrameReplay* para_r, const uint8_t* para_tx, int para_len)
{
    para_r->counters.requests++;
    if (para_r->counters.usedUp || para_r->ended) {
        return;
    }
    const ReplayCapture* c = para_r->capture;
    const size_t n = c->records.size();
    const uint8_t exchange = captureExchangeOf(para_tx, para_len);
    size_t r = para_r->pos;
    if (exchange == CAPTURE_EXCHANGE_MANAGEMENT || exchange == CAPTURE_EXCHANGE_CONTROL) {
        while (r < n && !(replayUnitStart(c->records[r]) && c->records[r].exchange == exchange)) {
            r++;
        }
        if (r == n) {
            if (exchange == CAPTURE_EXCHANGE_MANAGEMENT) {
                // The engine starts a cycle the capture does not hold.
                skip(para_r, n);
                usedUp(para_r);
            } else {
                note(para_r, differenceAfter(para_r, DIFF_REQUEST_EXTRA, exchange));
            }
            return;
        }
        para_r->unitEnd = c->nextStart[r];
        para_r->inCycle = exchange == CAPTURE_EXCHANGE_MANAGEMENT;
    } else {
        while (r < para_r->unitEnd
            && !(c->records[r].direction == CAPTURE_TO_PEER && c->records[r].exchange == exchange)) {
            r++;
        }
        if (r >= para_r->unitEnd) {
            note(para_r, differenceAfter(para_r, DIFF_REQUEST_EXTRA, exchange));
            return;
        }
    }
    skip(para_r, r);
    enterWindow(para_r, r);
    const ReplayRecord& rec = c->records[r];
    keepTime(para_r, rec);
    compareRequest(para_r, para_tx, para_len, rec);
    para_r->pos = r + 1;
    afterRecord(para_r);
}

// A read: the captured reply at the cursor, if the unit has one there.
// Serving: into para_rx, with the recorded transfer's failure; following:
// para_rx holds the far end's answer, compared with the capture's.
int onRead(FrameReplay* para_r, uint8_t* para_rx, int para_len, bool para_follow)
{
    para_r->pending = kNone;
    const ReplayCapture* c = para_r->capture;
    if (para_r->counters.usedUp || para_r->ended) {
        if (!para_follow) {
            memset(para_rx, 0, static_cast<size_t>(para_len));
        }
        return para_len;
    }
    if (para_r->pos >= para_r->unitEnd || c->records[para_r->pos].direction != CAPTURE_FROM_PEER) {
        if (!para_follow) {
            memset(para_rx, 0, static_cast<size_t>(para_len)); // nothing answered the read
        }
        para_r->pending = kNotInCapture;
        return para_len;
    }
    const size_t p = para_r->pos++;
    enterWindow(para_r, p);
    const ReplayRecord& rec = c->records[p];
    keepTime(para_r, rec);
    para_r->counters.replies++;
    para_r->pending = p;
    const int kept = rec.length < para_len ? rec.length : para_len;
    int result = para_len;
    if (para_follow) {
        for (int i = 0; i < para_len; i++) {
            const uint8_t want = i < kept ? rec.frame[i] : 0;
            if (para_rx[i] != want) {
                Difference d = differenceAt(rec, DIFF_REPLY_BYTES);
                d.at = i;
                note(para_r, d);
                break;
            }
        }
    } else {
        memcpy(para_rx, rec.frame, static_cast<size_t>(kept));
        memset(para_rx + kept, 0, static_cast<size_t>(para_len - kept));
        if (rec.flags & CAPTURE_FLAG_TRANSFER_FAILED) {
            errno = EIO;
            result = -1;
        }
    }
    afterRecord(para_r);
    return result;
}

int replayTransfer(void* para_ctx, const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    FrameReplay* r = static_cast<FrameReplay*>(para_ctx);
    if (r->abandoned.load()) {
        // Abandoned: the link has stalled and the process is ending. The
        // cycle stays where it stalled (no frame answered, none reported),
        // outside the replay, until the process ends.
        for (;;) {
            timespec idle = { 1, 0 };
            nanosleep(&idle, nullptr);
        }
    }
    const Inside in(r);
    if (!in.open) {
        return para_len; // abandoned as it came in: the next transfer waits above
    }
    if (r->settings.inner) {
        const int result = r->settings.inner->transfer(r->settings.innerContext, para_tx, para_rx, para_len);
        const int saved = errno;
        if (para_tx) {
            onWrite(r, para_tx, para_len);
        }
        if (para_rx) {
            onRead(r, para_rx, para_len, true);
        }
        errno = saved;
        return result;
    }
    if (para_len < 0) {
        errno = EINVAL;
        return -1;
    }
    if (para_tx) {
        onWrite(r, para_tx, para_len);
    }
    return para_rx ? onRead(r, para_rx, para_len, false) : para_len;
}

void replayVerdict(void* para_ctx, const TransmitVerdict* para_v)
{
    FrameReplay* r = static_cast<FrameReplay*>(para_ctx);
    const Inside in(r);
    if (!in.open) {
        return;
    }
    const uint8_t nowVerdict = para_v->accepted ? CAPTURE_ACCEPTED : CAPTURE_REFUSED;
    const uint8_t nowCheck = para_v->accepted ? CAPTURE_CHECK_NONE : static_cast<uint8_t>(para_v->check);
    if (r->pending == kNotInCapture) {
        Difference d = differenceAfter(r, DIFF_REPLY_EXTRA, static_cast<uint8_t>(para_v->exchange));
        d.nowVerdict = nowVerdict;
        d.nowCheck = nowCheck;
        note(r, d);
    } else if (r->pending != kNone) {
        const ReplayRecord& rec = r->capture->records[r->pending];
        if (r->pending < r->leadInEnd || rec.verdict == CAPTURE_UNSETTLED) {
            r->counters.notCompared++;
        } else {
            r->counters.compared++;
            const bool same = rec.verdict == nowVerdict && (nowVerdict == CAPTURE_ACCEPTED || rec.check == nowCheck)
                && (rec.exchange == CAPTURE_EXCHANGE_UNKNOWN || rec.exchange == para_v->exchange);
            if (!same) {
                Difference d = differenceAt(rec, DIFF_VERDICT);
                d.nowVerdict = nowVerdict;
                d.nowCheck = nowCheck;
                d.exchange = static_cast<uint8_t>(para_v->exchange);
                note(r, d);
            }
        }
    }
    r->pending = kNone;
}

// One part of a cycle's decoded values applied to the recorded image.
void applyDecoded(FrameReplay* para_r, const ReplayRecord& para_rec)
{
    const uint8_t* p = para_rec.frame;
    if (p[1] & CAPTURE_DECODED_FLAG_KEY) {
        std::fill(para_r->recordedImage.begin(), para_r->recordedImage.end(), 0);
        para_r->recordedKnown = true;
    }
    for (int k = 0; k < p[3]; k++) {
        const uint8_t* e = p + CAPTURE_DECODED_HEAD_SIZE + k * CAPTURE_DECODED_ENTRY_SIZE;
        memcpy(para_r->recordedImage.data() + e[0] * CAPTURE_DECODED_SLOT_SIZE, e + 1, CAPTURE_DECODED_SLOT_SIZE);
    }
}

// After the engine's unpacking: the capture's decoded-values parts up to the
// end of the cycle being replayed applied, and the engine's values compared
// with the last of them: the digest first, and when it differs the first
// field that does, named from the recorded image (when a key has built it).
// A capture with a lead-in is compared from the first cycle whose values
// agree: before it the fresh engine lacks what the recorded one had kept.
void compareValues(FrameReplay* para_r)
{
    const ReplayCapture* c = para_r->capture;
    if (c->decodedRecords == 0 || !para_r->link || para_r->ended) {
        return;
    }
    const size_t end = para_r->unitEnd > para_r->pos ? para_r->unitEnd : para_r->pos;
    const ReplayRecord* last = nullptr;
    for (; para_r->decodedPos < end && para_r->decodedPos < c->records.size(); para_r->decodedPos++) {
        const ReplayRecord& rec = c->records[para_r->decodedPos];
        if (rec.direction == CAPTURE_DECODED) {
            applyDecoded(para_r, rec);
            last = &rec;
        }
    }
    if (!last || !(last->frame[1] & CAPTURE_DECODED_FLAG_LAST)) {
        return; // the cycle's values are not (all) in the capture
    }
    uint64_t digest = 0;
    for (int i = 0; i < 8; i++) {
        digest = digest << 8 | last->frame[4 + i];
    }
    captureDecodedImage(para_r->link->eCatMain, para_r->nowImage.data());
    const uint64_t now = captureDecodedDigest(para_r->nowImage.data());
    if (!para_r->valuesInStep) {
        para_r->valuesInStep = now == digest;
        if (!para_r->valuesInStep) {
            return;
        }
    }
    para_r->counters.valuesCompared++;
    if (now == digest) {
        return;
    }
    Difference d = differenceAt(*last, DIFF_VALUES);
    const uint8_t* was = para_r->recordedImage.data();
    if (para_r->recordedKnown && captureDecodedDigest(was) == digest) {
        for (int i = 0; i < CAPTURE_DECODED_IMAGE_SIZE; i++) {
            if (was[i] == para_r->nowImage[static_cast<size_t>(i)]) {
                continue;
            }
            const int slot = i / CAPTURE_DECODED_SLOT_SIZE;
            const uint8_t* ws = was + slot * CAPTURE_DECODED_SLOT_SIZE;
            const uint8_t* ns = para_r->nowImage.data() + slot * CAPTURE_DECODED_SLOT_SIZE;
            DecodedField f;
            int pcs = 0;
            if (!decodedFieldAt(static_cast<uint16_t>(fieldValue(ws, 2, 2)), i % CAPTURE_DECODED_SLOT_SIZE, &f, &pcs)) {
                continue;
            }
            d.at = i;
            d.nodeAddress = static_cast<uint16_t>(fieldValue(ws, 0, 2));
            d.nodeType = static_cast<uint16_t>(fieldValue(ws, 2, 2));
            d.recordedValue = fieldValue(ws, f.offset, f.size);
            d.nowValue = fieldValue(ns, f.offset, f.size);
            break;
        }
    }
    note(para_r, d);
}

void replayUnpacked(void* para_ctx, const TransmitUnpacked* para_u)
{
    FrameReplay* r = static_cast<FrameReplay*>(para_ctx);
    {
        const Inside in(r);
        if (in.open) {
            compareValues(r);
        }
    }
    if (r->nextUnpack) {
        r->nextUnpack(r->nextUnpackContext, para_u);
    }
}

// The engine's pauses: skipped (the capture's timing, when asked for, is kept
// in the transfers). At a boundary that needs the host, held until a thread
// waits for the link, at most the bound.
void replayPause(void* para_ctx, int)
{
    FrameReplay* r = static_cast<FrameReplay*>(para_ctx);
    const Inside in(r);
    if (!in.open) {
        return;
    }
    if (!r->boundaryDue || !r->link) {
        return;
    }
    r->boundaryDue = false;
    const int64_t until = clockMonotonicNs() + static_cast<int64_t>(r->settings.boundaryWaitMs) * 1000000;
    while (!r->link->linkWanted() && !r->abandoned.load()) {
        if (clockMonotonicNs() >= until) {
            r->counters.boundaryTimeouts++;
            return;
        }
        timespec poll = { 0, kBoundaryPollNs };
        nanosleep(&poll, nullptr);
    }
}

} // namespace

const SpiPeer replaySpiPeer = { "replay", replayTransfer };

FrameReplay* replayOpen(const ReplayCapture* para_capture, const ReplaySettings& para_settings, std::string* para_error)
{
    if (!para_capture) {
        *para_error = "replay: no capture";
        return nullptr;
    }
    if (para_settings.speed != 0 && para_settings.speed != 1) {
        *para_error = "replay: the speed is 0 (as fast as the engine runs) or 1 (the capture's timing)";
        return nullptr;
    }
    FrameReplay* r = new FrameReplay();
    r->capture = para_capture;
    r->settings = para_settings;
    r->differences.reserve(para_capture->records.size() + kExtraDifferences);
    r->recordedImage.assign(CAPTURE_DECODED_IMAGE_SIZE, 0);
    r->nowImage.assign(CAPTURE_DECODED_IMAGE_SIZE, 0);
    r->valuesInStep = para_capture->leadInEnd == 0;
    r->leadInEnd = para_capture->leadInEnd;
    // Until the first management request, the first unit is what comes
    // before one (a capture cut in a cycle's middle).
    r->unitEnd = para_capture->records.empty()      ? 0
        : replayUnitStart(para_capture->records[0]) ? 0
                                                    : para_capture->nextStart[0];
    return r;
}

void replayFree(FrameReplay* para_replay)
{
    delete para_replay;
}

void replayAttach(FrameReplay* para_replay, Transmit* para_link)
{
    para_replay->link = para_link;
    if (!para_link) {
        return;
    }
    para_replay->verdicts.hook = replayVerdict;
    para_replay->verdicts.context = para_replay;
    transmitVerdictJoin(para_link, &para_replay->verdicts);
    para_link->pauseHook = replayPause;
    para_link->pauseContext = para_replay;
    para_replay->nextUnpack = para_link->unpackHook;
    para_replay->nextUnpackContext = para_link->unpackContext;
    para_link->unpackHook = replayUnpacked;
    para_link->unpackContext = para_replay;
}

int replayAbandon(FrameReplay* para_replay, int para_bound_ms, int64_t* para_gap_ns, uint64_t* para_cycle)
{
    para_replay->abandoned.store(true);
    const int64_t until = clockMonotonicNs() + static_cast<int64_t>(para_bound_ms) * 1000000;
    while (para_replay->inside.load() > 0) {
        if (clockMonotonicNs() >= until) {
            return -1;
        }
        timespec poll = { 0, kBoundaryPollNs };
        nanosleep(&poll, nullptr);
    }
    *para_gap_ns = para_replay->waitGapNs;
    *para_cycle = para_replay->waitCycle;
    return 1;
}

void replayCounters(const FrameReplay* para_replay, ReplayCounters* para_out)
{
    *para_out = para_replay->counters;
}

size_t replayDifferenceCount(const FrameReplay* para_replay)
{
    return para_replay->differences.size();
}

uint64_t replayDifferencesLost(const FrameReplay* para_replay)
{
    return para_replay->differencesLost;
}

int replayStatus(const FrameReplay* para_replay)
{
    const ReplayCounters& c = para_replay->counters;
    if (c.verdictDifferences > 0 || c.valueDifferences > 0
        || (para_replay->settings.strict && c.requestDifferences > 0)) {
        return 1;
    }
    // Not one verdict compared (the run stopped before the capture's first
    // comparable reply): the replay has shown nothing, it cannot pass.
    return c.compared == 0 ? 2 : 0;
}

int replayWriteCut(const FrameReplay* para_replay, int para_cycles, const char* para_path, uint64_t* para_records,
    std::string* para_error)
{
    const ReplayCapture* c = para_replay->capture;
    const std::vector<ReplayRecord>& recs = c->records;
    const uint64_t around = para_cycles < 0 ? 0 : static_cast<uint64_t>(para_cycles);
    std::vector<bool> keep(recs.size(), false);
    for (const Difference& d : para_replay->differences) {
        uint64_t from = d.cycle > around ? d.cycle - around : 0;
        const uint64_t to = d.cycle + around;
        // Back to a cycle whose management reply was accepted: the cut's
        // replay is judged from there on (a lead-in, see replayLoad).
        uint64_t start = 0;
        bool found = false;
        for (const ReplayRecord& rec : recs) {
            if (rec.cycle > from) {
                break;
            }
            if (rec.direction == CAPTURE_FROM_PEER && rec.exchange == CAPTURE_EXCHANGE_MANAGEMENT
                && rec.verdict == CAPTURE_ACCEPTED) {
                start = rec.cycle;
                found = true;
            }
        }
        from = found ? start : 0;
        for (size_t i = 0; i < recs.size(); i++) {
            if (recs[i].cycle >= from && recs[i].cycle <= to) {
                keep[i] = true;
            }
        }
    }
    return replayWriteRecords(c, keep, para_path, para_records, para_error);
}
