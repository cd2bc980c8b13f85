// --set-point through the supervisor's one set-point path.
#include "set_point_option.h"

#include <stdio.h>

namespace {

void done(void* para_ctx, SetPointRequest* para_req)
{
    // The context is the SetPointOption that owns the pool, as the constructor passed it. An
    // applied request has a positive result and needs no line; anything else is told as a refusal.
    const SetPointOption* o = static_cast<const SetPointOption*>(para_ctx);
    if (para_req->result.load() > 0) {
        return;
    }
    char why[160];
    setPointRefusalNamed(*para_req, o->data, why, sizeof why);
    char line[240];
    snprintf(line, sizeof line, "vexa-link: --set-point %d,%d not applied: %s", o->active, o->reactive, why);
    if (o->line) {
        o->line(o->lineContext, line);
    } else {
        fprintf(stderr, "%s\n", line);
    }
}

} // namespace

// The pool keeps this object's own address for done(), so the option must stay where it was
// constructed while a request can still be answered.
SetPointOption::SetPointOption()
    : pool(1, done, this)
{
}

int setPointOptionSubmit(SetPointOption* para_opt, Supervisor* para_sup, const sECatData* para_data)
{
    // Stored before the submit, because done() looks up the refused converter's name through it.
    para_opt->data = para_data;
    para_opt->pool.bind(para_sup);
    SetPointRequest* r = para_opt->pool.acquire(SET_FROM_COMMAND_LINE);
    if (r) {
        r->sequence = 1;
        setPointEveryPcs(
            para_data, static_cast<int16_t>(para_opt->active), static_cast<int16_t>(para_opt->reactive), r);
    }
    // No request from the pool and a submit the supervisor turned down end alike.
    if (!r || para_opt->pool.submit(r) < 0) {
        fprintf(stderr, "vexa-link: --set-point %d,%d: the supervisor cannot take it\n", para_opt->active,
            para_opt->reactive);
        return -1;
    }
    return 1;
}
