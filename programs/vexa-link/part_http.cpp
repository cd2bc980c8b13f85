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
    LinkHttp* h = para_prog.services.find<LinkHttp>();
    if (h->server) {
        const HttpConfig& have = h->config;
        if (have.address != para_config.address || have.port != para_config.port) {
            *para_error = para_option + ": the HTTP server listens on the address of " + h->option
                + " already; give both the same";
            return -1;
        }
        // TLS is the server's: what one part asks for serves the other's
        // routes too; two different ones cannot be.
        if (!para_config.tlsCert.empty()) {
            if (!have.tlsCert.empty() && (have.tlsCert != para_config.tlsCert || have.tlsKey != para_config.tlsKey)) {
                *para_error = para_option + ": the HTTP server has the TLS certificate of " + h->option;
                return -1;
            }
            h->config.tlsCert = para_config.tlsCert;
            h->config.tlsKey = para_config.tlsKey;
        }
        *para_server = h->server;
        return 1;
    }
    h->server = new HttpServer;
    h->config = para_config;
    h->option = para_option;
    *para_server = h->server;
    return 1;
}

namespace {

bool isLoopback(const std::string& para_address)
{
    return para_address == "::1" || para_address.rfind("127.", 0) == 0;
}

int httpStart(void* para_ctx, LinkProgram&, std::string* para_error)
{
    LinkHttp* h = static_cast<LinkHttp*>(para_ctx);
    if (!h->server) {
        return 1;
    }
    std::string error;
    if (h->server->start(h->config, &error) < 0) {
        *para_error = h->option + ": " + error;
        return -1;
    }
    const HttpConfig& c = h->config;
    const bool v6 = c.address.find(':') != std::string::npos;
    fprintf(stderr, "vexa-link: http: serving %s%s%s:%d%s\n", v6 ? "[" : "", c.address.c_str(), v6 ? "]" : "",
        h->server->port(), c.tlsCert.empty() ? "" : " (TLS)");
    if (c.allow.empty() && !isLoopback(c.address)) {
        fprintf(stderr,
            "vexa-link: http: only loopback clients are served: %s is not a loopback address and no "
            "allow list names who else may connect\n",
            c.address.c_str());
    }
    return 1;
}

int httpStop(void* para_ctx, LinkProgram&, std::string*)
{
    LinkHttp* h = static_cast<LinkHttp*>(para_ctx);
    if (h->server) {
        h->server->stop();
    }
    return 1;
}

} // namespace

// Its service is there from the parts' making on, for any part's attach.
LinkPart httpPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "http";
    LinkHttp* h = new LinkHttp;
    para_prog.services.provide(h);
    p.ctx = h;
    p.provides[0] = "http-server"; // started at its start step
    p.start = httpStart;
    p.stop = httpStop;
    return p;
}
