// The frame replay end to end: the repository's captures replayed by
// vexa-link with no difference, in process and through the spidev stand-in;
// a capture edited in the test (a reply's CRC flipped, cut short, another
// link type, another header version) and its cut; requests that differ; and
// an engine built with its data CRC check left out, which the replay catches.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "program_kit.h"
#include "replay_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;
using replaykit::linesWith;
using replaykit::Outcome;
using replaykit::run;

// These strings are built from top to bottom when the program starts, each from those above it, so
// their order must be kept.
const std::string kSource = VEXA_SOURCE_DIR;
const std::string kStation = kSource + "/config/station.xml";
const std::string kCaptures = kSource + "/tests/replay/captures";
const std::string kFaults = kCaptures + "/faults.pcap";
constexpr int kPollMs = 10;
constexpr int kStartBoundMs = 10000;

// Offsets in a capture file: the pcap file header, then per record the pcap
// record header, our capture header and the frame.
constexpr size_t kFileHeader = 24;
// A record with a 1024-byte frame takes 16 + 20 + 1024 = 1060 bytes, and the length stored in its
// pcap header is 1044, which leaves out the 16.
constexpr size_t kRecordHeader = 16;
constexpr size_t kCaptureHeader = 20;

// vexa-link replaying FILE, its frame report into the temporary directory.
// The repository's captures were taken with the test step on
// (make_captures.sh), so the replay runs it too, or every data request would
// differ from the captured one.
Outcome replay(const Scratch& dir, const std::string& file, std::vector<std::string> extra = {},
    const std::string& station = kStation)
{
    std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--test-step", "--replay", file, "--diagnostics",
        dir.path("diagnostics.log") };
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(station);
    return run(dir, argv);
}

// A difference line without the frame and capture time it ends with
// (" [frame 4, 2027-01-03T20:39:05.858849Z]"): what a cut keeps alike.
std::string withoutPlace(const std::string& para_line)
{
    const size_t at = para_line.rfind(" [frame ");
    return at == std::string::npos ? para_line : para_line.substr(0, at);
}

// The difference lines about frames (verdicts, requests), without those
// about the decoded values that a verdict judged otherwise brings along,
// each without its frame and time.
std::vector<std::string> frameLines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : linesWith(text, prefix)) {
        if (line.find(", decoded values: ") == std::string::npos) {
            found.push_back(withoutPlace(line));
        }
    }
    return found;
}

std::string bytesOf(const std::string& path)
{
    return slurp(path);
}

void write(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the bytes as they are. The temporary stream closes at the end of this
    // statement, so the file is complete before a program is started on it.
    std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t little32(const std::string& b, size_t at)
{
    // Copied because a record can begin at an offset that is not aligned for a uint32_t. The bytes
    // are taken in the host's order, and the caller must make sure that four of them are there.
    uint32_t v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The first accepted data reply: its record's offset, cycle and sequence.
struct Found {
    size_t offset = 0;
    unsigned long long cycle = 0;
    unsigned sequence = 0;
};

Found firstAcceptedDataReply(const std::string& b)
{
    size_t at = kFileHeader;
    while (at + kRecordHeader <= b.size()) {
        const size_t h = at + kRecordHeader;
        // Read as unsigned bytes: a plain char of 0x80 or more could turn negative and spoil the
        // shifts below.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data() + h);
        if (p[2] == 1 && p[3] == 2 && p[4] == 1) {
            Found f;
            f.offset = at;
            for (int i = 0; i < 8; i++) {
                // The capture header stores its numbers with the highest byte first, unlike the
                // pcap length read by little32: final bytes 01 02 give 1 << 8 | 2 = 258.
                f.cycle = f.cycle << 8 | p[8 + i];
            }
            f.sequence = static_cast<unsigned>(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19];
            return f;
        }
        // The stored length covers the capture header and the frame but not the pcap record
        // header, so the step starts from h and not from at.
        at = h + little32(b, at + 8);
    }
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty Found goes back to the test.
    ADD_FAILURE() << "no accepted data reply in the capture";
    return Found {};
}

// --- the captures replay as they were taken ------------------------------------------

struct CaptureCase {
    const char* file;
    const char* station; // relative to the source tree
};

class CaptureReplays : public ::testing::TestWithParam<CaptureCase> { };

TEST_P(CaptureReplays, WithNoDifferenceInProcess)
{
    Scratch dir;
    const Outcome r = replay(dir, kCaptures + "/" + GetParam().file, {}, kSource + "/" + GetParam().station);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> summary;
    for (const std::string& line : linesWith(r.err, "vexa-link: replay " + kCaptures)) {
        if (line.find(": note: ") == std::string::npos) { // the capture's own notes (taken by an older vexa-link)
            summary.push_back(line);
        }
    }
    ASSERT_EQ(summary.size(), 1u) << r.err;
    EXPECT_NE(summary[0].find(", 0 differ, 0 requests differ"), std::string::npos) << summary[0];
    EXPECT_EQ(summary[0].find("stopped before the capture's end"), std::string::npos) << summary[0];
    EXPECT_TRUE(linesWith(r.err, "vexa-link: replay: ").empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Repository, CaptureReplays,
    ::testing::Values(CaptureCase { "faults.pcap", "config/station.xml" },
        CaptureCase { "events-reset.pcap", "tests/replay/captures/station-events.xml" }),
    [](const ::testing::TestParamInfo<CaptureCase>& i) {
        // Test names may hold only letters, digits and underscores, so the file name cannot serve.
        // The choice goes by position: a third case would be named EventsReset again, and
        // googletest refuses duplicate names.
        return i.index == 0 ? std::string("Faults") : std::string("EventsReset");
    });

TEST(Replay, ResetOfTheCaptureIsSentWhereItWas)
{
    Scratch dir;
    const Outcome r = replay(dir, kCaptures + "/events-reset.pcap", { "--events", dir.path("events.log") },
        kCaptures + "/station-events.xml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(dir.path("events.log")).find("reset: DeviceReset sent after cycle 16"), std::string::npos)
        << slurp(dir.path("events.log"));
}

// --- a flipped CRC, and the cut around it ---------------------------------------------

TEST(Replay, FlippedCrcIsExactlyThatFrameAndItsCutReplaysOnItsOwn)
{
    Scratch dir;
    std::string b = bytesOf(kFaults);
    const Found f = firstAcceptedDataReply(b);
    b[f.offset + kRecordHeader + kCaptureHeader + 1022] ^= 0x5A;
    write(dir.path("flipped.pcap"), b);

    const std::string line = "vexa-link: replay: cycle " + std::to_string(f.cycle) + ", sequence "
        + std::to_string(f.sequence) + ", data reply: recorded accepted, now refused: CRC";
    const Outcome r
        = replay(dir, dir.path("flipped.pcap"), { "--replay-cut", "2", "--replay-cut-file", dir.path("cut.pcap") });
    EXPECT_EQ(r.status, 1) << r.err;
    // The frame first; the values its refusal left stale after it.
    EXPECT_EQ(frameLines(r.err, "vexa-link: replay: "), std::vector<std::string> { line }) << r.err;
    EXPECT_EQ(withoutPlace(linesWith(r.err, "vexa-link: replay: ").at(0)), line) << r.err;
    EXPECT_NE(r.err.find("1 differ, 0 requests differ"), std::string::npos) << r.err;

    const std::string cut = bytesOf(dir.path("cut.pcap"));
    ASSERT_GT(cut.size(), kFileHeader) << r.err;
    EXPECT_LT(cut.size(), b.size() / 2);
    const Outcome again = replay(dir, dir.path("cut.pcap"));
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(frameLines(again.err, "vexa-link: replay: "), std::vector<std::string> { line }) << again.err;
}

// --- captures that cannot be replayed ----------------------------------------------------

// Offsets of the first records of faults.pcap: the first management
// request, then its reply.
constexpr size_t kRecord = kRecordHeader + kCaptureHeader + 1024;
constexpr size_t kSecond = kFileHeader + kRecord;

struct Edit {
    size_t at;
    uint8_t value;
};

struct Refusal {
    const char* name;
    std::vector<Edit> edits;
    size_t keep; // bytes of the file kept; 0: all of them
    std::vector<std::string> extra; // vexa-link's options besides --replay
    const char* says;
};

void PrintTo(const Refusal& para_c, std::ostream* para_os)
{
    *para_os << para_c.name;
}

// faults.pcap as the case edits it.
std::string edited(const Refusal& para_c)
{
    std::string b = bytesOf(kFaults);
    for (const Edit& e : para_c.edits) {
        b[e.at] = static_cast<char>(e.value);
    }
    if (para_c.keep > 0) {
        b.resize(para_c.keep);
    }
    return b;
}

class Refused : public ::testing::TestWithParam<Refusal> { };

TEST_P(Refused, InOneLineWithStatus2)
{
    Scratch dir;
    write(dir.path("bad.pcap"), edited(GetParam()));
    const Outcome r = replay(dir, dir.path("bad.pcap"), GetParam().extra);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexa-link: " + dir.path("bad.pcap") + ": " + GetParam().says + "\n");
}

// The stand-in reads the capture with the same reader, before it mounts
// anything: it refuses the same captures, in the same line.
TEST_P(Refused, ByTheStandInAlike)
{
    const std::string standIn = VEXA_SPIDEV_PROGRAM;
    if (standIn.empty()) {
        GTEST_SKIP() << "vexa-spidev is not built here (no libfuse3)";
    }
    Scratch dir;
    write(dir.path("bad.pcap"), edited(GetParam()));
    mkdir((dir.path("mnt")).c_str(), 0755);
    const Outcome r = run(dir, { standIn, "--replay", dir.path("bad.pcap"), dir.path("mnt") });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexa-spidev: " + dir.path("bad.pcap") + ": " + GetParam().says + "\n");
}

INSTANTIATE_TEST_SUITE_P(Edited, Refused,
    ::testing::Values(Refusal { "Truncated", {}, bytesOf(kFaults).size() - 100, {},
                          "truncated: record 167 at offset "
                          "150239"
                          ": 217 of its 317 bytes" }, // the last record: the last cycle's decoded values
        // The last record's original length (317) raised to 573: kept less
        // than it carried, as a snaplen leaves it.
        Refusal { "CutBySnaplen", { { 150239 + 13, 0x02 } }, 0, {},
            "cut by a snaplen: record 167 at offset 150239 keeps 317 of its 573 bytes (a frame capture replays only "
            "with whole packets, up to 1044 bytes)" },
        Refusal { "OtherLinkType", { { 20, 1 } }, 0, {},
            "not a frame capture of the link: link type 1 at offset 20 (the link's is 147)" },
        Refusal { "UnknownHeaderVersion", { { kFileHeader + kRecordHeader, 2 } }, 0, {},
            "record 1 at offset 24: capture header version 2 (this replay reads version 1)" },
        Refusal {
            "NotPcap", { { 0, 0x00 } }, 0, {}, "not a frame capture: magic 0xa1b2c300 at offset 0 is not pcap's" },
        // The file header is little-endian: major at 4, minor at 6.
        Refusal { "UnknownPcapVersion", { { 4, 9 }, { 6, 9 } }, 0, {},
            "not a frame capture: pcap version 9.9 at offset 4 (this replay reads 2.4)" },
        Refusal { "OtherPcapMinor", { { 6, 3 } }, 0, {},
            "not a frame capture: pcap version 2.3 at offset 4 (this replay reads 2.4)" },
        Refusal { "HeaderOnly", {}, kFileHeader, {}, "nothing to compare: no frame after the pcap file header" },
        Refusal { "OneRequest", {}, kSecond, { "--replay-strict" },
            "nothing to compare: no reply with a recorded verdict (accepted or refused) follows its request (1 "
            "record)" },
        Refusal { "OnlyAnUnsettledReply", { { kSecond + kRecordHeader + 4, 3 } }, kSecond + kRecord, {},
            "nothing to compare: no reply with a recorded verdict (accepted or refused) follows its request (2 "
            "records)" },
        // Sequence 5: not the run's start, and no accepted management reply.
        Refusal { "MidRunWithoutAStart", { { kFileHeader + kRecordHeader + 19, 5 } }, kSecond, {},
            "nothing to compare: it does not begin with the run (sequence 5) and has no accepted management "
            "reply to start from (1 record)" }),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A capture cut as editcap cuts it: every record kept to 500 bytes, its
// original length left as it was.
TEST(Replay, ACaptureCutByEditcapSnaplenIsStatus2)
{
    Scratch dir;
    const Outcome e = run(dir, { "editcap", "-F", "pcap", "-s", "500", kFaults, dir.path("cut.pcap") });
    if (e.status == 127) {
        GTEST_SKIP() << "no editcap here";
    }
    ASSERT_EQ(e.status, 0) << e.err;
    const Outcome r = replay(dir, dir.path("cut.pcap"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
        "vexa-link: " + dir.path("cut.pcap")
            + ": cut by a snaplen: record 1 at offset 24 keeps 500 of its 1044 bytes (a frame capture replays only "
              "with whole packets, up to 1044 bytes)\n");
}

// A record taken out of the capture (as a writer that fell behind loses
// frames): the first line names the sequence number that is missing, and the
// replay fails.
TEST(Replay, ALostReplyIsADifferenceNamedByItsSequence)
{
    Scratch dir;
    std::string b = bytesOf(kFaults);
    const Found f = firstAcceptedDataReply(b);
    ASSERT_GT(f.offset, 0u);
    unsigned number = 1; // the file number of the record taken out, and of the one after it in the new file
    for (size_t at = kFileHeader; at < f.offset; at += kRecordHeader + little32(b, at + 8)) {
        number++;
    }
    const size_t size = kRecordHeader + little32(b, f.offset + 8);
    const uint8_t* next = reinterpret_cast<const uint8_t*>(b.data() + f.offset + size + kRecordHeader);
    unsigned long long cycle = 0;
    for (int i = 0; i < 8; i++) {
        cycle = cycle << 8 | next[8 + i];
    }
    b.erase(f.offset, size);
    write(dir.path("lost.pcap"), b);
    const Outcome r = replay(dir, dir.path("lost.pcap"));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = linesWith(r.err, "vexa-link: replay: ");
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(withoutPlace(lines[0]),
        "vexa-link: replay: cycle " + std::to_string(cycle) + ", sequence " + std::to_string(f.sequence)
            + ", missing: the capture has no frame of this sequence (lost before frame " + std::to_string(number) + ")")
        << r.err;
}

// A capture with replies to compare, and a run stopped before the first of
// them: the replay showed nothing and cannot pass.
TEST(Replay, ARunThatComparesNothingIsStatus2)
{
    Scratch dir;
    std::string b = bytesOf(kFaults);
    b[kFileHeader + kRecordHeader + 19] = 5; // not the run's start: judged from the first accepted management reply
    b[kSecond + kRecordHeader + 4] = 3; // the first management reply unsettled: that start is in cycle 2
    write(dir.path("late.pcap"), b);
    const Outcome r = replay(dir, dir.path("late.pcap"), { "--cycles", "1" });
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(" 0 verdicts compared (2 not: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vexa-link: replay " + dir.path("late.pcap")
                  + ": nothing compared: the run ended before any reply with a recorded verdict (2 not compared) "
                    "(exit status 2)\n"),
        std::string::npos)
        << r.err;
    const Outcome whole = replay(dir, dir.path("late.pcap"));
    EXPECT_EQ(whole.status, 0) << whole.err;
}

// --- requests that differ ----------------------------------------------------------------

TEST(Replay, OtherSetPointsAreReportedAndFailByDefault)
{
    Scratch dir;
    const Outcome r = replay(dir, kFaults, { "--set-point", "50,10" });
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = linesWith(r.err, "data request: differs from the capture's: payload");
    EXPECT_FALSE(lines.empty()) << r.err;
    EXPECT_NE(r.err.find(", 0 differ, " + std::to_string(lines.size()) + " requests differ"), std::string::npos)
        << r.err;
    const Outcome strict = replay(dir, kFaults, { "--set-point", "50,10", "--replay-strict" });
    EXPECT_EQ(strict.status, 1) << strict.err;
}

// --- an engine that judges otherwise -------------------------------------------------------

TEST(Replay, EngineWithoutItsDataCrcCheckIsCaught)
{
    Scratch dir;
    const Outcome shipped = run(dir, { REPLAY_RUN_PROGRAM, kStation, kFaults });
    EXPECT_EQ(shipped.status, 0) << shipped.err << shipped.out;
    EXPECT_NE(shipped.out.find(", 0 differ, 0 requests differ"), std::string::npos) << shipped.out;

    const Outcome relaxed = run(dir, { REPLAY_RUN_RELAXED_PROGRAM, kStation, kFaults });
    EXPECT_EQ(relaxed.status, 1) << relaxed.err;
    const std::vector<std::string> lines = linesWith(relaxed.err, "data reply: recorded refused: CRC, now accepted");
    EXPECT_FALSE(lines.empty()) << relaxed.err;
    // Only the refusals by CRC differ: every other frame line is one of those
    // (the values the broken frames brought in differ after them).
    EXPECT_EQ(frameLines(relaxed.err, "replay_run: replay: ").size(), lines.size()) << relaxed.err;
}

// --- what the engine decoded: the engine-break table -----------------------------------------

const std::string kFullStation = kSource + "/config/full-station.xml";

// A short run of the full station (several data blocks a cycle) with data
// heartbeat and length faults, captured into the directory.
std::string fullStationCapture(const Scratch& dir)
{
    const std::string file = dir.path("full.pcap");
    const Outcome r = run(dir,
        { VEXA_LINK_PROGRAM, "--simulate", "--test-step", "--capture", file, "--seed", "3", "--fault", "heartbeat=0.1",
            "--fault", "length=0.1", "--cycles", "12", "--diagnostics", dir.path("capture.log"), kFullStation });
    EXPECT_EQ(r.status, 0) << r.err;
    return file;
}

struct BreakCase {
    const char* name;
    const char* program; // replay_run_break_<program>
    bool events; // the capture with a PCS fault (else the full station's)
    const char* firstLine; // what the first difference says
};

class EngineBreaks : public ::testing::TestWithParam<BreakCase> { };

TEST_P(EngineBreaks, GiveStatus1WithTheRightFirstLine)
{
    Scratch dir;
    const BreakCase& k = GetParam();
    const std::string capture = k.events ? kCaptures + "/events-reset.pcap" : fullStationCapture(dir);
    const std::string station = k.events ? kCaptures + "/station-events.xml" : kFullStation;
    const Outcome shipped = run(dir, { REPLAY_RUN_PROGRAM, station, capture });
    EXPECT_EQ(shipped.status, 0) << shipped.err << shipped.out;
    const Outcome broken
        = run(dir, { std::string(REPLAY_RUN_DIR) + "/replay_run_break_" + k.program, station, capture });
    EXPECT_EQ(broken.status, 1) << broken.err << broken.out;
    const std::string first = broken.err.substr(0, broken.err.find('\n'));
    EXPECT_NE(first.find(k.firstLine), std::string::npos) << broken.err;
}

INSTANTIATE_TEST_SUITE_P(Table, EngineBreaks,
    ::testing::Values(BreakCase { "B4PcsStatusBitMasked", "pcs_status_bit", true,
                          "replay_run: replay: cycle 8, sequence 31, decoded values: node 4 (address 0x0066, CCU), AI "
                          "pcs[1].status: recorded 0x0010, now 0x0000" },
        BreakCase { "FrameNumberTakenAs0", "frame_number_zero", false,
            "decoded values: node 0 (address 0x0001, EAU), AO rtc_ms_conut: recorded 0, now " },
        BreakCase { "LengthCheckOff", "length_check", false, "data reply: recorded refused: length, now accepted" },
        BreakCase {
            "HeartbeatCheckOff", "heartbeat_check", false, "data reply: recorded refused: heartbeat, now accepted" },
        BreakCase { "NodeCountOneShort", "node_count", false,
            "replay_run: replay: cycle 1, sequence 4, data request: differs from the capture's: length (byte 7)" }),
    [](const ::testing::TestParamInfo<BreakCase>& param) { return std::string(param.param.name); });

// A data reply whose frame number is set from 1 to 0, its CRC made right
// again: every check passes, as in the recorded run, but the block lands
// where block 0 belongs, and the values say so.
TEST(Replay, ReplyRenumberedTo0WithItsCrcFixedIsCaughtByItsValues)
{
    Scratch dir;
    std::string b = bytesOf(fullStationCapture(dir));
    size_t at = kFileHeader;
    bool edited = false;
    while (!edited && at + kRecordHeader <= b.size()) {
        uint8_t* p = reinterpret_cast<uint8_t*>(&b[at + kRecordHeader]);
        uint8_t* frame = p + kCaptureHeader;
        if (p[2] == 1 && p[3] == 2 && p[4] == 1 && frame[3] == 1) {
            frame[3] = 0;
            uint16_t crc = 0xFFFF; // CRC-16/MODBUS over all but its own two bytes, low byte first
            for (int i = 0; i < 1022; i++) {
                crc ^= frame[i];
                for (int bit = 0; bit < 8; bit++) {
                    crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
                }
            }
            frame[1022] = static_cast<uint8_t>(crc);
            frame[1023] = static_cast<uint8_t>(crc >> 8);
            edited = true;
        }
        at += kRecordHeader + little32(b, at + 8);
    }
    ASSERT_TRUE(edited);
    write(dir.path("renumbered.pcap"), b);
    const Outcome r = replay(dir, dir.path("renumbered.pcap"), {}, kFullStation);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(linesWith(r.err, "reply: recorded").size(), 0u) << r.err; // every verdict as recorded
    const std::vector<std::string> values = linesWith(r.err, "decoded values: node ");
    ASSERT_FALSE(values.empty()) << r.err;
    EXPECT_NE(values[0].find(": recorded "), std::string::npos) << values[0];
    EXPECT_NE(
        r.err.find(" cycles' decoded values compared, " + std::to_string(values.size()) + " differ"), std::string::npos)
        << r.err;
}

// --- through the spidev stand-in -----------------------------------------------------------

void pauseMs(int ms)
{
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. A
    // signal can end the sleep early, which only makes the caller poll sooner.
    timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

TEST(Replay, ThroughTheStandInWithNoDifference)
{
    const std::string standIn = VEXA_SPIDEV_PROGRAM;
    if (standIn.empty()) {
        GTEST_SKIP() << "vexa-spidev is not built here (no libfuse3)";
    }
    if (access("/dev/fuse", F_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse: FUSE is not available here";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: the stand-in may not reach vexa-link's transfer buffers";
    }
    Scratch dir;
    const std::string mount = dir.path("mnt");
    mkdir(mount.c_str(), 0755);
    pid_t pid = progkit::spawn({ standIn, "--replay", kFaults, mount }, dir.path("spidev.out"), dir.path("spidev.err"));
    ASSERT_GT(pid, 0);
    const std::string node = mount + "/spidev0.0";
    bool up = false;
    for (int waited = 0; waited < kStartBoundMs && !up; waited += kPollMs) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            const std::string said = slurp(dir.path("spidev.err"));
            if (said.find("cannot mount on") != std::string::npos || said.find("FUSE") != std::string::npos) {
                GTEST_SKIP() << "vexa-spidev could not serve here: " << said;
            }
            FAIL() << "vexa-spidev ended: " << said;
        }
        struct stat sb;
        up = stat(node.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
        if (!up) {
            pauseMs(kPollMs);
        }
    }
    Outcome r { -1, "", "" };
    if (up) {
        r = run(dir,
            { VEXA_LINK_PROGRAM, "--device", node, "--test-step", "--replay", kFaults, "--diagnostics",
                dir.path("diagnostics.log"), kStation });
    }
    kill(pid, SIGTERM);
    const int standInStatus = progkit::waitExit(pid);
    umount2(mount.c_str(), MNT_DETACH);
    ASSERT_TRUE(up) << "the device node did not appear: " << slurp(dir.path("spidev.err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("32 of 32 cycles, 64 requests and 64 replies replayed, 64 verdicts compared"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", 0 differ, 0 requests differ"), std::string::npos) << r.err;
    EXPECT_EQ(standInStatus, 0) << slurp(dir.path("spidev.err"));
    EXPECT_NE(
        slurp(dir.path("spidev.err")).find("64 replies served, 0 requests differ; capture used up"), std::string::npos)
        << slurp(dir.path("spidev.err"));
}

} // namespace
