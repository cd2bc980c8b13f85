// libFuzzer harness for whole link cycles: the full station's records, the
// engine's cycle, and a host's control exchanges, with every reply chosen by
// the fuzzer through the peer seam. Apart from receive_fuzz, which feeds one
// frame to one receiver: here the engine's own sequence of requests, pauses
// and replies runs, cycle after cycle, with its state carried between them.
//
// Input: a stream of operations, each one byte, and after each the replies
// its reads consume:
//   op % 8 in 0..4: one whole cycle (management, pause, data, pause)
//   op % 8 == 5:    a control exchange as a host thread makes it
//                   (transmitMutexLock, autoControlFrame, unlock); the mode
//                   from the op's high bits: device reset, bus reset, other
//   op % 8 == 6:    a host writes set points (the next two bytes)
//   op % 8 == 7:    dataInit, as the cycle thread's start does
// Every reply read takes one byte r, then what r says:
//   r % 4 == 0: raw, the next 1024 bytes as they are (zero past the input)
//   otherwise:  a well-formed reply for the request before it: head, the
//               reply's type (the request's own type when r & 0x10), the
//               frame number, a heartbeat one of 255 steps from the last one
//               taken (the same one when the step byte is 0), the length,
//               and the payload from the input (management: entry count and
//               entries from the station's own addresses, AO and AI lengths)
//   r & 0x08:   sealed with the right CRC, so that the checks behind the CRC
//               are reached
//
// After every operation the books must balance (replies read = accepted +
// refused, per kind), no record's addresses or travelling lengths may have
// changed, and the node table must be empty beyond its count.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

#ifndef VEXA_FUZZ_STATION
#error "VEXA_FUZZ_STATION names the station file (fuzz/CMakeLists.txt)"
#endif

namespace {

constexpr int kFrame = SPI_FRAME_LENGTH;
constexpr int kCrcAt = kFrame - 2;
static_assert(kCrcAt == FRAME_PAYLOAD_OFFSET + DATA_BLOCK_LENGTH, "CRC after the payload");

struct Input {
    const uint8_t* at;
    size_t left;

    uint8_t byte()
    {
        if (left == 0) {
            return 0;
        }
        left--;
        return *at++;
    }

    uint16_t word()
    {
        const uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }

    void bytes(uint8_t* to, size_t n)
    {
        const size_t k = n < left ? n : left;
        memcpy(to, at, k);
        memset(to + k, 0, n - k);
        at += k;
        left -= k;
    }
};

struct Station {
    ECatMain main;
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];
    int eaus = 0;
    int ccus = 0;
};

Input gIn;
Station* gStation;
Spi* gSpi;
Transmit* gLink;
uint8_t gRequestType; // type of the last request written, 0 none

void put16(uint8_t* at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

void buildReply(uint8_t* rx, uint8_t r)
{
    memset(rx, 0, kFrame);
    const uint8_t request = gRequestType ? gRequestType : FRAME_TYPE_MANAGEMENT;
    rx[FRAME_HEAD_OFFSET] = FRAME_HEAD_ONE;
    rx[FRAME_HEAD_OFFSET + 1] = FRAME_HEAD_TWO;
    rx[FRAME_TYPE_OFFSET] = r & 0x10 ? request : static_cast<uint8_t>(request | 0x80);
    const uint8_t step = gIn.byte();
    put16(rx + FRAME_HEART_OFFSET, static_cast<uint16_t>(gLink->another_heart + step));
    if (request == FRAME_TYPE_DATA) {
        // Mostly the numbers a co-processor would send: 0xFF or a small index.
        const uint8_t n = gIn.byte();
        rx[FRAME_NUMBER_OFFSET] = n >= 0x80 ? FRAME_NUMBER_LAST : static_cast<uint8_t>(n % 8);
        put16(rx + FRAME_LENGTH_OFFSET, r & 0x20 ? gIn.word() : DATA_BLOCK_LENGTH);
        gIn.bytes(rx + FRAME_PAYLOAD_OFFSET, DATA_BLOCK_LENGTH);
    } else if (request == FRAME_TYPE_CONTROL) {
        rx[FRAME_NUMBER_OFFSET] = FRAME_NUMBER_LAST;
        rx[FRAME_LENGTH_OFFSET] = r & 0x20 ? gIn.byte() : 1; // low byte first in this reply
        rx[FRAME_LENGTH_OFFSET + 1] = r & 0x40 ? gIn.byte() : 0;
        rx[CONTROL_MODE_OFFSET] = gIn.byte();
    } else {
        rx[FRAME_NUMBER_OFFSET] = r & 0x20 ? gIn.byte() : FRAME_NUMBER_LAST;
        // Entries from the station's own nodes, so that data gets unpacked;
        // a count up to 170 (beyond the 128-entry table) and any lengths.
        const int count = gIn.byte() % 171;
        const int fit = (DATA_BLOCK_LENGTH - 4) / MANAGE_NODE_SIZE;
        put16(rx + FRAME_LENGTH_OFFSET, static_cast<uint16_t>(2 + MANAGE_NODE_SIZE * count));
        put16(rx + MANAGE_AO_LENGTH_OFFSET, r & 0x40 ? gIn.word() : static_cast<uint16_t>(gIn.byte() * 8));
        put16(rx + MANAGE_AI_LENGTH_OFFSET, r & 0x40 ? gIn.word() : static_cast<uint16_t>(gIn.byte() * 16));
        for (int k = 0; k < count && k < fit; k++) {
            uint8_t* e = rx + MANAGE_NODE_OFFSET + MANAGE_NODE_SIZE * k;
            const uint8_t pick = gIn.byte();
            const int total = gStation->eaus + gStation->ccus;
            if (pick < 0xF0 && total > 0) {
                const int i = pick % total;
                const bool eau = i < gStation->eaus;
                put16(e, eau ? gStation->eau[i].address : gStation->ccu[i - gStation->eaus].cfg.address);
                put16(e + 2, eau ? NODE_TYPE_EAU : NODE_TYPE_CCU);
            } else {
                put16(e, gIn.word());
                put16(e + 2, gIn.word());
            }
            put16(e + 4, gIn.byte());
        }
    }
}

int transfer(void*, const uint8_t* tx, uint8_t* rx, int len)
{
    if (len != kFrame) {
        return -1;
    }
    if (rx) {
        const uint8_t r = gIn.byte();
        if (r % 4 == 0) {
            gIn.bytes(rx, kFrame);
        } else {
            buildReply(rx, r);
        }
        if (r & 0x08) {
            const unsigned short crc = DataCRC(rx, kCrcAt);
            rx[kCrcAt] = static_cast<uint8_t>(crc & 0xFF);
            rx[kCrcAt + 1] = static_cast<uint8_t>(crc >> 8);
        }
    }
    if (tx) {
        gRequestType = tx[FRAME_TYPE_OFFSET];
    }
    return len;
}

const SpiPeer kFuzzPeer = { "cycle-fuzz", transfer };

void noPause(void*, int) { }

// The records as loaded: restored before each input, so that every input
// starts from the same station.
sEAU gEauAsLoaded[ECAT_EAU_MAX];
sCCU gCcuAsLoaded[ECAT_CCU_MAX];

[[noreturn]] void broken(const char* what, int index)
{
    fprintf(stderr, "cycle_fuzz: %s (%d)\n", what, index);
    abort();
}

void checkInvariants()
{
    const TransmitStats& s = gLink->stats;
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        uint64_t refused = 0;
        for (int c = 0; c < STAT_CHECKS; c++) {
            refused += s.rejected[k][c];
        }
        if (s.framesRead[k] != s.framesAccepted[k] + refused) {
            broken("replies read != accepted + refused, kind", k);
        }
    }
    for (int i = 0; i < gStation->eaus; i++) {
        const sEAU& e = gStation->eau[i];
        const sEAU& was = gEauAsLoaded[i];
        if (e.address != was.address || e.aoLength != was.aoLength || e.aiLength != was.aiLength) {
            broken("an EAU record's address or lengths changed", i);
        }
    }
    for (int j = 0; j < gStation->ccus; j++) {
        const sCCU& c = gStation->ccu[j];
        const sCCU& was = gCcuAsLoaded[j];
        if (c.cfg.address != was.cfg.address || c.aoLength != was.aoLength || c.aiLength != was.aiLength) {
            broken("a CCU record's address or lengths changed", j);
        }
    }
    const int listed = gLink->manageFrame.nodeNumber < NET_NODE_MAX ? gLink->manageFrame.nodeNumber : NET_NODE_MAX;
    for (int k = listed; k < NET_NODE_MAX; k++) {
        const NetNode& n = gLink->manageFrame.netNode[k];
        if (n.nodeAddress != 0xFFFF || n.nodeType != 0xFFFF || n.nodeStatus != 0xFFFF) {
            broken("a node-table slot beyond the count is not empty", k);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The frame report is most of what the engine prints.
    if (!freopen("/dev/null", "w", stdout)) {
        return 0;
    }
    gStation = new Station;
    ECatMain loader;
    if (loader.loadConfig(VEXA_FUZZ_STATION) < 0) {
        fprintf(stderr, "cycle_fuzz: %s refused\n", VEXA_FUZZ_STATION);
        exit(1);
    }
    // Copies of the loaded records in storage of the harness's own, so that
    // they can be put back before each input.
    sECatData* from = loader.getData();
    sECatData* d = gStation->main.getData();
    *d = *from;
    gStation->eaus = from->eauIndex;
    gStation->ccus = from->ccuIndex;
    for (int i = 0; i < gStation->eaus; i++) {
        gStation->eau[i] = *from->eauArray[i];
        d->eauArray[i] = &gStation->eau[i];
        gEauAsLoaded[i] = gStation->eau[i];
    }
    for (int j = 0; j < gStation->ccus; j++) {
        gStation->ccu[j] = *from->ccuArray[j];
        d->ccuArray[j] = &gStation->ccu[j];
        gCcuAsLoaded[j] = gStation->ccu[j];
    }
    gSpi = new Spi(&kFuzzPeer, nullptr);
    gLink = new Transmit(gSpi, &gStation->main);
    gLink->pauseHook = noPause;
    gLink->setTestStep(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gIn = Input { data, size };
    for (int i = 0; i < gStation->eaus; i++) {
        gStation->eau[i] = gEauAsLoaded[i];
    }
    for (int j = 0; j < gStation->ccus; j++) {
        gStation->ccu[j] = gCcuAsLoaded[j];
    }
    gLink->heart = 0;
    gLink->another_heart = 0;
    gLink->dataInit();
    gLink->resetStats();
    gRequestType = 0;

    // At most 64 operations: an input is a few cycles, not a whole run.
    for (int ops = 0; ops < 64 && gIn.left > 0; ops++) {
        const uint8_t op = gIn.byte();
        switch (op % 8) {
        case 5: {
            const ControlMode modes[] = { DeviceReset, ECATReset, ErrorRetain, OtherRetain };
            gLink->transmitMutexLock();
            gLink->autoControlFrame(modes[(op >> 3) % 4]);
            gLink->transmitMutexUnLock();
            break;
        }
        case 6: {
            const int16_t p = static_cast<int16_t>(gIn.word());
            const int16_t q = static_cast<int16_t>(gIn.word());
            gLink->transmitMutexLock();
            for (int j = 0; j < gStation->ccus; j++) {
                for (sPCSAO& pcs : gStation->ccu[j].sendToAo.pcs) {
                    pcs.active_power_settings = p;
                    pcs.reactive_power_settings = q;
                }
            }
            gLink->transmitMutexUnLock();
            break;
        }
        case 7:
            gLink->dataInit();
            break;
        default:
            gLink->transmitCycle();
            break;
        }
        checkInvariants();
    }
    return 0;
}
