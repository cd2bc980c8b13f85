// The status document (--status FILE): checked beside its file before the
// link starts, then a consumer at the view's interval (or once a second),
// written by a thread of its own; the final document is the settled final
// snapshot's, written once every other writer has drained (a final writer).
// A FILE that is a symbolic link is followed once, here: the documents
// replace the file it points to, and the link stays.
#include <string>

#include "link_program.h"
#include <vexa/output_path.h>
#include <vexa/status_file.h>

namespace {

// The status document's interval without --summary.
constexpr double STATUS_DEFAULT_SECONDS = 1.0;
// How long the stop waits for the final document's write.
constexpr double STATUS_DRAIN_SECONDS = 2.0;

struct StatusFilePart {
    StatusFile* file = nullptr;
};

// The final document is the one a monitoring system keeps: not written, the
// run fails (the outputs' board tells the loss).
int statusFileFinal(void* para_ctx, const LinkSnapshot& para_final)
{
    StatusFile* file = static_cast<StatusFilePart*>(para_ctx)->file;
    file->post(para_final);
    file->drain(STATUS_DRAIN_SECONDS);
    return file->finalWritten() ? 1 : -1;
}

int statusFileAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    StatusFile*& file = static_cast<StatusFilePart*>(para_ctx)->file;
    std::string path;
    if (resolveOutputLink(opt.statusFile, &path, para_error) < 0) {
        *para_error = std::string("--status ") + opt.statusFile + ": " + *para_error;
        return -1;
    }
    file = new StatusFile(path, opt.station);
    if (file->check() < 0) {
        *para_error = std::string("--status ") + opt.statusFile + ": cannot write beside it: " + file->lastError();
        return -1;
    }
    if (file->startWriter() < 0) {
        *para_error = std::string("--status ") + opt.statusFile + ": " + file->lastError();
        return -1;
    }
    SnapshotConsumer c = file->consumer(opt.summary > 0 ? opt.summary : STATUS_DEFAULT_SECONDS);
    c.atStop = false; // the final one is statusFileFinal's
    para_prog.supervisor->addConsumer(c);
    if (para_prog.service->outputs()->add(file->health()) > 0) {
        file->onBoard();
    }
    return addFinalWriter(para_prog, FinalWriter { statusFileFinal, para_ctx }, para_error);
}

} // namespace

LinkPart statusFilePart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "status file";
    if (para_prog.opt.statusFile) {
        p.ctx = new StatusFilePart;
        p.attach = statusFileAttach;
    }
    return p;
}
