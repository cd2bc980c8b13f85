// A small IEC 60870-5-104 controlled station over the iec104 library, for a
// test client to exercise before vexa-link serves it. Its command line and
// its output are kept stable:
//
//   iec104_serve [OPTION]...
//     --listen ADDR[:PORT]    listen there (repeatable: networks A, B...; each
//                             its own redundancy group unless --group);
//                             default 127.0.0.1:0
//     --port N                port of a --listen without one (default 2404;
//                             0: the system picks one)
//     --ca N                  common address of the ASDU (default 1)
//     --k N --w N             (default 12, 8)
//     --t0 S --t1 S --t2 S --t3 S   timeouts in seconds, 1..255
//                             (default 30, 15, 10, 20)
//     --allow NET             may connect, ADDR or ADDR/PREFIX (repeatable;
//                             default loopback only)
//     --command-allow NET     may command (repeatable; default all that may
//                             connect)
//     --group NET[,NET...]    a redundancy group of these clients
//                             (repeatable; a client in none is refused)
//     --buffer N              events each group keeps (default 1000)
//     --max-connections N     (default 16)
//     --max-per-address N     connections from one address (default 2)
//     --select-timeout MS     select-before-operate (default 10000)
//     --require-select        no direct execute
//     --max-command-age MS    time-tagged commands older are refused
//                             (default 10000; 0: no check)
//     --change-every MS       every MS ms IOA 1003 changes by 0.5 and is sent
//                             spontaneously (default 0: never)
//
// The point table (index IOA kind groups initial):
//   0..7   IOA 1001..1008  short float   group 1    100.0 + index
//   8..11  IOA 2001..2004  single point  group 2    index even: 0, odd: 1
//   12..13 IOA 3001..3002  double point  group 2 (3001), 3 (3002)   2 (on), 1 (off)
// every one quality 0, time tag the start time.
//
// Commands (the application's rule):
//   IOA 5001 C_SC_NA_1 / C_SC_TA_1   accepted; sets IOA 2001 to its state and
//                                    sends it spontaneously
//   IOA 5002 C_SE_NC_1 / C_SE_TC_1   accepted within -1000..1000 (else out of
//                                    limits); sets IOA 1001 (the readback) and
//                                    sends it spontaneously
//   IOA 5003 set point               refused: local
//   IOA 5004 set point               refused: link down
//   IOA 5005 set point               accepted, ACT_TERM 100 ms later
//   other IOAs                       unknown IOA (47); the wrong type for a
//                                    known IOA: refused
//   a client that may not command    not allowed (its IOA checked first)
//
// Standard output, one line each, flushed:
//   listening INDEX ADDR PORT            once per --listen, then
//   ready
//   event KIND conn=N group=G client=ADDR reason=TEXT
//       KIND: connected refused disconnected startdt stopdt switchover protocol-error
//   command id=N ioa=N type=NAME value=V mode=select|execute-selected|execute
//       time=UNIXMS|- client=ADDR may=0|1 result=RESULT
//   counters KEY=VALUE ...                 in answer to `counters`: accepted refused
//       closed open i_in s_in u_in i_out s_out u_out events_queued events_dropped
//       interrogations commands clock_syncs clock_offset_ms refused_<kind> (kind:
//       unknown-type unknown-cause unknown-common-address unknown-ioa link-down
//       out-of-limits local not-allowed refused time-tag not-selected busy
//       bad-qualifier malformed) error_<kind> (bad_start bad_length bad_control
//       wrong_ns bad_ack t1 not_started output_full) and per group G:
//       gG_connections gG_active gG_buffered gG_sent gG_dropped gG_switchovers gG_unacked
//
// Standard input, one command a line:
//   set IOA VALUE [QUALITY]     set the point (time tag now) and send it spontaneously
//   quiet IOA VALUE [QUALITY]   set it without an event
//   burst N                     N events: IOA 1002 counting up from its value by 1
//   reset                       M_EI_NA_1 with cause remote reset
//   counters                    print the counters line
//   quit                        exit 0, as on SIGTERM (end of input does not end it)
// A line it cannot read gets `error ...` and changes nothing.

#include <vexa/clocks.h>
#include <vexa/iec104_server.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace vexa::iec104;

namespace {

std::mutex outMutex;

void line(const std::string& para_text)
{
    std::lock_guard<std::mutex> lock(outMutex);
    fputs(para_text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

struct App {
    Server* server = nullptr;
    std::vector<PointDef> points;
    std::vector<double> values; // what we set, for burst and the timer
    std::mutex mutex;
    std::vector<std::pair<int64_t, uint32_t>> completions; // due time, command id
};

int indexOf(const App& para_app, uint32_t para_ioa)
{
    for (size_t i = 0; i < para_app.points.size(); ++i)
        if (para_app.points[i].ioa == para_ioa)
            return static_cast<int>(i);
    return -1;
}

void setAndSend(App& para_app, int para_index, double para_value, uint8_t para_quality, bool para_send)
{
    {
        std::lock_guard<std::mutex> lock(para_app.mutex);
        para_app.values[static_cast<size_t>(para_index)] = para_value;
    }
    para_app.server->setValue(static_cast<size_t>(para_index), para_value, para_quality, clockRealtimeMs());
    if (para_send)
        para_app.server->spontaneous(static_cast<size_t>(para_index));
}

const char* resultName(CommandResult para_r)
{
    switch (para_r) {
    case CommandResult::Accept:
        return "accept";
    case CommandResult::AcceptPending:
        return "accept-pending";
    case CommandResult::UnknownIoa:
        return "unknown-ioa";
    case CommandResult::LinkDown:
        return "link-down";
    case CommandResult::OutOfLimits:
        return "out-of-limits";
    case CommandResult::Local:
        return "local";
    case CommandResult::NotAllowed:
        return "not-allowed";
    case CommandResult::Refused:
        return "refused";
    }
    return "?";
}

CommandResult decide(App& para_app, const CommandRequest& para_r)
{
    const bool single = para_r.type == C_SC_NA_1 || para_r.type == C_SC_TA_1;
    if (para_r.ioa < 5001 || para_r.ioa > 5005)
        return CommandResult::UnknownIoa;
    if (!para_r.mayCommand)
        return CommandResult::NotAllowed;
    if ((para_r.ioa == 5001) != single)
        return CommandResult::Refused;
    switch (para_r.ioa) {
    case 5001:
        if (para_r.mode != CommandMode::Select)
            setAndSend(para_app, indexOf(para_app, 2001), para_r.value, 0, true);
        return CommandResult::Accept;
    case 5002:
        if (para_r.value < -1000 || para_r.value > 1000)
            return CommandResult::OutOfLimits;
        if (para_r.mode != CommandMode::Select)
            setAndSend(para_app, indexOf(para_app, 1001), para_r.value, 0, true);
        return CommandResult::Accept;
    case 5003:
        return CommandResult::Local;
    case 5004:
        return CommandResult::LinkDown;
    default:
        if (para_r.mode == CommandMode::Select)
            return CommandResult::Accept;
        {
            std::lock_guard<std::mutex> lock(para_app.mutex);
            para_app.completions.emplace_back(clockMonotonicMs() + 100, para_r.id);
        }
        return CommandResult::AcceptPending;
    }
}

CommandResult onCommand(void* para_context, const CommandRequest& para_r)
{
    App& app = *static_cast<App*>(para_context);
    const CommandResult result = decide(app, para_r);
    char buf[512];
    char time[32] = "-";
    if (para_r.hasTime)
        snprintf(time, sizeof time, "%lld", static_cast<long long>(para_r.timeUnixMs));
    snprintf(buf, sizeof buf, "command id=%u ioa=%u type=%s value=%g mode=%s time=%s client=%s may=%d result=%s",
        para_r.id, para_r.ioa, typeName(para_r.type), static_cast<double>(para_r.value), commandModeName(para_r.mode),
        time, para_r.client, para_r.mayCommand ? 1 : 0, resultName(result));
    line(buf);
    return result;
}

void onEvent(void*, const ServerEvent& para_e)
{
    char buf[512];
    snprintf(buf, sizeof buf, "event %s conn=%u group=%d client=%s reason=%s", serverEventName(para_e.kind),
        para_e.connection, para_e.group, para_e.client, para_e.reason);
    line(buf);
}

std::string countersLine(const ServerCounters& para_c)
{
    std::ostringstream o;
    o << "counters accepted=" << para_c.connectionsAccepted << " refused=" << para_c.connectionsRefused
      << " closed=" << para_c.connectionsClosed << " open=" << para_c.connectionsOpen << " i_in=" << para_c.framesIn[0]
      << " s_in=" << para_c.framesIn[1] << " u_in=" << para_c.framesIn[2] << " i_out=" << para_c.framesOut[0]
      << " s_out=" << para_c.framesOut[1] << " u_out=" << para_c.framesOut[2]
      << " events_queued=" << para_c.eventsQueued << " events_dropped=" << para_c.eventsDropped
      << " interrogations=" << para_c.interrogations << " commands=" << para_c.commandsAccepted
      << " clock_syncs=" << para_c.clockSyncs << " clock_offset_ms=" << para_c.lastClockOffsetMs;
    for (size_t i = 0; i < REFUSAL_COUNT; ++i)
        o << " refused_" << refusalName(i) << "=" << para_c.refusals[i];
    static const char* const errors[kCloseReasonCount] = { "none", "bad_start", "bad_length", "bad_control", "wrong_ns",
        "bad_ack", "t1", "not_started", "output_full" };
    for (size_t i = 1; i < kCloseReasonCount; ++i)
        o << " error_" << errors[i] << "=" << para_c.protocolErrors[i];
    for (uint32_t g = 0; g < para_c.groupCount; ++g) {
        const GroupCounters& gc = para_c.groups[g];
        o << " g" << g << "_connections=" << gc.connections << " g" << g << "_active=" << gc.activeConnection << " g"
          << g << "_buffered=" << gc.buffered << " g" << g << "_sent=" << gc.eventsSent << " g" << g
          << "_dropped=" << gc.eventsDropped << " g" << g << "_switchovers=" << gc.switchovers << " g" << g
          << "_unacked=" << gc.unackedSent;
    }
    return o.str();
}

int usage(const char* para_why)
{
    fprintf(stderr, "iec104_serve: %s (options: see the top of tests/iec104/iec104_serve.cpp)\n", para_why);
    return 2;
}

bool number(const char* para_text, long para_min, long para_max, long* para_out)
{
    char* end = nullptr;
    errno = 0;
    const long v = strtol(para_text, &end, 10);
    if (errno || end == para_text || *end || v < para_min || v > para_max)
        return false;
    *para_out = v;
    return true;
}

// One stdin line; false on quit.
bool command(App& para_app, const std::string& para_line)
{
    std::istringstream in(para_line);
    std::string word;
    if (!(in >> word))
        return true;
    if (word == "quit")
        return false;
    if (word == "counters") {
        line(countersLine(para_app.server->counters()));
    } else if (word == "reset") {
        para_app.server->endOfInitialisation(kCoiRemoteReset);
    } else if (word == "set" || word == "quiet") {
        long ioa = 0;
        double value = 0;
        int quality = 0;
        std::string ioaText;
        in >> ioaText >> value;
        if (!in || !number(ioaText.c_str(), 1, kMaxIoa, &ioa) || indexOf(para_app, static_cast<uint32_t>(ioa)) < 0) {
            line("error " + word + ": IOA VALUE [QUALITY] of a point of the table");
            return true;
        }
        if (!(in >> quality))
            quality = 0;
        setAndSend(para_app, indexOf(para_app, static_cast<uint32_t>(ioa)), value, static_cast<uint8_t>(quality),
            word == "set");
    } else if (word == "burst") {
        long n = 0;
        std::string nText;
        in >> nText;
        if (!number(nText.c_str(), 1, 100000, &n)) {
            line("error burst: N, 1..100000");
            return true;
        }
        const int index = indexOf(para_app, 1002);
        for (long i = 0; i < n; ++i) {
            double v;
            {
                std::lock_guard<std::mutex> lock(para_app.mutex);
                v = para_app.values[static_cast<size_t>(index)] + 1;
            }
            setAndSend(para_app, index, v, 0, true);
        }
    } else {
        line("error unknown command: " + word);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    ServerConfig config;
    long changeEveryMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](long para_min, long para_max, long* para_out) {
            return i + 1 < argc && number(argv[++i], para_min, para_max, para_out);
        };
        long v = 0;
        if (a == "--require-select") {
            config.requireSelect = true;
        } else if (i + 1 >= argc) {
            return usage(("missing value or unknown option " + a).c_str());
        } else if (a == "--listen") {
            config.listen.push_back(argv[++i]);
        } else if (a == "--allow") {
            config.allow.push_back(argv[++i]);
        } else if (a == "--command-allow") {
            config.commandAllow.push_back(argv[++i]);
        } else if (a == "--group") {
            std::vector<std::string> nets;
            std::istringstream in(argv[++i]);
            std::string n;
            while (std::getline(in, n, ','))
                nets.push_back(n);
            config.groups.push_back(nets);
        } else if (a == "--port" && value(0, 65535, &v)) {
            config.port = static_cast<uint16_t>(v);
        } else if (a == "--ca" && value(1, 65534, &v)) {
            config.commonAddress = static_cast<uint16_t>(v);
        } else if (a == "--k" && value(1, 32767, &v)) {
            config.session.k = static_cast<uint16_t>(v);
        } else if (a == "--w" && value(1, 32767, &v)) {
            config.session.w = static_cast<uint16_t>(v);
        } else if (a == "--t0" && value(1, 255, &v)) {
            config.session.t0Ms = static_cast<uint32_t>(v * 1000);
        } else if (a == "--t1" && value(1, 255, &v)) {
            config.session.t1Ms = static_cast<uint32_t>(v * 1000);
        } else if (a == "--t2" && value(1, 255, &v)) {
            config.session.t2Ms = static_cast<uint32_t>(v * 1000);
        } else if (a == "--t3" && value(1, 255, &v)) {
            config.session.t3Ms = static_cast<uint32_t>(v * 1000);
        } else if (a == "--buffer" && value(1, 1000000, &v)) {
            config.eventBuffer = static_cast<size_t>(v);
        } else if (a == "--max-connections" && value(1, 1024, &v)) {
            config.maxConnections = static_cast<int>(v);
        } else if (a == "--max-per-address" && value(1, 1024, &v)) {
            config.maxConnectionsPerAddress = static_cast<int>(v);
        } else if (a == "--select-timeout" && value(1, 3600000, &v)) {
            config.selectTimeoutMs = static_cast<uint32_t>(v);
        } else if (a == "--max-command-age" && value(0, 86400000, &v)) {
            config.maxCommandAgeMs = static_cast<uint32_t>(v);
        } else if (a == "--change-every" && value(0, 3600000, &v)) {
            changeEveryMs = v;
        } else {
            return usage(("bad value for " + a).c_str());
        }
    }
    if (config.listen.empty())
        config.listen.push_back("127.0.0.1:0");

    App app;
    for (uint32_t i = 0; i < 8; ++i)
        app.points.push_back({ 1001 + i, PointKind::MeasuredFloat, 0x0001 });
    for (uint32_t i = 0; i < 4; ++i)
        app.points.push_back({ 2001 + i, PointKind::SinglePoint, 0x0002 });
    app.points.push_back({ 3001, PointKind::DoublePoint, 0x0002 });
    app.points.push_back({ 3002, PointKind::DoublePoint, 0x0004 });
    config.points = app.points;

    std::string error;
    std::unique_ptr<Server> server = Server::create(config, &error);
    if (!server) {
        fprintf(stderr, "iec104_serve: %s\n", error.c_str());
        return 1;
    }
    app.server = server.get();
    const int64_t start = clockRealtimeMs();
    app.values.resize(app.points.size());
    for (size_t i = 0; i < app.points.size(); ++i) {
        double v = 100.0 + static_cast<double>(i);
        if (app.points[i].kind == PointKind::SinglePoint)
            v = (i % 2) ? 1 : 0;
        else if (app.points[i].kind == PointKind::DoublePoint)
            v = app.points[i].ioa == 3001 ? kDpiOn : kDpiOff;
        app.values[i] = v;
        server->setValue(i, v, 0, start);
    }
    server->setCommandHandler(onCommand, &app);
    server->setEventHandler(onEvent, &app);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int sigFd = signalfd(-1, &set, SFD_CLOEXEC);

    if (server->start(&error) < 0) {
        fprintf(stderr, "iec104_serve: %s\n", error.c_str());
        return 1;
    }
    for (size_t i = 0; i < config.listen.size(); ++i) {
        std::string addr = config.listen[i];
        const size_t cut = addr[0] == '[' ? addr.find(']') + 1
                                          : (addr.find(':') == addr.rfind(':') ? addr.find(':') : std::string::npos);
        if (cut != std::string::npos && cut < addr.size())
            addr = addr.substr(0, cut);
        line("listening " + std::to_string(i) + " " + addr + " " + std::to_string(server->boundPort(i)));
    }
    line("ready");

    std::string pendingInput;
    int64_t nextChange = changeEveryMs > 0 ? clockMonotonicMs() + changeEveryMs : INT64_MAX;
    bool stdinOpen = true;
    for (;;) {
        const int64_t now = clockMonotonicMs();
        int64_t due = nextChange;
        {
            std::lock_guard<std::mutex> lock(app.mutex);
            for (auto it = app.completions.begin(); it != app.completions.end();) {
                if (it->first <= now) {
                    server->completeCommand(it->second);
                    it = app.completions.erase(it);
                } else {
                    due = std::min(due, it->first);
                    ++it;
                }
            }
        }
        if (now >= nextChange) {
            const int index = indexOf(app, 1003);
            double v;
            {
                std::lock_guard<std::mutex> lock(app.mutex);
                v = app.values[static_cast<size_t>(index)] + 0.5;
            }
            setAndSend(app, index, v, 0, true);
            nextChange = now + changeEveryMs;
            due = std::min(due, nextChange);
        }
        const int timeout
            = due == INT64_MAX ? 200 : static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(due - now, 200)));
        pollfd pfd[2] = { { sigFd, POLLIN, 0 }, { stdinOpen ? 0 : -1, POLLIN, 0 } };
        if (poll(pfd, 2, timeout) < 0 && errno != EINTR)
            break;
        if (pfd[0].revents & POLLIN)
            break;
        if (pfd[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false; // end of input: keep serving until SIGTERM
                continue;
            }
            pendingInput.append(buf, static_cast<size_t>(n));
            size_t nl;
            bool quit = false;
            while ((nl = pendingInput.find('\n')) != std::string::npos) {
                const std::string l = pendingInput.substr(0, nl);
                pendingInput.erase(0, nl + 1);
                if (!command(app, l)) {
                    quit = true;
                    break;
                }
            }
            if (quit)
                break;
        }
    }
    server->stop();
    return 0;
}
