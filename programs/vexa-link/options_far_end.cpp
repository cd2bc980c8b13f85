// The far end's options: the device and its SPI settings, the simulator's
// seed and faults, and the replay of a capture.
#include <string.h>

#include "options.h"

#include <vexa/replay_cut.h>

namespace {

// Reads the options that choose what answers the link (a device, the simulator or a capture) and
// the settings that go with each. A parser judges one argument, stores it in the FarEndSettings
// part of LinkOptions and returns 1, or -1 with a message in *error. Some also raise a shared mark
// (spiGiven, seedGiven, replaySettings), which tells a setting given from one left at its default.
// The checks use these marks to refuse a setting whose far end was not chosen, so they need every
// option parsed first.
FarEndSettings& farEnd(void* para_settings)
{
    return *static_cast<FarEndSettings*>(para_settings);
}

// An empty name is a usage error, not a device that cannot be opened: the
// unit's --device ${VEXA_LINK_DEVICE} is one empty argument when the setting
// is set empty, and a restart would never mend it.
int parseDevice(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--device: expected a spidev device, not an empty name (VEXA_LINK_DEVICE set empty?)";
        return -1;
    }
    // A pointer into the caller's text, which must outlive the settings; replay, replayCutCycles
    // and replayCutFile are kept the same way.
    farEnd(s).device = arg;
    return 1;
}

int parseSimulate(void* s, const char*, std::string*)
{
    farEnd(s).simulate = true;
    return 1;
}

// Shared by the SPI options. The number goes to v first and reaches *out, a field of the same
// settings as s, only when it lies in lo..hi, so a refused argument changes nothing. The highest
// bound passed in, 1000000000, fits an int, so the cast loses nothing.
int parseSpi(void* s, const char* arg, long long lo, long long hi, int* out, const char* expected, const char* name,
    std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, lo, hi, &v)) {
        *error = std::string(name) + " " + arg + ": " + expected;
        return -1;
    }
    *out = static_cast<int>(v);
    // Needed because the value alone cannot show that the option was given: --spi-mode 0 asks for
    // the default, yet checkFarEnd still refuses it without --device.
    farEnd(s).spiGiven = true;
    return 1;
}

int parseSpiMode(void* s, const char* arg, std::string* error)
{
    return parseSpi(s, arg, 0, 3, &farEnd(s).spiMode, "expected 0, 1, 2 or 3", "--spi-mode", error);
}

int parseSpiSpeed(void* s, const char* arg, std::string* error)
{
    return parseSpi(s, arg, 1, 1000000000, &farEnd(s).spiSpeed, "expected a clock in Hz", "--spi-speed", error);
}

int parseSpiBits(void* s, const char* arg, std::string* error)
{
    return parseSpi(s, arg, 1, 32, &farEnd(s).spiBits, "expected 1..32", "--spi-bits", error);
}

int parseSeed(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // Parsed as a signed number, so seeds end at INT64_MAX, the lower half of what uint64_t holds,
    // and the cast below never meets a negative.
    if (!optionInt(arg, 0, INT64_MAX, &v)) {
        *error = std::string("--seed ") + arg + ": expected a whole number from 0";
        return -1;
    }
    farEnd(s).seed = static_cast<uint64_t>(v);
    // 0 is a valid seed, so only this mark tells a seed given from none.
    farEnd(s).seedGiven = true;
    return 1;
}

int parseFault(void* s, const char* arg, std::string* error)
{
    SimFaultRule f;
    if (simFaultParse(arg, &f) < 0) {
        *error = std::string("--fault ") + arg + ": expected KIND=RATE[@REPLIES], e.g. crc=0.01@data";
        return -1;
    }
    // Appended, so each further --fault adds a rule, and a refused one leaves the earlier rules as
    // they were.
    farEnd(s).faults.push_back(f);
    return 1;
}

int parseReplay(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--replay: expected a capture file";
        return -1;
    }
    farEnd(s).replay = arg;
    return 1;
}

int parseReplaySpeed(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 0, 1, &v)) {
        *error = std::string("--replay-speed ") + arg
            + ": expected 0 (as fast as the engine runs) or 1 (the capture's timing)";
        return -1;
    }
    farEnd(s).replaySpeed = static_cast<int>(v);
    // Read by checkReplay, which refuses the option without --replay, even when it only asks for
    // the default speed 0.
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayStrict(void* s, const char*, std::string*)
{
    farEnd(s).replayStrict = true;
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayForce(void* s, const char*, std::string*)
{
    farEnd(s).replayForce = true;
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayCut(void* s, const char* arg, std::string* error)
{
    // Parsed straight into the setting, which must start out negative: 0 is a valid count, and
    // checkReplay takes any value from 0 up as a cut asked for.
    if (!optionInt(arg, 0, 1000000, &farEnd(s).replayCut)) {
        *error = std::string("--replay-cut ") + arg + ": expected a number of cycles, 0..1000000";
        return -1;
    }
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayCutCycles(void* s, const char* arg, std::string* error)
{
    std::vector<ReplayCycleRange> ranges;
    std::string why;
    // The ranges are parsed only to refuse bad text at the command line. They are dropped on
    // return and the text is kept, so the code that makes the cut has to parse it again.
    if (replayCycleRangesParse(arg, &ranges, &why) < 0) {
        *error = std::string("--replay-cut-cycles ") + arg + ": " + why;
        return -1;
    }
    farEnd(s).replayCutCycles = arg;
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayCutRefusals(void* s, const char* arg, std::string* error)
{
    // Negative means not given here too, so a count of 0 is still a cut.
    if (!optionInt(arg, 0, 1000000, &farEnd(s).replayCutRefusals)) {
        *error = std::string("--replay-cut-refusals ") + arg + ": expected a number of cycles, 0..1000000";
        return -1;
    }
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayCutFile(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--replay-cut-file: expected a file name";
        return -1;
    }
    // Does not raise replaySettings: checkReplay wants a cut or --replay-first beside this option,
    // and each of those raises it, so a missing --replay is refused all the same.
    farEnd(s).replayCutFile = arg;
    return 1;
}

int parseReplayMaxLines(void* s, const char* arg, std::string* error)
{
    // 0 is accepted; by the help text it lists no difference and leaves only the counts.
    if (!optionInt(arg, 0, INT64_MAX, &farEnd(s).replayMaxLines)) {
        *error = std::string("--replay-max-lines ") + arg + ": expected a number of lines from 0";
        return -1;
    }
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayFormat(void* s, const char* arg, std::string* error)
{
    // The match is exact: JSON in capitals and an empty argument are both refused.
    if (strcmp(arg, "text") != 0 && strcmp(arg, "json") != 0) {
        *error = std::string("--replay-format ") + arg + ": expected text or json";
        return -1;
    }
    // Written for either word, so a later text takes back an earlier json.
    farEnd(s).replayJson = strcmp(arg, "json") == 0;
    farEnd(s).replaySettings = true;
    return 1;
}

int parseReplayFirst(void* s, const char*, std::string*)
{
    farEnd(s).replayFirst = true;
    farEnd(s).replaySettings = true;
    return 1;
}

// The far end is named, never assumed: a service whose options lost the
// device must not become the simulator.
int checkFarEnd(const LinkOptions& o, std::string* error)
{
    // --device together with --replay passes, as the device's replies can be compared with the
    // capture; only the simulator shuts out both others. When all three are given, the message
    // names --device.
    if (o.simulate && (o.device || o.replay)) {
        *error = std::string("--simulate and ") + (o.device ? "--device" : "--replay") + ": one far end only";
        return -1;
    }
    if (!o.device && !o.simulate && !o.replay) {
        *error = "no far end: --device PATH for the co-processor, or --simulate for the simulated one";
        return -1;
    }
    // Faults carry no mark of their own; a list that is not empty shows that --fault was given.
    if (o.device && (o.seedGiven || !o.faults.empty())) {
        *error = "--seed and --fault are for the simulator, not with --device";
        return -1;
    }
    // A replay without a device gets here as well, and has no SPI bus to set up either.
    if (!o.device && o.spiGiven) {
        *error = "--spi-mode, --spi-speed and --spi-bits need --device";
        return -1;
    }
    return 1;
}

int checkReplay(const LinkOptions& o, std::string* error)
{
    if (o.replaySettings && !o.replay) {
        *error = "--replay-speed, --replay-strict, --replay-force, the --replay-cut options, --replay-max-lines, "
                 "--replay-format and --replay-first need --replay";
        return -1;
    }
    // Counts the kinds of cut asked for. The two counts are given when not negative, the ranges
    // when not null: --replay-cut 0 with --replay-cut-cycles 3-5 makes 2 and is refused below.
    const int cuts = (o.replayCut >= 0 ? 1 : 0) + (o.replayCutCycles ? 1 : 0) + (o.replayCutRefusals >= 0 ? 1 : 0);
    if (cuts > 1) {
        *error = "--replay-cut, --replay-cut-cycles and --replay-cut-refusals: one cut only";
        return -1;
    }
    // --replay-cut is left out of this test because it sets the width of the cut that
    // --replay-first writes: --replay-first with --replay-cut 5 passes, with cuts at 1.
    if (o.replayFirst && (o.replayCutCycles || o.replayCutRefusals >= 0)) {
        *error = "--replay-first writes its own cut: not with --replay-cut-cycles or --replay-cut-refusals";
        return -1;
    }
    // --replay-first is enough without any other cut option, since it writes a cut of its own with
    // a default width.
    if (o.replayCutFile && cuts == 0 && !o.replayFirst) {
        *error = "--replay-cut-file needs --replay-cut, --replay-cut-cycles, --replay-cut-refusals or --replay-first";
        return -1;
    }
    // checkFarEnd makes this test only when there is a device, so a replay on its own is covered
    // here.
    if (o.replay && (o.seedGiven || !o.faults.empty())) {
        *error = "--seed and --fault are for the simulator, not with --replay";
        return -1;
    }
    if (o.replay && o.reset) {
        *error = "--reset is not for --replay: the capture's own reset is sent where it was";
        return -1;
    }
    return 1;
}

int checkCutFile(const LinkOptions& o, std::string* error)
{
    return optionOutputPath("--replay-cut-file", o.replayCutFile, true, error);
}

// A flag has null in the third column and a parser that ignores its argument. A row with a null
// name is only a heading and has a null parser too, so code that walks the table must test for
// both before using them.
const LinkOption kOptions[] = {
    { "device", 0, "PATH", 301,
        "drive a real co-processor on this spidev device\n"
        "(e.g. /dev/spidev1.0)",
        parseDevice },
    { "simulate", 0, nullptr, 302,
        "run against the simulated co-processor, built from\n"
        "the station file (not with --device)",
        parseSimulate },
    { "spi-mode", 0, "N", 303, "SPI mode 0..3 (default 0; needs --device)", parseSpiMode },
    { "spi-speed", 0, "HZ", 304, "SPI clock in Hz (default 1000000; needs --device)", parseSpiSpeed },
    { "spi-bits", 0, "N", 305, "bits per word (default 8; needs --device)", parseSpiBits },
    { "replay", 0, "FILE.pcap", 801,
        "the far end answers each request with the next reply of\n"
        "the same exchange in FILE (a capture taken with\n"
        "--capture); the engine judges every reply again and\n"
        "each verdict that differs from the recorded one is a\n"
        "line on standard error, ending with its frame number\n"
        "and capture time, and a table sums them up by kind;\n"
        "stops at the capture's end.\n"
        "With --device: the device answers (vexa-spidev\n"
        "--replay serving the same FILE) and is compared too.\n"
        "The capture's first reset is sent where it was.",
        parseReplay },
    { "replay-speed", 0, "0|1", 802,
        "0: as fast as the engine runs, its pauses skipped\n"
        "(default); 1: at the capture's own timing",
        parseReplaySpeed },
    { "replay-strict", 0, nullptr, 803,
        "a request that differs from the captured one (another\n"
        "set point or node table) fails the replay: the default,\n"
        "kept for scripts that give it",
        parseReplayStrict },
    { "replay-force", 0, nullptr, 812,
        "replay a capture taken with another station file, node\n"
        "table, test step, --set-point or --control (refused\n"
        "with status 2 otherwise), the difference told as a note",
        parseReplayForce },
    { "replay-cut", 0, "CYCLES", 804,
        "write the frames of CYCLES cycles before and after each\n"
        "difference to a smaller capture (FILE.cut.pcap beside\n"
        "FILE unless --replay-cut-file names it)",
        parseReplayCut },
    { "replay-max-lines", 0, "N", 806,
        "list at most N differences, the rest counted in one\n"
        "line (the summary table still counts them all)",
        parseReplayMaxLines },
    { "replay-format", 0, "text|json", 807,
        "the differences as lines (text, the default), or as\n"
        "JSON objects, one a line, and a summary object last",
        parseReplayFormat },
    { "replay-first", 0, nullptr, 808,
        "stop at the first difference (status 1), and write the\n"
        "frames around it as a cut (--replay-cut CYCLES each\n"
        "way, default 2; --replay-cut-file names it)",
        parseReplayFirst },
    { "replay-cut-cycles", 0, "A-B[,C-D...]", 815,
        "write the frames of the capture's cycles A to B (as the\n"
        "replay's lines number them; several ranges joined with\n"
        "',') to a smaller capture, each range from its last\n"
        "cycle with an accepted management reply, so that the\n"
        "cut replays on its own",
        parseReplayCutCycles },
    { "replay-cut-refusals", 0, "CYCLES", 816,
        "write the frames of CYCLES cycles before and after each\n"
        "reply the capture recorded as refused to a smaller\n"
        "capture",
        parseReplayCutRefusals },
    { "replay-cut-file", 0, "CUT.pcap", 805,
        "the cut's file (FILE.cut.pcap beside FILE when not\n"
        "given; needs one of the cuts or --replay-first)",
        parseReplayCutFile },
    { "seed", 0, "N", 1001,
        "seed of the simulator's faults and noise (overrides the\n"
        "station file's)",
        parseSeed },
    { "fault", 0, "KIND=RATE[@REPLIES]", 1002,
        "inject a fault into that share (0..1) of the replies;\n"
        "KIND: no-reply crc crc-swap heartbeat head type length\n"
        "frame-number other-type; REPLIES: management, data,\n"
        "control or any, joined with ',' (default any); repeatable",
        parseFault },
    { nullptr, 0, nullptr, 800, "\nReplay of a capture (see docs/debugging.md):", nullptr },
    { nullptr, 0, nullptr, 1000, "\nSimulator (with --simulate; not with --device or --replay):", nullptr },
};

const LinkOptionCheck kChecks[] = {
    { 20, checkFarEnd },
    { 90, checkReplay },
    { 106, checkCutFile },
};

void* settings(LinkOptions* para_opt)
{
    // The step to FarEndSettings* must come before void*: farEnd() casts straight back to that
    // type, and going from LinkOptions* to void* directly would skip any offset the base has
    // inside LinkOptions.
    return static_cast<FarEndSettings*>(para_opt);
}

} // namespace

// The lengths come from sizeof, so a row added to either array is counted without another edit.
const LinkOptionTable kFarEndOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
