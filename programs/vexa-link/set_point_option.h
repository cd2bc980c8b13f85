// --set-point P,Q: the same set points for every PCS in service of every
// CCU, as one request to the supervisor, submitted before it runs. The supervisor applies
// it at the first cycle boundary, checked against the limits the CCUs have
// reported by then, like any other source's; when it refuses it, one line
// says which PCS (by its one name, "CCU-102 PCS 2") and why, and the link
// runs on with the set points as they were (0).
#ifndef VEXA_LINK_SET_POINT_OPTION_H
#define VEXA_LINK_SET_POINT_OPTION_H

#include <vexa/set_point.h>
#include <vexa/set_point_pool.h>
#include <vexa/supervisor.h>

struct SetPointOption {
    SetPointOption();
    SetPointPool pool; // its one request, and the refusal's line back from it
    int active = 0;
    int reactive = 0;
    const sECatData* data = nullptr; // the station, for the refused converter's name
    // Where the refusal's line goes (supervisor thread); null: standard error.
    void (*line)(void* para_ctx, const char* para_line) = nullptr;
    void* lineContext = nullptr;
};

// Fills the request for the station and submits it: 1, or -1 when the
// supervisor cannot take it (the reason on standard error).
int setPointOptionSubmit(SetPointOption* para_opt, Supervisor* para_sup, const sECatData* para_data);

#endif
