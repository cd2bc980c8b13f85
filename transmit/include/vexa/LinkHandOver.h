// The hand-over of the link between two cycles: the one place that says how a
// thread waiting in Transmit::transmitMutexLock() gets the link from the cycle
// thread. Apart from Transmit.h because it is a small object of its own
// (waiters, generation, bounded wait) that the engine holds privately.
//
// Why: the cycle thread holds transmit_mutex for a whole cycle and lets go of
// it only between two. A mutex promises no fairness: were the cycle thread to
// lock again at once it would nearly always win, and a waiting host could wait
// for many cycles (under SCHED_FIFO, for seconds).
//
// How: a thread that wants the link counts itself as a waiter (arrive) before
// it locks the mutex, and once in uncounts itself, advances the generation and
// wakes the cycle thread (arrived). The cycle thread, right after it lets go of
// the mutex at the end of a cycle, calls waitForTaker: when a waiter is
// counted, it blocks (it must not spin: under SCHED_FIFO a waiter of lower
// priority has to run) until one waiter is in or all have gone, but for at
// most the bound (TRANSMIT_HANDOVER_WAIT_US by default, monotonic clock), so
// that a waiter that is never scheduled cannot stop the link. Its next lock
// then waits until the host is done. The cycle thread's own lock does not
// count as a waiter.
//
// What a host sees: asked during cycle N, the link comes at the end of cycle
// N; asked in the instant between two cycles, at the end of cycle N + 1; later
// only when the asking thread is not scheduled within the bound.
#ifndef VEXA_LINK_HAND_OVER_H
#define VEXA_LINK_HAND_OVER_H

#include <pthread.h>
#include <stdint.h>

class LinkHandOver {
public:
    LinkHandOver();
    ~LinkHandOver();
    LinkHandOver(const LinkHandOver&) = delete;
    LinkHandOver& operator=(const LinkHandOver&) = delete;

    // Bound of waitForTaker in microseconds; set before the cycle thread runs.
    void setWaitUs(int para_us);
    int waitUs() const;

    // A thread about to lock the link counts itself.
    void arrive();
    // It has the link: uncounts itself, advances the generation, wakes the
    // cycle thread.
    void arrived();
    // It gave up waiting: uncounts itself and wakes the cycle thread, which
    // stops waiting for it once no waiter is left.
    void left();
    // The cycle thread, the link just released: waits until a counted waiter
    // is in or none is left. 1 then (at once when nobody waits), -1 when the
    // bound ran out first.
    int waitForTaker();
    // 1 when a thread is counted as waiting for the link, else 0.
    int waiting();

private:
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // monotonic clock
    int waiters;          // threads inside arrive..arrived
    uint64_t generation;  // advanced each time one of them gets in
    int waitBoundUs;
};

#endif
