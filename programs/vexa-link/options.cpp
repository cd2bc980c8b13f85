// vexa-link's command line: the options, their --help text, and the usage
// errors (one line, exit status 2). Apart from the wiring so that the text
// and the checks stay side by side and the wiring reads as start-up only.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <vexa/output_path.h>

namespace {

const char* const kUsageText = "Usage: vexa-link [OPTIONS] STATION.xml\n"
                               "Runs the station link of STATION.xml against a real bus co-processor with\n"
                               "--device, against the simulated one with --simulate, or against a capture\n"
                               "with --replay (one of them is needed), and shows the station.\n"
                               "\n"
                               "Run length (without either: until SIGINT or SIGTERM):\n"
                               "  --cycles N            stop after N link cycles: right after cycle N, or, on a\n"
                               "                        machine too loaded to ask for the link in time, at a\n"
                               "                        later cycle boundary (the summary gives the count)\n"
                               "  --seconds S           stop after S seconds (decimals allowed)\n"
                               "\n"
                               "Output:\n"
                               "  --summary S           print the station view on standard error every S seconds\n"
                               "                        and at the end: on a terminal redrawn in place on one\n"
                               "                        screen (paged when the station needs more rows),\n"
                               "                        otherwise appended as plain text\n"
                               "  --diagnostics FILE    send the link's frame report and error lines to FILE\n"
                               "                        (appended to) instead of standard output; SIGHUP\n"
                               "                        opens it again by its name (log rotation)\n"
                               "  --diagnostics-seconds S\n"
                               "                        write the frame report to --diagnostics FILE for the\n"
                               "                        first S seconds of the run only, then drop it (an\n"
                               "                        event says when, and at the end how much): a full\n"
                               "                        report is 40 GB an hour or more\n"
                               "  --diagnostics-ring CYCLES\n"
                               "                        keep only the reports of the last CYCLES cycles in\n"
                               "                        memory, and write them out (standard output or\n"
                               "                        --diagnostics) when an event of severity warning or\n"
                               "                        worse happens: a flight recorder\n"
                               "  --events FILE         append the event log (link state, nodes, status words,\n"
                               "                        resets, refused replies) to FILE instead of standard\n"
                               "                        error; SIGHUP opens it again by its name\n"
                               "  --events-format text|json\n"
                               "                        one line per event as text (the default), or as one\n"
                               "                        JSON object (time, cycle, severity, kind, subject,\n"
                               "                        text) for a log shipper\n"
                               "  --down-after CYCLES   the link is down after CYCLES cycles without an\n"
                               "                        accepted data reply (default 20, about 50 ms)\n"
                               "  --down-reset S        while the link is down, send a device reset through\n"
                               "                        the control exchange after S seconds, and again at\n"
                               "                        most every S seconds while it stays down (default:\n"
                               "                        none; each reset is an event)\n"
                               "  --down-exit S         end with status 3 once the link has not been up for S\n"
                               "                        seconds in a row (down, or never up since the start),\n"
                               "                        so that a service manager restarts it (default: never;\n"
                               "                        the systemd unit sets it)\n"
                               "  --slow-cycle FACTOR   a warning event for cycles longer than FACTOR times\n"
                               "                        their floor (the link's pauses; 1.1 to 1000, e.g. 2):\n"
                               "                        the first at once, then at most one in 10 s with the\n"
                               "                        count since the last and the longest (default off)\n"
                               "  --status FILE         keep FILE a JSON document of the station and the link,\n"
                               "                        rewritten whole (a rename) every --summary interval\n"
                               "                        (every second without --summary) and at the end;\n"
                               "                        a regular file or a new name, not a device or FIFO\n"
                               "  --diagnostics-errors stop|ignore\n"
                               "                        on a write error on the frame report's stream (FILE or\n"
                               "                        standard output): say so once on standard error and\n"
                               "                        stop with status 1 (stop, the default), or go on\n"
                               "                        without the report (ignore)\n"
                               "\n"
                               "Link:\n"
                               "  --device PATH         drive a real co-processor on this spidev device\n"
                               "                        (e.g. /dev/spidev1.0)\n"
                               "  --simulate            run against the simulated co-processor, built from\n"
                               "                        the station file (not with --device)\n"
                               "  --spi-mode N          SPI mode 0..3 (default 0; needs --device)\n"
                               "  --spi-speed HZ        SPI clock in Hz (default 1000000; needs --device)\n"
                               "  --spi-bits N          bits per word (default 8; needs --device)\n"
                               "  --test-step           run the link's test step, which overwrites the first\n"
                               "                        CCU's address and set points every cycle, over any\n"
                               "                        set point given (off unless asked for)\n"
                               "  --no-test-step        accepted for older command lines: the default\n"
                               "  --reset device|ecat   send a device or EtherCAT reset once, and report the\n"
                               "                        reply's mode\n"
                               "  --reset-after N       ... after cycle N (default 100; needs --reset), or a\n"
                               "                        later one as with --cycles; the report gives the cycle\n"
                               "  --set-point P,Q       write the set points P and Q (raw words: kW and kvar\n"
                               "                        with the simulator) to every PCS in service, at the\n"
                               "                        first cycle boundary; refused as a whole when one is\n"
                               "                        outside its PCS's limits; a Modbus master (--modbus)\n"
                               "                        may write them later, the last write holds\n"
                               "                        (--modbus held at 0 until a master writes the\n"
                               "                        station enable 1)\n"
                               "  --rt-priority N       run the link at SCHED_FIFO priority N (1..99)\n"
                               "  --lock-memory         lock all memory (mlockall) before the link starts\n"
                               "  --stall-timeout S     end with status 1 when a cycle has not ended S seconds\n"
                               "                        after it began (default 2): a device that stops\n"
                               "                        answering; one that is gone ends the run at once\n"
                               "\n"
                               "Modbus TCP gateway (for an energy-management system; map: docs/modbus-map.md):\n"
                               "  --modbus ADDR[:PORT]  serve the live station on this IPv4 or IPv6 address and\n"
                               "                        port (no default; IPv6 with a port as [ADDR]:PORT;\n"
                               "                        port 0: any free one, named at start; no port: the\n"
                               "                        station file's, see --modbus-station-port). Off\n"
                               "                        loopback no master may write without\n"
                               "                        --modbus-allow-write\n"
                               "  --modbus-station-port vexa0_a|vexa0_b|vexa1_a|vexa1_b\n"
                               "                        which unit and network's <ip> ..._modbus_port of the\n"
                               "                        station file a --modbus without a port takes\n"
                               "                        (default vexa0_a)\n"
                               "  --modbus-clients N    clients served at once (1..256, default 8); a new\n"
                               "                        one closes the one idle longest when all are taken\n"
                               "  --modbus-request-timeout MS\n"
                               "                        a request must be whole within MS milliseconds of\n"
                               "                        its first byte, else the client is closed (default\n"
                               "                        2000)\n"
                               "  --modbus-idle-timeout S\n"
                               "                        a client that sends no whole request for S seconds\n"
                               "                        is closed (default 60, decimals allowed)\n"
                               "  --modbus-watchdog S   a master that writes must write the watchdog register\n"
                               "                        at least every S seconds (default 10; a master may\n"
                               "                        write another period), else the station is disabled\n"
                               "                        until it writes the station enable 1 again\n"
                               "  --modbus-unit N       the unit id served (0..255, default 1), besides 255\n"
                               "                        and 0, which are always answered\n"
                               "  --modbus-read-only    no master may write\n"
                               "  --modbus-sunspec-base N|off\n"
                               "                        function 3 address of the SunSpec view (\"SunS\",\n"
                               "                        models 1, 701, 702, 704; default 40000; 528..65190)\n"
                               "  --modbus-fc3-mirror OFFSET\n"
                               "                        the input registers also readable with function 3\n"
                               "                        from OFFSET on (e.g. 10000; default off)\n"
                               "  --modbus-allow ADDR[/PREFIX]\n"
                               "                        only these hosts may connect (IPv4 or IPv6, or any;\n"
                               "                        repeatable; default any)\n"
                               "  --modbus-allow-write ADDR[/PREFIX]\n"
                               "                        only these of them may write (repeatable; any: all\n"
                               "                        of them). Default: all on a loopback address, none\n"
                               "                        elsewhere (read-only). A quarter of --modbus-clients\n"
                               "                        (at least 1) is kept for them\n"
                               "\n"
                               "Sparkplug B edge node over MQTT (topics and metrics: docs/sparkplug.md):\n"
                               "  --mqtt URL            publish the station as a Sparkplug B edge node, each EAU\n"
                               "                        and CCU a device, to the broker at mqtt://HOST[:PORT]\n"
                               "                        (1883) or mqtts://HOST[:PORT] (TLS, 8883)\n"
                               "  --mqtt-group ID       the Sparkplug group id (default vexa)\n"
                               "  --mqtt-node ID        the edge node id (default: the station file's name\n"
                               "                        without its folder and .xml)\n"
                               "  --mqtt-user NAME      the user name given to the broker\n"
                               "  --mqtt-password-file FILE\n"
                               "                        the password, the file's first line (never given on\n"
                               "                        the command line)\n"
                               "  --mqtt-ca FILE        mqtts: the broker's CA (default: the system's)\n"
                               "  --mqtt-cert FILE      mqtts: a client certificate, with --mqtt-key\n"
                               "  --mqtt-key FILE       mqtts: its private key\n"
                               "  --mqtt-primary-host ID\n"
                               "                        be born only while this primary host application's\n"
                               "                        spBv1.0/STATE/ID says online\n"
                               "  --mqtt-commands       accept DCMD writes of the PCS set points and NCMD\n"
                               "                        writes of the station enable, mode and set point,\n"
                               "                        checked as the gateway's (default: every command\n"
                               "                        write is refused)\n"
                               "  --mqtt-max-interval S report every metric at least every S seconds (default\n"
                               "                        60; 0: on change only)\n"
                               "  --mqtt-store N        alarm, event and state changes kept while the broker\n"
                               "                        cannot be reached, sent afterwards marked historical\n"
                               "                        (default 1024)\n"
                               "  --deadband KIND=BAND[%][/S]\n"
                               "                        report a KIND (voltage, frequency, power) value when it\n"
                               "                        moves more than BAND (absolute, or % of the last\n"
                               "                        reported; 0: any change) and at least every S seconds\n"
                               "                        (defaults voltage=0.2% frequency=0.005 power=0.5%)\n"
                               "\n"
                               "Frame capture (for Wireshark / tshark; see docs/debugging.md):\n"
                               "  --capture FILE.pcap   record every link frame written and read to FILE (a\n"
                               "                        regular file or a new name: it is truncated)\n"
                               "  --capture-ring MIN    keep only the last MIN minutes, in a rolling set of\n"
                               "                        files FILE.0001.pcap, FILE.0002.pcap, ... (needs\n"
                               "                        --capture)\n"
                               "\n"
                               "Commissioning page (read-only; see docs/web.md):\n"
                               "  --web ADDR:PORT       serve the page, /api/status and /api/events over HTTP\n"
                               "                        (IPv6 in brackets: [::1]:8080; port 0: any free one);\n"
                               "                        with --metrics, on the same ADDR:PORT (one server)\n"
                               "  --web-allow ADDR[/PREFIX]\n"
                               "                        these hosts may connect too (IPv4 or IPv6; repeatable;\n"
                               "                        default: loopback only)\n"
                               "  --web-stream-seconds S\n"
                               "                        end an event stream after S seconds (1..86400,\n"
                               "                        default 300); the browser reconnects and resumes\n"
                               "\n"
                               "Replay of a capture (see docs/debugging.md):\n"
                               "  --replay FILE.pcap    the far end answers each request with the next reply of\n"
                               "                        the same exchange in FILE (a capture taken with\n"
                               "                        --capture); the engine judges every reply again and\n"
                               "                        each verdict that differs from the recorded one is a\n"
                               "                        line on standard error; stops at the capture's end.\n"
                               "                        With --device: the device answers (vexa-spidev\n"
                               "                        --replay serving the same FILE) and is compared too.\n"
                               "                        The capture's first reset is sent where it was.\n"
                               "  --replay-speed 0|1    0: as fast as the engine runs, its pauses skipped\n"
                               "                        (default); 1: at the capture's own timing\n"
                               "  --replay-strict       a request that differs from the captured one (another\n"
                               "                        set point or node table) fails the replay too\n"
                               "  --replay-cut CYCLES   write the frames of CYCLES cycles before and after each\n"
                               "                        difference to a smaller capture (FILE.cut.pcap beside\n"
                               "                        FILE unless --replay-cut-file names it)\n"
                               "  --replay-cut-file CUT.pcap\n"
                               "                        the cut's file (needs --replay-cut)\n"
                               "\n"
                               "Prometheus metrics (names and alerts: docs/fleet.md):\n"
                               "  --metrics ADDR:PORT   serve the station's metrics at http://ADDR:PORT/metrics\n"
                               "                        (IPv6 as [ADDR]:PORT; port 0: any free one, named at\n"
                               "                        start); only loopback clients are served without\n"
                               "                        --metrics-allow\n"
                               "  --metrics-allow ADDR[/PREFIX]\n"
                               "                        these hosts may scrape too (IPv4 or IPv6; repeatable;\n"
                               "                        needs --metrics)\n"
                               "  --metrics-file FILE.prom\n"
                               "                        keep FILE the same metrics for node_exporter's textfile\n"
                               "                        collector, rewritten whole (a rename) at the status\n"
                               "                        document's interval and at the end; a regular file or\n"
                               "                        a new name, not a device or FIFO\n"
                               "\n"
                               "Simulator (with --simulate; not with --device or --replay):\n"
                               "  --seed N              seed of the simulator's faults and noise (overrides the\n"
                               "                        station file's)\n"
                               "  --fault KIND=RATE[@REPLIES]\n"
                               "                        inject a fault into that share (0..1) of the replies;\n"
                               "                        KIND: no-reply crc crc-swap heartbeat head type length\n"
                               "                        frame-number other-type; REPLIES: management, data,\n"
                               "                        control or any, joined with ',' (default any); repeatable\n"
                               "\n"
                               "  -h, --help            show this text and exit\n"
                               "  --version             print the program's version and exit\n"
                               "\n"
                               "Exit status: 0 after a clean stop with the link up, 1 on a run-time error\n"
                               "(station file, device, permissions, a link that never cycles, a device gone\n"
                               "or stalled, a write error on the frame report unless ignored, a Modbus\n"
                               "address that cannot be listened on or has no port, a capture that cannot\n"
                               "be written, an MQTT broker URL or file that cannot be used), 2 on a usage error, 3 "
                               "when the link was down, or never came\n"
                               "up, at the end of the run, or had not been up for --down-exit seconds.\n"
                               "With --replay: 0 when every verdict matched the\n"
                               "recorded one (and every request, with --replay-strict), 1 when one\n"
                               "differed, 2 when the capture cannot be replayed (not a capture of the link,\n"
                               "a header version this vexa-link does not read, truncated).\n";

int usage(const std::string& message)
{
    fprintf(stderr, "vexa-link: %s (see vexa-link --help)\n", message.c_str());
    return 2;
}

bool parseInt(const char* text, long long lo, long long hi, long long* out)
{
    if (!text || !*text) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

bool parseReal(const char* text, double lo, double hi, double* out)
{
    if (!text || !*text) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) {
        return false;
    }
    *out = v;
    return true;
}

// The file options against what is at their names: --status is replaced
// whole, a single --capture file truncated; --events and --diagnostics are
// only appended to, so a stream (/dev/null, a FIFO) will do for them. A
// rolling capture writes FILE.0001.pcap and on, never FILE itself.
int checkFileOptions(const LinkOptions& o, std::string* why)
{
    struct Check {
        const char* option;
        const char* path;
        bool replaces;
    };
    const Check checks[] = {
        { "--status", o.statusFile, true },
        { "--capture", o.captureRing ? nullptr : o.capture, true },
        { "--metrics-file", o.metricsFile, true },
        { "--events", o.events, false },
        { "--diagnostics", o.diagnostics, false },
        { "--replay-cut-file", o.replayCutFile, true },
    };
    for (const Check& c : checks) {
        if (c.path && checkOutputPath(c.option, c.path, c.replaces, why) < 0) {
            return -1;
        }
    }
    return 1;
}

} // namespace

const char* linkUsageText()
{
    return kUsageText;
}

int parseLinkOptions(int argc, char** argv, LinkOptions* o, bool* help)
{
    enum {
        OPT_CYCLES = 256,
        OPT_SECONDS,
        OPT_SUMMARY,
        OPT_DIAGNOSTICS,
        OPT_DEVICE,
        OPT_SPI_MODE,
        OPT_SPI_SPEED,
        OPT_SPI_BITS,
        OPT_TEST_STEP,
        OPT_NO_TEST_STEP,
        OPT_RESET,
        OPT_RESET_AFTER,
        OPT_RT,
        OPT_LOCK,
        OPT_SEED,
        OPT_FAULT,
        OPT_SET_POINT,
        OPT_STALL_TIMEOUT,
        OPT_STATUS,
        OPT_VERSION,
        OPT_EVENTS,
        OPT_RING,
        OPT_DOWN_AFTER,
        OPT_SLOW_CYCLE,
        OPT_DIAGNOSTICS_ERRORS,
        OPT_MODBUS,
        OPT_MODBUS_CLIENTS,
        OPT_MODBUS_WATCHDOG,
        OPT_MODBUS_UNIT,
        OPT_MODBUS_SUNSPEC_BASE,
        OPT_MODBUS_FC3_MIRROR,
        OPT_MODBUS_READ_ONLY,
        OPT_MODBUS_ALLOW,
        OPT_MODBUS_ALLOW_WRITE,
        OPT_CAPTURE,
        OPT_CAPTURE_RING,
        OPT_WEB,
        OPT_WEB_ALLOW,
        OPT_WEB_STREAM_SECONDS,
        OPT_MODBUS_REQUEST_TIMEOUT,
        OPT_MODBUS_IDLE_TIMEOUT,
        OPT_MODBUS_STATION_PORT,
        OPT_REPLAY,
        OPT_REPLAY_SPEED,
        OPT_REPLAY_STRICT,
        OPT_REPLAY_CUT,
        OPT_REPLAY_CUT_FILE,
        OPT_SIMULATE,
        OPT_DIAGNOSTICS_SECONDS,
        OPT_DOWN_RESET,
        OPT_DOWN_EXIT,
        OPT_EVENTS_FORMAT,
        OPT_METRICS,
        OPT_METRICS_ALLOW,
        OPT_METRICS_FILE,
        OPT_MQTT,
        OPT_MQTT_GROUP,
        OPT_MQTT_NODE,
        OPT_MQTT_USER,
        OPT_MQTT_PASSWORD_FILE,
        OPT_MQTT_CA,
        OPT_MQTT_CERT,
        OPT_MQTT_KEY,
        OPT_MQTT_PRIMARY_HOST,
        OPT_MQTT_COMMANDS,
        OPT_MQTT_MAX_INTERVAL,
        OPT_MQTT_STORE,
        OPT_DEADBAND,
    };
    static const struct option longs[] = {
        { "cycles", required_argument, nullptr, OPT_CYCLES },
        { "seconds", required_argument, nullptr, OPT_SECONDS },
        { "summary", required_argument, nullptr, OPT_SUMMARY },
        { "diagnostics", required_argument, nullptr, OPT_DIAGNOSTICS },
        { "diagnostics-errors", required_argument, nullptr, OPT_DIAGNOSTICS_ERRORS },
        { "device", required_argument, nullptr, OPT_DEVICE },
        { "spi-mode", required_argument, nullptr, OPT_SPI_MODE },
        { "spi-speed", required_argument, nullptr, OPT_SPI_SPEED },
        { "spi-bits", required_argument, nullptr, OPT_SPI_BITS },
        { "test-step", no_argument, nullptr, OPT_TEST_STEP },
        { "no-test-step", no_argument, nullptr, OPT_NO_TEST_STEP },
        { "reset", required_argument, nullptr, OPT_RESET },
        { "reset-after", required_argument, nullptr, OPT_RESET_AFTER },
        { "rt-priority", required_argument, nullptr, OPT_RT },
        { "lock-memory", no_argument, nullptr, OPT_LOCK },
        { "seed", required_argument, nullptr, OPT_SEED },
        { "fault", required_argument, nullptr, OPT_FAULT },
        { "set-point", required_argument, nullptr, OPT_SET_POINT },
        { "stall-timeout", required_argument, nullptr, OPT_STALL_TIMEOUT },
        { "status", required_argument, nullptr, OPT_STATUS },
        { "version", no_argument, nullptr, OPT_VERSION },
        { "events", required_argument, nullptr, OPT_EVENTS },
        { "diagnostics-ring", required_argument, nullptr, OPT_RING },
        { "down-after", required_argument, nullptr, OPT_DOWN_AFTER },
        { "slow-cycle", required_argument, nullptr, OPT_SLOW_CYCLE },
        { "modbus", required_argument, nullptr, OPT_MODBUS },
        { "modbus-clients", required_argument, nullptr, OPT_MODBUS_CLIENTS },
        { "modbus-watchdog", required_argument, nullptr, OPT_MODBUS_WATCHDOG },
        { "modbus-unit", required_argument, nullptr, OPT_MODBUS_UNIT },
        { "modbus-sunspec-base", required_argument, nullptr, OPT_MODBUS_SUNSPEC_BASE },
        { "modbus-fc3-mirror", required_argument, nullptr, OPT_MODBUS_FC3_MIRROR },
        { "modbus-read-only", no_argument, nullptr, OPT_MODBUS_READ_ONLY },
        { "modbus-allow", required_argument, nullptr, OPT_MODBUS_ALLOW },
        { "modbus-allow-write", required_argument, nullptr, OPT_MODBUS_ALLOW_WRITE },
        { "modbus-request-timeout", required_argument, nullptr, OPT_MODBUS_REQUEST_TIMEOUT },
        { "modbus-idle-timeout", required_argument, nullptr, OPT_MODBUS_IDLE_TIMEOUT },
        { "modbus-station-port", required_argument, nullptr, OPT_MODBUS_STATION_PORT },
        { "mqtt", required_argument, nullptr, OPT_MQTT },
        { "mqtt-group", required_argument, nullptr, OPT_MQTT_GROUP },
        { "mqtt-node", required_argument, nullptr, OPT_MQTT_NODE },
        { "mqtt-user", required_argument, nullptr, OPT_MQTT_USER },
        { "mqtt-password-file", required_argument, nullptr, OPT_MQTT_PASSWORD_FILE },
        { "mqtt-ca", required_argument, nullptr, OPT_MQTT_CA },
        { "mqtt-cert", required_argument, nullptr, OPT_MQTT_CERT },
        { "mqtt-key", required_argument, nullptr, OPT_MQTT_KEY },
        { "mqtt-primary-host", required_argument, nullptr, OPT_MQTT_PRIMARY_HOST },
        { "mqtt-commands", no_argument, nullptr, OPT_MQTT_COMMANDS },
        { "mqtt-max-interval", required_argument, nullptr, OPT_MQTT_MAX_INTERVAL },
        { "mqtt-store", required_argument, nullptr, OPT_MQTT_STORE },
        { "deadband", required_argument, nullptr, OPT_DEADBAND },
        { "capture", required_argument, nullptr, OPT_CAPTURE },
        { "capture-ring", required_argument, nullptr, OPT_CAPTURE_RING },
        { "web", required_argument, nullptr, OPT_WEB },
        { "web-allow", required_argument, nullptr, OPT_WEB_ALLOW },
        { "web-stream-seconds", required_argument, nullptr, OPT_WEB_STREAM_SECONDS },
        { "replay", required_argument, nullptr, OPT_REPLAY },
        { "replay-speed", required_argument, nullptr, OPT_REPLAY_SPEED },
        { "replay-strict", no_argument, nullptr, OPT_REPLAY_STRICT },
        { "replay-cut", required_argument, nullptr, OPT_REPLAY_CUT },
        { "replay-cut-file", required_argument, nullptr, OPT_REPLAY_CUT_FILE },
        { "simulate", no_argument, nullptr, OPT_SIMULATE },
        { "diagnostics-seconds", required_argument, nullptr, OPT_DIAGNOSTICS_SECONDS },
        { "down-reset", required_argument, nullptr, OPT_DOWN_RESET },
        { "down-exit", required_argument, nullptr, OPT_DOWN_EXIT },
        { "events-format", required_argument, nullptr, OPT_EVENTS_FORMAT },
        { "metrics", required_argument, nullptr, OPT_METRICS },
        { "metrics-allow", required_argument, nullptr, OPT_METRICS_ALLOW },
        { "metrics-file", required_argument, nullptr, OPT_METRICS_FILE },
        { "help", no_argument, nullptr, 'h' },
        { nullptr, 0, nullptr, 0 },
    };
    opterr = 0;
    int c;
    long long v = 0;
    bool modbusSettings = false; // a --modbus-... option given
    bool webSettings = false; // a --web-... option given
    bool replaySettings = false; // a --replay-... option given
    bool mqttSettings = false; // a --mqtt-... option given
    std::string why;
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'h':
            *help = true;
            return 0;
        case OPT_CYCLES:
            if (!parseInt(optarg, 1, (1ll << 62), &o->cycles)) {
                return usage("--cycles " + arg + ": expected a whole number from 1");
            }
            break;
        case OPT_SECONDS:
            if (!parseReal(optarg, 0.001, 1e9, &o->seconds)) {
                return usage("--seconds " + arg + ": expected a number of seconds above 0");
            }
            break;
        case OPT_SUMMARY:
            if (!parseReal(optarg, 0.01, 1e6, &o->summary)) {
                return usage("--summary " + arg + ": expected an interval in seconds, at least 0.01");
            }
            break;
        case OPT_DIAGNOSTICS:
            o->diagnostics = optarg;
            break;
        case OPT_DIAGNOSTICS_ERRORS:
            if (arg == "stop" || arg == "ignore") {
                o->diagnosticsErrorsIgnore = arg == "ignore";
            } else {
                return usage("--diagnostics-errors " + arg + ": expected stop or ignore");
            }
            break;
        case OPT_DEVICE:
            o->device = optarg;
            break;
        case OPT_SPI_MODE:
            if (!parseInt(optarg, 0, 3, &v)) {
                return usage("--spi-mode " + arg + ": expected 0, 1, 2 or 3");
            }
            o->spiMode = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_SPI_SPEED:
            if (!parseInt(optarg, 1, 1000000000, &v)) {
                return usage("--spi-speed " + arg + ": expected a clock in Hz");
            }
            o->spiSpeed = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_SPI_BITS:
            if (!parseInt(optarg, 1, 32, &v)) {
                return usage("--spi-bits " + arg + ": expected 1..32");
            }
            o->spiBits = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_TEST_STEP:
            o->testStep = true;
            break;
        case OPT_NO_TEST_STEP:
            o->testStep = false;
            break;
        case OPT_SIMULATE:
            o->simulate = true;
            break;
        case OPT_DIAGNOSTICS_SECONDS:
            if (!parseReal(optarg, 0.1, 1e9, &o->diagnosticsSeconds)) {
                return usage("--diagnostics-seconds " + arg + ": expected seconds above 0");
            }
            break;
        case OPT_DOWN_RESET:
        case OPT_DOWN_EXIT: {
            const char* name = c == OPT_DOWN_RESET ? "--down-reset " : "--down-exit ";
            if (!parseReal(optarg, 0.1, 86400, c == OPT_DOWN_RESET ? &o->downReset : &o->downExit)) {
                return usage(name + arg + ": expected seconds, 0.1 to 86400");
            }
            break;
        }
        case OPT_EVENTS_FORMAT:
            if (arg == "text" || arg == "json") {
                o->eventsJson = arg == "json";
            } else {
                return usage("--events-format " + arg + ": expected text or json");
            }
            break;
        case OPT_RESET:
            if (arg == "device") {
                o->reset = 1;
            } else if (arg == "ecat") {
                o->reset = 2;
            } else {
                return usage("--reset " + arg + ": expected device or ecat");
            }
            break;
        case OPT_RESET_AFTER:
            if (!parseInt(optarg, 1, (1ll << 62), &o->resetAfter)) {
                return usage("--reset-after " + arg + ": expected a cycle number from 1");
            }
            break;
        case OPT_RT:
            if (!parseInt(optarg, 1, 99, &v)) {
                return usage("--rt-priority " + arg + ": expected 1..99");
            }
            o->rtPriority = static_cast<int>(v);
            break;
        case OPT_LOCK:
            o->lockMemory = true;
            break;
        case OPT_SEED:
            if (!parseInt(optarg, 0, INT64_MAX, &v)) {
                return usage("--seed " + arg + ": expected a whole number from 0");
            }
            o->seed = static_cast<uint64_t>(v);
            o->seedGiven = true;
            break;
        case OPT_FAULT: {
            SimFaultRule f;
            if (simFaultParse(optarg, &f) < 0) {
                return usage("--fault " + arg + ": expected KIND=RATE[@REPLIES], e.g. crc=0.01@data");
            }
            o->faults.push_back(f);
            break;
        }
        case OPT_SET_POINT: {
            const size_t comma = arg.find(',');
            long long p = 0, q = 0;
            if (comma == std::string::npos || !parseInt(arg.substr(0, comma).c_str(), -32768, 32767, &p)
                || !parseInt(arg.substr(comma + 1).c_str(), -32768, 32767, &q)) {
                return usage("--set-point " + arg + ": expected P,Q, two whole numbers -32768..32767");
            }
            o->setPointGiven = true;
            o->setActive = static_cast<int>(p);
            o->setReactive = static_cast<int>(q);
            break;
        }
        case OPT_STALL_TIMEOUT:
            if (!parseReal(optarg, 0.1, 86400, &o->stallTimeout)) {
                return usage("--stall-timeout " + arg + ": expected seconds, 0.1 to 86400");
            }
            break;
        case OPT_STATUS:
            if (arg.empty()) {
                return usage("--status: expected a file name");
            }
            o->statusFile = optarg;
            break;
        case OPT_VERSION:
            o->version = true;
            return 0;
        case OPT_EVENTS:
            o->events = optarg;
            break;
        case OPT_RING:
            if (!parseInt(optarg, 1, 1000000, &o->diagnosticsRing)) {
                return usage("--diagnostics-ring " + arg + ": expected a number of cycles, 1..1000000");
            }
            break;
        case OPT_DOWN_AFTER:
            if (!parseInt(optarg, 1, 1000000000, &o->downAfter)) {
                return usage("--down-after " + arg + ": expected a number of cycles from 1");
            }
            break;
        case OPT_SLOW_CYCLE:
            if (!parseReal(optarg, 1.1, 1000, &o->slowCycle)) {
                return usage("--slow-cycle " + arg + ": expected a factor of the cycle's floor, 1.1 to 1000");
            }
            break;
#if VEXA_LINK_GATEWAY
        case OPT_MODBUS:
            if (gatewayParseListen(optarg, &o->modbusAddress, &o->modbusPort, &why) < 0) {
                return usage("--modbus " + why);
            }
            o->modbus = optarg;
            break;
        case OPT_MODBUS_REQUEST_TIMEOUT:
            if (!parseInt(optarg, 10, 600000, &v)) {
                return usage("--modbus-request-timeout " + arg + ": expected milliseconds, 10..600000");
            }
            o->modbusRequestTimeoutMs = static_cast<int>(v);
            modbusSettings = true;
            break;
        case OPT_MODBUS_IDLE_TIMEOUT:
            if (!parseReal(optarg, 0.1, 86400, &o->modbusIdleTimeout)) {
                return usage("--modbus-idle-timeout " + arg + ": expected seconds, 0.1..86400");
            }
            modbusSettings = true;
            break;
        case OPT_MODBUS_STATION_PORT:
            if (arg != "vexa0_a" && arg != "vexa0_b" && arg != "vexa1_a" && arg != "vexa1_b") {
                return usage("--modbus-station-port " + arg + ": expected vexa0_a, vexa0_b, vexa1_a or vexa1_b");
            }
            o->modbusStationPort = optarg;
            modbusSettings = true;
            break;
        case OPT_MODBUS_CLIENTS:
            if (!parseInt(optarg, 1, 256, &v)) {
                return usage("--modbus-clients " + arg + ": expected 1..256");
            }
            o->modbusClients = static_cast<int>(v);
            modbusSettings = true;
            break;
        case OPT_MODBUS_WATCHDOG:
            if (!parseReal(optarg, 0.01, 86400, &o->modbusWatchdog)) {
                return usage("--modbus-watchdog " + arg + ": expected seconds, 0.01..86400");
            }
            modbusSettings = true;
            break;
        case OPT_MODBUS_UNIT:
            if (!parseInt(optarg, 0, 255, &v)) {
                return usage("--modbus-unit " + arg + ": expected 0..255");
            }
            o->modbusUnit = static_cast<int>(v);
            modbusSettings = true;
            break;
        case OPT_MODBUS_SUNSPEC_BASE:
            // The gateway checks that it clears the holding registers and the mirror.
            if (arg == "off") {
                o->modbusSunspecBase = -1;
            } else if (!parseInt(optarg, 0, 65536 - GW_SUNSPEC_REGISTERS, &v)) {
                return usage("--modbus-sunspec-base " + arg + ": expected an address, 0.."
                    + std::to_string(65536 - GW_SUNSPEC_REGISTERS) + ", or off");
            } else {
                o->modbusSunspecBase = static_cast<int>(v);
            }
            modbusSettings = true;
            break;
        case OPT_MODBUS_FC3_MIRROR:
            if (!parseInt(optarg, 0, 65536 - GW_INPUT_REGISTERS, &v)) {
                return usage("--modbus-fc3-mirror " + arg + ": expected an offset, 0.."
                    + std::to_string(65536 - GW_INPUT_REGISTERS));
            }
            o->modbusFc3Mirror = static_cast<int>(v);
            modbusSettings = true;
            break;
        case OPT_MODBUS_READ_ONLY:
            o->modbusReadOnly = true;
            modbusSettings = true;
            break;
        case OPT_MODBUS_ALLOW:
        case OPT_MODBUS_ALLOW_WRITE: {
            GatewayAllow allow;
            const char* name = c == OPT_MODBUS_ALLOW ? "--modbus-allow " : "--modbus-allow-write ";
            if (gatewayParseAllow(optarg, &allow, &why) < 0) {
                return usage(name + why);
            }
            (c == OPT_MODBUS_ALLOW ? o->modbusAllow : o->modbusAllowWrite).push_back(allow);
            modbusSettings = true;
            break;
        }
#else
        case OPT_MODBUS:
        case OPT_MODBUS_CLIENTS:
        case OPT_MODBUS_WATCHDOG:
        case OPT_MODBUS_UNIT:
        case OPT_MODBUS_SUNSPEC_BASE:
        case OPT_MODBUS_FC3_MIRROR:
        case OPT_MODBUS_READ_ONLY:
        case OPT_MODBUS_ALLOW:
        case OPT_MODBUS_ALLOW_WRITE:
        case OPT_MODBUS_REQUEST_TIMEOUT:
        case OPT_MODBUS_IDLE_TIMEOUT:
        case OPT_MODBUS_STATION_PORT:
            (void)modbusSettings;
            return usage("--modbus and its options: this vexa-link is built without the Modbus TCP gateway "
                         "(libmodbus)");
#endif
        case OPT_MQTT:
            if (arg.rfind("mqtt://", 0) != 0 && arg.rfind("mqtts://", 0) != 0) {
                return usage("--mqtt " + arg + ": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
            }
            o->mqtt = optarg;
            break;
        case OPT_MQTT_GROUP:
        case OPT_MQTT_NODE:
        case OPT_MQTT_USER:
        case OPT_MQTT_PASSWORD_FILE:
        case OPT_MQTT_CA:
        case OPT_MQTT_CERT:
        case OPT_MQTT_KEY:
        case OPT_MQTT_PRIMARY_HOST: {
            static const char* const names[] = { "--mqtt-group", "--mqtt-node", "--mqtt-user", "--mqtt-password-file",
                "--mqtt-ca", "--mqtt-cert", "--mqtt-key", "--mqtt-primary-host" };
            std::string* const fields[] = { &o->mqttGroup, &o->mqttNode, &o->mqttUser, &o->mqttPasswordFile, &o->mqttCa,
                &o->mqttCert, &o->mqttKey, &o->mqttPrimaryHost };
            if (arg.empty()) {
                return usage(std::string(names[c - OPT_MQTT_GROUP]) + ": expected a value");
            }
            *fields[c - OPT_MQTT_GROUP] = arg;
            mqttSettings = true;
            break;
        }
        case OPT_MQTT_COMMANDS:
            o->mqttCommands = true;
            mqttSettings = true;
            break;
        case OPT_MQTT_MAX_INTERVAL:
            if (!parseReal(optarg, 0, 86400, &o->mqttMaxInterval)) {
                return usage("--mqtt-max-interval " + arg + ": expected seconds, 0..86400");
            }
            mqttSettings = true;
            break;
        case OPT_DEADBAND: {
            std::string bad;
            if (changeRulesParse(optarg, &o->changeRules, &bad) < 0) {
                return usage(bad);
            }
            break;
        }
        case OPT_MQTT_STORE:
            if (!parseInt(optarg, 1, 1000000, &o->mqttStore)) {
                return usage("--mqtt-store " + arg + ": expected a number of records, 1..1000000");
            }
            mqttSettings = true;
            break;
        case OPT_CAPTURE:
            if (arg.empty()) {
                return usage("--capture: expected a file name");
            }
            o->capture = optarg;
            break;
        case OPT_CAPTURE_RING:
            if (!parseInt(optarg, 1, 525600, &v)) {
                return usage("--capture-ring " + arg + ": expected minutes, 1..525600");
            }
            o->captureRing = static_cast<int>(v);
            break;
        case OPT_WEB:
            if (httpParseListen(optarg, &o->webAddress, &o->webPort, &why) < 0) {
                return usage("--web " + arg + ": " + why);
            }
            o->web = optarg;
            break;
        case OPT_WEB_ALLOW: {
            HttpNetwork net;
            if (httpParseNetwork(optarg, &net, &why) < 0) {
                return usage("--web-allow " + arg + ": " + why);
            }
            o->webAllow.push_back(net);
            webSettings = true;
            break;
        }
        case OPT_WEB_STREAM_SECONDS:
            if (!parseInt(optarg, 1, 86400, &v)) {
                return usage("--web-stream-seconds " + arg + ": expected seconds, 1..86400");
            }
            o->webStreamSeconds = static_cast<int>(v);
            webSettings = true;
            break;
        case OPT_REPLAY:
            if (arg.empty()) {
                return usage("--replay: expected a capture file");
            }
            o->replay = optarg;
            break;
        case OPT_REPLAY_SPEED:
            if (!parseInt(optarg, 0, 1, &v)) {
                return usage(
                    "--replay-speed " + arg + ": expected 0 (as fast as the engine runs) or 1 (the capture's timing)");
            }
            o->replaySpeed = static_cast<int>(v);
            replaySettings = true;
            break;
        case OPT_REPLAY_STRICT:
            o->replayStrict = true;
            replaySettings = true;
            break;
        case OPT_REPLAY_CUT:
            if (!parseInt(optarg, 0, 1000000, &o->replayCut)) {
                return usage("--replay-cut " + arg + ": expected a number of cycles, 0..1000000");
            }
            replaySettings = true;
            break;
        case OPT_REPLAY_CUT_FILE:
            if (arg.empty()) {
                return usage("--replay-cut-file: expected a file name");
            }
            o->replayCutFile = optarg;
            break;
        case OPT_METRICS:
            if (httpParseListen(arg, &o->metricsAddress, &o->metricsPort, &why) < 0) {
                return usage("--metrics " + arg + ": " + why);
            }
            o->metrics = optarg;
            break;
        case OPT_METRICS_ALLOW: {
            HttpNetwork net;
            if (httpParseNetwork(arg, &net, &why) < 0) {
                return usage("--metrics-allow " + arg + ": " + why);
            }
            o->metricsAllow.push_back(net);
            break;
        }
        case OPT_METRICS_FILE:
            if (arg.empty()) {
                return usage("--metrics-file: expected a file name");
            }
            o->metricsFile = optarg;
            break;
        case ':':
            return usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return usage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) {
        return usage("no station file given");
    }
    if (optind + 1 < argc) {
        return usage(std::string("one station file only (") + argv[optind + 1] + " is one too many)");
    }
    o->station = argv[optind];
    if (o->resetAfter >= 0 && !o->reset) {
        return usage("--reset-after needs --reset");
    }
    // The far end is named, never assumed: a service whose options lost the
    // device must not become the simulator.
    if (o->simulate && (o->device || o->replay)) {
        return usage(std::string("--simulate and ") + (o->device ? "--device" : "--replay") + ": one far end only");
    }
    if (!o->device && !o->simulate && !o->replay) {
        return usage("no far end: --device PATH for the co-processor, or --simulate for the simulated one");
    }
    if (o->device && (o->seedGiven || !o->faults.empty())) {
        return usage("--seed and --fault are for the simulator, not with --device");
    }
    if (!o->device && o->spiGiven) {
        return usage("--spi-mode, --spi-speed and --spi-bits need --device");
    }
    if (modbusSettings && !o->modbus) {
        return usage(
            "--modbus-clients, --modbus-watchdog, --modbus-unit, --modbus-read-only, --modbus-allow..., "
            "--modbus-request-timeout, --modbus-idle-timeout, --modbus-station-port, --modbus-sunspec-base and "
            "--modbus-fc3-mirror need --modbus");
    }
    if (o->diagnosticsSeconds > 0 && (!o->diagnostics || o->diagnosticsRing)) {
        return usage("--diagnostics-seconds needs --diagnostics FILE, and not --diagnostics-ring");
    }
    if (!o->metricsAllow.empty() && !o->metrics) {
        return usage("--metrics-allow needs --metrics");
    }
    if (mqttSettings && !o->mqtt) {
        return usage("--mqtt-group, --mqtt-node, --mqtt-user, --mqtt-password-file, --mqtt-ca, --mqtt-cert, "
                     "--mqtt-key, --mqtt-primary-host, --mqtt-commands, --mqtt-max-interval and --mqtt-store "
                     "need --mqtt");
    }
#if !VEXA_LINK_SPARKPLUG
    if (o->mqtt) {
        return usage("--mqtt: this vexa-link is built without the Sparkplug B edge node (libmosquitto, protobuf-c)");
    }
#endif
    if (o->captureRing && !o->capture) {
        return usage("--capture-ring needs --capture");
    }
    if (webSettings && !o->web) {
        return usage("--web-allow and --web-stream-seconds need --web");
    }
    if (replaySettings && !o->replay) {
        return usage("--replay-speed, --replay-strict and --replay-cut need --replay");
    }
    if (o->replayCutFile && o->replayCut < 0) {
        return usage("--replay-cut-file needs --replay-cut");
    }
    if (o->replay && (o->seedGiven || !o->faults.empty())) {
        return usage("--seed and --fault are for the simulator, not with --replay");
    }
    if (o->replay && o->reset) {
        return usage("--reset is not for --replay: the capture's own reset is sent where it was");
    }
    if (checkFileOptions(*o, &why) < 0) {
        return usage(why);
    }
    if (o->resetAfter < 0) {
        o->resetAfter = 100;
    }
    return 0;
}
