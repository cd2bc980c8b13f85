// Set-point latency through Sparkplug B: vexa-link over the simulator as
// an edge node (--mqtt --mqtt-commands) of a mosquitto broker started here
// on loopback, with the control step (--control: the cycle's unpack hook
// writes the latest bases every cycle) and a frame capture (--capture). A
// host application (this program, libmosquitto) waits for the node's
// births, then, WRITES times, sends one DCMD to a CCU device (each CCU in
// turn) that sets "PCS n/Active Power Set" of its four PCS to a new value
// (by name, Int32), 30 ms between two writes. One DCMD is the most a host
// sends at once: the node takes each metric as a command of its own and
// keeps at most four waiting, so a station-wide burst would be refused in
// part. A first round of one write per CCU is not counted (the node's
// births' first data still going out). After the run the capture is read (wire_setpoint.h): for each
// write, the first cycle whose data requests carry the new set point of the
// CCU's four PCS, from the cycle in progress before the DCMD was published,
// in cycles and milliseconds: setpoint_bench's "to the wire" for a Modbus
// master, from a Sparkplug host.
//
//   mqtt_setpoint_bench VEXA_LINK STATION.xml [WRITES]   (default 50)
// Prints "set point to the wire over Sparkplug, N writes, 1 DCMD of 4 PCS
// each, C CCUs in turn: p50 A cycles, p99 B cycles, max M cycles; p50 X ms,
// p99 Y ms".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_child.h"
#include "sparkplug_payload.h"
#include "wire_setpoint.h"

namespace {

constexpr char kGroup[] = "Bench";
constexpr char kNode[] = "station";

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t wallNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pauseMs(long para_ms)
{
    const timespec t = { para_ms / 1000, (para_ms % 1000) * 1000000 };
    nanosleep(&t, nullptr);
}

// A free TCP port on 127.0.0.1 (bound and let go; the broker takes it next).
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        perror("mqtt_setpoint_bench: a free port");
        exit(1);
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool canConnect(int para_port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(para_port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// The births seen: the CCU devices' (DBIRTH .../CCU-...).
struct Births {
    std::mutex lock;
    std::set<std::string> ccus;
};

void onMessage(mosquitto*, void* para_ctx, const mosquitto_message* para_msg)
{
    Births& b = *static_cast<Births*>(para_ctx);
    const std::string topic = para_msg->topic;
    const size_t at = topic.rfind("/CCU-");
    if (topic.find("/DBIRTH/") != std::string::npos && at != std::string::npos) {
        std::lock_guard<std::mutex> g(b.lock);
        b.ccus.insert(topic.substr(at + 1));
    }
}

struct Children {
    pid_t broker = -1;
    LinkChild link;
};

[[noreturn]] void fail(const std::string& para_what, Children* para_c)
{
    fprintf(stderr, "mqtt_setpoint_bench: %s\n", para_what.c_str());
    if (para_c->link.pid > 0) {
        kill(para_c->link.pid, SIGTERM);
    }
    if (para_c->broker > 0) {
        kill(para_c->broker, SIGTERM);
        waitpid(para_c->broker, nullptr, 0);
    }
    exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    const int writes = argc > 3 ? atoi(argv[3]) : 50;
    if (argc < 3 || argc > 4 || writes < 1) {
        fprintf(stderr, "usage: mqtt_setpoint_bench VEXA_LINK STATION.xml [WRITES]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/mqtt_setpoint_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mqtt_setpoint_bench: mkdtemp");
        return 1;
    }
    const std::string capture = std::string(dir) + "/capture.pcap";
    const std::string conf = std::string(dir) + "/mosquitto.conf";
    std::string stationPath = std::string(dir) + "/station.XXXXXX";
    std::vector<char> station(stationPath.begin(), stationPath.end());
    station.push_back('\0');
    if (!writeRemoteStation(argv[2], station.data())) {
        return 2;
    }
    Children ch;
    const int port = freePort();
    {
        FILE* f = fopen(conf.c_str(), "w");
        if (!f) {
            perror(conf.c_str());
            return 1;
        }
        fprintf(f, "listener %d 127.0.0.1\npersistence false\nallow_anonymous true\n%s", port,
            getuid() == 0 ? "user root\n" : "");
        fclose(f);
    }
    ch.broker = fork();
    if (ch.broker == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (const double until = now() + 10; !canConnect(port);) {
        if (now() > until || waitpid(ch.broker, nullptr, WNOHANG) != 0) {
            fail("mosquitto did not listen on 127.0.0.1:" + std::to_string(port), &ch);
        }
        pauseMs(10);
    }

    // The host application: subscribed to the node's births before it starts.
    mosquitto_lib_init();
    Births births;
    mosquitto* m = mosquitto_new("bench-host", true, &births);
    mosquitto_message_callback_set(m, onMessage);
    const std::string birthTopic = std::string("spBv1.0/") + kGroup + "/DBIRTH/" + kNode + "/#";
    if (!m || mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS
        || mosquitto_subscribe(m, nullptr, birthTopic.c_str(), 0) != MOSQ_ERR_SUCCESS
        || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        fail("the host application could not connect", &ch);
    }

    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    ch.link = spawnLink(
        { argv[1], "--simulate", "--seconds", "600", "--diagnostics", "/dev/null", "--mqtt", url, "--mqtt-group",
            kGroup, "--mqtt-node", kNode, "--mqtt-commands", "--control", "--capture", capture, station.data() });
    if (!readUntil(&ch.link, "link up")) {
        fail("vexa-link ended before the link came up:\n" + ch.link.text, &ch);
    }
    // Its standard error read to the end meanwhile (every command is an event there).
    std::thread drain([&ch] { readUntil(&ch.link, "\x01"); });

    // Every CCU device of the station file born, within 10 s.
    int ccus = 0;
    {
        FILE* f = fopen(argv[2], "r");
        for (int ch0 = 0, at = 0; f && (ch0 = fgetc(f)) != EOF;) {
            static const char kTag[] = "<ccu ";
            at = ch0 == kTag[at] ? at + 1 : (ch0 == kTag[0] ? 1 : 0);
            if (kTag[at] == '\0') {
                ccus++;
                at = 0;
            }
        }
        if (f) {
            fclose(f);
        }
    }
    std::vector<std::string> devices;
    for (const double until = now() + 10;;) {
        {
            std::lock_guard<std::mutex> g(births.lock);
            devices.assign(births.ccus.begin(), births.ccus.end());
        }
        if (ccus > 0 && static_cast<int>(devices.size()) >= ccus) {
            break;
        }
        if (now() > until) {
            fail("the CCU devices were not born within 10 s", &ch);
        }
        pauseMs(10);
    }

    // One DCMD per CCU: "PCS n/Active Power Set" of each of its four PCS.
    const char* const names[4]
        = { "PCS 1/Active Power Set", "PCS 2/Active Power Set", "PCS 3/Active Power Set", "PCS 4/Active Power Set" };
    SparkplugMetricDef defs[4];
    for (int k = 0; k < 4; k++) {
        defs[k] = SparkplugMetricDef { names[k], SPARKPLUG_INT32, nullptr, SPARKPLUG_DEADBAND_NONE, 0,
            SPARKPLUG_HISTORY_NONE, true };
    }
    // A first round, one write to each CCU at 1..8 kW, is not counted: the
    // node is still sending its births' first data then, and the first
    // command of a run takes several cycles more (a cold start, not the path).
    const int warm = std::min(ccus, 8);
    std::vector<WireWrite> wire;
    for (int w = -warm; w < writes; w++) {
        // 10..59 kW, a new value every time: within any PCS's limits of 25 %
        // or more of a 250 kW rating.
        const int16_t kw = static_cast<int16_t>(w < 0 ? warm + 1 + w : 10 + w % 50);
        SparkplugValue v = {};
        v.i = kw;
        const uint64_t stamp = static_cast<uint64_t>(wallNs() / 1000000);
        SparkplugOutMetric out[4];
        for (int k = 0; k < 4; k++) {
            out[k] = SparkplugOutMetric { &defs[k], SPARKPLUG_NO_ALIAS, stamp, &v, true, false, false };
        }
        const std::vector<uint8_t> payload = sparkplugEncode(stamp, -1, out, 4);
        const std::string topic = std::string("spBv1.0/") + kGroup + "/DCMD/" + kNode + "/"
            + devices[static_cast<size_t>(w + warm) % devices.size()];
        if (w >= 0) {
            wire.push_back(WireWrite { wallNs(), kw });
        }
        if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false)
            != MOSQ_ERR_SUCCESS) {
            fail("publish " + topic, &ch);
        }
        pauseMs(30);
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    kill(ch.link.pid, SIGTERM);
    drain.join();
    close(ch.link.err);
    int st = 0;
    waitpid(ch.link.pid, &st, 0);
    kill(ch.broker, SIGTERM);
    waitpid(ch.broker, nullptr, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "mqtt_setpoint_bench: vexa-link failed:\n%s", ch.link.text.c_str());
        return 1;
    }
    std::vector<double> wireCycles, wireMs;
    wireLatency(capture.c_str(), wire, 1, &wireCycles, &wireMs);
    unlink(capture.c_str());
    unlink(station.data());
    unlink(conf.c_str());
    rmdir(dir);
    if (wireCycles.size() != wire.size()) {
        fprintf(stderr, "mqtt_setpoint_bench: %zu of %zu writes found on the wire\n%s", wireCycles.size(), wire.size(),
            ch.link.text.c_str());
        return 1;
    }
    printf("set point to the wire over Sparkplug, %d writes, 1 DCMD of 4 PCS each, %d CCUs in turn: p50 %.0f cycles, "
           "p99 %.0f cycles, max %.0f cycles; p50 %.2f ms, p99 %.2f ms\n",
        writes, ccus, percentile(wireCycles, 0.5), percentile(wireCycles, 0.99),
        *std::max_element(wireCycles.begin(), wireCycles.end()), percentile(wireMs, 0.5), percentile(wireMs, 0.99));
    return 0;
}
