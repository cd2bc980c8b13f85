// --set-point P,Q: the same set points for every PCS of every CCU, applied through the
// supervisor before the link runs (nothing else touches the records yet), in
// requests of at most WRITE_REQUEST_MAX writes.
#include <string>

#include "link_program.h"

namespace {

int setPointsAttach(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    const LinkOptions& opt = para_prog.opt;
    const sECatData* data = para_prog.data;
    WriteRequest* setPoints = static_cast<WriteRequest*>(para_ctx);
    for (int j = 0; j < data->ccuIndex && j < ECAT_CCU_MAX; j++) {
        for (int k = 0; k < CCU_PCS_NUMBER && setPoints->count < WRITE_REQUEST_MAX; k++) {
            SetPointWrite& w = setPoints->writes[setPoints->count++];
            w.ccu = j;
            w.pcs = k;
            w.active = static_cast<int16_t>(opt.setActive);
            w.reactive = static_cast<int16_t>(opt.setReactive);
        }
        if (setPoints->count == WRITE_REQUEST_MAX) {
            para_prog.supervisor->applyBeforeStart(setPoints);
            setPoints->count = 0;
        }
    }
    if (setPoints->count > 0) {
        para_prog.supervisor->applyBeforeStart(setPoints);
    }
    return 1;
}

} // namespace

LinkPart setPointsPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "set points";
    if (para_prog.opt.setPointGiven) {
        p.ctx = new WriteRequest;
        p.attach = setPointsAttach;
    }
    return p;
}
