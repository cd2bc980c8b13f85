// The link engine: the management / data / control exchanges with the bus
// co-processor, the cycle thread and the frame diagnostics. The wire layout is
// in TransmitWire.h, the statistics record in TransmitStats.h, the hand-over
// of the link between cycles in LinkHandOver.h; the implementation is split by
// topic across transmit/Transmit*.cpp (README, docs/layout.md).
//
// Size: a Transmit holds two block areas of 255 x 1014 bytes each and the
// text area of the frame report, somewhat under a megabyte in all. A host allocates it statically or on the heap, never on a
// thread's stack. Once run() has started the cycle thread, which never ends,
// the Transmit, its Spi and its ECatMain must live until the process ends.
//
// Locking: the exchange operations take no lock. The cycle thread holds
// transmit_mutex for each whole cycle; any other thread that uses the link
// (autoControlFrame, reading stats or the station data record) brackets its
// use with transmitMutexLock() / transmitMutexUnLock(), which hand the link
// over at the next cycle boundary (LinkHandOver.h).
#ifndef VEXA_TRANSMIT_H
#define VEXA_TRANSMIT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vexa/ECatMain.h>
#include <vexa/LinkHandOver.h>
#include <vexa/Spi.h>
#include <vexa/TransmitStats.h>
#include <vexa/TransmitWire.h>
#include <vexa/network.h>

// --- record types --------------------------------------------------------------

enum ControlMode : int32_t {
    ErrorRetain = 0,
    DeviceReset = 1,
    ECATReset = 2,
    OtherRetain = 3,
};

typedef struct __CONTROL_FRAME__ {
    ControlMode controlMode;
} ControlFrame;

typedef struct __MANAGE_FRAME__ {
    uint16_t nodeNumber;          // entries in the last accepted reply (may exceed 128)
    uint16_t nodeLength;          // byte length of those entries
    uint16_t aoLength;            // output process-data bytes on the network
    uint16_t aiLength;            // input process-data bytes on the network
    NetNode netNode[NET_NODE_MAX]; // the node table as last received
} ManageFrame;

typedef struct __SEND_TO_DATA_FRAME__ {
    uint8_t aoBlock[DATA_BLOCK_NUMBER][DATA_BLOCK_LENGTH];
    uint8_t frameNumber;                       // index of the last block in use
    uint8_t frameAoNumber[DATA_BLOCK_NUMBER];  // nodes packed into each block
    uint16_t frameAoLength[DATA_BLOCK_NUMBER]; // bytes used in each block
} SendToDataFrame;

typedef struct __RECV_FROM_DATA_FRAME__ {
    uint8_t aoAiBlock[DATA_BLOCK_NUMBER][DATA_BLOCK_LENGTH];
    uint8_t frameNumber; // index of the last block expected
    uint16_t aoLength;   // output bytes announced by the last management reply
    uint16_t aiLength;   // input bytes announced by the last management reply
} RecvFromDataFrame;

// Header of the last accepted frame; all zero after a rejected one.
typedef struct __HEAD_INFORMATION__ {
    uint8_t headNumberOne; // byte 0, 0x55
    uint8_t headNumberTwo; // byte 1, 0xAA
    uint8_t frameType;     // byte 2: 0x81, 0x82 or 0x83
    uint8_t frameNumber;   // byte 3
    uint16_t anotherHeart; // heartbeat read from bytes 4..5
    uint16_t dataLength;   // 1 control, length field + 4 management, 1014 data
} HeadInformation;

// The frame report is formatted into a text area of the Transmit and written
// with one call: the header in the first REPORT_HEAD_ROOM bytes (set just in
// front of the body), the body of the longest report (128 CCUs) after it.
constexpr int REPORT_HEAD_ROOM = 512;
constexpr int REPORT_TEXT_SIZE = 320 * 1024;
// An error line is its message and a newline, set in a line area of the
// Transmit and handed over with one call. The longest message the engine has
// is 77 bytes, 78 with its newline; every message is checked against this size where it is
// written (TransmitFrame.h), and a longer one would still leave whole, in
// two pieces.
constexpr int REPORT_LINE_SIZE = 128;

// --- observation seams -----------------------------------------------------------

// Where the engine's output goes: every byte of the frame report and of the
// error lines, in the order they are written, one call per report and one
// per error line (a line longer than REPORT_LINE_SIZE in two). Called on the
// thread that holds the link; the bytes are valid only during the call. Null:
// the engine writes to stdout's stream itself, the report with one fwrite and
// each line with puts.
typedef void (*TransmitReportSink)(void* para_ctx, const char* para_bytes, size_t para_len);

// A reply the engine has judged, handed to the verdict hook once per reply
// read (control, management or data), right after its checks and before the
// next transfer.
typedef struct __TRANSMIT_VERDICT__ {
    int exchange;         // StatFrame: STAT_CONTROL, STAT_MANAGEMENT or STAT_DATA
    int accepted;         // 1: passed every check; 0: refused by `check`
    int check;            // StatCheck that refused it; -1 when accepted
    const uint8_t* frame; // the reply as read: the Spi receive buffer
    int length;           // its bytes (the Spi's receive length)
    uint64_t cycle;       // cycleRunning() when it was judged
} TransmitVerdict;

typedef void (*TransmitVerdictHook)(void* para_ctx, const TransmitVerdict* para_verdict);

// One subscriber of the verdict hook (the frame capture, the replay, ...),
// joined with transmitVerdictJoin: every subscriber joins the same way, and
// each verdict reaches all of them, the last joined first. The record is the
// subscriber's own (nothing is allocated), kept while the engine runs.
typedef struct __TRANSMIT_VERDICT_SUBSCRIBER__ {
    TransmitVerdictHook hook; // the subscriber's hook and its context
    void* context;
    TransmitVerdictHook nextHook; // set by the join: whoever had the hook before
    void* nextContext;
} TransmitVerdictSubscriber;

// The data phase as the unpack hook sees it, once per data phase, right after
// getRecvDataFrame has written the received sections into the node records.
typedef struct __TRANSMIT_UNPACKED__ {
    uint64_t cycle;     // cycleRunning(): the cycle whose replies these are
    int unpacked;       // getRecvDataFrame's result: 1, or -1 without a station record
    int dataRead;       // data replies read in this phase
    int dataAccepted;   // of them, accepted (the rest left the records as they were)
} TransmitUnpacked;

// Called on the thread that holds the link (transmit_mutex), after the
// unpacking and before the pause that closes the cycle: what it writes into
// the records' sendToAo is what the next data phase packs. It must not block
// and must not take the link again.
typedef void (*TransmitUnpackHook)(void* para_ctx, const TransmitUnpacked* para_unpacked);

// --- the link engine -----------------------------------------------------------

class Transmit;
namespace transmit_frame {
void noteTransfer(Transmit* para_t, int para_kind, int para_result);
}

class Transmit {
public:
    Transmit(Spi* para_spi, ECatMain* para_ecat_main);
    ~Transmit();

    void dataInit();
    void printRecvInformation();
    // Takes the link between two cycles (LinkHandOver.h). Not recursive.
    void transmitMutexLock();
    void transmitMutexUnLock();
    // transmitMutexLock, but gives up after para_timeout_us: 1 holding the
    // link, -1 without it (the cycle is still running, or stuck). For a host
    // that must keep watching while it waits; the hand-over is as for
    // transmitMutexLock.
    int transmitMutexTimedLock(int para_timeout_us);
    // 1 when a thread waits in transmitMutexLock (or the timed lock) for the
    // link, which it then gets at the end of the running cycle; else 0. Any
    // thread; the cycle thread asks it to hold a cycle's end for a host that
    // is due there (a replay's pause hook).
    int linkWanted();

    int16_t littleToBigEndian(int16_t para_value);
    uint64_t littleToBigEndian(uint64_t para_value);
    int16_t bigToLittleEndian(int16_t para_value);
    uint16_t bigToLittleEndian(uint16_t para_value);
    uint64_t bigToLittleEndian(uint64_t para_value);

    int addCRCToTxBuffer(unsigned char* para_tx_buffer, int para_tx_len);
    unsigned char checkCRCFromRxBuffer(unsigned char* para_rx_buffer, int para_rx_len);

    void setControlFrame(ControlMode para_mode);
    int getControlFrame();
    int sendControlFrame();
    int recvControlFrame();
    void autoControlFrame(ControlMode para_mode);

    void setManagementFrame();
    int getManagementFrame();
    void sendManagementFrame();
    int recvManagementFrame();
    void autoManagementFrame();

    void eauLittleToBigEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau);
    void ccuLittleToBigEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu);
    void eauBigToLittleEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau);
    void ccuBigToLittleEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu);

    int setSendDataFrame();
    int getRecvDataFrame();
    void sendDataFrame(uint8_t para_frame_number, uint8_t para_end_number);
    int recvDataFrame();
    void autoDataFrame();

    // Starts the cycle thread (transmitThread) and returns at once.
    void run();
    // Writes the test pattern into the first CCU record.
    void test();

    // --- additions around the cycle ---

    // One whole link cycle as the thread runs it: lock, management phase,
    // pause, test step (when enabled), data phase, pause, unlock, and the
    // link handed to a thread waiting in transmitMutexLock, if any.
    void transmitCycle();
    // 1 (the default): the cycle runs test(); 0: the cycle skips it.
    void setTestStep(int para_enable);
    // Every pause of the link goes through here: pauseHook when set, else a
    // sleep to 500 us after the pause's start (an absolute deadline on the
    // monotonic clock). The time spent is kept out of stats.lastBusyNs.
    void linkPause();
    // Bound of the hand-over wait after a cycle (TRANSMIT_HANDOVER_WAIT_US
    // after construction); set before run().
    void setHandOverWaitUs(int para_us);
    // One line of the engine's output: para_message (para_len bytes) and a
    // newline, to reportSink, or with puts to stdout when none is set.
    void reportLine(const char* para_message, size_t para_len);
    // Clears stats, counters and timings alike.
    void resetStats();
    // Cycle period (ns) at or below which para_fraction (0..1) of the measured
    // periods lie, as the upper edge of the histogram bin that holds it, at
    // most the longest period seen (that period itself for the open-ended
    // last bin); -1 when no period has been measured. Within 1.6 % of the
    // exact percentile from 8.192 us to 34.4 s (TransmitStats.h).
    int64_t periodPercentileNs(double para_fraction) const;
    // 1 when that percentile falls in the open-ended last bin (34.4 s and
    // longer), so that periodPercentileNs gives the longest period seen
    // rather than a bin edge; 0 otherwise and when no period was measured.
    int periodPercentileOpenEnded(double para_fraction) const;
    // The number of the cycle in progress, published by the cycle thread as
    // it takes the link for that cycle: 0 before the first cycle, n + 1 from
    // the start of cycle n + 1 (n cycles done) until the next one starts.
    // Any thread may read it without the link; a thread that then calls
    // transmitMutexLock() gets the link after that cycle at the earliest.
    uint64_t cycleRunning() const;
    // The transfers as the cycle thread last left them, for a thread that must
    // not wait for the link: the failed transfers in a row
    // (stats.transferErrorRun) and, into *para_errno when given, the errno of
    // the last failure (stats.lastTransferErrno), both from one published
    // word, so they belong together.
    uint32_t transferFailing(int* para_errno) const;

    ControlFrame sendToControlFrame;
    ControlFrame recvFromControlFrame;
    ManageFrame manageFrame;
    SendToDataFrame sendToDataFrame;
    RecvFromDataFrame recvFromDataFrame;
    Spi* spi;
    ECatMain* eCatMain;
    pthread_mutex_t transmit_mutex;
    HeadInformation headInformation;
    uint16_t heart;
    uint16_t another_heart;

    int testStepEnable;                        // 1 after construction
    // Replaces the 500 us sleep of linkPause() (tests, simulation); null: sleep.
    void (*pauseHook)(void* para_ctx, int para_us);
    void* pauseContext;
    // The report sink (TransmitReportSink above) and its context; set before
    // run(). Null: stdout.
    TransmitReportSink reportSink;
    void* reportContext;
    // The verdict hook (TransmitVerdict above) and its context; set before
    // run(). Null: nothing is called.
    TransmitVerdictHook verdictHook;
    void* verdictContext;
    // The unpack hook (TransmitUnpacked above) and its context; set before
    // run(). Null: nothing is called.
    TransmitUnpackHook unpackHook;
    void* unpackContext;
    TransmitStats stats;

private:
    friend void* transmitThread(void* args);
    friend void transmit_frame::noteTransfer(Transmit* para_t, int para_kind, int para_result);
    // transferFailing()'s word: the run in the high half, the errno in the low.
    static uint64_t packTransferState(uint32_t para_run, int32_t para_errno)
    {
        return static_cast<uint64_t>(para_run) << 32 | static_cast<uint32_t>(para_errno);
    }
    // The cycle thread's own way to the link, not counted as a waiter, and its
    // release at the end of a cycle with the hand-over (LinkHandOver.h).
    void cycleLock();
    void cycleUnlock();
    // Statistics around one cycle: the period from the last cycle's start, and
    // the busy time once it ends (TransmitStats.cpp).
    void cycleStarted(int64_t para_start_ns);
    void cycleEnded(int64_t para_end_ns);

    // The data phase's frame loop begins (1) or has ended (0): inside it the
    // data report's body, which only the unpacking after the loop changes, is
    // formatted once and written again for every further frame.
    void reportDataPhase(int para_in_phase);

    LinkHandOver handOver;
    std::atomic<uint64_t> runningCycle; // see cycleRunning()
    std::atomic<uint64_t> transferState; // see transferFailing()
    // Working values of the measurement (monotonic clock, ns).
    int64_t cycleStartNs; // start of the last cycle, 0: none yet
    int64_t cyclePauseNs; // time paused in the current cycle
    // The frame report's text (TransmitReport.cpp).
    char reportText[REPORT_TEXT_SIZE];
    char lineText[REPORT_LINE_SIZE]; // an error line for the report sink
    size_t reportBodyLength; // body and closing lines at REPORT_HEAD_ROOM
    int reportBodyKept;      // 1: that body is this data phase's, written again as it is
    int reportInDataPhase;   // 1 inside the data phase's frame loop
};

// CRC-16/MODBUS, table driven (reflected polynomial 0xA001, initial 0xFFFF).
extern const unsigned char auchCRCHi[256];
extern const unsigned char auchCRCLo[256];
unsigned short DataCRC(unsigned char* puchMsg, unsigned short usDataLen);
// 1 when the last two of usDataLen bytes hold the CRC of the ones before them
// (low byte first); 0 otherwise, and always 0 for usDataLen of 2 or less.
unsigned char RecvCRC(unsigned char* puchMsg, unsigned short usDataLen);

// The cycle thread: dataInit, then transmitCycle for ever. args: the Transmit.
void* transmitThread(void* args);

// Joins para_sub (its hook and context set) to para_t's verdict hook, before
// run(): the subscriber is called on every verdict, then whoever held the
// hook before it.
void transmitVerdictJoin(Transmit* para_t, TransmitVerdictSubscriber* para_sub);

#endif
