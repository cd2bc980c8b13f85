// Test kit for the link engine: reply frames from the shared wire oracle
// (tests/common/wire_oracle.h), a scripted co-processor behind the SpiPeer
// seam, and a station built in code.
#ifndef VEXA_TESTS_LINK_KIT_H
#define VEXA_TESTS_LINK_KIT_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire_oracle.h"
#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

namespace kit {

using Frame = std::array<uint8_t, 1024>;
using Node = wire::Node;

inline void put16(Frame& f, int at, uint16_t v)
{
    wire::put16(f.data() + at, v);
}

inline uint16_t get16(const Frame& f, int at)
{
    return wire::get16(f.data() + at);
}

// CRC-16/MODBUS computed bit by bit, independent of the engine's tables.
inline uint16_t bitCrc(const uint8_t* p, size_t n)
{
    return wire::crc16(p, n);
}

// Writes the CRC of bytes 0..1021 at 1022..1023, low byte first.
inline Frame& seal(Frame& f)
{
    wire::seal(f.data());
    return f;
}

inline Frame header(uint8_t type, uint8_t number, uint16_t heart)
{
    Frame f {};
    wire::header(f.data(), type, number, heart);
    return f;
}

// Management reply; `length` < 0 means 2 + 6 entries.
inline Frame managementReply(uint16_t heart, uint16_t ao, uint16_t ai, const std::vector<Node>& nodes, int length = -1)
{
    Frame f {};
    wire::managementReply(f.data(), heart, ao, ai, nodes.data(), nodes.size(), length);
    return f;
}

inline Frame dataReply(uint8_t number, uint16_t heart, const std::vector<uint8_t>& payload = {})
{
    Frame f {};
    wire::dataReply(f.data(), number, heart, payload.data(), payload.size());
    return f;
}

inline Frame controlReply(uint16_t heart, uint8_t mode)
{
    Frame f {};
    wire::controlReply(f.data(), heart, mode);
    return f;
}

// The far end of the wire: records every frame written and serves queued
// replies, one per read; a read with nothing queued delivers nothing.
struct ScriptedPeer {
    std::mutex m;
    std::vector<Frame> written;
    std::deque<Frame> replies;
    int reads = 0;
    std::string events; // S: a frame written, R: a read, P: a pause (Link)

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        auto* p = static_cast<ScriptedPeer*>(ctx);
        std::lock_guard<std::mutex> lock(p->m);
        if (tx) {
            Frame f {};
            std::memcpy(f.data(), tx, static_cast<size_t>(len));
            p->written.push_back(f);
            p->events += 'S';
        }
        if (rx) {
            p->reads++;
            p->events += 'R';
            if (!p->replies.empty()) {
                std::memcpy(rx, p->replies.front().data(), static_cast<size_t>(len));
                p->replies.pop_front();
            }
        }
        return len;
    }
    void queue(const Frame& f)
    {
        std::lock_guard<std::mutex> lock(m);
        replies.push_back(f);
    }
    size_t writtenCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return written.size();
    }
    std::vector<uint8_t> writtenTypes()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<uint8_t> t;
        for (const Frame& f : written) {
            t.push_back(f[2]);
        }
        return t;
    }
};

inline const SpiPeer kScriptedPeer = { "scripted", ScriptedPeer::transfer };

// A co-processor that answers every request with a valid reply of its kind
// and a fresh heartbeat: a management reply listing `nodes` (announcing
// ao + ai bytes), a full data block, or a control reply echoing the command.
struct ReactivePeer {
    std::mutex m;
    std::vector<Node> nodes;
    uint16_t ao = 0, ai = 0;
    uint16_t heart = 1;
    uint8_t last_type = 0;
    uint8_t last_command = 0;
    std::string types; // the type byte of every frame written, in order

    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        auto* p = static_cast<ReactivePeer*>(ctx);
        std::lock_guard<std::mutex> lock(p->m);
        if (tx) {
            p->last_type = tx[2];
            p->last_command = tx[8];
            p->types += static_cast<char>('0' + tx[2]);
        }
        if (rx) {
            Frame f {};
            const uint16_t h = p->heart++;
            if (p->last_type == 0x02) {
                f = managementReply(h, p->ao, p->ai, p->nodes);
            } else if (p->last_type == 0x03) {
                f = dataReply(0xFF, h);
            } else if (p->last_type == 0x01) {
                f = controlReply(h, p->last_command);
            }
            std::memcpy(rx, f.data(), static_cast<size_t>(len));
        }
        return len;
    }
    std::string writtenTypes()
    {
        std::lock_guard<std::mutex> lock(m);
        return types;
    }
};

inline const SpiPeer kReactivePeer = { "reactive", ReactivePeer::transfer };

// A station built in code: EAU and CCU records wired into the registry and a
// node table written straight into the station data record.
struct Station {
    ECatMain main;
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];

    Station()
    {
        std::memset(&main.mData, 0, sizeof main.mData);
        std::memset(eau, 0, sizeof eau);
        std::memset(ccu, 0, sizeof ccu);
        clearTable();
    }
    sEAU* addEau(uint16_t address, int ao = 8, int ai = 16)
    {
        sEAU* e = &eau[main.mData.eauIndex];
        e->address = address;
        e->aoLength = ao;
        e->aiLength = ai;
        main.mData.eauArray[main.mData.eauIndex++] = e;
        return e;
    }
    sCCU* addCcu(uint16_t address, int ao = 16, int ai = 32)
    {
        sCCU* c = &ccu[main.mData.ccuIndex];
        c->cfg.address = address;
        c->aoLength = ao;
        c->aiLength = ai;
        main.mData.ccuArray[main.mData.ccuIndex++] = c;
        return c;
    }
    void clearTable()
    {
        for (NetNode& n : main.mData.netNode) {
            n = { 0xFFFF, 0xFFFF, 0xFFFF };
        }
    }
    void setTable(const std::vector<Node>& nodes)
    {
        clearTable();
        for (size_t i = 0; i < nodes.size() && i < NET_NODE_MAX; i++) {
            main.mData.netNode[i] = { nodes[i].address, nodes[i].type, nodes[i].status };
        }
    }
};

// The link under test: a Transmit (heap: it is under a megabyte) over a
// scripted peer and a station, with the pauses counted instead of slept.
struct Link {
    ScriptedPeer peer;
    Spi spi { &kScriptedPeer, &peer };
    Station station;
    std::unique_ptr<Transmit> t;
    int pauses = 0;

    explicit Link(bool with_station = true)
        : t(std::make_unique<Transmit>(&spi, with_station ? &station.main : nullptr))
    {
        t->dataInit();
        t->pauseHook = [](void* ctx, int) {
            Link* link = static_cast<Link*>(ctx);
            link->pauses++;
            std::lock_guard<std::mutex> lock(link->peer.m);
            link->peer.events += 'P';
        };
        t->pauseContext = this;
    }
    const Frame& sent(size_t i) { return peer.written.at(i); }
};

// Runs `fn` with standard output captured and returns what it printed.
template <typename Fn> std::string captured(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The report as printed after a rejected receive (or for any other type).
inline std::string emptyReport()
{
    return "\n============================== Print Frame Information ==============================\n"
           "----------Recv Head Number is : 0x00\t0x00\n"
           "----------Recv Frame Type is : 0x00\n"
           "----------Recv Frame Number is : 0x00\n"
           "----------Recv Another HeartBeat is : 0\n"
           "----------Recv Data Length is : 0\n"
           "----------Data Information is : \n"
           "\n==============================  End  Frame Information ==============================\n";
}

inline bool headIsZero(const HeadInformation& h)
{
    return h.headNumberOne == 0 && h.headNumberTwo == 0 && h.frameType == 0 && h.frameNumber == 0 && h.anotherHeart == 0
        && h.dataLength == 0;
}

} // namespace kit

#endif
