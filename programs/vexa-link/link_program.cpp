// Running the parts' steps, and the view's part: a consumer, its keys, and
// what SIGHUP means.
#include "link_program.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

int runPartStep(LinkPart* para_parts, const int* para_order, int para_count, LinkStep LinkPart::*para_step,
    LinkProgram& para_prog, std::string* para_error)
{
    for (int k = 0; k < para_count; k++) {
        const int i = para_order[k];
        const LinkStep step = para_parts[i].*para_step;
        if (step && step(para_parts[i].ctx, para_prog, para_error) < 0) {
            return -1;
        }
    }
    return 1;
}

int runPartStepBack(
    LinkPart* para_parts, const int* para_order, int para_count, LinkStep LinkPart::*para_step, LinkProgram& para_prog)
{
    int result = 1;
    for (int k = para_count - 1; k >= 0; k--) {
        const int i = para_order[k];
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

namespace {

bool names(const char* const* para_list, const char* para_name)
{
    for (int i = 0; i < 4 && para_list[i]; i++) {
        if (strcmp(para_list[i], para_name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// A topological sort, the list's order the tie-break: at each round the
// first part not placed whose every need has all its providers placed.
int orderLinkParts(const LinkPart* para_parts, int para_count, int* para_order, std::string* para_error)
{
    for (int i = 0; i < para_count; i++) {
        for (int n = 0; n < 4 && para_parts[i].needs[n]; n++) {
            bool provided = false;
            for (int j = 0; j < para_count && !provided; j++) {
                provided = j != i && names(para_parts[j].provides, para_parts[i].needs[n]);
            }
            if (!provided) {
                *para_error = std::string("part ") + para_parts[i].name + " needs " + para_parts[i].needs[n]
                    + ", which no part provides";
                return -1;
            }
        }
    }
    std::vector<bool> placed(static_cast<size_t>(para_count), false);
    for (int k = 0; k < para_count; k++) {
        int next = -1;
        for (int i = 0; i < para_count && next < 0; i++) {
            if (placed[static_cast<size_t>(i)]) {
                continue;
            }
            bool ready = true;
            for (int n = 0; n < 4 && para_parts[i].needs[n] && ready; n++) {
                for (int j = 0; j < para_count && ready; j++) {
                    ready = j == i || placed[static_cast<size_t>(j)]
                        || !names(para_parts[j].provides, para_parts[i].needs[n]);
                }
            }
            if (ready) {
                next = i;
            }
        }
        if (next < 0) {
            std::string cycle;
            for (int i = 0; i < para_count; i++) {
                if (!placed[static_cast<size_t>(i)]) {
                    cycle += std::string(cycle.empty() ? "" : ", ") + para_parts[i].name;
                }
            }
            *para_error = "the parts " + cycle + " need each other (a cycle): no start-up order";
            return -1;
        }
        placed[static_cast<size_t>(next)] = true;
        para_order[k] = next;
    }
    return 1;
}

int linkExitStatus(const LinkProgram& para_prog, std::string* para_why)
{
    const LinkAnswer& replay = para_prog.answers[LINK_ANSWER_REPLAY];
    const LinkAnswer& a = replay.given ? replay : para_prog.answers[LINK_ANSWER_LINK];
    *para_why = a.why;
    return a.given ? a.status : 0;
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

std::string stationName(const char* para_path)
{
    std::string name(para_path ? para_path : "");
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot) == ".xml") {
        name = name.substr(0, dot);
    }
    return name;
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
    p.provides[0] = "normal threads"; // its keys' thread, at the open
    p.configure = viewConfigure;
    if (para_prog.opt.summary > 0) {
        p.attach = viewAttach;
        p.open = viewOpen;
        p.stop = viewStop;
    }
    return p;
}
