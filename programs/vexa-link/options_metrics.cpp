// The Prometheus metrics' options: the exposition's address and who may
// scrape it, and the textfile collector's file.
#include "options.h"

namespace {

// Expects the pointer settings() returned. In metrics(s).metrics the first name is this function
// and the second is the field with the listen argument.
MetricsSettings& metrics(void* para_settings)
{
    return *static_cast<MetricsSettings*>(para_settings);
}

int parseMetrics(void* s, const char* arg, std::string* error)
{
    std::string why;
    // The address and port are filled by the parser itself, while the metrics field is set only
    // after success. checkAllow therefore takes a non-null metrics as a listen address that was
    // parsed.
    if (httpParseListen(arg, &metrics(s).metricsAddress, &metrics(s).metricsPort, &why) < 0) {
        *error = std::string("--metrics ") + arg + ": " + why;
        return -1;
    }
    metrics(s).metrics = arg;
    return 1;
}

int parseMetricsAllow(void* s, const char* arg, std::string* error)
{
    // Parsed into a local first, so a bad network adds nothing to the list. Each use adds one
    // network; commas are not split here.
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
    // An empty argument, as an unset shell variable in quotes gives, is refused, and a file name
    // accepted earlier stays in place.
    if (!*arg) {
        *error = "--metrics-file: expected a file name";
        return -1;
    }
    metrics(s).metricsFile = arg;
    return 1;
}

// A file name that is given (its reading is the attach step's).
int fileName(const char* option, const char* arg, const char** out, std::string* error)
{
    // Tests only that the name is not empty; the file is not opened here. The caller passes the
    // option without its dashes, which are added for the message.
    if (!*arg) {
        *error = std::string("--") + option + ": expected a file name";
        return -1;
    }
    *out = arg;
    return 1;
}

int parseTlsCert(void* s, const char* arg, std::string* error)
{
    return fileName("metrics-tls-cert", arg, &metrics(s).metricsTlsCert, error);
}

int parseTlsKey(void* s, const char* arg, std::string* error)
{
    return fileName("metrics-tls-key", arg, &metrics(s).metricsTlsKey, error);
}

int parseAuthFile(void* s, const char* arg, std::string* error)
{
    return fileName("metrics-basic-auth-file", arg, &metrics(s).metricsAuthFile, error);
}

int parseSite(void* s, const char* arg, std::string* error)
{
    if (!*arg) {
        *error = "--site: expected a name";
        return -1;
    }
    // Does not depend on --metrics: checkAllow leaves --site out, so it is accepted alone.
    metrics(s).site = arg;
    return 1;
}

int checkAllow(const LinkOptions& o, std::string* error)
{
    // Pairs an option's name with a pointer that is null when the option was not given.
    // metricsAllow is a list and has no such pointer, so a non-null text stands in when it has
    // entries; only the null test matters, not the text. A new option that needs --metrics gets a
    // row here.
    const char* needing[][2] = {
        { "--metrics-allow", o.metricsAllow.empty() ? nullptr : "" },
        { "--metrics-tls-cert", o.metricsTlsCert },
        { "--metrics-tls-key", o.metricsTlsKey },
        { "--metrics-basic-auth-file", o.metricsAuthFile },
    };
    for (const auto& n : needing) {
        // Stops at the first pair in table order: with both --metrics-allow and --metrics-tls-cert
        // but no --metrics, the message names --metrics-allow.
        if (n[1] && !o.metrics) {
            *error = std::string(n[0]) + " needs --metrics";
            return -1;
        }
    }
    // Each ! turns a pointer into a truth value, so != is true when exactly one of the two was
    // given. Both or neither pass.
    if (!o.metricsTlsCert != !o.metricsTlsKey) {
        *error = "--metrics-tls-cert and --metrics-tls-key go together";
        return -1;
    }
    return 1;
}

// Replaced whole (a rename): a regular file or a new name.
int checkFile(const LinkOptions& o, std::string* error)
{
    // Kept apart from checkAllow because the file does not need --metrics: it can be written
    // without serving anything over HTTP.
    return optionOutputPath("--metrics-file", o.metricsFile, true, error);
}

// The handlers and checkAllow spell the option names again in their messages, so renaming a row
// means changing those too.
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
    { "metrics-tls-cert", 0, "CERT.pem", 904,
        "serve --metrics over HTTPS with this certificate chain\n"
        "(PEM; with --metrics-tls-key)",
        parseTlsCert },
    { "metrics-tls-key", 0, "KEY.pem", 905, "the certificate's private key (PEM, unencrypted)", parseTlsKey },
    { "metrics-basic-auth-file", 0, "FILE", 906,
        "/metrics only with HTTP basic authentication by the\n"
        "users of FILE: USER:HASH lines, HASH bcrypt\n"
        "(htpasswd -nB USER) or SHA-crypt ($5$, $6$)",
        parseAuthFile },
    { "site", 0, "NAME", 907,
        "the site label of vexa_station_info (default: the host's\n"
        "name; its station label is the station file's name)",
        parseSite },
};

const LinkOptionCheck kChecks[] = {
    { 50, checkAllow },
    { 103, checkFile },
};

void* settings(LinkOptions* para_opt)
{
    // The void* has to hold the address of the MetricsSettings part, since metrics() casts it back
    // to that type without knowing about LinkOptions.
    return static_cast<MetricsSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kMetricsOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
