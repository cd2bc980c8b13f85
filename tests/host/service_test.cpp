// vexa-link as a station service, run as a program: the events of a scripted
// station in their order, the exit status of a dead link, the logs under
// rotation (rename and SIGHUP, copytruncate), the flight recorder, and the
// systemd notifications on a socket of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexa/vexa_version.h>

#include "eventually.h"
#include "program_kit.h"
#include "scratch.h"

using namespace progkit;

namespace {

const std::string kProgram = VEXA_LINK_PROGRAM;
const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";

// config/station.xml with a <simulation> section, in the scratch folder.
std::string stationWith(const Scratch& para_s, const std::string& para_section)
{
    std::string text = slurp(kStation);
    text.insert(text.rfind("</station>"), para_section);
    return para_s.file("station.xml", text);
}

pid_t start(const std::vector<std::string>& args, const Scratch& s, const Env& env = {})
{
    // Every run here is over the simulated co-processor, and says so.
    std::vector<std::string> words { kProgram, "--simulate" };
    words.insert(words.end(), args.begin(), args.end());
    return spawn(words, s.path("stdout"), s.path("stderr"), env);
}

// Exit status, or 128 + the signal.
int finish(pid_t pid)
{
    return waitExit(pid);
}

long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

unsigned long long cycleOf(const std::string& event)
{
    const size_t sp = event.find(' ');
    return sp == std::string::npos ? 0 : strtoull(event.c_str() + sp + 1, nullptr, 10);
}

// The sum of the counts after `what ` in the rejection summaries.
unsigned long long summed(const std::vector<std::string>& events, const std::string& what)
{
    unsigned long long n = 0;
    for (const std::string& e : events) {
        const size_t at = e.find(" rejections: ");
        const size_t w = e.find(what + " ", at == std::string::npos ? e.size() : at);
        if (at != std::string::npos && w != std::string::npos) {
            n += strtoull(e.c_str() + w + what.size() + 1, nullptr, 10);
        }
    }
    return n;
}

} // namespace

// A station whose nodes leave and return, whose PCS trips and clears, whose
// replies fail in a burst and then stop for long enough to take the link down.
TEST(VexaLinkService, ScriptedStationEventsInOrder)
{
    Scratch s;
    const std::string station = stationWith(s,
        "  <simulation seed=\"5\">\n"
        "    <event cycle=\"150\" action=\"leave\" node=\"2\"/>\n"
        "    <event cycle=\"300\" action=\"return\" node=\"2\"/>\n"
        "    <event cycle=\"450\" action=\"pcs-fault\" node=\"102\" pcs=\"1\"/>\n"
        "    <event cycle=\"600\" action=\"pcs-clear\" node=\"102\" pcs=\"1\"/>\n"
        "    <fault kind=\"crc\" cycles=\"750 751 752 753 754\" on=\"data\"/>\n"
        "    <fault kind=\"no-reply\" on=\"data\" cycles=\""
        "900 901 902 903 904 905 906 907 908 909 910 911 912 913 914 915 916 917 "
        "918 919 920 921 922 923 924 925 926 927 928 929\"/>\n"
        "  </simulation>\n");
    const int status = finish(start({ "--no-test-step", "--cycles", "1100", "--diagnostics", "/dev/null", "--events",
                                        s.path("events.log"), station },
        s));
    const std::string err = slurp(s.path("stderr"));
    const std::vector<std::string> ev = lines(slurp(s.path("events.log")));
    ASSERT_EQ(status, 0) << err; // degraded at the end is still up
    // In this order, each at or after the cycle it was scripted for.
    const std::vector<std::pair<unsigned long long, std::vector<std::string>>> want = {
        { 1, { " info link up: data replies accepted; was starting" } },
        { 150, { " warning node EAU 2 left the bus (data of cycle " } },
        { 300, { " info node EAU 2 returned to the bus" } },
        { 450, { " warning pcs CCU-102 PCS 2 status 0x0010 fault (was 0x0001 running)" } },
        { 600, { " info pcs CCU-102 PCS 2 status 0x0001 running (was 0x0010 fault)" } },
        { 750, { " warning link degraded: replies refused within the last 500 cycles" } },
        { 919, { " error link down: no data reply accepted for " } }, // 20 cycles after 899
        { 930, { " warning link degraded: ", "; was down" } },
        { 1100, { " info stop: cycles done after ", " cycles, link degraded" } },
    };
    size_t at = 0;
    unsigned long long last = 0;
    for (const auto& w : want) {
        bool found = false;
        for (; at < ev.size() && !found; at++) {
            found = true;
            for (const std::string& part : w.second) {
                found = found && ev[at].find(part) != std::string::npos;
            }
            if (found) {
                EXPECT_GE(cycleOf(ev[at]), w.first) << ev[at];
                EXPECT_GE(cycleOf(ev[at]), last) << ev[at];
                last = cycleOf(ev[at]);
            }
        }
        EXPECT_TRUE(found) << "no \"" << w.second[0] << "\" in order in:\n" << testing::PrintToString(ev);
    }
    // Refused replies come as summaries, never one line each, and add up.
    EXPECT_EQ(summed(ev, "data crc"), 5u) << testing::PrintToString(ev);
    EXPECT_EQ(summed(ev, "data head"), 30u) << testing::PrintToString(ev);
    EXPECT_LT(ev.size(), 20u) << testing::PrintToString(ev);
    // Every line: time to the millisecond in UTC, cycle, severity.
    for (const std::string& e : ev) {
        EXPECT_EQ(e.size() > 25 ? e.substr(4, 1) + e.substr(10, 1) + e.substr(19, 1) + e.substr(23, 2) : "", "-T.Z ")
            << e;
    }
}

// --events-format json: one object a line for a log shipper, the keys in
// order, each event with its kind and its subject (addresses in decimal); the
// first event names the build.
TEST(VexaLinkService, EventsAsJsonCarryKindAndSubject)
{
    Scratch s;
    const std::string station = stationWith(s,
        "  <simulation seed=\"5\">\n"
        "    <event cycle=\"100\" action=\"leave\" node=\"2\"/>\n"
        "    <event cycle=\"200\" action=\"pcs-fault\" node=\"102\" pcs=\"1\"/>\n"
        "  </simulation>\n");
    const int status = finish(start({ "--cycles", "300", "--diagnostics", "/dev/null", "--events",
                                        s.path("events.json"), "--events-format", "json", station },
        s));
    ASSERT_EQ(status, 0) << slurp(s.path("stderr"));
    std::vector<std::string> seen;
    for (const std::string& l : lines(slurp(s.path("events.json")))) {
        const nlohmann::ordered_json e = nlohmann::ordered_json::parse(l, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << l;
        std::vector<std::string> keys;
        for (const auto& kv : e.items()) {
            keys.push_back(kv.key());
        }
        // The six always, in this order; then the structured fields an event has, in theirs.
        const std::vector<std::string> always { "time", "cycle", "severity", "kind", "subject", "text" };
        ASSERT_GE(keys.size(), always.size()) << l;
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6), always) << l;
        const std::vector<std::string> order { "node", "address", "pcs", "from", "to", "figures" };
        size_t at = 0;
        for (size_t k = 6; k < keys.size(); k++) {
            while (at < order.size() && order[at] != keys[k]) {
                at++;
            }
            EXPECT_LT(at, order.size()) << "key " << keys[k] << " out of place: " << l;
        }
        EXPECT_EQ(e["time"].get<std::string>().size(), 24u) << l; // 2026-12-22T05:12:38.123Z
        seen.push_back(e["severity"].get<std::string>() + "|" + e["kind"].get<std::string>() + "|"
            + e["subject"].get<std::string>() + "|" + e["text"].get<std::string>());
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0],
        std::string("info|start|link|start: ") + station
            + ": 4 EAU, 8 CCU; simulated co-processor; "
              "test step off; "
            + VEXA_VERSION_LINE("vexa-link"));
    for (const char* want : { "info|link|link|link up: data replies accepted; was starting",
             "warning|node|EAU 2|node EAU 2 left the bus (data of cycle ",
             "warning|pcs|CCU 102|pcs CCU-102 PCS 2 status 0x0010 fault (was 0x0001 running)",
             "info|stop|link|stop: cycles done after " }) {
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& e) { return e.rfind(want, 0) == 0; }))
            << want << " in " << testing::PrintToString(seen);
    }
}

// On the journal (JOURNAL_STREAM names standard error) every line of it
// begins with its syslog priority; anywhere else no line does.
TEST(VexaLinkService, OnTheJournalEveryLineCarriesItsPriority)
{
    for (const bool journal : { true, false }) {
        SCOPED_TRACE(journal ? "journal" : "a file");
        Scratch s;
        const std::string err = s.path("stderr");
        std::ofstream(err).close(); // its inode stays when the child truncates it
        struct stat st;
        ASSERT_EQ(stat(err.c_str(), &st), 0);
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
        const int status
            = finish(start({ "--cycles", "100", "--diagnostics", "/dev/null", "--fault", "no-reply=1@data", kStation },
                s, { { "JOURNAL_STREAM", stream } }));
        EXPECT_EQ(status, 3);
        const std::vector<std::string> ls = lines(slurp(err));
        ASSERT_GT(ls.size(), 4u);
        if (!journal) {
            for (const std::string& l : ls) {
                EXPECT_NE(l.substr(0, 1), "<") << l;
            }
            continue;
        }
        for (const std::string& l : ls) {
            EXPECT_TRUE(
                l.size() > 3 && l[0] == '<' && std::string("3456").find(l[1]) != std::string::npos && l[2] == '>')
                << l;
        }
        const auto has = [&](const std::string& head, const std::string& part) {
            return std::any_of(ls.begin(), ls.end(),
                [&](const std::string& l) { return l.rfind(head, 0) == 0 && l.find(part) != std::string::npos; });
        };
        EXPECT_TRUE(has("<5>vexa-link: ", "; test step off; vexa-link ")) << testing::PrintToString(ls);
        EXPECT_TRUE(has("<6>", " info start: ")) << testing::PrintToString(ls);
        EXPECT_TRUE(has("<3>", " error link down: no data reply accepted")) << testing::PrintToString(ls);
        EXPECT_TRUE(has("<5>vexa-link: cycles done after ", "")) << testing::PrintToString(ls);
        EXPECT_TRUE(has("<3>vexa-link: the link never came up", "(exit status 3)")) << testing::PrintToString(ls);
    }
}

TEST(VexaLinkService, ExitStatusSaysWhetherTheLinkWasUpAndRefusesBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;
    };
    const std::vector<Case> cases = {
        { { "--cycles", "60" }, 0, "cycles done after" },
        { { "--cycles", "60", "--fault", "no-reply=1" }, 3,
            "vexa-link: the link never came up: no data reply accepted in " },
        { { "--cycles", "200", "--fault", "no-reply=1@data", "--down-after", "50" }, 3,
            "vexa-link: the link never came up: no data reply accepted in " },
        { { "--cycles", "5", "--events", "/nonexistent/e.log" }, 1,
            "vexa-link: --events /nonexistent/e.log: No such file or directory\n" },
        { { "--diagnostics-ring", "0" }, 2,
            "vexa-link: --diagnostics-ring 0: expected a number of cycles, 1..1000000" },
        { { "--down-after", "soon" }, 2, "vexa-link: --down-after soon: expected a number of cycles from 1" },
    };
    for (const Case& c : cases) {
        Scratch s;
        std::vector<std::string> args = c.args;
        args.push_back(kStation);
        const int status = finish(start(args, s));
        const std::string err = slurp(s.path("stderr"));
        EXPECT_EQ(status, c.status) << err;
        EXPECT_NE(err.find(c.last), std::string::npos) << err;
        if (c.status == 3) {
            EXPECT_NE(err.find(" error link down: no data reply accepted in the first "), std::string::npos) << err;
            EXPECT_NE(err.find("(exit status 3)\n"), std::string::npos) << err;
        }
    }
}

// logrotate without copytruncate: the files are renamed, SIGHUP makes the
// program open new ones by the old names; SIGHUP no longer ends it.
TEST(VexaLinkService, SighupReopensTheLogsUnderARename)
{
    Scratch s;
    const std::string d = s.path("d.log");
    const std::string e = s.path("e.log");
    const pid_t pid = start({ "--diagnostics", d, "--events", e, kStation }, s);
    ASSERT_TRUE(eventually([&] { return fileSize(d) > 0 && fileSize(e) > 0; }));
    ASSERT_EQ(rename(d.c_str(), (d + ".1").c_str()), 0);
    ASSERT_EQ(rename(e.c_str(), (e + ".1").c_str()), 0);
    kill(pid, SIGHUP);
    EXPECT_TRUE(eventually([&] { return fileSize(d) > 0; }));
    kill(pid, SIGHUP); // a second one, as a second rotation would send
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 0) << slurp(s.path("stderr"));
    EXPECT_NE(slurp(d).find("Print Frame Information"), std::string::npos);
    const std::string before = slurp(e + ".1");
    const std::string after = slurp(e);
    EXPECT_NE(before.find(" info link up: "), std::string::npos) << before;
    EXPECT_EQ(before.find(" stop: "), std::string::npos) << before;
    EXPECT_NE(after.find(" info stop: SIGTERM after "), std::string::npos) << after;
}

// --slow-cycle through the whole program: the process stopped for 150 ms
// (SIGSTOP) stretches one cycle's period far past twice its floor; the
// warning names it.
TEST(VexaLinkService, SlowCycleRaisesAWarning)
{
    Scratch s;
    const std::string e = s.path("e.log");
    const pid_t pid = start({ "--slow-cycle", "2", "--events", e, kStation }, s);
    ASSERT_TRUE(eventually([&] { return slurp(e).find(" info link up: ") != std::string::npos; }));
    kill(pid, SIGSTOP);
    timespec held = { 0, 150000000 };
    nanosleep(&held, nullptr);
    kill(pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return slurp(e).find(" warning slow cycles: ") != std::string::npos; }));
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 0) << slurp(s.path("stderr"));
    // The hold is the longest of some warning: the first one at once, or
    // (when a slow build had one before the hold) the next one, at most 10 s
    // later or at the stop.
    const std::string text = slurp(e);
    double longestMs = 0;
    int warnings = 0;
    for (size_t at = text.find(" warning slow cycles: "); at != std::string::npos;
         at = text.find(" warning slow cycles: ", at + 1)) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find("longer than 4.00 ms (2.0 x the 2.00 ms floor)"), std::string::npos) << line;
        const size_t longest = line.find("the longest ");
        ASSERT_NE(longest, std::string::npos) << line;
        longestMs = std::max(longestMs, atof(line.c_str() + longest + 12));
        warnings++;
    }
    ASSERT_GT(warnings, 0) << text;
    EXPECT_GE(longestMs, 140.0) << text;
}

// logrotate renaming fast: every piece of a rotation begins at a report's
// start (the writer switches files only between two reports), and the pieces
// together hold the same report, byte for byte, as a run of as many cycles
// with no rotation. --cycles N stops at the first boundary the supervisor
// takes at or after cycle N, later when it is scheduled late (a loaded
// machine), so both runs are compared by the cycles they did: the reference
// asks for as many as the rotated run did, and the rotated run's report is
// the reference's first N cycles.
TEST(VexaLinkService, RotationStormCutsOnlyBetweenReports)
{
    const std::string kReportStart = "\n============================== Print Frame Information ";
    const auto reports = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(kReportStart); at != std::string::npos; at = text.find(kReportStart, at + 1)) {
            n++;
        }
        return n;
    };
    Scratch s;
    const std::string d = s.path("d.log");
    const pid_t pid = start({ "--cycles", "1200", "--diagnostics", d, kStation }, s);
    ASSERT_TRUE(eventually([&] { return fileSize(d) > 0; }));
    // 50 renames and SIGHUPs a second, until the run ends (a file not yet
    // made again by the last SIGHUP is renamed at the next turn).
    int pieces = 0;
    int status = 0;
    timespec pace = { 0, 20000000 };
    while (waitpid(pid, &status, WNOHANG) == 0) {
        const std::string to = d + "." + std::to_string(pieces + 1);
        if (rename(d.c_str(), to.c_str()) == 0) {
            pieces++;
            kill(pid, SIGHUP);
        }
        nanosleep(&pace, nullptr);
    }
    ASSERT_TRUE(WIFEXITED(status));
    const std::string rotatedErr = slurp(s.path("stderr"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << rotatedErr;
    ASSERT_GT(pieces, 20);
    const long long cycles = numberAfter(rotatedErr, "cycles done after ");
    ASSERT_GE(cycles, 1200) << rotatedErr;
    std::string joined;
    int cutMidReport = 0;
    for (int k = 1; k <= pieces + 1; k++) {
        const std::string piece = slurp(k <= pieces ? d + "." + std::to_string(k) : d);
        if (k > 1 && !piece.empty() && piece.compare(0, kReportStart.size(), kReportStart) != 0) {
            cutMidReport++;
            ADD_FAILURE() << "piece " << k << " begins: " << piece.substr(0, 80);
        }
        joined += piece;
    }
    EXPECT_EQ(cutMidReport, 0);

    const std::string whole = s.path("whole.log");
    ASSERT_EQ(finish(start({ "--cycles", std::to_string(cycles), "--diagnostics", whole, kStation }, s)), 0);
    const long long referenceCycles = numberAfter(slurp(s.path("stderr")), "cycles done after ");
    ASSERT_GE(referenceCycles, cycles);
    const std::string reference = slurp(whole);
    ASSERT_GT(reports(reference), 1200u);
    // Each cycle of this station makes as many reports (a management exchange
    // and a data frame): the rotated run's are the reference's first cycles.
    const size_t perCycle = reports(reference) / static_cast<size_t>(referenceCycles);
    ASSERT_EQ(reports(reference), perCycle * static_cast<size_t>(referenceCycles));
    EXPECT_EQ(reports(joined), perCycle * static_cast<size_t>(cycles));
    ASSERT_LE(joined.size(), reference.size());
    EXPECT_TRUE(reference.compare(0, joined.size(), joined) == 0) << "the pieces differ from the reference";
    if (joined.size() < reference.size()) {
        EXPECT_EQ(reference.compare(joined.size(), kReportStart.size(), kReportStart), 0);
    }
}

// logrotate's copytruncate: the file is cut to nothing under the running
// program, whose next write (O_APPEND) lands at the new end, not at the old
// offset behind a hole of NUL bytes.
TEST(VexaLinkService, DiagnosticsAppendSoCopytruncateLeavesNoHole)
{
    Scratch s;
    const std::string d = s.path("d.log");
    std::ofstream(d) << "kept from before\n";
    const pid_t pid = start({ "--diagnostics", d, kStation }, s);
    ASSERT_TRUE(eventually([&] { return fileSize(d) > 100000; }));
    EXPECT_EQ(slurp(d).rfind("kept from before\n", 0), 0u); // appended, not truncated
    ASSERT_EQ(truncate(d.c_str(), 0), 0);
    ASSERT_TRUE(eventually([&] { return fileSize(d) > 100000; }));
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 0);
    const std::string text = slurp(d);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole at the start of the truncated file";
}

// The flight recorder keeps the reports of the last N cycles and writes them
// out, each under its cycle number, when a warning comes: exactly the N
// cycles up to the event's, byte for byte what the engine prints for them.
TEST(VexaLinkService, FlightRecorderWritesTheCyclesBeforeAWarning)
{
    Scratch s;
    const std::string station = stationWith(s,
        "  <simulation seed=\"3\">\n"
        "    <event cycle=\"200\" action=\"leave\" node=\"3\"/>\n"
        "  </simulation>\n");
    const std::vector<std::string> common = { "--no-test-step", "--cycles", "260" };
    auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> a = common;
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(station);
        return a;
    };
    ASSERT_EQ(finish(start(args({ "--diagnostics", s.path("full.log") }), s)), 0);
    ASSERT_EQ(finish(start(args({ "--diagnostics-ring", "10", "--diagnostics", s.path("ring.log"), "--events",
                               s.path("events.log") }),
                  s)),
        0)
        << slurp(s.path("stderr"));
    const std::string full = slurp(s.path("full.log"));
    const std::string ring = slurp(s.path("ring.log"));
    unsigned long long event = 0;
    std::string eventLine;
    for (const std::string& e : lines(slurp(s.path("events.log")))) {
        if (e.find(" left the bus") != std::string::npos) {
            event = cycleOf(e);
            eventLine = e;
        }
    }
    ASSERT_GE(event, 200u);

    // The full report, cut into cycles: each opens with its management reply.
    const std::string opening = "\n============================== Print Frame Information "
                                "==============================\n\n-------------------- Recv From 0x82";
    std::vector<size_t> starts;
    for (size_t at = full.find(opening); at != std::string::npos; at = full.find(opening, at + 1)) {
        starts.push_back(at);
    }
    ASSERT_GE(starts.size(), 260u);
    auto cycleText = [&](unsigned long long k) {
        const size_t from = starts[k - 1];
        return full.substr(from, (k < starts.size() ? starts[k] : full.size()) - from);
    };

    // One dump, and nothing else in the file.
    std::string want = "\n#### vexa-link flight recorder: cycles " + std::to_string(event - 9) + " to "
        + std::to_string(event) + ", before: " + eventLine + "\n";
    for (unsigned long long k = event - 9; k <= event; k++) {
        want += "#### cycle " + std::to_string(k) + "\n" + cycleText(k);
    }
    want += "\n#### vexa-link flight recorder: end, cycle " + std::to_string(event) + "\n";
    EXPECT_EQ(ring.size(), want.size());
    EXPECT_TRUE(ring == want) << ring.substr(0, 400);
}

// Type=notify: READY=1 once the link is up, WATCHDOG=1 while it cycles,
// STOPPING=1 at the end, on a datagram socket named by $NOTIFY_SOCKET, an
// abstract name ('@') or a path.
TEST(VexaLinkService, NotifiesReadinessAndTheWatchdog)
{
    for (const bool abstract : { true, false }) {
        Scratch s;
        const std::string name = abstract ? "@vexa-notify-" + std::to_string(getpid()) : s.path("notify");
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        if (abstract) {
            sa.sun_path[0] = '\0';
        }
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
        const pid_t pid = start({ "--cycles", "150", "--diagnostics", "/dev/null", kStation }, s,
            { { "NOTIFY_SOCKET", name }, { "WATCHDOG_USEC", "40000" } });
        // Read as the service manager does, while the program runs: the
        // program never waits for a reader (a full queue loses a message).
        std::vector<std::string> got;
        char buf[512];
        int st = 0;
        pid_t ended = 0;
        while (ended == 0) {
            ended = waitpid(pid, &st, WNOHANG);
            pollfd p = { fd, POLLIN, 0 };
            poll(&p, 1, ended ? 0 : 5);
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
                got.emplace_back(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(s.path("stderr"));
        SCOPED_TRACE(abstract ? "abstract" : "path");
        size_t ready = got.size(), watchdog = got.size();
        for (size_t i = got.size(); i-- > 0;) {
            if (got[i] == "READY=1") {
                ready = i;
            }
            if (got[i] == "WATCHDOG=1") {
                watchdog = i;
            }
        }
        ASSERT_LT(ready, got.size()) << testing::PrintToString(got);
        EXPECT_LT(ready, watchdog) << testing::PrintToString(got);
        EXPECT_LT(watchdog, got.size()) << testing::PrintToString(got);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "STOPPING=1");
        EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
        // Ready once the link is up, which STATUS= has told just before.
        const auto up = std::find_if(
            got.begin(), got.end(), [](const std::string& m) { return m.rfind("STATUS=link up; ", 0) == 0; });
        ASSERT_NE(up, got.end()) << testing::PrintToString(got);
        EXPECT_LT(static_cast<size_t>(up - got.begin()), ready) << testing::PrintToString(got);
    }
}
