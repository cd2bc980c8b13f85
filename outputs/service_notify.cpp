// The notify datagrams and when they are sent.
#include <vexa/service_notify.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vexa/link_health.h>

namespace {

void consumeNotify(void* para_ctx, const LinkSnapshot& para_snap)
{
    static_cast<ServiceNotify*>(para_ctx)->consume(para_snap);
}

} // namespace

ServiceNotify::ServiceNotify()
{
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@') || name[1] == '\0') {
        return;
    }
    sockaddr_un sa;
    const size_t len = strlen(name);
    if (len >= sizeof sa.sun_path) {
        return;
    }
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, name, len);
    if (name[0] == '@') {
        sa.sun_path[0] = '\0'; // an abstract name: no trailing NUL counted
    }
    static_assert(sizeof sa <= sizeof address_, "room for the socket address");
    memcpy(address_, &sa, sizeof sa);
    addressLength_ = static_cast<int>(offsetof(sockaddr_un, sun_path) + len);
    // Never blocking: a manager slow to read loses a ping, the link loses
    // nothing.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    if (usec && (!pid || atol(pid) == static_cast<long>(getpid()))) {
        const double us = strtod(usec, nullptr);
        watchdogSeconds_ = us > 0 ? us / 1e6 : 0;
    }
}

ServiceNotify::~ServiceNotify()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int ServiceNotify::send(const char* para_message)
{
    if (fd_ < 0) {
        return -1;
    }
    const ssize_t n = sendto(fd_, para_message, strlen(para_message), MSG_NOSIGNAL | MSG_DONTWAIT,
        reinterpret_cast<const sockaddr*>(address_), static_cast<socklen_t>(addressLength_));
    return n < 0 ? -1 : 1;
}

void ServiceNotify::consume(const LinkSnapshot& para_snap)
{
    if (fd_ < 0) {
        return;
    }
    char msg[200];
    if (para_snap.final) {
        if (!stopping_) {
            stopping_ = true;
            send("STOPPING=1");
        }
        return;
    }
    const SnapshotHealth& h = para_snap.health;
    if (h.present) {
        // The one-line state: link state, station nodes present of the
        // station's, active alarms; sent when it changes.
        const int nodes = para_snap.eauCount + para_snap.ccuCount;
        StationPicture scratch;
        const uint64_t alarms = stationPicture(para_snap, &scratch).alarms.total;
        if (h.alarmCount) {
            // The first found: the line keeps its words (the picture's
            // newest is the other outputs' headline).
            snprintf(msg, sizeof msg, "STATUS=link %s; %llu of %d nodes present; %llu alarm%s active, the first: %s",
                linkStateName(h.state), (unsigned long long)h.nodesPresent, nodes, (unsigned long long)alarms,
                alarms == 1 ? "" : "s", alarmWhatName(h.alarms[0].what));
        } else {
            snprintf(msg, sizeof msg, "STATUS=link %s; %llu of %d nodes present; no alarm", linkStateName(h.state),
                (unsigned long long)h.nodesPresent, nodes);
        }
        if (strcmp(msg, lastStatus_) != 0) {
            snprintf(lastStatus_, sizeof lastStatus_, "%s", msg);
            send(msg);
        }
    }
    // Ready once the link is up: its first accepted data reply. A link that
    // never comes up never says so, and systemd's TimeoutStartSec ends it.
    StationPicture scratch;
    const bool up = stationPicture(para_snap, &scratch).carriesData;
    if (!ready_ && up) {
        ready_ = true;
        pingedCycles_ = para_snap.cycles;
        pingedNs_ = para_snap.monotonicNs;
        send("READY=1");
        return;
    }
    // Half the watchdog interval between two pings, and only for progress.
    if (ready_ && watchdogSeconds_ > 0 && para_snap.cycles > pingedCycles_
        && static_cast<double>(para_snap.monotonicNs - pingedNs_) / 1e9 >= watchdogSeconds_ / 2) {
        pingedCycles_ = para_snap.cycles;
        pingedNs_ = para_snap.monotonicNs;
        send("WATCHDOG=1");
    }
}

SnapshotConsumer ServiceNotify::consumer()
{
    SnapshotConsumer c;
    c.name = "notify";
    c.consume = consumeNotify;
    c.context = this;
    c.everyCycles = 1;
    c.minSeconds = 0.01;
    c.atStop = true;
    return c;
}
