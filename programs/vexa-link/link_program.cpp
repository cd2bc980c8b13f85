// Running the parts' steps, and the view's part: a consumer, its keys, and
// what SIGHUP means.
#include "link_program.h"

#include <stdio.h>
#include <unistd.h>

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

int addFinalWriter(LinkProgram& para_prog, const FinalWriter& para_writer, std::string* para_error)
{
    if (para_prog.finalWriterCount >= FINAL_WRITERS_MAX) {
        *para_error = "no room for another final writer";
        return -1;
    }
    para_prog.finalWriters[para_prog.finalWriterCount++] = para_writer;
    return 1;
}

int addSnapshotExtra(SupervisorConfig* para_config, const SnapshotExtra& para_extra, std::string* para_error)
{
    for (SnapshotExtra& e : para_config->extra) {
        if (!e.used()) {
            e = para_extra;
            return 1;
        }
    }
    *para_error = "no room for another snapshot extra";
    return -1;
}

namespace {

// On a terminal SIGHUP is its hang-up: nobody sees the view any more, and
// the run ends as for SIGTERM; a service keeps SIGHUP for reopening its logs.
int viewConfigure(void*, LinkProgram& para_prog, std::string*)
{
    para_prog.config.hangupStops = viewHangupEndsRun();
    return 1;
}

// The view (redrawn on a terminal, appended otherwise), at --summary; the
// status document takes the same interval so that both show the same figures.
int viewAttach(void*, LinkProgram& para_prog, std::string*)
{
    para_prog.supervisor->addConsumer(para_prog.view->consumer(para_prog.opt.summary));
    return 1;
}

// The keys, when the screen is redrawn and standard input is its terminal:
// a thread of normal scheduling, which inherits the blocked signals.
int viewOpen(void*, LinkProgram& para_prog, std::string* para_error)
{
    return para_prog.view->startKeys(STDIN_FILENO, para_prog.supervisor, para_error);
}

int viewStop(void*, LinkProgram& para_prog, std::string*)
{
    para_prog.view->stopKeys();
    return 1;
}

} // namespace

LinkPart viewPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "view";
    p.configure = viewConfigure;
    if (para_prog.opt.summary > 0) {
        p.attach = viewAttach;
        p.open = viewOpen;
        p.stop = viewStop;
    }
    return p;
}
