// The service around the link (LinkService): events, the diagnostics file or
// flight recorder, link health, systemd notifications, and at the end the
// link's status (up, or down with the reason).
#include <string>

#include "link_program.h"
#include <vexa/stderr_queue.h>

namespace {

// An event line through the view, which keeps it on its screen on a terminal.
void eventToView(void* para_ctx, const char* para_line)
{
    static_cast<StationView*>(para_ctx)->message(para_line);
}

int serviceConfigure(void*, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    LinkServiceOptions so;
    so.events = opt.events;
    so.diagnostics = opt.diagnostics;
    so.ringCycles = static_cast<uint64_t>(opt.diagnosticsRing);
    so.stationNodes = static_cast<uint64_t>(para_prog.data->eauIndex + para_prog.data->ccuIndex);
    so.downAfterCycles = static_cast<uint64_t>(opt.downAfter);
    so.downResetSeconds = opt.downReset;
    so.downExitSeconds = opt.downExit;
    so.eventsJson = opt.eventsJson;
    so.slowCycleFactor = opt.slowCycle;
    so.minNodes = static_cast<uint64_t>(opt.minNodes);
    so.diagnosticsBudgetMb = opt.diagnosticsBudget;
    LinkService* service = new LinkService(so);
    service->setEventLineSink(eventToView, para_prog.view);
    para_prog.service = service;
    if (service->configure(&para_prog.config) < 0) {
        *para_error = service->lastError();
        return -1;
    }
    service->outputs()->add(stderrQueueSource()); // standard error's queue, on the outputs' board
    return 1;
}

int serviceAttach(void*, LinkProgram& para_prog, std::string*)
{
    para_prog.service->addConsumers(para_prog.supervisor);
    return 1;
}

// The engine writes to fd 1: the diagnostics file goes there first; the
// flight recorder goes on stdout just before the link starts.
int serviceOpen(void*, LinkProgram& para_prog, std::string* para_error)
{
    if (para_prog.service->open() < 0 || para_prog.service->startRecorder(para_prog.link) < 0) {
        *para_error = para_prog.service->lastError();
        return -1;
    }
    return 1;
}

// Last of the finish steps (the service is first in the list): the stop's
// event written out; then, every writer drained, the final snapshot settled
// (the outputs as they ended, the events raised) and written by the final
// writers, the metrics file before the status document, so that the document
// holds the counts the exit lines give; then every output's losses, which
// fail the run.
int serviceFinish(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    LinkSnapshot*& settled = *static_cast<LinkSnapshot**>(para_ctx);
    LinkAnswer& a = para_prog.answers[LINK_ANSWER_LINK];
    a.given = true;
    a.status = para_prog.service->finish(*para_prog.final, supervisorStopName(para_prog.why), a.why, sizeof a.why);
    settled = new LinkSnapshot(*para_prog.final);
    int result = 1;
    for (int i = para_prog.finalWriterCount - 1; i >= 0; i--) {
        para_prog.service->settle(settled);
        const FinalWriter& w = para_prog.finalWriters[i];
        if (w.write(w.context, *settled) < 0) {
            result = -1; // its output's line tells it
        }
    }
    para_prog.service->settle(settled);
    para_prog.final = settled; // the view's summary shows the same
    return para_prog.service->finishOutputs() < 0 ? -1 : result;
}

} // namespace

LinkPart servicePart(LinkProgram&)
{
    LinkPart p;
    p.name = "service";
    p.provides[0] = "service"; // the event log, the outputs' board, the diagnostics file on fd 1
    p.provides[1] = "normal threads"; // the flight recorder's, at the open
    p.ctx = new LinkSnapshot*(nullptr); // the settled final snapshot
    p.configure = serviceConfigure;
    p.attach = serviceAttach;
    p.open = serviceOpen;
    p.finish = serviceFinish;
    return p;
}
