// vexa-link's options as parsed from the command line.
#ifndef VEXA_HOST_OPTIONS_H
#define VEXA_HOST_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#if VEXA_LINK_GATEWAY
#include <vexa/change_detect.h>
#include <vexa/modbus_gateway.h>
#else
// Without the gateway library the --modbus options are refused; the record
// keeps its shape.
struct GatewayAllow {
    uint8_t network[16];
    int prefix;
};
#endif
#include <vexa/http_server.h>
#include <vexa/sim_faults.h>

struct LinkOptions {
    const char* station = nullptr;
    const char* device = nullptr;
    bool simulate = false; // --simulate: the simulated co-processor
    int spiMode = 0;
    int spiSpeed = 1000000;
    int spiBits = 8;
    bool spiGiven = false;
    long long cycles = -1;
    double seconds = -1;
    double summary = -1;
    const char* diagnostics = nullptr;
    bool diagnosticsErrorsIgnore = false; // --diagnostics-errors=ignore
    double diagnosticsSeconds = 0; // --diagnostics-seconds S: the report to the file for the first S s (0: all)
    bool testStep = false; // --test-step (--no-test-step: the default, kept)
    int reset = 0; // 0 none, 1 device, 2 EtherCAT
    long long resetAfter = -1; // 100 after parsing when not given
    int rtPriority = 0;
    bool lockMemory = false;
    bool setPointGiven = false;
    int setActive = 0;
    int setReactive = 0;
    bool seedGiven = false;
    uint64_t seed = 0;
    std::vector<SimFaultRule> faults;
    double stallTimeout = -1; // --stall-timeout; -1: the supervisor's default
    // The view and the status document.
    const char* statusFile = nullptr; // --status FILE
    bool version = false; // --version: print it and exit
    // The service: events, flight recorder, link health.
    const char* events = nullptr;
    long long diagnosticsRing = 0; // cycles kept by the flight recorder, 0: none
    long long downAfter = 20; // cycles without accepted data: the link is down
    double downReset = 0; // --down-reset S: a device reset after S s down (0: none)
    double downExit = 0; // --down-exit S: end with status 3 after S s not up (0: never)
    bool eventsJson = false; // --events-format json
    double slowCycle = 0; // --slow-cycle FACTOR: a warning for cycles longer; 0 off
    // The Modbus TCP gateway (--modbus...): no listening address, no gateway.
    const char* modbus = nullptr; // ADDR:PORT, [ADDR6]:PORT or the address alone, as given
    std::string modbusAddress; // parsed, without brackets
    int modbusPort = -1; // -1: the station file's, see modbusStationPort
    const char* modbusStationPort = "vexa0_a"; // --modbus-station-port: whose <ip> ..._modbus_port
    int modbusClients = 8;
    int modbusRequestTimeoutMs = 2000;
    double modbusIdleTimeout = 60; // seconds
    double modbusWatchdog = 10.0;
    int modbusUnit = 1;
    bool modbusReadOnly = false;
    int modbusSunspecBase = 40000; // -1: off
    int modbusFc3Mirror = -1; // -1: off
    std::vector<GatewayAllow> modbusAllow; // who may connect (empty: anyone)
    std::vector<GatewayAllow> modbusAllowWrite; // who of them may write (empty: all on loopback, none elsewhere)
    // Sparkplug B over MQTT (--mqtt...): no URL, no edge node.
    const char* mqtt = nullptr; // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string mqttGroup = "vexa"; // the Sparkplug group id
    std::string mqttNode; // the edge node id; empty: the station file's name
    std::string mqttUser;
    std::string mqttPasswordFile; // the password is its first line
    std::string mqttCa;
    std::string mqttCert;
    std::string mqttKey;
    std::string mqttPrimaryHost; // the primary host application followed; empty: none
    bool mqttCommands = false; // DCMD writes of set points
    double mqttMaxInterval = 60; // seconds; 0: report on change only
    long long mqttStore = 1024; // records kept while the broker cannot be reached
    // --deadband: change detection by value kind, for the outputs that
    // report by exception (Sparkplug).
    ChangeRules changeRules;
    // The frame capture (--capture...).
    const char* capture = nullptr;
    int captureRing = 0; // minutes kept in a rolling set; 0: one file
    // The commissioning page (--web ADDR:PORT, --web-allow NET...).
    const char* web = nullptr; // as given; null: no page
    std::string webAddress; // parsed, without brackets
    int webPort = 0;
    std::vector<HttpNetwork> webAllow; // who may connect (empty: loopback only)
    int webStreamSeconds = 300; // an event stream is ended after this long
    // The replay of a capture (--replay...): the far end answers from it.
    const char* replay = nullptr;
    int replaySpeed = 0; // 0: as fast as the engine runs; 1: the capture's timing
    bool replayStrict = false; // a request that differs fails the replay too
    long long replayCut = -1; // cycles around each difference to cut out; -1: no cut
    const char* replayCutFile = nullptr; // the cut's name; null: beside the capture (run.cut.pcap)
    // The Prometheus metrics (--metrics...).
    const char* metrics = nullptr; // ADDR:PORT or [ADDR6]:PORT, as given
    std::string metricsAddress; // parsed, without brackets
    int metricsPort = -1;
    std::vector<HttpNetwork> metricsAllow; // who may scrape besides loopback (empty: loopback only)
    const char* metricsFile = nullptr; // --metrics-file FILE.prom
};

// The --help text.
const char* linkUsageText();

// 0: go on (*para_help set for --help, para_out->version for --version); otherwise the exit status (2), the
// one-line usage error already written to standard error.
int parseLinkOptions(int argc, char** argv, LinkOptions* para_out, bool* para_help);

#endif
