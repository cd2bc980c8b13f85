// Cuts that replay clean on their own: a cut with several windows (each
// started afresh, the jump in sequence numbers before it no loss, for the
// replay and for the dissector under tshark alike, while a frame really lost
// inside a window still is one), and the cuts by cycle range and around the
// refusals the capture recorded.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "program_kit.h"
#include "replay_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;
using replaykit::linesWith;
using replaykit::Outcome;
using replaykit::run;

const std::string kSource = VEXA_SOURCE_DIR;
const std::string kStation = kSource + "/config/station.xml";
const std::string kFaults = kSource + "/tests/replay/captures/faults.pcap";
const std::string kDissector = kSource + "/tools/wireshark/vexa_link.lua";
const std::string kDifference = "vexa-link: replay: "; // the start of every difference line

// vexa-link replaying FILE (the repository's captures were taken with the
// test step on).
Outcome replay(const Scratch& para_dir, const std::string& para_file, std::vector<std::string> para_extra = {})
{
    std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--test-step", "--replay", para_file, "--diagnostics",
        para_dir.path("diagnostics.log") };
    argv.insert(argv.end(), para_extra.begin(), para_extra.end());
    argv.push_back(kStation);
    return run(para_dir, argv);
}

void write(const std::string& para_path, const std::string& para_bytes)
{
    std::ofstream(para_path, std::ios::binary) << para_bytes;
}

// A record of a capture file (little-endian pcap, as the captures are
// written here): where it is and what its capture header says.
struct Record {
    size_t at, size; // of its pcap record header; with it
    uint8_t direction, exchange, verdict, check, flags;
    uint64_t cycle;
    uint32_t sequence;
};

std::vector<Record> records(const std::string& para_b)
{
    std::vector<Record> out;
    size_t at = 24;
    while (at + 16 <= para_b.size()) {
        uint32_t kept;
        memcpy(&kept, para_b.data() + at + 8, sizeof kept);
        const uint8_t* h = reinterpret_cast<const uint8_t*>(para_b.data() + at + 16);
        Record r { at, 16 + kept, h[2], h[3], h[4], h[5], h[6], 0, 0 };
        for (int i = 0; i < 8; i++) {
            r.cycle = r.cycle << 8 | h[8 + i];
        }
        r.sequence = static_cast<uint32_t>(h[16]) << 24 | h[17] << 16 | h[18] << 8 | h[19];
        out.push_back(r);
        at += r.size;
    }
    return out;
}

// The CRC of the first accepted data reply of each of these cycles flipped
// (the same call again flips it back).
void flipCrcs(std::string* para_b, const std::set<uint64_t>& para_cycles)
{
    std::set<uint64_t> done;
    for (const Record& r : records(*para_b)) {
        if (r.direction == 1 && r.exchange == 2 && r.verdict == 1 && para_cycles.count(r.cycle)
            && !done.count(r.cycle)) {
            (*para_b)[r.at + 16 + 20 + 1022] ^= 0x5A;
            done.insert(r.cycle);
        }
    }
    ASSERT_EQ(done, para_cycles) << "an accepted data reply in each cycle";
}

// tshark with the dissector over FILE: per frame its number, the frames the
// cut left out before it and the frames dropped before it.
std::vector<std::string> tsharkGaps(const Scratch& para_dir, const std::string& para_file)
{
    const Outcome t = run(para_dir,
        { TSHARK_PROGRAM, "-n", "-r", para_file, "-X", "lua_script:" + kDissector, "-o", "vexa.station:" + kStation,
            "-T", "fields", "-E", "separator=,", "-e", "frame.number", "-e", "vexacap.left_out", "-e",
            "vexacap.dropped", "-Y", "vexacap.left_out || vexacap.dropped" },
        { { "WIRESHARK_CONFIG_DIR", para_dir.dir } });
    EXPECT_EQ(t.status, 0) << t.err;
    return linesWith(t.out, ",");
}

bool haveTshark()
{
    Scratch dir;
    return run(dir, { TSHARK_PROGRAM, "--version" }).status == 0;
}

// --- a cut with several windows ----------------------------------------------------------

// The cut around two differences far apart: two windows, the second one's
// heartbeats and sequence numbers far ahead of the first's. With the two
// flipped CRCs flipped back it is a clean capture of its own.
TEST(ReplayCut, SeveralWindowsReplayCleanAndTheirBoundaryIsNoLoss)
{
    Scratch dir;
    std::string b = slurp(kFaults);
    flipCrcs(&b, { 4, 26 });
    write(dir.path("two.pcap"), b);
    const Outcome first
        = replay(dir, dir.path("two.pcap"), { "--replay-cut", "1", "--replay-cut-file", dir.path("cut.pcap") });
    EXPECT_EQ(first.status, 1) << first.err;
    std::string cut = slurp(dir.path("cut.pcap"));
    flipCrcs(&cut, { 4, 26 });
    write(dir.path("clean.pcap"), cut);

    const std::vector<Record> recs = records(cut);
    size_t marked = 0, window = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i].flags & 0x04) {
            marked++;
            window = i;
        }
    }
    ASSERT_EQ(marked, 1u) << "the second window's first record is marked";
    ASSERT_GT(recs[window].sequence, recs[window - 1].sequence + 1);
    const unsigned leftOut = recs[window].sequence - recs[window - 1].sequence - 1;

    const Outcome clean = replay(dir, dir.path("clean.pcap"));
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(linesWith(clean.err, kDifference).empty()) << clean.err;
    EXPECT_NE(clean.err.find(", 0 differ, 0 requests differ, "), std::string::npos) << clean.err;

    // A reply of the second window taken out: a loss, named as one.
    const Record& lost = recs[window + 3];
    ASSERT_EQ(lost.direction, 1);
    std::string lossy = cut;
    lossy.erase(lost.at, lost.size);
    write(dir.path("lossy.pcap"), lossy);
    const Outcome loss = replay(dir, dir.path("lossy.pcap"));
    EXPECT_EQ(loss.status, 1) << loss.err;
    const std::vector<std::string> lines = linesWith(loss.err, kDifference);
    ASSERT_FALSE(lines.empty()) << loss.err;
    EXPECT_NE(lines[0].find("sequence " + std::to_string(lost.sequence) + ", missing: "), std::string::npos)
        << lines[0];

    if (!haveTshark()) {
        GTEST_SKIP() << "no tshark here";
    }
    const std::string boundary = std::to_string(window + 1) + "," + std::to_string(leftOut) + ",";
    EXPECT_EQ(tsharkGaps(dir, dir.path("clean.pcap")), std::vector<std::string> { boundary });
    // The drop is told at the next frame (decoded-values records carry none).
    size_t next = window + 4;
    while (next < recs.size() && recs[next].direction == 2) {
        next++;
    }
    EXPECT_EQ(tsharkGaps(dir, dir.path("lossy.pcap")),
        (std::vector<std::string> { boundary, std::to_string(next) + ",,1" })); // its number in the lossy file
}

// --- cuts by what the capture holds ------------------------------------------------------------

struct CutCase {
    const char* name;
    std::vector<std::string> options;
    const char* says; // in the line that tells the cut
    bool refusals; // every refused reply of the capture is in the cut
};

void PrintTo(const CutCase& para_c, std::ostream* para_os)
{
    *para_os << para_c.name;
}

class Cuts : public ::testing::TestWithParam<CutCase> { };

TEST_P(Cuts, ReplayCleanOnTheirOwn)
{
    Scratch dir;
    const CutCase& k = GetParam();
    std::vector<std::string> extra = k.options;
    extra.insert(extra.end(), { "--replay-cut-file", dir.path("cut.pcap") });
    const Outcome taken = replay(dir, kFaults, extra);
    EXPECT_EQ(taken.status, 0) << taken.err;
    const std::vector<std::string> told = linesWith(taken.err, "vexa-link: replay cut: ");
    ASSERT_EQ(told.size(), 1u) << taken.err;
    EXPECT_NE(told[0].find(k.says), std::string::npos) << told[0];

    const std::string cut = slurp(dir.path("cut.pcap"));
    const std::string whole = slurp(kFaults);
    EXPECT_LT(cut.size(), whole.size());
    const Outcome again = replay(dir, dir.path("cut.pcap"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(linesWith(again.err, kDifference).empty()) << again.err;

    if (k.refusals) {
        std::set<std::tuple<uint32_t, uint8_t, uint8_t>> recorded, kept;
        for (const Record& r : records(whole)) {
            if (r.direction == 1 && r.verdict == 2) {
                recorded.insert({ r.sequence, r.exchange, r.check });
            }
        }
        for (const Record& r : records(cut)) {
            if (r.direction == 1 && r.verdict == 2) {
                kept.insert({ r.sequence, r.exchange, r.check });
            }
        }
        EXPECT_FALSE(recorded.empty());
        EXPECT_EQ(kept, recorded);
    }
}

INSTANTIATE_TEST_SUITE_P(ByContent, Cuts,
    ::testing::Values(CutCase { "TwoCycleRanges", { "--replay-cut-cycles", "3-6,20-24" },
                          "frames of cycles 3-6,20-24, in 2 windows", false },
        CutCase { "OneCycle", { "--replay-cut-cycles", "12" }, "frames of cycles 12, in 1 window,", false },
        CutCase {
            "TheRefusalsAlone", { "--replay-cut-refusals", "0" }, "recorded refusals (0 cycles each way), in ", true },
        CutCase { "AroundTheRefusals", { "--replay-cut-refusals", "1" }, "recorded refusals (1 cycles each way), in ",
            true }),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

struct CutRefusal {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string line;
};

void PrintTo(const CutRefusal& para_c, std::ostream* para_os)
{
    *para_os << para_c.name;
}

class CutRefused : public ::testing::TestWithParam<CutRefusal> { };

TEST_P(CutRefused, InOneLine)
{
    Scratch dir;
    const Outcome r = replay(dir, kFaults, GetParam().options);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_NE(r.err.find(GetParam().line), std::string::npos) << r.err;
    EXPECT_TRUE(linesWith(r.err, "replay cut").empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Options, CutRefused,
    ::testing::Values(CutRefusal { "RangeBackwards", { "--replay-cut-cycles", "6-3" }, 2,
                          "vexa-link: --replay-cut-cycles 6-3: expected cycles A-B (A <= B) or A" },
        CutRefusal { "RangeOutsideTheCapture", { "--replay-cut-cycles", "3-6,100-200" }, 2,
            "--replay-cut-cycles 3-6,100-200: cycles 100-200 are not in " + kFaults + " (it holds cycles 1 to 32)\n" },
        CutRefusal { "TwoCuts", { "--replay-cut", "1", "--replay-cut-refusals", "1" }, 2,
            "--replay-cut, --replay-cut-cycles and --replay-cut-refusals: one cut only" }),
    [](const ::testing::TestParamInfo<CutRefusal>& i) { return std::string(i.param.name); });

} // namespace
