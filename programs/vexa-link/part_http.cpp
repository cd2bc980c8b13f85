// The program's HTTP server: made by the first part that serves something
// over HTTP (the Prometheus exposition), which adds its routes in the attach
// step; started here once the cycle thread runs, so that its thread inherits
// the blocked signals and normal scheduling, and stopped at the stop.
#include <stdio.h>

#include <string>

#include "link_program.h"

int linkHttpServer(LinkProgram& para_prog, const HttpConfig& para_config, const std::string& para_option,
    HttpServer** para_server, std::string* para_error)
{
    if (para_prog.http) {
        const HttpConfig& have = para_prog.httpConfig;
        if (have.address != para_config.address || have.port != para_config.port) {
            *para_error = para_option + ": the HTTP server listens on the address of " + para_prog.httpOption
                + " already; give both the same";
            return -1;
        }
        *para_server = para_prog.http;
        return 1;
    }
    para_prog.http = new HttpServer;
    para_prog.httpConfig = para_config;
    para_prog.httpOption = para_option;
    *para_server = para_prog.http;
    return 1;
}

namespace {

bool isLoopback(const std::string& para_address)
{
    return para_address == "::1" || para_address.rfind("127.", 0) == 0;
}

int httpStart(void*, LinkProgram& para_prog, std::string* para_error)
{
    if (!para_prog.http) {
        return 1;
    }
    std::string error;
    if (para_prog.http->start(para_prog.httpConfig, &error) < 0) {
        *para_error = para_prog.httpOption + ": " + error;
        return -1;
    }
    const HttpConfig& c = para_prog.httpConfig;
    const bool v6 = c.address.find(':') != std::string::npos;
    fprintf(stderr, "vexa-link: http: serving %s%s%s:%d\n", v6 ? "[" : "", c.address.c_str(), v6 ? "]" : "",
        para_prog.http->port());
    if (c.allow.empty() && !isLoopback(c.address)) {
        fprintf(stderr,
            "vexa-link: http: only loopback clients are served: %s is not a loopback address and no "
            "allow list names who else may connect\n",
            c.address.c_str());
    }
    return 1;
}

int httpStop(void*, LinkProgram& para_prog, std::string*)
{
    if (para_prog.http) {
        para_prog.http->stop();
    }
    return 1;
}

} // namespace

LinkPart httpPart(LinkProgram&)
{
    LinkPart p;
    p.name = "http";
    p.start = httpStart;
    p.stop = httpStop;
    return p;
}
