// The grid functions' options: the control step (--control...).
#include <string.h>

#include "options.h"

namespace {

// Turns the control step on as a side effect, so each --control-... option implies --control.
// parseClockAlarm does its own cast to avoid that. s has to be the GridSettings pointer made by
// settings(), because a cast back from void* adjusts nothing.
GridSettings& settingsOf(void* s)
{
    GridSettings& c = *static_cast<GridSettings*>(s);
    c.control = true;
    return c;
}

int parseControl(void* s, const char*, std::string*)
{
    settingsOf(s);
    return 1;
}

// NAME=0|1[,NAME=0|1...]: ffr, fvr, fpu, ccs.
int parseEnable(void* s, const char* arg, std::string* error)
{
    // Control is on from here, even when a bad item makes the option fail below.
    GridSettings& c = settingsOf(s);
    std::string rest = arg;
    // Takes one item off the front per turn: for "ffr=1,fpu=0" the first turn has item "ffr=1" and
    // leaves rest "fpu=0". A trailing comma leaves rest empty and ends the loop, while a doubled
    // comma gives an empty item, refused for want of '='.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        long long v = 0;
        // The npos test has to come first: npos + 1 wraps to 0, so an item without '=' would
        // otherwise be read whole as the value.
        if (eq == std::string::npos || !optionInt(item.substr(eq + 1).c_str(), 0, 1, &v)) {
            *error = std::string("--control-enable ") + arg + ": expected NAME=0|1 (ffr, fvr, fpu, ccs), joined by ','";
            return -1;
        }
        // Items are applied as they are read, so a repeated name keeps its last value, and those
        // ahead of a bad item stay stored.
        if (name == "ffr") {
            c.controlRuntime[0] = static_cast<int>(v);
        } else if (name == "fvr") {
            c.controlRuntime[1] = static_cast<int>(v);
        } else if (name == "fpu") {
            c.controlRuntime[2] = static_cast<int>(v);
        } else if (name == "ccs") {
            c.controlCcs = static_cast<int>(v);
        } else {
            *error = std::string("--control-enable ") + arg + ": " + name + " is not one of ffr, fvr, fpu, ccs";
            return -1;
        }
    }
    return 1;
}

int parseRemote(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 0, 1, &v)) {
        *error = std::string("--control-remote ") + arg + ": expected 0 (local) or 1 (remote)";
        return -1;
    }
    // Reached only with a good value, so a refused argument leaves the control flag as it was.
    settingsOf(s).controlRemote = static_cast<int>(v);
    return 1;
}

int parseReport(void* s, const char* arg, std::string*)
{
    settingsOf(s).controlReport = arg;
    return 1;
}

int parseWave(void* s, const char* arg, std::string* error)
{
    if (strcmp(arg, "ffr") != 0 && strcmp(arg, "fvr") != 0) {
        *error = std::string("--control-wave ") + arg + ": expected ffr or fvr";
        return -1;
    }
    // Same numbering as controlRuntime in parseEnable: ffr 0, fvr 1. After the check above, fvr is
    // the only other text possible.
    settingsOf(s).controlWave = strcmp(arg, "ffr") == 0 ? 0 : 1;
    return 1;
}

// The overrun bounds of the safe stop: a sanitized or heavily loaded build
// takes longer steps than a station controller's, and would block the
// functions all the time at the defaults.
int parseStepBudget(void* s, const char* arg, std::string* error)
{
    // The number goes straight into the field, without a local as in parseRemote. Passing the
    // field calls settingsOf, so control is switched on even for a refused number.
    if (!optionInt(arg, 1, 1000000, &settingsOf(s).controlStepBudgetUs)) {
        *error = std::string("--control-step-budget ") + arg + ": expected microseconds, 1..1000000";
        return -1;
    }
    return 1;
}

int parseLate(void* s, const char* arg, std::string* error)
{
    if (!optionInt(arg, 1, 60000, &settingsOf(s).controlLateMs)) {
        *error = std::string("--control-late ") + arg + ": expected milliseconds, 1..60000";
        return -1;
    }
    return 1;
}

int parseClockAlarm(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 0, 1, &v)) {
        *error = std::string("--clock-alarm ") + arg + ": expected 0 or 1";
        return -1;
    }
    static_cast<GridSettings*>(s)->clockAlarm = static_cast<int>(v);
    return 1;
}

// The row without a name carries only a heading for the help. A null argument text, as for
// control, goes with a handler that ignores arg.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 950,
        "\nGrid functions, the control step in the link's cycle (docs/grid-functions.md):", nullptr },
    { "control", 0, nullptr, 951,
        "run the control step after every data phase: ffr, fvr,\n"
        "fpu, the switches, the task and the status words from\n"
        "the station file; the set points packed are the command\n"
        "path's bases plus the response, within the PCS limits",
        parseControl },
    { "control-enable", 0, "NAME=0|1", 952,
        "the runtime enable of ffr, fvr, fpu or ccs (station\n"
        "control), joined by ',' (default all 1; a local command)",
        parseEnable },
    { "control-remote", 0, "0|1", 953,
        "remote (1, default) or local (0) when the station file\n"
        "wires no remote/local switch; in local every remote\n"
        "source of set points is refused",
        parseRemote },
    { "control-wave", 0, "ffr|fvr", 954, "start that wave test once the link is up", parseWave },
    { "control-report", 0, "FILE", 955, "write the wave test's report (JSON) to FILE at the end", parseReport },
    { "control-step-budget", 0, "US", 957,
        "a control step longer than US microseconds overran: the\n"
        "functions stop safely (default 200)",
        parseStepBudget },
    { "control-late", 0, "MS", 958,
        "a control step more than MS milliseconds after the last\n"
        "overran (default 20)",
        parseLate },
    { "clock-alarm", 0, "0|1", 956,
        "an unsynchronised host clock is an alarm (default 1 with\n"
        "--device, 0 otherwise; needs --control)",
        parseClockAlarm },
};

int checkControl(const LinkOptions& para_opt, std::string* para_error)
{
    // A negative clockAlarm counts as not given, since the handler stores only 0 or 1; so
    // --clock-alarm 0 needs --control too. The handler itself could not test this, as --control
    // may follow later on the command line.
    if (para_opt.clockAlarm >= 0 && !para_opt.control) {
        *para_error = "--clock-alarm needs --control";
        return -1;
    }
    return 1;
}

const LinkOptionCheck kChecks[] = { { 950, checkControl } };

void* settings(LinkOptions* para_opt)
{
    // Converts to the base before the type is lost to void*, so the handlers' cast back finds the
    // GridSettings part wherever it lies in LinkOptions.
    return static_cast<GridSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kGridOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
