// The cycle and the hand-over: the cycle thread (transmitThread, run), one
// whole cycle (transmitCycle), the test step, the pauses, and the lock pair
// with the hand-over object behind it (LinkHandOver.h). Apart because this is
// the engine's only concurrency: everything else runs under the link's mutex.
#include "Transmit.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

int LinkHandOver::waitForTaker()
{
    int result = 1;
    pthread_mutex_lock(&mutex);
    if (waiters > 0) {
        // The deadline on the monotonic clock, the bound added with the
        // nanoseconds carried into the seconds.
        const uint64_t from = generation;
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const int64_t nsec = deadline.tv_nsec + static_cast<int64_t>(waitBoundUs) * 1000;
        deadline.tv_sec += static_cast<time_t>(nsec / 1000000000);
        deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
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
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    const int64_t nsec = deadline.tv_nsec + static_cast<int64_t>(para_timeout_us < 0 ? 0 : para_timeout_us) * 1000;
    deadline.tv_sec += static_cast<time_t>(nsec / 1000000000);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    if (pthread_mutex_timedlock(&transmit_mutex, &deadline) != 0) {
        handOver.left();
        return -1;
    }
    handOver.arrived();
    return 1;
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
        puts("\nError is Transmit run pthread_create is failed");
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
    } else {
        usleep(TRANSMIT_PAUSE_US);
    }
    cyclePauseNs += nowNs() - start;
}
