// The commissioning page (--web ADDR:PORT, docs/web.md): the page compiled
// into the program, the status document at /api/status and the events as
// server-sent events at /api/events, on the program's HTTP server
// (part_http.cpp; shared with --metrics on the same address). Read-only.
//
// The server never takes the link: a snapshot consumer formats the status
// document four times a second (and at the stop) and publishes the text, which the
// route serves as it is; the event log hands every event to the ring the
// event stream reads. A browser, slow or not, costs the supervisor a pointer
// swap and the cycle nothing.
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_program.h"
#include <vexa/event_log.h>
#include <vexa/http_server.h>
#include <vexa/link_rates.h>
#include <vexa/status_file.h>
#include <vexa/vexa_version.h>
#include <vexa/web_assets.h>

namespace {

// The status document's interval: the page redraws at least once a second.
constexpr double WEB_STATUS_SECONDS = 0.25;
// Events the stream keeps for a browser that reconnects.
constexpr size_t WEB_EVENT_RING = 1024;
// Event streams at once (a tab holds one); further ones get 503.
constexpr unsigned WEB_MAX_STREAMS = 64;
// Events a page that opens gets first: the log's recent tail.
constexpr size_t WEB_EVENT_BACKLOG = 200;

struct AssetRoute {
    std::shared_ptr<const std::string> body;
    const char* contentType = "";
};

struct WebPart {
    HttpServer* server = nullptr; // the program's, started by the http part
    HttpText status;
    HttpTextRoute statusRoute;
    HttpEventRing events { WEB_EVENT_RING };
    std::vector<AssetRoute> assets;
    LinkRateTracker rates;
    std::string station;
};

void serveAsset(void* para_ctx, const HttpRequest&, HttpReply& para_reply)
{
    const AssetRoute* a = static_cast<const AssetRoute*>(para_ctx);
    para_reply.contentType = a->contentType;
    para_reply.shared = a->body;
}

void publishStatus(void* para_ctx, const LinkSnapshot& para_snap)
{
    WebPart* w = static_cast<WebPart*>(para_ctx);
    w->status.publish(formatStatusDocument(para_snap, w->rates.update(para_snap), w->station));
}

// Every event as one JSON object: its time, cycle, severity, kind, subject,
// text and the event log's line. nlohmann::json escapes what the text carries.
void publishEvent(void* para_ctx, const EventRecord& para_event, const char* para_line)
{
    WebPart* w = static_cast<WebPart*>(para_ctx);
    char wall[64];
    formatUtcMillis(para_event.wall, wall, sizeof wall);
    const nlohmann::ordered_json j = {
        { "time", wall },
        { "cycle", para_event.cycle },
        { "severity", eventSeverityName(para_event.severity) },
        { "kind", para_event.kind },
        { "subject", para_event.subject },
        { "text", para_event.text },
        { "line", para_line },
    };
    w->events.publish("event", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int webAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    WebPart* w = static_cast<WebPart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    HttpConfig hc;
    hc.address = opt.webAddress;
    hc.port = opt.webPort;
    // --web-allow names who may connect besides loopback (an empty list is
    // loopback alone to the server, a list only what it names).
    hc.allow = opt.webAllow;
    if (!hc.allow.empty()) {
        for (const char* loopback : { "127.0.0.0/8", "::1" }) {
            HttpNetwork n;
            std::string ignored;
            httpParseNetwork(loopback, &n, &ignored);
            hc.allow.push_back(n);
        }
    }
    const std::string option = std::string("--web ") + opt.web;
    if (linkHttpServer(para_prog, hc, option, &w->server, para_error) < 0) {
        return -1;
    }
    // One server for the page and /metrics: the page's stream settings, and
    // the networks both options allow.
    LinkHttp* http = para_prog.services.find<LinkHttp>();
    HttpConfig& c = http->config;
    c.streamSeconds = static_cast<unsigned>(opt.webStreamSeconds);
    c.maxStreams = std::max(c.maxStreams, WEB_MAX_STREAMS);
    c.maxConnections = std::max(c.maxConnections, 2 * WEB_MAX_STREAMS);
    if (http->option != option) {
        c.allow.insert(c.allow.end(), hc.allow.begin(), hc.allow.end());
    }

    w->station = opt.station;
    w->assets.resize(static_cast<size_t>(WEB_ASSET_COUNT));
    for (int k = 0; k < WEB_ASSET_COUNT; k++) {
        const WebAsset& a = WEB_ASSETS[k];
        AssetRoute& r = w->assets[static_cast<size_t>(k)];
        r.body = std::make_shared<const std::string>(reinterpret_cast<const char*>(a.data), a.size);
        r.contentType = a.contentType;
        w->server->route(a.path, HttpHandler { serveAsset, &r });
    }
    // Until the first snapshot: who is serving, and no link yet.
    const nlohmann::ordered_json first = { { "program", "vexa-link" }, { "version", VEXA_VERSION },
        { "build", { { "version", VEXA_VERSION }, { "commit", VEXA_COMMIT } } }, { "station", w->station },
        { "link", nullptr } };
    w->status.publish(first.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    w->statusRoute.text = &w->status;
    w->statusRoute.contentType = "application/json";
    w->server->route("/api/status", HttpHandler { httpServeText, &w->statusRoute });
    w->server->eventStream("/api/events", &w->events, WEB_EVENT_BACKLOG);
    para_prog.service->eventLog()->setEventSink(publishEvent, w);

    SnapshotConsumer consumer;
    consumer.name = "web";
    consumer.consume = publishStatus;
    consumer.context = w;
    consumer.everySeconds = WEB_STATUS_SECONDS;
    consumer.atStop = true;
    para_prog.supervisor->addConsumer(consumer);
    return 1;
}

// After the http part's start (this part needs its server): where the page is.
int webStart(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    WebPart* w = static_cast<WebPart*>(para_ctx);
    const HttpConfig& c = para_prog.services.find<LinkHttp>()->config;
    const std::string& address = c.address;
    const bool v6 = address.find(':') != std::string::npos;
    fprintf(stderr, "vexa-link: web: serving http://%s%s%s:%d/%s\n", v6 ? "[" : "", address.c_str(), v6 ? "]" : "",
        w->server->port(), c.allow.empty() ? " (loopback clients only)" : "");
    return 1;
}

} // namespace

LinkPart webPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "web";
    p.needs[0] = "http-server"; // started before this part says where the page is
    if (para_prog.opt.web) {
        p.ctx = new WebPart;
        p.attach = webAttach;
        p.start = webStart;
    }
    return p;
}
