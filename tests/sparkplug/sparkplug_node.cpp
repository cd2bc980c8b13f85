// A Sparkplug B edge node driven by a script on standard input, for the
// tests: a fixed station-like model (the node, an EAU and a CCU), values set
// by the lines below, the counters printed on request.
//
//   sparkplug_node --url URL --group G --node N [--host PRIMARY] [--store N]
//                  [--commands accept|refuse] [--max-interval MS] [--tick MS]
//                  [--user U --password-file F] [--ca F] [--cert F --key F]
//                  [--backoff MIN:MAX] [--probe MS] [--spread MS]
//                  (the backoff 50:400 ms unless given: 0:0, the library's)
//
// Lines read:
//   set DEV INDEX VALUE     DEV node|EAU1|CCU1; VALUE true|false, a number, null or s:TEXT
//   online DEV | offline DEV
//   burst DEV INDEX N       sets 1..N, each after the previous one went out in a DDATA
//   wait born | wait connected | wait disconnected | wait host-offline
//   wait sent KIND N        KIND nbirth|ndata|ndeath|dbirth|ddata|ddeath
//   wait failures N         N connection attempts failed
//   counters                one line: "counters k=v ..."
//   quit
// Every line is answered by "ok LINE" or "error LINE: why" once done; the
// log lines of the node go to standard error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <string>

#include <vexa/sparkplug_node.h>

#include "eventually.h"

namespace {

// The position in the table is the INDEX of the script lines, so a new entry belongs at the end.
// main() passes the count as a plain 2, which has to grow with the table.
const SparkplugMetricDef NODE_METRICS[] = {
    { "Station/Mode", SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_STORE, true },
    { "Station/Uptime", SPARKPLUG_UINT64, "s", SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
};

// The deadbands decide which "set" lines lead to a DDATA: after 230.0 on index 0, 230.4 stays
// unsent and 230.6 goes out. On index 3 the band grows with the value, so from about 100 upwards a
// step of 1 no longer exceeds 1 %, and a burst would wait there in vain unless a maximum interval
// is set.
const SparkplugMetricDef EAU_METRICS[] = {
    { "Voltage/L1", SPARKPLUG_DOUBLE, "V", SPARKPLUG_DEADBAND_ABSOLUTE, 0.5, SPARKPLUG_HISTORY_NONE, false },
    { "Frequency", SPARKPLUG_FLOAT, "Hz", SPARKPLUG_DEADBAND_ABSOLUTE, 0.01, SPARKPLUG_HISTORY_NONE, false },
    { "Alarm/Overvoltage", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_STORE, false },
    { "Power/Active", SPARKPLUG_DOUBLE, "kW", SPARKPLUG_DEADBAND_PERCENT, 1.0, SPARKPLUG_HISTORY_NONE, false },
    { "Status", SPARKPLUG_INT16, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
};

// Index 2 has no deadband, so each step of a burst counts as a change, however high the counter
// gets.
const SparkplugMetricDef CCU_METRICS[] = {
    { "PCS1/Active Power Setpoint", SPARKPLUG_DOUBLE, "kW", SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, true },
    { "PCS1/State", SPARKPLUG_INT32, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_STORE, false },
    { "Counter", SPARKPLUG_UINT32, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
};

// Answers each command with the one decision made on the command line: 1 accepts, -1 refuses. The
// line it prints shares standard output with the answers to the script, so a reader has to tell
// them apart by the first word.
int onCommand(void* ctx, int para_device, int para_metric, const CommandValue* para_value, char*, size_t)
{
    const bool accept = *static_cast<bool*>(ctx);
    char value[64];
    commandValueText(*para_value, value, sizeof value);
    printf("command %d %d %s %s\n", para_device, para_metric, value, accept ? "accepted" : "refused");
    fflush(stdout);
    return accept ? 1 : -1;
}

// Kept off standard output so that a test reading the answers there does not have to filter log
// text.
void onLog(void*, const char* para_text)
{
    fprintf(stderr, "%s\n", para_text);
}

// 0 and 1 are the numbers addDevice() has to return in main(), which checks them at start-up. -1
// already means the node itself, so an unknown name needs a value of its own, -2.
int deviceOf(const std::string& para_name)
{
    if (para_name == "node")
        return -1;
    if (para_name == "EAU1")
        return 0;
    if (para_name == "CCU1")
        return 1;
    return -2;
}

// Polls a condition on the counters for at most 10 s.
template <typename F> bool waitFor(SparkplugNode& para_node, F para_cond)
{
    // Takes fresh counters on each try. Running out of time gives false, which the main loop turns
    // into an "error" answer.
    return eventually([&] { return para_cond(para_node.counters()); }, std::chrono::seconds(10));
}

// The result is used as an index into the sent counters, so the names must stand in the order of
// the SPARKPLUG_ message constants.
int kindOf(const std::string& para_kind)
{
    static const char* names[SPARKPLUG_MESSAGE_KINDS] = { "nbirth", "ndata", "ndeath", "dbirth", "ddata", "ddeath" };
    for (int k = 0; k < SPARKPLUG_MESSAGE_KINDS; ++k)
        if (para_kind == names[k])
            return k;
    return -1;
}

// The form of the text alone picks the setter, without a look at the metric's type: "50" is set as
// an integer, "50.0" and "1e3" as doubles, and "s:50" as a string. Gives 1 when the value was
// taken.
int setFromText(SparkplugNode& para_node, int para_device, size_t para_index, const std::string& para_v)
{
    if (para_v == "true" || para_v == "false")
        return para_node.setBool(para_device, para_index, para_v == "true");
    if (para_v == "null")
        return para_node.setNull(para_device, para_index);
    // rfind() from position 0 can only match at the start, so this is a prefix test.
    if (para_v.rfind("s:", 0) == 0)
        return para_node.setString(para_device, para_index, para_v.c_str() + 2);
    char* end = nullptr;
    if (para_v.find_first_of(".eE") != std::string::npos) {
        const double d = strtod(para_v.c_str(), &end);
        // The whole text must be a number: "1.5V" stops at the V and is refused, as is a trailing
        // space. A word without digits leaves end at its first character and fails the same way.
        return *end == '\0' ? para_node.setDouble(para_device, para_index, d) : -1;
    }
    const long long i = strtoll(para_v.c_str(), &end, 10);
    return *end == '\0' ? para_node.setInt(para_device, para_index, i) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    SparkplugOptions o;
    // Short times keep the tests quick. They are set before the arguments are read, so that an
    // option can still replace them.
    o.tickMs = 5;
    o.backoffMinMs = 50;
    o.backoffMaxMs = 400;
    bool accept = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so this check comes before the name is looked at; a last
        // argument without one ends the program even if its name is unknown.
        if (i + 1 >= argc) {
            fprintf(stderr, "sparkplug_node: %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--url")
            o.url = v;
        else if (a == "--group")
            o.group = v;
        else if (a == "--node")
            o.node = v;
        else if (a == "--host")
            o.primaryHost = v;
        else if (a == "--store")
            o.storeCapacity = strtoul(v.c_str(), nullptr, 10);
        else if (a == "--max-interval")
            o.maxIntervalMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
        else if (a == "--backoff") {
            // strtoul() stops at the colon, so "50:400" gives 50 here and 400 below. Without a
            // colon, find() gives npos, and adding 1 wraps to 0, so "100" sets both ends to 100.
            o.backoffMinMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
            o.backoffMaxMs = static_cast<uint32_t>(strtoul(v.substr(v.find(':') + 1).c_str(), nullptr, 10));
            // A minimum of 0 selects the library's own pair, whatever maximum was given with it.
            if (o.backoffMinMs == 0) {
                o.backoffMinMs = SparkplugOptions().backoffMinMs;
                o.backoffMaxMs = SparkplugOptions().backoffMaxMs;
            }
        } else if (a == "--probe")
            o.probeMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
        else if (a == "--spread")
            o.reconnectSpreadMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
        else if (a == "--tick")
            o.tickMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
        else if (a == "--user")
            o.username = v;
        else if (a == "--password-file")
            o.passwordFile = v;
        else if (a == "--ca")
            o.caFile = v;
        else if (a == "--cert")
            o.certFile = v;
        else if (a == "--key")
            o.keyFile = v;
        else if (a == "--commands") {
            // The option switches commands on with either value; anything other than "accept"
            // refuses them.
            o.commandsEnabled = true;
            accept = v == "accept";
        } else {
            fprintf(stderr, "sparkplug_node: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // The callback gets the address of accept, not a copy, so the variable has to outlive the
    // node. It is declared before the node and is therefore destroyed after it.
    o.commands = { onCommand, &accept };
    o.log = { onLog, nullptr };

    SparkplugNode node;
    std::string error;
    // The order matters: options first, then the model, then the start, and the first failure
    // skips the rest. addDevice() returns the device number, so EAU1 must get 0 and CCU1 must get
    // 1, or deviceOf() would address the wrong device.
    if (node.configure(o, error) != 1 || node.setNodeMetrics(NODE_METRICS, 2) != 1
        || node.addDevice("EAU1", EAU_METRICS, sizeof EAU_METRICS / sizeof EAU_METRICS[0]) != 0
        || node.addDevice("CCU1", CCU_METRICS, sizeof CCU_METRICS / sizeof CCU_METRICS[0]) != 1
        || node.start(error) != 1) {
        // Only configure() and start() are handed the error text, so an empty one points to the
        // metric tables or the device numbers.
        fprintf(stderr, "sparkplug_node: %s\n", error.empty() ? "bad model" : error.c_str());
        return 1;
    }
    printf("ready\n");
    // Standard output to a pipe is buffered in blocks; without the flush a test waiting for
    // "ready" would hang.
    fflush(stdout);

    std::string line;
    // The end of the input leaves the loop just as "quit" does, so the node is also stopped when
    // the test closes the pipe.
    while (std::getline(std::cin, line)) {
        char dev[32] = "", what[32] = "";
        unsigned long index = 0, n = 0;
        char value[256] = "";
        bool ok = true;
        // The last field reads up to the end of the line, so "set node 0 s:two words" keeps its
        // space. The widths 31 and 255 leave room for the terminator in the buffers.
        if (sscanf(line.c_str(), "set %31s %lu %255[^\n]", dev, &index, value) == 3) {
            ok = deviceOf(dev) != -2 && setFromText(node, deviceOf(dev), index, value) == 1;
        } else if (sscanf(line.c_str(), "online %31s", dev) == 1) {
            ok = node.setDeviceOnline(deviceOf(dev), true) == 1;
        } else if (sscanf(line.c_str(), "offline %31s", dev) == 1) {
            ok = node.setDeviceOnline(deviceOf(dev), false) == 1;
        } else if (sscanf(line.c_str(), "burst %31s %lu %lu", dev, &index, &n) == 3) {
            for (unsigned long k = 1; ok && k <= n; ++k) {
                // Read before the value is set: the DDATA may go out at once, and a count taken
                // afterwards would already include it and wait for one more. The metric must not
                // hold 1 beforehand, or the first step is no change and, without a maximum
                // interval, times out.
                const uint64_t before = node.counters().sent[SPARKPLUG_DDATA];
                ok = node.setInt(deviceOf(dev), index, static_cast<int64_t>(k)) == 1
                    && waitFor(node, [&](const SparkplugCounters& c) { return c.sent[SPARKPLUG_DDATA] > before; });
            }
        } else if (sscanf(line.c_str(), "wait sent %31s %lu", what, &n) == 2) {
            const int k = kindOf(what);
            // n is compared with the counter itself, not with what was sent since this line: "wait
            // sent ddata 3" returns at once if three have already gone out. The check on k keeps
            // an unknown kind from indexing the array.
            ok = k >= 0 && waitFor(node, [&](const SparkplugCounters& c) { return c.sent[k] >= n; });
        } else if (sscanf(line.c_str(), "wait failures %lu", &n) == 1) {
            ok = waitFor(node, [&](const SparkplugCounters& c) { return c.connectFailures >= n; });
        } else if (line == "wait born") {
            // This and the waits below look at the present state, not at an event: "wait
            // disconnected" succeeds immediately when there is no connection yet.
            ok = waitFor(node, [](const SparkplugCounters& c) { return c.born; });
        } else if (line == "wait connected") {
            ok = waitFor(node, [](const SparkplugCounters& c) { return c.connected; });
        } else if (line == "wait disconnected") {
            ok = waitFor(node, [](const SparkplugCounters& c) { return !c.connected; });
        } else if (line == "wait host-offline") {
            ok = waitFor(node, [](const SparkplugCounters& c) { return !c.hostOnline; });
        } else if (line == "counters") {
            // One copy serves the whole line, so its numbers belong to the same moment. The
            // arguments must follow the order of the labels, and the casts make them match %llu
            // whatever the width of the fields.
            const SparkplugCounters c = node.counters();
            printf("counters nbirth=%llu ndata=%llu ndeath=%llu dbirth=%llu ddata=%llu ddeath=%llu bytes=%llu "
                   "connects=%llu failures=%llu stored=%llu dropped=%llu historical=%llu accepted=%llu "
                   "refused=%llu rebirths=%llu limited=%llu suppressed=%llu bad=%llu bdseq=%llu absent=%llu\n",
                (unsigned long long)c.sent[SPARKPLUG_NBIRTH], (unsigned long long)c.sent[SPARKPLUG_NDATA],
                (unsigned long long)c.sent[SPARKPLUG_NDEATH], (unsigned long long)c.sent[SPARKPLUG_DBIRTH],
                (unsigned long long)c.sent[SPARKPLUG_DDATA], (unsigned long long)c.sent[SPARKPLUG_DDEATH],
                (unsigned long long)c.bytesSent, (unsigned long long)c.connects, (unsigned long long)c.connectFailures,
                (unsigned long long)c.stored, (unsigned long long)c.storeDropped, (unsigned long long)c.historicalSent,
                (unsigned long long)c.commandsAccepted, (unsigned long long)c.commandsRefused,
                (unsigned long long)c.rebirths, (unsigned long long)c.rebirthsLimited,
                (unsigned long long)c.linesSuppressed, (unsigned long long)c.badMessages, (unsigned long long)c.bdSeq,
                (unsigned long long)c.storeAbsent);
        } else if (line == "quit") {
            // Leaves before the answer is printed, so "quit" itself gets no "ok" line.
            break;
        } else {
            // Catches empty lines and incomplete ones too: "set node 0" fills two fields instead
            // of three and matches none of the forms above.
            ok = false;
        }
        // Printed only after the action or wait has ended, so a test can use the answer to keep in
        // step.
        printf("%s %s\n", ok ? "ok" : "error", line.c_str());
        fflush(stdout);
    }
    node.stop();
    return 0;
}
