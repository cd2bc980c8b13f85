// The frame capture's options: its file, and its rolling set.
#include "options.h"

namespace {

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
    capture(s).capture = arg;
    return 1;
}

int parseCaptureRing(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 1, 525600, &v)) {
        *error = std::string("--capture-ring ") + arg + ": expected minutes, 1..525600";
        return -1;
    }
    capture(s).captureRing = static_cast<int>(v);
    return 1;
}

int checkRing(const LinkOptions& o, std::string* error)
{
    if (o.captureRing && !o.capture) {
        *error = "--capture-ring needs --capture";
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
        "keep only the last MIN minutes, in a rolling set of\n"
        "files FILE.0001.pcap, FILE.0002.pcap, ... (needs\n"
        "--capture)",
        parseCaptureRing },
};

const LinkOptionCheck kChecks[] = {
    { 70, checkRing },
    { 102, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<CaptureFileSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kCaptureOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
