// The status document's option (--status FILE).
#include "options.h"

namespace {

// Stores the status document's file name from --status and later has the path checked on the whole
// options. The parser refuses only an empty name; whether the file can be replaced is left to
// checkFile.
int parseStatus(void* s, const char* arg, std::string* error)
{
    // An unset shell variable in quotes arrives as an empty argument; it is refused before it can
    // be stored as a name.
    if (!*arg) {
        *error = "--status: expected a file name";
        return -1;
    }
    static_cast<StatusFileSettings*>(s)->statusFile = arg;
    return 1;
}

// Replaced whole (a rename): a regular file or a new name.
int checkFile(const LinkOptions& o, std::string* error)
{
    return optionOutputPath("--status", o.statusFile, true, error);
}

const LinkOption kOptions[] = {
    { "status", 0, "FILE", 211,
        "keep FILE a JSON document of the station and the link,\n"
        "rewritten whole (a rename) every --summary interval\n"
        "(every second without --summary) and at the end;\n"
        "a regular file or a new name, not a device or FIFO",
        parseStatus },
};

const LinkOptionCheck kChecks[] = {
    { 101, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<StatusFileSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kStatusFileOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
