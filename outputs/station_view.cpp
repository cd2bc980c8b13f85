// The station view: the text of a snapshot — EAU table, CCU/PCS table, link
// health, the simulator's counts, a gateway's and a capture's — as plain
// lines for a log, and the consumer that shows it (the one-screen layout for
// a terminal is in station_screen.cpp).
#include <vexa/control_text.h>
#include <vexa/station_view.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <vector>

#include "view_text.h"
#include <vexa/device_failure.h>
#include <vexa/link_health.h>
#include <vexa/set_point.h>
#include <vexa/status_bits.h>

using namespace viewtext;

// --- the plain view --------------------------------------------------------------

std::string formatLinkHealth(const LinkSnapshot& s, const LinkRates* rates)
{
    std::string out;
    StationPicture scratch;
    const double floorMs = stationPicture(s, &scratch).floorMs;
    line(out, "LINK     cycles  p50 ms  p99 ms  max ms  min ms  floor ms  busy ms  heartbeat");
    if (s.stats.periods > 0) {
        // A percentile in the histogram's open-ended bin is shown as ">" its
        // lower edge: the histogram knows no more than that it is beyond.
        char p50[24];
        char p99[24];
        const double open_ms = ms(STAT_HISTOGRAM_OPEN_NS);
        snprintf(p50, sizeof p50, s.p50Open ? ">%.2f" : "%6.2f", s.p50Open ? open_ms : ms(s.p50Ns));
        snprintf(p99, sizeof p99, s.p99Open ? ">%.2f" : "%6.2f", s.p99Open ? open_ms : ms(s.p99Ns));
        line(out, "     %11llu  %6s  %6s  %6.2f  %6.2f  %8.2f  %7.3f  %9u", ull(s.stats.cycles), p50, p99,
            ms(s.stats.maxPeriodNs), ms(s.stats.minPeriodNs), floorMs, ms(s.stats.lastBusyNs), s.anotherHeart);
        if (s.p50Open || s.p99Open) {
            line(out, "         > percentile beyond the period histogram's last closed bin (%.1f s)", open_ms / 1000.0);
        }
    } else {
        line(out, "     %11llu  %6s  %6s  %6s  %6s  %8.2f  %7s  %9u", ull(s.stats.cycles), "-", "-", "-", "-", floorMs,
            "-", s.anotherHeart);
    }
    if (s.health.present) {
        const SnapshotHealth& h = s.health;
        line(out, "STATE    %s", stateSince(s).c_str());
        line(out, "NODES    present %llu  listed %llu  stale %llu  alarms %llu", ull(h.nodesPresent),
            ull(h.nodesListed), ull(h.nodesStale), ull(static_cast<uint64_t>(h.alarmCount) + h.alarmsDropped));
        for (int k = 0; k < h.alarmCount; k++) {
            line(out, "ALARM    %s", alarmText(h.alarms[k]).c_str());
        }
        if (h.alarmsDropped) {
            line(out, "ALARM    and %llu more", ull(h.alarmsDropped));
        }
    }
    if (rates && rates->valid) {
        line(out, "RATES    cycles/s  frames/s  accepted/s  rejected/s  over s");
        line(out, "         %8.1f  %8.1f  %10.1f  %10.1f  %6.2f", rates->cycles, rates->framesSent,
            rates->framesAccepted, rates->rejected, rates->seconds);
    }
    line(out, "FRAMES        sent  accepted    head  frame-no  heartbeat  length     crc");
    static const char* const kinds[STAT_FRAME_KINDS] = { "control", "management", "data" };
    static const int order[STAT_FRAME_KINDS] = { STAT_MANAGEMENT, STAT_DATA, STAT_CONTROL };
    for (int k : order) {
        const uint64_t* r = s.stats.rejected[k];
        line(out, "  %-10s %6llu  %8llu  %6llu  %8llu  %9llu  %6llu  %6llu", kinds[k], ull(s.stats.framesSent[k]),
            ull(s.stats.framesAccepted[k]), ull(r[STAT_HEAD]), ull(r[STAT_FRAME_NUMBER]), ull(r[STAT_HEARTBEAT]),
            ull(r[STAT_LENGTH]), ull(r[STAT_CRC]));
    }
    // Transfers the driver failed, by exchange; the run of failures and the
    // last errno tell a device that is gone from one that hiccuped.
    const uint64_t* x = s.stats.transferErrors;
    line(out, "TRANSFERS  failed: management %llu  data %llu  control %llu;  in a row %u;  last %s",
        (unsigned long long)x[STAT_MANAGEMENT], (unsigned long long)x[STAT_DATA], (unsigned long long)x[STAT_CONTROL],
        s.stats.transferErrorRun, transferErrnoText(s.stats.lastTransferErrno).c_str());
    if (s.sim.present) {
        const SimStats& m = s.sim.stats;
        line(out, "SIMULATOR  cycles %llu  silent reads %llu  bus resets %llu  device resets %llu  faults:%s",
            ull(m.cycles), ull(m.silentReads), ull(m.busResets), ull(m.deviceResets), simFaults(m).c_str());
    }
    // The requests/s figure: the interval's rate when there is one, else the
    // gateway's own over its last whole second.
    const bool rated = rates && rates->valid;
    const double gatewayPerSecond = rated ? rates->gatewayRequests : s.gateway.counters.requestsPerSecond;
    if (s.gateway.present) {
        const GatewayCounters& g = s.gateway.counters;
        line(out,
            "MODBUS  clients %u  requests %llu  req/s %.1f  rejected writes %llu  refused clients %llu  watchdog %s"
            "  lapses %llu",
            g.clients, ull(g.requests), gatewayPerSecond, ull(g.writesRejected), ull(g.refused), watchdog(g).c_str(),
            ull(g.watchdogLapses));
    }
    if (s.iec104.present) {
        // The IEC 104 server's block, by name (it is the part's to fill).
        auto v = [&s](const char* para_name) {
            for (int k = 0; k < s.iec104.count; k++) {
                if (strcmp(s.iec104.name[k], para_name) == 0) {
                    return ull(s.iec104.value[k]);
                }
            }
            return 0ull;
        };
        line(out,
            "IEC104  connections %llu  groups %llu (active %llu)  unacked %llu/%llu  blocked %llu  I in/out %llu/%llu"
            "  events %llu (buffered %llu, dropped %llu)  refused %llu  errors %llu  switchovers %llu",
            v("connectionsOpen"), v("groups"), v("groupsActive"), v("unackedSent"), v("unackedReceived"), v("blocked"),
            v("iFramesIn"), v("iFramesOut"), v("eventsQueued"), v("eventsBuffered"), v("eventsDropped"),
            v("refusedUnknown") + v("refusedCommands"), v("protocolErrors"), v("switchovers"));
    }
    // The supervisor's set points, once a source has them or a gateway may.
    const SnapshotSetPoints& p = s.setPoints;
    if (p.present && (s.gateway.present || p.lastSource >= 0)) {
        const StationTotals& t = p.totals;
        line(out,
            "SETPOINTS  enable %d  mode %s  station %ld kW %ld kvar (shared %ld kW %ld kvar%s)  PCS available %d/%d"
            "  measured %ld kW %ld kvar  available -%ld..%ld kW +/-%ld kvar",
            p.enable, dispatchModeName(p.mode), (long)p.stationActive, (long)p.stationReactive, (long)p.sharedActive,
            (long)p.sharedReactive, p.limited ? ", limited" : "", t.pcsAvailable, t.pcsInService,
            (long)t.measuredActive, (long)t.measuredReactive, (long)t.availableCharge, (long)t.availableDischarge,
            (long)t.availableReactive);
    }
    if (s.control.present) {
        line(out, "%s", controlViewLine(s.control).c_str());
        if (s.control.wave.any) {
            out += controlWaveTable(s.control.wave);
        }
    }
    if (s.capture.present) {
        line(out, "CAPTURE  %s", captureCounts(s.capture.counters).c_str());
    }
    const std::string failing = failingOutputs(s.outputs);
    if (!failing.empty()) {
        line(out, "OUTPUTS  failing: %s", failing.c_str());
    }
    return out;
}

std::string formatStationView(const LinkSnapshot& s, const LinkRates* rates)
{
    // The columns of the earlier view keep their places (scripts read them
    // by position); the age and the bits' names come after the status word.
    std::string out;
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    char bits[128];
    line(out, "=== vexa-link  %.1f s  PT %d  CT %d ===", s.elapsedSeconds, s.ptRatio, s.ctRatio);
    if (s.eauCount > 0) {
        line(out, "EAU    addr   Ua kV   Ub kV   Uc kV   Ut kV     f Hz      P kW    Q kvar  status   age  bits");
    }
    for (int i = 0; i < s.eauCount; i++) {
        const SnapshotEau& n = s.eau[i];
        const std::string a = age(s, n.ageCycles);
        const PictureEau& e = pic.eau[i];
        if (e.quality.stale) {
            line(out, "  %c %6u  %s, age %s", n.listed ? ' ' : '!', n.address,
                staleReason(e.quality.why, n.ageCycles).c_str(), a.c_str());
            continue;
        }
        const sEAUAI& ai = n.record.recvFromAi;
        const EauValues v = eauValues(e);
        line(out, "  %c %6u  %6.3f  %6.3f  %6.3f  %6.3f  %7.3f  %8.1f  %8.1f  0x%04x  %4s  %s", n.listed ? ' ' : '!',
            n.address, v.ua, v.ub, v.uc, v.ut, v.f, v.p, v.q, ai.status.value, a.c_str(),
            formatEauStatus(ai.status.value, false, ",", bits, sizeof bits));
    }
    if (s.ccuCount > 0) {
        line(out,
            "CCU    addr pcs  set kW set kvar   rb kW  rb kvar     P kW   Q kvar  chg %%  dis %%  status   age  bits");
    }
    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        const sCCU& c = n.record;
        const std::string a = age(s, n.ageCycles);
        const PictureQuality& q = pic.ccu[j].quality;
        if (q.stale) {
            line(out, "  %c %6u  %s, age %s", n.listed ? ' ' : '!', n.address, staleReason(q.why, n.ageCycles).c_str(),
                a.c_str());
            continue;
        }
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            const sPCSAO& sp = c.sendToAo.pcs[k];
            const sPCSAO& rb = c.recvFromAo.pcs[k];
            const sPCSAI& ai = c.recvFromAi.pcs[k];
            const std::string head = k == 0 ? text("  %c %6u", n.listed ? ' ' : '!', n.address) : text("%10s", "");
            const PcsSlotState st = pcsSlotState(c, k);
            if (st != PCS_SLOT_ENABLED) {
                line(out, "%s %3d  %s", head.c_str(), k, pcsSlotStateName(st));
                continue;
            }
            // The age is the CCU's, on each of its rows.
            line(out, "%s %3d  %6d  %7d  %6d  %7d  %7d  %7d  %5u  %5u  0x%04x  %4s  %s", head.c_str(), k,
                sp.active_power_settings, sp.reactive_power_settings, rb.active_power_settings,
                rb.reactive_power_settings, ai.active_power, ai.reactive_power, ai.max_chargable_power,
                ai.max_dischargable_power, ai.status, a.c_str(),
                formatPcsStatus(ai.status, false, ",", bits, sizeof bits));
        }
    }
    out += formatLinkHealth(s, rates);
    return out;
}

// --- the consumer ----------------------------------------------------------------

bool viewIsTerminal(FILE* out)
{
    if (!isatty(fileno(out))) {
        return false;
    }
    const char* term = getenv("TERM");
    return !(term && strcmp(term, "dumb") == 0);
}

StationView::StationView(FILE* para_out, bool para_terminal)
    : out_(para_out ? para_out : stderr)
    , terminal_(para_terminal)
{
}

StationView::~StationView()
{
    stopKeys();
    delete last_;
}

void StationView::screenSize(int* columns, int* rows) const
{
    *columns = VIEW_DEFAULT_COLUMNS;
    *rows = VIEW_DEFAULT_ROWS;
    winsize ws;
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *columns = ws.ws_col;
        *rows = ws.ws_row;
    }
}

// Cursor home, each line cleared to its end, the rest of the screen cleared:
// the screen is overwritten in place and nothing scrolls.
void StationView::redraw(const std::string& screen)
{
    std::string out = drawn_ ? "\x1b[H" : "\x1b[H\x1b[J";
    size_t at = 0;
    while (at < screen.size()) {
        const size_t nl = screen.find('\n', at);
        const size_t end = nl == std::string::npos ? screen.size() : nl;
        out.append(screen, at, end - at);
        out += "\x1b[K";
        if (nl == std::string::npos) {
            break;
        }
        out += '\n';
        at = nl + 1;
    }
    out += "\x1b[J";
    fputs(out.c_str(), out_);
    fflush(out_);
    drawn_ = true;
}

void StationView::show(const LinkSnapshot& s)
{
    const LinkRates& r = rates_.update(s);
    if (!terminal_) {
        const std::string t = formatStationView(s, &r);
        fputs(t.c_str(), out_);
        fputc('\n', out_);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (last_) {
        *last_ = s; // for the keys' redraws until the next refresh
        lastRates_ = r;
        haveLast_ = true;
    }
    // The pages turn at each refresh unless held; a page a key chose is
    // shown once more first.
    if (!held_ && !paged_ && drawn_) {
        page_ = (page_ + 1) % pages_;
    }
    paged_ = false;
    drawScreen(s, r);
}

void StationView::drawScreen(const LinkSnapshot& s, const LinkRates& r)
{
    int columns, rows, pages = 1;
    screenSize(&columns, &rows);
    // One row short of the screen: the last line's newline must not scroll.
    const std::string screen = formatScreenView(s, r, columns, rows - 1, page_, &pages, &messages_, held_);
    pages_ = pages;
    page_ = ((page_ % pages) + pages) % pages;
    redraw(screen);
}

void StationView::redrawLast()
{
    if (haveLast_ && terminal_) {
        drawScreen(*last_, lastRates_);
    }
}

void StationView::key(unsigned char c)
{
    std::lock_guard<std::mutex> hold(lock_);
    // PgUp is ESC [ 5 ~, PgDn ESC [ 6 ~; any other sequence is let go.
    if (escape_ == 1) {
        escape_ = c == '[' ? 2 : 0;
        return;
    }
    if (escape_ == 2) {
        escapeDigit_ = c;
        escape_ = c >= '0' && c <= '9' ? 3 : 0;
        return;
    }
    int target = -1;
    if (escape_ == 3) {
        escape_ = 0;
        if (c != '~' || (escapeDigit_ != '5' && escapeDigit_ != '6')) {
            return;
        }
        target = escapeDigit_ == '6' ? page_ + 1 : page_ - 1;
    } else if (c == 0x1b) {
        escape_ = 1;
        return;
    } else if (c == ' ' || c == 'f') {
        target = page_ + 1;
    } else if (c == 'b') {
        target = page_ - 1;
    } else if (c >= '1' && c <= '9') {
        target = std::min(c - '1', pages_ - 1);
    } else if (c == 'g') {
        target = 0;
    } else if (c == 'G') {
        target = pages_ - 1;
    } else if (c == 'h' || c == 'p') {
        held_ = !held_;
        redrawLast();
        return;
    } else if (c == 'q') {
        if (supervisor_) {
            supervisor_->requestStop(STOP_QUIT);
        }
        return;
    } else {
        return;
    }
    page_ = ((target % pages_) + pages_) % pages_;
    paged_ = true;
    redrawLast();
}

void StationView::showFinal(const LinkSnapshot& s, const std::string& headline, bool withView)
{
    const LinkRates& r = rates_.update(s);
    if (!terminal_ || !withView) {
        const std::string t = withView ? formatStationView(s, &r) : formatLinkHealth(s, &r);
        fprintf(out_, "%s\n%s", headline.c_str(), t.c_str());
        fflush(out_);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    int columns, rows;
    screenSize(&columns, &rows);
    // The screen as before, the headline below it, the prompt after that.
    std::string screen = formatScreenView(s, r, columns, rows - 2, page_, nullptr, &messages_);
    screen.append(headline, 0, static_cast<size_t>(columns));
    redraw(screen);
    fputc('\n', out_);
    fflush(out_);
}

namespace {

void stationViewConsume(void* ctx, const LinkSnapshot& snap)
{
    static_cast<StationView*>(ctx)->show(snap);
}

} // namespace

// The messages a screen keeps.
constexpr size_t VIEW_MESSAGES_MAX = 5;

void StationView::message(const std::string& line)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!terminal_ || !redrawing_) {
        fprintf(out_, "%s\n", line.c_str());
        fflush(out_);
        return;
    }
    if (messages_.size() == VIEW_MESSAGES_MAX) {
        messages_.erase(messages_.begin());
    }
    messages_.push_back(line);
}

SnapshotConsumer StationView::consumer(double every)
{
    redrawing_ = terminal_;
    SnapshotConsumer c;
    c.name = "station view";
    c.consume = stationViewConsume;
    c.context = this;
    c.everySeconds = every;
    return c;
}

// --- the keys ----------------------------------------------------------------------

namespace {

// The terminal's mode before the keys took it, for every way out.
termios g_savedMode;
int g_savedFd = -1;
std::atomic<bool> g_modeTaken { false };

void restoreAtExit()
{
    restoreViewTerminal();
}

} // namespace

void restoreViewTerminal()
{
    if (g_modeTaken.exchange(false)) {
        tcsetattr(g_savedFd, TCSANOW, &g_savedMode);
    }
}

bool viewHangupEndsRun()
{
    struct sigaction was;
    if (sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
        return false; // nohup: the caller wants the run to outlive the terminal
    }
    return isatty(STDIN_FILENO) || isatty(STDERR_FILENO);
}

int StationView::startKeys(int fd, Supervisor* supervisor, std::string* error)
{
    // Only a terminal whose foreground this program is: a job in the
    // background would be stopped (SIGTTOU) by setting the mode.
    if (!terminal_ || !isatty(fd) || tcgetpgrp(fd) != getpgrp()) {
        return 1;
    }
    termios mode;
    if (tcgetattr(fd, &mode) != 0) {
        *error = std::string("the view's keys: tcgetattr: ") + strerror(errno);
        return -1;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        *error = std::string("the view's keys: eventfd: ") + strerror(errno);
        return -1;
    }
    g_savedMode = mode;
    g_savedFd = fd;
    static bool registered = false;
    if (!registered) {
        atexit(restoreAtExit);
        registered = true;
    }
    // cbreak: a key at a time, not echoed; ^C still raises SIGINT.
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        *error = std::string("the view's keys: tcsetattr: ") + strerror(errno);
        close(stopFd_);
        stopFd_ = -1;
        return -1;
    }
    g_modeTaken.store(true);
    last_ = new LinkSnapshot;
    keyFd_ = fd;
    supervisor_ = supervisor;
    keys_ = std::thread([this] { keyLoop(); });
    return 1;
}

void StationView::keyLoop()
{
    for (;;) {
        pollfd fds[2] = { { keyFd_, POLLIN, 0 }, { stopFd_, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            unsigned char buf[32];
            const ssize_t n = read(keyFd_, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                // The terminal hung up (read gives 0 or EIO): the run ends as
                // for its SIGHUP, which the shell may not have passed on.
                std::lock_guard<std::mutex> hold(lock_);
                if (supervisor_) {
                    supervisor_->requestStop(STOP_HANGUP);
                }
                return;
            }
            for (ssize_t i = 0; i < n; i++) {
                key(buf[i]);
            }
        }
    }
}

void StationView::stopKeys()
{
    if (keys_.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) < 0) {
            // an eventfd's write fails only when its counter is full: woken anyway
        }
        keys_.join();
    }
    if (stopFd_ >= 0) {
        close(stopFd_);
        stopFd_ = -1;
    }
    restoreViewTerminal();
}
