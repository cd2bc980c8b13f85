// vexa-link as parts: the program's context, which holds what lives until the
// process ends, and the part, a plain record of steps that main runs for
// every part in the same order.
//
// The steps follow the start-up, each at the one point where a part may do
// its work (any step may be left null):
//   wire      before the link is made: the far end of the wire and what wraps
//             its peer (the capture); main then makes the Spi and the engine.
//   configure the link exists, the supervisor does not: snapshot extras and
//             hooks into LinkProgram::config.
//   attach    the supervisor exists (it has blocked SIGINT, SIGTERM and
//             SIGHUP): consumers, set points, files checked beside.
//   open      every check passed: files opened (the diagnostics file on fd 1
//             before the link starts), threads of normal scheduling, then the
//             process settings (locked memory, real-time priority); main
//             then prints the start line and starts the cycle thread.
//   start     the cycle thread runs: threads that must inherit the blocked
//             signals and normal scheduling.
//   stop      the supervisor stopped and holds the link: servers stopped,
//             files written out while nothing else moves.
//   abandon   instead of stop and finish, when the cycle thread never
//             cycled or is stuck in a transfer holding the link: what can be
//             written out without the link (the frame report's writer).
//   finish    the final reporting on the final snapshot; a part may fail the
//             run (exit status 1) or give its answer on the run (answers).
//             The service's, the last, settles the final snapshot once every
//             writer has drained (the capture closed, the report's writer
//             finished, the events written out), has the final writers write
//             it (the metrics file, then the status document), and then tells
//             each output's losses, so that the final document and the exit
//             lines give the same counts.
// wire to start run in the start-up order, stop, finish and abandon in the
// reverse one. The start-up order is derived from what each part needs and
// provides (orderLinkParts), the parts list's order the tie-break.
//
// The exit status is the program's to decide (linkExitStatus), from the
// parts' answers: 1 for a device gone or a part that failed the run; else a
// replay's answer when there is one (the run was for it); else the service's
// (the link up at the end, or down with why).
// Each step gives 1, or -1 with the part's one-line reason in *para_error
// ("--modbus ADDR: why", printed after "vexa-link: "), or an empty reason when
// the part has told it already.
#ifndef VEXA_LINK_LINK_PROGRAM_H
#define VEXA_LINK_LINK_PROGRAM_H

#include <string>

#include "options.h"
#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/SpiPeer.h>
#include <vexa/Transmit.h>
#include <vexa/http_server.h>
#include <vexa/link_service.h>
#include <vexa/station_view.h>
#include <vexa/supervisor.h>

// A small typed registry of what one part provides and others use (the
// HTTP server, ...): one service of each type, found by its type.
class LinkServices {
public:
    template <class T> void provide(T* para_service)
    {
        for (Entry& e : entries_) {
            if (!e.key || e.key == key<T>()) {
                e = Entry { key<T>(), para_service };
                return;
            }
        }
    }
    template <class T> T* find() const
    {
        for (const Entry& e : entries_) {
            if (e.key == key<T>()) {
                return static_cast<T*>(e.service);
            }
        }
        return nullptr;
    }

private:
    template <class T> static const void* key()
    {
        static const char k = 0;
        return &k;
    }
    struct Entry {
        const void* key = nullptr;
        void* service = nullptr;
    };
    Entry entries_[8];
};

// What a part answers on the run at its finish step.
enum LinkAnswerKind {
    LINK_ANSWER_LINK, // the service: 0 up at the end, EXIT_LINK_DOWN otherwise
    LINK_ANSWER_REPLAY, // a replay: 0 when every verdict matched, 1 otherwise, REPLAY_EXIT_STALLED
    LINK_ANSWER_KINDS
};
// A replay whose link stalled (the replay's summary told): its own exit status.
constexpr int REPLAY_EXIT_STALLED = 4;
struct LinkAnswer {
    bool given = false;
    int status = 0;
    char why[200] = { 0 }; // when status is not 0
};

// The one HTTP server (the Prometheus exposition, the commissioning page):
// the http part's, made by the first part that needs it (linkHttpServer),
// its routes added in the attach step, started by the http part's start
// step, stopped at the stop.
struct LinkHttp {
    HttpServer* server = nullptr;
    HttpConfig config;
    std::string option; // the option that gave its address ("--metrics 127.0.0.1:9100"), for its messages
};

// A writer of the run's final document, from the settled final snapshot: 1,
// or -1 when it was not written (a loss its output's health counts and the
// outputs' exit lines tell).
struct FinalWriter {
    int (*write)(void* para_ctx, const LinkSnapshot& para_final) = nullptr;
    void* context = nullptr;
};
constexpr int FINAL_WRITERS_MAX = 4;

struct LinkProgram {
    LinkOptions opt;
    bool simulated = true; // no --device
    int testStep = 0; // as the engine runs it
    ECatMain station;
    sECatData* data = nullptr;

    // The far end as the wire step leaves it: a peer (the simulator's, or a
    // capture around a peer) for main to make the Spi on, or the Spi itself,
    // opened on the device.
    const SpiPeer* peer = nullptr;
    void* peerContext = nullptr;
    Spi* spi = nullptr;
    Transmit* link = nullptr;
    // What the start line names as the far end ("simulated co-processor",
    // "device PATH", "replay of FILE"), set by the wire step.
    std::string farEnd;
    // The exit status of a refusal before the link runs: 1, or what the
    // refusing step set (2: an input that cannot be used, such as a capture
    // that cannot be replayed).
    int refuseStatus = 1;
    // Whether the station is enabled from the start, decided by the program
    // (stationEnabledAtStart) and handed to the supervisor and the parts
    // that take writes.
    bool stationEnabled = true;

    SupervisorConfig config;
    Supervisor* supervisor = nullptr;
    LinkService* service = nullptr; // after its configure step
    StationView* view = nullptr; // also where this program's own lines go while it runs
    LinkServices services; // what parts provide for others (LinkHttp, ...)

    // Standard output was closed when the program started (it is /dev/null
    // since): without --diagnostics the frame report goes nowhere.
    bool stdoutClosed = false;
    // The final documents, added at attach, written by the service's finish
    // step in the reverse order (the status document, added first, last).
    FinalWriter finalWriters[FINAL_WRITERS_MAX];
    int finalWriterCount = 0;

    // At the stop.
    SupervisorStop why = STOP_CYCLES;
    const LinkSnapshot* final = nullptr; // the one the finish steps and the view's summary show
    LinkAnswer answers[LINK_ANSWER_KINDS]; // the parts', at the finish
};

// The exit status when no part failed the run and the device was not gone,
// from the parts' answers (see above), and why it is not 0.
int linkExitStatus(const LinkProgram& para_prog, std::string* para_why);

using LinkStep = int (*)(void* para_ctx, LinkProgram& para_prog, std::string* para_error);

struct LinkPart {
    const char* name = "";
    void* ctx = nullptr;
    LinkStep wire = nullptr;
    LinkStep configure = nullptr;
    LinkStep attach = nullptr;
    LinkStep open = nullptr;
    LinkStep start = nullptr;
    LinkStep stop = nullptr;
    LinkStep finish = nullptr;
    LinkStep abandon = nullptr;
    // What the part provides to others and needs from them within a step
    // (names such as "far end", "http-server"; null-ended, at most 4 each):
    // the start-up order puts every part after every provider of each of its
    // needs, so that in each step theirs has run before its own. What an
    // earlier step made (the service, at the configure) needs no order.
    const char* provides[4] = { nullptr };
    const char* needs[4] = { nullptr };
};

// The start-up order of para_count parts into para_order: each after every
// provider of what it needs, the list's order among the rest. 1, or -1 with
// the one-line reason (a need no part provides, or a cycle).
int orderLinkParts(const LinkPart* para_parts, int para_count, int* para_order, std::string* para_error);

// Runs one step of every part, in the start-up order (para_order, the parts'
// indices): 1, or -1 with the first refusal's reason (the later parts' step
// not run).
int runPartStep(LinkPart* para_parts, const int* para_order, int para_count, LinkStep LinkPart::*para_step,
    LinkProgram& para_prog, std::string* para_error);
// Runs stop, finish or abandon of every part, in the reverse order, each
// whatever the others gave; every reason is printed. 1, or -1 when a part
// failed the run.
int runPartStepBack(
    LinkPart* para_parts, const int* para_order, int para_count, LinkStep LinkPart::*para_step, LinkProgram& para_prog);

// A final writer (before the run): 1, or -1 when FINAL_WRITERS_MAX are there.
int addFinalWriter(LinkProgram& para_prog, const FinalWriter& para_writer, std::string* para_error);

// Into the first free entry of para_config->extra: 1, or -1 when none is left.
int addSnapshotExtra(SupervisorConfig* para_config, const SnapshotExtra& para_extra, std::string* para_error);

// The station's name, as every output names it (the Sparkplug edge node, the
// gateway's device identification and SunSpec serial, the metrics' station
// label): the station file's name without its folder and its .xml (the file
// itself carries no name).
std::string stationName(const char* para_path);

// The program's HTTP server (LinkHttp, the http part's service), made on the
// first call with para_config (later calls keep the first's settings): 1, or
// -1 with the reason when a second caller asks for another address or port.
int linkHttpServer(LinkProgram& para_prog, const HttpConfig& para_config, const std::string& para_option,
    HttpServer** para_server, std::string* para_error);

// The parts, each from the options in para_prog (a part whose option is not
// given has no steps). One file each: part_<name>.cpp.
LinkPart farEndPart(LinkProgram& para_prog); // the simulator, the spidev device or a replay (--replay)
LinkPart capturePart(LinkProgram& para_prog); // --capture, around the far end's peer
LinkPart gridPart(LinkProgram& para_prog); // --control: the grid functions' control step in the unpack hook
LinkPart servicePart(LinkProgram& para_prog); // events, logs, health, notifications
LinkPart viewPart(LinkProgram& para_prog); // --summary
LinkPart statusFilePart(LinkProgram& para_prog); // --status
LinkPart reportPart(LinkProgram& para_prog); // the report's watch and the diagnostics writer
LinkPart realtimePart(LinkProgram& para_prog); // --lock-memory, --rt-priority
LinkPart gatewayPart(LinkProgram& para_prog); // --modbus; no steps without the gateway library
LinkPart setPointsPart(LinkProgram& para_prog); // --set-point
LinkPart metricsPart(LinkProgram& para_prog); // --metrics, --metrics-file
LinkPart httpPart(LinkProgram& para_prog); // the HTTP server, when a part made one
LinkPart mqttPart(LinkProgram& para_prog); // --mqtt; no steps without the sparkplug library
LinkPart webPart(LinkProgram& para_prog); // --web: the commissioning page
LinkPart iec104Part(LinkProgram& para_prog); // --iec104: the IEC 60870-5-104 controlled station
LinkPart controlPart(LinkProgram& para_prog); // the control socket (vexa-linkctl)

// One entry of the parts list (link_parts.cpp): the part's maker and its
// options (null: none of its own).
struct LinkPartKind {
    LinkPart (*make)(LinkProgram& para_prog);
    const LinkOptionTable* options;
};
extern const LinkPartKind kLinkParts[];
extern const int kLinkPartCount;

#endif
