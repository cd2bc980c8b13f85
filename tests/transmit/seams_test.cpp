// The engine's observation seams: the report sink gets exactly the bytes
// standard output gets without one, and the verdict hook hears once of every
// reply judged, with the check that refused it.
#include "link_kit.h"

#include <string>
#include <vector>

namespace {

using kit::Frame;

const std::vector<kit::Node> kNodes = { { 0x0001, 0x0109, 0x0008 }, { 0x0002, 0x0000, 0x0008 } };

// A station with one EAU and one CCU, and a script of three cycles and a
// control exchange: accepted replies with full reports, refusals of each
// exchange, and reads that bring nothing.
struct ScriptedRun {
    kit::Link link;

    ScriptedRun()
    {
        link.station.addEau(0x0001)->recvFromAi.frequency = 5000;
        link.station.addCcu(0x0002)->recvFromAi.pcs[1].active_power = -1200;
        link.t->setTestStep(0);
        kit::ScriptedPeer& p = link.peer;
        p.queue(kit::managementReply(1, 24, 48, kNodes));
        p.queue(kit::dataReply(0xFF, 2));
        p.queue(kit::managementReply(2, 24, 48, kNodes)); // heartbeat not changed
        Frame bad = kit::dataReply(0xFF, 3);
        bad[1022] ^= 0xFF;
        p.queue(bad);
        // Cycle 3: nothing queued, both reads bring nothing.
    }
    void play()
    {
        for (int i = 0; i < 3; i++) {
            link.t->transmitCycle();
        }
        link.peer.queue(kit::controlReply(4, DeviceReset));
        link.t->autoControlFrame(DeviceReset);
    }
};

struct Collected {
    std::string bytes;
    int calls = 0;
};

void collect(void* para_ctx, const char* para_bytes, size_t para_len)
{
    Collected* c = static_cast<Collected*>(para_ctx);
    c->bytes.append(para_bytes, para_len);
    c->calls++;
}

} // namespace

TEST(ReportSink, GetsTheBytesStandardOutputGetsWithoutOne)
{
    ScriptedRun plain;
    const std::string stdoutText = kit::captured([&] { plain.play(); });

    ScriptedRun sunk;
    Collected c;
    sunk.link.t->reportSink = collect;
    sunk.link.t->reportContext = &c;
    const std::string leftOver = kit::captured([&] { sunk.play(); });

    EXPECT_EQ(leftOver, "") << "nothing of the engine's reaches stdout past a sink";
    EXPECT_EQ(c.bytes, stdoutText);
    // The script's replies and refusals, in order: every kind of output.
    const char* expected[] = {
        "\n-------------------- Recv From 0x82 Manager Frame --------------------\n",
        "----------para_eau_node->recvFromAi.frequency : 5000\n",
        "----------para_ccu_node->recvFromAi.pcs[1].active_power : -1200\n",
        "\nError is Recv Management Frame Another Heart is not change\n",
        "\nErros is Recv Data Frame CRC Data is not Right\n",
        "\nError is Recv Management Frame Head Infromation is failed\n",
        "\nError is Recv Data Frame Head Infromation is failed\n",
        "----------Control Mode is : DeviceReset\n",
    };
    size_t at = 0;
    for (const char* text : expected) {
        const size_t found = c.bytes.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
        at = found;
    }
    // One call per report and per line: a management report every cycle, a
    // data report for the one data reply accepted, the control report, and
    // four error lines.
    EXPECT_EQ(c.calls, 3 + 1 + 1 + 4);
}

// A line longer than the engine's line area leaves whole, in two pieces.
TEST(ReportSink, ALineLongerThanTheLineAreaIsNotCut)
{
    kit::Link link;
    Collected c;
    link.t->reportSink = collect;
    link.t->reportContext = &c;
    for (size_t length : { size_t { 0 }, size_t { REPORT_LINE_SIZE - 1 }, size_t { REPORT_LINE_SIZE },
             size_t { 3 * REPORT_LINE_SIZE } }) {
        SCOPED_TRACE(length);
        c = Collected {};
        const std::string message(length, 'x');
        link.t->reportLine(message.c_str(), message.size());
        EXPECT_EQ(c.bytes, message + "\n");
        EXPECT_EQ(c.calls, length < REPORT_LINE_SIZE ? 1 : 2);
    }
}

namespace {

struct Heard {
    std::vector<TransmitVerdict> verdicts;
};

void hear(void* para_ctx, const TransmitVerdict* para_v)
{
    static_cast<Heard*>(para_ctx)->verdicts.push_back(*para_v);
}

Frame withCrcBroken(Frame f)
{
    f[1022] ^= 0x5A;
    return f;
}

Frame withLength(Frame f, int at_low, uint16_t length)
{
    // The control reply's length travels low byte first, the data reply's
    // high byte first.
    if (at_low) {
        f[6] = static_cast<uint8_t>(length & 0xFF);
        f[7] = static_cast<uint8_t>(length >> 8);
    } else {
        kit::put16(f, 6, length);
    }
    return kit::seal(f);
}

} // namespace

// Each exchange's reply, faulted in each way its checks catch, and passed.
TEST(VerdictHook, HearsEachReplyOnceWithTheCheckThatRefusedIt)
{
    struct Case {
        const char* name;
        int exchange;
        Frame reply;
        int check; // -1: accepted
    };
    const Case cases[] = {
        { "management accepted", STAT_MANAGEMENT, kit::managementReply(7, 24, 48, kNodes), -1 },
        { "management head", STAT_MANAGEMENT, kit::dataReply(0xFF, 7), STAT_HEAD },
        { "management heartbeat", STAT_MANAGEMENT, kit::managementReply(0, 24, 48, kNodes), STAT_HEARTBEAT },
        { "management crc", STAT_MANAGEMENT, withCrcBroken(kit::managementReply(7, 24, 48, kNodes)), STAT_CRC },
        { "management nothing read", STAT_MANAGEMENT, Frame {}, STAT_HEAD },
        { "data accepted", STAT_DATA, kit::dataReply(0xFF, 7), -1 },
        { "data head", STAT_DATA, kit::controlReply(7, 1), STAT_HEAD },
        { "data frame number", STAT_DATA, kit::dataReply(3, 7), STAT_FRAME_NUMBER },
        { "data heartbeat", STAT_DATA, kit::dataReply(0xFF, 0), STAT_HEARTBEAT },
        { "data length", STAT_DATA, withLength(kit::dataReply(0xFF, 7), 0, 1000), STAT_LENGTH },
        { "data crc", STAT_DATA, withCrcBroken(kit::dataReply(0xFF, 7)), STAT_CRC },
        { "control accepted", STAT_CONTROL, kit::controlReply(7, 2), -1 },
        { "control head", STAT_CONTROL, kit::managementReply(7, 0, 0, {}), STAT_HEAD },
        { "control heartbeat", STAT_CONTROL, kit::controlReply(0, 2), STAT_HEARTBEAT },
        { "control length", STAT_CONTROL, withLength(kit::controlReply(7, 2), 1, 2), STAT_LENGTH },
        { "control crc", STAT_CONTROL, withCrcBroken(kit::controlReply(7, 2)), STAT_CRC },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kit::Link link;
        Heard heard;
        link.t->verdictHook = hear;
        link.t->verdictContext = &heard;
        link.peer.queue(k.reply);
        kit::captured([&] {
            if (k.exchange == STAT_MANAGEMENT) {
                link.t->recvManagementFrame();
            } else if (k.exchange == STAT_DATA) {
                link.t->recvDataFrame();
            } else {
                link.t->recvControlFrame();
            }
        });
        ASSERT_EQ(heard.verdicts.size(), 1u);
        const TransmitVerdict& v = heard.verdicts[0];
        EXPECT_EQ(v.exchange, k.exchange);
        EXPECT_EQ(v.accepted, k.check < 0 ? 1 : 0);
        EXPECT_EQ(v.check, k.check);
        EXPECT_EQ(v.frame, link.spi.getRxBuffer());
        EXPECT_EQ(v.length, 1024);
        EXPECT_EQ(std::memcmp(v.frame, k.reply.data(), 1024), 0) << "the reply as read";
        EXPECT_EQ(v.cycle, link.t->cycleRunning());
        // The hook and the statistics tell the same.
        if (k.check < 0) {
            EXPECT_EQ(link.t->stats.framesAccepted[k.exchange], 1u);
        } else {
            EXPECT_EQ(link.t->stats.rejected[k.exchange][k.check], 1u);
        }
    }
}

// In a running cycle the hook hears every reply, numbered with its cycle.
TEST(VerdictHook, NumbersEachVerdictWithItsCycle)
{
    ScriptedRun run;
    Heard heard;
    run.link.t->verdictHook = hear;
    run.link.t->verdictContext = &heard;
    kit::captured([&] { run.play(); });
    struct Expect {
        int exchange;
        int check;
        uint64_t cycle;
    } expected[] = { { STAT_MANAGEMENT, -1, 1 }, { STAT_DATA, -1, 1 }, { STAT_MANAGEMENT, STAT_HEARTBEAT, 2 },
        { STAT_DATA, STAT_CRC, 2 }, { STAT_MANAGEMENT, STAT_HEAD, 3 }, { STAT_DATA, STAT_HEAD, 3 },
        { STAT_CONTROL, -1, 3 } };
    ASSERT_EQ(heard.verdicts.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < heard.verdicts.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard.verdicts[i].exchange, expected[i].exchange);
        EXPECT_EQ(heard.verdicts[i].check, expected[i].check);
        EXPECT_EQ(heard.verdicts[i].cycle, expected[i].cycle);
    }
}

namespace {

struct Unpacked {
    std::vector<TransmitUnpacked> phases;
    std::string eventsAtCall; // the peer's S/R/P events when the hook ran
    std::vector<int16_t> frequencyAtCall;
    kit::Link* link = nullptr;
};

// Hears the phase and writes a set point the next data phase must pack.
void unpacked(void* para_ctx, const TransmitUnpacked* para_u)
{
    Unpacked* u = static_cast<Unpacked*>(para_ctx);
    u->phases.push_back(*para_u);
    u->eventsAtCall = u->link->peer.events;
    u->frequencyAtCall.push_back(static_cast<int16_t>(u->link->station.eau[0].recvFromAi.frequency));
    u->link->station.ccu[0].sendToAo.pcs[0].active_power_settings = static_cast<int16_t>(100 + para_u->cycle);
}

} // namespace

// Once per data phase, after the unpacking, before the closing pause; what it
// writes is packed by the next cycle; the report is the same with or without it.
TEST(UnpackHook, RunsAfterTheUnpackingAndItsSetPointIsPackedNextCycle)
{
    std::string plain;
    {
        ScriptedRun run;
        plain = kit::captured([&] { run.play(); });
    }
    ScriptedRun run;
    Unpacked u;
    u.link = &run.link;
    run.link.t->unpackHook = unpacked;
    run.link.t->unpackContext = &u;
    const std::string hooked = kit::captured([&] {
        run.link.t->transmitCycle();
        // The phase ended with its read: the closing pause comes after the hook.
        EXPECT_EQ(u.eventsAtCall.back(), 'R');
        run.link.t->transmitCycle();
        run.link.t->transmitCycle();
        run.link.peer.queue(kit::controlReply(4, DeviceReset));
        run.link.t->autoControlFrame(DeviceReset);
    });
    ASSERT_EQ(u.phases.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u.phases[i].cycle, i + 1);
        EXPECT_EQ(u.phases[i].unpacked, 1);
        EXPECT_EQ(u.phases[i].dataRead, 1);
        EXPECT_EQ(u.phases[i].dataAccepted, i == 0 ? 1 : 0) << "cycle 2's reply has a broken CRC, 3's none";
    }
    // Cycle 1's reply carried no frequency: the record held 0 when the hook ran.
    EXPECT_EQ(u.frequencyAtCall[0], 0);
    // The set point written in cycle 1's hook is in cycle 2's data request:
    // the EAU's 8 AO bytes first, then the CCU's PCS 0 active power, big-endian.
    const std::vector<uint8_t> types = run.link.peer.writtenTypes();
    int data_requests = 0;
    for (size_t i = 0; i < types.size(); i++) {
        if (types[i] != 0x03) {
            continue;
        }
        data_requests++;
        if (data_requests == 2) {
            EXPECT_EQ(kit::get16(run.link.sent(i), 8 + 8), 101);
        }
    }
    EXPECT_EQ(data_requests, 3);
    EXPECT_EQ(hooked, plain);
}
