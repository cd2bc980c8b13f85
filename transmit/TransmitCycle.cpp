// The cycle and the hand-over: the cycle thread (transmitThread, run), one
// whole cycle (transmitCycle), the test step, the pauses, and the lock pair
// with the hand-over object behind it (LinkHandOver.h). Apart because this is
// the engine's only concurrency: everything else runs under the link's mutex.
#include "TransmitFrame.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerUs = 1000;
// The cycle thread's timer slack: the least the kernel allows, so that a
// pause's wake-up is not deferred by the default 50 us to batch timers.
constexpr unsigned long kCycleTimerSlackNs = 1;
// The cycle thread's slice under the fair scheduler: the shortest the kernel
// takes. A task that asks for short slices gets early deadlines, so that on
// a busy processor its wake-up at the end of a pause preempts the task
// running there instead of waiting out that task's slice (3 ms by default).
constexpr uint64_t kCycleSliceNs = 100000;

// para_us from now on para_clock, the nanoseconds carried into the seconds.
timespec deadlineAfterUs(clockid_t para_clock, int64_t para_us)
{
    timespec deadline;
    clock_gettime(para_clock, &deadline);
    const int64_t nsec = deadline.tv_nsec + para_us * kNsPerUs;
    deadline.tv_sec += static_cast<time_t>(nsec / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(nsec % kNsPerSecond);
    return deadline;
}

// The argument of the sched_getattr / sched_setattr system calls, which the
// C library does not wrap: the kernel's record in its first revision (48
// bytes), with the utilisation hints of the second (56).
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime; // the slice, for the fair scheduler
    uint64_t sched_deadline;
    uint64_t sched_period;
    uint32_t sched_util_min;
    uint32_t sched_util_max;
};
static_assert(sizeof(SchedAttr) == 56, "sched_attr, second revision");

// Asks for the short slice when the thread runs under the fair scheduler;
// a real-time thread (vexa-link --rt-priority) is left as it is, and a
// kernel that knows no custom slice ignores the request.
void requestShortSlice()
{
    SchedAttr attr;
    memset(&attr, 0, sizeof attr);
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
        return;
    }
    if (attr.sched_policy != SCHED_OTHER) {
        return;
    }
    attr.size = sizeof attr;
    attr.sched_flags = 0;
    attr.sched_runtime = kCycleSliceNs;
    syscall(SYS_sched_setattr, 0, &attr, 0);
}

int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Sleeps until the monotonic clock reads para_deadline_ns. Against an
// absolute deadline a signal only resumes the same sleep.
void sleepUntil(int64_t para_deadline_ns)
{
    timespec deadline;
    deadline.tv_sec = static_cast<time_t>(para_deadline_ns / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(para_deadline_ns % kNsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Until para_deadline_ns: asleep to TRANSMIT_PAUSE_WAKE_US before it, then on
// the clock, so the pause ends at its deadline rather than a wake-up later.
void pauseUntil(int64_t para_deadline_ns)
{
    sleepUntil(para_deadline_ns - TRANSMIT_PAUSE_WAKE_US * kNsPerUs);
    while (nowNs() < para_deadline_ns) {
    }
}

} // namespace

// --- the hand-over object ----------------------------------------------------

LinkHandOver::LinkHandOver() : waiters(0), generation(0), waitBoundUs(TRANSMIT_HANDOVER_WAIT_US)
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

LinkHandOver::~LinkHandOver()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void LinkHandOver::setWaitUs(int para_us)
{
    waitBoundUs = para_us < 0 ? 0 : para_us;
}

int LinkHandOver::waitUs() const
{
    return waitBoundUs;
}

void LinkHandOver::arrive()
{
    pthread_mutex_lock(&mutex);
    waiters++;
    pthread_mutex_unlock(&mutex);
}

void LinkHandOver::arrived()
{
    pthread_mutex_lock(&mutex);
    waiters--;
    generation++;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
}

void LinkHandOver::left()
{
    pthread_mutex_lock(&mutex);
    waiters--;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
}

int LinkHandOver::waiting()
{
    pthread_mutex_lock(&mutex);
    const int result = waiters > 0 ? 1 : 0;
    pthread_mutex_unlock(&mutex);
    return result;
}

int LinkHandOver::waitForTaker()
{
    int result = 1;
    pthread_mutex_lock(&mutex);
    if (waiters > 0) {
        const uint64_t from = generation;
        const timespec deadline = deadlineAfterUs(CLOCK_MONOTONIC, waitBoundUs);
        while (waiters > 0 && generation == from) {
            if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT) {
                result = waiters > 0 && generation == from ? -1 : 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&mutex);
    return result;
}

// --- the lock pair -------------------------------------------------------------

void Transmit::transmitMutexLock()
{
    handOver.arrive();
    pthread_mutex_lock(&transmit_mutex);
    handOver.arrived();
}

int Transmit::transmitMutexTimedLock(int para_timeout_us)
{
    handOver.arrive();
    // The mutex's timed wait runs on the wall clock; a host that watches the
    // link calls this in short slices and measures on the monotonic clock, so
    // a clock step only lengthens or shortens one slice.
    const timespec deadline = deadlineAfterUs(CLOCK_REALTIME, para_timeout_us < 0 ? 0 : para_timeout_us);
    if (pthread_mutex_timedlock(&transmit_mutex, &deadline) != 0) {
        handOver.left();
        return -1;
    }
    handOver.arrived();
    return 1;
}

int Transmit::linkWanted()
{
    return handOver.waiting();
}

void Transmit::transmitMutexUnLock()
{
    pthread_mutex_unlock(&transmit_mutex);
}

void Transmit::cycleLock()
{
    pthread_mutex_lock(&transmit_mutex);
}

void Transmit::cycleUnlock()
{
    pthread_mutex_unlock(&transmit_mutex);
    handOver.waitForTaker();
}

void Transmit::setHandOverWaitUs(int para_us)
{
    handOver.setWaitUs(para_us);
}

// --- the cycle thread ------------------------------------------------------------

void* transmitThread(void* args)
{
    Transmit* t = static_cast<Transmit*>(args);
    // This thread's own settings: every pause below sleeps on them. Where
    // the kernel refuses, the pauses run on the defaults. With a pause hook
    // the link does not sleep (the hook paces it), and a short slice would
    // only have it preempt the threads that share its processor.
    prctl(PR_SET_TIMERSLACK, kCycleTimerSlackNs, 0, 0, 0);
    if (!t->pauseHook) {
        requestShortSlice();
    }
    // A host thread may already be using the link: the reset takes the mutex.
    t->cycleLock();
    t->dataInit();
    t->cycleUnlock();
    for (;;) {
        // From one cycle into the next: a thread waiting in transmitMutexLock
        // gets the link between the two, none gets it inside one.
        t->transmitCycle();
    }
    return nullptr;
}

void Transmit::run()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, transmitThread, this) != 0) {
        transmit_frame::say(this, "\nError is Transmit run pthread_create is failed");
    }
}

void Transmit::test()
{
    if (!eCatMain) {
        return;
    }
    sECatData* data = eCatMain->getData();
    if (data->ccuIndex == 0 || !data->ccuArray[0]) {
        return;
    }
    sCCU* ccu = data->ccuArray[0];
    ccu->cfg.address = 0x00E9;
    // Set-point patterns 17 + 8738 k: 0x0011, 0x2233, ... 0xEEFF.
    for (int k = 0; k < 2 * CCU_PCS_NUMBER; k++) {
        const int16_t pattern = static_cast<int16_t>(static_cast<uint16_t>(0x0011 + 0x2222 * k));
        if (k % 2 == 0) {
            ccu->sendToAo.pcs[k / 2].active_power_settings = pattern;
        } else {
            ccu->sendToAo.pcs[k / 2].reactive_power_settings = pattern;
        }
    }
}

void Transmit::transmitCycle()
{
    cycleLock();
    runningCycle.store(stats.cycles + 1, std::memory_order_release);
    const int64_t start = nowNs();
    cycleStarted(start);

    autoManagementFrame();
    linkPause();
    if (testStepEnable) {
        test();
    }
    autoDataFrame();
    linkPause();

    cycleEnded(nowNs());
    cycleUnlock();
}

uint64_t Transmit::cycleRunning() const
{
    return runningCycle.load(std::memory_order_acquire);
}

void Transmit::setTestStep(int para_enable)
{
    testStepEnable = para_enable ? 1 : 0;
}

void Transmit::linkPause()
{
    const int64_t start = nowNs();
    if (pauseHook) {
        pauseHook(pauseContext, TRANSMIT_PAUSE_US);
        cyclePauseNs += nowNs() - start;
        return;
    }
    // 500 us from now, the end of the send before it: the pause is at least
    // that long, and hardly longer.
    pauseUntil(start + TRANSMIT_PAUSE_US * kNsPerUs);
    cyclePauseNs += nowNs() - start;
}
