// The frame capture against the simulated co-processor: every frame recorded
// with the engine's verdict, faults shown with the check that refused them,
// the ring's drops counted, a rolling set kept to its bound, a killed run
// leaving a valid file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <thread>

#include "capture_kit.h"
#include "eventually.h"
#include "program_kit.h"
#include "wire_oracle.h"

using namespace capkit;

namespace {

const std::string kSmallStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";

// The controller's checks, done again from the bytes by the tests' wire
// oracle: what a reply of this exchange should get, given the heartbeat of the
// last accepted reply and the last data block announced.
struct Oracle {
    uint16_t otherHeart = 0;
    uint8_t dataLast = 0;

    std::pair<uint8_t, uint8_t> judge(const Packet& p)
    {
        const int failed = wire::check(p.frame.data(), p.exchange, otherHeart, dataLast);
        if (failed >= 0) {
            return { static_cast<uint8_t>(CAPTURE_REFUSED), static_cast<uint8_t>(failed) };
        }
        otherHeart = p.be16(wire::kHeartAt);
        if (p.exchange == CAPTURE_EXCHANGE_MANAGEMENT) {
            const int announced = p.be16(wire::kManageAoAt) + p.be16(wire::kManageAiAt);
            dataLast = static_cast<uint8_t>(announced / wire::kPayloadSize);
        }
        return { CAPTURE_ACCEPTED, CAPTURE_CHECK_NONE };
    }
};

int exchangeOfType(uint8_t type)
{
    return type >= 1 && type <= 3 ? type - 1 : CAPTURE_EXCHANGE_UNKNOWN;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    if (d) {
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

off_t fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST(FrameCapture, EveryFrameIsRecordedWithTheEnginesVerdict)
{
    const FaultRun& run = faultRun();
    ASSERT_EQ(run.closed, 1);
    const Capture& cap = run.capture;
    ASSERT_EQ(cap.error, "");
    EXPECT_EQ(cap.end, -2) << "clean end of file";
    EXPECT_EQ(cap.linktype, 147);
    EXPECT_EQ(cap.snaplen, CAPTURE_SNAPLEN);

    ASSERT_GT(cap.packets.size(), 100u);
    EXPECT_EQ(run.counters.frames, cap.packets.size());
    EXPECT_EQ(run.counters.written, cap.packets.size());
    EXPECT_EQ(run.counters.dropped, 0u);
    EXPECT_EQ(run.counters.lost, 0u);
    EXPECT_EQ(run.counters.unsettled, 0u);
    EXPECT_EQ(run.counters.files, 1u);

    uint64_t sent[3] = {}, accepted[3] = {}, rejected[3][5] = {};
    Oracle oracle;
    uint8_t lastRequest = CAPTURE_EXCHANGE_UNKNOWN;
    uint64_t lastCycle = 0;
    for (size_t i = 0; i < cap.packets.size(); i++) {
        const Packet& p = cap.packets[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        ASSERT_EQ(p.sequence, i);
        ASSERT_EQ(p.version, CAPTURE_HEADER_VERSION);
        ASSERT_EQ(p.headerLength, CAPTURE_HEADER_SIZE);
        ASSERT_EQ(p.caplen, static_cast<uint32_t>(CAPTURE_SNAPLEN));
        ASSERT_EQ(p.origlen, static_cast<uint32_t>(CAPTURE_SNAPLEN));
        ASSERT_EQ(p.flags, 0);
        ASSERT_GE(p.cycle, lastCycle) << "cycle numbers never go back";
        lastCycle = p.cycle;
        ASSERT_LT(p.exchange, 3);
        if (p.direction == CAPTURE_TO_PEER) {
            EXPECT_EQ(p.verdict, CAPTURE_SENT);
            EXPECT_EQ(p.check, CAPTURE_CHECK_NONE);
            EXPECT_EQ(p.exchange, exchangeOfType(p.frame[2]));
            sent[p.exchange]++;
            lastRequest = p.exchange;
            continue;
        }
        ASSERT_EQ(p.direction, CAPTURE_FROM_PEER);
        // Every read answers the request before it (the control exchange here
        // always sends its command).
        EXPECT_EQ(p.exchange, lastRequest);
        const auto expected = oracle.judge(p);
        EXPECT_EQ(p.verdict, expected.first);
        EXPECT_EQ(p.check, expected.second);
        if (p.verdict == CAPTURE_ACCEPTED) {
            accepted[p.exchange]++;
        } else if (p.verdict == CAPTURE_REFUSED) {
            rejected[p.exchange][p.check]++;
        }
    }
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        EXPECT_EQ(sent[k], run.stats.framesSent[k]) << "kind " << k;
        EXPECT_EQ(accepted[k], run.stats.framesAccepted[k]) << "kind " << k;
        for (int c = 0; c < STAT_CHECKS; c++) {
            EXPECT_EQ(rejected[k][c], run.stats.rejected[k][c]) << "kind " << k << " check " << c;
        }
    }
}

TEST(FrameCapture, EachInjectedFaultShowsAsARefusedFrameWithItsCheck)
{
    const FaultRun& run = faultRun();
    ASSERT_FALSE(run.injections.empty());
    for (const Injection& inj : run.injections) {
        SCOPED_TRACE(std::string(simFaultName(inj.fault)) + " on exchange " + std::to_string(inj.exchange)
            + " in cycle " + std::to_string(inj.cycle));
        int refused = 0;
        for (const Packet& p : run.capture.packets) {
            if (p.direction == CAPTURE_FROM_PEER && p.cycle == inj.cycle && p.exchange == inj.exchange
                && p.verdict == CAPTURE_REFUSED) {
                refused++;
                EXPECT_EQ(p.check, checkOfFault(inj.fault));
            }
        }
        EXPECT_EQ(refused, 1);
    }
    // Every kind of fault the simulator has, each on every reply it applies to.
    size_t expected = 0;
    for (int kind = 0; kind < SIM_FAULT_KINDS; kind++) {
        expected += static_cast<size_t>(__builtin_popcount(simFaultApplies(kind)));
    }
    EXPECT_EQ(run.injections.size(), expected);
}

TEST(FrameCapture, DecodedFieldsAreWhatTheSimulatorSent)
{
    const FaultRun& run = faultRun();
    const Packet* management = nullptr;
    std::map<int, const Packet*> blocks;
    for (const Packet& p : run.capture.packets) {
        if (p.cycle != run.lastCycle || p.direction != CAPTURE_FROM_PEER) {
            continue;
        }
        ASSERT_EQ(p.verdict, CAPTURE_ACCEPTED) << "the last cycle is clean";
        if (p.exchange == CAPTURE_EXCHANGE_MANAGEMENT) {
            management = &p;
        } else if (p.exchange == CAPTURE_EXCHANGE_DATA) {
            blocks[p.frame[3]] = &p;
        }
    }
    ASSERT_NE(management, nullptr);
    const uint16_t L = management->be16(6);
    const int entries = (L - 2) / 6;
    ASSERT_EQ(entries, static_cast<int>(run.table.size()));
    std::vector<std::pair<uint16_t, uint16_t>> nodes; // address, type
    for (int k = 0; k < entries; k++) {
        nodes.emplace_back(management->be16(12 + 6 * k), management->be16(14 + 6 * k));
        EXPECT_EQ(nodes.back().first, run.table[k]) << "entry " << k;
    }
    const int ao = management->be16(8), ai = management->be16(10);
    const int last = (ao + ai) / 1014;
    ASSERT_GE(last, 1) << "the full station spreads its process data over several blocks";
    ASSERT_EQ(blocks.size(), static_cast<size_t>(last + 1));
    std::vector<uint8_t> area;
    for (int b = 0; b <= last; b++) {
        const Packet* p = blocks.count(b) ? blocks[b] : blocks[0xFF];
        ASSERT_NE(p, nullptr) << "block " << b;
        area.insert(area.end(), p->frame.begin() + 8, p->frame.begin() + 1022);
    }
    auto word = [&](size_t at) { return static_cast<uint16_t>(area[at] << 8 | area[at + 1]); };
    size_t aoAt = 0, aiAt = static_cast<size_t>(ao);
    int checked = 0;
    for (const auto& [address, type] : nodes) {
        if (type == SIM_TYPE_EAU && run.eauLengths.count(address)) {
            const sEAUAI& w = run.eauWords.at(address);
            const uint16_t want[8] = { static_cast<uint16_t>(w.active_power), static_cast<uint16_t>(w.reactive_power),
                w.frequency, w.transient_voltage, w.effective_voltage_a, w.effective_voltage_b, w.effective_voltage_c,
                w.status.value };
            for (int i = 0; i < 8; i++) {
                EXPECT_EQ(word(aiAt + 2 * i), want[i]) << "EAU " << address << " word " << i;
            }
            aoAt += run.eauLengths.at(address).first;
            aiAt += run.eauLengths.at(address).second;
            checked++;
        } else if (type == SIM_TYPE_CCU && run.ccuLengths.count(address)) {
            const sCCUAI& w = run.ccuWords.at(address);
            for (int k = 0; k < 4; k++) {
                const size_t at = aiAt + 8 * k;
                EXPECT_EQ(static_cast<int16_t>(word(at)), w.pcs[k].active_power) << "CCU " << address;
                EXPECT_EQ(static_cast<int16_t>(word(at + 2)), w.pcs[k].reactive_power) << "CCU " << address;
                EXPECT_EQ(word(at + 4), w.pcs[k].status) << "CCU " << address;
                EXPECT_EQ(area[at + 6], w.pcs[k].max_chargable_power) << "CCU " << address;
                EXPECT_EQ(area[at + 7], w.pcs[k].max_dischargable_power) << "CCU " << address;
            }
            aoAt += run.ccuLengths.at(address).first;
            aiAt += run.ccuLengths.at(address).second;
            checked++;
        }
    }
    EXPECT_EQ(checked, static_cast<int>(run.eauWords.size() + run.ccuWords.size()));
    EXPECT_EQ(aoAt, static_cast<size_t>(ao));
    EXPECT_EQ(aiAt, static_cast<size_t>(ao + ai));
}

// Without the engine's verdict, a reply is "unsettled": never a guess. With
// no engine attached every reply is; with one, only a read that the engine
// did not judge (here a bare read on the Spi after the cycles).
TEST(FrameCapture, ARepliesVerdictIsNeverGuessed)
{
    Scratch scratch;
    struct Case {
        const char* name;
        bool attach;
        bool bareRead; // one read past the engine before the close
        uint64_t replies; // replies in the file
        uint64_t unsettledReplies; // of them, written "unsettled"
    };
    for (const Case& k : { Case { "no engine", false, false, 8, 8 }, Case { "a read not judged", true, true, 9, 1 } }) {
        SCOPED_TRACE(k.name);
        const std::string file = scratch.path(std::string(k.name) + ".pcap");
        CaptureSettings settings = {};
        settings.path = file.c_str();
        Rig rig(kSmallStation, settings, k.attach);
        ASSERT_TRUE(rig.ok());
        rig.cycles(4);
        if (k.bareRead) {
            rig.spi->singleReadSpi(rig.spi->getRxBuffer(), rig.spi->getRxLength());
        }
        ASSERT_EQ(captureClose(rig.capture), 1);
        const Capture cap = readCapture(file);
        ASSERT_EQ(cap.end, -2);
        uint64_t replies = 0, unsettled = 0;
        for (const Packet& p : cap.packets) {
            if (p.direction == CAPTURE_FROM_PEER) {
                replies++;
                if (p.verdict == CAPTURE_UNSETTLED) {
                    unsettled++;
                    EXPECT_EQ(p.exchange, CAPTURE_EXCHANGE_UNKNOWN);
                    EXPECT_EQ(p.check, CAPTURE_CHECK_NONE);
                } else {
                    EXPECT_EQ(p.verdict, CAPTURE_ACCEPTED);
                }
            }
        }
        EXPECT_EQ(replies, k.replies);
        EXPECT_EQ(unsettled, k.unsettledReplies);
        EXPECT_EQ(rig.counters().unsettled, unsettled);
        if (k.bareRead) {
            EXPECT_EQ(cap.packets.back().verdict, CAPTURE_UNSETTLED) << "the read the engine did not judge";
        }
    }
}

// A pipe that nobody reads stands for a disk that cannot keep up: the writer
// blocks on it, the two-slot ring fills, and every further frame is dropped
// and counted; the frames that did get through are whole, in order, and the
// gaps in their sequence numbers add up to the drops.
TEST(FrameCapture, AWriterThatFallsBehindDropsAndCounts)
{
    Scratch scratch;
    const std::string fifo = scratch.path("slow.pcap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    CaptureSettings settings = {};
    settings.path = fifo.c_str();
    settings.slots = 2;
    Rig rig(kSmallStation, settings);
    ASSERT_TRUE(rig.ok());
    rig.cycles(200); // 800 frames, far more than the pipe and the ring hold
    const CaptureCounters during = rig.counters();
    EXPECT_EQ(during.frames, 800u);
    EXPECT_GT(during.dropped, 600u);

    // Now read the pipe to its end while the capture closes.
    fcntl(reader, F_SETFL, 0);
    std::string bytes;
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(captureClose(rig.capture), 1);
    drain.join();
    close(reader);

    const std::string copy = scratch.path("copy.pcap");
    FILE* out = fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    const Capture cap = readCapture(copy);
    ASSERT_EQ(cap.end, -2) << cap.error;
    const CaptureCounters c = rig.counters();
    EXPECT_EQ(c.frames, c.written + c.dropped);
    EXPECT_EQ(cap.packets.size(), c.written);
    uint64_t gaps = 0;
    int64_t previous = -1;
    for (const Packet& p : cap.packets) {
        ASSERT_GT(static_cast<int64_t>(p.sequence), previous);
        gaps += static_cast<uint64_t>(static_cast<int64_t>(p.sequence) - previous - 1);
        previous = p.sequence;
    }
    gaps += c.frames - 1 - static_cast<uint64_t>(previous);
    EXPECT_EQ(gaps, c.dropped);
}

namespace {

// A clock the test moves: one second per transfer.
int64_t steppingClock(void* ctx)
{
    int64_t* now = static_cast<int64_t*>(ctx);
    *now += 1000000000;
    return *now;
}

} // namespace

TEST(FrameCapture, ARollingCaptureKeepsItsBound)
{
    Scratch scratch;
    // Left by an earlier run under the same name, and a file of its own.
    for (const char* name : { "roll.0099.pcap", "roll.notes.pcap" }) {
        FILE* f = fopen(scratch.path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    int64_t now = 1700000000LL * 1000000000;
    const int64_t start = now;
    const std::string base = scratch.path("roll.pcap");
    CaptureSettings settings = {};
    settings.path = base.c_str();
    settings.ringMinutes = 1;
    settings.segmentSeconds = 10;
    settings.clock = steppingClock;
    settings.clockContext = &now;
    Rig rig(kSmallStation, settings);
    ASSERT_TRUE(rig.ok());
    rig.cycles(60); // 240 transfers: 240 s, 24 segments of 10 s
    ASSERT_EQ(captureClose(rig.capture), 1);
    const CaptureCounters c = rig.counters();
    EXPECT_EQ(c.files, 24u);
    EXPECT_EQ(c.written, 240u);

    // A minute of 10 s files: six, and the one being written.
    std::vector<std::string> want;
    for (int i = 18; i <= 24; i++) {
        char name[32];
        snprintf(name, sizeof name, "roll.%04d.pcap", i);
        want.push_back(name);
    }
    want.push_back("roll.notes.pcap");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(scratch.dir), want);

    int64_t firstUs = -1, lastUs = -1;
    uint32_t nextSequence = 0;
    for (int i = 18; i <= 24; i++) {
        const Capture cap = readCapture(scratch.dir + "/" + want[static_cast<size_t>(i - 18)]);
        ASSERT_EQ(cap.end, -2) << cap.error;
        ASSERT_FALSE(cap.packets.empty());
        if (i == 18) {
            firstUs = cap.packets.front().stampUs;
            nextSequence = cap.packets.front().sequence;
        }
        for (const Packet& p : cap.packets) {
            EXPECT_EQ(p.sequence, nextSequence++) << "no frame lost between the files kept";
            lastUs = p.stampUs;
        }
        // Each file spans less than its segment.
        EXPECT_LT(cap.packets.back().stampUs - cap.packets.front().stampUs, 10000000);
    }
    EXPECT_EQ(lastUs, (start + 240LL * 1000000000) / 1000);
    EXPECT_GE(lastUs - firstUs, 60000000) << "at least the last minute is kept";
    EXPECT_LT(lastUs - firstUs, 70000000) << "not more than a minute and a segment";
}

// The record of where the capture came from opens every file of a rolling
// set, as given, stamped no later than the file's first frame.
TEST(FrameCapture, EachFileOfARollingSetBeginsWithWhereItCameFrom)
{
    Scratch scratch;
    int64_t now = 1700000000LL * 1000000000;
    const std::string base = scratch.path("roll.pcap");
    const std::vector<uint8_t> provenance = { 1, 0, 0, 0, 0xAB, 0xCD, 7, 3, 'x' };
    CaptureSettings settings = {};
    settings.path = base.c_str();
    settings.ringMinutes = 1;
    settings.segmentSeconds = 10;
    settings.clock = steppingClock;
    settings.clockContext = &now;
    settings.provenance = provenance.data();
    settings.provenanceLength = static_cast<int>(provenance.size());
    Rig rig(kSmallStation, settings);
    ASSERT_TRUE(rig.ok());
    rig.cycles(10); // 40 transfers of 1 s: 4 files
    ASSERT_EQ(captureClose(rig.capture), 1);
    EXPECT_EQ(rig.counters().files, 4u);
    EXPECT_EQ(rig.counters().written, 40u) << "the record is no frame";
    for (int i = 1; i <= 4; i++) {
        char name[32];
        snprintf(name, sizeof name, "roll.%04d.pcap", i);
        const Capture cap = readCapture(scratch.path(name));
        ASSERT_EQ(cap.end, -2) << cap.error;
        ASSERT_EQ(cap.provenance.size(), 1u) << name;
        EXPECT_EQ(cap.provenance[0].number, 1u) << name;
        EXPECT_EQ(cap.provenance[0].frame, provenance) << name;
        ASSERT_FALSE(cap.packets.empty());
        EXPECT_LE(cap.provenance[0].stampUs, cap.packets.front().stampUs) << name;
    }
}

TEST(FrameCapture, BadSettingsAreRefusedWithOneLine)
{
    Scratch scratch;
    SimConfig cfg;
    SimCoprocessor sim(cfg);
    const std::string good = scratch.path("x.pcap");
    struct Case {
        const char* path;
        int ringMinutes, segmentSeconds, slots;
        bool peer;
        std::string message;
    };
    const Case cases[] = {
        { nullptr, 0, 0, 0, true, "capture: no file given" },
        { "", 0, 0, 0, true, "capture: no file given" },
        { "/nonexistent/dir/x.pcap", 0, 0, 0, true,
            "capture /nonexistent/dir/x.pcap: cannot create: No such file or directory" },
        { "/nonexistent/dir/x.pcap", 5, 0, 0, true,
            "capture /nonexistent/dir/x.0001.pcap: cannot create: No such file or directory" },
        { good.c_str(), -1, 0, 0, true, "capture " + good + ": ring minutes must be 0 or more" },
        { good.c_str(), 1, -1, 0, true, "capture " + good + ": segment seconds must be 0 or more" },
        { good.c_str(), 0, 0, -1, true, "capture " + good + ": ring slots must be 0 or more" },
        { good.c_str(), 0, 0, 0, false, "capture " + good + ": no peer to wrap" },
    };
    for (const Case& k : cases) {
        CaptureSettings s = {};
        s.path = k.path;
        s.ringMinutes = k.ringMinutes;
        s.segmentSeconds = k.segmentSeconds;
        s.slots = k.slots;
        char error[512] = "untouched";
        FrameCapture* c = captureOpen(&s, k.peer ? &SimCoprocessor::peer : nullptr, &sim, error, sizeof error);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(std::string(error), k.message);
        captureFree(c);
    }
}

namespace {

// Waits (bounded) until the file holds at least `records` whole records.
bool waitForRecords(const std::string& path, int records)
{
    const off_t want = CAPTURE_PCAP_FILE_HEADER_SIZE
        + static_cast<off_t>(records) * (CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_SNAPLEN);
    return eventually([&] { return fileSize(path) >= want; });
}

} // namespace

// A run ended by a signal leaves a file any reader takes to its end: header
// first, whole records only. SIGTERM is taken by the program, which closes the
// capture with the last reply settled; SIGKILL is not, and the frames still
// in the ring are lost, but what is in the file is whole.
TEST(FrameCapture, ARunStoppedByASignalLeavesAValidFile)
{
    Scratch scratch;
    for (int sig : { SIGTERM, SIGKILL }) {
        SCOPED_TRACE(strsignal(sig));
        const std::string file = scratch.path(std::string("run-") + std::to_string(sig) + ".pcap");
        const pid_t pid = progkit::spawn({ CAPTURE_RUN_PROGRAM, kSmallStation, file }, "", file + ".err");
        ASSERT_GT(pid, 0);
        const bool grew = waitForRecords(file, 40);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(grew) << progkit::slurp(file + ".err");

        const Capture cap = readCapture(file);
        EXPECT_EQ(cap.end, -2) << cap.error;
        EXPECT_EQ(cap.error, "");
        ASSERT_GE(cap.packets.size() + cap.decoded.size(), 40u);
        for (const Packet& p : cap.packets) {
            ASSERT_EQ(p.caplen, static_cast<uint32_t>(CAPTURE_SNAPLEN));
        }
        if (sig == SIGTERM) {
            ASSERT_TRUE(WIFEXITED(status)) << progkit::slurp(file + ".err");
            EXPECT_EQ(WEXITSTATUS(status), 0);
            const std::string n = std::to_string(cap.packets.size());
            EXPECT_EQ(progkit::slurp(file + ".err"),
                "capture_run: SIGTERM: frames " + n + " written " + n + " dropped 0 lost 0 unsettled 0 files 1\n");
            EXPECT_EQ(cap.packets.back().direction, CAPTURE_FROM_PEER) << "a cycle ends with a reply";
            EXPECT_EQ(cap.packets.back().verdict, CAPTURE_ACCEPTED) << "settled at close";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
        }
    }
}
