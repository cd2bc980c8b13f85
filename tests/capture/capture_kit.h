// Test kit for the frame capture: a capture read back through libpcap, the
// engine's console report kept off the test's output, and a link whose far
// end is the simulated co-processor seen through the capture peer.
#ifndef VEXA_TESTS_CAPTURE_KIT_H
#define VEXA_TESTS_CAPTURE_KIT_H

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_capture.h>
#include <vexa/sim_coprocessor.h>

#include "scratch.h"

namespace capkit {

// One packet as libpcap gives it, with our header taken apart.
struct Packet {
    int64_t stampUs = 0;
    uint32_t caplen = 0;
    uint32_t origlen = 0;
    uint8_t version = 0;
    uint8_t headerLength = 0;
    uint32_t number = 0; // in the file, from 1, as tshark numbers it
    uint8_t direction = 0;
    uint8_t exchange = 0;
    uint8_t verdict = 0;
    uint8_t check = 0;
    uint8_t flags = 0;
    uint64_t cycle = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> frame;

    uint16_t be16(int at) const { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); }
};

struct Capture {
    int linktype = -1;
    int snaplen = -1;
    std::vector<Packet> packets; // the frames
    std::vector<Packet> decoded; // the records of what the engine decoded (capture_decoded.h)
    std::vector<Packet> provenance; // the records of where it came from (capture_provenance.h)
    int end = 0; // pcap_next_ex's last result: -2 is a clean end of file
    std::string error; // open or read error
};

inline uint64_t be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

inline Capture readCapture(const std::string& path)
{
    Capture c;
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) {
        c.error = err;
        return c;
    }
    c.linktype = pcap_datalink(p);
    c.snaplen = pcap_snapshot(p);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int r;
    uint32_t number = 0;
    while ((r = pcap_next_ex(p, &h, &data)) == 1) {
        Packet k;
        k.number = ++number;
        k.stampUs = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
        k.caplen = h->caplen;
        k.origlen = h->len;
        if (h->caplen >= static_cast<uint32_t>(CAPTURE_HEADER_SIZE)) {
            k.version = data[CAPTURE_HDR_VERSION_OFFSET];
            k.headerLength = data[CAPTURE_HDR_LENGTH_OFFSET];
            k.direction = data[CAPTURE_HDR_DIRECTION_OFFSET];
            k.exchange = data[CAPTURE_HDR_EXCHANGE_OFFSET];
            k.verdict = data[CAPTURE_HDR_VERDICT_OFFSET];
            k.check = data[CAPTURE_HDR_CHECK_OFFSET];
            k.flags = data[CAPTURE_HDR_FLAGS_OFFSET];
            k.cycle = be64(data + CAPTURE_HDR_CYCLE_OFFSET);
            const uint8_t* s = data + CAPTURE_HDR_SEQUENCE_OFFSET;
            k.sequence = static_cast<uint32_t>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3];
            k.frame.assign(data + CAPTURE_HEADER_SIZE, data + h->caplen);
        }
        if (k.direction == 3) { // CAPTURE_PROVENANCE: where the capture came from, no frame
            c.provenance.push_back(std::move(k));
        } else if (k.direction == 2) { // CAPTURE_DECODED
            c.decoded.push_back(std::move(k));
        } else {
            c.packets.push_back(std::move(k));
        }
    }
    c.end = r;
    if (r == -1) {
        c.error = pcap_geterr(p);
    }
    pcap_close(p);
    return c;
}

// Standard output to /dev/null while it lives: the engine reports every
// frame there, and printf goes through the same descriptor.
struct Quiet {
    int saved = -1;
    Quiet()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

inline void noPause(void*, int) { }

// The engine over the simulator, the capture in between.
struct Rig {
    std::unique_ptr<ECatMain> station = std::make_unique<ECatMain>();
    std::unique_ptr<SimCoprocessor> sim;
    FrameCapture* capture = nullptr;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;

    Rig(const std::string& stationFile, const CaptureSettings& settings, bool attach = true)
    {
        memset(&station->mData, 0, sizeof station->mData);
        if (station->loadConfig(stationFile.c_str()) < 0) {
            ADD_FAILURE() << "station file refused: " << stationFile;
            return;
        }
        SimConfig cfg;
        EXPECT_EQ(simConfigFromStation(station->getData(), &cfg), 1);
        sim = std::make_unique<SimCoprocessor>(cfg);
        char error[512] = {};
        capture = captureOpen(&settings, &SimCoprocessor::peer, sim.get(), error, sizeof error);
        if (!capture) {
            ADD_FAILURE() << error;
            return;
        }
        spi = std::make_unique<Spi>(&captureSpiPeer, capture);
        link = std::make_unique<Transmit>(spi.get(), station.get());
        link->setTestStep(0);
        link->pauseHook = noPause;
        link->dataInit();
        if (attach) {
            captureAttach(capture, link.get());
        }
    }
    ~Rig() { captureFree(capture); }

    bool ok() const { return capture != nullptr && link != nullptr; }

    void cycles(int n)
    {
        Quiet quiet;
        for (int i = 0; i < n; i++) {
            link->transmitCycle();
        }
    }

    CaptureCounters counters()
    {
        CaptureCounters c;
        captureCounters(capture, &c);
        return c;
    }
};

// --- one capture with every fault kind, shared by the tests that read it --------

// The check each simulated fault is refused by.
inline uint8_t checkOfFault(int para_kind)
{
    switch (para_kind) {
    case SIM_FAULT_CRC:
    case SIM_FAULT_CRC_SWAP:
        return CAPTURE_CHECK_CRC;
    case SIM_FAULT_HEARTBEAT:
        return CAPTURE_CHECK_HEARTBEAT;
    case SIM_FAULT_LENGTH:
        return CAPTURE_CHECK_LENGTH;
    case SIM_FAULT_FRAME_NUMBER:
        return CAPTURE_CHECK_FRAME_NUMBER;
    default: // no reply, head, type, another type
        return CAPTURE_CHECK_HEAD;
    }
}

struct Injection {
    int fault;
    uint8_t exchange;
    uint64_t cycle; // the capture's cycle number of the exchange it hit
};

struct FaultRun {
    Scratch scratch;
    std::string stationFile = std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml";
    std::string file;
    TransmitStats stats {};
    CaptureCounters counters {};
    int closed = 0;
    std::vector<Injection> injections;
    uint64_t lastCycle = 0;
    // The simulator after the last cycle: its node table and its nodes' words,
    // which are what the last data phase carried.
    std::vector<uint16_t> table;
    std::map<uint16_t, sEAUAI> eauWords;
    std::map<uint16_t, sCCUAI> ccuWords;
    // The station's records: AO / AI lengths by address.
    std::map<uint16_t, std::pair<int, int>> eauLengths, ccuLengths;
    Capture capture;
};

// Three clean cycles, then every fault kind on every reply kind it applies to,
// one at a time with a clean cycle after each, then three clean cycles.
inline const FaultRun& faultRun()
{
    static std::unique_ptr<FaultRun> run = [] {
        auto r = std::make_unique<FaultRun>();
        r->file = r->scratch.path("faults.pcap");
        CaptureSettings settings = {};
        settings.path = r->file.c_str();
        Rig rig(r->stationFile, settings);
        if (!rig.ok()) {
            return r;
        }
        rig.cycles(3);
        for (int kind = 0; kind < SIM_FAULT_KINDS; kind++) {
            const unsigned applies = simFaultApplies(kind);
            for (int reply : { SIM_REPLY_MANAGEMENT, SIM_REPLY_DATA }) {
                if (applies & (1u << reply)) {
                    rig.sim->injectNext(kind, 1u << reply);
                    rig.cycles(1);
                    r->injections.push_back({ kind, static_cast<uint8_t>(reply), rig.link->stats.cycles });
                    rig.cycles(1);
                }
            }
            if (applies & SIM_ON_CONTROL) {
                rig.sim->injectNext(kind, SIM_ON_CONTROL);
                {
                    Quiet quiet;
                    rig.link->autoControlFrame(DeviceReset);
                }
                r->injections.push_back({ kind, CAPTURE_EXCHANGE_CONTROL, rig.link->cycleRunning() });
                rig.cycles(1);
            }
        }
        rig.cycles(3);
        r->closed = captureClose(rig.capture);
        r->stats = rig.link->stats;
        r->counters = rig.counters();
        r->lastCycle = rig.link->stats.cycles;
        uint16_t table[SIM_NODE_MAX];
        const int n = rig.sim->nodeTable(table, SIM_NODE_MAX);
        r->table.assign(table, table + n);
        const sECatData* d = rig.station->getData();
        for (int i = 0; i < d->eauIndex; i++) {
            const uint16_t a = d->eauArray[i]->address;
            rig.sim->eauWords(a, &r->eauWords[a]);
            r->eauLengths[a] = { d->eauArray[i]->aoLength, d->eauArray[i]->aiLength };
        }
        for (int j = 0; j < d->ccuIndex; j++) {
            const uint16_t a = d->ccuArray[j]->cfg.address;
            rig.sim->ccuWords(a, &r->ccuWords[a]);
            r->ccuLengths[a] = { d->ccuArray[j]->aoLength, d->ccuArray[j]->aiLength };
        }
        r->capture = readCapture(r->file);
        return r;
    }();
    return *run;
}

} // namespace capkit

#endif
