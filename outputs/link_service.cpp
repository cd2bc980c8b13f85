// Putting the service pieces together.
#include <vexa/link_service.h>

#include <stdio.h>
#include <sys/stat.h>

#include <vexa/journal_stream.h>

namespace {

LinkHealthConfig healthConfig(
    const LinkServiceOptions& para_opt, EventLog* para_events, DiagnosticsLog* para_diagnostics)
{
    LinkHealthConfig c;
    c.downAfterCycles = para_opt.downAfterCycles;
    c.downResetSeconds = para_opt.downResetSeconds;
    c.downExitSeconds = para_opt.downExitSeconds;
    c.slowCycleFactor = para_opt.slowCycleFactor;
    c.minNodes = para_opt.minNodes;
    c.events = para_events;
    c.recorder = para_opt.ringCycles ? para_diagnostics : nullptr;
    return c;
}

void reopenLogs(void* para_ctx)
{
    static_cast<LinkService*>(para_ctx)->reopen();
}

} // namespace

LinkService::LinkService(const LinkServiceOptions& para_options)
    : opt_(para_options)
    , health_(healthConfig(para_options, &events_, &diagnostics_))
    , board_(&events_)
{
    if (opt_.events) {
        board_.add(events_.health());
    }
    if (opt_.diagnostics || opt_.ringCycles) {
        board_.add(diagnostics_.health());
    }
}

int LinkService::open()
{
    events_.setJson(opt_.eventsJson);
    // Under systemd, events on standard error go to the journal as entries
    // with their fields (journal_send.h).
    // (libsystemd drops an entry without a word when no journal listens:
    // then the plain line, with its priority prefix.)
    struct stat st;
    events_.setJournal(!opt_.events && journalStreamInstalled() && stat("/run/systemd/journal/socket", &st) == 0);
    diagnostics_.setBudget(opt_.diagnosticsBudgetMb);
    if (events_.open(opt_.events) < 0) {
        snprintf(error_, sizeof error_, "%s", events_.lastError());
        return -1;
    }
    if (diagnostics_.open(opt_.diagnostics) < 0) {
        snprintf(error_, sizeof error_, "%s", diagnostics_.lastError());
        return -1;
    }
    return 1;
}

int LinkService::configure(SupervisorConfig* para_config)
{
    int slot = -1;
    for (int i = SUPERVISOR_EXTRAS_MAX - 1; i >= 0; i--) {
        if (!para_config->extra[i].used()) {
            slot = i;
        }
    }
    if (slot < 0) {
        snprintf(error_, sizeof error_, "no room for the link-health extra");
        return -1;
    }
    link_ = para_config->link;
    health_.watchBus(link_);
    para_config->extra[slot] = health_.extra();
    if (slot + 1 >= SUPERVISOR_EXTRAS_MAX || para_config->extra[slot + 1].fill) {
        snprintf(error_, sizeof error_, "no room for the outputs' extra");
        return -1;
    }
    // After link health, so that the outputs' events of this snapshot are
    // not the recorder's trigger in the same fill.
    para_config->extra[slot + 1].fill = OutputBoard::fillExtra;
    para_config->extra[slot + 1].context = &board_;
    para_config->reset = health_.resetReport();
    para_config->reopen.reopen = reopenLogs;
    para_config->reopen.context = this;
    return 1;
}

void LinkService::addConsumers(Supervisor* para_supervisor)
{
    para_supervisor->addConsumer(events_.consumer());
    if (notify_.active()) {
        para_supervisor->addConsumer(notify_.consumer());
    }
}

int LinkService::startRecorder(Transmit* para_link)
{
    if (!opt_.ringCycles) {
        return 1;
    }
    if (diagnostics_.startRecorder(para_link, opt_.ringCycles, opt_.stationNodes) < 0) {
        snprintf(error_, sizeof error_, "%s", diagnostics_.lastError());
        return -1;
    }
    return 1;
}

void LinkService::started(const char* para_line)
{
    events_.raise(eventNow(), 0, EVENT_INFO, "start", "link", "start: %s", para_line);
}

void LinkService::reopen()
{
    // A file that cannot be opened again keeps the old one. Its event is
    // raised once for a stretch of failed reopens, by the outputs' board,
    // and never makes the flight recorder dump: a SIGHUP storm while the
    // file cannot be made costs nothing but the tries.
    diagnostics_.reopen();
    events_.reopen();
}

int LinkService::finish(const LinkSnapshot& para_final, const char* para_stop, char* para_why, int para_size)
{
    health_.finish(para_final);
    // The final snapshot's state is "stopped"; the stop tells the state it
    // stopped in.
    const SnapshotHealth& h = para_final.health;
    const LinkState ran = h.state == LINK_STOPPED ? h.stoppedFrom : h.state;
    const bool up = linkCarriesData(ran);
    events_.raise(para_final.wall, para_final.cycles, up ? EVENT_INFO : EVENT_ERROR, "stop", "link",
        "stop: %s after %llu cycles, link %s", para_stop, (unsigned long long)para_final.cycles, linkStateName(ran));
    events_.flush();
    events_.drain();
    health_.whyNotUp(para_final, para_why, para_size);
    return up ? 0 : EXIT_LINK_DOWN;
}

int LinkService::finishOutputs()
{
    events_.flush();
    events_.drain();
    SnapshotOutputs o;
    board_.collect(&o);
    return OutputBoard::finish(o);
}

void LinkService::settle(LinkSnapshot* para_final)
{
    events_.flush();
    events_.drain();
    board_.collect(&para_final->outputs);
    if (para_final->health.present) {
        para_final->health.events = events_.raised();
    }
}
