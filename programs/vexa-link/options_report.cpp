// The frame report's options: its file, how long it is written, and what a
// write error on it does.
#include "options.h"

namespace {

// Turns the frame report's options into ReportSettings, then checks them against the rest of the
// options. The parsers each see one argument and can judge only its form. The checks get the whole
// LinkOptions, so they hold the rules that join several options or look at the output path. Both
// kinds return 1, or -1 with the error text set.
ReportSettings& report(void* para_settings)
{
    return *static_cast<ReportSettings*>(para_settings);
}

int parseDiagnostics(void* s, const char* arg, std::string*)
{
    report(s).diagnostics = arg;
    return 1;
}

int parseDiagnosticsSeconds(void* s, const char* arg, std::string* error)
{
    // The lower bound of 0.1 keeps an accepted value above 0, which is how checkSeconds tells that
    // a time limit was asked for.
    if (!optionReal(arg, 0.1, 1e9, &report(s).diagnosticsSeconds)) {
        *error = std::string("--diagnostics-seconds ") + arg + ": expected seconds above 0";
        return -1;
    }
    return 1;
}

int parseDiagnosticsErrors(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    if (a != "stop" && a != "ignore") {
        *error = "--diagnostics-errors " + a + ": expected stop or ignore";
        return -1;
    }
    // Only the two known words reach this line, so a false here means stop.
    report(s).diagnosticsErrorsIgnore = a == "ignore";
    return 1;
}

int checkSeconds(const LinkOptions& o, std::string* error)
{
    // Options may come in any order, so this cannot be tested in the parser: with
    // --diagnostics-seconds 60 first, the file name may still follow. A limit without a file, or
    // together with a ring, is refused.
    if (o.diagnosticsSeconds > 0 && (!o.diagnostics || o.diagnosticsRing)) {
        *error = "--diagnostics-seconds needs --diagnostics FILE, and not --diagnostics-ring";
        return -1;
    }
    return 1;
}

// Only appended to: a stream (/dev/null, a FIFO) will do.
int checkFile(const LinkOptions& o, std::string* error)
{
    return optionOutputPath("--diagnostics", o.diagnostics, false, error);
}

const LinkOption kOptions[] = {
    { "diagnostics", 0, "FILE", 202,
        "send the link's frame report and error lines to FILE\n"
        "(appended to) instead of standard output; SIGHUP\n"
        "opens it again by its name (log rotation)",
        parseDiagnostics },
    { "diagnostics-seconds", 0, "S", 203,
        "write the frame report to --diagnostics FILE for the\n"
        "first S seconds of the run only, then drop it (an\n"
        "event says when, and at the end how much): a full\n"
        "report is 45 GB an hour or more",
        parseDiagnosticsSeconds },
    { "diagnostics-errors", 0, "stop|ignore", 212,
        "on a write error on the frame report's stream (FILE or\n"
        "standard output): say so once on standard error and\n"
        "stop with status 1 (stop, the default), or go on\n"
        "without the report (ignore)",
        parseDiagnosticsErrors },
};

const LinkOptionCheck kChecks[] = {
    { 40, checkSeconds },
    { 105, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<ReportSettings*>(para_opt);
}

} // namespace

// The counts come from the arrays themselves, so an entry added to kOptions or kChecks is taken in
// without a second edit.
const LinkOptionTable kReportOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
