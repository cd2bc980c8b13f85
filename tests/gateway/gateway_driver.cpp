// gateway_driver: a test-only stand-in for the supervisor. It runs the
// station link against the simulated co-processor, applies the gateway's
// queued writes between two cycles under the link, fills the gateway's image
// from copies of the records and publishes it, so that real Modbus masters
// can be tested against a live, simulated station.
//
// Standard output, one line each, flushed: "listening ADDR:PORT" once the
// server is up; "applied seq=N reason=R items=CCU:PCS:APPLY:P:Q,..." for every
// request applied; "event KIND TEXT" for every gateway event.
//
//   gateway_driver --listen ADDR:PORT [--watchdog S] [--clients N] [--idle-ms MS]
//                  [--unit N] [--read-only] [--allow NET]... [--allow-write NET]...
//                  STATION.xml
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <vexa/ECatMain.h>
#include <vexa/link_health.h>
#include <vexa/modbus_gateway.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

namespace {

volatile sig_atomic_t gStop = 0;
// This program's own lines; the link engine's frame report (on fd 1) goes to
// /dev/null.
FILE* gOut = stdout;

void onSignal(int)
{
    gStop = 1;
}

void onEvent(void*, int para_kind, const char* para_text)
{
    fprintf(gOut, "event %d %s\n", para_kind, para_text);
    fflush(gOut);
}

int fail(const std::string& para_text)
{
    fprintf(stderr, "gateway_driver: %s\n", para_text.c_str());
    return 2;
}

ECatMain gStation;

} // namespace

int main(int argc, char** argv)
{
    GatewayConfig cfg;
    std::string listen;
    static const option longs[] = {
        {"listen", required_argument, nullptr, 'l'},  {"watchdog", required_argument, nullptr, 'w'},
        {"clients", required_argument, nullptr, 'c'}, {"idle-ms", required_argument, nullptr, 'i'},
        {"unit", required_argument, nullptr, 'u'},    {"read-only", no_argument, nullptr, 'r'},
        {"allow", required_argument, nullptr, 'a'},   {"allow-write", required_argument, nullptr, 'W'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    std::string error;
    while ((ch = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        GatewayAllow allow;
        switch (ch) {
        case 'l':
            if (gatewayParseListen(optarg, &cfg.address, &cfg.port, &error) < 0) {
                return fail("--listen " + error);
            }
            break;
        case 'w':
            cfg.watchdogSeconds = atof(optarg);
            break;
        case 'c':
            cfg.maxClients = atoi(optarg);
            break;
        case 'i':
            cfg.idleTimeoutMs = atoi(optarg);
            break;
        case 'u':
            cfg.unitId = atoi(optarg);
            break;
        case 'r':
            cfg.readOnly = true;
            break;
        case 'a':
        case 'W':
            if (gatewayParseAllow(optarg, &allow, &error) < 0) {
                return fail("--allow " + error);
            }
            (ch == 'a' ? cfg.allow : cfg.allowWrite).push_back(allow);
            break;
        default:
            return fail("unknown option");
        }
    }
    if (optind + 1 != argc || cfg.address.empty()) {
        return fail("usage: gateway_driver --listen ADDR:PORT [options] STATION.xml");
    }
    if (gStation.loadConfig(argv[optind]) < 0) {
        return 2;
    }
    sECatData* data = gStation.getData();
    SimConfig sc;
    simConfigFromStation(data, &sc);
    sc.noise = 0; // the values a test reads must not move between two of its reads for no reason
    SimCoprocessor* sim = new SimCoprocessor(sc);
    Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    Transmit* link = new Transmit(spi, &gStation);
    link->setTestStep(0); // the test step would overwrite the first CCU's set points

    GatewayWriteQueue* queue = new GatewayWriteQueue();
    cfg.sink = gatewayQueueSink(queue);
    cfg.events.raise = onEvent;
    ModbusGateway gateway;
    if (gateway.start(cfg) < 0) {
        return fail(gateway.error());
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    const int own = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0 || !(gOut = fdopen(own, "w"))) {
        return fail("cannot set the link's report aside");
    }
    close(null);
    link->run();
    fprintf(gOut, "listening %s:%d\n", cfg.address.c_str(), gateway.port());
    fflush(gOut);

    const int ccuCount = data->ccuIndex < ECAT_CCU_MAX ? data->ccuIndex : ECAT_CCU_MAX;
    // The station's state as the program has it: a snapshot and link health.
    LinkSnapshot* snap = new LinkSnapshot();
    EventLog* events = new EventLog();
    LinkHealthConfig hc;
    hc.events = events;
    LinkHealth* health = new LinkHealth(hc);
    GatewayRatings ratings;
    ratings.pcsRatedKw = data->cfg.pcs_rated_active_power;
    ratings.pcsRatedKvar = data->cfg.pcs_rated_reactive_power;
    GatewayImage* image = new GatewayImage();
    GatewayWrite* w = new GatewayWrite();

    while (!gStop) {
        std::string applied;
        link->transmitMutexLock();
        while (queue->pop(w) > 0) {
            gatewayApplyWrite(w, data->ccuArray, ccuCount);
            std::string items;
            for (int i = 0; i < w->count; i++) {
                const GatewaySetPoint& s = w->item[i];
                items += (i ? "," : "") + std::to_string(s.ccu) + ":" + std::to_string(s.pcs) + ":" +
                         std::to_string(s.apply) + ":" + std::to_string(s.active) + ":" + std::to_string(s.reactive);
            }
            applied += "applied seq=" + std::to_string(w->sequence) + " reason=" + std::to_string(w->reason) +
                       " items=" + items + "\n";
        }
        takeLinkSnapshot(link, &gStation, snap);
        timespec mono;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &snap->wall);
        snap->monotonicNs = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
        health->fill(snap);
        link->transmitMutexUnLock();
        snapshotPercentiles(snap);
        gatewayImageFill(*snap, ratings, image);
        gateway.publish(*image);
        if (!applied.empty()) {
            fputs(applied.c_str(), gOut);
            fflush(gOut);
        }
        // The supervisor's pace: a picture every few milliseconds.
        const timespec pace = {0, 3000000};
        nanosleep(&pace, nullptr);
    }
    gateway.stop();
    // The cycle thread never ends: leave without running destructors under it.
    fflush(gOut);
    _exit(0);
}
