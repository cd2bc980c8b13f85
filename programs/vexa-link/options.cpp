// vexa-link's command line: the program's own options (the run's length, what
// the engine runs, --help, --version) and the text around the parts' (the
// usage, the sections' headings, the exit status), and the parser and --help
// assembled from every table (options.h). The usage errors are one line,
// exit status 2.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vexa/output_path.h>

// Accepts the text only when all of it is one decimal number within the limits, both included. On
// false *para_out keeps its value, so a setting's "not given" default survives a refused argument.
bool optionInt(const char* para_text, long long para_lo, long long para_hi, long long* para_out)
{
    if (!para_text || !*para_text) {
        return false;
    }
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(para_text, &end, 10);
    // end stops at the first character that is not part of the number: "12x" leaves it on the x,
    // and the text is refused.
    if (errno != 0 || *end != '\0' || v < para_lo || v > para_hi) {
        return false;
    }
    *para_out = v;
    return true;
}

bool optionReal(const char* para_text, double para_lo, double para_hi, double* para_out)
{
    if (!para_text || !*para_text) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = strtod(para_text, &end);
    // The range is asked as "not inside" because strtod also reads "nan": each comparison with it
    // is false, so this form refuses it, while v < lo or v > hi would let it pass.
    if (errno != 0 || *end != '\0' || !(v >= para_lo && v <= para_hi)) {
        return false;
    }
    *para_out = v;
    return true;
}

// --status and --metrics-file are replaced whole, a single --capture file
// truncated; --events and --diagnostics are only appended to, so a stream
// (/dev/null, a FIFO) will do for them.
int optionOutputPath(const char* para_option, const char* para_path, bool para_replaces, std::string* para_error)
{
    // A null path means the option was not given, which is no error.
    return para_path ? checkOutputPath(para_option, para_path, para_replaces, para_error) : 1;
}

namespace {

// The pointer must be the one programSettings gave: a void pointer may only be cast back to the
// type it was made from.
ProgramSettings& program(void* para_settings)
{
    return *static_cast<ProgramSettings*>(para_settings);
}

int parseCycles(void* s, const char* arg, std::string* error)
{
    // The lower limit of 1 keeps the default of -1 free to mean that no count was given.
    if (!optionInt(arg, 1, (1ll << 62), &program(s).cycles)) {
        *error = std::string("--cycles ") + arg + ": expected a whole number from 1";
        return -1;
    }
    return 1;
}

int parseSeconds(void* s, const char* arg, std::string* error)
{
    if (!optionReal(arg, 0.001, 1e9, &program(s).seconds)) {
        *error = std::string("--seconds ") + arg + ": expected a number of seconds above 0";
        return -1;
    }
    return 1;
}

int parseTestStep(void* s, const char*, std::string*)
{
    program(s).testStep = true;
    return 1;
}

int parseNoTestStep(void* s, const char*, std::string*)
{
    program(s).testStep = false;
    return 1;
}

// Stores 1 for device and 2 for ecat. 0 stays the value for no reset, which checkResetAfter relies
// on.
int parseReset(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    if (a == "device") {
        program(s).reset = 1;
    } else if (a == "ecat") {
        program(s).reset = 2;
    } else {
        *error = "--reset " + a + ": expected device or ecat";
        return -1;
    }
    return 1;
}

int parseResetAfter(void* s, const char* arg, std::string* error)
{
    if (!optionInt(arg, 1, (1ll << 62), &program(s).resetAfter)) {
        *error = std::string("--reset-after ") + arg + ": expected a cycle number from 1";
        return -1;
    }
    return 1;
}

int parseStallTimeout(void* s, const char* arg, std::string* error)
{
    if (!optionReal(arg, 0.1, 86400, &program(s).stallTimeout)) {
        *error = std::string("--stall-timeout ") + arg + ": expected seconds, 0.1 to 86400";
        return -1;
    }
    return 1;
}

// Giving 0 makes parseLinkOptions stop here, so --help works without a station file, and nothing
// after it on the command line is looked at. A bad option before it is still refused.
int parseHelp(void* s, const char*, std::string*)
{
    program(s).help = true;
    return 0;
}

int parseVersion(void* s, const char*, std::string*)
{
    program(s).version = true;
    return 0;
}

// Must run before parseLinkOptions fills in the default of 100: after that resetAfter is never
// negative, and every run without --reset would be refused.
int checkResetAfter(const LinkOptions& o, std::string* error)
{
    if (o.resetAfter >= 0 && !o.reset) {
        *error = "--reset-after needs --reset";
        return -1;
    }
    return 1;
}

// The order numbers are shared with the other tables, whose options fall into the gaps: one with
// order 310 would be shown between --reset-after (309) and --stall-timeout (313). Entries without
// a name are text for linkUsageText, and the parser skips them.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 0,
        "Usage: vexa-link [OPTIONS] STATION.xml\n"
        "Runs the station link of STATION.xml against a real bus co-processor with\n"
        "--device, against the simulated one with --simulate, or against a capture\n"
        "with --replay (one of them is needed), and shows the station.",
        nullptr },
    { nullptr, 0, nullptr, 100, "\nRun length (without either: until SIGINT or SIGTERM):", nullptr },
    { "cycles", 0, "N", 101,
        "stop after N link cycles: right after cycle N, or, on a\n"
        "machine too loaded to ask for the link in time, at a\n"
        "later cycle boundary (the summary gives the count)",
        parseCycles },
    { "seconds", 0, "S", 102, "stop after S seconds (decimals allowed)", parseSeconds },
    { nullptr, 0, nullptr, 200, "\nOutput:", nullptr },
    { nullptr, 0, nullptr, 300, "\nLink:", nullptr },
    { "test-step", 0, nullptr, 306,
        "run the link's test step, which overwrites the first\n"
        "CCU's address and set points every cycle, over any\n"
        "set point given (off unless asked for)",
        parseTestStep },
    { "no-test-step", 0, nullptr, 307, "accepted for older command lines: the default", parseNoTestStep },
    { "reset", 0, "device|ecat", 308,
        "send a device or EtherCAT reset once, and report the\n"
        "reply's mode",
        parseReset },
    { "reset-after", 0, "N", 309,
        "... after cycle N (default 100; needs --reset), or a\n"
        "later one as with --cycles; the report gives the cycle",
        parseResetAfter },
    { "stall-timeout", 0, "S", 313,
        "end with status 1 when a cycle has not ended S seconds\n"
        "after it began (default 2): a device that stops\n"
        "answering; one that is gone ends the run at once",
        parseStallTimeout },
    { nullptr, 0, nullptr, 1100, "", nullptr },
    { "help", 'h', nullptr, 1101, "show this text and exit", parseHelp },
    { "version", 0, nullptr, 1102, "print the program's version and exit", parseVersion },
    { nullptr, 0, nullptr, 1200,
        "\nExit status: 0 after a clean stop with the link up, 1 on a run-time error\n"
        "(station file, device, permissions, a link that never cycles, a device gone\n"
        "or stalled, a write error on the frame report unless ignored, a Modbus\n"
        "address that cannot be listened on or has no port, a capture that cannot\n"
        "be written, an MQTT broker URL or file that cannot be used), 2 on a usage error, 3 when the link was "
        "down, or never came\n"
        "up, at the end of the run, or had not been up for --down-exit seconds.\n"
        "With --replay: 0 when every verdict, request and cycle's decoded values\n"
        "matched the recorded ones, 1 when one differed, 2 when the capture cannot be replayed (not a capture of the "
        "link,\n"
        "a header version this vexa-link does not read, truncated, taken with another\n"
        "station, test step or set point), 4 when the link stalled during the replay\n"
        "(--replay-speed 1 over a gap in the capture's time stamps).",
        nullptr },
};

const LinkOptionCheck kChecks[] = {
    { 10, checkResetAfter },
};

// The cast to the base comes before the change to void*, because it may move the pointer:
// LinkOptions has many bases, and they cannot all lie at its start. A table for another part needs
// the same cast to its own record.
void* programSettings(LinkOptions* para_opt)
{
    return static_cast<ProgramSettings*>(para_opt);
}

// One option of one table, as the parser finds it.
struct Found {
    const LinkOptionTable* table;
    const LinkOption* option;
};

// Gives the exit status, so that parseLinkOptions can tell the error and return in one statement.
int usage(const std::string& message)
{
    fprintf(stderr, "vexa-link: %s (see vexa-link --help)\n", message.c_str());
    return 2;
}

} // namespace

const LinkOptionTable kProgramOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], programSettings, kChecks, sizeof kChecks / sizeof kChecks[0] };

// Gathers the entries of every table, sorts them by order and lays them out as text. Only pointers
// are gathered, the entries stay in their tables.
std::string linkUsageText(const LinkOptionTable* const* para_tables, int para_count)
{
    std::vector<const LinkOption*> all;
    for (int t = 0; t < para_count; t++) {
        for (int i = 0; i < para_tables[t]->count; i++) {
            all.push_back(&para_tables[t]->options[i]);
        }
    }
    // Stable, so entries with the same order keep the order of the tables and their place within
    // one.
    std::stable_sort(
        all.begin(), all.end(), [](const LinkOption* a, const LinkOption* b) { return a->order < b->order; });
    std::string text;
    const std::string column(24, ' ');
    for (const LinkOption* o : all) {
        if (!o->name) {
            text += o->help;
            text += '\n';
            continue;
        }
        std::string head = "  ";
        if (o->shortName) {
            head += std::string("-") + o->shortName + ", ";
        }
        head += std::string("--") + o->name;
        if (o->argument) {
            head += std::string(" ") + o->argument;
        }
        // The help from column 24, on the name's line when that leaves room.
        const std::string help = o->help;
        size_t from = 0;
        // "  --cycles N" is 12 characters and is padded to 24, so its help starts on the same
        // line. A head of 24 or more gets a line of its own, with the help indented below it.
        if (head.size() < column.size()) {
            head.resize(column.size(), ' ');
        } else {
            head += '\n' + column;
        }
        text += head;
        // Takes one help line a turn. The last has no '\n' after it and ends the loop, so an empty
        // help still closes the option's line.
        while (true) {
            const size_t nl = help.find('\n', from);
            text += help.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + '\n';
            if (nl == std::string::npos) {
                break;
            }
            text += column;
            from = nl + 1;
        }
    }
    return text;
}

// Builds getopt's tables from the option tables, lets each option's parse fill its part's settings
// in command-line order, then takes the station file and runs the checks. As parsing goes in
// order, a later option can override an earlier one: --test-step followed by --no-test-step leaves
// the step off.
int parseLinkOptions(
    int argc, char** argv, const LinkOptionTable* const* para_tables, int para_count, LinkOptions* o, bool* help)
{
    std::vector<Found> found;
    std::vector<struct option> longs;
    // The leading ':' makes getopt_long return ':' for a missing value instead of '?', so the two
    // errors can be told apart below.
    std::string shorts = ":";
    for (int t = 0; t < para_count; t++) {
        for (int i = 0; i < para_tables[t]->count; i++) {
            const LinkOption& lo = para_tables[t]->options[i];
            if (!lo.name) {
                continue;
            }
            // 256 and up lies above every character getopt_long can return, '?' and ':' included.
            // The value less 256 is the index in found: the first option gets 256 and is found[0].
            // The push to found must therefore stay in step with this one.
            const int val = 256 + static_cast<int>(found.size());
            longs.push_back({ lo.name, lo.argument ? required_argument : no_argument, nullptr, val });
            if (lo.shortName) {
                shorts += lo.shortName; // no argument: only -h has one
            }
            found.push_back({ para_tables[t], &lo });
        }
    }
    // getopt_long finds the end of the list by an entry of zeros.
    longs.push_back({ nullptr, 0, nullptr, 0 });
    // Keeps getopt from printing its own message beside the one line from usage.
    opterr = 0;
    int c;
    std::string why;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        const Found* f = nullptr;
        if (c >= 256 && c < 256 + static_cast<int>(found.size())) {
            f = &found[c - 256];
        } else {
            // A short option comes back as its letter. '?' and ':' are no option's letter, so f
            // stays null for them and the error is told below.
            for (const Found& s : found) {
                if (s.option->shortName && s.option->shortName == c) {
                    f = &s;
                }
            }
        }
        if (!f) {
            if (c == ':') {
                return usage(std::string("option ") + argv[optind - 1] + " needs a value");
            }
            return usage(std::string("unknown option ") + argv[optind - 1]);
        }
        // optarg is null for an option that takes no argument, so such a parse must not read it.
        const int r = f->option->parse(f->table->settings(o), optarg, &why);
        if (r < 0) {
            return usage(why);
        }
        // Leaves before the station file, the checks and the resetAfter default, so the caller
        // must look at *help and o->version before using the other settings. *help is written only
        // here and needs a value beforehand.
        if (r == 0) {
            *help = o->help;
            return 0;
        }
    }
    // Once the options are read, optind is at the first argument that is not one.
    if (optind >= argc) {
        return usage("no station file given");
    }
    if (optind + 1 < argc) {
        return usage(std::string("one station file only (") + argv[optind + 1] + " is one too many)");
    }
    // Points into argv, which must outlive the options.
    o->station = argv[optind];
    // Checks wait until every option is read, so an option and the one it needs may be given
    // either way round.
    std::vector<const LinkOptionCheck*> checks;
    for (int t = 0; t < para_count; t++) {
        for (int i = 0; i < para_tables[t]->checkCount; i++) {
            checks.push_back(&para_tables[t]->checks[i]);
        }
    }
    std::stable_sort(checks.begin(), checks.end(),
        [](const LinkOptionCheck* a, const LinkOptionCheck* b) { return a->order < b->order; });
    for (const LinkOptionCheck* k : checks) {
        if (k->check(*o, &why) < 0) {
            return usage(why);
        }
    }
    // Filled in only after the checks, which need -1 to see that --reset-after was not given.
    if (o->resetAfter < 0) {
        o->resetAfter = 100;
    }
    return 0;
}
