// Readiness and the watchdog for systemd (Type=notify, WatchdogSec): the
// notify protocol written out — one AF_UNIX datagram of "NAME=value" lines
// to the socket named by $NOTIFY_SOCKET (a path, or an abstract name written
// with a leading '@') — so the program needs no library for two messages.
//
// As a consumer of the supervisor's snapshots: READY=1 once the link has
// completed its first cycle; WATCHDOG=1 every half of $WATCHDOG_USEC while
// the cycle count keeps rising (a link that stops cycling stops the pings,
// because the supervisor gets no snapshot from it, and systemd restarts the
// unit); STATUS= with the link's state when it changes; STOPPING=1 at the
// stop. Without $NOTIFY_SOCKET it does nothing.
#ifndef VEXA_HOST_SERVICE_NOTIFY_H
#define VEXA_HOST_SERVICE_NOTIFY_H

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
    char address_[128] = {0};
    int addressLength_ = 0;
    double watchdogSeconds_ = 0;
    bool ready_ = false;
    bool stopping_ = false;
    uint64_t pingedCycles_ = 0;
    int64_t pingedNs_ = 0;
    int lastState_ = -1;
};

#endif
