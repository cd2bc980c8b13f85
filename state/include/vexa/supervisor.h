// The supervisor: the one host thread that takes the link.
//
// Everything the host does to a running link goes through it, between two
// cycles, while it holds the link (Transmit::transmitMutexLock): the marks
// (stop after cycle N, reset after cycle N), the reset itself, set-point
// requests, the snapshots its consumers read, the first-cycle watchdog and the
// stop on SIGINT / SIGTERM, and SIGHUP (reopen the logs, or, with
// hangupStops, stop). Without the link, from the numbers the engine
// publishes, it watches for a device that is gone (transfers failing with an
// errno that means so, or failing too many times in a row) and for a cycle
// that does not end (a transfer that never returns), and stops for either;
// it never waits for the link longer than a short slice without looking. No other host thread takes the link; other
// threads hand it work (writes, a stop) and get copies (snapshots).
//
// Use, from the thread that will supervise (the program's main thread):
//
//   Supervisor sup(config);   // before Transmit::run(): blocks SIGINT/SIGTERM,
//                             // which the cycle thread inherits
//   sup.addConsumer(view);    // any number, before run()
//   link->run();
//   SupervisorStop why = sup.run();   // returns holding the link (see run)
//   const LinkSnapshot& last = sup.lastSnapshot();
//
// Consumers. A SnapshotConsumer is a function pointer and a context (no
// virtual functions). Each is called on the supervisor thread, outside the
// link's mutex, with a copy taken at a cycle boundary; a slow consumer delays
// the next snapshot, never a cycle. A consumer asks for snapshots every
// everySeconds (the view at --summary S), or every everyCycles completed
// cycles but not more often than minSeconds (a gateway: everyCycles 1,
// minSeconds 0.05, every boundary it can get up to 20 a second), or both
// (whichever comes first). atStop: also called with the final snapshot
// (LinkSnapshot::final set) once the link is stopped. A snapshot due for
// several consumers is taken once and handed to each in registration order.
//
// Set points (set_point.h). Any thread (the gateway's, the program's main
// thread before run()) fills a SetPointRequest and hands it over with
// submit(); the supervisor takes every queued request at the next cycle
// boundary after the first cycle, under the link, and judges it by the one
// acceptance rule (set_point_rule.h) from a picture of that moment: the link's
// state and each CCU's quality from the last snapshot, each PCS's limits from
// the CCU record as it is then (setPointLimit with the station file's
// ratings). A request is applied whole, all its set points at that one
// boundary, or not at all: the first rule it fails is named (refusal,
// badIndex, badLimit). The request is
// then completed: `result` becomes 1 (applied) or -1 (refused, or the
// supervisor stopped), the optional callback runs on the supervisor thread,
// and waitWrite() returns. The queue holds WRITE_QUEUE_MAX requests; submit()
// returns -1 at once when it is full. The submitter owns the request and
// keeps it alive until it is completed. Holding the link for a request costs
// only the check and the copy of its values into the records.
//
// The set-point state (SetPointState): what every source asked for, per PCS,
// the station enable, the dispatch mode and the station set point, held here
// and nowhere else. A request applied merges into it; the records' set points
// are then computed from it, at the same boundary: with the enable 0 every PCS
// in service (and every PCS a source set) is sent 0, whatever the source;
// with 1, in per-PCS mode each PCS a source set is sent its set point (within
// the limits it reports then) and every other in service 0, in station mode every PCS in service is sent
// its share of the station set point (dispatch.h), 0 when it is not
// available. In station mode the share is redone at every snapshot, so a PCS
// that faults, goes stale or returns is taken out or back in then. The
// station set point's P and Q are merged each on its own: a request that
// sets one leaves the other as it was. Every snapshot carries
// the state, the shares' sums and the station's totals (LinkSnapshot::setPoints).
//
// Nothing here allocates after construction; consumers may.
#ifndef VEXA_STATE_SUPERVISOR_H
#define VEXA_STATE_SUPERVISOR_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <vexa/ECatMain.h>
#include <vexa/Transmit.h>
#include <vexa/dispatch.h>
#include <vexa/set_point.h>
#include <vexa/set_point_rule.h>
#include <vexa/snapshot.h>

struct SnapshotConsumer {
    const char* name = "";
    void (*consume)(void* para_ctx, const LinkSnapshot& para_snap) = nullptr;
    void* context = nullptr;
    double everySeconds = 0; // > 0: a snapshot every so many seconds
    uint64_t everyCycles = 0; // > 0: a snapshot every so many completed cycles ...
    double minSeconds = 0; // ... but not more often than this
    bool atStop = false; // also the final snapshot
};

// Fills in what the supervisor cannot know (the simulator's counters, the
// link's health, a gateway's counters), in the order given. `fill` runs under
// the link, right after the copy: for what the cycle writes (a component's
// counters); it must be quick and must not take the link. `derive` runs once
// the link is let go (at the stop, still holding it for good), before the
// percentiles and the consumers: for work that reads only the copy (the
// station state), so that it does not lengthen the cycle waiting for the
// link. Either may be null; an entry with neither is unused.
struct SnapshotExtra {
    void (*fill)(void* para_ctx, LinkSnapshot* para_snap) = nullptr;
    void* context = nullptr;
    void (*derive)(void* para_ctx, LinkSnapshot* para_snap) = nullptr;

    bool used() const { return fill || derive; }
};

// Told after a reset command has been exchanged (outside the link): the
// --reset mark's, and the device resets link health asks for while the link
// is down (HEALTH_ASK_RESET).
struct ResetReport {
    void (*report)(
        void* para_ctx, ControlMode para_sent, uint64_t para_after_cycle, bool para_accepted, ControlMode para_reply)
        = nullptr;
    void* context = nullptr;
    // A reset asked for by hand (requestReset), with who asked.
    void (*asked)(void* para_ctx, ControlMode para_sent, uint64_t para_after_cycle, bool para_accepted,
        ControlMode para_reply, const char* para_source)
        = nullptr;
};

// Told, under the link, each time the records' set points are computed from
// the set-point state (a request applied, or the station share redone): the
// set points just written, per PCS (ccu * CCU_PCS_NUMBER + pcs), and which
// of them were written (the rest left as they were). The control step takes
// them as its bases: it keeps them and writes base plus response into the
// records every cycle, so that a new base reaches the wire at the next
// cycle and no response is taken for a base.
struct BaseSink {
    void (*bases)(void* para_ctx, const int16_t* para_active, const int16_t* para_reactive, const uint8_t* para_written,
        int para_count)
        = nullptr;
    void* context = nullptr;
};

// The control step's commands (SET_CONTROL_FUNCTIONS, SET_CONTROL_WAVE) of a
// request the acceptance rule took, under the link, before anything of it
// is applied: 1 when carried out, or -1 with the reason in para_why (a
// static text: a wave test refused), and then nothing of the request is.
// Without one such a request is refused (SET_REFUSED_NO_CONTROL).
struct CommandSink {
    int (*apply)(void* para_ctx, const SetPointRequest& para_req, const char** para_why) = nullptr;
    void* context = nullptr;
};

// A reset asked for through requestReset, once carried out.
struct ResetOutcome {
    uint64_t afterCycle = 0;
    bool accepted = false; // the reply passed its checks
    ControlMode reply = ErrorRetain;
};
constexpr int RESET_SOURCE_MAX = 96;

// Told on SIGHUP (logrotate's signal): reopen the log files. Supervisor
// thread, outside the link. Without one, SIGHUP is ignored.
struct ReopenHook {
    void (*reopen)(void* para_ctx) = nullptr;
    void* context = nullptr;
};

// Requests waiting for a cycle boundary.
constexpr int WRITE_QUEUE_MAX = 16;

// Room for every component's extra: the link's health and the outputs'
// board, the simulator, the capture, the gateway, the Sparkplug node, and
// as many again to come.
constexpr int SUPERVISOR_EXTRAS_MAX = 16;

enum SupervisorStop {
    STOP_CYCLES = 0, // the cycles asked for are done
    STOP_TIME, // the seconds asked for are up
    STOP_SIGINT,
    STOP_SIGTERM,
    STOP_REQUESTED, // requestStop()
    STOP_NO_CYCLE, // the link has not completed a cycle in firstCycleSeconds
    STOP_DEVICE_GONE, // the transfers say the device is gone (deviceGoneErrno, transferErrorLimit)
    STOP_STALLED, // a cycle has not ended in stallSeconds
    STOP_HANGUP, // SIGHUP with hangupStops: the controlling terminal is gone
    STOP_QUIT, // requestStop(STOP_QUIT): the view's quit key
    STOP_LINK_DOWN, // link health asked for it (HEALTH_ASK_EXIT): down too long
};

// The words vexa-link prints for a stop: "cycles done", "time is up",
// "SIGINT", "SIGTERM", "stopped", "no cycle", "device gone", "stalled",
// "hang-up", "quit", "link down".
const char* supervisorStopName(SupervisorStop para_stop);

// Whether a failed transfer's errno means the device is gone for good:
// ENOTCONN (the stand-in's connection lost), ENODEV, ESHUTDOWN (a spidev node
// whose controller or device has been removed).
bool deviceGoneErrno(int para_errno);

struct SupervisorConfig {
    Transmit* link = nullptr;
    ECatMain* station = nullptr;
    uint64_t stopAfterCycles = 0; // 0: no cycle mark
    double stopAfterSeconds = 0; // <= 0: no time limit
    ControlMode resetMode = ErrorRetain; // DeviceReset or ECATReset to send one
    uint64_t resetAfterCycles = 0; // with resetMode: the cycle it follows
    double firstCycleSeconds = 5.0; // the watchdog: a link that has not cycled by then is not running
    // After the first cycle: a cycle that has not ended this long after it
    // began (while the supervisor did not hold the link) has stalled; <= 0: not watched.
    double stallSeconds = 2.0;
    // Failed transfers in a row that end the run whatever their errno; 0: only
    // the errnos of deviceGoneErrno do.
    uint32_t transferErrorLimit = 100;
    SnapshotExtra extra[SUPERVISOR_EXTRAS_MAX]; // unused entries have neither function
    ResetReport reset;
    ReopenHook reopen;
    BaseSink bases;
    CommandSink commands;
    // The station enable the run starts with: 1, or 0 when a source that
    // enables the station (a Modbus master) is to decide.
    int stationEnable = 1;
    // SIGHUP ends the run (STOP_HANGUP) instead of reopening the logs: for a
    // program on a terminal, whose hang-up means nobody is watching any more.
    bool hangupStops = false;
    // Every boundary to the consumers that ask for every one (everyCycles 1),
    // their minSeconds not applied: a replay, whose cycles run as fast as the
    // engine does, so that what they see (the events' cycles, a node leaving
    // and returning in two cycles) does not depend on the speed.
    bool everyBoundary = false;
};

constexpr int SUPERVISOR_CONSUMERS_MAX = 16;

class Supervisor {
public:
    // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads
    // created later inherit the mask) and takes them through a signalfd. Call it before
    // Transmit::run(), on the thread that will call run(). ok() tells whether
    // the descriptors could be made.
    explicit Supervisor(const SupervisorConfig& para_config);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    bool ok() const;
    const char* lastError() const;

    // 1, or -1 when there are SUPERVISOR_CONSUMERS_MAX already or none given.
    // Before run().
    int addConsumer(const SnapshotConsumer& para_consumer);

    // Runs until a stop. Returns holding the link (between two cycles, after
    // the last snapshot) for every stop but STOP_NO_CYCLE and STOP_STALLED:
    // the cycle thread never runs another cycle, and the program is expected
    // to end. After those two the cycle thread may be stuck in a transfer,
    // holding the link: end the process with _exit, without waiting for it.
    SupervisorStop run();

    // Any thread, before run() too. 1 when queued; -1 when the queue is
    // full, the supervisor has stopped, or the request holds no set point or
    // too many: then result is -1 at once and no callback runs.
    int submit(SetPointRequest* para_req);
    // Any thread but the supervisor's: waits for the request's completion at
    // most para_seconds; its result (0 when still pending).
    int waitWrite(const SetPointRequest& para_req, double para_seconds);
    // Any thread: run() stops at the next boundary with para_why
    // (STOP_REQUESTED, STOP_QUIT, or STOP_HANGUP for a terminal that hung up).
    void requestStop(SupervisorStop para_why = STOP_REQUESTED);

    const LinkSnapshot& lastSnapshot() const;

    // Any thread: a device reset (DeviceReset) or a bus reset (ECATReset)
    // through the control exchange at the next cycle boundary after the
    // first cycle, under the link, counted and told through the reset
    // report's asked hook with para_source ("control socket, uid 0").
    // A ticket (from 1), or 0 when one is waiting already or the mode is
    // neither.
    uint64_t requestReset(ControlMode para_mode, const char* para_source);
    // Whether the reset of para_ticket was carried out (then *para_out);
    // false also when the supervisor stopped first (stopped() tells).
    bool resetDone(uint64_t para_ticket, ResetOutcome* para_out) const;
    bool stopped() const { return stopAsked_.load(); }

private:
    SupervisorStop deliverFinal(SupervisorStop para_why);
    int watch(double para_now, SupervisorStop* para_why);
    bool takeLink(SupervisorStop* para_why);
    void wake();
    void drainWake();
    bool anyWritePending();
    void takeSnapshot(double para_now, bool para_final = false);
    void deriveSnapshot();
    void applyPending(uint64_t para_done);
    void failPending();
    int apply(SetPointRequest* para_req);
    int fillPicture(bool para_from_snapshot);
    void dispatch();
    void fillSetPoints();
    void complete(SetPointRequest* para_req, int para_result);
    int waitForWork(double para_seconds);
    void recordSource(const SetPointRequest& para_req, int para_result);

    SupervisorConfig cfg_;
    SnapshotConsumer consumers_[SUPERVISOR_CONSUMERS_MAX];
    double nextAt_[SUPERVISOR_CONSUMERS_MAX]; // time-driven: next due time
    double cycleAfter_[SUPERVISOR_CONSUMERS_MAX]; // cycle-driven: not before this time
    uint64_t cycleMark_[SUPERVISOR_CONSUMERS_MAX]; // cycle-driven: due once this many are done
    bool dueNow_[SUPERVISOR_CONSUMERS_MAX];
    int consumerCount_ = 0;

    LinkSnapshot* snap_; // the one snapshot, handed to consumers by reference
    double start_ = 0;
    uint64_t watchedCycle_ = 0; // cycleRunning() as last seen ...
    double watchedSince_ = 0; // ... and since when (or since the link was let go)

    int signalFd_ = -1;
    int wakeFd_ = -1;
    char error_[160];

    mutable std::mutex queueMutex_;
    std::condition_variable completed_;
    SetPointRequest* queue_[WRITE_QUEUE_MAX];
    int queueHead_ = 0;
    int queueCount_ = 0;
    SetPointRequest* applying_[WRITE_QUEUE_MAX]; // taken off the queue for this boundary
    int applyResult_[WRITE_QUEUE_MAX];
    int applyingCount_ = 0;
    std::atomic<bool> stopAsked_ { false };
    std::atomic<int> stopWhy_ { STOP_REQUESTED };

    // A reset asked for by hand: its mode (0: none waiting) and source, under
    // queueMutex_; the outcome of the last one carried out.
    ControlMode handReset_ = ErrorRetain;
    char handSource_[RESET_SOURCE_MAX] = { 0 };
    uint64_t handTicket_ = 0; // tickets given
    uint64_t handServed_ = 0; // the last one carried out
    ResetOutcome handOutcome_;
    std::atomic<bool> handWaiting_ { false };
    uint64_t handDevice_ = 0, handBus_ = 0; // carried out, supervisor thread
    SetPointSourceLast sources_[SET_SOURCES];

    // The set points (supervisor thread, under the link).
    SetPointState state_;
    bool dirty_ = false; // the records' set points are to be computed again
    SetPointPicture picture_; // what requests are judged and the share computed by
    int16_t shareActive_[SET_POINT_REQUEST_MAX];
    int16_t shareReactive_[SET_POINT_REQUEST_MAX];
    int16_t baseActive_[SET_POINT_REQUEST_MAX]; // what dispatch() wrote, for cfg_.bases
    int16_t baseReactive_[SET_POINT_REQUEST_MAX];
    uint8_t baseWritten_[SET_POINT_REQUEST_MAX];
    int32_t sharedActive_ = 0;
    int32_t sharedReactive_ = 0;
    // The ramp (SetPointState::rampActive): where the station set point
    // shared out stands now, and the boundary it was moved at (0: at rest).
    double rampedActive_ = 0;
    double rampedReactive_ = 0;
    double rampAt_ = 0;
    bool rampOn_ = false; // station mode and enabled at the last boundary
    void ramp(double para_now, const StationTotals& para_measured);
};

#endif
