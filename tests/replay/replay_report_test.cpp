// The replay's report as a field engineer files it: the summary table by
// exchange, recorded → now and check; --replay-max-lines; the JSON form, read
// back by Python's json; --replay-first and its cut; and the frame number and
// capture time on each line, as tshark numbers and times the same records.
// The capture is the repository's faults.pcap with CRCs of data replies
// flipped in the test.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program_kit.h"
#include "replay_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;
using replaykit::Outcome;
using replaykit::run;

const std::string kSource = VEXA_SOURCE_DIR;
const std::string kStation = kSource + "/config/station.xml";
const std::string kFaults = kSource + "/tests/replay/captures/faults.pcap";
const std::string kDissector = kSource + "/tools/wireshark/vexa_link.lua";

// The pcap file header, then per record the pcap record header, the capture
// header (direction at 2, exchange 3, verdict 4, sequence 16..19) and the frame.
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr size_t kCaptureHeader = 20;
constexpr size_t kCrcAt = 1022;

// The repository's captures were taken with the test step on.
Outcome replay(const Scratch& dir, const std::string& file, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--test-step", "--replay", file, "--diagnostics",
        dir.path("diagnostics.log") };
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kStation);
    return run(dir, argv);
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& start)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, start.size(), start) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// The difference lines (not the count of those not listed).
std::vector<std::string> differenceLines(const std::string& err)
{
    return linesStarting(err, "vexa-link: replay: cycle ");
}

uint32_t little32(const std::string& b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The CRC of the first para_limit accepted data replies flipped (all: 0);
// how many were.
int flipDataCrcs(std::string* para_b, int para_limit)
{
    int flipped = 0;
    for (size_t at = kFileHeader; at + kRecordHeader <= para_b->size();
         at += kRecordHeader + little32(*para_b, at + 8)) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(para_b->data() + at + kRecordHeader);
        if (p[2] == 1 && p[3] == 2 && p[4] == 1 && (para_limit == 0 || flipped < para_limit)) {
            (*para_b)[at + kRecordHeader + kCaptureHeader + kCrcAt] ^= 0x5A;
            flipped++;
        }
    }
    return flipped;
}

// faults.pcap with every accepted data reply's CRC flipped: how many.
int everyDataCrcBroken(const Scratch& dir, const std::string& name)
{
    std::string b = slurp(kFaults);
    const int n = flipDataCrcs(&b, 0);
    std::ofstream(dir.path(name), std::ios::binary) << b;
    return n;
}

// "... now refused: CRC [frame 4, 2027-01-03T20:39:05.858849Z]" without the
// bracket: the part a cut keeps alike (its frames are numbered anew).
std::string withoutPlace(const std::string& para_line)
{
    const size_t at = para_line.rfind(" [frame ");
    return at == std::string::npos ? para_line : para_line.substr(0, at);
}

// The summary's row for data replies refused by CRC, its count.
long long crcRowCount(const std::string& err)
{
    static const std::regex row(R"(^vexa-link: replay summary:   data reply +accepted → refused +CRC +([0-9]+)$)");
    long long count = -1;
    for (const std::string& line : linesStarting(err, "vexa-link: replay summary: ")) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            EXPECT_EQ(count, -1) << "two rows for one kind:\n" << err;
            count = std::stoll(m[1]);
        }
    }
    return count;
}

// The counts line's differences: verdicts + requests + cycles' values.
long long countedDifferences(const std::string& err)
{
    static const std::regex counts(R"(, ([0-9]+) differ, ([0-9]+) requests differ, [0-9]+ cycles' decoded values )"
                                   R"(compared, ([0-9]+) differ)");
    std::smatch m;
    if (!std::regex_search(err, m, counts)) {
        ADD_FAILURE() << "no line of counts:\n" << err;
        return -1;
    }
    return std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]);
}

TEST(ReplayReport, SummaryCountsEveryBrokenCrcInOneRow)
{
    Scratch dir;
    const int broken = everyDataCrcBroken(dir, "crc.pcap");
    ASSERT_GT(broken, 5);
    const Outcome r = replay(dir, dir.path("crc.pcap"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(crcRowCount(r.err), broken) << r.err;
    const long long total = countedDifferences(r.err);
    EXPECT_EQ(static_cast<long long>(differenceLines(r.err).size()), total) << r.err;
    EXPECT_EQ(
        linesStarting(r.err,
            "vexa-link: replay summary: " + std::to_string(total) + " differences by exchange, recorded → now, check:")
            .size(),
        1u)
        << r.err;
    // After every difference line, before the line of counts.
    EXPECT_LT(r.err.rfind("vexa-link: replay: cycle "), r.err.find("vexa-link: replay summary: ")) << r.err;
    EXPECT_LT(r.err.rfind("vexa-link: replay summary: "), r.err.find("vexa-link: replay " + dir.path("crc.pcap")))
        << r.err;
}

TEST(ReplayReport, MaxLinesListsThatManyAndCountsTheRest)
{
    Scratch dir;
    const int broken = everyDataCrcBroken(dir, "crc.pcap");
    const Outcome all = replay(dir, dir.path("crc.pcap"));
    const std::vector<std::string> every = differenceLines(all.err);
    ASSERT_GT(every.size(), 5u) << all.err;

    const Outcome r = replay(dir, dir.path("crc.pcap"), { "--replay-max-lines", "5" });
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> first(every.begin(), every.begin() + 5);
    EXPECT_EQ(differenceLines(r.err), first) << r.err;
    EXPECT_EQ(linesStarting(
                  r.err, "vexa-link: replay: " + std::to_string(every.size() - 5) + " more differences, not listed"),
        std::vector<std::string> {
            "vexa-link: replay: " + std::to_string(every.size() - 5) + " more differences, not listed" })
        << r.err;
    EXPECT_EQ(crcRowCount(r.err), broken) << r.err; // the summary still whole
}

TEST(ReplayReport, JsonParsesAndItsCountsMatch)
{
    Scratch dir;
    const int broken = everyDataCrcBroken(dir, "crc.pcap");
    const Outcome r = replay(dir, dir.path("crc.pcap"), { "--replay-format", "json" });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(differenceLines(r.err).empty()) << r.err;
    std::ofstream(dir.path("err.txt")) << r.err;
    // Every line that opens an object is one, of the fields asked for; the
    // summary last, its count the objects', its CRC row the flipped ones.
    const std::string check = R"(
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{')]
diffs = [o for o in objs if o['type'] == 'difference']
assert objs[-1]['type'] == 'summary' and objs.count(objs[-1]) == 1, objs[-1]
s = objs[-1]
for d in diffs:
    for k in ('cycle', 'sequence', 'exchange', 'subject', 'recorded', 'now', 'check', 'frame', 'time', 'text'):
        assert k in d, (k, d)
    assert d['time'].endswith('Z') and len(d['time']) == 27, d['time']
values = [d for d in diffs if d['subject'] == 'values']
assert values and all('node' in d and 'field' in d and 'recordedValue' in d for d in values), values[:1]
crc = [row['count'] for row in s['rows'] if (row['exchange'], row['subject'], row['recorded'], row['now'],
       row['check']) == ('data', 'reply', 'accepted', 'refused', 'CRC')]
print(len(diffs), s['differences'], s['listed'], s['notListed'], crc)
)";
    const Outcome py = run(dir, { "python3", "-c", check, dir.path("err.txt") });
    ASSERT_EQ(py.status, 0) << py.err << r.err;
    const std::string n = std::to_string(countedDifferences(r.err));
    EXPECT_EQ(py.out, n + " " + n + " " + n + " 0 [" + std::to_string(broken) + "]\n") << r.err;
}

TEST(ReplayReport, FirstStopsThereWithStatus1AndACutThatReproducesIt)
{
    Scratch dir;
    std::string b = slurp(kFaults);
    flipDataCrcs(&b, 0);
    std::ofstream(dir.path("crc.pcap"), std::ios::binary) << b;
    const Outcome all = replay(dir, dir.path("crc.pcap"));
    ASSERT_GT(differenceLines(all.err).size(), 1u) << all.err;

    const Outcome r
        = replay(dir, dir.path("crc.pcap"), { "--replay-first", "--replay-cut-file", dir.path("cut.pcap") });
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = differenceLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], differenceLines(all.err)[0]);
    EXPECT_NE(r.err.find("; stopped at the first difference\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vexa-link: replay cut: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" frames around the first difference (2 cycles each way) in " + dir.path("cut.pcap")),
        std::string::npos)
        << r.err;

    const Outcome again = replay(dir, dir.path("cut.pcap"), { "--replay-first" });
    EXPECT_EQ(again.status, 1) << again.err;
    const std::vector<std::string> cutLines = differenceLines(again.err);
    ASSERT_EQ(cutLines.size(), 1u) << again.err;
    EXPECT_EQ(withoutPlace(cutLines[0]), withoutPlace(lines[0]));
    // The cut's own name beside its input, as --replay-cut names it.
    EXPECT_NE(again.err.find(" in " + dir.path("cut.cut.pcap") + "\n"), std::string::npos) << again.err;
}

std::string isoOf(const std::string& para_epoch)
{
    const size_t dot = para_epoch.find('.');
    const time_t s = static_cast<time_t>(std::stoll(para_epoch.substr(0, dot)));
    struct tm t;
    gmtime_r(&s, &t);
    char b[48];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &t);
    return std::string(b) + "." + para_epoch.substr(dot + 1, 6) + "Z";
}

// Each line's frame is the record tshark numbers so (its sequence the
// line's), and its time that record's time stamp.
TEST(ReplayReport, FrameAndTimeOnEachLineAreTsharks)
{
    Scratch dir;
    everyDataCrcBroken(dir, "crc.pcap");
    const Outcome r = replay(dir, dir.path("crc.pcap"));
    const Outcome t = run(dir,
        { "tshark", "-n", "-r", dir.path("crc.pcap"), "-X", "lua_script:" + kDissector, "-T", "fields", "-e",
            "frame.number", "-e", "vexacap.seq", "-e", "frame.time_epoch" },
        { { "WIRESHARK_CONFIG_DIR", dir.dir } });
    if (t.status == 127) {
        GTEST_SKIP() << "no tshark here";
    }
    ASSERT_EQ(t.status, 0) << t.err;
    std::map<std::string, std::pair<std::string, std::string>> frames; // number: sequence, time
    std::istringstream in(t.out);
    std::string number, seq, epoch;
    while (in >> number >> seq >> epoch) {
        frames[number] = { seq, isoOf(epoch) };
    }
    static const std::regex line(
        R"(^vexa-link: replay: cycle [0-9]+, sequence ([0-9]+), .* \[frame ([0-9]+), (\S+)\]$)");
    const std::vector<std::string> lines = differenceLines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        ASSERT_EQ(frames.count(m[2]), 1u) << l;
        EXPECT_EQ(frames[m[2]].first, m[1].str()) << l;
        EXPECT_EQ(frames[m[2]].second, m[3].str()) << l;
    }
}

TEST(ReplayReport, OptionsAreRefusedInOneLine)
{
    Scratch dir;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases {
        { { "--replay-format", "xml" }, "--replay-format xml: expected text or json" },
        { { "--replay-max-lines", "-1" }, "--replay-max-lines -1: expected a number of lines from 0" },
    };
    for (const Case& c : cases) {
        const Outcome r = replay(dir, kFaults, c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const Outcome r = run(dir, { VEXA_LINK_PROGRAM, "--simulate", "--replay-first", kStation });
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("need --replay"), std::string::npos) << r.err;
}

} // namespace
