// The link engine: frames, CRC, the three exchanges, the cycle thread and the
// frame diagnostics. See Transmit.h for the frame layout and the locking.
#include "Transmit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The standard Modbus CRC tables. For index i, auchCRCHi[i] is the low byte
// and auchCRCLo[i] the high byte of the reflected CRC-16 (0xA001) of i: the
// names follow the two registers of the byte-at-a-time algorithm below.
const unsigned char auchCRCHi[256] = {
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40,
};
const unsigned char auchCRCLo[256] = {
    0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2, 0xC6, 0x06, 0x07, 0xC7,
    0x05, 0xC5, 0xC4, 0x04, 0xCC, 0x0C, 0x0D, 0xCD, 0x0F, 0xCF, 0xCE, 0x0E,
    0x0A, 0xCA, 0xCB, 0x0B, 0xC9, 0x09, 0x08, 0xC8, 0xD8, 0x18, 0x19, 0xD9,
    0x1B, 0xDB, 0xDA, 0x1A, 0x1E, 0xDE, 0xDF, 0x1F, 0xDD, 0x1D, 0x1C, 0xDC,
    0x14, 0xD4, 0xD5, 0x15, 0xD7, 0x17, 0x16, 0xD6, 0xD2, 0x12, 0x13, 0xD3,
    0x11, 0xD1, 0xD0, 0x10, 0xF0, 0x30, 0x31, 0xF1, 0x33, 0xF3, 0xF2, 0x32,
    0x36, 0xF6, 0xF7, 0x37, 0xF5, 0x35, 0x34, 0xF4, 0x3C, 0xFC, 0xFD, 0x3D,
    0xFF, 0x3F, 0x3E, 0xFE, 0xFA, 0x3A, 0x3B, 0xFB, 0x39, 0xF9, 0xF8, 0x38,
    0x28, 0xE8, 0xE9, 0x29, 0xEB, 0x2B, 0x2A, 0xEA, 0xEE, 0x2E, 0x2F, 0xEF,
    0x2D, 0xED, 0xEC, 0x2C, 0xE4, 0x24, 0x25, 0xE5, 0x27, 0xE7, 0xE6, 0x26,
    0x22, 0xE2, 0xE3, 0x23, 0xE1, 0x21, 0x20, 0xE0, 0xA0, 0x60, 0x61, 0xA1,
    0x63, 0xA3, 0xA2, 0x62, 0x66, 0xA6, 0xA7, 0x67, 0xA5, 0x65, 0x64, 0xA4,
    0x6C, 0xAC, 0xAD, 0x6D, 0xAF, 0x6F, 0x6E, 0xAE, 0xAA, 0x6A, 0x6B, 0xAB,
    0x69, 0xA9, 0xA8, 0x68, 0x78, 0xB8, 0xB9, 0x79, 0xBB, 0x7B, 0x7A, 0xBA,
    0xBE, 0x7E, 0x7F, 0xBF, 0x7D, 0xBD, 0xBC, 0x7C, 0xB4, 0x74, 0x75, 0xB5,
    0x77, 0xB7, 0xB6, 0x76, 0x72, 0xB2, 0xB3, 0x73, 0xB1, 0x71, 0x70, 0xB0,
    0x50, 0x90, 0x91, 0x51, 0x93, 0x53, 0x52, 0x92, 0x96, 0x56, 0x57, 0x97,
    0x55, 0x95, 0x94, 0x54, 0x9C, 0x5C, 0x5D, 0x9D, 0x5F, 0x9F, 0x9E, 0x5E,
    0x5A, 0x9A, 0x9B, 0x5B, 0x99, 0x59, 0x58, 0x98, 0x88, 0x48, 0x49, 0x89,
    0x4B, 0x8B, 0x8A, 0x4A, 0x4E, 0x8E, 0x8F, 0x4F, 0x8D, 0x4D, 0x4C, 0x8C,
    0x44, 0x84, 0x85, 0x45, 0x87, 0x47, 0x46, 0x86, 0x82, 0x42, 0x43, 0x83,
    0x41, 0x81, 0x80, 0x40,
};

// The register is held as two bytes that start at 0xFF, and the tables give the effect of eight
// bit shifts in one step. For a message of the single byte 0xFF the index is 0, both table entries
// are 0 and the result is 0x00FF. A length of 0 reads nothing and returns 0xFFFF.
unsigned short DataCRC(unsigned char* puchMsg, unsigned short usDataLen)
{
    unsigned char uchCRCHi = 0xFF;
    unsigned char uchCRCLo = 0xFF;
    while (usDataLen--) {
        const unsigned uIndex = uchCRCHi ^ *puchMsg++;
        // uchCRCLo has to be used here before the next line replaces it: the old high half moves
        // down into the byte that meets the next message byte.
        uchCRCHi = static_cast<unsigned char>(uchCRCLo ^ auchCRCHi[uIndex]);
        uchCRCLo = auchCRCLo[uIndex];
    }
    // uchCRCHi ends up holding the low byte, the one that travels first.
    return static_cast<unsigned short>(uchCRCLo << 8 | uchCRCHi);
}

// Takes the last two bytes of the given length as the CRC and computes it over those before them:
// for 1024 bytes over 0 to 1021, compared with 1023 (high) and 1022 (low). Returns 1 for a match
// and 0 otherwise.
unsigned char RecvCRC(unsigned char* puchMsg, unsigned short usDataLen)
{
    // Two bytes or fewer hold no message, and the subtraction below would wrap for 0 and 1.
    if (usDataLen <= 2) {
        return 0;
    }
    const unsigned short crc = DataCRC(puchMsg, static_cast<unsigned short>(usDataLen - 2));
    if (puchMsg[usDataLen - 1] != static_cast<unsigned char>(crc >> 8)) {
        return 0;
    }
    if (puchMsg[usDataLen - 2] != static_cast<unsigned char>(crc & 0xFF)) {
        return 0;
    }
    return 1;
}

namespace {

const char* const kNoECatMainManagement = "\n Error is Recv Management Frame get ECatMain is failed";
const char* const kNoECatMainData = "\n Error is Recv Data Frame get ECatMain is failed";
const char* const kNoECatMainControl = "\n Error is Recv Control Frame get ECatMain is failed";

const char* const kControlLine = "\n-------------------- Recv From 0x81 Control Frame --------------------";
const char* const kManagementLine = "\n-------------------- Recv From 0x82 Manager Frame --------------------";
const char* const kDataLine = "\n-------------------- Recv From 0x83 Data Frame --------------------";
const char* const kSeparator =
    "          --------------------------------------------------------------------";

// The cycle figures are differences of two readings, so the clock has to be one that setting the
// system's time does not move.
int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Big-endian 16-bit field on the wire, written and read byte by byte.
void putBig16(uint8_t* para_at, uint16_t para_value)
{
    // 1014 is 0x03F6 and goes out as 0x03, 0xF6 on any host. Working by bytes also means that the
    // field needs no alignment.
    para_at[0] = static_cast<uint8_t>(para_value >> 8);
    para_at[1] = static_cast<uint8_t>(para_value & 0xFF);
}

uint16_t getBig16(const uint8_t* para_at)
{
    return static_cast<uint16_t>(para_at[0] << 8 | para_at[1]);
}

// A record's travelling length held to its section: a length outside the
// data model's range never moves a byte from or to outside the section.
int sectionLength(int para_length, int para_section)
{
    // With a section of 8 bytes, a length of 12 gives 8 and one of -3 gives 0. The negative case
    // matters because callers cast the result to size_t, where -3 would become a huge count.
    if (para_length < 0) {
        return 0;
    }
    return para_length > para_section ? para_section : para_length;
}

// Maps by value instead of casting, so a byte of 3 or more becomes OtherRetain and the enum holds
// none but its named modes.
ControlMode modeFromByte(uint8_t para_byte)
{
    switch (para_byte) {
    case 0:
        return ErrorRetain;
    case 1:
        return DeviceReset;
    case 2:
        return ECATReset;
    default:
        return OtherRetain;
    }
}

// Steps 1 to 4 of every request: the cleared buffer with head, type, number
// and heartbeat.
uint8_t* beginRequest(Transmit* para_t, uint8_t para_type, uint8_t para_number, int* para_len)
{
    // The buffer belongs to the Spi and is used again for each request. Clearing it puts zeros
    // wherever the caller writes nothing, and the CRC covers those bytes too. The heartbeat is
    // written here but advanced in finishRequest, so a request given up in between uses up no
    // value.
    uint8_t* buffer = para_t->spi->getTxBuffer();
    const int len = para_t->spi->getTxLength();
    memset(buffer, 0, static_cast<size_t>(len));
    buffer[FRAME_HEAD_OFFSET] = FRAME_HEAD_ONE;
    buffer[FRAME_HEAD_OFFSET + 1] = FRAME_HEAD_TWO;
    buffer[FRAME_TYPE_OFFSET] = para_type;
    buffer[FRAME_NUMBER_OFFSET] = para_number;
    putBig16(buffer + FRAME_HEART_OFFSET, para_t->heart);
    *para_len = len;
    return buffer;
}

// The last steps: CRC, one write transfer, heartbeat advanced.
void finishRequest(Transmit* para_t, uint8_t* para_buffer, int para_len, int para_kind)
{
    // Must come after the last change to the frame, since a byte written later would no longer
    // match the CRC.
    para_t->addCRCToTxBuffer(para_buffer, para_len);
    para_t->spi->singleWriteSpi(para_buffer, para_len);
    // The cast makes the 16-bit counter wrap from 65535 to 0, so consecutive requests differ in
    // their heartbeat even there.
    para_t->heart = static_cast<uint16_t>(para_t->heart + 1);
    para_t->stats.framesSent[para_kind]++;
}

// Steps 1 to 3 of every receive: cleared buffer and header record, one read.
uint8_t* beginReceive(Transmit* para_t, int* para_len)
{
    // Clearing the buffer and the header record first keeps the previous reply from being taken
    // for this one. Nothing is checked here: the caller tests the fields and then calls either
    // reject or accept.
    uint8_t* buffer = para_t->spi->getRxBuffer();
    const int len = para_t->spi->getRxLength();
    memset(buffer, 0, static_cast<size_t>(len));
    memset(&para_t->headInformation, 0, sizeof para_t->headInformation);
    para_t->spi->singleReadSpi(buffer, len);
    *para_len = len;
    return buffer;
}

// The one way out for a reply that fails a check: it is counted by kind of frame and by the check
// that failed. another_heart stays as it was, so the next reply is compared with the last accepted
// one.
int reject(Transmit* para_t, int para_kind, int para_check, const char* para_message)
{
    puts(para_message);
    para_t->stats.rejected[para_kind][para_check]++;
    return -1;
}

// Fills the header record that beginReceive cleared and makes the reply's heartbeat the one to
// compare the next reply with. To be called after the last check, because from then on the same
// heartbeat is rejected.
void accept(Transmit* para_t, const uint8_t* para_buffer, uint16_t para_heart, uint16_t para_length)
{
    para_t->another_heart = para_heart;
    para_t->headInformation.headNumberOne = para_buffer[FRAME_HEAD_OFFSET];
    para_t->headInformation.headNumberTwo = para_buffer[FRAME_HEAD_OFFSET + 1];
    para_t->headInformation.frameType = para_buffer[FRAME_TYPE_OFFSET];
    para_t->headInformation.frameNumber = para_buffer[FRAME_NUMBER_OFFSET];
    para_t->headInformation.anotherHeart = para_heart;
    para_t->headInformation.dataLength = para_length;
}

// The frame number is left out because its rule differs: data replies may carry a block number
// there, while the other two replies must carry FRAME_NUMBER_LAST.
bool headIs(const uint8_t* para_buffer, uint8_t para_type)
{
    return para_buffer[FRAME_HEAD_OFFSET] == FRAME_HEAD_ONE && para_buffer[FRAME_HEAD_OFFSET + 1] == FRAME_HEAD_TWO &&
           para_buffer[FRAME_TYPE_OFFSET] == para_type;
}

// Loops over the node table look at nodeAddress alone to skip an empty slot; type and status are
// overwritten so that nothing of the former node remains.
void emptyNode(NetNode* para_node)
{
    para_node->nodeAddress = 0xFFFF;
    para_node->nodeType = 0xFFFF;
    para_node->nodeStatus = 0xFFFF;
}

// The frame state as dataInit leaves it, without touching the station record.
void clearFrameState(Transmit* para_t)
{
    // Leaves heart, another_heart, stats and manageFrame.nodeLength alone, so a reset interrupts
    // neither the heartbeat sequences nor the figures.
    para_t->sendToControlFrame.controlMode = ErrorRetain;
    para_t->recvFromControlFrame.controlMode = ErrorRetain;
    para_t->manageFrame.nodeNumber = 0;
    para_t->manageFrame.aoLength = 0;
    para_t->manageFrame.aiLength = 0;
    for (int i = 0; i < NET_NODE_MAX; i++) {
        emptyNode(&para_t->manageFrame.netNode[i]);
    }
    memset(para_t->sendToDataFrame.aoBlock, 0, sizeof para_t->sendToDataFrame.aoBlock);
    para_t->sendToDataFrame.frameNumber = 0;
    memset(para_t->sendToDataFrame.frameAoNumber, 0, sizeof para_t->sendToDataFrame.frameAoNumber);
    memset(para_t->sendToDataFrame.frameAoLength, 0, sizeof para_t->sendToDataFrame.frameAoLength);
    memset(para_t->recvFromDataFrame.aoAiBlock, 0, sizeof para_t->recvFromDataFrame.aoAiBlock);
    para_t->recvFromDataFrame.frameNumber = 0;
    para_t->recvFromDataFrame.aoLength = 0;
    para_t->recvFromDataFrame.aiLength = 0;
    memset(&para_t->headInformation, 0, sizeof para_t->headInformation);
}

// The cycle thread's own way to the link: it does not count as a waiter.
void cycleLock(Transmit* para_t)
{
    pthread_mutex_lock(&para_t->transmit_mutex);
}

// The cycle thread lets go of the link between two cycles. A mutex promises
// no fairness: were the thread to lock again at once, it would nearly always
// win, and a thread waiting in transmitMutexLock could wait for many cycles
// (under SCHED_FIFO, for seconds). So when a thread is waiting, the cycle
// thread blocks (it must not spin: under SCHED_FIFO a waiter of lower
// priority has to run) until a waiter is in or all have gone, and for at most
// handOverWaitUs (TRANSMIT_HANDOVER_WAIT_US), so that a waiter that is not
// scheduled cannot stop the link. The next cycle's lock then waits until the
// host is done.
void cycleUnlock(Transmit* para_t)
{
    // Released before the wait below, because the threads it waits for need this very mutex to get
    // in.
    pthread_mutex_unlock(&para_t->transmit_mutex);
    pthread_mutex_lock(&para_t->handOverMutex);
    if (para_t->lockWaiters > 0) {
        // Read under handOverMutex, as transmitMutexLock changes it under the same mutex. A waiter
        // that got in before this point has already left the count and is not waited for again.
        const uint64_t generation = para_t->lockGeneration;
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The wait is split into whole seconds and a rest, because tv_nsec has to stay below
        // 1000000000. With tv_nsec at 999500000 and a wait of 1000 microseconds, nsec is
        // 1000500000: one second is carried and 500000 remains.
        const int64_t wait_ns = static_cast<int64_t>(para_t->handOverWaitUs) * 1000;
        const int64_t nsec = deadline.tv_nsec + wait_ns % 1000000000;
        deadline.tv_sec += static_cast<time_t>(wait_ns / 1000000000 + nsec / 1000000000);
        deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
        // Tested again after each wake-up, since a condition variable may wake without cause. The
        // count alone would not do: with two waiters, one getting in leaves lockWaiters at 1, but
        // the changed generation ends the wait.
        while (para_t->lockWaiters > 0 && para_t->lockGeneration == generation) {
            if (pthread_cond_timedwait(&para_t->handOverCond, &para_t->handOverMutex, &deadline) == ETIMEDOUT) {
                break;
            }
        }
    }
    pthread_mutex_unlock(&para_t->handOverMutex);
}

} // namespace

// --- object, reset, lock --------------------------------------------------------

Transmit::Transmit(Spi* para_spi, ECatMain* para_ecat_main)
    : spi(para_spi), eCatMain(para_ecat_main), heart(0), another_heart(0), testStepEnable(1), pauseHook(nullptr),
      pauseContext(nullptr), runningCycle(0)
{
    // Default attributes, so the mutex is not to be locked twice by one thread: whoever holds it
    // through transmitMutexLock must not call transmitCycle.
    pthread_mutex_init(&transmit_mutex, nullptr);
    pthread_mutex_init(&handOverMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // cycleUnlock reads its deadline from CLOCK_MONOTONIC. By default a condition variable
    // measures against the real-time clock, and the deadline would then mean a different moment.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&handOverCond, &attr);
    pthread_condattr_destroy(&attr);
    lockWaiters = 0;
    lockGeneration = 0;
    handOverWaitUs = TRANSMIT_HANDOVER_WAIT_US;
    // The frame state is cleared here too, so that a host that runs an
    // exchange before the cycle thread starts works on defined values; the
    // station record is left to dataInit.
    manageFrame.nodeLength = 0;
    // nodeLength is set separately above because clearFrameState does not cover it.
    clearFrameState(this);
    memset(&stats, 0, sizeof stats);
    // The station may be null and is tested wherever it is used. The Spi is used without a test,
    // so an exchange needs a valid one. Neither is released by this class.
    if (eCatMain) {
        eCatMain->getData()->another_heart = another_heart;
    }
}

// The cycle thread never ends, so there is nothing to stop or release here.
Transmit::~Transmit() {}

void Transmit::dataInit()
{
    sendToControlFrame.controlMode = ErrorRetain;
    recvFromControlFrame.controlMode = ErrorRetain;
    manageFrame.nodeNumber = 0;
    manageFrame.aoLength = 0;
    manageFrame.aiLength = 0;
    // The table has to be emptied before it is copied to the station below. Otherwise the station
    // would go on listing the nodes of the last management reply.
    for (int i = 0; i < NET_NODE_MAX; i++) {
        emptyNode(&manageFrame.netNode[i]);
    }
    if (eCatMain) {
        memcpy(eCatMain->getData()->netNode, manageFrame.netNode, sizeof manageFrame.netNode);
    }
    clearFrameState(this);
}

// A waiter counts itself, so that the cycle thread, at the end of its cycle,
// waits for it to get in (cycleUnlock).
void Transmit::transmitMutexLock()
{
    // The count goes up before the thread blocks, so the cycle thread can see it waiting.
    // handOverMutex is released before the wait for the link: a thread that already has the link
    // needs it a few lines on, and the two would block each other.
    pthread_mutex_lock(&handOverMutex);
    lockWaiters++;
    pthread_mutex_unlock(&handOverMutex);
    pthread_mutex_lock(&transmit_mutex);
    pthread_mutex_lock(&handOverMutex);
    // Runs with the link already held. The lower count and the new generation are what cycleUnlock
    // waits for, and the broadcast wakes it to look at them.
    lockWaiters--;
    lockGeneration++;
    pthread_cond_broadcast(&handOverCond);
    pthread_mutex_unlock(&handOverMutex);
}

void Transmit::transmitMutexUnLock()
{
    pthread_mutex_unlock(&transmit_mutex);
}

// --- byte order -----------------------------------------------------------------

int16_t Transmit::littleToBigEndian(int16_t para_value)
{
    // Host order to the link's big-endian order: a swap on a little-endian
    // controller, the value as it is on a big-endian one.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    // The swap works on the bit pattern, so the sign plays no part: 0x0011 becomes 0x1100, and -2
    // (0xFFFE) becomes 0xFEFF, which reads as -257 until it is swapped back.
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(para_value)));
#endif
}

uint64_t Transmit::littleToBigEndian(uint64_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    // All eight bytes change places: 0x0102030405060708 becomes 0x0807060504030201. The argument's
    // type chooses the overload, so a field's declared width decides how many bytes are swapped.
    return __builtin_bswap64(para_value);
#endif
}

int16_t Transmit::bigToLittleEndian(int16_t para_value)
{
    // The link's big-endian order to host order.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(para_value)));
#endif
}

// Needed beside the signed and the 64-bit forms: a uint16_t argument converts equally well to
// either, and without this overload the call would be ambiguous.
uint16_t Transmit::bigToLittleEndian(uint16_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return __builtin_bswap16(para_value);
#endif
}

uint64_t Transmit::bigToLittleEndian(uint64_t para_value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return para_value;
#else
    return __builtin_bswap64(para_value);
#endif
}

// --- CRC on frames ----------------------------------------------------------------

int Transmit::addCRCToTxBuffer(unsigned char* para_tx_buffer, int para_tx_len)
{
    // The CRC always sits at 1022..1023, low byte first. A length below 2
    // (never passed by the link) covers no byte.
    const unsigned short covered = static_cast<unsigned short>(para_tx_len < 2 ? 0 : para_tx_len - 2);
    // The span covered follows the length, but the place of the CRC is fixed. RecvCRC looks for it
    // in the last two bytes of the length, so the two agree for a frame of 1024 bytes.
    const unsigned short crc = DataCRC(para_tx_buffer, covered);
    para_tx_buffer[FRAME_CRC_OFFSET] = static_cast<unsigned char>(crc & 0xFF);
    para_tx_buffer[FRAME_CRC_OFFSET + 1] = static_cast<unsigned char>(crc >> 8);
    return 1;
}

unsigned char Transmit::checkCRCFromRxBuffer(unsigned char* para_rx_buffer, int para_rx_len)
{
    // The check takes a 16-bit length, which the 1024 bytes of a frame fit.
    return RecvCRC(para_rx_buffer, static_cast<unsigned short>(para_rx_len));
}

// --- diagnostics printout -----------------------------------------------------------

void Transmit::printRecvInformation()
{
    // Everything below depends on headInformation, which is filled for an accepted reply only.
    // After a rejected one the header lines show zeros.
    const uint8_t type = headInformation.frameType;
    const char* type_line = nullptr;
    if (type == FRAME_TYPE_CONTROL_REPLY) {
        type_line = kControlLine;
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        type_line = kManagementLine;
    } else if (type == FRAME_TYPE_DATA_REPLY) {
        type_line = kDataLine;
    }

    puts("\n============================== Print Frame Information ==============================");
    if (type_line) {
        puts(type_line);
    }
    printf("----------Recv Head Number is : 0x%02x\t0x%02x\n", static_cast<unsigned>(headInformation.headNumberOne),
           static_cast<unsigned>(headInformation.headNumberTwo));
    printf("----------Recv Frame Type is : 0x%02x\n", static_cast<unsigned>(headInformation.frameType));
    printf("----------Recv Frame Number is : 0x%02x\n", static_cast<unsigned>(headInformation.frameNumber));
    printf("----------Recv Another HeartBeat is : %d\n", static_cast<int>(headInformation.anotherHeart));
    printf("----------Recv Data Length is : %d\n", static_cast<int>(headInformation.dataLength));
    puts("----------Data Information is : ");

    if (type == FRAME_TYPE_CONTROL_REPLY) {
        switch (recvFromControlFrame.controlMode) {
        case ErrorRetain:
            puts("          ----------Control Mode is : ErrorRetain");
            break;
        case DeviceReset:
            puts("          ----------Control Mode is : DeviceReset");
            break;
        case ECATReset:
            puts("          ----------Control Mode is : ECATReset");
            break;
        default:
            puts("          ----------Control Mode is : OtherRetain");
            break;
        }
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        printf("          ----------NetWork Node Number is : %d\n", static_cast<int>(manageFrame.nodeNumber));
        printf("          ----------NetWork AO Length is : %d\n", static_cast<int>(manageFrame.aoLength));
        printf("          ----------NetWork AI Length is : %d\n", static_cast<int>(manageFrame.aiLength));
        puts("          ----------NetWork Node Information : ");
        for (int i = 0; i < NET_NODE_MAX; i++) {
            // This branch prints the table as the reply brought it, in host order, while the data
            // branch below walks the station's copy.
            const NetNode& node = manageFrame.netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            printf("                    ----------Node Address is : 0x%04x\n", static_cast<unsigned>(node.nodeAddress));
            printf("                    ----------Node Type is : 0x%04x\n", static_cast<unsigned>(node.nodeType));
            printf("                    ----------Node Status is : 0x%04x\n\n\n", static_cast<unsigned>(node.nodeStatus));
        }
    } else if (type == FRAME_TYPE_DATA_REPLY && eCatMain) {
        // The values come from the station's records, not from the frame just received.
        // recvDataFrame prints before getRecvDataFrame unpacks the blocks, so these are the values
        // of the last unpacking.
        const sECatData* data = eCatMain->getData();
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = data->netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            if (node.nodeType == NODE_TYPE_EAU) {
                const sEAU* eau = eCatMain->getEAUByAddress(node.nodeAddress);
                if (!eau) {
                    continue;
                }
                const sEAUAI& ai = eau->recvFromAi;
                printf("          ----------para_eau_node->recvFromAo.rtc_ms_conut : %ld\n",
                       static_cast<long>(static_cast<int64_t>(eau->recvFromAo.rtc_ms_conut)));
                puts(kSeparator);
                printf("          ----------para_eau_node->recvFromAi.active_power : %d\n", static_cast<int>(ai.active_power));
                printf("          ----------para_eau_node->recvFromAi.reactive_power : %d\n",
                       static_cast<int>(ai.reactive_power));
                printf("          ----------para_eau_node->recvFromAi.frequency : %d\n", static_cast<int>(ai.frequency));
                printf("          ----------para_eau_node->recvFromAi.transient_voltage : %d\n",
                       static_cast<int>(ai.transient_voltage));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_a : %d\n",
                       static_cast<int>(ai.effective_voltage_a));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_b : %d\n",
                       static_cast<int>(ai.effective_voltage_b));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_c : %d\n",
                       static_cast<int>(ai.effective_voltage_c));
                printf("          ----------para_eau_node->recvFromAi.status : 0x%x\n\n\n",
                       static_cast<unsigned>(ai.status.value));
            } else if (node.nodeType == NODE_TYPE_CCU) {
                const sCCU* ccu = eCatMain->getCCUByAddress(node.nodeAddress);
                if (!ccu) {
                    continue;
                }
                for (int j = 0; j < CCU_PCS_NUMBER; j++) {
                    const sPCSAO& ao = ccu->recvFromAo.pcs[j];
                    const sPCSAI& ai = ccu->recvFromAi.pcs[j];
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].active_power_settings : %d\n", j,
                           static_cast<int>(ao.active_power_settings));
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].reactive_power_settings : %d\n", j,
                           static_cast<int>(ao.reactive_power_settings));
                    puts(kSeparator);
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].active_power : %d\n", j,
                           static_cast<int>(ai.active_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].reactive_power : %d\n", j,
                           static_cast<int>(ai.reactive_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].status : %d\n", j,
                           static_cast<int>(ai.status));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_chargable_power : %d\n", j,
                           static_cast<int>(ai.max_chargable_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_dischargable_power : %d\n\n\n", j,
                           static_cast<int>(ai.max_dischargable_power));
                }
            }
        }
    }

    if (type_line) {
        puts(type_line);
    }
    puts("\n==============================  End  Frame Information ==============================");
}

// --- control exchange ---------------------------------------------------------------

void Transmit::setControlFrame(ControlMode para_mode)
{
    // Only stores the mode. Whether it may go out is decided in sendControlFrame.
    sendToControlFrame.controlMode = para_mode;
}

int Transmit::getControlFrame()
{
    if (!eCatMain) {
        puts(kNoECatMainControl);
        return -1;
    }
    // Passes on the heartbeat as it stands, so another_heart has to be updated before this call.
    eCatMain->getData()->another_heart = another_heart;
    return 1;
}

int Transmit::sendControlFrame()
{
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_CONTROL, FRAME_NUMBER_LAST, &len);
    putBig16(buffer + FRAME_LENGTH_OFFSET, 1);
    // Only the two reset commands can be sent; anything else leaves the
    // half-built frame in the buffer and nothing goes on the wire.
    if (sendToControlFrame.controlMode != DeviceReset && sendToControlFrame.controlMode != ECATReset) {
        // Leaves before finishRequest, so neither the heartbeat nor the count of sent frames
        // moves.
        return -1;
    }
    buffer[CONTROL_MODE_OFFSET] = static_cast<uint8_t>(sendToControlFrame.controlMode);
    finishRequest(this, buffer, len, STAT_CONTROL);
    return 1;
}

int Transmit::recvControlFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, &len);
    if (!headIs(buffer, FRAME_TYPE_CONTROL_REPLY) || buffer[FRAME_NUMBER_OFFSET] != FRAME_NUMBER_LAST) {
        return reject(this, STAT_CONTROL, STAT_HEAD, "\nError is Recv Control Frame Head Information is failed");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
    // A far end that has stopped repeats its last frame, and an unchanged heartbeat shows it.
    // another_heart starts at 0, so a first reply that carries 0 is rejected as well.
    if (current_heart == another_heart) {
        return reject(this, STAT_CONTROL, STAT_HEARTBEAT, "\nError is Recv Control Frame Another Heart is not change");
    }
    // The control reply is the one frame whose length travels low byte first.
    const uint16_t current_length =
        static_cast<uint16_t>(buffer[FRAME_LENGTH_OFFSET + 1] << 8 | buffer[FRAME_LENGTH_OFFSET]);
    if (current_length != 1) {
        return reject(this, STAT_CONTROL, STAT_LENGTH, "\nError is Recv Control Frame Another Data Length is not 1");
    }
    // Kept in a local until the CRC has been checked: a rejected reply leaves recvFromControlFrame
    // with the mode of the last accepted one.
    const ControlMode current_mode = modeFromByte(buffer[CONTROL_MODE_OFFSET]);
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_CONTROL, STAT_CRC, "\nError is Recv Control Frame CRC Data is not Right");
    }
    recvFromControlFrame.controlMode = current_mode;
    // Set ahead of accept, which sets it again, because getControlFrame passes it to the station
    // on the next line.
    another_heart = current_heart;
    getControlFrame();
    accept(this, buffer, current_heart, 1);
    stats.framesAccepted[STAT_CONTROL]++;
    return 1;
}

void Transmit::autoControlFrame(ControlMode para_mode)
{
    // Takes no lock, so a thread beside the cycle's has to hold the link through transmitMutexLock
    // for the whole call. Otherwise both would work in the same buffers and heartbeats.
    setControlFrame(para_mode);
    sendControlFrame();
    recvControlFrame();
    printRecvInformation();
}

// --- management exchange --------------------------------------------------------------

// The management request carries no payload.
void Transmit::setManagementFrame() {}

int Transmit::getManagementFrame()
{
    if (!eCatMain) {
        puts(kNoECatMainManagement);
        return -1;
    }
    sECatData* data = eCatMain->getData();
    data->another_heart = another_heart;
    // The whole table is copied, emptied slots included, so a node missing from the reply
    // disappears from the station's table as well.
    memcpy(data->netNode, manageFrame.netNode, sizeof manageFrame.netNode);
    return 1;
}

void Transmit::sendManagementFrame()
{
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_MANAGEMENT, FRAME_NUMBER_LAST, &len);
    // A length of 0 is stated, but the frame is still sent at full size with zeros for its
    // payload.
    putBig16(buffer + FRAME_LENGTH_OFFSET, 0);
    finishRequest(this, buffer, len, STAT_MANAGEMENT);
}

int Transmit::recvManagementFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, &len);
    // No field of manageFrame changes before the last check has passed, so a rejected reply leaves
    // the former node table in force.
    if (!headIs(buffer, FRAME_TYPE_MANAGEMENT_REPLY) || buffer[FRAME_NUMBER_OFFSET] != FRAME_NUMBER_LAST) {
        return reject(this, STAT_MANAGEMENT, STAT_HEAD, "\nError is Recv Management Frame Head Infromation is failed");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
    if (current_heart == another_heart) {
        return reject(this, STAT_MANAGEMENT, STAT_HEARTBEAT,
                      "\nError is Recv Management Frame Another Heart is not change");
    }
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_MANAGEMENT, STAT_CRC, "/nError is Recv Management Frame CRC Data is not Right");
    }

    // L counts the two length words and the entries; a length below 2 holds
    // no entry at all.
    const uint16_t current_length = getBig16(buffer + FRAME_LENGTH_OFFSET);
    manageFrame.nodeLength = static_cast<uint16_t>(current_length < 2 ? 0 : current_length - 2);
    // The division rounds down, so an entry that is cut short at the end is not counted.
    manageFrame.nodeNumber = static_cast<uint16_t>(manageFrame.nodeLength / MANAGE_NODE_SIZE);
    manageFrame.aoLength = getBig16(buffer + MANAGE_AO_LENGTH_OFFSET);
    manageFrame.aiLength = getBig16(buffer + MANAGE_AI_LENGTH_OFFSET);

    // The reply is the whole node table: listed entries first, every slot
    // above its count emptied, so a node that has left the network is no
    // longer served. nodeNumber keeps the full count even beyond 128.
    const int listed = manageFrame.nodeNumber < NET_NODE_MAX ? manageFrame.nodeNumber : NET_NODE_MAX;
    for (int k = 0; k < NET_NODE_MAX; k++) {
        NetNode* node = &manageFrame.netNode[k];
        if (k < listed) {
            // Entry k lies k entry sizes behind the first and holds three big-endian words:
            // address, type, status.
            const uint8_t* entry = buffer + MANAGE_NODE_OFFSET + MANAGE_NODE_SIZE * k;
            node->nodeAddress = getBig16(entry);
            node->nodeType = getBig16(entry + 2);
            node->nodeStatus = getBig16(entry + 4);
        } else {
            emptyNode(node);
        }
    }

    // The data exchange takes the boundary between AO and AI from these two values, so they have
    // to come from the same reply as the node table it walks.
    recvFromDataFrame.aoLength = manageFrame.aoLength;
    recvFromDataFrame.aiLength = manageFrame.aiLength;
    another_heart = current_heart;
    // This is the highest block number, not a count: 600 bytes of AO and 900 of AI make 1500, and
    // 1500 / 1014 = 1, so blocks 0 and 1 are expected.
    recvFromDataFrame.frameNumber =
        static_cast<uint8_t>((manageFrame.aoLength + manageFrame.aiLength) / DATA_BLOCK_LENGTH);

    getManagementFrame();
    accept(this, buffer, current_heart, static_cast<uint16_t>(current_length + 4));
    stats.framesAccepted[STAT_MANAGEMENT]++;
    return 1;
}

void Transmit::autoManagementFrame()
{
    // The outcome of the receive is not passed on. It can be seen in the rejection and acceptance
    // counts and in the printout.
    sendManagementFrame();
    linkPause();
    recvManagementFrame();
    printRecvInformation();
}

// --- process data: byte order of the sections -------------------------------------------

void Transmit::eauLittleToBigEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau)
{
    // Writes the converted field and nothing else, so the caller passes a full copy of the source
    // as the destination. The other bytes of the section then go out as the record holds them.
    para_dest_eau->sendToAo.rtc_ms_conut = littleToBigEndian(para_src_eau->sendToAo.rtc_ms_conut);
}

void Transmit::ccuLittleToBigEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu)
{
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        para_dest_ccu->sendToAo.pcs[k].active_power_settings =
            littleToBigEndian(para_src_ccu->sendToAo.pcs[k].active_power_settings);
        para_dest_ccu->sendToAo.pcs[k].reactive_power_settings =
            littleToBigEndian(para_src_ccu->sendToAo.pcs[k].reactive_power_settings);
    }
}

// Swapping twice restores a value, so getRecvDataFrame uses this in both directions: first to
// bring a record's values into wire order, then to bring the merged copy back into host order.
void Transmit::eauBigToLittleEndianConversion(sEAU* para_dest_eau, sEAU* para_src_eau)
{
    para_dest_eau->recvFromAo.rtc_ms_conut = bigToLittleEndian(para_src_eau->recvFromAo.rtc_ms_conut);
    sEAUAI& dest = para_dest_eau->recvFromAi;
    const sEAUAI& src = para_src_eau->recvFromAi;
    dest.active_power = bigToLittleEndian(src.active_power);
    dest.reactive_power = bigToLittleEndian(src.reactive_power);
    dest.frequency = bigToLittleEndian(src.frequency);
    dest.transient_voltage = bigToLittleEndian(src.transient_voltage);
    dest.effective_voltage_a = bigToLittleEndian(src.effective_voltage_a);
    dest.effective_voltage_b = bigToLittleEndian(src.effective_voltage_b);
    dest.effective_voltage_c = bigToLittleEndian(src.effective_voltage_c);
    dest.status.value = bigToLittleEndian(src.status.value);
}

void Transmit::ccuBigToLittleEndianConversion(sCCU* para_dest_ccu, sCCU* para_src_ccu)
{
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        sPCSAO& ao = para_dest_ccu->recvFromAo.pcs[k];
        const sPCSAO& src_ao = para_src_ccu->recvFromAo.pcs[k];
        ao.active_power_settings = bigToLittleEndian(src_ao.active_power_settings);
        ao.reactive_power_settings = bigToLittleEndian(src_ao.reactive_power_settings);
        sPCSAI& ai = para_dest_ccu->recvFromAi.pcs[k];
        const sPCSAI& src_ai = para_src_ccu->recvFromAi.pcs[k];
        ai.active_power = bigToLittleEndian(src_ai.active_power);
        ai.reactive_power = bigToLittleEndian(src_ai.reactive_power);
        ai.status = bigToLittleEndian(src_ai.status);
        ai.max_chargable_power = src_ai.max_chargable_power;
        ai.max_dischargable_power = src_ai.max_dischargable_power;
    }
}

// --- data frame packing -------------------------------------------------------------------

int Transmit::setSendDataFrame()
{
    // Cleared before the station is tested: without a station, frameNumber is 0 and block 0 has
    // length 0, so the data exchange still sends one well-defined, empty frame.
    memset(sendToDataFrame.aoBlock, 0, sizeof sendToDataFrame.aoBlock);
    memset(sendToDataFrame.frameAoNumber, 0, sizeof sendToDataFrame.frameAoNumber);
    memset(sendToDataFrame.frameAoLength, 0, sizeof sendToDataFrame.frameAoLength);
    sendToDataFrame.frameNumber = 0;
    if (!eCatMain) {
        puts(kNoECatMainManagement);
        return -1;
    }

    NetNode* table = eCatMain->getData()->netNode;
    // Slot order decides where a node's bytes lie: the sections follow one another with no address
    // in between, so the order of the table is part of the frame's meaning.
    for (int i = 0; i < NET_NODE_MAX; i++) {
        NetNode* node = &table[i];
        if (node->nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        sEAU* eau = nullptr;
        sCCU* ccu = nullptr;
        if (node->nodeType == NODE_TYPE_EAU) {
            eau = eCatMain->getEAUByAddress(node->nodeAddress);
        } else if (node->nodeType == NODE_TYPE_CCU) {
            ccu = eCatMain->getCCUByAddress(node->nodeAddress);
        }
        // Reached with both pointers null for an unknown node type or an address without a record.
        // Such a node adds no bytes, and the next one takes its place.
        if (!eau && !ccu) {
            continue;
        }
        node->nodeStatus = eau ? eau->status : ccu->status;

        // Lengths beyond the section are held to it: no byte from outside
        // sendToAo ever goes out.
        const int n = eau ? sectionLength(eau->aoLength, EAU_AO_SIZE) : sectionLength(ccu->aoLength, CCU_AO_SIZE);
        // A node never straddles two blocks; one that fills a block to the
        // last byte stays in it.
        if (sendToDataFrame.frameAoLength[sendToDataFrame.frameNumber] + n > DATA_BLOCK_LENGTH) {
            // With 1000 bytes used and a node of 20, the sum of 1020 is above 1014: the node
            // starts the next block and the last 14 bytes of this one stay zero. With 994 used it
            // would fit exactly.
            sendToDataFrame.frameNumber++;
        }
        const uint8_t k = sendToDataFrame.frameNumber;
        uint8_t* at = sendToDataFrame.aoBlock[k] + sendToDataFrame.frameAoLength[k];
        if (eau) {
            // Converted in a copy, because the record has to stay in host order for the host and
            // for the next cycle.
            sEAU current_eau = *eau;
            eauLittleToBigEndianConversion(&current_eau, eau);
            memcpy(at, &current_eau.sendToAo, static_cast<size_t>(n));
        } else {
            sCCU current_ccu = *ccu;
            ccuLittleToBigEndianConversion(&current_ccu, ccu);
            memcpy(at, &current_ccu.sendToAo, static_cast<size_t>(n));
        }
        sendToDataFrame.frameAoNumber[k]++;
        // Advancing the length by n is what places the next node directly behind this one. It is
        // also the length that sendDataFrame states in the frame.
        sendToDataFrame.frameAoLength[k] = static_cast<uint16_t>(sendToDataFrame.frameAoLength[k] + n);
    }
    return 1;
}

// --- data frame unpacking -----------------------------------------------------------------

int Transmit::getRecvDataFrame()
{
    if (!eCatMain) {
        puts(kNoECatMainData);
        return -1;
    }
    sECatData* data = eCatMain->getData();
    data->another_heart = another_heart;

    // The blocks read as one contiguous area: AO readback from byte 0, AI
    // from byte aoLength; nodes run on across block boundaries.
    const uint8_t* area = &recvFromDataFrame.aoAiBlock[0][0];
    const uint16_t para_ao_length = recvFromDataFrame.aoLength;
    const uint16_t para_ai_length = recvFromDataFrame.aiLength;
    const uint8_t* ao_area = area;
    // With an AO length of 1200 and blocks of 1014 bytes, the AI part begins at byte 186 of block
    // 1.
    const uint8_t* ai_area = area + para_ao_length;
    // Two separate positions, one in each part, since a node has a piece in both. They advance by
    // the lengths held to the sections, so the lengths in the records decide where the next node
    // is read.
    uint16_t para_ao_index = 0;
    uint16_t para_ai_index = 0;

    for (int i = 0; i < NET_NODE_MAX; i++) {
        const NetNode& node = data->netNode[i];
        if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        if (node.nodeType == NODE_TYPE_EAU) {
            sEAU* eau = eCatMain->getEAUByAddress(node.nodeAddress);
            if (!eau) {
                continue;
            }
            eau->status = node.nodeStatus;
            // Held to the section, so that the copies below stay inside the sections of
            // current_eau.
            const int ao = sectionLength(eau->aoLength, EAU_AO_SIZE);
            const int ai = sectionLength(eau->aiLength, EAU_AI_SIZE);
            // The copy's sections start as the record's own values in wire
            // order, so a byte no received byte reaches comes back unchanged.
            sEAU current_eau = *eau;
            eauBigToLittleEndianConversion(&current_eau, eau);
            memcpy(&current_eau.recvFromAo, ao_area + para_ao_index, static_cast<size_t>(ao));
            memcpy(&current_eau.recvFromAi, ai_area + para_ai_index, static_cast<size_t>(ai));
            para_ao_index = static_cast<uint16_t>(para_ao_index + ao);
            para_ai_index = static_cast<uint16_t>(para_ai_index + ai);
            // The record is written in this one step, from a copy that already holds the received
            // bytes over the record's former values.
            eauBigToLittleEndianConversion(eau, &current_eau);
            if (para_ao_index > para_ao_length) {
                puts("\nError is getRecvDataFrame  EAU_NODE para_ao_index bigger than para_ao_length");
            }
            if (para_ai_index > para_ai_length) {
                puts("\nErros is getRecvDataFrame  EAU_NODE para_ai_index bigger than para_ai_length");
            }
        } else if (node.nodeType == NODE_TYPE_CCU) {
            sCCU* ccu = eCatMain->getCCUByAddress(node.nodeAddress);
            if (!ccu) {
                continue;
            }
            ccu->status = node.nodeStatus;
            const int ao = sectionLength(ccu->aoLength, CCU_AO_SIZE);
            const int ai = sectionLength(ccu->aiLength, CCU_AI_SIZE);
            // Works as for the EAU above: the copy is brought into wire order, overlaid with the
            // received bytes and converted back into the record.
            sCCU current_ccu = *ccu;
            ccuBigToLittleEndianConversion(&current_ccu, ccu);
            memcpy(&current_ccu.recvFromAo, ao_area + para_ao_index, static_cast<size_t>(ao));
            memcpy(&current_ccu.recvFromAi, ai_area + para_ai_index, static_cast<size_t>(ai));
            para_ao_index = static_cast<uint16_t>(para_ao_index + ao);
            para_ai_index = static_cast<uint16_t>(para_ai_index + ai);
            ccuBigToLittleEndianConversion(ccu, &current_ccu);
            if (para_ao_index > para_ao_length) {
                puts("\nError is getRecvDataFrame  CCU_NODE para_ao_index bigger than para_ao_length");
            }
            if (para_ai_index > para_ai_length) {
                puts("\nErros is getRecvDataFrame  CCU_NODE para_ai_index bigger than para_ai_length");
            }
        }
    }
    return 1;
}

// --- data frame exchange --------------------------------------------------------------------

void Transmit::sendDataFrame(uint8_t para_frame_number, uint8_t para_end_number)
{
    // para_frame_number chooses the block, while para_end_number is what the frame carries as its
    // number. They differ for the last block, which travels under FRAME_NUMBER_LAST.
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_DATA, para_end_number, &len);
    const uint16_t length = sendToDataFrame.frameAoLength[para_frame_number];
    putBig16(buffer + FRAME_LENGTH_OFFSET, length);
    // The packing never fills a block beyond 1014 bytes; the copy stays
    // inside the payload whatever the count says.
    const size_t copied = length > DATA_BLOCK_LENGTH ? DATA_BLOCK_LENGTH : length;
    memcpy(buffer + FRAME_PAYLOAD_OFFSET, sendToDataFrame.aoBlock[para_frame_number], copied);
    finishRequest(this, buffer, len, STAT_DATA);
}

int Transmit::recvDataFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, &len);
    if (!headIs(buffer, FRAME_TYPE_DATA_REPLY)) {
        return reject(this, STAT_DATA, STAT_HEAD, "\nError is Recv Data Frame Head Infromation is failed");
    }
    const uint8_t current_number = buffer[FRAME_NUMBER_OFFSET];
    // The limit comes from the last accepted management reply. After a reset it is 0, so a reply
    // that carries a number above 0 is rejected until a management reply has announced more
    // blocks.
    if (current_number != FRAME_NUMBER_LAST && current_number > recvFromDataFrame.frameNumber) {
        return reject(this, STAT_DATA, STAT_FRAME_NUMBER, "\nError is Recv Data Frame Frame Number is over");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
    if (current_heart == another_heart) {
        return reject(this, STAT_DATA, STAT_HEARTBEAT, "\nError is Recv Data Frame Another Number is not change");
    }
    // Each data reply has to state a full payload, the last block included, even where fewer bytes
    // carry data.
    if (getBig16(buffer + FRAME_LENGTH_OFFSET) != DATA_BLOCK_LENGTH) {
        return reject(this, STAT_DATA, STAT_LENGTH, "\nError is Recv Data Frame Data Length is not 1014");
    }
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_DATA, STAT_CRC, "\nErros is Recv Data Frame CRC Data is not Right");
    }
    // The marker for the last frame holds no block number, so it stands for the highest block
    // expected: with frameNumber 2 the payload goes to block 2.
    const uint8_t block = current_number == FRAME_NUMBER_LAST ? recvFromDataFrame.frameNumber : current_number;
    // The only place where a received block changes between resets. A rejected reply leaves the
    // block with its former bytes.
    memcpy(recvFromDataFrame.aoAiBlock[block], buffer + FRAME_PAYLOAD_OFFSET, DATA_BLOCK_LENGTH);
    accept(this, buffer, current_heart, DATA_BLOCK_LENGTH);
    stats.framesAccepted[STAT_DATA]++;
    printRecvInformation();
    return 1;
}

void Transmit::autoDataFrame()
{
    setSendDataFrame();
    // Both values are highest block numbers, so the loop runs once more than the larger of them.
    // With 0 to send and 2 to receive it makes three rounds, and the second and third only
    // receive.
    const uint8_t current_frame_num_max = sendToDataFrame.frameNumber > recvFromDataFrame.frameNumber
                                              ? sendToDataFrame.frameNumber
                                              : recvFromDataFrame.frameNumber;
    for (int i = 0; i <= current_frame_num_max; i++) {
        // With a highest block of 2, rounds 0 and 1 send under their own numbers and round 2 sends
        // under the marker, which tells the far end that the set is complete.
        if (i < sendToDataFrame.frameNumber) {
            sendDataFrame(static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        } else if (i == sendToDataFrame.frameNumber) {
            sendDataFrame(static_cast<uint8_t>(i), FRAME_NUMBER_LAST);
        }
        linkPause();
        if (i <= recvFromDataFrame.frameNumber) {
            recvDataFrame();
        }
    }
    // Runs once after the last round, because a node's bytes may cross from one block into the
    // next. It also runs when a reply was rejected, and then unpacks that block's former bytes.
    getRecvDataFrame();
}

// --- cycle thread ---------------------------------------------------------------------------

void* transmitThread(void* args)
{
    Transmit* t = static_cast<Transmit*>(args);
    // A host thread may already be using the link: the reset takes the mutex.
    cycleLock(t);
    // Empties the station's node table, so the nodes are served again once the first management
    // reply of the loop below has been accepted.
    t->dataInit();
    cycleUnlock(t);
    for (;;) {
        // From one cycle into the next: a thread waiting in transmitMutexLock
        // gets the link between the two (cycleUnlock), none gets it inside one.
        t->transmitCycle();
    }
    return nullptr;
}

// The thread works on this object and does not end, so the object has to live as long as the
// program. Each call starts another thread; a failed start is only printed.
void Transmit::run()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, transmitThread, this) != 0) {
        puts("\nError is Transmit run pthread_create is failed");
    }
}

void Transmit::test()
{
    if (!eCatMain) {
        return;
    }
    sECatData* data = eCatMain->getData();
    // Without a first CCU in the station there is nothing to fill in.
    if (data->ccuIndex == 0 || !data->ccuArray[0]) {
        return;
    }
    sCCU* ccu = data->ccuArray[0];
    ccu->cfg.address = 0x00E9;
    // Set-point patterns 17 + 8738 k: 0x0011, 0x2233, ... 0xEEFF.
    for (int k = 0; k < 2 * CCU_PCS_NUMBER; k++) {
        // Computed unsigned and then cast, because the upper patterns do not fit a positive
        // int16_t: 0xEEFF is stored as -4353.
        const int16_t pattern = static_cast<int16_t>(static_cast<uint16_t>(0x0011 + 0x2222 * k));
        // Even k fills the active and odd k the reactive set point of PCS k / 2: k = 3 puts 0x6677
        // into the reactive power of PCS 1.
        if (k % 2 == 0) {
            ccu->sendToAo.pcs[k / 2].active_power_settings = pattern;
        } else {
            ccu->sendToAo.pcs[k / 2].reactive_power_settings = pattern;
        }
    }
}

void Transmit::transmitCycle()
{
    // Held over the whole cycle, pauses included, so another thread's exchange cannot fall between
    // a request and its reply.
    cycleLock(this);
    // cycles counts the finished cycles, so the one now running has the next number: the first is
    // 1. Between two cycles the value stays that of the last one started.
    runningCycle.store(stats.cycles + 1, std::memory_order_release);
    const int64_t start = nowNs();
    // A period runs from one cycle's start to the next, so the first cycle, which finds 0 here,
    // has none. This is why periods stays behind the count of cycles.
    if (stats.cycleStartNs != 0) {
        const int64_t period = start - stats.cycleStartNs;
        stats.lastPeriodNs = period;
        // The test for the first period is needed because minPeriodNs starts at 0, which no real
        // period would undercut.
        if (stats.periods == 0 || period < stats.minPeriodNs) {
            stats.minPeriodNs = period;
        }
        if (period > stats.maxPeriodNs) {
            stats.maxPeriodNs = period;
        }
        int64_t bin = period / STAT_HISTOGRAM_BIN_NS;
        if (bin < 0) {
            // The end bins take what lies outside the range, so each period lands in some bin and
            // the bins add up to periods.
            bin = 0;
        } else if (bin >= STAT_HISTOGRAM_BINS) {
            bin = STAT_HISTOGRAM_BINS - 1;
        }
        stats.periodHistogram[bin]++;
        stats.periods++;
    }
    stats.cycleStartNs = start;
    // Set to 0 for each cycle, since linkPause adds to it and the busy time below subtracts the
    // sum.
    stats.cyclePauseNs = 0;

    // Comes before the data exchange, which depends on the node table, the AO and AI lengths and
    // the block count that the reply brings.
    autoManagementFrame();
    linkPause();
    if (testStepEnable) {
        // Placed before the data exchange, so the set points it writes are packed in this same
        // cycle. They replace what the host had stored there for as long as the test step is
        // enabled.
        test();
    }
    autoDataFrame();
    linkPause();

    // The time spent at work: a cycle of 50 ms with 30 ms of pauses counts as 20 ms.
    stats.lastBusyNs = nowNs() - start - stats.cyclePauseNs;
    stats.cycles++;
    cycleUnlock(this);
}

// Reads the number without taking the link, so the caller need not wait for the cycle it asks
// about.
uint64_t Transmit::cycleRunning() const
{
    return runningCycle.load(std::memory_order_acquire);
}

// Any value other than 0 is stored as 1. transmitCycle looks at it once per cycle, so a change
// made after that point acts from the next cycle on.
void Transmit::setTestStep(int para_enable)
{
    testStepEnable = para_enable ? 1 : 0;
}

// The pause is measured, not assumed, because usleep may sleep longer than asked and a hook may
// take any time. The lock stays held meanwhile when the pause is part of a cycle.
void Transmit::linkPause()
{
    const int64_t start = nowNs();
    if (pauseHook) {
        pauseHook(pauseContext, TRANSMIT_PAUSE_US);
    } else {
        usleep(TRANSMIT_PAUSE_US);
    }
    stats.cyclePauseNs += nowNs() - start;
}

// A cycleStartNs of 0 also makes the next cycle count as a first one, so the gap around the reset
// is not taken for a period. The numbers of cycleRunning start again at 1. A caller beside the
// cycle thread should hold the link, as transmitCycle writes the same record.
void Transmit::resetStats()
{
    memset(&stats, 0, sizeof stats);
}

// Walks the histogram from the shortest periods up until it has passed the wanted share. The
// answer is therefore the upper edge of a bin, not a measured period, and -1 when there is none
// yet.
int64_t Transmit::periodPercentileNs(double para_fraction) const
{
    if (stats.periods == 0) {
        return -1;
    }
    // Written as a negated comparison so that a NaN, for which each comparison is false, also
    // becomes 0.
    if (!(para_fraction > 0.0)) {
        para_fraction = 0.0;
    } else if (para_fraction > 1.0) {
        para_fraction = 1.0;
    }
    uint64_t total = 0;
    for (int i = 0; i < STAT_HISTOGRAM_BINS; i++) {
        total += stats.periodHistogram[i];
    }
    // The smallest count of periods that makes up the fraction, at least one.
    uint64_t wanted = static_cast<uint64_t>(para_fraction * static_cast<double>(total));
    // Rounds up, since the cast cuts the fraction off: 0.99 of 150 periods is 148.5, the cast
    // gives 148 and this makes it 149.
    if (static_cast<double>(wanted) < para_fraction * static_cast<double>(total)) {
        wanted++;
    }
    // A fraction of 0 asks for one period and so finds the first bin that is not empty. With 0
    // wanted, the first bin would match even when empty.
    if (wanted == 0) {
        wanted = 1;
    }
    uint64_t seen = 0;
    for (int i = 0; i < STAT_HISTOGRAM_BINS - 1; i++) {
        seen += stats.periodHistogram[i];
        if (seen >= wanted) {
            // When the count is reached in bin 4, the result is 5 bin widths, a bound that the
            // periods counted so far lie below.
            return (i + 1) * STAT_HISTOGRAM_BIN_NS;
        }
    }
    // The last bin also holds the periods beyond the range and has no upper edge, so the longest
    // period measured stands in for it.
    return stats.maxPeriodNs;
}
