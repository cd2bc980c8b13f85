// vexa-link as a program with its frame capture and the gateway's options:
// a faulted run's capture read back through libpcap and tshark against the
// program's own final counters, a capture left valid by SIGTERM, a rolling
// capture's files, and the usage and run-time errors of the new options.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "capture_kit.h"
#include "eventually.h"

#include "program_kit.h"

using namespace progkit;

using namespace capkit;

namespace {

const std::string kProgram = VEXA_LINK_PROGRAM;
const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";
const std::string kDissector = std::string(VEXA_SOURCE_DIR) + "/tools/wireshark/vexa_link.lua";

// What a run leaves for a test to judge. The -1 default matches no expected status, so an Outcome
// that was not filled in cannot pass for a clean exit.
struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string err;
};

// Launches without waiting, so that a test can signal the program while it runs. finish() must get
// the same Scratch, because both sides derive the stderr path from it. For the same reason two
// runs on one Scratch must not overlap.
pid_t start(const std::vector<std::string>& args, const Scratch& s)
{
    // Every run here is over the simulated co-processor, and says so.
    std::vector<std::string> words { kProgram, "--simulate" };
    words.insert(words.end(), args.begin(), args.end());
    return spawn(words, "", s.path("stderr"));
}

Outcome finish(pid_t pid, const Scratch& s)
{
    // The wait comes before the read: stderr, with the summary at its end, is complete only once
    // the process has exited.
    Outcome r;
    r.status = waitExit(pid);
    r.err = slurp(s.path("stderr"));
    return r;
}

// For runs that end by themselves, through --cycles or an error. Without either this would block
// in finish(); a run to be stopped by a signal uses start() and finish() separately.
Outcome run(const std::vector<std::string>& args, const Scratch& s)
{
    return finish(start(args, s), s);
}

// The numbers of the summary's line that begins with `head` (FRAMES rows).
std::vector<unsigned long long> numbersOf(const std::string& text, const std::string& head)
{
    // The first word of a line must equal `head` exactly, and the first such line wins. A line
    // "data 10 9 0" asked for as "data" gives { 10, 9, 0 }. No match gives an empty vector, which
    // the caller's size check turns into a failure that prints stderr.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream is(line);
        std::string first;
        is >> first;
        if (first == head) {
            std::vector<unsigned long long> v;
            // Extraction fails at the end of the line or at the first word that is not a number,
            // so text after the counters is ignored.
            for (unsigned long long n; is >> n;) {
                v.push_back(n);
            }
            return v;
        }
    }
    return {};
}

// "capture FILE: F frames, W written, D dropped, L lost" as four numbers.
std::vector<unsigned long long> captureLine(const std::string& err)
{
    // Anchored on the extension rather than the whole path, so the capture has to be named *.pcap
    // and the first ".pcap: " in stderr has to be the summary's.
    const size_t at = err.find(".pcap: ");
    if (at == std::string::npos) {
        return {};
    }
    unsigned long long f = 0, w = 0, d = 0, l = 0;
    // sscanf returns the number of conversions made, so a line that breaks off or changes its
    // wording before the fourth number gives less than 4 and an empty result instead of
    // half-filled counts.
    if (sscanf(err.c_str() + at, ".pcap: %llu frames, %llu written, %llu dropped, %llu lost", &f, &w, &d, &l) != 4) {
        return {};
    }
    return { f, w, d, l };
}

} // namespace

// Every fault kind the simulator has, an EtherCAT reset for a control
// exchange: the file's requests and verdicts are the summary's counters.
TEST(VexaLinkCapture, AFaultedRunReadsBackWithTheSummarysCounts)
{
    Scratch s;
    const std::string file = s.path("run.pcap");
    // Cycles, seed and fault rates belong together: further down each check must have refused at
    // least one frame. A shorter run or lower rates can leave a check without a refusal and fail
    // the test although the program is right.
    std::vector<std::string> args = { "--capture", file, "--cycles", "400", "--seed", "11", "--reset", "ecat",
        "--reset-after", "200", "--diagnostics", "/dev/null" };
    for (const char* kind :
        { "no-reply", "crc", "crc-swap", "heartbeat", "head", "type", "length", "frame-number", "other-type" }) {
        args.push_back("--fault");
        args.push_back(std::string(kind) + "=0.01");
    }
    args.push_back(kStation);
    const Outcome r = run(args, s);
    ASSERT_EQ(r.status, 0) << r.err;

    const Capture c = readCapture(file);
    ASSERT_EQ(c.error, "");
    // libpcap reports -2 when a saved file ends on a record boundary and -1 on a read error, such
    // as a last record cut short.
    EXPECT_EQ(c.end, -2) << "a clean end of file";
    EXPECT_EQ(c.linktype, static_cast<int>(CAPTURE_LINKTYPE_USER0));
    const std::vector<unsigned long long> line = captureLine(r.err);
    ASSERT_EQ(line.size(), 4u) << r.err;
    // Frames and written both equal the packets read back, so nothing was dropped or lost on the
    // way. The decoded-values and provenance records are in the same file but are held apart from
    // c.packets and not counted here.
    EXPECT_EQ(line[0], c.packets.size());
    EXPECT_EQ(line[1], c.packets.size());
    EXPECT_EQ(line[2], 0u);
    EXPECT_EQ(line[3], 0u);

    // sent, accepted, head, frame-no, heartbeat, length, crc per exchange.
    unsigned long long fromFile[STAT_FRAME_KINDS][2 + STAT_CHECKS] = {};
    for (const Packet& p : c.packets) {
        // Both this value and p.check below index fromFile, so each is bounded by an ASSERT, which
        // leaves the test, and not by an EXPECT, which would go on to write outside the array.
        ASSERT_LT(p.exchange, STAT_FRAME_KINDS);
        unsigned long long* row = fromFile[p.exchange];
        // Direction is tested first because a request counts as sent whatever its verdict field
        // holds; only replies are sorted by verdict.
        if (p.direction == CAPTURE_TO_PEER) {
            row[0]++;
        } else if (p.verdict == CAPTURE_ACCEPTED) {
            row[1]++;
        } else {
            // A reply that is neither accepted nor refused, such as one still unsettled, ends the
            // test here instead of being counted under a check.
            ASSERT_EQ(p.verdict, CAPTURE_REFUSED) << "cycle " << p.cycle;
            ASSERT_LT(p.check, STAT_CHECKS);
            row[2 + p.check]++;
        }
    }
    unsigned long long refused = 0;
    // Pairs the word that begins each summary row with the row of fromFile. The index is taken
    // from the enum value, so the order of this table does not matter.
    const struct {
        const char* name;
        int kind;
    } kinds[] = { { "management", STAT_MANAGEMENT }, { "data", STAT_DATA }, { "control", STAT_CONTROL } };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::vector<unsigned long long> summary = numbersOf(r.err, k.name);
        ASSERT_EQ(summary.size(), 2u + STAT_CHECKS) << r.err;
        // Compared as whole rows, which also fixes the summary's column order: sent, accepted,
        // then one column per check in the order of the check numbers.
        EXPECT_EQ(std::vector<unsigned long long>(fromFile[k.kind], fromFile[k.kind] + 2 + STAT_CHECKS), summary);
        for (int ch = 0; ch < STAT_CHECKS; ch++) {
            refused += fromFile[k.kind][2 + ch];
        }
    }
    EXPECT_EQ(fromFile[STAT_CONTROL][0], 1u) << "the reset's request";
    EXPECT_GT(refused, 0u);
    // Keeps the row comparison from passing on zeros alone. The sum runs over the three exchanges,
    // so it is enough that a check refused something in one of them.
    for (int ch = 0; ch < STAT_CHECKS; ch++) {
        unsigned long long n = 0;
        for (const auto& k : kinds) {
            n += fromFile[k.kind][2 + ch];
        }
        EXPECT_GT(n, 0u) << "no frame refused by check " << ch;
    }

    // tshark with the dissector: every frame decoded, none malformed, the
    // refused ones marked.
    const std::string cmd = "WIRESHARK_CONFIG_DIR='" + s.dir + "' '" TSHARK_PROGRAM "' -n -r '" + file
        + "' -X lua_script:'" + kDissector + "' -T fields -E separator=/t -e vexacap.refused -e _ws.malformed 2>'"
        + s.path("tshark.err") + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    // The pipe is read to its end before pclose; closing it earlier could stop tshark in the
    // middle of its output and spoil the exit status tested next.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    ASSERT_EQ(pclose(p), 0) << slurp(s.path("tshark.err"));
    std::istringstream rows(out);
    size_t frames = 0, marked = 0;
    // `frames` goes up after the body, so inside it `frames + 1` is the frame's number as tshark
    // counts, from 1.
    for (std::string row; std::getline(rows, row); frames++) {
        const size_t tab = row.find('\t');
        ASSERT_NE(tab, std::string::npos) << row;
        EXPECT_EQ(row.substr(tab + 1), "") << "malformed: frame " << frames + 1;
        // The tab's position is the length of the first field. "\t" alone has it at 0 and adds
        // nothing; a row "1\t" has it at 1 and adds one marked frame.
        marked += tab > 0;
    }
    // The frames, the decoded-values records and where the capture came from.
    EXPECT_EQ(c.provenance.size(), 1u);
    EXPECT_EQ(frames, c.packets.size() + c.decoded.size() + c.provenance.size());
    // Equality also shows that no accepted reply, request or extra record carries the mark, as
    // long as each refused reply does.
    EXPECT_EQ(marked, refused);
}

TEST(VexaLinkCapture, SigtermLeavesAValidCapture)
{
    Scratch s;
    const std::string file = s.path("run.pcap");
    // No --cycles here: the run is meant to go on until the signal ends it.
    const pid_t pid = start({ "--capture", file, "--diagnostics", "/dev/null", kStation }, s);
    // Running once the writer has put a few hundred frames in the file.
    ASSERT_TRUE(eventually([&] {
        struct stat st;
        // A failing stat only means that the file is not there yet, and the poll goes on. The size
        // counts what has reached the file, so passing the threshold shows the writer at work
        // before the signal is sent.
        return stat(file.c_str(), &st) == 0 && st.st_size > 300 * CAPTURE_SNAPLEN;
    }));
    kill(pid, SIGTERM);
    const Outcome r = finish(pid, s);
    // Status 0 means that the program caught the signal and shut down in order. Death by an
    // unhandled SIGTERM would read 128 + 15 = 143.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("SIGTERM after"), std::string::npos) << r.err;
    const Capture c = readCapture(file);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.end, -2);
    const std::vector<unsigned long long> line = captureLine(r.err);
    ASSERT_EQ(line.size(), 4u) << r.err;
    EXPECT_EQ(line[1], c.packets.size()) << "every frame counted is in the file";
    // Unlike the faulted run, this one may drop frames; they must then be accounted for, so that
    // frames = written + dropped.
    EXPECT_EQ(line[0], line[1] + line[2]);
    ASSERT_FALSE(c.packets.empty());
    // The last frame is the reply of the last exchange, its verdict settled.
    EXPECT_EQ(c.packets.back().direction, CAPTURE_FROM_PEER);
    EXPECT_NE(c.packets.back().verdict, CAPTURE_UNSETTLED);
    // The same two numbers must stand in the summary's CAPTURE row. The match is on exact text,
    // double spaces included.
    EXPECT_NE(r.err.find("CAPTURE  frames " + std::to_string(line[0]) + "  written " + std::to_string(line[1])),
        std::string::npos)
        << r.err;
}

TEST(VexaLinkCapture, ARollingCaptureWritesNumberedFiles)
{
    Scratch s;
    const Outcome r = run({ "--capture", s.path("run.pcap"), "--capture-ring", "1", "--cycles", "50", "--diagnostics",
                              "/dev/null", kStation },
        s);
    ASSERT_EQ(r.status, 0) << r.err;
    const Capture c = readCapture(s.path("run.0001.pcap"));
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.end, -2);
    // At least four frames a cycle, 4 * 50 = 200, and all of them in the first numbered file, the
    // only one read here.
    EXPECT_GE(c.packets.size(), 4u * 50);
    struct stat st;
    EXPECT_NE(stat(s.path("run.pcap").c_str(), &st), 0) << "a rolling set has numbered files only";
}

TEST(VexaLinkCapture, HelpNamesTheWiringOptions)
{
    Scratch s;
    // Forked by hand because the help goes to stdout, while start() collects stderr and puts
    // --simulate in front.
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(s.path("help").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execl(kProgram.c_str(), kProgram.c_str(), "--help", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 makes the status check below fail.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string help = slurp(s.path("help"));
    // This list stands outside any #if, so the help has to name the Modbus and MQTT options also
    // in a build without them.
    for (const char* o : { "--capture FILE.pcap", "--capture-ring MIN", "--modbus ADDR[:PORT]", "--modbus-clients N",
             "--modbus-clients-per-address N", "--modbus-watchdog S", "--modbus-unit N", "--modbus-read-only",
             "--modbus-allow ADDR", "--modbus-allow-write ADDR", "--modbus-request-timeout MS",
             "--modbus-idle-timeout S", "--modbus-station-port vexa0_a", "--mqtt URL", "--mqtt-group ID",
             "--mqtt-node ID", "--mqtt-password-file", "--mqtt-ca FILE", "--mqtt-commands", "--mqtt-max-interval S",
             "--mqtt-store N", "--mqtt-primary-host" }) {
        EXPECT_NE(help.find(o), std::string::npos) << o;
    }
}

// The new options' usage errors (exit 2) and run-time errors (exit 1): one
// line each, naming the option.
TEST(VexaLinkCapture, RefusesBadWiringOptionsWithOneLine)
{
    Scratch s;
    // `says` is a fragment that may stand anywhere in stderr. The table is not const because the
    // loop appends the shared arguments to each case.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        { { "--capture-ring", "5" }, 2, "--capture-ring needs --capture" },
        { { "--capture", s.path("x.pcap"), "--capture-ring", "0" }, 2, "--capture-ring 0: expected minutes" },
        { { "--capture", s.path("x.pcap"), "--capture-ring", "0.01" }, 2, "--capture-ring 0.01: expected minutes" },
        { { "--capture", s.path("x.pcap"), "--capture-segment", "5" }, 2, "--capture-segment needs --capture-ring" },
        { { "--capture", s.path("x.pcap"), "--capture-ring", "1", "--capture-segment", "0" }, 2,
            "--capture-segment 0: expected seconds, 1..3600" },
        { { "--capture", s.path("no/such/dir/x.pcap"), "--cycles", "5" }, 1, "capture " },
#if VEXA_LINK_GATEWAY
        { { "--modbus-clients", "3" }, 2, "need --modbus" },
        { { "--modbus", "localhost" }, 2, "--modbus 'localhost': 'localhost' is not an IPv4 or IPv6 address" },
        { { "--modbus", "[::1]1502" }, 2, "--modbus '[::1]1502': expected [IPv6]:PORT" },
        { { "--modbus", "127.0.0.1:0", "--modbus-allow", "fd00::/129" }, 2,
            "the prefix must be 0..32 (IPv4) or 0..128" },
        { { "--modbus", "127.0.0.1:0", "--modbus-request-timeout", "5" }, 2,
            "--modbus-request-timeout 5: expected milliseconds, 10..600000" },
        { { "--modbus", "127.0.0.1:0", "--modbus-idle-timeout", "0" }, 2, "--modbus-idle-timeout 0: expected seconds" },
        { { "--modbus", "127.0.0.1:0", "--modbus-station-port", "vexa2_a" }, 2,
            "--modbus-station-port vexa2_a: expected vexa0_a, vexa0_b, vexa1_a or vexa1_b" },
        { { "--modbus", "127.0.0.1:70000" }, 2, "the port must be 0..65535" },
        { { "--modbus", "127.0.0.1:0", "--modbus-allow", "10.0.0.0/40" }, 2, "the prefix must be 0..32" },
        { { "--modbus", "127.0.0.1:0", "--modbus-watchdog", "0" }, 2, "--modbus-watchdog 0: expected seconds" },
        { { "--modbus", "127.0.0.1:0", "--modbus-clients", "0" }, 2, "--modbus-clients 0: expected 1..256" },
        { { "--modbus", "127.0.0.1:0", "--modbus-clients-per-address", "9" }, 2,
            "--modbus-clients-per-address 9: more than --modbus-clients (8)" },
        // An address no interface here has: nothing to listen on.
        { { "--modbus", "192.0.2.1:0", "--cycles", "5" }, 1, "--modbus 192.0.2.1:0: listen on" },
#else
        { { "--modbus", "127.0.0.1:0" }, 2, "built without the Modbus TCP gateway" },
#endif
#if VEXA_LINK_SPARKPLUG
        { { "--mqtt-group", "g" }, 2, "need --mqtt" },
        { { "--mqtt", "tcp://127.0.0.1" }, 2,
            "--mqtt tcp://127.0.0.1: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" },
        { { "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-max-interval", "-1" }, 2,
            "--mqtt-max-interval -1: expected seconds" },
        { { "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-store", "0" }, 2, "--mqtt-store 0: expected a number of records" },
        // Refused before the link starts: what the node cannot use.
        { { "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-user", "u", "--mqtt-password-file", s.path("none.pw"), "--cycles",
              "5" },
            1, "--mqtt mqtt://127.0.0.1:1: " },
        { { "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-node", "a/b", "--cycles", "5" }, 1, "--mqtt mqtt://127.0.0.1:1: " },
#else
        { { "--mqtt", "mqtt://127.0.0.1" }, 2, "built without the Sparkplug B edge node" },
#endif
    };
    for (Case& k : cases) {
        // Built before the shared arguments are added, so a failure's trace shows just the options
        // under test.
        std::string joined;
        for (const std::string& a : k.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        // The rest of the command line is valid, which leaves the case's own options as the reason
        // for the refusal. The station file goes last.
        k.args.push_back("--diagnostics");
        k.args.push_back("/dev/null");
        k.args.push_back(kStation);
        // The cases that expect exit 1 carry --cycles 5, so a run that got past its error would
        // still end and fail on the status instead of hanging.
        const Outcome r = run(k.args, s);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        // One line: the error, and for a run-time error at most the start line before it.
        const size_t lines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        // Upper bounds only: one newline for a usage error, up to three for a run-time error. That
        // the right message is there is the find() above.
        EXPECT_LE(lines, k.status == 2 ? 1u : 3u) << r.err;
    }
}
