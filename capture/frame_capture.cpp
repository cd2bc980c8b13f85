// Frame capture: the recording peer, its ring and the calls; the writer
// thread that drains the ring into the pcap file(s) is capture_writer.cpp.
//
// Two sides meet at the ring:
//   - the producer is whoever calls the transfers: the engine's cycle thread,
//     or a host thread that holds the link for a control exchange. The
//     engine's link mutex serialises them, so the ring has one producer at a
//     time and the mutex's hand-over orders their writes. The producer only
//     copies into slots that were allocated and touched at open.
//   - the consumer is the writer thread, which owns the file descriptor and
//     is the only one to block on the disk.
// head (next slot to fill) is published by the producer, tail (next slot to
// write) by the writer; a slot between tail and head is the writer's.
//
// A reply's verdict is known only after the engine has parsed it, which is
// after the read transfer has returned. So a reply stays in its slot,
// unpublished, until the engine's verdict hook names its exchange and, when
// refused, the check (captureAttach sets the hook). A reply still waiting at
// the next transfer or at captureClose (no engine attached, a read the
// engine did not judge) is written "unsettled", never a guess.
#include <vexa/clocks.h>
#include <vexa/frame_capture.h>
#include <vexa/write_whole.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <vexa/Transmit.h>
#include <vexa/capture_decoded.h>

#include "capture_ring.h"

using namespace capture_ring;

namespace {

// --- producer side ---------------------------------------------------------------

// The next free slot for one frame, or null (dropped) when the writer has
// not freed one. Counts the frame and gives it its sequence number.
Slot* reserve(FrameCapture* para_c, uint32_t* para_sequence)
{
    para_c->frames.fetch_add(1, std::memory_order_relaxed);
    *para_sequence = para_c->sequence++;
    const uint64_t head = para_c->head.load(std::memory_order_relaxed);
    if (head - para_c->tail.load(std::memory_order_acquire) >= para_c->slotCount) {
        para_c->dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    Slot* s = &para_c->slots[head % para_c->slotCount];
    s->frame = true;
    return s;
}

// A slot for a decoded-values record: no frame, so it takes no sequence
// number of its own (it carries the last frame's) and is not counted as one;
// one the writer has no room for is counted in decodedDropped.
Slot* reserveDecoded(FrameCapture* para_c, uint32_t* para_sequence)
{
    *para_sequence = para_c->sequence > 0 ? para_c->sequence - 1 : 0;
    const uint64_t head = para_c->head.load(std::memory_order_relaxed);
    if (head - para_c->tail.load(std::memory_order_acquire) >= para_c->slotCount) {
        para_c->decodedDropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    Slot* s = &para_c->slots[head % para_c->slotCount];
    s->frame = false;
    return s;
}

void publish(FrameCapture* para_c)
{
    para_c->head.store(para_c->head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void fill(FrameCapture* para_c, Slot* para_s, int64_t para_stamp, uint32_t para_sequence, uint8_t para_direction,
    uint8_t para_exchange, uint8_t para_verdict, uint8_t para_flags, const uint8_t* para_frame, int para_len)
{
    const int len = para_len < 0 ? 0 : para_len;
    const int kept = len > SPI_FRAME_LENGTH ? SPI_FRAME_LENGTH : len;
    const int64_t micros = para_stamp / 1000;
    uint8_t* rec = para_s->bytes;
    putHost32(rec + 0, static_cast<uint32_t>(micros / 1000000));
    putHost32(rec + 4, static_cast<uint32_t>(micros % 1000000));
    putHost32(rec + 8, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + kept));
    putHost32(rec + 12, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + len));
    uint8_t* h = rec + CAPTURE_PCAP_RECORD_HEADER_SIZE;
    h[CAPTURE_HDR_VERSION_OFFSET] = CAPTURE_HEADER_VERSION;
    h[CAPTURE_HDR_LENGTH_OFFSET] = CAPTURE_HEADER_SIZE;
    h[CAPTURE_HDR_DIRECTION_OFFSET] = para_direction;
    h[CAPTURE_HDR_EXCHANGE_OFFSET] = para_exchange;
    h[CAPTURE_HDR_VERDICT_OFFSET] = para_verdict;
    h[CAPTURE_HDR_CHECK_OFFSET] = CAPTURE_CHECK_NONE;
    h[CAPTURE_HDR_FLAGS_OFFSET] = static_cast<uint8_t>(para_flags | (len < SPI_FRAME_LENGTH ? CAPTURE_FLAG_SHORT : 0));
    h[CAPTURE_HDR_RESERVED_OFFSET] = 0;
    putBig64(h + CAPTURE_HDR_CYCLE_OFFSET, para_c->link ? para_c->link->cycleRunning() : 0);
    putBig32(h + CAPTURE_HDR_SEQUENCE_OFFSET, para_sequence);
    if (kept > 0) {
        memcpy(h + CAPTURE_HEADER_SIZE, para_frame, static_cast<size_t>(kept));
    }
    para_s->stampNs = para_stamp;
    para_s->size = static_cast<uint32_t>(CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE + kept);
}

// The reply waiting in slots[head] gets its verdict and goes to the writer.
void settle(FrameCapture* para_c, uint8_t para_exchange, uint8_t para_verdict, uint8_t para_check)
{
    if (!para_c->pending) {
        return;
    }
    para_c->pending = false;
    Slot& s = para_c->slots[para_c->head.load(std::memory_order_relaxed) % para_c->slotCount];
    uint8_t* h = s.bytes + CAPTURE_PCAP_RECORD_HEADER_SIZE;
    h[CAPTURE_HDR_EXCHANGE_OFFSET] = para_exchange;
    h[CAPTURE_HDR_VERDICT_OFFSET] = para_verdict;
    h[CAPTURE_HDR_CHECK_OFFSET] = para_check;
    publish(para_c);
}

// A reply the engine never judged: written as such.
void settleUnjudged(FrameCapture* para_c)
{
    if (para_c->pending) {
        para_c->unsettled.fetch_add(1, std::memory_order_relaxed);
        settle(para_c, CAPTURE_EXCHANGE_UNKNOWN, CAPTURE_UNSETTLED, CAPTURE_CHECK_NONE);
    }
}

// The engine's verdict hook: called on the thread that holds the link, after
// the read transfer of the reply it judges and before the next transfer.
void captureVerdict(void* para_ctx, const TransmitVerdict* para_v)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (c->closed.load(std::memory_order_relaxed)) {
        return;
    }
    if (para_v->accepted) {
        settle(c, static_cast<uint8_t>(para_v->exchange), CAPTURE_ACCEPTED, CAPTURE_CHECK_NONE);
    } else {
        settle(c, static_cast<uint8_t>(para_v->exchange), CAPTURE_REFUSED, static_cast<uint8_t>(para_v->check));
    }
}

// One part of a cycle's decoded values (capture_decoded.h) into the ring.
void writeDecodedPart(FrameCapture* para_c, int64_t para_stamp, uint8_t para_flags, uint8_t para_part,
    const uint8_t* para_entries, int para_count, uint64_t para_digest)
{
    uint32_t sequence = 0;
    Slot* s = reserveDecoded(para_c, &sequence);
    if (!s) {
        return;
    }
    para_c->decoded.fetch_add(1, std::memory_order_relaxed);
    uint8_t payload[CAPTURE_DECODED_HEAD_SIZE + CAPTURE_DECODED_SLOTS_PER_RECORD * CAPTURE_DECODED_ENTRY_SIZE];
    payload[0] = CAPTURE_DECODED_FORMAT;
    payload[1] = para_flags;
    payload[2] = para_part;
    payload[3] = static_cast<uint8_t>(para_count);
    putBig64(payload + 4, para_digest);
    const int len = CAPTURE_DECODED_HEAD_SIZE + para_count * CAPTURE_DECODED_ENTRY_SIZE;
    memcpy(payload + CAPTURE_DECODED_HEAD_SIZE, para_entries, static_cast<size_t>(len - CAPTURE_DECODED_HEAD_SIZE));
    fill(para_c, s, para_stamp, sequence, CAPTURE_DECODED, CAPTURE_EXCHANGE_DATA, CAPTURE_SENT, 0, payload, len);
    // Not a frame: no "shorter than a frame" flag.
    s->bytes[CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HDR_FLAGS_OFFSET] = 0;
    publish(para_c);
}

// The engine's unpack hook: after the data phase's unpacking, the cycle's
// decoded values go into the capture, the slots that changed (all of them in
// a key cycle) in parts of at most 17, each with the cycle's digest.
void captureUnpacked(void* para_ctx, const TransmitUnpacked* para_u)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (!c->closed.load(std::memory_order_relaxed)) {
        settleUnjudged(c);
        captureDecodedImage(c->station, c->decodedNow);
        const uint64_t digest = captureDecodedDigest(c->decodedNow);
        const bool key = !c->decodedKnown || c->decodedSinceKey >= CAPTURE_DECODED_KEY_CYCLES;
        if (key) {
            memset(c->decodedBefore, 0, sizeof c->decodedBefore);
            c->decodedSinceKey = 0;
            c->decodedKnown = true;
        }
        c->decodedSinceKey++;
        const int64_t stamp = c->lastStampNs; // the last frame's: no clock read of its own
        uint8_t entries[CAPTURE_DECODED_SLOTS_PER_RECORD * CAPTURE_DECODED_ENTRY_SIZE];
        int count = 0;
        uint8_t part = 0;
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const uint8_t* now = c->decodedNow + i * CAPTURE_DECODED_SLOT_SIZE;
            if (memcmp(now, c->decodedBefore + i * CAPTURE_DECODED_SLOT_SIZE, CAPTURE_DECODED_SLOT_SIZE) == 0) {
                continue;
            }
            if (count == CAPTURE_DECODED_SLOTS_PER_RECORD) {
                writeDecodedPart(
                    c, stamp, key && part == 0 ? CAPTURE_DECODED_FLAG_KEY : 0, part, entries, count, digest);
                part++;
                count = 0;
            }
            uint8_t* e = entries + count * CAPTURE_DECODED_ENTRY_SIZE;
            e[0] = static_cast<uint8_t>(i);
            memcpy(e + 1, now, CAPTURE_DECODED_SLOT_SIZE);
            count++;
        }
        writeDecodedPart(c, stamp,
            static_cast<uint8_t>((key && part == 0 ? CAPTURE_DECODED_FLAG_KEY : 0) | CAPTURE_DECODED_FLAG_LAST), part,
            entries, count, digest);
        memcpy(c->decodedBefore, c->decodedNow, sizeof c->decodedBefore);
    }
    if (c->nextUnpack) {
        c->nextUnpack(c->nextUnpackContext, para_u);
    }
}

int captureTransfer(void* para_ctx, const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (c->closed.load(std::memory_order_relaxed)) {
        return c->inner->transfer(c->innerContext, para_tx, para_rx, para_len);
    }
    const int64_t stamp = c->clock(c->clockContext);
    c->lastStampNs = stamp;
    const int result = c->inner->transfer(c->innerContext, para_tx, para_rx, para_len);
    settleUnjudged(c);
    const uint8_t flags = result < 0 ? CAPTURE_FLAG_TRANSFER_FAILED : 0;
    uint32_t sequence = 0;
    if (para_tx) {
        Slot* s = reserve(c, &sequence);
        if (s) {
            fill(c, s, stamp, sequence, CAPTURE_TO_PEER, captureExchangeOf(para_tx, para_len), CAPTURE_SENT, flags,
                para_tx, para_len);
            publish(c);
        }
    }
    if (para_rx) {
        Slot* s = reserve(c, &sequence);
        if (s) {
            fill(c, s, stamp, sequence, CAPTURE_FROM_PEER, CAPTURE_EXCHANGE_UNKNOWN, CAPTURE_UNSETTLED, flags, para_rx,
                para_len);
            c->pending = true;
        }
    }
    return result;
}

// Rolling: the files a previous run left under the same name, so that the
// set on disk is this run's alone: STEM.<digits>.pcap, at least four digits.
void removeOldSet(const std::string& para_stem)
{
    const size_t slash = para_stem.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : para_stem.substr(0, slash));
    const std::string base = (slash == std::string::npos ? para_stem : para_stem.substr(slash + 1)) + ".";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < base.size() + 4 + 5 || name.compare(0, base.size(), base) != 0
            || name.compare(name.size() - 5, 5, ".pcap") != 0) {
            continue;
        }
        const std::string digits = name.substr(base.size(), name.size() - base.size() - 5);
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

} // namespace

const SpiPeer captureSpiPeer = { "capture", captureTransfer };

FrameCapture* captureOpen(const CaptureSettings* para_settings, const SpiPeer* para_inner, void* para_inner_ctx,
    char* para_error, size_t para_error_size)
{
    auto fail = [&](const std::string& para_text) -> FrameCapture* {
        if (para_error && para_error_size > 0) {
            snprintf(para_error, para_error_size, "%s", para_text.c_str());
        }
        return nullptr;
    };
    if (!para_settings || !para_settings->path || !para_settings->path[0]) {
        return fail("capture: no file given");
    }
    const std::string path = para_settings->path;
    if (!para_inner || !para_inner->transfer) {
        return fail("capture " + path + ": no peer to wrap");
    }
    if (para_settings->ringMinutes < 0) {
        return fail("capture " + path + ": ring minutes must be 0 or more");
    }
    if (para_settings->segmentSeconds < 0) {
        return fail("capture " + path + ": segment seconds must be 0 or more");
    }
    if (para_settings->slots < 0) {
        return fail("capture " + path + ": ring slots must be 0 or more");
    }
    if (para_settings->ringSeconds < 0) {
        return fail("capture " + path + ": ring seconds must be 0 or more");
    }
    if (para_settings->provenanceLength < 0 || para_settings->provenanceLength > SPI_FRAME_LENGTH
        || (para_settings->provenanceLength > 0 && !para_settings->provenance)) {
        return fail("capture " + path + ": a provenance record of 0.." + std::to_string(SPI_FRAME_LENGTH) + " bytes");
    }

    FrameCapture* c = new FrameCapture();
    c->inner = para_inner;
    c->innerContext = para_inner_ctx;
    if (para_settings->clock) {
        c->clock = para_settings->clock;
        c->clockContext = para_settings->clockContext;
    }
    if (para_settings->provenanceLength > 0) {
        c->provenance.assign(para_settings->provenance, para_settings->provenance + para_settings->provenanceLength);
        c->provenanceStampNs = c->clock(c->clockContext);
    }
    c->slotCount = static_cast<uint64_t>(para_settings->slots > 0 ? para_settings->slots : CAPTURE_DEFAULT_SLOTS);
    const int64_t window = static_cast<int64_t>(para_settings->ringMinutes) * 60 + para_settings->ringSeconds;
    c->rolling = window > 0;
    if (c->rolling) {
        const int64_t segment
            = para_settings->segmentSeconds > 0 ? para_settings->segmentSeconds : CAPTURE_DEFAULT_SEGMENT_SECONDS;
        c->segmentNs = segment * 1000000000;
        c->keepFiles = static_cast<uint64_t>((window + segment - 1) / segment) + 1;
        c->stem = path;
        if (c->stem.size() > 5 && c->stem.compare(c->stem.size() - 5, 5, ".pcap") == 0) {
            c->stem.resize(c->stem.size() - 5);
        }
    } else {
        c->single = path;
    }

    // Every slot touched now, so the cycle never faults a page in.
    c->slots = static_cast<Slot*>(malloc(sizeof(Slot) * c->slotCount));
    if (!c->slots) {
        delete c;
        return fail("capture " + path + ": cannot allocate the ring");
    }
    memset(c->slots, 0, sizeof(Slot) * c->slotCount);

    if (c->rolling) {
        removeOldSet(c->stem);
        c->fileIndex = 1;
        c->firstOnDisk = 1;
        char name[kFileNameMax];
        rollingName(c, c->fileIndex, name);
        if (beginFile(c, name) < 0) {
            const int err = errno;
            free(c->slots);
            delete c;
            return fail("capture " + std::string(name) + ": cannot create: " + strerror(err));
        }
    } else if (beginFile(c, c->single.c_str()) < 0) {
        const int err = errno;
        free(c->slots);
        delete c;
        return fail("capture " + path + ": cannot create: " + strerror(err));
    }

    // The writer never runs in real time, whatever the opening thread does.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWriterStack);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    pthread_attr_setschedparam(&attr, &sp);
    const int err = pthread_create(&c->writer, &attr, writerMain, c);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        close(c->fd);
        free(c->slots);
        delete c;
        return fail("capture " + path + ": cannot start the writer: " + strerror(err));
    }
    c->writerStarted = true;
    return c;
}

void captureAttach(FrameCapture* para_capture, Transmit* para_link)
{
    para_capture->link = para_link;
    if (para_link) {
        para_capture->verdicts.hook = captureVerdict;
        para_capture->verdicts.context = para_capture;
        transmitVerdictJoin(para_link, &para_capture->verdicts);
        // The decoded values after each data phase, before whoever had the
        // unpack hook (the control step) changes anything.
        para_capture->station = para_link->eCatMain;
        para_capture->nextUnpack = para_link->unpackHook;
        para_capture->nextUnpackContext = para_link->unpackContext;
        para_link->unpackHook = captureUnpacked;
        para_link->unpackContext = para_capture;
    }
}

void captureCounters(FrameCapture* para_capture, CaptureCounters* para_out)
{
    para_out->frames = para_capture->frames.load(std::memory_order_relaxed);
    para_out->written = para_capture->written.load(std::memory_order_relaxed);
    para_out->dropped = para_capture->dropped.load(std::memory_order_relaxed);
    para_out->lost = para_capture->lost.load(std::memory_order_relaxed);
    para_out->unsettled = para_capture->unsettled.load(std::memory_order_relaxed);
    para_out->files = para_capture->files.load(std::memory_order_relaxed);
    para_out->failing = para_capture->failing.load(std::memory_order_relaxed);
    para_out->failures = para_capture->failures.load(std::memory_order_relaxed);
    para_out->failingSinceNs = para_capture->failingSinceNs.load(std::memory_order_relaxed);
    para_out->decoded = para_capture->decoded.load(std::memory_order_relaxed);
    para_out->decodedDropped = para_capture->decodedDropped.load(std::memory_order_relaxed);
}

const char* captureError(FrameCapture* para_capture)
{
    return para_capture->hasError.load(std::memory_order_acquire) ? para_capture->error : "";
}

int captureClose(FrameCapture* para_capture)
{
    FrameCapture* c = para_capture;
    if (!c->closed.load(std::memory_order_relaxed)) {
        settleUnjudged(c);
        c->closed.store(true, std::memory_order_relaxed);
        c->stop.store(true, std::memory_order_release);
        if (c->writerStarted) {
            pthread_join(c->writer, nullptr);
            c->writerStarted = false;
        }
    }
    return c->hasError.load(std::memory_order_acquire) ? -1 : 1;
}

void captureFree(FrameCapture* para_capture)
{
    if (!para_capture) {
        return;
    }
    captureClose(para_capture);
    free(para_capture->slots);
    delete para_capture;
}
