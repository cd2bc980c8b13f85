// vexa-link as a program: options, errors, exit statuses, the run and the stop.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "program_kit.h"
#include "scratch.h"

using namespace progkit;

namespace {

const std::string kProgram = VEXA_LINK_PROGRAM;
// A cross build's programs run under an emulator (its words separated by ','),
// which a child started here must be run under too: nothing registers the
// target's executables with the kernel.
#ifdef VEXA_LINK_EMULATOR
const std::string kEmulator = VEXA_LINK_EMULATOR;
#else
const std::string kEmulator;
#endif
const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";
// As the first argument: the run names neither --simulate nor a device of
// its own accord.
const std::string kNoFarEnd = "(no far end)";
// The example station with a node that leaves, a PCS that trips, a slot out
// of service and an empty one.
const std::string kScripted = std::string(VEXA_SOURCE_DIR) + "/tests/host/fixtures/scripted-station.xml";

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

pid_t start(const std::vector<std::string>& args, const Scratch& s)
{
    std::vector<std::string> words;
    for (size_t at = 0; !kEmulator.empty() && at != std::string::npos;) {
        const size_t end = kEmulator.find(',', at);
        words.push_back(kEmulator.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    words.push_back(kProgram);
    // Over the simulated co-processor unless the run names a device (or is
    // about the choice itself: kNoFarEnd first).
    if (!args.empty() && args[0] == kNoFarEnd) {
        words.insert(words.end(), args.begin() + 1, args.end());
    } else {
        if (std::find(args.begin(), args.end(), "--device") == args.end()) {
            words.push_back("--simulate");
        }
        words.insert(words.end(), args.begin(), args.end());
    }
    return spawn(words, s.dir + "/stdout", s.dir + "/stderr");
}

Outcome finish(pid_t pid, const Scratch& s)
{
    Outcome r;
    r.status = waitExit(pid);
    r.out = slurp(s.dir + "/stdout");
    r.err = slurp(s.dir + "/stderr");
    return r;
}

Outcome run(const std::vector<std::string>& args, const Scratch& s)
{
    return finish(start(args, s), s);
}

// Management replies reported in the diagnostics before `end`: one a cycle
// when none is refused.
long long managementReports(const std::string& d, size_t end = std::string::npos)
{
    long long n = 0;
    const std::string line = "----------Recv Frame Type is : 0x82";
    for (size_t at = d.find(line); at != std::string::npos && at < end; at = d.find(line, at + 1)) {
        n++;
    }
    return n;
}

// Where the report of the control reply begins.
size_t controlReport(const std::string& d)
{
    return d.find("----------Recv Frame Type is : 0x81");
}

} // namespace

TEST(VexaLink, RefusesBadInputWithOneLineAndItsStatus)
{
    Scratch s;
    const std::string badXml = s.file("bad.xml", "<station>\n  <pcc address=\"1\">\n</station>\n");
    const std::string empty = s.file("empty.xml", "<station/>\n");
    const std::string badSim = s.file("badsim.xml",
        "<station>\n  <pcc address=\"1\"><eau address=\"1\"/></pcc>\n"
        "  <simulation>\n    <fault kind=\"gremlin\" rate=\"1\"/>\n"
        "  </simulation>\n</station>\n");
    const std::string fifo = s.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const std::string toNull = s.dir + "/to-null";
    ASSERT_EQ(symlink("/dev/null", toNull.c_str()), 0) << strerror(errno);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "--bogus", kStation }, 2, "vexa-link: unknown option --bogus" },
        { { "--cycles" }, 2, "needs a value" },
        { { "--cycles", "0", kStation }, 2, "--cycles 0: expected a whole number from 1" },
        { { "--seconds", "soon", kStation }, 2, "--seconds soon" },
        { { "--reset", "everything", kStation }, 2, "--reset everything: expected device or ecat" },
        { { "--reset-after", "5", kStation }, 2, "--reset-after needs --reset" },
        { { "--fault", "gremlin=0.5", kStation }, 2, "--fault gremlin=0.5" },
        { { "--fault", "length=0.5@management", kStation }, 2, "--fault length=0.5@management" },
        { { "--spi-mode", "1", kStation }, 2, "need --device" },
        { { "--device", "/dev/null", "--seed", "3", kStation }, 2, "not with --device" },
        // No silent simulator: the far end is named, and only one.
        { { kNoFarEnd, kStation }, 2, "no far end: --device PATH for the co-processor, or --simulate" },
        { { kNoFarEnd, "--cycles", "5", kStation }, 2, "no far end" },
        { { "--device", "/dev/null", "--simulate", kStation }, 2, "--simulate and --device: one far end only" },
        // The unit's --device ${VEXA_LINK_DEVICE} with the setting empty: a
        // usage error, which the unit does not restart.
        { { "--device", "", kStation }, 2, "--device: expected a spidev device, not an empty name" },
        { { "--down-exit", "0", kStation }, 2, "--down-exit 0: expected seconds, 0.1 to 86400" },
        { { "--down-reset", "x", kStation }, 2, "--down-reset x: expected seconds" },
        { { "--events-format", "xml", kStation }, 2, "--events-format xml: expected text or json" },
        { { "--diagnostics-seconds", "5", kStation }, 2, "--diagnostics-seconds needs --diagnostics FILE" },
        { { "--rt-priority", "0", kStation }, 2, "--rt-priority 0: expected 1..99" },
        { { "--stall-timeout", "0", kStation }, 2, "--stall-timeout 0: expected seconds, 0.1 to 86400" },
        { { "--diagnostics-errors", "later", kStation }, 2, "--diagnostics-errors later: expected stop or ignore" },
        { {}, 2, "no station file given" },
        { { kStation, kStation }, 2, "one station file only" },
        { { s.dir + "/missing.xml" }, 1, "missing.xml: error: cannot open station file: No such file or directory" },
        { { badXml }, 1, "bad.xml:" },
        { { empty }, 1, "the station has no EAU and no CCU" },
        { { badSim }, 1, "badsim.xml:4: <fault>: kind=\"gremlin\"" },
        { { "--device", s.dir + "/spidev9.9", kStation }, 1, "spidev9.9: cannot open: No such file or directory" },
        { { "--diagnostics", s.dir + "/no/such/dir/log", kStation }, 1, "--diagnostics" },
        { { "--status", s.dir + "/no/such/dir/status.json", kStation }, 1, "--status" },
        { { "--status", "", kStation }, 2, "--status: expected a file name" },
        // A file the program replaces or truncates must be one: a device node,
        // a FIFO or a directory stays as it is, a symbolic link judged by what
        // it leads to. Appending options take a stream, not a directory.
        { { "--status", "/dev/null", kStation }, 2,
            "--status /dev/null: a character device; expected a regular file (the file is replaced whole)" },
        { { "--status", fifo, kStation }, 2, "--status " + fifo + ": a FIFO; expected a regular file" },
        { { "--status", s.dir, kStation }, 2, "--status " + s.dir + ": a directory; expected a regular file" },
        { { "--status", toNull, kStation }, 2, "--status " + toNull + ": a character device" },
        { { "--capture", "/dev/null", kStation }, 2,
            "--capture /dev/null: a character device; expected a regular file" },
        { { "--events", s.dir, kStation }, 2,
            "--events " + s.dir
                + ": a directory; expected a regular file, a character device or a FIFO (appended to)" },
        { { "--diagnostics", s.dir, kStation }, 2, "--diagnostics " + s.dir + ": a directory" },
        { { "--web", "localhost", kStation }, 2, "--web localhost: " },
        { { "--web", "127.0.0.1:65536", kStation }, 2, "--web 127.0.0.1:65536: " },
        { { "--web-allow", "10.0.0.0/8", kStation }, 2, "--web-allow and --web-stream-seconds need --web" },
        { { "--web", "127.0.0.1:0", "--web-allow", "10.0.0.0/33", kStation }, 2, "--web-allow 10.0.0.0/33: " },
        { { "--web", "127.0.0.1:0", "--web-stream-seconds", "0", kStation }, 2,
            "--web-stream-seconds 0: expected seconds, 1..86400" },
        // One HTTP server: the page and /metrics on one address.
        { { "--simulate", "--web", "127.0.0.1:0", "--metrics", "127.0.0.2:0", kStation }, 1,
            "--web 127.0.0.1:0: the HTTP server listens on the address of --metrics 127.0.0.2:0 already; give both the "
            "same" },
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const Outcome r = run(c.args, s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One line, and nothing of a link run.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out.find("Frame Information"), std::string::npos);
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(toNull.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(VexaLink, HelpNamesEveryOption)
{
    Scratch s;
    const Outcome r = run({ "--help" }, s);
    EXPECT_EQ(r.status, 0);
    for (const char* o : { "--cycles", "--seconds", "--summary", "--diagnostics", "--diagnostics-errors", "--device",
             "--spi-mode", "--spi-speed", "--spi-bits", "--test-step", "--no-test-step", "--reset", "--reset-after",
             "--set-point", "--rt-priority", "--lock-memory", "--stall-timeout", "--seed", "--fault", "--status",
             "--version", "--help", "--simulate", "--down-reset", "--down-exit", "--events-format",
             "--diagnostics-seconds", "--web", "--web-allow", "--web-stream-seconds" }) {
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
    }
}

// The manual's SYNOPSIS names every option --help lists, and nothing else;
// the far end, one of three, is its first group.
TEST(VexaLink, TheManualsSynopsisNamesEveryOption)
{
    Scratch s;
    const Outcome r = run({ "--help" }, s);
    ASSERT_EQ(r.status, 0);
    std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/docs/vexa-link.md");
    const std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t from = manual.find("## SYNOPSIS");
    ASSERT_NE(from, std::string::npos);
    const std::string synopsis = manual.substr(from, manual.find("## DESCRIPTION") - from);
    const auto options = [](const std::string& text, const std::regex& word) {
        std::vector<std::string> out;
        for (auto m = std::sregex_iterator(text.begin(), text.end(), word); m != std::sregex_iterator(); ++m) {
            out.push_back((*m)[1]);
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const std::vector<std::string> help = options(r.out, std::regex("\n +(?:-[a-z], )?(--[a-z0-9-]+)"));
    const std::vector<std::string> named = options(synopsis, std::regex("[^a-z0-9-](--[a-z0-9-]+)"));
    ASSERT_GT(help.size(), 50u);
    EXPECT_EQ(named, help);
    const std::string farEnd
        = synopsis.substr(synopsis.find("vexa-link ("), synopsis.find(")\n") - synopsis.find("vexa-link ("));
    for (const char* o : { "--device PATH", "| --simulate", "| --replay FILE.pcap" }) {
        EXPECT_NE(farEnd.find(o), std::string::npos) << o << " in " << farEnd;
    }
}

TEST(VexaLink, RunsTheCyclesAskedAndSummarises)
{
    Scratch s;
    const std::string log = s.dir + "/diagnostics.log";
    const Outcome r = run({ "--cycles", "30", "--summary", "60", "--no-test-step", "--set-point", "50,10",
                              "--diagnostics", log, kStation },
        s);
    ASSERT_EQ(r.status, 0) << r.err;
    // The run stops right after cycle 30 (on a machine too loaded to ask for
    // the link in time, at a later cycle boundary) and says how many it ran.
    const long long cycles = numberAfter(r.err, "cycles done after ");
    EXPECT_GE(cycles, 30) << r.err;
    // The station view: every EAU and CCU, the link health table.
    for (const char* w : { "EAU    addr", "CCU    addr", "LINK     cycles", "management", "SIMULATOR",
             "TRANSFERS  failed: management 0  data 0  control 0;  in a row 0;  last none\n" }) {
        EXPECT_NE(r.err.find(w), std::string::npos) << w;
    }
    // CCU 108, PCS 0: set points 50 kW / 10 kvar, read back as applied; the
    // status word, the CCU's age, the word's bits by name.
    const std::vector<std::string> pcs = row(r.err, { "108", "0" });
    ASSERT_EQ(pcs.size(), 13u) << r.err;
    EXPECT_EQ(pcs[2], "50");
    EXPECT_EQ(pcs[3], "10");
    EXPECT_EQ(pcs[4], "50");
    EXPECT_EQ(pcs[5], "10");
    EXPECT_EQ(pcs[10], "0x0005") << r.err;
    EXPECT_EQ(pcs[12], "running,discharging");
    // The engine's report went to the file, not to standard output.
    EXPECT_TRUE(r.out.empty());
    const std::string d = slurp(log);
    EXPECT_NE(d.find("Recv From 0x82 Manager Frame"), std::string::npos);
    EXPECT_NE(d.find("Recv From 0x83 Data Frame"), std::string::npos);
    EXPECT_EQ(d.find("Err"), std::string::npos);
    EXPECT_EQ(managementReports(d), cycles) << "the count given is the cycles run";
}

// The test step only when asked: without --test-step the first CCU keeps the
// set points given (here by --set-point); with it the test pattern overwrites
// them every cycle. The start line says which, and names the build.
TEST(VexaLink, TheTestStepRunsOnlyWhenAskedAndThenOverridesTheSetPoints)
{
    for (const bool testStep : { false, true }) {
        SCOPED_TRACE(testStep ? "--test-step" : "default");
        Scratch s;
        std::vector<std::string> args
            = { "--cycles", "40", "--summary", "60", "--set-point", "50,10", "--diagnostics", "/dev/null", kStation };
        if (testStep) {
            args.insert(args.begin(), "--test-step");
        }
        const Outcome r = run(args, s);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string start = "vexa-link: " + kStation + ": 4 EAU, 8 CCU; simulated co-processor; test step "
            + (testStep ? "on" : "off") + "; vexa-link " + VEXA_VERSION_EXPECTED + " (commit ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        const std::vector<std::string> first = row(r.err, { "101", "0" });
        if (testStep) {
            EXPECT_TRUE(first.size() < 4 || first[2] != "50") << r.err;
        } else {
            ASSERT_EQ(first.size(), 13u) << r.err;
            EXPECT_EQ(first[2], "50");
            EXPECT_EQ(first[4], "50"); // applied, as read back
        }
    }
}

// --diagnostics-seconds: the full report in the file for the first seconds
// only, then dropped; an event says when, and at the end how much.
TEST(VexaLink, AFullReportForABoundedTimeOnly)
{
    Scratch s;
    const std::string log = s.dir + "/diagnostics.log";
    const Outcome r = run({ "--cycles", "600", "--diagnostics", log, "--diagnostics-seconds", "0.3", "--events",
                              s.dir + "/events", kStation },
        s);
    ASSERT_EQ(r.status, 0) << r.err;
    const long long cycles = numberAfter(r.err, "cycles done after ");
    const long long reported = managementReports(slurp(log));
    EXPECT_GT(reported, 0);
    EXPECT_LT(reported, cycles - 100) << "about 0.3 s of cycles, of " << cycles;
    const std::string ev = slurp(s.dir + "/events");
    EXPECT_NE(ev.find(" info report: --diagnostics " + log
                  + " written for the first 0.3 s (--diagnostics-seconds); the frame report is dropped from here on"),
        std::string::npos)
        << ev;
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(ev, dropped,
        std::regex(" info report: (\\d+) bytes of frame report dropped after "
                   "the first 0.3 s \\(--diagnostics-seconds\\)\n")))
        << ev;
    EXPECT_GT(std::stoll(dropped[1]), 0) << ev;
}

// --set-point goes through the supervisor's check: one PCS that cannot take
// the values refuses the request as a whole, one line says which and why,
// and the run goes on with every set point at 0.
TEST(VexaLink, SetPointOutsideALimitIsRefusedWhole)
{
    Scratch s;
    const Outcome r = run({ "--cycles", "20", "--summary", "60", "--no-test-step", "--set-point", "100,126",
                              "--diagnostics", s.dir + "/d.log", kStation },
        s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vexa-link: --set-point 100,126 not applied: CCU-101 PCS 1: reactive 126 kvar outside its "
                         "limits -125..125\n"),
        std::string::npos)
        << r.err;
    const std::vector<std::string> pcs = row(r.err, { "108", "0" });
    ASSERT_GE(pcs.size(), 6u) << r.err;
    EXPECT_EQ(pcs[2], "0");
    EXPECT_EQ(pcs[3], "0");
}

// A frame report that cannot be written is noticed: one line on standard
// error with the reason, and the run ends with status 1 (at the next check, a
// long run included); with --diagnostics-errors=ignore the link runs on.
TEST(VexaLink, AWriteErrorOnTheFrameReportIsNoticed)
{
    Scratch s;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
        std::string stop;
    };
    const std::string full = "--diagnostics /dev/full: write error on the frame report: No space left on device; ";
    const std::vector<Case> cases = {
        { { "--diagnostics", "/dev/full", "--cycles", "50", kStation }, 1, full + "stopping", "cycles done after " },
        { { "--diagnostics", "/dev/full", "--seconds", "100", kStation }, 1, full + "stopping", "stopped after " },
        { { "--diagnostics", "/dev/full", "--diagnostics-errors=ignore", "--cycles", "50", kStation }, 0,
            full + "the link keeps running without it", "cycles done after " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        const Outcome r = run(c.args, s);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        size_t lines = 0;
        for (size_t at = 0; (at = r.err.find("write error", at)) != std::string::npos; at++) {
            lines++;
        }
        EXPECT_EQ(lines, 1u) << r.err;
        EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
    }
}

TEST(VexaLink, FaultsShowInTheSummaryAndTheDiagnostics)
{
    Scratch s;
    const Outcome r = run({ "--cycles", "20", "--fault", "crc=1@data", "--seed", "7", kStation }, s);
    // No data reply ever accepted: the link never came up, and the status says so.
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("the link never came up"), std::string::npos) << r.err;
    const long long cycles = numberAfter(r.err, "cycles done after ");
    ASSERT_GE(cycles, 20) << r.err;
    const std::string n = std::to_string(cycles);
    // Every data reply refused at its CRC, each with its message on stdout.
    // sent, accepted, head, frame-no, heartbeat, length, crc
    EXPECT_EQ(row(r.err, { "data" }), (std::vector<std::string> { "data", n, "0", "0", "0", "0", "0", n })) << r.err;
    EXPECT_EQ(row(r.err, { "management" }), (std::vector<std::string> { "management", n, n, "0", "0", "0", "0", "0" }));
    EXPECT_NE(r.err.find("faults:  crc " + n), std::string::npos) << r.err;
    size_t errors = 0;
    for (size_t at = 0; (at = r.out.find("Erros is Recv Data Frame CRC Data is not Right", at)) != std::string::npos;
         at++) {
        errors++;
    }
    EXPECT_EQ(errors, static_cast<size_t>(cycles));
}

TEST(VexaLink, ResetAfterACycleReportsTheReplyMode)
{
    // A reset due at the stop's own cycle (or come due in the same late hold)
    // still goes out, and the run ends after the cycle that follows it.
    for (const char* resetAfter : { "5", "12" }) {
        SCOPED_TRACE(resetAfter);
        Scratch s;
        const Outcome r = run({ "--reset", "ecat", "--reset-after", resetAfter, "--cycles", "12", "--diagnostics",
                                  s.dir + "/d.log", kStation },
            s);
        ASSERT_EQ(r.status, 0) << r.err;
        // Sent right after its cycle (or, as with --cycles, a later one), and
        // the cycle given is the one it followed.
        const long long after = numberAfter(r.err, "ECATReset sent after cycle ");
        EXPECT_GE(after, std::stoll(resetAfter)) << r.err;
        EXPECT_NE(r.err.find("; reply mode ECATReset"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("bus resets 1"), std::string::npos) << r.err;
        const std::string d = slurp(s.dir + "/d.log");
        ASSERT_NE(controlReport(d), std::string::npos);
        EXPECT_EQ(managementReports(d, controlReport(d)), after);
        EXPECT_GT(numberAfter(r.err, "cycles done after "), after);
    }
}

TEST(VexaLink, StopsCleanlyOnSigtermAndSigint)
{
    for (int sig : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(sig);
        Scratch s;
        const std::string log = s.dir + "/d.log";
        const pid_t pid = start({ "--diagnostics", log, kStation }, s);
        // Running once the link has written its first reports.
        ASSERT_TRUE(eventually([&] {
            struct stat st;
            return stat(log.c_str(), &st) == 0 && st.st_size > 100000;
        }));
        kill(pid, sig);
        const Outcome r = finish(pid, s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(sig == SIGTERM ? "SIGTERM after" : "SIGINT after"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("FRAMES"), std::string::npos);
        // The last report in the file is whole: no cycle was cut in half.
        const std::string d = slurp(log);
        const size_t end = d.rfind("End  Frame Information");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(d.find("Print Frame Information", end), std::string::npos);
    }
}

// Under SCHED_FIFO the cycle thread would take its mutex back the moment it
// lets go of it: views, the reset and the stop still get in, between two
// cycles.
TEST(VexaLink, RealTimeLinkStillHandsOverBetweenCycles)
{
    Scratch s;
    const Outcome r = run({ "--rt-priority", "10", "--cycles", "60", "--summary", "0.01", "--reset", "device",
                              "--reset-after", "30", "--diagnostics", s.dir + "/d.log", kStation },
        s);
    if (r.status == 1 && r.err.find("not permitted") != std::string::npos) {
        GTEST_SKIP() << "SCHED_FIFO is not permitted here";
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const long long after = numberAfter(r.err, "DeviceReset sent after cycle ");
    const long long cycles = numberAfter(r.err, "cycles done after ");
    EXPECT_GE(after, 30) << r.err;
    EXPECT_NE(r.err.find("; reply mode DeviceReset"), std::string::npos) << r.err;
    EXPECT_GE(cycles, 60) << r.err;
    EXPECT_GT(cycles, after);
    // The counts given are the cycles the link ran: before the reset, and in all.
    const std::string d = slurp(s.dir + "/d.log");
    ASSERT_NE(controlReport(d), std::string::npos);
    EXPECT_EQ(managementReports(d, controlReport(d)), after);
    EXPECT_EQ(managementReports(d), cycles);
}

// The diagnostics writer puts into the file exactly what standard output gets:
// a full station's report (some 700 KB a cycle, many times the writer's
// ring) whole, in order, nothing dropped, up to the last cycle run.
TEST(VexaLink, DiagnosticsFileHoldsTheWholeReportInOrder)
{
    const std::string full = std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml";
    Scratch s;
    const Outcome plain = run({ "--cycles", "12", full }, s);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string log = s.dir + "/diagnostics.log";
    const Outcome r = run({ "--cycles", "12", "--diagnostics", log, full }, s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string d = slurp(log);
    const long long cycles = numberAfter(r.err, "cycles done after ");
    ASSERT_GE(cycles, 12) << r.err;
    // One management and four data reports a cycle, the last one complete.
    size_t reports = 0;
    for (size_t at = d.find("Print Frame Information"); at != std::string::npos;
         at = d.find("Print Frame Information", at + 1)) {
        reports++;
    }
    EXPECT_EQ(reports, static_cast<size_t>(5 * cycles));
    const std::string end = "\n==============================  End  Frame Information ==============================\n";
    ASSERT_GE(d.size(), end.size());
    EXPECT_EQ(d.compare(d.size() - end.size(), end.size(), end), 0);
    // The same simulated station gives the same text: the run on standard
    // output and the one through the file agree as far as both go.
    const size_t common = std::min(d.size(), plain.out.size());
    EXPECT_GT(common, size_t { 4 } << 20) << "many times the ring";
    EXPECT_TRUE(d.compare(0, common, plain.out, 0, common) == 0) << "the file differs from standard output";
}

namespace {

// The lines of `text` from the first that begins with `head` on.
std::vector<std::string> linesFrom(const std::string& text, const std::string& head)
{
    std::vector<std::string> out;
    std::istringstream lines(text.substr(std::min(text.find(head), text.size())));
    for (std::string l; std::getline(lines, l);) {
        out.push_back(l);
    }
    return out;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream is(line);
    std::vector<std::string> w;
    for (std::string x; is >> x;) {
        w.push_back(x);
    }
    return w;
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

// The document written at the stop holds what the final view shows: the
// same snapshot, the same rates, the same scaling and the same bit names.
TEST(VexaLink, StatusDocumentHoldsTheViewsNumbers)
{
    using nlohmann::json;
    Scratch s;
    const std::string status = s.dir + "/status.json";
    const Outcome r = run({ "--cycles", "200", "--summary", "0.05", "--no-test-step", "--set-point", "50,10",
                              "--status", status, "--diagnostics", s.dir + "/d.log", kScripted },
        s);
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(slurp(status));
    const std::vector<std::string> view = linesFrom(r.err, "vexa-link: cycles done after ");
    ASSERT_GT(view.size(), 40u) << r.err;
    const std::string finalView = r.err.substr(r.err.find(view[0]));

    EXPECT_EQ(doc["program"], "vexa-link");
    EXPECT_EQ(doc["version"], VEXA_VERSION_EXPECTED);
    // Which build wrote it: the version again and the commit (a short hash,
    // "-dirty" for changes, "unknown" outside git).
    EXPECT_EQ(doc["build"]["version"], VEXA_VERSION_EXPECTED);
    EXPECT_TRUE(
        std::regex_match(doc["build"]["commit"].get<std::string>(), std::regex("[0-9a-f]{12}(-dirty)?|unknown")))
        << doc["build"];
    EXPECT_EQ(doc["link"]["notUpSeconds"], 0);
    EXPECT_EQ(doc["link"]["downResets"], 0);
    EXPECT_EQ(doc["station"], kScripted);
    EXPECT_TRUE(doc["final"].get<bool>());
    EXPECT_EQ(doc["ptRatio"], 100);
    EXPECT_EQ(doc["ctRatio"], 200);
    const json& link = doc["link"];
    EXPECT_EQ(link["cycles"].get<long long>(), numberAfter(r.err, "cycles done after "));
    EXPECT_NE(view[0].find(" in " + fixed(doc["uptimeSeconds"].get<double>(), 2) + " s"), std::string::npos) << view[0];

    // The period histogram: every period measured, in bins in order, the
    // percentiles inside them, and the view's floor.
    const json& hist = link["periodHistogram"];
    long long counted = 0;
    double lowest = 1e9, highest = 0, edge = -1;
    for (const json& b : hist["bins"]) {
        ASSERT_EQ(b.size(), 3u);
        EXPECT_GE(b[0].get<double>(), edge) << b;
        EXPECT_LT(b[0].get<double>(), b[1].get<double>()) << b;
        EXPECT_GT(b[2].get<long long>(), 0) << b;
        edge = b[1].get<double>();
        lowest = std::min(lowest, b[0].get<double>());
        highest = std::max(highest, edge);
        counted += b[2].get<long long>();
    }
    EXPECT_EQ(counted, link["cycles"].get<long long>() - 1);
    EXPECT_LE(lowest, link["periodMs"]["p50"].get<double>());
    EXPECT_GE(highest, link["periodMs"]["p99"].get<double>());
    EXPECT_LE(hist["floorMs"].get<double>(), link["periodMs"]["min"].get<double>());
    const std::vector<std::string> linkRow = row(finalView, { fixed(link["cycles"].get<double>(), 0) });
    ASSERT_GE(linkRow.size(), 6u) << finalView;
    EXPECT_EQ(linkRow[5], fixed(hist["floorMs"].get<double>(), 2)) << finalView;

    // Counters and rates, row by row.
    for (const char* kind : { "management", "data", "control" }) {
        const std::vector<std::string> w = row(finalView, { kind });
        ASSERT_EQ(w.size(), 8u) << kind;
        const json& f = link["frames"][kind];
        EXPECT_EQ(w[1], std::to_string(f["sent"].get<long long>())) << kind;
        EXPECT_EQ(w[2], std::to_string(f["accepted"].get<long long>())) << kind;
        EXPECT_EQ(w[7], std::to_string(f["rejected"]["crc"].get<long long>())) << kind;
    }
    size_t ratesAt = 0;
    while (ratesAt < view.size() && view[ratesAt].rfind("RATES", 0) != 0) {
        ratesAt++;
    }
    ASSERT_LT(ratesAt + 1, view.size());
    const std::vector<std::string> rates = words(view[ratesAt + 1]);
    ASSERT_EQ(rates.size(), 5u);
    const json& rj = link["rates"];
    EXPECT_EQ(rates[0], fixed(rj["cyclesPerSecond"].get<double>(), 1));
    EXPECT_EQ(rates[1], fixed(rj["framesPerSecond"].get<double>(), 1));
    EXPECT_EQ(rates[2], fixed(rj["acceptedPerSecond"].get<double>(), 1));
    EXPECT_EQ(rates[3], fixed(rj["rejectionsPerSecond"].get<double>(), 1));
    EXPECT_EQ(rates[4], fixed(rj["intervalSeconds"].get<double>(), 2));
    EXPECT_GT(rj["cyclesPerSecond"].get<double>(), 0);

    // EAU 1 as scaled, EAU 2 gone from the bus and marked stale in both.
    const std::vector<std::string> eau1 = row(finalView, { "1" });
    ASSERT_EQ(eau1.size(), 11u) << finalView;
    // address, Ua, Ub, Uc, Ut, f, P, Q, word, age, bits
    const json& e1 = doc["eau"][0];
    EXPECT_EQ(e1["address"], 1);
    EXPECT_FALSE(e1["stale"].get<bool>());
    EXPECT_EQ(eau1[1], fixed(e1["scaled"]["uaKv"].get<double>(), 3));
    EXPECT_EQ(eau1[5], fixed(e1["scaled"]["frequencyHz"].get<double>(), 3));
    EXPECT_EQ(eau1[6], fixed(e1["scaled"]["activePowerKw"].get<double>(), 1));
    EXPECT_EQ(eau1[9], e1["ageCycles"].is_null() ? "-" : std::to_string(e1["ageCycles"].get<long long>()));
    EXPECT_EQ(e1["raw"]["effective_voltage_a"].get<int>() > 0, true);
    EXPECT_EQ(eau1[8], "0x0001");
    EXPECT_EQ(eau1[10], "power_state");
    EXPECT_EQ(e1["status"]["bits"], json::array({ "power_state" }));
    const json& e2 = doc["eau"][1];
    EXPECT_EQ(e2["address"], 2);
    EXPECT_TRUE(e2["stale"].get<bool>());
    EXPECT_FALSE(e2["listed"].get<bool>());
    EXPECT_EQ(row(finalView, { "!", "2" }).at(2), "stale:");

    // The CCUs: slots out of service and empty, the tripped PCS's bits, and
    // the set points written to CCU 108.
    const json& ccu = doc["ccu"];
    ASSERT_EQ(ccu.size(), 8u);
    EXPECT_EQ(ccu[0]["pcs"][3]["state"], "disabled");
    EXPECT_EQ(ccu[0]["pcs"][3]["address"], 1014);
    EXPECT_EQ(ccu[1]["pcs"][3]["state"], "empty");
    EXPECT_TRUE(ccu[1]["pcs"][3]["address"].is_null());
    EXPECT_EQ(row(finalView, { "3", "disabled" }).size(), 2u);
    EXPECT_EQ(row(finalView, { "3", "empty" }).size(), 2u);
    const json& tripped = ccu[2]["pcs"][1];
    EXPECT_EQ(tripped["address"], 1032);
    EXPECT_EQ(tripped["status"]["severity"], "fault");
    std::string bits;
    for (const json& b : tripped["status"]["bits"]) {
        bits += (bits.empty() ? "" : ",") + b.get<std::string>();
    }
    EXPECT_NE(bits.find("fault"), std::string::npos);
    // Its row: the one after CCU 103's first, slot 1.
    size_t at = 0;
    while (at < view.size() && (words(view[at]).empty() || words(view[at])[0] != "103")) {
        at++;
    }
    ASSERT_LT(at + 1, view.size());
    const std::vector<std::string> w = words(view[at + 1]);
    ASSERT_EQ(w.size(), 12u) << view[at + 1];
    EXPECT_EQ(w[0], "1");
    EXPECT_EQ(w[11], bits);
    char word[16];
    snprintf(word, sizeof word, "0x%04x", tripped["status"]["word"].get<unsigned>());
    EXPECT_EQ(w[9], word);
    const json& p108 = ccu[7]["pcs"][0];
    EXPECT_EQ(ccu[7]["address"], 108);
    EXPECT_EQ(p108["raw"]["active_power_settings"], 50);
    EXPECT_EQ(p108["raw"]["reactive_power_settings"], 10);
    const std::vector<std::string> v108 = row(finalView, { "108", "0" });
    ASSERT_EQ(v108.size(), 13u);
    EXPECT_EQ(v108[6], std::to_string(p108["scaled"]["activePowerKw"].get<int>()));

    // Replaced by a rename: nothing left beside it but the run's own files.
    for (const auto& e : std::filesystem::directory_iterator(s.dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}
