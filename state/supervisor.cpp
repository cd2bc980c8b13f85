// The supervisor's loop: when to ask for the link, what to do with it between
// two cycles, and the queue that brings other threads' writes to it.
#include <vexa/clocks.h>
#include <vexa/supervisor.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

double monotonicSeconds()
{
    return static_cast<double>(clockMonotonicNs()) / 1e9;
}

// While nothing is due the supervisor looks again every 2 ms; when a mark
// falls in the next cycle, every 0.1 ms, so as to ask for the link while that
// cycle runs (a cycle takes at least 2 ms) and get it right after it.
constexpr long kIdleWaitNs = 2000000;
constexpr long kNearWaitNs = 100000;

// The supervisor waits for the link in slices of this long and looks at the
// watch between two: a cycle that never ends must not hold it in the wait.
// Longer than any healthy cycle, so that a slice rarely runs out.
constexpr int kTakeSliceUs = 50000;

bool resetCommand(ControlMode para_mode)
{
    return para_mode == DeviceReset || para_mode == ECATReset;
}

} // namespace

const char* supervisorStopName(SupervisorStop para_stop)
{
    switch (para_stop) {
    case STOP_CYCLES:
        return "cycles done";
    case STOP_TIME:
        return "time is up";
    case STOP_SIGINT:
        return "SIGINT";
    case STOP_SIGTERM:
        return "SIGTERM";
    case STOP_NO_CYCLE:
        return "no cycle";
    case STOP_DEVICE_GONE:
        return "device gone";
    case STOP_STALLED:
        return "stalled";
    case STOP_HANGUP:
        return "hang-up";
    case STOP_QUIT:
        return "quit";
    case STOP_LINK_DOWN:
        return "link down";
    default:
        return "stopped";
    }
}

bool deviceGoneErrno(int para_errno)
{
    return para_errno == ENOTCONN || para_errno == ENODEV || para_errno == ESHUTDOWN;
}

Supervisor::Supervisor(const SupervisorConfig& para_config)
    : cfg_(para_config)
    , snap_(new LinkSnapshot())
{
    error_[0] = '\0';
    state_.enable = cfg_.stationEnable ? 1 : 0;
    dirty_ = state_.enable == 0; // every PCS in service to 0 at the first boundary
    for (int i = 0; i < SUPERVISOR_CONSUMERS_MAX; i++) {
        nextAt_[i] = 0;
        cycleAfter_[i] = 0;
        cycleMark_[i] = 0;
        dueNow_[i] = false;
    }
    // SIGINT, SIGTERM and SIGHUP are taken here, synchronously: blocked in
    // this thread and every thread it starts later (the cycle thread), read
    // from a signalfd in the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signalFd_ = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) {
        snprintf(error_, sizeof error_, "signalfd: %s", strerror(errno));
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0 && error_[0] == '\0') {
        snprintf(error_, sizeof error_, "eventfd: %s", strerror(errno));
    }
}

Supervisor::~Supervisor()
{
    if (signalFd_ >= 0) {
        close(signalFd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
    delete snap_;
}

bool Supervisor::ok() const
{
    return signalFd_ >= 0 && wakeFd_ >= 0 && cfg_.link && cfg_.station;
}

const char* Supervisor::lastError() const
{
    return error_[0] ? error_ : "no link or no station given";
}

int Supervisor::addConsumer(const SnapshotConsumer& para_consumer)
{
    if (!para_consumer.consume || consumerCount_ >= SUPERVISOR_CONSUMERS_MAX
        || (para_consumer.everySeconds <= 0 && para_consumer.everyCycles == 0 && !para_consumer.atStop)) {
        return -1;
    }
    consumers_[consumerCount_++] = para_consumer;
    return 1;
}

const LinkSnapshot& Supervisor::lastSnapshot() const
{
    return *snap_;
}

// --- the write path ----------------------------------------------------------------

// The station as it is now into picture_: each PCS's limits and
// measurements from the live records (or the snapshot's copies), the link's
// state and each CCU's quality from the last snapshot. The number of PCS
// entries.
int Supervisor::fillPicture(bool para_from_snapshot)
{
    const sECatData* d = cfg_.station->getData();
    setPointPictureFill(*snap_, para_from_snapshot ? nullptr : d, d->cfg.pcs_rated_active_power,
        d->cfg.pcs_rated_reactive_power, &picture_);
    return picture_.ccuCount * CCU_PCS_NUMBER;
}

// 1 when the request went into the set-point state (and the records follow at
// once, dispatch()), -1 (and nothing changed) when the acceptance rule
// refuses it against picture_, as applyPending filled it for this boundary.
// The result is published by complete(), after the link is let go.
int Supervisor::apply(SetPointRequest* para_req)
{
    SetPointRequest& r = *para_req;
    if (setPointAccept(picture_, para_req) != SET_REFUSED_NONE) {
        state_.refused++;
        return -1;
    }
    if (r.controls & (SET_CONTROL_FUNCTIONS | SET_CONTROL_WAVE)) {
        const char* why = "";
        if (!cfg_.commands.apply) {
            r.refusal = SET_REFUSED_NO_CONTROL;
            state_.refused++;
            return -1;
        }
        if (cfg_.commands.apply(cfg_.commands.context, r, &why) < 0) {
            r.refusal = SET_REFUSED_WAVE;
            r.why = why;
            state_.refused++;
            return -1;
        }
    }
    if (r.source == SET_FROM_FALLBACK) {
        // The watchdog's safe state holds until a source writes again: every
        // set point in force goes to 0, whoever set it (the command line's
        // --set-point too), so that a master's enable after the lapse brings
        // back only what a source then writes.
        for (int idx = 0; idx < SET_POINT_REQUEST_MAX; idx++) {
            state_.active[idx] = 0;
            state_.reactive[idx] = 0;
        }
    }
    for (int i = 0; i < r.count; i++) {
        const SetPoint& p = r.points[i];
        const int idx = p.ccu * CCU_PCS_NUMBER + p.pcs;
        state_.requested[idx] = true;
        if (p.fields & SET_ACTIVE) {
            state_.active[idx] = p.active;
        }
        if (p.fields & SET_REACTIVE) {
            state_.reactive[idx] = p.reactive;
        }
    }
    if (r.controls & SET_CONTROL_ENABLE) {
        state_.enable = r.enable;
    }
    if (r.controls & SET_CONTROL_MODE) {
        state_.mode = r.mode;
    }
    if (r.controls & SET_CONTROL_STATION_P) {
        state_.stationActive = r.stationActive;
    }
    if (r.controls & SET_CONTROL_STATION_Q) {
        state_.stationReactive = r.stationReactive;
    }
    if (r.controls & SET_CONTROL_RAMP) {
        state_.rampActive = r.rampActive;
        state_.rampReactive = r.rampReactive;
    }
    state_.lastSource = r.source;
    state_.applied++;
    dirty_ = true;
    return 1;
}

namespace {

int16_t within(int16_t para_v, int16_t para_min, int16_t para_max)
{
    return para_v < para_min ? para_min : para_v > para_max ? para_max : para_v;
}

// From para_at towards para_to by at most para_step (para_rate 0: at once).
double towards(double para_at, double para_to, int32_t para_rate, double para_dt)
{
    if (para_rate <= 0) {
        return para_to;
    }
    const double step = para_rate * para_dt;
    return para_to > para_at ? std::min(para_to, para_at + step) : std::max(para_to, para_at - step);
}

} // namespace

// Under the link, at a boundary in station mode: the ramped station set
// point one step on, by the time since the last step (the first step after
// rest or after the station mode was entered takes no time: it starts from
// the PCS's measured total). While it is short of the set point the next
// boundary is asked for (dirty_), so it moves at every cycle.
void Supervisor::ramp(double para_now, const StationTotals& para_measured)
{
    if (!rampOn_) {
        rampedActive_ = state_.rampActive > 0 ? para_measured.measuredActive : state_.stationActive;
        rampedReactive_ = state_.rampReactive > 0 ? para_measured.measuredReactive : state_.stationReactive;
        rampAt_ = 0;
        rampOn_ = true;
    }
    const double dt = rampAt_ > 0 ? para_now - rampAt_ : 0;
    rampedActive_ = towards(rampedActive_, state_.stationActive, state_.rampActive, dt);
    rampedReactive_ = towards(rampedReactive_, state_.stationReactive, state_.rampReactive, dt);
    const bool moving = rampedActive_ != state_.stationActive || rampedReactive_ != state_.stationReactive;
    rampAt_ = moving ? para_now : 0;
    dirty_ = dirty_ || moving;
}

// Under the link: the records' set points from the set-point state.
void Supervisor::dispatch()
{
    dirty_ = false;
    sECatData* d = cfg_.station->getData();
    const int n = fillPicture(false);
    const DispatchPcs* pcs = picture_.pcs;
    const bool station = state_.enable && state_.mode == DISPATCH_STATION;
    if (station) {
        StationTotals measured;
        dispatchTotals(pcs, n, &measured);
        ramp(monotonicSeconds(), measured);
    } else {
        rampOn_ = false;
    }
    const int32_t rampedP = static_cast<int32_t>(lround(rampedActive_));
    const int32_t rampedQ = static_cast<int32_t>(lround(rampedReactive_));
    sharedActive_ = station ? dispatchShare(rampedP, false, pcs, n, shareActive_) : 0;
    sharedReactive_ = station ? dispatchShare(rampedQ, true, pcs, n, shareReactive_) : 0;
    for (int idx = 0; idx < n; idx++) {
        const DispatchPcs& p = pcs[idx];
        baseWritten_[idx] = 0;
        if (!p.inService && !state_.requested[idx]) {
            continue; // out of service and set by no source: nobody commands it
        }
        // Disabled: 0; per-PCS mode: its own set point, or 0 when no source set one.
        int16_t active = 0;
        int16_t reactive = 0;
        if (station) {
            active = shareActive_[idx];
            reactive = shareReactive_[idx];
        } else if (state_.enable && state_.requested[idx]) {
            active = within(state_.active[idx], p.limit.activeMin, p.limit.activeMax);
            reactive = within(state_.reactive[idx], static_cast<int16_t>(-p.limit.reactiveMax), p.limit.reactiveMax);
        }
        sPCSAO& ao = d->ccuArray[idx / CCU_PCS_NUMBER]->sendToAo.pcs[idx % CCU_PCS_NUMBER];
        ao.active_power_settings = active;
        ao.reactive_power_settings = reactive;
        baseActive_[idx] = active;
        baseReactive_[idx] = reactive;
        baseWritten_[idx] = 1;
    }
    if (cfg_.bases.bases) {
        cfg_.bases.bases(cfg_.bases.context, baseActive_, baseReactive_, baseWritten_, n);
    }
}

// Under the link, after the extras: the set-point state and the station's
// totals into the snapshot, from its own copies of the records.
void Supervisor::fillSetPoints()
{
    const sECatData* d = cfg_.station->getData();
    SnapshotSetPoints& o = snap_->setPoints;
    o.present = true;
    o.enable = state_.enable;
    o.mode = state_.mode;
    o.stationActive = state_.stationActive;
    o.stationReactive = state_.stationReactive;
    o.sharedActive = sharedActive_;
    o.sharedReactive = sharedReactive_;
    o.rampActive = state_.rampActive;
    o.rampReactive = state_.rampReactive;
    const bool station = state_.enable && state_.mode == DISPATCH_STATION;
    const int32_t rampedP = static_cast<int32_t>(lround(rampedActive_));
    const int32_t rampedQ = static_cast<int32_t>(lround(rampedReactive_));
    o.ramping = station && rampOn_ && (rampedP != state_.stationActive || rampedQ != state_.stationReactive);
    o.limited = station && rampOn_ && (sharedActive_ != rampedP || sharedReactive_ != rampedQ);
    o.lastSource = state_.lastSource;
    for (int i = 0; i < SET_SOURCES; i++) {
        o.sources[i] = sources_[i];
    }
    o.deviceResetsAsked = handDevice_;
    o.busResetsAsked = handBus_;
    o.applied = state_.applied;
    o.refused = state_.refused;
    o.ratedActive = d->cfg.rated_active_power;
    o.ratedReactive = d->cfg.rated_reactive_power;
    o.pcsRatedActive = d->cfg.pcs_rated_active_power;
    o.pcsRatedReactive = d->cfg.pcs_rated_reactive_power;
    const int n = fillPicture(true);
    dispatchTotals(picture_.pcs, n, &o.totals); // from these copies, not the last snapshot's totals
}

int Supervisor::submit(SetPointRequest* para_req)
{
    if (!para_req) {
        return -1;
    }
    para_req->badIndex = -1;
    para_req->refusal = SET_REFUSED_NONE;
    para_req->appliedAfterCycle = 0;
    if ((para_req->count < 1 && para_req->controls == 0) || para_req->count < 0
        || para_req->count > SET_POINT_REQUEST_MAX) {
        para_req->result.store(-1);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queueCount_ >= WRITE_QUEUE_MAX || stopAsked_.load()) {
            para_req->result.store(-1);
            return -1;
        }
        para_req->result.store(0);
        queue_[(queueHead_ + queueCount_) % WRITE_QUEUE_MAX] = para_req;
        queueCount_++;
    }
    wake();
    return 1;
}

bool Supervisor::anyWritePending()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queueCount_ > 0;
}

// Under the link: every request queued now is applied (or refused) at this
// one boundary; before the first cycle has ended they stay queued.
void Supervisor::applyPending(uint64_t para_done)
{
    applyingCount_ = 0;
    if (para_done == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        applyingCount_ = queueCount_;
        for (int i = 0; i < queueCount_; i++) {
            applying_[i] = queue_[(queueHead_ + i) % WRITE_QUEUE_MAX];
        }
        queueHead_ = 0;
        queueCount_ = 0;
    }
    if (applyingCount_ > 0) {
        fillPicture(false); // the limits of this boundary, the quality of the last snapshot
    }
    for (int i = 0; i < applyingCount_; i++) {
        applying_[i]->appliedAfterCycle = para_done;
        applyResult_[i] = apply(applying_[i]);
    }
}

void Supervisor::recordSource(const SetPointRequest& para_req, int para_result)
{
    if (para_req.source < 0 || para_req.source >= SET_SOURCES) {
        return;
    }
    SetPointSourceLast& l = sources_[para_req.source];
    l.seen = true;
    l.sequence = para_req.sequence;
    l.result = para_result;
    l.afterCycle = para_req.appliedAfterCycle;
    clock_gettime(CLOCK_REALTIME, &l.wall);
    l.points = para_req.count;
    l.controls = para_req.controls;
    l.refusal = para_req.refusal;
    l.why[0] = '\0';
    if (para_result < 0) {
        setPointRefusalText(para_req, l.why, sizeof l.why);
    }
}

uint64_t Supervisor::requestReset(ControlMode para_mode, const char* para_source)
{
    if (para_mode != DeviceReset && para_mode != ECATReset) {
        return 0;
    }
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (handReset_ != ErrorRetain || stopAsked_.load()) {
            return 0;
        }
        handReset_ = para_mode;
        snprintf(handSource_, sizeof handSource_, "%s", para_source ? para_source : "");
        ticket = ++handTicket_;
        handWaiting_ = true;
    }
    wake();
    return ticket;
}

bool Supervisor::resetDone(uint64_t para_ticket, ResetOutcome* para_out) const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (handServed_ < para_ticket) {
        return false;
    }
    *para_out = handOutcome_;
    return true;
}

void Supervisor::complete(SetPointRequest* para_req, int para_result)
{
    recordSource(*para_req, para_result);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        para_req->result.store(para_result, std::memory_order_release);
    }
    completed_.notify_all();
    if (para_req->done) {
        para_req->done(para_req->context, para_req);
    }
}

// At the stop: whatever is still queued will never reach the link.
void Supervisor::failPending()
{
    stopAsked_.store(true);
    SetPointRequest* left[WRITE_QUEUE_MAX];
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (int i = 0; i < queueCount_; i++) {
            left[n++] = queue_[(queueHead_ + i) % WRITE_QUEUE_MAX];
        }
        queueHead_ = 0;
        queueCount_ = 0;
    }
    for (int i = 0; i < n; i++) {
        left[i]->refusal = SET_REFUSED_STOPPED;
        complete(left[i], -1);
    }
}

int Supervisor::waitWrite(const SetPointRequest& para_req, double para_seconds)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    const auto wait = std::chrono::duration<double>(para_seconds > 0 ? para_seconds : 0);
    completed_.wait_for(lock, wait, [&] { return para_req.result.load(std::memory_order_acquire) != 0; });
    return para_req.result.load(std::memory_order_acquire);
}

void Supervisor::requestStop(SupervisorStop para_why)
{
    stopWhy_.store(para_why);
    stopAsked_.store(true);
    wake();
}

// --- waking and waiting ----------------------------------------------------------------

void Supervisor::wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full, a wake-up is pending anyway.
    }
}

void Supervisor::drainWake()
{
    uint64_t n = 0;
    if (wakeFd_ >= 0 && read(wakeFd_, &n, sizeof n) < 0) {
        // EAGAIN: nothing to drain.
    }
}

// A stop signal's number, or 0 after the timeout or a wake-up.
int Supervisor::waitForWork(double para_seconds)
{
    pollfd fds[2] = { { signalFd_, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
    const long ns = static_cast<long>(para_seconds * 1e9);
    const timespec wait = { ns / 1000000000L, ns % 1000000000L };
    const int n = ppoll(fds, 2, &wait, nullptr);
    if (n <= 0) {
        return 0;
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
    }
    if (fds[1].revents & POLLIN) {
        drainWake();
    }
    return 0;
}

// --- the watch ---------------------------------------------------------------------------

// Looks at the running link without taking it: the number of the cycle in
// progress, to tell a cycle that does not end, and the transfers' published
// state, to tell a device that is gone. 1 with *para_why set when the link is
// to stop; 0 while it runs as it should.
int Supervisor::watch(double para_now, SupervisorStop* para_why)
{
    Transmit* link = cfg_.link;
    const uint64_t running = link->cycleRunning();
    if (running != watchedCycle_) {
        watchedCycle_ = running;
        watchedSince_ = para_now;
    }
    if (running < 2) {
        if (para_now - start_ >= cfg_.firstCycleSeconds) {
            // The cycle thread could not start (the engine has said why on
            // its output), or the first cycle hangs in the driver.
            *para_why = STOP_NO_CYCLE;
            return 1;
        }
    } else if (cfg_.stallSeconds > 0 && para_now - watchedSince_ >= cfg_.stallSeconds) {
        *para_why = STOP_STALLED;
        return 1;
    }
    int err = 0;
    const uint32_t run = link->transferFailing(&err);
    if (run > 0 && (deviceGoneErrno(err) || (cfg_.transferErrorLimit > 0 && run >= cfg_.transferErrorLimit))) {
        *para_why = STOP_DEVICE_GONE;
        return 1;
    }
    return 0;
}

// Takes the link, in slices, watching between them: true holding it; false
// without it when the watch finds the link stalled (or never cycling), with
// *para_why set. A device that is gone does not stop the wait: its transfers
// fail at once, so the cycle ends and the link comes.
bool Supervisor::takeLink(SupervisorStop* para_why)
{
    for (;;) {
        if (cfg_.link->transmitMutexTimedLock(kTakeSliceUs) == 1) {
            return true;
        }
        SupervisorStop why = STOP_REQUESTED;
        if (watch(monotonicSeconds(), &why) && why != STOP_DEVICE_GONE) {
            *para_why = why;
            return false;
        }
    }
}

// --- the loop ----------------------------------------------------------------------------

// Under the link; the extras' derive and the percentiles (snapshotPercentiles)
// follow without it (deriveSnapshot). The final one is marked before the
// extras run, so that link health can tell it as stopped.
void Supervisor::takeSnapshot(double para_now, bool para_final)
{
    takeLinkSnapshot(cfg_.link, cfg_.station, snap_);
    snap_->final = para_final;
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &snap_->wall);
    snap_->monotonicNs = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    snap_->elapsedSeconds = para_now - start_;
    snap_->sequence++;
    for (const SnapshotExtra& e : cfg_.extra) {
        if (e.fill) {
            e.fill(e.context, snap_);
        }
    }
    fillSetPoints();
}

// After takeSnapshot, from the copy: the extras' derive in their order, then
// the percentiles; before the consumers.
void Supervisor::deriveSnapshot()
{
    for (const SnapshotExtra& e : cfg_.extra) {
        if (e.derive) {
            e.derive(e.context, snap_);
        }
    }
    snapshotPercentiles(snap_);
}

SupervisorStop Supervisor::run()
{
    Transmit* link = cfg_.link;
    start_ = monotonicSeconds();
    for (int i = 0; i < consumerCount_; i++) {
        const SnapshotConsumer& c = consumers_[i];
        nextAt_[i] = c.everySeconds > 0 ? start_ + c.everySeconds : 0;
        cycleMark_[i] = c.everyCycles;
        cycleAfter_[i] = start_;
    }
    snap_->sequence = 0;
    watchedCycle_ = link->cycleRunning();
    watchedSince_ = start_;
    // The marks: stop after cycle stopAt, reset after cycle resetAt (0: none).
    uint64_t stopAt = cfg_.stopAfterCycles;
    uint64_t resetAt = resetCommand(cfg_.resetMode) ? cfg_.resetAfterCycles : 0;
    SupervisorStop why = STOP_REQUESTED;
    for (;;) {
        const double t = monotonicSeconds();
        const uint64_t running = link->cycleRunning();
        uint64_t mark = stopAt;
        if (resetAt && (!mark || resetAt < mark)) {
            mark = resetAt;
        }
        SupervisorStop watched = STOP_REQUESTED;
        if (watch(t, &watched)) {
            if (watched != STOP_DEVICE_GONE) {
                failPending();
                return watched;
            }
            // Gone: the link still cycles (every transfer fails at once), so
            // it is taken for the final snapshot as for any stop.
            why = watched;
            break;
        }
        if (stopAsked_.load()) {
            why = static_cast<SupervisorStop>(stopWhy_.load());
            break;
        }
        if (cfg_.stopAfterSeconds > 0 && t - start_ >= cfg_.stopAfterSeconds) {
            why = STOP_TIME;
            break;
        }
        bool anyDue = false;
        bool cycleSoon = false;
        for (int i = 0; i < consumerCount_; i++) {
            const SnapshotConsumer& c = consumers_[i];
            const bool byTime = nextAt_[i] > 0 && t >= nextAt_[i];
            const bool byCycles = c.everyCycles > 0 && t >= cycleAfter_[i] && running >= cycleMark_[i];
            dueNow_[i] = byTime || byCycles;
            anyDue = anyDue || dueNow_[i];
            cycleSoon = cycleSoon || (c.everyCycles > 0 && t >= cycleAfter_[i] && running + 1 >= cycleMark_[i]);
        }
        // Set points wait for the end of the first cycle: before it the CCU
        // records hold no limits to check them against.
        const bool writes = running >= 1 && (anyWritePending() || dirty_);
        const bool handDue = running >= 1 && handWaiting_.load();
        if (anyDue || writes || handDue || (mark && running >= mark)) {
            // Cycle `mark` (or, should this thread have come late, a later
            // one) is running, a snapshot is due or a write waits: the link
            // comes at the end of the running cycle. The marks are looked at
            // whenever the link is held, so that a snapshot or a write taken
            // right after the mark's cycle does not let it pass.
            SupervisorStop stuck = STOP_STALLED;
            if (!takeLink(&stuck)) {
                failPending();
                return stuck;
            }
            const uint64_t done = link->stats.cycles;
            const ControlMode mode = cfg_.resetMode;
            const bool resetDue = resetAt && done >= resetAt;
            // A reset due at the stop's boundary (the same mark, or both
            // passed when this thread came late) still goes out, in this
            // hold, and the stop moves to the end of the cycle after it, so
            // that the run shows what the reset did.
            if (stopAt && done >= stopAt && !resetDue) {
                why = STOP_CYCLES;
                takeSnapshot(monotonicSeconds(), true);
                failPending();
                return deliverFinal(why);
            }
            bool accepted = false;
            ControlMode reply = ErrorRetain;
            if (resetDue) {
                const uint64_t before = link->stats.framesAccepted[STAT_CONTROL];
                link->autoControlFrame(mode);
                accepted = link->stats.framesAccepted[STAT_CONTROL] > before;
                reply = link->recvFromControlFrame.controlMode;
                resetAt = 0;
                if (stopAt && stopAt <= done) {
                    stopAt = done + 1;
                }
            }
            // A reset asked for by hand, at this boundary.
            ControlMode handMode = ErrorRetain;
            char handSource[RESET_SOURCE_MAX] = { 0 };
            ResetOutcome handOutcome;
            uint64_t handTicket = 0;
            if (handDue) {
                {
                    std::lock_guard<std::mutex> lock(queueMutex_);
                    handMode = handReset_;
                    handTicket = handTicket_;
                    memcpy(handSource, handSource_, sizeof handSource);
                }
                const uint64_t before = link->stats.framesAccepted[STAT_CONTROL];
                link->autoControlFrame(handMode);
                handOutcome.afterCycle = done;
                handOutcome.accepted = link->stats.framesAccepted[STAT_CONTROL] > before;
                handOutcome.reply = link->recvFromControlFrame.controlMode;
                (handMode == DeviceReset ? handDevice_ : handBus_)++;
            }
            applyPending(done);
            if (anyDue) {
                takeSnapshot(monotonicSeconds());
            }
            // The records follow the set-point state at once; in station
            // mode the share is redone with every snapshot's station state.
            if (done >= 1 && (dirty_ || (anyDue && state_.enable && state_.mode == DISPATCH_STATION))) {
                dispatch();
            }
            // Link health's decision from the state it has just computed,
            // carried out here, under the link: a device reset now, or the
            // stop once the consumers have seen this snapshot.
            const HealthAsk ask = anyDue && snap_->health.present ? snap_->health.ask : HEALTH_ASK_NONE;
            bool healthAccepted = false;
            ControlMode healthReply = ErrorRetain;
            if (ask == HEALTH_ASK_RESET) {
                const uint64_t before = link->stats.framesAccepted[STAT_CONTROL];
                link->autoControlFrame(DeviceReset);
                healthAccepted = link->stats.framesAccepted[STAT_CONTROL] > before;
                healthReply = link->recvFromControlFrame.controlMode;
            }
            link->transmitMutexUnLock();
            // No cycle could start while the link was held here.
            watchedSince_ = monotonicSeconds();
            for (int i = 0; i < applyingCount_; i++) {
                complete(applying_[i], applyResult_[i]);
            }
            applyingCount_ = 0;
            if (anyDue) {
                deriveSnapshot(); // from the copy, the link let go; its events before the reset's
            }
            if (resetDue && cfg_.reset.report) {
                cfg_.reset.report(cfg_.reset.context, mode, done, accepted, reply);
            }
            if (ask == HEALTH_ASK_RESET && cfg_.reset.report) {
                cfg_.reset.report(cfg_.reset.context, DeviceReset, done, healthAccepted, healthReply);
            }
            if (handDue) {
                if (cfg_.reset.asked) {
                    cfg_.reset.asked(
                        cfg_.reset.context, handMode, done, handOutcome.accepted, handOutcome.reply, handSource);
                }
                std::lock_guard<std::mutex> lock(queueMutex_);
                handOutcome_ = handOutcome;
                handServed_ = handTicket;
                handReset_ = ErrorRetain;
                handWaiting_ = false;
            }
            if (anyDue) {
                const double after = monotonicSeconds();
                for (int i = 0; i < consumerCount_; i++) {
                    if (!dueNow_[i]) {
                        continue;
                    }
                    const SnapshotConsumer& c = consumers_[i];
                    c.consume(c.context, *snap_);
                    if (c.everySeconds > 0) {
                        while (nextAt_[i] <= t) {
                            nextAt_[i] += c.everySeconds;
                        }
                    }
                    if (c.everyCycles > 0) {
                        cycleMark_[i] = snap_->cycles + c.everyCycles;
                        cycleAfter_[i] = after + (cfg_.everyBoundary ? 0 : c.minSeconds);
                    }
                }
            }
            if (ask == HEALTH_ASK_EXIT) {
                why = STOP_LINK_DOWN;
                break;
            }
        }
        const bool near = (mark && running + 1 >= mark) || cycleSoon;
        const int sig = waitForWork((near ? kNearWaitNs : kIdleWaitNs) / 1e9);
        if (sig == SIGINT || sig == SIGTERM) {
            why = sig == SIGINT ? STOP_SIGINT : STOP_SIGTERM;
            break;
        }
        if (sig == SIGHUP && cfg_.hangupStops) {
            why = STOP_HANGUP;
            break;
        }
        if (sig == SIGHUP && cfg_.reopen.reopen) {
            cfg_.reopen.reopen(cfg_.reopen.context);
        }
    }
    SupervisorStop stuck = STOP_STALLED;
    if (!takeLink(&stuck)) {
        failPending();
        return stuck;
    }
    takeSnapshot(monotonicSeconds(), true);
    failPending();
    return deliverFinal(why);
}

// Holding the link for good: the final snapshot to the consumers that want it.
SupervisorStop Supervisor::deliverFinal(SupervisorStop para_why)
{
    deriveSnapshot();
    for (int i = 0; i < consumerCount_; i++) {
        const SnapshotConsumer& c = consumers_[i];
        if (c.atStop) {
            c.consume(c.context, *snap_);
        }
    }
    return para_why;
}
