// The frame capture's options: its file, and its rolling set.
#include <math.h>

#include "options.h"

namespace {

// Parses the capture options into CaptureFileSettings and checks how they fit together. The table
// at the end offers the parsers, the checks and settings(), which picks the CaptureFileSettings
// part of a LinkOptions; the parsers expect that pointer as void* and cast it back here. A parser
// sees one argument and returns 1, or -1 with a message in *error. Rules between options wait for
// the checks, which need every option parsed first.
CaptureFileSettings& capture(void* para_settings)
{
    return *static_cast<CaptureFileSettings*>(para_settings);
}

int parseCapture(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--capture: expected a file name";
        return -1;
    }
    // Keeps the pointer, not a copy, so the argument's text must outlive the settings.
    capture(s).capture = arg;
    return 1;
}

int parseCaptureRing(void* s, const char* arg, std::string* error)
{
    double minutes = 0;
    if (!optionReal(arg, 1.0 / 60, 525600, &minutes)) {
        *error
            = std::string("--capture-ring ") + arg + ": expected minutes, 1/60 (a second) to 525600, decimals allowed";
        return -1;
    }
    // Stored in whole seconds: 2.5 minutes become 150. The lower bound of 1/60 keeps the result at
    // 1 or more, as checkRing takes 0 for not given; the upper one gives 31536000, which fits an
    // int.
    capture(s).captureRing = static_cast<int>(llround(minutes * 60));
    return 1;
}

int parseCaptureSegment(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 1, 3600, &v)) {
        *error = std::string("--capture-segment ") + arg + ": expected seconds, 1..3600";
        return -1;
    }
    capture(s).captureSegment = static_cast<int>(v);
    return 1;
}

int checkRing(const LinkOptions& o, std::string* error)
{
    if (o.captureRing && !o.capture) {
        *error = "--capture-ring needs --capture";
        return -1;
    }
    if (o.captureSegment && !o.captureRing) {
        *error = "--capture-segment needs --capture-ring";
        return -1;
    }
    return 1;
}

// A rolling capture writes FILE.0001.pcap and on, never FILE itself.
int checkFile(const LinkOptions& o, std::string* error)
{
    return optionOutputPath("--capture", o.captureRing ? nullptr : o.capture, true, error);
}

const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 600, "\nFrame capture (for Wireshark / tshark; see docs/debugging.md):", nullptr },
    { "capture", 0, "FILE.pcap", 601,
        "record every link frame written and read to FILE (a\n"
        "regular file or a new name: it is truncated)",
        parseCapture },
    { "capture-ring", 0, "MIN", 602,
        "keep only the last MIN minutes (decimals allowed), in a\n"
        "rolling set of files FILE.0001.pcap, FILE.0002.pcap,\n"
        "... (needs --capture); on a full disk the set gives\n"
        "up its oldest files first",
        parseCaptureRing },
    { "capture-segment", 0, "S", 603,
        "a new file of the set every S seconds (1..3600,\n"
        "default 60; needs --capture-ring)",
        parseCaptureSegment },
};

const LinkOptionCheck kChecks[] = {
    { 70, checkRing },
    { 102, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    // Converted to the base before it becomes void*, since capture() casts back to exactly that
    // type.
    return static_cast<CaptureFileSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kCaptureOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
