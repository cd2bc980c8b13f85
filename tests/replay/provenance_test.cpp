// Where a capture came from: vexa-link records it first in the capture (the
// station file's name and SHA-256, the node table, the test step, the build,
// the options that change the traffic), tshark shows it, and a replay against
// another station, test step or set point is refused in one line with status
// 2 unless --replay-force; a capture taken before the record replays with a
// note. And the SHA-256 that names the station file, against FIPS 180-4's
// examples.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <vexa/sha256.h>

#include "program_kit.h"
#include "replay_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;
using replaykit::linesWith;
using replaykit::Outcome;
using replaykit::run;

const std::string kSource = VEXA_SOURCE_DIR;
const std::string kStation = kSource + "/config/station.xml"; // 12 nodes
const std::string kFullStation = kSource + "/config/full-station.xml"; // 80 nodes
const std::string kOldCapture = kSource + "/tests/replay/captures/faults.pcap"; // taken before the record

// A short simulated run of STATION captured to FILE, with the options given.
std::string capture(
    const Scratch& dir, const std::string& name, const std::string& station, const std::vector<std::string>& options)
{
    const std::string file = dir.path(name);
    std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--simulate", "--capture", file, "--cycles", "6",
        "--diagnostics", dir.path("capture.log") };
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(station);
    const Outcome r = run(dir, argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return file;
}

Outcome replay(
    const Scratch& dir, const std::string& file, const std::string& station, const std::vector<std::string>& options)
{
    std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--replay", file, "--diagnostics", dir.path("replay.log") };
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(station);
    return run(dir, argv);
}

// The first 8 hex digits of the file's SHA-256, as sha256sum gives it.
std::string sha256sum8(const Scratch& dir, const std::string& file)
{
    const Outcome r = run(dir, { "sha256sum", file });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 8) + "\u2026";
}

// --- a replay against another run's setting is refused ----------------------------------

struct Mismatch {
    const char* name;
    bool full; // the capture of the 80-node station (else the 12-node one)
    std::vector<std::string> captured; // vexa-link's options when capturing
    bool replayFull; // replayed against the 80-node station
    std::vector<std::string> replayed; // the options of the replay
    const char* says; // after "vexa-link: replay FILE: "; STATION_HASHES: the station line
};

void PrintTo(const Mismatch& para_m, std::ostream* para_os)
{
    *para_os << para_m.name;
}

class Refused : public ::testing::TestWithParam<Mismatch> { };

TEST_P(Refused, WithStatus2InOneLine)
{
    Scratch dir;
    const Mismatch& m = GetParam();
    const std::string station = m.full ? kFullStation : kStation;
    const std::string now = m.replayFull ? kFullStation : kStation;
    const std::string file = capture(dir, "run.pcap", station, m.captured);
    std::string says = m.says;
    if (says == "STATION_HASHES") {
        says = std::string("recorded with station ") + (m.full ? "full-station.xml" : "station.xml") + " (sha256 "
            + sha256sum8(dir, station) + "), not " + (m.replayFull ? "full-station.xml" : "station.xml") + " (sha256 "
            + sha256sum8(dir, now) + "): its node table has " + (m.full ? "80 nodes, not 12" : "12 nodes, not 80");
    }
    const Outcome r = replay(dir, file, now, m.replayed);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "vexa-link: replay " + file + ": " + says + " (--replay-force replays it all the same)\n");
}

INSTANTIATE_TEST_SUITE_P(Provenance, Refused,
    ::testing::Values(Mismatch { "TwelveNodesAgainstTheFullStation", false, {}, true, {}, "STATION_HASHES" },
        Mismatch { "FullStationAgainstTwelveNodes", true, {}, false, {}, "STATION_HASHES" },
        Mismatch {
            "TestStepCaptureWithoutIt", false, { "--test-step" }, false, {}, "recorded with --test-step, now without" },
        Mismatch { "SetPointCaptureWithoutIt", false, { "--set-point", "50,10" }, false, {},
            "recorded with --set-point 50,10, now without --set-point" },
        Mismatch { "TwoDifferencesInTheOneLine", false, { "--test-step" }, false, { "--set-point", "5,0" },
            "recorded with --test-step, now without; recorded without --set-point, now with --set-point 5,0" }),
    [](const ::testing::TestParamInfo<Mismatch>& i) { return std::string(i.param.name); });

TEST(Provenance, ReplayForceReplaysWithOneNote)
{
    Scratch dir;
    const std::string file = capture(dir, "step.pcap", kStation, { "--test-step" });
    const Outcome r = replay(dir, file, kStation, { "--replay-force" });
    EXPECT_NE(r.status, 2) << r.err;
    EXPECT_EQ(linesWith(r.err, "--replay-force"),
        std::vector<std::string> { "vexa-link: replay " + file
            + ": recorded with --test-step, now without (--replay-force: replayed all the same)" })
        << r.err;
    EXPECT_EQ(linesWith(r.err, "vexa-link: replay " + file + ": 6 of 6 cycles").size(), 1u) << r.err;
}

TEST(Provenance, TheSameRunReplaysWithNoNote)
{
    Scratch dir;
    const std::string file = capture(dir, "same.pcap", kFullStation, { "--test-step", "--set-point", "50,10" });
    const Outcome r = replay(dir, file, kFullStation, { "--test-step", "--set-point", "50,10" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(linesWith(r.err, "note:").empty()) << r.err;
    EXPECT_EQ(linesWith(r.err, ", 0 differ, 0 requests differ").size(), 1u) << r.err;
}

TEST(Provenance, ACaptureWithoutTheRecordReplaysWithANote)
{
    Scratch dir;
    const Outcome r = replay(dir, kOldCapture, kStation, { "--test-step" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesWith(r.err, "does not say where it came from"),
        std::vector<std::string> { "vexa-link: replay " + kOldCapture
            + ": note: the capture does not say where it came from (taken by an older vexa-link): its station, node "
              "table and test step not checked" })
        << r.err;
}

// tshark shows the record with the dissector, and the frames after it with
// no loss counted.
TEST(Provenance, TsharkShowsWhereTheCaptureCameFrom)
{
    Scratch dir;
    const std::string file
        = capture(dir, "shown.pcap", kStation, { "--test-step", "--seed", "7", "--fault", "crc=0.5" });
    const std::string cmd = "WIRESHARK_CONFIG_DIR='" + dir.dir + "' '" TSHARK_PROGRAM "' -n -r '" + file
        + "' -X lua_script:'" + kSource
        + "/tools/wireshark/vexa_link.lua' -T fields -E separator='|' -e frame.number -e vexacap.provenance.station "
          "-e vexacap.provenance.nodes -e vexacap.provenance.test_step -e vexacap.provenance.program "
          "-e vexacap.provenance.far_end -e vexacap.dropped 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        GTEST_SKIP() << "no tshark here";
    }
    const std::vector<std::string> lines = linesWith(out, "|");
    ASSERT_GT(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], "1|" + kStation + "|12|1|vexa-link|--simulate --seed 7 --fault crc=0.5|") << out;
    EXPECT_TRUE(linesWith(out, "|vexa-link|").size() == 1u) << out;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.back(), '|') << "a loss counted: " << line;
    }
}

// --- SHA-256 ---------------------------------------------------------------------------------

std::string hexOf(const std::string& para_text)
{
    uint8_t d[SHA256_SIZE];
    sha256Of(para_text.data(), para_text.size(), d);
    return sha256Hex(d);
}

TEST(Sha256, GivesFips180Examples)
{
    EXPECT_EQ(hexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million 'a', fed in uneven pieces: the blocks across the pieces' ends.
    Sha256 h;
    sha256Begin(&h);
    const std::string piece(997, 'a');
    size_t left = 1000000;
    while (left > 0) {
        const size_t take = left < piece.size() ? left : piece.size();
        sha256Add(&h, piece.data(), take);
        left -= take;
    }
    uint8_t d[SHA256_SIZE];
    sha256End(&h, d);
    EXPECT_EQ(sha256Hex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, OfAFileIsSha256sums)
{
    Scratch dir;
    uint8_t d[SHA256_SIZE];
    std::string error;
    ASSERT_EQ(sha256File(kFullStation.c_str(), d, &error), 1) << error;
    const Outcome r = run(dir, { "sha256sum", kFullStation });
    EXPECT_EQ(sha256Hex(d), r.out.substr(0, 64));
    EXPECT_EQ(sha256File(dir.path("none").c_str(), d, &error), -1);
    EXPECT_EQ(error, dir.path("none") + ": cannot read: No such file or directory");
}

} // namespace
