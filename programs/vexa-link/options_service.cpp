// The service's options: the event log, the flight recorder and the link's
// health (when it is down, and what then).
#include "options.h"

#include <vexa/ECatMain.h>

namespace {

// Parses the options for the event log, the flight recorder and the link's health into
// ServiceSettings. Each parser checks its argument's range or word, stores it through this
// accessor and returns 1, or returns -1 with a message that repeats the argument and the accepted
// range. The one rule left for later is the event file's path, which checkEvents tests on the
// whole LinkOptions. The table at the end ties the options, the cast to ServiceSettings and that
// check together.
ServiceSettings& service(void* para_settings)
{
    return *static_cast<ServiceSettings*>(para_settings);
}

int parseDiagnosticsRing(void* s, const char* arg, std::string* error)
{
    // From 1, not 0: checkSeconds in the report's options reads a nonzero diagnosticsRing as a
    // ring asked for, so an accepted value must never look like none.
    if (!optionInt(arg, 1, 1000000, &service(s).diagnosticsRing)) {
        *error = std::string("--diagnostics-ring ") + arg + ": expected a number of cycles, 1..1000000";
        return -1;
    }
    return 1;
}

int parseEvents(void* s, const char* arg, std::string*)
{
    service(s).events = arg;
    return 1;
}

int parseEventsFormat(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    if (a != "text" && a != "json") {
        *error = "--events-format " + a + ": expected text or json";
        return -1;
    }
    // Only text and json get this far, so false stands for text.
    service(s).eventsJson = a == "json";
    return 1;
}

int parseDownAfter(void* s, const char* arg, std::string* error)
{
    if (!optionInt(arg, 1, 1000000000, &service(s).downAfter)) {
        *error = std::string("--down-after ") + arg + ": expected a number of cycles from 1";
        return -1;
    }
    return 1;
}

// The shared range test of --down-reset and --down-exit; name serves only the error text. A value
// of 0 is below 0.1 and is refused, so neither option can be turned off by giving 0: leaving it
// out does that.
int parseDownSeconds(const char* name, const char* arg, double* out, std::string* error)
{
    if (!optionReal(arg, 0.1, 86400, out)) {
        *error = std::string(name) + " " + arg + ": expected seconds, 0.1 to 86400";
        return -1;
    }
    return 1;
}

int parseDownReset(void* s, const char* arg, std::string* error)
{
    return parseDownSeconds("--down-reset", arg, &service(s).downReset, error);
}

int parseDownExit(void* s, const char* arg, std::string* error)
{
    return parseDownSeconds("--down-exit", arg, &service(s).downExit, error);
}

int parseSlowCycle(void* s, const char* arg, std::string* error)
{
    // A factor, not a time: with 2, a cycle whose floor is 10 ms is slow when it takes longer than
    // 20 ms. The lower bound of 1.1 keeps the limit at least a tenth above the floor.
    if (!optionReal(arg, 1.1, 1000, &service(s).slowCycle)) {
        *error = std::string("--slow-cycle ") + arg + ": expected a factor of the cycle's floor, 1.1 to 1000";
        return -1;
    }
    return 1;
}

int parseMinNodes(void* s, const char* arg, std::string* error)
{
    // The upper bound is the most nodes of both kinds together, EAU and CCU. The message below is
    // built from the same sum, so the limit and its text change together. Here 0 is a real choice:
    // any number of nodes will do.
    if (!optionInt(arg, 0, ECAT_EAU_MAX + ECAT_CCU_MAX, &service(s).minNodes)) {
        *error = std::string("--min-nodes ") + arg + ": expected a number of nodes, 0.."
            + std::to_string(ECAT_EAU_MAX + ECAT_CCU_MAX);
        return -1;
    }
    return 1;
}

int parseDiagnosticsBudget(void* s, const char* arg, std::string* error)
{
    // Zero is let through on purpose of the range: it means no bound on the dumps, not a budget of
    // nothing.
    if (!optionReal(arg, 0, 1e6, &service(s).diagnosticsBudget)) {
        *error = std::string("--diagnostics-budget ") + arg + ": expected MB an hour, 0 (no bound) to 1000000";
        return -1;
    }
    return 1;
}

int checkEvents(const LinkOptions& o, std::string* error)
{
    // The same false as for --diagnostics, since this file too is only appended to; --status,
    // which is replaced whole, passes true.
    return optionOutputPath("--events", o.events, false, error);
}

const LinkOption kOptions[] = {
    { "diagnostics-ring", 0, "CYCLES", 204,
        "keep only the reports of the last CYCLES cycles in\n"
        "memory, and write them out (standard output or\n"
        "--diagnostics) when the link goes down or a node\n"
        "reports a fault: a flight recorder",
        parseDiagnosticsRing },
    { "diagnostics-budget", 0, "MB", 213,
        "write at most MB megabytes an hour of flight-recorder\n"
        "dumps (default 50; 0: no bound); a dump over it is\n"
        "left out and told as an event",
        parseDiagnosticsBudget },
    { "events", 0, "FILE", 205,
        "append the event log (link state, nodes, status words,\n"
        "resets, refused replies) to FILE instead of standard\n"
        "error; SIGHUP opens it again by its name",
        parseEvents },
    { "events-format", 0, "text|json", 206,
        "one line per event as text (the default), or as one\n"
        "JSON object (time, cycle, severity, kind, subject,\n"
        "text) for a log shipper",
        parseEventsFormat },
    { "down-after", 0, "CYCLES", 207,
        "the link is down after CYCLES cycles without an\n"
        "accepted data reply (default 20, about 50 ms)",
        parseDownAfter },
    { "min-nodes", 0, "N", 214,
        "the link is up only with at least N of the station's\n"
        "nodes present (listed, with current data); fewer for\n"
        "--down-after cycles is down (default 1; 0: any)",
        parseMinNodes },
    { "down-reset", 0, "S", 208,
        "while the link is down, send a device reset through\n"
        "the control exchange after S seconds, and again at\n"
        "most every S seconds while it stays down (default:\n"
        "none; each reset is an event)",
        parseDownReset },
    { "down-exit", 0, "S", 209,
        "end with status 3 once the link has not been up for S\n"
        "seconds in a row (down, or never up since the start),\n"
        "so that a service manager restarts it (default: never;\n"
        "the systemd unit sets it)",
        parseDownExit },
    { "slow-cycle", 0, "FACTOR", 210,
        "a warning event for cycles longer than FACTOR times\n"
        "their floor (the link's pauses; 1.1 to 1000, e.g. 2):\n"
        "the first at once, then at most one in 10 s with the\n"
        "count since the last and the longest (default off)",
        parseSlowCycle },
};

const LinkOptionCheck kChecks[] = {
    { 104, checkEvents },
};

void* settings(LinkOptions* para_opt)
{
    // The parsers cast their void* straight to ServiceSettings, so the conversion from LinkOptions
    // has to happen here, while the type is still known. Handing on the LinkOptions pointer itself
    // could give them the wrong address.
    return static_cast<ServiceSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kServiceOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
