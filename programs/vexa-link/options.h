// vexa-link's options as parsed from the command line: each part's settings
// (its own record, filled by its own option table, options_<part>.cpp), and
// LinkOptions, the record of all of them that the program holds.
//
// An option table is a part's options: for each its name, its argument, its
// place and lines in --help, and the parse into the part's settings; and the
// part's checks once the whole command line is read (an option that needs
// another, a file that cannot be written). The program's parser and --help
// are assembled from every part's table and the program's own (the station
// file, the run's length, --help, --version), options.cpp.
#ifndef VEXA_LINK_OPTIONS_H
#define VEXA_LINK_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include <vexa/change_detect.h>
#if VEXA_LINK_GATEWAY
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

// The program's own: the station file, the run's length, what the engine runs.
struct ProgramSettings {
    const char* station = nullptr;
    long long cycles = -1;
    double seconds = -1;
    bool testStep = false; // --test-step (--no-test-step: the default, kept)
    int reset = 0; // 0 none, 1 device, 2 EtherCAT
    long long resetAfter = -1; // 100 after parsing when not given
    double stallTimeout = -1; // --stall-timeout; -1: the supervisor's default
    bool version = false; // --version: print it and exit
    bool help = false; // -h, --help: show the text and exit
};

// The far end: the device, the simulator, or the replay of a capture.
struct FarEndSettings {
    const char* device = nullptr;
    bool simulate = false; // --simulate: the simulated co-processor
    int spiMode = 0;
    int spiSpeed = 1000000;
    int spiBits = 8;
    bool spiGiven = false;
    bool seedGiven = false;
    uint64_t seed = 0;
    std::vector<SimFaultRule> faults;
    const char* replay = nullptr;
    int replaySpeed = 0; // 0: as fast as the engine runs; 1: the capture's timing
    bool replayStrict = false; // a request that differs fails the replay too
    long long replayCut = -1; // cycles around each difference to cut out; -1: no cut
    const char* replayCutFile = nullptr; // the cut's name; null: beside the capture (run.cut.pcap)
    bool replayForce = false; // --replay-force: replayed even where the capture came from differs
    long long replayMaxLines = -1; // differences listed at most; -1: all
    bool replayJson = false; // --replay-format json: the differences and the summary as JSON objects
    bool replayFirst = false; // stop at the first difference, and cut around it
    const char* replayCutCycles = nullptr; // --replay-cut-cycles A-B[,...]: a cut of those cycles
    long long replayCutRefusals = -1; // cycles around each recorded refusal to cut out; -1: no such cut
    bool replaySettings = false; // a --replay-... option given
};

// The frame capture (--capture...).
struct CaptureFileSettings {
    const char* capture = nullptr;
    int captureRing = 0; // seconds kept in a rolling set; 0: one file
    int captureSegment = 0; // seconds each file of the set covers; 0: the capture's default
};

// The service: events, flight recorder, link health.
struct ServiceSettings {
    const char* events = nullptr;
    long long diagnosticsRing = 0; // cycles kept by the flight recorder, 0: none
    long long downAfter = 20; // cycles without accepted data: the link is down
    double downReset = 0; // --down-reset S: a device reset after S s down (0: none)
    double downExit = 0; // --down-exit S: end with status 3 after S s not up (0: never)
    bool eventsJson = false; // --events-format json
    double slowCycle = 0; // --slow-cycle FACTOR: a warning for cycles longer; 0 off
    long long minNodes = 1; // --min-nodes N: station nodes present for the link to be up
    double diagnosticsBudget = 50; // --diagnostics-budget MB an hour of flight-recorder dumps (0: none)
};

// The control socket (--control-socket PATH, vexa-linkctl's).
struct ControlSettings {
    const char* controlSocket = nullptr; // null: the default, when a runtime directory is given
    bool noControlSocket = false; // --control-socket none
};

// The view (--summary); the status document and the report's watch take its interval.
struct ViewSettings {
    double summary = -1;
};

// The status document (--status FILE).
struct StatusFileSettings {
    const char* statusFile = nullptr;
};

// The engine's frame report (--diagnostics...).
struct ReportSettings {
    const char* diagnostics = nullptr;
    bool diagnosticsErrorsIgnore = false; // --diagnostics-errors=ignore
    double diagnosticsSeconds = 0; // --diagnostics-seconds S: the report to the file for the first S s (0: all)
};

// The process settings.
struct RealtimeSettings {
    int rtPriority = 0;
    bool lockMemory = false;
};

// The set points of the command line (--set-point P,Q).
struct SetPointSettings {
    bool setPointGiven = false;
    int setActive = 0;
    int setReactive = 0;
};

// The Modbus TCP gateway (--modbus...): no listening address, no gateway.
struct GatewaySettings {
    const char* modbus = nullptr; // ADDR:PORT, [ADDR6]:PORT or the address alone, as given
    std::string modbusAddress; // parsed, without brackets
    int modbusPort = -1; // -1: the station file's, see modbusStationPort
    const char* modbusStationPort = "vexa0_a"; // --modbus-station-port: whose <ip> ..._modbus_port
    int modbusClients = 8;
    int modbusClientsPerAddress = 0; // 0: half of modbusClients (at least 1)
    int modbusRequestTimeoutMs = 2000;
    double modbusIdleTimeout = 60; // seconds
    double modbusWatchdog = 10.0;
    int modbusUnit = 1;
    bool modbusReadOnly = false;
    int modbusSunspecBase = 40000; // -1: off
    int modbusFc3Mirror = -1; // -1: off
    std::vector<GatewayAllow> modbusAllow; // who may connect (empty: anyone)
    std::vector<GatewayAllow> modbusAllowWrite; // who of them may write (empty: all on loopback, none elsewhere)
    bool modbusSettings = false; // a --modbus-... option given
};

// Sparkplug B over MQTT (--mqtt...): no URL, no edge node.
struct MqttSettings {
    const char* mqtt = nullptr; // the first --mqtt given (null: none)
    std::string mqttUrls; // every --mqtt's URLs, comma-separated, in the order tried
    int mqttKeepalive = 30; // seconds (--mqtt-keepalive)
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
    long long mqttStore = 0; // records kept while the broker cannot be reached; 0: 128 a device
    bool mqttSettings = false; // a --mqtt-... option given
    // --deadband: change detection by value kind, for the outputs that
    // report by exception (Sparkplug).
    ChangeRules changeRules;
};

// The commissioning page (--web ADDR:PORT, --web-allow NET...).
struct WebSettings {
    const char* web = nullptr; // as given; null: no page
    std::string webAddress; // parsed, without brackets
    int webPort = 0;
    std::vector<HttpNetwork> webAllow; // who may connect (empty: loopback only)
    int webStreamSeconds = 300; // an event stream is ended after this long
    bool webSettings = false; // a --web-... option given
};

// The Prometheus metrics (--metrics...).
struct MetricsSettings {
    const char* metrics = nullptr; // ADDR:PORT or [ADDR6]:PORT, as given
    std::string metricsAddress; // parsed, without brackets
    int metricsPort = -1;
    std::vector<HttpNetwork> metricsAllow; // who may scrape besides loopback (empty: loopback only)
    const char* metricsFile = nullptr; // --metrics-file FILE.prom
    const char* site = nullptr; // --site: vexa_station_info's site (none: the host's name)
    const char* metricsTlsCert = nullptr; // --metrics-tls-cert PEM
    const char* metricsTlsKey = nullptr; // --metrics-tls-key PEM
    const char* metricsAuthFile = nullptr; // --metrics-basic-auth-file USER:HASH lines
};

// The IEC 60870-5-104 controlled station (--iec104...): no address, no server.
struct Iec104Settings {
    const char* iec104 = nullptr; // ADDR[,ADDR], as given
    std::vector<std::string> iec104Listen; // networks A and B: the addresses, parsed
    int iec104Unit = 0; // --unit: whose vexa<u>_<a|b>_104_port and address settings
    int iec104Port = -1; // --iec104-port: every listen address's; -1: the station file's
    bool iec104CheckAddress = false; // the listen addresses against the file's settings and the host's
    std::vector<std::string> iec104Allow; // who may connect (empty: loopback only)
    std::vector<std::string> iec104CommandAllow; // who of them may command (empty: all of them)
    std::vector<std::vector<std::string>> iec104Groups; // redundancy groups (empty: one per network)
    int iec104Ca = 1; // the common address of ASDU
    int iec104K = 12;
    int iec104W = 8;
    int iec104T[4] = { 30, 15, 10, 20 }; // t0..t3, seconds
    long long iec104SelectTimeoutMs = 10000;
    long long iec104CommandAgeMs = 10000; // 0: no check
    long long iec104Buffer = 1000; // events each group keeps
    ChangeRules iec104ChangeRules; // --iec104-deadband
    bool iec104Settings = false; // an --iec104-... option (or --unit) given
};

// The control step in the link's cycle (--control...): off without them.
struct GridSettings {
    bool control = false; // --control, or any --control-... option
    int controlRuntime[3] = { 1, 1, 1 }; // ffr, fvr, fpu runtime enables (--control-enable)
    int controlCcs = 1; // station control by command (--control-enable ccs=)
    int controlRemote = 1; // remote (1) / local (0) when no switch is wired (--control-remote)
    const char* controlReport = nullptr; // --control-report FILE: the wave test's report as JSON
    int controlWave = -1; // --control-wave ffr|fvr: 0 / 1, started once the link is up; -1 none
    int clockAlarm = -1; // --clock-alarm 0|1; -1: on with --device only
    long long controlStepBudgetUs = 0; // --control-step-budget: a step longer overran; 0: the library's (200 us)
    long long controlLateMs = 0; // --control-late: a step this long after the last overran; 0: the library's (20 ms)
};

// Every part's settings, one record: a part reads its own (and, where it
// follows another's, that one's: the status document's interval is the view's).
struct LinkOptions : ProgramSettings,
                     FarEndSettings,
                     CaptureFileSettings,
                     ServiceSettings,
                     ViewSettings,
                     StatusFileSettings,
                     ReportSettings,
                     RealtimeSettings,
                     SetPointSettings,
                     GatewaySettings,
                     MqttSettings,
                     WebSettings,
                     MetricsSettings,
                     Iec104Settings,
                     ControlSettings,
                     GridSettings { };

// One option of a table. Its parse gets the part's settings (the table's
// settings() of the program's LinkOptions) and the argument (null without
// one): 1 to go on, 0 to stop reading the command line there (--help,
// --version), -1 with the usage error in *para_error ("--cycles x: expected
// ...", told as "vexa-link: ... (see vexa-link --help)", exit status 2).
//
// Its place in --help is `order`: every table's options and headings are
// shown by it (a heading: no name, its text shown as it is, the section's
// title line with the blank line before it), so that a part's options sit in
// the sections they belong to. An option's first line is its name and
// argument, its help from column 24 (on the next line when they are longer).
struct LinkOption {
    const char* name; // without "--"; null: a heading, or text shown as it is
    char shortName; // its one-letter form ('h': -h), 0: none
    const char* argument; // as --help shows it ("N", "FILE.pcap"); null: no argument
    int order;
    const char* help; // its lines, '\n' between them, without the indentation
    int (*parse)(void* para_settings, const char* para_arg, std::string* para_error);
};

// A check once the whole command line is read: 1, or -1 with the usage
// error. The checks of every table run by `order` (the first error told).
struct LinkOptionCheck {
    int order;
    int (*check)(const LinkOptions& para_opt, std::string* para_error);
};

struct LinkOptionTable {
    const LinkOption* options = nullptr;
    int count = 0;
    void* (*settings)(LinkOptions* para_opt) = nullptr; // the part's own record in LinkOptions
    const LinkOptionCheck* checks = nullptr;
    int checkCount = 0;
};

// The program's own table, and each part's (options_<part>.cpp).
extern const LinkOptionTable kProgramOptions;
extern const LinkOptionTable kFarEndOptions;
extern const LinkOptionTable kCaptureOptions;
extern const LinkOptionTable kServiceOptions;
extern const LinkOptionTable kViewOptions;
extern const LinkOptionTable kStatusFileOptions;
extern const LinkOptionTable kReportOptions;
extern const LinkOptionTable kRealtimeOptions;
extern const LinkOptionTable kGatewayOptions;
extern const LinkOptionTable kSetPointOptions;
extern const LinkOptionTable kMetricsOptions;
extern const LinkOptionTable kMqttOptions;
extern const LinkOptionTable kWebOptions;
extern const LinkOptionTable kIec104Options;
extern const LinkOptionTable kControlOptions;
extern const LinkOptionTable kGridOptions;

// The --help text of these tables (the program's among them).
std::string linkUsageText(const LinkOptionTable* const* para_tables, int para_count);

// 0: go on (*para_help set for --help, para_out->version for --version); otherwise the exit status (2), the
// one-line usage error already written to standard error.
int parseLinkOptions(int argc, char** argv, const LinkOptionTable* const* para_tables, int para_count,
    LinkOptions* para_out, bool* para_help);

// Whether a master may write through the gateway these settings give
// (--modbus given): not --modbus-read-only, and, off loopback, a
// --modbus-allow-write naming who. False without the gateway library.
bool gatewayWritable(const GatewaySettings& para_settings);

// For the tables: a whole number or a real within [lo, hi] (false: not one).
bool optionInt(const char* para_text, long long para_lo, long long para_hi, long long* para_out);
bool optionReal(const char* para_text, double para_lo, double para_hi, double* para_out);
// A file option against what is at its name (output_path.h): 1, or -1 with the usage error.
int optionOutputPath(const char* para_option, const char* para_path, bool para_replaces, std::string* para_error);

#endif
