// Records out of order: two data replies of one cycle swapped in the file
// (rewritten by a small Python script, as an edit or a join in the wrong
// order leaves them) replay as a difference of their own that names both
// sequence numbers, not as frames lost, and not as no difference at all.
// And a capture with a gap of 2.5 s in its time stamps replayed at its own
// timing: the link stalls there, and the run ends with the replay's summary
// and a status of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_kit.h"
#include "replay_kit.h"
#include "scratch.h"

namespace {

using progkit::slurp;

const std::string kFullStation = std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml";

using replaykit::Outcome;
using replaykit::run;

// Swaps the second and third data replies of cycle 3 (the full station has
// several a cycle) and prints their sequence numbers.
const char* const kSwap = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
recs, off = [], 24
while off < len(b):
    n = struct.unpack_from('<I', b, off + 8)[0]
    recs.append(b[off:off + 16 + n])
    off += 16 + n
h = lambda r: r[16:36]
replies = [i for i, r in enumerate(recs)
           if h(r)[2] == 1 and h(r)[3] == 2 and struct.unpack('>Q', h(r)[8:16])[0] == 3]
i, j = replies[1], replies[2]
seq = lambda r: struct.unpack('>I', h(r)[16:20])[0]
print(seq(recs[i]), seq(recs[j]), j + 1)
recs[i], recs[j] = recs[j], recs[i]
open(sys.argv[2], 'wb').write(b[:24] + b''.join(recs))
)";

TEST(ReplayOrder, TwoDataRepliesSwappedAreADifferenceNamingTheirSequences)
{
    Scratch dir;
    const std::string file = dir.path("full.pcap");
    Outcome r = run(dir,
        { VEXA_LINK_PROGRAM, "--simulate", "--test-step", "--capture", file, "--cycles", "6", "--diagnostics",
            dir.path("capture.log"), kFullStation });
    ASSERT_EQ(r.status, 0) << r.err;
    {
        FILE* f = fopen(dir.path("swap.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kSwap, f);
        fclose(f);
    }
    const int swapped
        = progkit::waitExit(progkit::spawn({ "python3", dir.path("swap.py"), file, dir.path("swapped.pcap") },
            dir.path("swap.out"), dir.path("swap.err")));
    ASSERT_EQ(swapped, 0) << slurp(dir.path("swap.err"));
    unsigned first = 0, second = 0, number = 0;
    ASSERT_EQ(sscanf(slurp(dir.path("swap.out")).c_str(), "%u %u %u", &first, &second, &number), 3);

    r = run(dir,
        { VEXA_LINK_PROGRAM, "--test-step", "--replay", dir.path("swapped.pcap"), "--diagnostics",
            dir.path("replay.log"), kFullStation });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vexa-link: replay: cycle 3, sequence " + std::to_string(first)
                  + ", out of order: the capture has this frame after sequence " + std::to_string(second) + " (frame "
                  + std::to_string(number) + ") [frame "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(", missing: "), std::string::npos) << "nothing is lost: " << r.err;
}

// Moves every record from cycle 4 on 2.5 s later.
const char* const kGap = R"(
import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
off = 24
while off < len(b):
    n = struct.unpack_from('<I', b, off + 8)[0]
    if struct.unpack('>Q', bytes(b[off + 24:off + 32]))[0] >= 4:
        sec, us = struct.unpack_from('<II', b, off)
        t = sec * 1000000 + us + 2500000
        struct.pack_into('<II', b, off, t // 1000000, t % 1000000)
    off += 16 + n
open(sys.argv[2], 'wb').write(b)
)";

TEST(ReplayStall, AtSpeed1OverAGapOf2SecondsEndsWithItsStatusAndTheSummary)
{
    Scratch dir;
    const std::string station = std::string(VEXA_SOURCE_DIR) + "/config/station.xml";
    const std::string file = dir.path("run.pcap");
    Outcome r = run(dir,
        { VEXA_LINK_PROGRAM, "--simulate", "--capture", file, "--cycles", "6", "--diagnostics", dir.path("capture.log"),
            station });
    ASSERT_EQ(r.status, 0) << r.err;
    {
        FILE* f = fopen(dir.path("gap.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kGap, f);
        fclose(f);
    }
    ASSERT_EQ(progkit::waitExit(progkit::spawn({ "python3", dir.path("gap.py"), file, dir.path("gap.pcap") },
                  dir.path("gap.out"), dir.path("gap.err"))),
        0)
        << slurp(dir.path("gap.err"));
    r = run(dir,
        { VEXA_LINK_PROGRAM, "--replay", dir.path("gap.pcap"), "--replay-speed", "1", "--diagnostics",
            dir.path("replay.log"), station });
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("vexa-link: replay " + dir.path("gap.pcap") + ": 3 of 6 cycles, "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vexa-link: the link has stalled: cycle 4 has not ended in 2.0 s"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vexa-link: replay " + dir.path("gap.pcap")
                  + ": stalled at --replay-speed 1 over a gap of 2.5 s in the capture's time stamps (at its cycle "
                    "4) (exit status 4)\n"),
        std::string::npos)
        << r.err;
}

} // namespace
