// A source's pool of set-point requests, and the route of their results back.
#include <vexa/set_point_pool.h>

// Lends out a fixed set of preallocated set-point requests and takes them back once they are done.
// A source calls acquire, fills the request and passes it to submit; completed later tells the
// source through done_ and releases the slot. The busy_ flags say which slots are lent and are
// guarded by mutex_. bind has to come before submit, which fails without a supervisor.
SetPointPool::SetPointPool(int para_slots, Done para_done, void* para_ctx)
    : done_(para_done)
    , context_(para_ctx)
    , count_(para_slots < 1 ? 1 : para_slots)
    , requests_(new SetPointRequest[count_])
    , busy_(new bool[count_]())
{
}

SetPointPool::~SetPointPool()
{
    delete[] requests_;
    delete[] busy_;
}

void SetPointPool::bind(Supervisor* para_sup)
{
    sup_ = para_sup;
}

int SetPointPool::slots() const
{
    return count_;
}

int SetPointPool::busy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int i = 0; i < count_; i++) {
        n += busy_[i] ? 1 : 0;
    }
    return n;
}

SetPointRequest* SetPointPool::acquire(int para_source)
{
    SetPointRequest* r = nullptr;
    {
        // The lock covers only the claim; once its flag is set the slot belongs to this caller, so
        // the fields are reset outside it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count_ && !r; i++) {
            if (!busy_[i]) {
                busy_[i] = true;
                r = &requests_[i];
            }
        }
    }
    if (!r) {
        return nullptr;
    }
    r->source = para_source;
    r->sequence = 0;
    r->count = 0;
    r->controls = 0;
    r->enable = 0;
    r->mode = DISPATCH_PER_PCS;
    r->stationActive = 0;
    r->stationReactive = 0;
    r->functionMask = 0;
    r->functionEnable = 0;
    r->wave = 0;
    r->why = "";
    r->result.store(0);
    r->appliedAfterCycle = 0;
    r->badIndex = -1;
    r->refusal = SET_REFUSED_NONE;
    r->badLimit = { 0, 0, 0 };
    r->badMin = r->badMax = 0;
    r->done = completed;
    r->context = this;
    return r;
}

void SetPointPool::release(SetPointRequest* para_req)
{
    const long i = para_req - requests_;
    if (i < 0 || i >= count_) {
        return; // not one of ours
    }
    std::lock_guard<std::mutex> lock(mutex_);
    busy_[i] = false;
}

int SetPointPool::submit(SetPointRequest* para_req)
{
    // On failure the slot is already released, so the caller must neither use the request nor
    // release it again.
    if (!sup_ || sup_->submit(para_req) < 0) {
        release(para_req);
        return -1;
    }
    return 1;
}

// On the supervisor thread: the source hears of it, then the request is free.
void SetPointPool::completed(void* para_ctx, SetPointRequest* para_req)
{
    SetPointPool* self = static_cast<SetPointPool*>(para_ctx);
    // The callback runs before the release, so the slot cannot be lent again while the source
    // reads the result.
    if (self->done_) {
        self->done_(self->context_, para_req);
    }
    self->release(para_req);
}
