// The link engine: frames, CRC, the management / data / control exchanges,
// the cycle thread and the frame diagnostics.
//
// Every exchange with the bus co-processor is a fixed 1024-byte link frame
// written in one SPI transfer and answered by a 1024-byte frame fetched with a
// separate read transfer:
//
//   offset  size  content
//      0      2   head 0x55 0xAA
//      2      1   frame type (request 0x01/0x02/0x03, reply = request + 0x80)
//      3      1   frame number
//      4      2   heartbeat, big-endian
//      6      2   length, big-endian (the control reply's is low byte first)
//      8   1014   payload, every byte not written is 0
//   1022      2   CRC-16/MODBUS of bytes 0..1021, low byte first
//
// Multi-byte values travel big-endian; the controller keeps its own order in
// the records, and the conversions work on copies.
//
// Size: a Transmit holds two block areas of 255 x 1014 bytes each, about half
// a megabyte in all. A host allocates it statically or on the heap, never on a
// thread's stack. Once run() has started the cycle thread, which never ends,
// the Transmit, its Spi and its ECatMain must live until the process ends.
//
// Locking: the exchange operations take no lock. The cycle thread holds
// transmit_mutex for each whole cycle; any other thread that uses the link
// (autoControlFrame, reading stats or the station data record) brackets its
// use with transmitMutexLock() / transmitMutexUnLock(). A mutex promises no
// fairness and the cycle thread would take it back at once, so the link is
// handed over: a thread waiting in transmitMutexLock() gets the link at the
// next cycle boundary, the cycle thread waiting (at most
// TRANSMIT_HANDOVER_WAIT_US) until it is in.
#ifndef VEXA_TRANSMIT_H
#define VEXA_TRANSMIT_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "ECatMain.h"
#include "Spi.h"
#include "network.h"

// --- link frame layout -------------------------------------------------------

constexpr int FRAME_HEAD_OFFSET = 0;
constexpr int FRAME_HEAD_SIZE = 2;
constexpr int FRAME_TYPE_OFFSET = FRAME_HEAD_OFFSET + FRAME_HEAD_SIZE;       // 2
constexpr int FRAME_TYPE_SIZE = 1;
constexpr int FRAME_NUMBER_OFFSET = FRAME_TYPE_OFFSET + FRAME_TYPE_SIZE;     // 3
constexpr int FRAME_NUMBER_SIZE = 1;
constexpr int FRAME_HEART_OFFSET = FRAME_NUMBER_OFFSET + FRAME_NUMBER_SIZE;  // 4
constexpr int FRAME_HEART_SIZE = 2;
constexpr int FRAME_LENGTH_OFFSET = FRAME_HEART_OFFSET + FRAME_HEART_SIZE;   // 6
constexpr int FRAME_LENGTH_SIZE = 2;
constexpr int FRAME_PAYLOAD_OFFSET = FRAME_LENGTH_OFFSET + FRAME_LENGTH_SIZE; // 8
constexpr int FRAME_PAYLOAD_SIZE = 1014;
constexpr int FRAME_CRC_OFFSET = FRAME_PAYLOAD_OFFSET + FRAME_PAYLOAD_SIZE;  // 1022
constexpr int FRAME_CRC_SIZE = 2;
constexpr int FRAME_LENGTH = FRAME_CRC_OFFSET + FRAME_CRC_SIZE;              // 1024

static_assert(FRAME_PAYLOAD_OFFSET == 8 && FRAME_CRC_OFFSET == 1022, "frame layout");
static_assert(FRAME_LENGTH == 1024, "a link frame is 1024 bytes");
static_assert(FRAME_LENGTH == SPI_FRAME_LENGTH, "the SPI buffers hold exactly one link frame");

constexpr uint8_t FRAME_HEAD_ONE = 0x55;
constexpr uint8_t FRAME_HEAD_TWO = 0xAA;

// Frame types: a reply is its request's type plus 0x80.
constexpr uint8_t FRAME_TYPE_CONTROL = 0x01;
constexpr uint8_t FRAME_TYPE_MANAGEMENT = 0x02;
constexpr uint8_t FRAME_TYPE_DATA = 0x03;
constexpr uint8_t FRAME_TYPE_REPLY = 0x80;
constexpr uint8_t FRAME_TYPE_CONTROL_REPLY = FRAME_TYPE_CONTROL | FRAME_TYPE_REPLY;       // 0x81
constexpr uint8_t FRAME_TYPE_MANAGEMENT_REPLY = FRAME_TYPE_MANAGEMENT | FRAME_TYPE_REPLY; // 0x82
constexpr uint8_t FRAME_TYPE_DATA_REPLY = FRAME_TYPE_DATA | FRAME_TYPE_REPLY;             // 0x83

// Frame number of control and management frames, and of the last data frame.
constexpr uint8_t FRAME_NUMBER_LAST = 0xFF;

// Management reply payload: output length, input length, then 6-byte entries.
constexpr int MANAGE_AO_LENGTH_OFFSET = FRAME_PAYLOAD_OFFSET;      // 8
constexpr int MANAGE_AI_LENGTH_OFFSET = FRAME_PAYLOAD_OFFSET + 2;  // 10
constexpr int MANAGE_NODE_OFFSET = FRAME_PAYLOAD_OFFSET + 4;       // 12
constexpr int MANAGE_NODE_SIZE = 6;

// Control frames: the command / mode byte.
constexpr int CONTROL_MODE_OFFSET = FRAME_PAYLOAD_OFFSET; // 8

// Data block areas: one block is one frame's payload.
constexpr int DATA_BLOCK_LENGTH = FRAME_PAYLOAD_SIZE; // 1014
constexpr int DATA_BLOCK_NUMBER = 255;

// Process-data section sizes a record's aoLength / aiLength are held to: a
// negative length counts as 0, a longer one as the section size, and packing
// and unpacking positions advance by the length so held. The sizes are the
// records' own: EAU_AO_SIZE, EAU_AI_SIZE (eau.h), CCU_AO_SIZE, CCU_AI_SIZE (ccu.h).

// Every pause of the cycle.
constexpr int TRANSMIT_PAUSE_US = 500;
// Longest time the cycle thread waits, after a cycle, for a thread waiting in
// transmitMutexLock() to get in, so that a waiter that is not scheduled cannot
// stop the link.
constexpr int TRANSMIT_HANDOVER_WAIT_US = 10000;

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

// --- link statistics -----------------------------------------------------------

// Frame kinds, the first index of the counters.
enum StatFrame {
    STAT_CONTROL = 0,
    STAT_MANAGEMENT = 1,
    STAT_DATA = 2,
};
constexpr int STAT_FRAME_KINDS = 3;

// The check a reply failed, the second index of `rejected`.
enum StatCheck {
    STAT_HEAD = 0,          // head bytes and frame type
    STAT_FRAME_NUMBER = 1,  // data replies only
    STAT_HEARTBEAT = 2,     // heartbeat equal to another_heart
    STAT_LENGTH = 3,        // control and data replies
    STAT_CRC = 4,
};
constexpr int STAT_CHECKS = 5;

// Cycle-period histogram: bin i counts periods in [i, i+1) x 100 us; the last
// bin also takes everything longer (open-ended).
constexpr int STAT_HISTOGRAM_BINS = 64;
constexpr int64_t STAT_HISTOGRAM_BIN_NS = 100000;

// Written by the engine under transmit_mutex; a host reads it under the same
// mutex. Plain counters, nothing allocated.
typedef struct __TRANSMIT_STATS__ {
    uint64_t cycles;                                      // cycles completed
    uint64_t framesSent[STAT_FRAME_KINDS];                // requests written to the SPI
    uint64_t framesAccepted[STAT_FRAME_KINDS];            // replies that passed every check
    uint64_t rejected[STAT_FRAME_KINDS][STAT_CHECKS];     // replies refused, by failed check
    uint64_t periods;                                     // periods measured (cycles - 1)
    int64_t lastPeriodNs;                                 // start of one cycle to start of the next
    int64_t minPeriodNs;                                  // 0 until a period is measured
    int64_t maxPeriodNs;
    int64_t lastBusyNs;                                   // last cycle's time outside the pauses
    uint64_t periodHistogram[STAT_HISTOGRAM_BINS];
    // Working values of the measurement (monotonic clock, ns).
    int64_t cycleStartNs;                                 // start of the last cycle, 0: none yet
    int64_t cyclePauseNs;                                 // time paused in the current cycle
} TransmitStats;

// --- the link engine -----------------------------------------------------------

class Transmit {
public:
    Transmit(Spi* para_spi, ECatMain* para_ecat_main);
    ~Transmit();

    void dataInit();
    void printRecvInformation();
    // Takes the link between two cycles: at the end of the running cycle (of
    // the next one when called in the instant between two, or later only when
    // this thread is not scheduled within handOverWaitUs). Not recursive.
    void transmitMutexLock();
    void transmitMutexUnLock();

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
    // 500 us sleep. The time spent is kept out of stats.lastBusyNs.
    void linkPause();
    // Clears stats, counters and timings alike.
    void resetStats();
    // Cycle period (ns) at or below which para_fraction (0..1) of the measured
    // periods lie, as the upper edge of the histogram bin that holds it (the
    // longest period seen for the open-ended last bin); -1 when no period has
    // been measured.
    int64_t periodPercentileNs(double para_fraction) const;
    // The number of the cycle in progress, published by the cycle thread as
    // it takes the link for that cycle: 0 before the first cycle, n + 1 from
    // the start of cycle n + 1 (n cycles done) until the next one starts.
    // Any thread may read it without the link; a thread that then calls
    // transmitMutexLock() gets the link after that cycle at the earliest.
    uint64_t cycleRunning() const;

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
    void (*pauseHook)(void* para_ctx, int para_us); // null: usleep
    void* pauseContext;
    TransmitStats stats;

    // The hand-over between two cycles. lockWaiters and lockGeneration are
    // guarded by handOverMutex; the cycle thread waits on handOverCond
    // (monotonic clock) after a cycle while a thread is waiting.
    pthread_mutex_t handOverMutex;
    pthread_cond_t handOverCond;
    int lockWaiters;         // threads inside transmitMutexLock, not in yet
    uint64_t lockGeneration; // advanced each time one of them gets in
    int handOverWaitUs;      // bound of the wait, TRANSMIT_HANDOVER_WAIT_US; set before run()

private:
    std::atomic<uint64_t> runningCycle; // see cycleRunning()
};

// CRC-16/MODBUS, table driven (reflected polynomial 0xA001, initial 0xFFFF).
extern const unsigned char auchCRCHi[256];
extern const unsigned char auchCRCLo[256];
unsigned short DataCRC(unsigned char* puchMsg, unsigned short usDataLen);
// 1 when the last two of usDataLen bytes hold the CRC of the ones before them
// (low byte first); 0 otherwise, and always 0 for usDataLen of 2 or less.
unsigned char RecvCRC(unsigned char* puchMsg, unsigned short usDataLen);

// The cycle thread: dataInit, then transmitCycle for ever. args: the Transmit.
// It takes transmit_mutex without counting as a waiter.
void* transmitThread(void* args);

#endif
