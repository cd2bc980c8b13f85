// The Prometheus metrics' options: the exposition's address and who may
// scrape it, and the textfile collector's file.
#include "options.h"

namespace {

MetricsSettings& metrics(void* para_settings)
{
    return *static_cast<MetricsSettings*>(para_settings);
}

int parseMetrics(void* s, const char* arg, std::string* error)
{
    std::string why;
    if (httpParseListen(arg, &metrics(s).metricsAddress, &metrics(s).metricsPort, &why) < 0) {
        *error = std::string("--metrics ") + arg + ": " + why;
        return -1;
    }
    metrics(s).metrics = arg;
    return 1;
}

int parseMetricsAllow(void* s, const char* arg, std::string* error)
{
    HttpNetwork net;
    std::string why;
    if (httpParseNetwork(arg, &net, &why) < 0) {
        *error = std::string("--metrics-allow ") + arg + ": " + why;
        return -1;
    }
    metrics(s).metricsAllow.push_back(net);
    return 1;
}

int parseMetricsFile(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--metrics-file: expected a file name";
        return -1;
    }
    metrics(s).metricsFile = arg;
    return 1;
}

int checkAllow(const LinkOptions& o, std::string* error)
{
    if (!o.metricsAllow.empty() && !o.metrics) {
        *error = "--metrics-allow needs --metrics";
        return -1;
    }
    return 1;
}

// Replaced whole (a rename): a regular file or a new name.
int checkFile(const LinkOptions& o, std::string* error)
{
    return optionOutputPath("--metrics-file", o.metricsFile, true, error);
}

const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 900, "\nPrometheus metrics (names and alerts: docs/fleet.md):", nullptr },
    { "metrics", 0, "ADDR:PORT", 901,
        "serve the station's metrics at http://ADDR:PORT/metrics\n"
        "(IPv6 as [ADDR]:PORT; port 0: any free one, named at\n"
        "start); only loopback clients are served without\n"
        "--metrics-allow",
        parseMetrics },
    { "metrics-allow", 0, "ADDR[/PREFIX]", 902,
        "these hosts may scrape too (IPv4 or IPv6; repeatable;\n"
        "needs --metrics)",
        parseMetricsAllow },
    { "metrics-file", 0, "FILE.prom", 903,
        "keep FILE the same metrics for node_exporter's textfile\n"
        "collector, rewritten whole (a rename) at the status\n"
        "document's interval and at the end; a regular file or\n"
        "a new name, not a device or FIFO",
        parseMetricsFile },
};

const LinkOptionCheck kChecks[] = {
    { 50, checkAllow },
    { 103, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<MetricsSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kMetricsOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
