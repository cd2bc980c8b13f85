// --set-point P,Q: the same set points for every PCS in service of every
// CCU, as one request through the supervisor's one set-point path
// (set_point_option.h), submitted once the supervisor exists and before it
// runs; it applies them at the first cycle boundary, checked like any other
// source's.
#include <string>

#include "link_program.h"
#include "set_point_option.h"
#include <vexa/station_view.h>

namespace {

// A refusal's line through the view, which keeps it on its screen on a terminal.
void lineToView(void* para_ctx, const char* para_line)
{
    static_cast<StationView*>(para_ctx)->message(para_line);
}

int setPointsAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    SetPointOption* setPoint = static_cast<SetPointOption*>(para_ctx);
    setPoint->active = para_prog.opt.setActive;
    setPoint->reactive = para_prog.opt.setReactive;
    if (para_prog.view) {
        setPoint->line = lineToView;
        setPoint->lineContext = para_prog.view;
    }
    if (setPointOptionSubmit(setPoint, para_prog.supervisor, para_prog.data) < 0) {
        para_error->clear(); // said on standard error
        return -1;
    }
    return 1;
}

} // namespace

LinkPart setPointsPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "set points";
    if (para_prog.opt.setPointGiven) {
        p.ctx = new SetPointOption;
        p.attach = setPointsAttach;
    }
    return p;
}
