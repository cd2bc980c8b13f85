// The commissioning page's options (--web...).
#include "options.h"

namespace {

// Parses the commissioning page's options into WebSettings: the listen address, the networks let
// in and the length of an event stream. The address and network forms are left to the HTTP
// helpers, whose reason goes into the error text. The last two options mean nothing without the
// first, so they leave a mark that checkSettings tests once the options are together.
WebSettings& web(void* para_settings)
{
    return *static_cast<WebSettings*>(para_settings);
}

int parseWeb(void* s, const char* arg, std::string* error)
{
    std::string why;
    if (httpParseListen(arg, &web(s).webAddress, &web(s).webPort, &why) < 0) {
        *error = std::string("--web ") + arg + ": " + why;
        return -1;
    }
    // Set only when the address and port have been parsed; checkSettings takes it as the sign that
    // the page was asked for.
    web(s).web = arg;
    return 1;
}

int parseWebAllow(void* s, const char* arg, std::string* error)
{
    HttpNetwork net;
    std::string why;
    if (httpParseNetwork(arg, &net, &why) < 0) {
        *error = std::string("--web-allow ") + arg + ": " + why;
        return -1;
    }
    // Appended, not replaced, so each --web-allow adds one more network.
    web(s).webAllow.push_back(net);
    web(s).webSettings = true;
    return 1;
}

int parseWebStreamSeconds(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 1, 86400, &v)) {
        *error = std::string("--web-stream-seconds ") + arg + ": expected seconds, 1..86400";
        return -1;
    }
    web(s).webStreamSeconds = static_cast<int>(v);
    // The mark is needed beside the value: --web-stream-seconds 300 equals the default, and the
    // number alone would not show that the option was given.
    web(s).webSettings = true;
    return 1;
}

int checkSettings(const LinkOptions& o, std::string* error)
{
    // Tested after parsing, so --web-allow may stand before --web on the command line.
    if (o.webSettings && !o.web) {
        *error = "--web-allow and --web-stream-seconds need --web";
        return -1;
    }
    return 1;
}

// The first entry is a heading for the help text, with neither name nor parser; code that walks
// the table must expect null in both.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 700, "\nCommissioning page (read-only; see docs/web.md):", nullptr },
    { "web", 0, "ADDR:PORT", 701,
        "serve the page, /api/status and /api/events over HTTP\n"
        "(IPv6 in brackets: [::1]:8080; port 0: any free one);\n"
        "with --metrics, on the same ADDR:PORT (one server)",
        parseWeb },
    { "web-allow", 0, "ADDR[/PREFIX]", 702,
        "these hosts may connect too (IPv4 or IPv6; repeatable;\n"
        "default: loopback only)",
        parseWebAllow },
    { "web-stream-seconds", 0, "S", 703,
        "end an event stream after S seconds (1..86400,\n"
        "default 300); the browser reconnects and resumes",
        parseWebStreamSeconds },
};

const LinkOptionCheck kChecks[] = {
    { 80, checkSettings },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<WebSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kWebOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
