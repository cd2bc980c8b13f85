// The process settings' options: real-time priority, locked memory.
#include "options.h"

namespace {

// Parses the two process settings into the RealtimeSettings part of the options, through a table
// that pairs each option with its parser. A parser returns 1 once its value is stored, or -1 with
// the error text set.
int parseRtPriority(void* s, const char* arg, std::string* error)
{
    // The number lands in a local first and is narrowed to int only once 1..99 is known to hold; a
    // refused argument leaves rtPriority as it was.
    long long v = 0;
    if (!optionInt(arg, 1, 99, &v)) {
        *error = std::string("--rt-priority ") + arg + ": expected 1..99";
        return -1;
    }
    static_cast<RealtimeSettings*>(s)->rtPriority = static_cast<int>(v);
    return 1;
}

int parseLockMemory(void* s, const char*, std::string*)
{
    static_cast<RealtimeSettings*>(s)->lockMemory = true;
    return 1;
}

const LinkOption kOptions[] = {
    { "rt-priority", 0, "N", 311, "run the link at SCHED_FIFO priority N (1..99)", parseRtPriority },
    { "lock-memory", 0, nullptr, 312, "lock all memory (mlockall) before the link starts", parseLockMemory },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<RealtimeSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kRealtimeOptions = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, nullptr, 0 };
