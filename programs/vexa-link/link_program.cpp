// Running the parts' steps, and the view's part, which is only a consumer.
#include "link_program.h"

#include <stdio.h>

int runPartStep(LinkPart* para_parts, int para_count, LinkStep LinkPart::*para_step, LinkProgram& para_prog,
                std::string* para_error)
{
    for (int i = 0; i < para_count; i++) {
        const LinkStep step = para_parts[i].*para_step;
        if (step && step(para_parts[i].ctx, para_prog, para_error) < 0) {
            return -1;
        }
    }
    return 1;
}

int runPartStepBack(LinkPart* para_parts, int para_count, LinkStep LinkPart::*para_step, LinkProgram& para_prog)
{
    int result = 1;
    for (int i = para_count - 1; i >= 0; i--) {
        const LinkStep step = para_parts[i].*para_step;
        std::string error;
        if (step && step(para_parts[i].ctx, para_prog, &error) < 0) {
            if (!error.empty()) {
                fprintf(stderr, "vexa-link: %s\n", error.c_str());
            }
            result = -1;
        }
    }
    return result;
}

int addSnapshotExtra(SupervisorConfig* para_config, const SnapshotExtra& para_extra, std::string* para_error)
{
    for (SnapshotExtra& e : para_config->extra) {
        if (!e.fill) {
            e = para_extra;
            return 1;
        }
    }
    *para_error = "no room for another snapshot extra";
    return -1;
}

namespace {

// The view (redrawn on a terminal, appended otherwise), at --summary; the
// status document takes the same interval so that both show the same figures.
int viewAttach(void*, LinkProgram& para_prog, std::string*)
{
    para_prog.supervisor->addConsumer(para_prog.view->consumer(para_prog.opt.summary));
    return 1;
}

} // namespace

LinkPart viewPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "view";
    if (para_prog.opt.summary > 0) {
        p.attach = viewAttach;
    }
    return p;
}
