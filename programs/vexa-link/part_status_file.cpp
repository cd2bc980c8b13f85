// The status document (--status FILE): checked beside its file before the
// link starts, then a consumer at the view's interval (or once a second) and
// at the stop, written by a thread of its own.
#include <string>

#include "link_program.h"
#include <vexa/status_file.h>

namespace {

// The status document's interval without --summary.
constexpr double STATUS_DEFAULT_SECONDS = 1.0;
// How long the stop waits for the final document's write.
constexpr double STATUS_DRAIN_SECONDS = 2.0;

struct StatusFilePart {
    StatusFile* file = nullptr;
};

int statusFileAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    StatusFile*& file = static_cast<StatusFilePart*>(para_ctx)->file;
    file = new StatusFile(opt.statusFile, opt.station);
    if (file->check() < 0) {
        *para_error = std::string("--status ") + opt.statusFile + ": cannot write beside it: " + file->lastError();
        return -1;
    }
    if (file->startWriter() < 0) {
        *para_error = std::string("--status ") + opt.statusFile + ": " + file->lastError();
        return -1;
    }
    para_prog.supervisor->addConsumer(file->consumer(opt.summary > 0 ? opt.summary : STATUS_DEFAULT_SECONDS));
    if (para_prog.service->outputs()->add(file->health()) > 0) {
        file->onBoard();
    }
    return 1;
}

// The final document is the one a monitoring system keeps: not written, the
// run fails (the outputs' board tells the loss).
int statusFileFinish(void* para_ctx, LinkProgram&, std::string*)
{
    StatusFile* file = static_cast<StatusFilePart*>(para_ctx)->file;
    file->drain(STATUS_DRAIN_SECONDS);
    return file->finalWritten() ? 1 : -1;
}

} // namespace

LinkPart statusFilePart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "status file";
    if (para_prog.opt.statusFile) {
        p.ctx = new StatusFilePart;
        p.attach = statusFileAttach;
        p.finish = statusFileFinish;
    }
    return p;
}
