// The Prometheus metrics (--metrics ADDR:PORT, --metrics-file FILE.prom): a
// consumer at the view's interval (or once a second) and at the stop formats
// the snapshot into one reusable buffer, outside the cycle, and publishes it:
// to /metrics of the program's HTTP server (part_http.cpp), and whole and
// renamed to the file for node_exporter's textfile collector.
#include <stdio.h>
#include <time.h>

#include <string>

#include "link_program.h"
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
    std::string fileError; // the last write's reason, told once
    bool formatTold = false;
};

// The exposition format's content type, version 0.0.4.
const char* const PROM_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

void metricsConsume(void* para_ctx, const LinkSnapshot& para_snap)
{
    MetricsPart* m = static_cast<MetricsPart*>(para_ctx);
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
        return;
    }
    if (m->file->write(m->text.text()) < 0) {
        if (m->file->error() != m->fileError) {
            fprintf(stderr, "vexa-link: --metrics-file: cannot write %s (tried again every interval)\n",
                m->file->error().c_str());
        }
        m->fileError = m->file->error();
    } else if (!m->fileError.empty()) {
        fprintf(stderr, "vexa-link: --metrics-file %s: written again\n", m->file->path().c_str());
        m->fileError.clear();
    }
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
        HttpServer* server = nullptr;
        if (linkHttpServer(para_prog, hc, std::string("--metrics ") + opt.metrics, &server, para_error) < 0) {
            return -1;
        }
        m->route.text = &m->published;
        m->route.contentType = PROM_CONTENT_TYPE;
        server->route("/metrics", HttpHandler { httpServeText, &m->route }, true);
    }
    if (opt.metricsFile) {
        m->file = new TextfileWriter(opt.metricsFile);
    }
    SnapshotConsumer c;
    c.name = "metrics";
    c.consume = metricsConsume;
    c.context = m;
    c.everySeconds = opt.summary > 0 ? opt.summary : METRICS_DEFAULT_SECONDS;
    c.atStop = true;
    if (para_prog.supervisor->addConsumer(c) < 0) {
        *para_error = "metrics: no room for another snapshot consumer";
        return -1;
    }
    return 1;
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
        p.ctx = m;
        p.attach = metricsAttach;
    }
    return p;
}
