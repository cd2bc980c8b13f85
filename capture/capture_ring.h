// What the capture's two sides share (frame_capture.cpp: the peer, the
// producer side and the calls; capture_writer.cpp: the writer thread and
// the files): the ring's slots, the capture itself, the pcap byte order,
// and the writer's entry points. Private to the library.
#ifndef VEXA_CAPTURE_CAPTURE_RING_H
#define VEXA_CAPTURE_CAPTURE_RING_H

#include <pthread.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include <vexa/Transmit.h>
#include <vexa/capture_decoded.h>
#include <vexa/clocks.h>
#include <vexa/frame_capture.h>

// The capture writes the engine's numbers of exchanges and checks as they are.
static_assert(STAT_CONTROL == CAPTURE_EXCHANGE_CONTROL && STAT_MANAGEMENT == CAPTURE_EXCHANGE_MANAGEMENT
        && STAT_DATA == CAPTURE_EXCHANGE_DATA,
    "the capture numbers exchanges as the engine's statistics do");
static_assert(STAT_HEAD == CAPTURE_CHECK_HEAD && STAT_FRAME_NUMBER == CAPTURE_CHECK_FRAME_NUMBER
        && STAT_HEARTBEAT == CAPTURE_CHECK_HEARTBEAT && STAT_LENGTH == CAPTURE_CHECK_LENGTH
        && STAT_CRC == CAPTURE_CHECK_CRC,
    "the capture numbers checks as the engine's statistics do");
static_assert(FRAME_TYPE_OFFSET < SPI_FRAME_LENGTH, "the frame type lies inside a frame");

namespace capture_ring {

inline constexpr int kRecordMax = CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_SNAPLEN; // 1060
static_assert(kRecordMax == 1060, "a record is the pcap record header and one packet");

// How long the writer sleeps when the ring is empty, and how many records it
// hands to one writev. The producer never wakes it: a wake-up would be a
// system call in the cycle.
inline constexpr long kWriterIdleNs = 2000000;
inline constexpr int kWriterBatch = 64;
inline constexpr size_t kWriterStack = 256 * 1024;
inline constexpr int kFileNameMax = 4096 + 32;

struct Slot {
    int64_t stampNs;
    uint32_t size;
    bool frame; // a frame, counted as one; else a decoded-values record
    uint8_t bytes[kRecordMax];
};

inline void putBig64(uint8_t* para_at, uint64_t para_value)
{
    for (int i = 7; i >= 0; i--) {
        para_at[i] = static_cast<uint8_t>(para_value & 0xFF);
        para_value >>= 8;
    }
}

inline void putBig32(uint8_t* para_at, uint32_t para_value)
{
    para_at[0] = static_cast<uint8_t>(para_value >> 24);
    para_at[1] = static_cast<uint8_t>(para_value >> 16);
    para_at[2] = static_cast<uint8_t>(para_value >> 8);
    para_at[3] = static_cast<uint8_t>(para_value);
}

// The pcap headers are in host order; the magic number tells the reader.
inline void putHost32(uint8_t* para_at, uint32_t para_value)
{
    memcpy(para_at, &para_value, sizeof para_value);
}

inline void putHost16(uint8_t* para_at, uint16_t para_value)
{
    memcpy(para_at, &para_value, sizeof para_value);
}

inline int64_t realtimeNs(void*)
{
    return clockRealtimeNs();
}

} // namespace capture_ring

struct FrameCapture {
    TransmitVerdictSubscriber verdicts = {}; // ours, joined to the engine's verdict hook
    // Settings, fixed at open.
    std::string stem; // rolling: the name without ".pcap"
    std::string single; // one file: its name
    bool rolling = false;
    int64_t segmentNs = 0;
    uint64_t keepFiles = 0; // rolling: files kept, the one being written included
    CaptureClockFn clock = capture_ring::realtimeNs;
    void* clockContext = nullptr;
    const SpiPeer* inner = nullptr;
    void* innerContext = nullptr;
    // The provenance record's payload, and the stamp the writer gives the
    // record in the next file it begins (the open's, then each new segment's).
    std::vector<uint8_t> provenance;
    int64_t provenanceStampNs = 0;

    // The ring.
    capture_ring::Slot* slots = nullptr;
    uint64_t slotCount = 0;
    std::atomic<uint64_t> head { 0 };
    std::atomic<uint64_t> tail { 0 };

    // Producer side, touched only by the thread that holds the link.
    const Transmit* link = nullptr;
    ECatMain* station = nullptr; // the engine's station record: its decoded values
    TransmitUnpackHook nextUnpack = nullptr; // whoever had the unpack hook before us
    void* nextUnpackContext = nullptr;
    // The decoded values of the last cycle recorded and of this one, and
    // the cycles since the last key (capture_decoded.h); touched at open.
    uint8_t decodedBefore[CAPTURE_DECODED_IMAGE_SIZE] = {};
    uint8_t decodedNow[CAPTURE_DECODED_IMAGE_SIZE] = {};
    uint64_t decodedSinceKey = 0;
    bool decodedKnown = false;
    int64_t lastStampNs = 0; // of the last transfer
    bool pending = false; // slots[head] holds a reply awaiting its verdict
    uint32_t sequence = 0;
    std::atomic<bool> closed { false };

    // Writer side.
    pthread_t writer {};
    bool writerStarted = false;
    std::atomic<bool> stop { false };
    int fd = -1;
    // Rolling: the files of the set on disk are firstOnDisk..fileIndex, with
    // no gap: a number is taken only by a file that was created, and files
    // go from the oldest end only.
    uint64_t fileIndex = 0; // number of the file being written (or the last created)
    uint64_t firstOnDisk = 0;
    int64_t segmentStartNs = -1; // rolling: stamp of its first record, -1 none yet
    off_t fileBytes = 0;
    bool writeFailed = false;
    int64_t retryAtNs = 0; // while failed: the next try (monotonic)
    int64_t backoffNs = 0;
    char fileName[capture_ring::kFileNameMax] = {};
    char error[capture_ring::kFileNameMax + 128] = {};
    std::atomic<bool> hasError { false };

    std::atomic<uint64_t> frames { 0 }, written { 0 }, dropped { 0 }, lost { 0 }, unsettled { 0 }, files { 0 };
    std::atomic<uint64_t> failing { 0 }, failures { 0 };
    std::atomic<int64_t> failingSinceNs { 0 };
    std::atomic<uint64_t> decoded { 0 }, decodedDropped { 0 };
};

namespace capture_ring {

void rollingName(const FrameCapture* para_c, uint64_t para_index, char* para_out);

// Creates a file and writes the pcap file header: 1, or -1 (errno set).
int beginFile(FrameCapture* para_c, const char* para_name);

void* writerMain(void* para_arg);

// The provenance record (pcap record header, capture header, payload) into
// para_out (kRecordMax bytes): its size, 0 when the capture has none.
size_t provenanceRecord(const FrameCapture* para_c, uint8_t* para_out);

} // namespace capture_ring

#endif
