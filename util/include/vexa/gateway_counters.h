// What the Modbus gateway counts: a plain record, apart from the server so
// that the state layer's snapshot can carry it whole whether or not the
// server is built (it needs libmodbus; this header does not), and without
// the gateway's library.
#ifndef VEXA_UTIL_GATEWAY_COUNTERS_H
#define VEXA_UTIL_GATEWAY_COUNTERS_H

#include <stdint.h>

// Watchdog state register values (docs/gateway.md has the state machine).
enum GatewayWatchdogState {
    GW_WATCHDOG_IDLE = 0, // nothing written through the gateway yet
    GW_WATCHDOG_ARMED = 1, // the master must write the watchdog register within each period
    GW_WATCHDOG_LAPSED = 2, // it lapsed: the station held disabled until the master writes the enable 1
};

// For the view and the status document; read from any thread.
struct GatewayCounters {
    uint32_t clients = 0; // connected now
    uint64_t connections = 0; // accepted and served
    uint64_t refused = 0; // closed at once: not on the allow list, or no slot it may take
    uint64_t requests = 0; // complete requests answered
    double requestsPerSecond = 0; // over the last whole second
    uint64_t exceptions = 0; // exception replies sent
    uint64_t writesAccepted = 0;
    uint64_t writesRejected = 0; // refused: map, read-only, limits, permission, busy, link not up
    uint64_t writesLinkDown = 0; // of them: set points refused while the link was not up (exception 4)
    uint64_t protocolErrors = 0; // clients closed for a malformed frame
    uint64_t idleClosed = 0; // clients closed: no whole request for the idle time-out
    uint64_t deadlineClosed = 0; // clients closed: a request not whole within its deadline
    uint64_t evicted = 0; // clients closed, idlest first, to admit a new one
    int watchdogState = GW_WATCHDOG_IDLE;
    uint64_t watchdogLapses = 0;
    double watchdogSecondsLeft = 0; // until the lapse, while armed (0 otherwise)
    uint32_t watchdogMs = 0; // the period in force
    int stationEnable = 0; // the station_enable holding register (what the master wrote)
};

#endif
