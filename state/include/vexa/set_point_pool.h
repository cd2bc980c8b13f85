// A source's set-point requests: the one kit every source of set points
// (the Modbus gateway, Sparkplug B commands, the command line, and the
// sources to come) uses to hand requests to the supervisor and to hear back.
//
// The pool holds a fixed number of SetPointRequest, made once. A source
// acquires one (cleared: no set point, no control, pending), fills it, and
// submits it; from then the supervisor owns it until it completes it at a
// cycle boundary. The completion comes back to the source through the
// pool's done callback (the source's function and context, on the
// supervisor thread), and the request returns to the pool right after it.
// A request not submitted, or one the supervisor cannot take, goes back at
// once, without a callback.
//
// acquire, release and submit may be called from any thread; nothing here
// allocates after construction.
#ifndef VEXA_STATE_SET_POINT_POOL_H
#define VEXA_STATE_SET_POINT_POOL_H

#include <mutex>

#include <vexa/set_point.h>
#include <vexa/supervisor.h>

class SetPointPool {
public:
    using Done = void (*)(void* para_ctx, SetPointRequest* para_req);

    // para_slots requests (at least 1), each told to para_done (may be null)
    // once completed, with para_ctx, before it goes back to the pool.
    SetPointPool(int para_slots, Done para_done, void* para_ctx);
    ~SetPointPool();
    SetPointPool(const SetPointPool&) = delete;
    SetPointPool& operator=(const SetPointPool&) = delete;

    // Where submit() hands requests; before the first submit.
    void bind(Supervisor* para_sup);

    // A free request, cleared, with para_source; null when every one is in
    // flight.
    SetPointRequest* acquire(int para_source);
    // An acquired request not submitted, back.
    void release(SetPointRequest* para_req);
    // To the supervisor: 1 when queued; -1 when it cannot take it now (no
    // supervisor, its queue full, or stopped): the request is back in the
    // pool and no callback runs.
    int submit(SetPointRequest* para_req);

    int slots() const;
    int busy() const; // requests acquired and not yet back

private:
    static void completed(void* para_ctx, SetPointRequest* para_req);

    Supervisor* sup_ = nullptr;
    Done done_;
    void* context_;
    int count_;
    SetPointRequest* requests_;
    bool* busy_;
    mutable std::mutex mutex_;
};

#endif
