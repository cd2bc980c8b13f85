// The link engine's own cost: CRC, packing, unpacking and one whole cycle,
// with the pauses taken out so that only the engine is measured.
#include <benchmark/benchmark.h>

#include "quiet_stdout.h"
#include "report_reference.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

namespace {

// A full station: 16 EAUs and 64 CCUs with their full lengths, all listed in
// the node table.
struct FullStation {
    ECatMain main;
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];

    FullStation()
    {
        memset(&main.mData, 0, sizeof main.mData);
        memset(eau, 0, sizeof eau);
        memset(ccu, 0, sizeof ccu);
        for (int i = 0; i < ECAT_EAU_MAX; i++) {
            eau[i].address = static_cast<uint16_t>(0x100 + i);
            eau[i].aoLength = 8;
            eau[i].aiLength = 16;
            eau[i].sendToAo.rtc_ms_conut = 0x0102030405060708ull * static_cast<uint64_t>(i + 1);
            main.mData.eauArray[i] = &eau[i];
        }
        for (int i = 0; i < ECAT_CCU_MAX; i++) {
            ccu[i].cfg.address = static_cast<uint16_t>(0x200 + i);
            ccu[i].aoLength = 16;
            ccu[i].aiLength = 32;
            for (int j = 0; j < 4; j++) {
                ccu[i].sendToAo.pcs[j].active_power_settings = static_cast<int16_t>(i * 10 + j);
            }
            main.mData.ccuArray[i] = &ccu[i];
        }
        main.mData.eauIndex = ECAT_EAU_MAX;
        main.mData.ccuIndex = ECAT_CCU_MAX;
        listNodes(main.mData.netNode);
    }
    // The node table of the full station: EAUs first, then CCUs.
    void listNodes(NetNode* table) const
    {
        int entry = 0;
        for (int i = 0; i < ECAT_EAU_MAX; i++) {
            table[entry++] = { eau[i].address, NODE_TYPE_EAU, 0 };
        }
        for (int i = 0; i < ECAT_CCU_MAX; i++) {
            table[entry++] = { ccu[i].cfg.address, NODE_TYPE_CCU, 0 };
        }
        for (; entry < NET_NODE_MAX; entry++) {
            table[entry] = { 0xFFFF, 0xFFFF, 0xFFFF };
        }
    }
};

uint16_t wireCrc(const uint8_t* f)
{
    return static_cast<uint16_t>(f[1022] | f[1023] << 8);
}

void sealFrame(uint8_t* f)
{
    const unsigned short crc = DataCRC(f, 1022);
    f[1022] = static_cast<uint8_t>(crc & 0xFF);
    f[1023] = static_cast<uint8_t>(crc >> 8);
}

// Trivial in-memory co-processor: answers each request with a valid reply of
// its kind and a fresh heartbeat, listing the full station's nodes.
struct MemoryPeer {
    NetNode nodes[NET_NODE_MAX];
    uint8_t last_type = 0;
    uint16_t heart = 1;

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        MemoryPeer* p = static_cast<MemoryPeer*>(ctx);
        if (tx) {
            p->last_type = tx[2];
        }
        if (rx) {
            const uint16_t h = p->heart++;
            rx[0] = 0x55;
            rx[1] = 0xAA;
            rx[2] = static_cast<uint8_t>(p->last_type | 0x80);
            rx[3] = 0xFF;
            rx[4] = static_cast<uint8_t>(h >> 8);
            rx[5] = static_cast<uint8_t>(h & 0xFF);
            if (p->last_type == 0x02) {
                const int nodes = ECAT_EAU_MAX + ECAT_CCU_MAX;
                const int length = 2 + 6 * nodes;
                const int ao = ECAT_EAU_MAX * 8 + ECAT_CCU_MAX * 16;
                const int ai = ECAT_EAU_MAX * 16 + ECAT_CCU_MAX * 32;
                rx[6] = static_cast<uint8_t>(length >> 8);
                rx[7] = static_cast<uint8_t>(length & 0xFF);
                rx[8] = static_cast<uint8_t>(ao >> 8);
                rx[9] = static_cast<uint8_t>(ao & 0xFF);
                rx[10] = static_cast<uint8_t>(ai >> 8);
                rx[11] = static_cast<uint8_t>(ai & 0xFF);
                for (int k = 0; k < nodes; k++) {
                    const NetNode& n = p->nodes[k];
                    uint8_t* e = rx + 12 + 6 * k;
                    e[0] = static_cast<uint8_t>(n.nodeAddress >> 8);
                    e[1] = static_cast<uint8_t>(n.nodeAddress & 0xFF);
                    e[2] = static_cast<uint8_t>(n.nodeType >> 8);
                    e[3] = static_cast<uint8_t>(n.nodeType & 0xFF);
                }
            } else {
                rx[6] = 0x03;
                rx[7] = 0xF6;
                for (int i = 8; i < 1022; i++) {
                    rx[i] = static_cast<uint8_t>(i);
                }
            }
            (void)len;
            sealFrame(rx);
        }
        return len;
    }
};
const SpiPeer kMemoryPeer = { "memory", MemoryPeer::transfer };

void noPause(void*, int) { }

struct Engine {
    FullStation station;
    MemoryPeer peer;
    Spi spi;
    std::unique_ptr<Transmit> t;

    Engine()
        : spi(&kMemoryPeer, &peer)
        , t(std::make_unique<Transmit>(&spi, &station.main))
    {
        station.listNodes(peer.nodes);
        t->dataInit(); // empties the station's node table: list the nodes again
        station.listNodes(station.main.mData.netNode);
        t->pauseHook = noPause;
    }
};

void BM_CrcOfFrame(benchmark::State& state)
{
    uint8_t frame[1024];
    for (int i = 0; i < 1024; i++) {
        frame[i] = static_cast<uint8_t>(i * 7);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(DataCRC(frame, 1022));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1022);
    benchmark::DoNotOptimize(wireCrc(frame));
}
BENCHMARK(BM_CrcOfFrame);

void BM_PackFullStation(benchmark::State& state)
{
    Engine e;
    for (auto _ : state) {
        e.t->setSendDataFrame();
        benchmark::DoNotOptimize(e.t->sendToDataFrame.frameAoLength[0]);
    }
}
BENCHMARK(BM_PackFullStation);

void BM_UnpackFullStation(benchmark::State& state)
{
    Engine e;
    e.t->recvFromDataFrame.aoLength = ECAT_EAU_MAX * 8 + ECAT_CCU_MAX * 16;
    e.t->recvFromDataFrame.aiLength = ECAT_EAU_MAX * 16 + ECAT_CCU_MAX * 32;
    for (int i = 0; i < 4 * 1014; i++) {
        e.t->recvFromDataFrame.aoAiBlock[i / 1014][i % 1014] = static_cast<uint8_t>(i);
    }
    for (auto _ : state) {
        e.t->getRecvDataFrame();
        benchmark::DoNotOptimize(e.station.ccu[63].recvFromAi.pcs[3].status);
    }
}
BENCHMARK(BM_UnpackFullStation);

// One whole cycle: management exchange, test step, 2 data frames out and 4
// in, unpacking, and the diagnostics printouts (sent to /dev/null).
void BM_WholeCycle(benchmark::State& state)
{
    Engine e;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            e.t->transmitCycle();
        }
    }
    state.counters["frames/cycle"]
        = static_cast<double>(e.t->stats.framesSent[STAT_DATA] + e.t->stats.framesSent[STAT_MANAGEMENT])
        / static_cast<double>(e.t->stats.cycles);
    state.counters["accepted/cycle"]
        = static_cast<double>(e.t->stats.framesAccepted[STAT_DATA] + e.t->stats.framesAccepted[STAT_MANAGEMENT])
        / static_cast<double>(e.t->stats.cycles);
}
BENCHMARK(BM_WholeCycle);

// The diagnostics report of one accepted data reply for the full station
// (80 nodes, about 2800 lines), to /dev/null: a cycle prints it once for every
// data reply it accepts. Called outside a data phase, so every call formats
// the whole report.
void BM_DataReport(benchmark::State& state)
{
    Engine e;
    e.t->headInformation = { 0x55, 0xAA, 0x83, 0xFF, 1, 1014 };
    {
        QuietStdout quiet;
        for (auto _ : state) {
            e.t->printRecvInformation();
        }
    }
}
BENCHMARK(BM_DataReport);

// The same report written line by line with printf and puts: the reference.
void BM_DataReportPrintf(benchmark::State& state)
{
    Engine e;
    e.t->headInformation = { 0x55, 0xAA, 0x83, 0xFF, 1, 1014 };
    {
        QuietStdout quiet;
        for (auto _ : state) {
            printfReport(*e.t);
        }
    }
}
BENCHMARK(BM_DataReportPrintf);

} // namespace
