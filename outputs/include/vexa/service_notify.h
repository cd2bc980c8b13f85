// Readiness and the watchdog for systemd (Type=notify, WatchdogSec): the
// notify protocol written out — one AF_UNIX datagram of "NAME=value" lines
// to the socket named by $NOTIFY_SOCKET (a path, or an abstract name written
// with a leading '@') — so the program needs no library for two messages.
//
// As a consumer of the supervisor's snapshots, formatting the station state:
// READY=1 once the link is up (its first accepted data reply), so that a link
// that never comes up is caught by TimeoutStartSec; WATCHDOG=1 every half of
// $WATCHDOG_USEC while cycles complete (the cycle count advanced since the
// last ping) — it tells that the process, its cycle thread and the
// supervisor's loop are alive, not that the link is up: a down link is told
// by STATUS= and ended by --down-exit (exit status 3); STATUS= with the
// one-line state ("link up; 5 of 5 nodes present; no alarm") whenever it
// changes; STOPPING=1 at the stop. Without $NOTIFY_SOCKET it does nothing.
#ifndef VEXA_OUTPUTS_SERVICE_NOTIFY_H
#define VEXA_OUTPUTS_SERVICE_NOTIFY_H

#include <stdint.h>

#include <vexa/snapshot.h>
#include <vexa/supervisor.h>

class ServiceNotify {
public:
    // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID (the watchdog is
    // this process's only when the pid is not someone else's).
    ServiceNotify();
    ~ServiceNotify();
    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;

    bool active() const { return fd_ >= 0; }
    double watchdogSeconds() const { return watchdogSeconds_; }

    // One datagram; 1, or -1 (no socket, or the send failed).
    int send(const char* para_message);

    void consume(const LinkSnapshot& para_snap);
    SnapshotConsumer consumer();

private:
    int fd_ = -1;
    char address_[128] = { 0 };
    int addressLength_ = 0;
    double watchdogSeconds_ = 0;
    bool ready_ = false;
    bool stopping_ = false;
    uint64_t pingedCycles_ = 0;
    int64_t pingedNs_ = 0;
    char lastStatus_[200] = { 0 };
};

#endif
