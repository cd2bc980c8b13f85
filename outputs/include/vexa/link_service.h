// What makes vexa-link a station service, gathered for the wiring: the event
// log, the diagnostics file or flight recorder, the link-health extra, the
// systemd notifications, SIGHUP's reopening of the logs, and the exit status
// that tells whether the link was up at the end. Each piece lives in a file of
// its own; this only puts them together in the order they must be set up.
#ifndef VEXA_OUTPUTS_LINK_SERVICE_H
#define VEXA_OUTPUTS_LINK_SERVICE_H

#include <stdint.h>

#include <vexa/diagnostics_log.h>
#include <vexa/event_log.h>
#include <vexa/link_health.h>
#include <vexa/output_health.h>
#include <vexa/service_notify.h>
#include <vexa/supervisor.h>

// The exit status of a run whose link was down, or never came up, at the end,
// or that --down-exit ended.
constexpr int EXIT_LINK_DOWN = 3;

struct LinkServiceOptions {
    const char* events = nullptr; // --events FILE (null: standard error)
    const char* diagnostics = nullptr; // --diagnostics FILE
    uint64_t ringCycles = 0; // --diagnostics-ring CYCLES (0: none)
    uint64_t stationNodes = 0; // EAUs and CCUs, for the recorder's memory limit
    uint64_t downAfterCycles = HEALTH_DOWN_AFTER_DEFAULT; // --down-after
    double downResetSeconds = 0; // --down-reset S (0: none)
    double downExitSeconds = 0; // --down-exit S (0: never)
    bool eventsJson = false; // --events-format json
    double slowCycleFactor = 0; // --slow-cycle (0: off)
    uint64_t minNodes = 1; // --min-nodes
    double diagnosticsBudgetMb = RECORDER_BUDGET_MB_DEFAULT; // --diagnostics-budget (0: none)
};

class LinkService {
public:
    explicit LinkService(const LinkServiceOptions& para_options);

    // Opens the files (before the supervisor is made): 1, or -1 with the
    // one-line reason in lastError().
    int open();
    const char* lastError() const { return error_; }

    // Into the supervisor's configuration: the health extra in the first
    // free slot, the reset report, the SIGHUP hook. 1, or -1 when no extra
    // slot is free.
    int configure(SupervisorConfig* para_config);
    // The consumers (events, notify), once the supervisor exists.
    void addConsumers(Supervisor* para_supervisor);
    // The flight recorder on stdout, just before the link starts (needs it).
    int startRecorder(Transmit* para_link);

    // After the stop, with the final snapshot and the stop's name: a last
    // event for the stop, the events written out (within a bound), and 0
    // when the link was up, EXIT_LINK_DOWN otherwise; para_why gets the
    // reason then ("" when up). Then finishOutputs, from the outputs as
    // they ended: -1 when one lost anything (each told on standard error).
    int finish(const LinkSnapshot& para_final, const char* para_stop, char* para_why, int para_size);

    int finishOutputs();
    // After finish: the events written out again (what was raised since),
    // and the final snapshot brought up to date with what the writers'
    // drains changed: the outputs as they are now, the events raised.
    void settle(LinkSnapshot* para_final);
    // The first event of the run: which build, on which station.
    void started(const char* para_line);

    void reopen();
    // The outputs' board (output_health.h): the events, the diagnostics
    // file's reopening and the recorder's dumps are on it; the program's
    // other outputs add theirs before the run. Its extra goes in with
    // configure().
    OutputBoard* outputs() { return &board_; }
    // The diagnostics file (its hand-over to the report's writer).
    DiagnosticsLog* diagnostics() { return &diagnostics_; }
    // The event log, for the program's other parts to raise events in.
    EventLog* eventLog() { return &events_; }
    // Link health (the control socket's dumps, the bus resets' count).
    LinkHealth* health() { return &health_; }
    // Event lines meant for standard error go to para_fn instead (see
    // EventLog::setLineSink).
    void setEventLineSink(void (*para_fn)(void* para_ctx, const char* para_line), void* para_ctx)
    {
        events_.setLineSink(para_fn, para_ctx);
    }

private:
    LinkServiceOptions opt_;
    char error_[240] = { 0 };
    EventLog events_;
    DiagnosticsLog diagnostics_;
    LinkHealth health_;
    OutputBoard board_;
    ServiceNotify notify_;
    Transmit* link_ = nullptr;
};

#endif
