// The station file under hostile input: files that are not regular files or
// are too large, and file text that would break a one-line message, through
// the reader itself, the simulated co-processor's section reader, and the
// vexa-link program (which must end with one line and status 1, not hang or
// run out of memory).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "program_kit.h"
#include "scratch.h"
#include <vexa/ECatMain.h>
#include <vexa/parsexml.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/stationfile.h>

namespace {

// A FIFO in the scratch folder: a station "file" that is no regular file.
std::string fifoIn(const Scratch& para_s)
{
    const std::string path = para_s.path("station.fifo");
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

int load(const std::string& path, sECatData* data, std::string* err)
{
    testing::internal::CaptureStderr();
    const int r = parse_xml(path.c_str(), data);
    *err = testing::internal::GetCapturedStderr();
    return r;
}

size_t lines(const std::string& s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

const std::string kNodes = "<pcc address=\"1\"><eau address=\"2\"/></pcc>";

} // namespace

// Anything but a regular file within the size limit is refused before a byte
// of it is parsed, without blocking on a FIFO that has no writer.
TEST(HostileStationFile, OnlyRegularFilesWithinTheLimitAreRead)
{
    Scratch s;
    const std::string big = s.file("big.xml", "");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kStationFileMaxBytes) + 1), 0);
    struct Case {
        std::string path;
        std::string reason; // as the simulation section words it; the reader puts "station file " first
    } cases[] = {
        { "/dev/zero", "is a character device, not a regular file" },
        { fifoIn(s), "is a FIFO, not a regular file" },
        { s.dir, "is a directory, not a regular file" },
        { big, "is larger than 4194304 bytes, the limit for a station file" },
    };
    sECatData data {};
    std::string err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(load(c.path, &data, &err), -1);
        EXPECT_EQ(err, c.path + ": error: station file " + c.reason + "\n");
        EXPECT_EQ(data.eauIndex, 0);
        EXPECT_EQ(data.eauArray[0], nullptr);

        SimConfig cfg;
        std::string why;
        EXPECT_EQ(simLoadSection(c.path.c_str(), &cfg, &why), -1);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    // A file of exactly the limit is read.
    const std::string station = "<station>" + kNodes + "</station>";
    const std::string full = s.file("full.xml", station + std::string(kStationFileMaxBytes - station.size(), '\n'));
    EXPECT_EQ(load(full, &data, &err), 1) << err;
    EXPECT_EQ(data.eauIndex, 1);
}

// File text in a message is escaped and cut, so every refusal stays one
// line of bounded length, in the reader and in the simulation section alike.
TEST(HostileStationFile, QuotedFileTextIsEscapedAndCut)
{
    Scratch s;
    const std::string longValue(1000000, 'x');
    struct Case {
        const char* name;
        std::string text;
        const char* fragment;
    } cases[] = {
        { "newline_text.xml", "<station>6\n;</station>", "unexpected text \"6\\n;\" in <station>" },
        { "entity_newline.xml", "<station><ccs bms_info_source=\"ab&#10;cdefgh\"/></station>",
            "bms_info_source=\"ab\\ncdefgh\": longer than 7 characters" },
        { "control_bytes.xml", "<station><ccs ct_signal_ratio=\"1&#9;\x1b[2J\xff\"/></station>",
            "ct_signal_ratio=\"1\\t\\x1B[2J\\xFF\": is not a number" },
        { "utf8_kept.xml", "<station><ccs ct_signal_ratio=\"\xe4\xb8\xad\\&quot;\"/></station>",
            "ct_signal_ratio=\"\xe4\xb8\xad\\\\\\\"\": is not a number" },
        { "long_value.xml", "<station><ccs ct_signal_ratio=\"" + longValue + "\"/></station>",
            "ct_signal_ratio=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\": is not a number" },
        { "sim_newline.xml", "<station><simulation seed=\"1&#10;2\"/>" + kNodes + "</station>",
            "<simulation>: attribute seed=\"1\\n2\" is not a number" },
        { "sim_long.xml", "<station><simulation seed=\"" + longValue + "\"/>" + kNodes + "</station>",
            "seed=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" is not a number" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.file(c.name, c.text);
        sECatData data {};
        std::string err;
        if (load(path, &data, &err) == 1) {
            SimConfig cfg;
            ASSERT_EQ(simLoadSection(path.c_str(), &cfg, &err), -1);
            err += "\n";
        }
        EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_LT(err.size(), path.size() + 200) << err;
    }
}

// A quoted text is cut on a character boundary: a UTF-8 sequence that the
// bound would split is shown as escaped bytes, never as a broken character.
TEST(HostileStationFile, QuoteCutsOnACharacterBoundary)
{
    const std::string fits(kQuotedTextMax - 1, 'a');
    EXPECT_EQ(quoteText(fits + "\xe4\xb8\xad"), fits + "\\xE4...");
    EXPECT_EQ(quoteText(fits + "\xc3\xa9"), fits + "\\xC3...");
    EXPECT_EQ(quoteText(std::string(kQuotedTextMax, 'a')), std::string(kQuotedTextMax, 'a'));
    EXPECT_EQ(quoteText("\xc2\x85|\xe2\x80\xa8|\xc0\xaf"), "\\xC2\\x85|\\xE2\\x80\\xA8|\\xC0\\xAF");
}

#ifdef VEXA_LINK_PROGRAM
// The program ends with the reader's one line and status 1: it neither reads
// /dev/zero until memory runs out nor waits on a FIFO for ever.
TEST(HostileStationFile, ProgramRefusesWithOneLineAndStatusOne)
{
    Scratch s;
    const std::string fifo = fifoIn(s);
    const std::string newline = s.file("newline_text.xml", "<station>6\n;</station>");
    const std::string out = s.dir + "/out";
    const std::string err = s.dir + "/err";
    for (const std::string& path : { std::string("/dev/zero"), fifo, newline }) {
        SCOPED_TRACE(path);
        const pid_t pid = progkit::spawn({ VEXA_LINK_PROGRAM, "--simulate", path }, out, err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(progkit::waitExit(pid), 1);
        const std::string text = progkit::slurp(out) + progkit::slurp(err);
        EXPECT_EQ(lines(text), 1u) << text;
        EXPECT_EQ(text.rfind(path + ":", 0), 0u) << text;
    }
}
#endif
