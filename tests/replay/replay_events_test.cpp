// Events in the capture's time: a replay, however fast it runs, tells every
// event of the recorded run at the cycle the capture numbers it, a node
// leaving and returning included; a cut that begins in the run's middle (the
// engine counting its cycles from 1) tells them at the same cycles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "program_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;

const std::string kCaptures = std::string(VEXA_SOURCE_DIR) + "/tests/replay/captures";
const std::string kEvents = kCaptures + "/events-reset.pcap";
// Its station file scripts what the simulator did in the recorded run: EAU 2
// leaves in cycle 6 and returns in 13, PCS 2 of CCU 102 faults in 8 and
// clears in 11; the capture's reset follows cycle 16.
const std::string kStation = kCaptures + "/station-events.xml";

// The events of one replay, each "CYCLE SEVERITY TEXT" (the time left out),
// but the start's line, which names the program's commit.
std::vector<std::string> replayEvents(const Scratch& para_dir, const std::string& para_capture, const char* para_speed)
{
    const std::string events = para_dir.path(std::string("events-") + para_speed + ".log");
    unlink(events.c_str()); // --events appends
    const std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--test-step", "--replay", para_capture, "--replay-speed",
        para_speed, "--events", events, "--diagnostics", para_dir.path("diagnostics.log"), kStation };
    const int status = progkit::waitExit(progkit::spawn(argv, "", para_dir.path("stderr")));
    EXPECT_EQ(status, 0) << slurp(para_dir.path("stderr"));
    std::vector<std::string> lines;
    const std::string text = slurp(events);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(at, end - at);
        const size_t afterTime = line.find(' ');
        if (afterTime != std::string::npos && line.find(" info start: ") == std::string::npos) {
            lines.push_back(line.substr(afterTime + 1));
        }
        at = end + 1;
    }
    return lines;
}

size_t count(const std::vector<std::string>& para_lines, const std::string& para_line)
{
    size_t n = 0;
    for (const std::string& l : para_lines) {
        n += l.compare(0, para_line.size(), para_line) == 0 ? 1 : 0;
    }
    return n;
}

TEST(ReplayEvents, CarryTheCapturesCyclesAtEverySpeed)
{
    Scratch dir;
    const std::vector<std::string> first = replayEvents(dir, kEvents, "0");
    for (const char* recorded : { "6 warning node EAU 2 left the bus", "13 info node EAU 2 returned to the bus",
             "8 warning pcs CCU-102 PCS 2 status 0x0010 fault", "11 info pcs CCU-102 PCS 2 status 0x0001 running",
             "16 info reset: DeviceReset sent after cycle 16;" }) {
        EXPECT_EQ(count(first, recorded), 1u) << recorded;
    }
    EXPECT_EQ(replayEvents(dir, kEvents, "0"), first);
    EXPECT_EQ(replayEvents(dir, kEvents, "0"), first);
    EXPECT_EQ(replayEvents(dir, kEvents, "1"), first);
}

// A cut from cycle 5 on: the engine's first cycle is the capture's 5th (or
// the one before it with an accepted management reply).
TEST(ReplayEvents, OfACutFromTheRunsMiddleCarryTheSameCycles)
{
    Scratch dir;
    const std::string cut = dir.path("cut.pcap");
    const std::vector<std::string> argv { VEXA_LINK_PROGRAM, "--test-step", "--replay", kEvents, "--replay-cut-cycles",
        "5-22", "--replay-cut-file", cut, "--diagnostics", dir.path("diagnostics.log"), kStation };
    ASSERT_EQ(progkit::waitExit(progkit::spawn(argv, "", dir.path("stderr"))), 0) << slurp(dir.path("stderr"));
    const std::vector<std::string> events = replayEvents(dir, cut, "0");
    for (const char* recorded : { "6 warning node EAU 2 left the bus", "13 info node EAU 2 returned to the bus",
             "16 info reset: DeviceReset sent after cycle 16;", "22 info stop: " }) {
        EXPECT_EQ(count(events, recorded), 1u) << recorded;
    }
}

} // namespace
