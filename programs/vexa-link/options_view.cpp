// The view's option: its interval (--summary).
#include "options.h"

namespace {

// Parses the station view's interval in seconds, 0.01 to 1000000, into ViewSettings, or returns -1
// with a message that repeats the argument.
int parseSummary(void* s, const char* arg, std::string* error)
{
    if (!optionReal(arg, 0.01, 1e6, &static_cast<ViewSettings*>(s)->summary)) {
        *error = std::string("--summary ") + arg + ": expected an interval in seconds, at least 0.01";
        return -1;
    }
    return 1;
}

const LinkOption kOptions[] = {
    { "summary", 0, "S", 201,
        "print the station view on standard error every S seconds\n"
        "and at the end: on a terminal redrawn in place on one\n"
        "screen (paged when the station needs more rows),\n"
        "otherwise appended as plain text",
        parseSummary },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<ViewSettings*>(para_opt);
}

} // namespace

// No checks (nullptr, 0): the interval's range is its only rule here, and it depends on no other
// option.
const LinkOptionTable kViewOptions = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, nullptr, 0 };
