// The Prometheus metrics (--metrics ADDR:PORT, --metrics-file FILE.prom): a
// consumer at the view's interval (or once a second) formats the snapshot
// into one reusable buffer, outside the cycle, and publishes it: to /metrics
// of the program's HTTP server (part_http.cpp), and whole and renamed to the
// file for node_exporter's textfile collector. The file is an output under
// the one rule (output_health.h, name "metrics", lost in files): a write
// refused is a file lost, told by the outputs' board, and the final file,
// the settled final snapshot's (a final writer), not written fails the run.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "link_program.h"
#include <vexa/output_path.h>
#include <vexa/prom_text.h>
#include <vexa/station_metrics.h>
#include <vexa/textfile_writer.h>

namespace {

// The interval without --summary: Prometheus scrapes every 15 s by default,
// node_exporter reads the file at every scrape.
constexpr double METRICS_DEFAULT_SECONDS = 1.0;

struct MetricsPart {
    StationMetricsInfo info;
    PromText text;
    HttpText published;
    HttpTextRoute route;
    TextfileWriter* file = nullptr;
    HttpBasicAuth auth;
    OutputHealth health; // the file's
    bool formatTold = false;
};

// The exposition format's content type, version 0.0.4.
const char* const PROM_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Formatted and published; the file written. 1, or -1 when the file was not.
int metricsPublish(MetricsPart* m, const LinkSnapshot& para_snap)
{
    if (formatStationMetrics(para_snap, m->info, &m->text) < 0 && !m->formatTold) {
        // Not to happen: the names are this program's own. Said once; what
        // was built is published all the same.
        fprintf(stderr, "vexa-link: metrics: %s\n", m->text.error().c_str());
        m->formatTold = true;
    }
    if (m->route.text) {
        m->published.publish(m->text.text());
    }
    if (!m->file) {
        return 1;
    }
    if (m->file->write(m->text.text()) < 0) {
        // Told by the outputs' board (an event and a line), once a stretch;
        // the next interval tries again.
        m->health.failed(m->file->errnum(), m->file->path().c_str());
        m->health.lose(1);
        return -1;
    }
    m->health.succeeded();
    return 1;
}

void metricsConsume(void* para_ctx, const LinkSnapshot& para_snap)
{
    metricsPublish(static_cast<MetricsPart*>(para_ctx), para_snap);
}

int metricsFinal(void* para_ctx, const LinkSnapshot& para_final)
{
    return metricsPublish(static_cast<MetricsPart*>(para_ctx), para_final);
}

// A PEM file, whole. 1, or -1 with the option and the reason.
int readSmallFile(const char* para_path, std::string* para_out, std::string* para_error)
{
    FILE* f = fopen(para_path, "rb");
    if (!f) {
        *para_error = std::string("--metrics-tls: ") + para_path + ": " + strerror(errno);
        return -1;
    }
    char buf[4096];
    size_t n;
    para_out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && para_out->size() < (1u << 20)) {
        para_out->append(buf, n);
    }
    const bool bad = ferror(f);
    fclose(f);
    if (bad || para_out->empty()) {
        *para_error = std::string("--metrics-tls: ") + para_path + ": " + (bad ? strerror(errno) : "empty");
        return -1;
    }
    return 1;
}

int metricsAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    MetricsPart* m = static_cast<MetricsPart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    if (opt.metrics) {
        HttpConfig hc;
        hc.address = opt.metricsAddress;
        hc.port = opt.metricsPort;
        hc.allow = opt.metricsAllow;
        if (opt.metricsTlsCert) {
            if (readSmallFile(opt.metricsTlsCert, &hc.tlsCert, para_error) < 0
                || readSmallFile(opt.metricsTlsKey, &hc.tlsKey, para_error) < 0) {
                return -1;
            }
        }
        if (opt.metricsAuthFile && m->auth.load(opt.metricsAuthFile, para_error) < 0) {
            *para_error = "--metrics-basic-auth-file " + *para_error;
            return -1;
        }
        HttpServer* server = nullptr;
        if (linkHttpServer(para_prog, hc, std::string("--metrics ") + opt.metrics, &server, para_error) < 0) {
            return -1;
        }
        m->route.text = &m->published;
        m->route.contentType = PROM_CONTENT_TYPE;
        server->route(
            "/metrics", HttpHandler { httpServeText, &m->route }, true, opt.metricsAuthFile ? &m->auth : nullptr);
    }
    if (opt.metricsFile) {
        // A symbolic link is followed once: the file it leads to is replaced.
        std::string path;
        if (resolveOutputLink(opt.metricsFile, &path, para_error) < 0) {
            *para_error = std::string("--metrics-file ") + opt.metricsFile + ": " + *para_error;
            return -1;
        }
        m->file = new TextfileWriter(path);
        m->health.setName("metrics", "files");
        para_prog.service->outputs()->add(&m->health);
    }
    SnapshotConsumer c;
    c.name = "metrics";
    c.consume = metricsConsume;
    c.context = m;
    c.everySeconds = opt.summary > 0 ? opt.summary : METRICS_DEFAULT_SECONDS;
    c.atStop = false; // the final snapshot is metricsFinal's, once settled
    if (para_prog.supervisor->addConsumer(c) < 0) {
        *para_error = "metrics: no room for another snapshot consumer";
        return -1;
    }
    return addFinalWriter(para_prog, FinalWriter { metricsFinal, m }, para_error);
}

// --site, else the host's name.
std::string siteName(const char* para_site)
{
    if (para_site) {
        return para_site;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) < 0 || !host[0]) {
        return "";
    }
    return host;
}

} // namespace

LinkPart metricsPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "metrics";
    if (para_prog.opt.metrics || para_prog.opt.metricsFile) {
        MetricsPart* m = new MetricsPart;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        m->info.processStartSeconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
        m->info.site = siteName(para_prog.opt.site);
        m->info.station = stationName(para_prog.opt.station);
        p.ctx = m;
        p.attach = metricsAttach;
    }
    return p;
}
