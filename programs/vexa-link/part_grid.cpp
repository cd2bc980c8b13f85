// --control: the control step in the link's own cycle (control.h,
// docs/grid-functions.md).
//
// The step runs in the engine's unpack hook, on the cycle thread, right
// after the data replies are unpacked and while it holds the link: it reads
// the records, computes the functions, and writes base plus response into
// the CCUs' sendToAo, which the next data phase packs. A measurement of
// cycle N is answered in the requests of cycle N + 1.
//
// What only the supervisor knows reaches the hook through a small hand-over
// of atomics, written at its boundaries:
//   - the bases: the set points the one command path computes (the
//     supervisor's BaseSink, under the link), kept here so that the step
//     never takes its own response for a base;
//   - the link's state, each node's staleness and whether a task is in force
//     (from link health's last state, the snapshot's derive);
//   - the commands: runtime enables, station control, remote/local setting,
//     a wave test's start or stop (the command line now; any thread).
// The hook allocates nothing and does no I/O; it measures its own time and
// counts the steps that overran the budget. The snapshot's fill (under the
// link) copies what the step published into LinkSnapshot::control, which
// the station picture passes to every output.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <string>

#include "link_program.h"
#include <vexa/control.h>
#include <vexa/control_text.h>
#include <vexa/dispatch.h>

namespace {

// A node is current while a data phase accepted replies this recently.
constexpr uint64_t kFreshCycles = 3;

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t utcMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

const char* waveEndName(ControlWaveEnd para_end)
{
    switch (para_end) {
    case CONTROL_WAVE_RUNNING:
        return "running";
    case CONTROL_WAVE_DONE:
        return "done";
    case CONTROL_WAVE_TIMEOUT:
        return "timeout";
    case CONTROL_WAVE_STOPPED:
        return "stopped";
    case CONTROL_WAVE_LINK_DOWN:
        return "link down";
    case CONTROL_WAVE_DISABLED:
        return "disabled";
    }
    return "?";
}

struct GridPart {
    LinkSnapshot closed; // the final snapshot with the task at exit
    ControlConfig cfg;
    ControlState state;
    ControlInputs in;
    ControlOutputs out;
    sECatData* data = nullptr;
    int ratedKw = 0;
    int ratedKvar = 0;
    bool clockAlarmOn = false;
    const char* reportPath = nullptr;
    bool waveFromOption = false; // --control-wave: still to start once the link is up
    int waveOption = 0;

    // The hand-over (see the file's comment).
    std::atomic<int16_t> baseActive[CONTROL_PCS_MAX];
    std::atomic<int16_t> baseReactive[CONTROL_PCS_MAX];
    std::atomic<uint8_t> eauStale[CONTROL_EAU_MAX]; // link health says so
    std::atomic<uint8_t> ccuStale[CONTROL_CCU_MAX];
    std::atomic<uint8_t> linkUp { 0 };
    std::atomic<uint8_t> baseInForce { 0 };
    std::atomic<uint8_t> remoteSetting { 1 };
    std::atomic<uint8_t> ccsRuntime { 1 };
    std::atomic<uint8_t> runtime[CONTROL_FUNCTIONS];
    std::atomic<int> waveRequest { 0 }; // 1 + ControlFunction: start; -1: stop
    std::atomic<int> waveAnswer { 0 }; // 1 started / stopped, -1 refused (waveWhy)
    std::atomic<const char*> waveWhy { "" };

    // The cycle thread's own.
    uint64_t lastAcceptedCycle = 0;
    bool eauSeen[CONTROL_EAU_MAX] = {};
    bool ccuSeen[CONTROL_CCU_MAX] = {};
    int64_t lastStepNs = 0;
    int64_t lastStartNs = 0; // the last step's start, monotonic
    int64_t maxStepNs = 0;
    int64_t sumStepNs = 0;
    uint64_t steps = 0;
    uint64_t overruns = 0;

    GridPart()
    {
        for (int i = 0; i < CONTROL_PCS_MAX; i++) {
            baseActive[i].store(0, std::memory_order_relaxed);
            baseReactive[i].store(0, std::memory_order_relaxed);
        }
        for (int i = 0; i < CONTROL_EAU_MAX; i++) {
            eauStale[i].store(0, std::memory_order_relaxed);
        }
        for (int i = 0; i < CONTROL_CCU_MAX; i++) {
            ccuStale[i].store(0, std::memory_order_relaxed);
        }
        for (int f = 0; f < CONTROL_FUNCTIONS; f++) {
            runtime[f].store(1, std::memory_order_relaxed);
        }
    }
};

// --- the cycle thread -------------------------------------------------------------

void controlHook(void* para_ctx, const TransmitUnpacked* para_unpacked)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    const int64_t t0 = monoNs();
    ControlInputs& in = c.in;
    controlInputsFromRecord(c.cfg, c.data, &in);
    in.cycle = para_unpacked->cycle;
    in.nowNs = t0;
    in.lastStepNs = c.lastStepNs;
    in.utcMs = utcMs();
    if (para_unpacked->dataAccepted > 0) {
        c.lastAcceptedCycle = para_unpacked->cycle;
    }
    const bool recent = c.lastAcceptedCycle && para_unpacked->cycle - c.lastAcceptedCycle < kFreshCycles;
    for (int i = 0; i < c.cfg.eauCount; i++) {
        const bool fresh = recent && !c.eauStale[i].load(std::memory_order_relaxed);
        c.eauSeen[i] = c.eauSeen[i] || fresh;
        in.eauFresh[i] = fresh ? CONTROL_FRESH : c.eauSeen[i] ? CONTROL_STALE : CONTROL_NEVER;
    }
    for (int j = 0; j < c.cfg.ccuCount; j++) {
        const bool fresh = recent && !c.ccuStale[j].load(std::memory_order_relaxed);
        c.ccuSeen[j] = c.ccuSeen[j] || fresh;
        in.ccuFresh[j] = fresh ? CONTROL_FRESH : c.ccuSeen[j] ? CONTROL_STALE : CONTROL_NEVER;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            const int i = j * CCU_PCS_NUMBER + k;
            ControlPcsIn& p = in.pcs[i];
            const DispatchPcs d = dispatchPcs(*c.data->ccuArray[j], k, fresh, c.ratedKw, c.ratedKvar);
            p.connected = fresh ? 1 : 0;
            p.available = d.available ? 1 : 0;
            p.baseActive = c.baseActive[i].load(std::memory_order_relaxed);
            p.baseReactive = c.baseReactive[i].load(std::memory_order_relaxed);
        }
    }
    in.linkUp = c.linkUp.load(std::memory_order_relaxed);
    in.baseInForce = c.baseInForce.load(std::memory_order_relaxed);
    in.remoteSetting = c.remoteSetting.load(std::memory_order_relaxed);
    in.ccsRuntime = c.ccsRuntime.load(std::memory_order_relaxed);
    for (int f = 0; f < CONTROL_FUNCTIONS; f++) {
        in.runtime[f] = c.runtime[f].load(std::memory_order_relaxed);
    }
    in.isHost = 1;
    in.shuttingDown = 0;
    controlStep(c.cfg, &c.state, in, &c.out);
    // A wave test's command, judged by the state this step left (the link
    // as it saw it); the test begins at the next step.
    const int wave = c.waveRequest.exchange(0, std::memory_order_acq_rel);
    if (wave != 0) {
        const char* why = "";
        const int r = wave > 0 ? controlWaveStart(c.cfg, &c.state, static_cast<ControlFunction>(wave - 1), &why)
                               : controlWaveStop(&c.state, &why);
        c.waveWhy.store(r > 0 ? "" : why, std::memory_order_relaxed);
        c.waveAnswer.store(r, std::memory_order_release);
    }
    controlApply(c.cfg, c.out, c.data);
    const int64_t took = monoNs() - t0;
    c.lastStepNs = took;
    c.steps++;
    c.sumStepNs += took;
    c.maxStepNs = took > c.maxStepNs ? took : c.maxStepNs;
    // An overrun as the step judges one: this step too long, or it came
    // later than the late bound after the one before (the cycle held up).
    if (took > c.cfg.stepBudgetNs || (c.lastStartNs && t0 - c.lastStartNs > c.cfg.lateNs)) {
        c.overruns++;
    }
    c.lastStartNs = t0;
}

// --- the supervisor's side ----------------------------------------------------------

void takeBases(
    void* para_ctx, const int16_t* para_active, const int16_t* para_reactive, const uint8_t* para_written, int para_n)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    for (int i = 0; i < para_n && i < CONTROL_PCS_MAX; i++) {
        if (para_written[i]) {
            c.baseActive[i].store(para_active[i], std::memory_order_relaxed);
            c.baseReactive[i].store(para_reactive[i], std::memory_order_relaxed);
        }
    }
}

// Under the link (the supervisor's boundary, the hook not running): a
// command of the one command path. The wave test first: refused, nothing
// of the request is applied.
int applyCommand(void* para_ctx, const SetPointRequest& para_req, const char** para_why)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    if (para_req.controls & SET_CONTROL_WAVE) {
        const int r = para_req.wave == SET_WAVE_STOP
            ? controlWaveStop(&c.state, para_why)
            : controlWaveStart(
                c.cfg, &c.state, para_req.wave == SET_WAVE_START_FFR ? CONTROL_FFR : CONTROL_FVR, para_why);
        if (r < 0) {
            return -1;
        }
    }
    if (para_req.controls & SET_CONTROL_FUNCTIONS) {
        static const uint8_t bits[CONTROL_FUNCTIONS] = { SET_FUNCTION_FFR, SET_FUNCTION_FVR, SET_FUNCTION_FPU };
        for (int f = 0; f < CONTROL_FUNCTIONS; f++) {
            if (para_req.functionMask & bits[f]) {
                c.runtime[f].store(para_req.functionEnable & bits[f] ? 1 : 0, std::memory_order_relaxed);
            }
        }
        if (para_req.functionMask & SET_FUNCTION_CCS) {
            c.ccsRuntime.store(para_req.functionEnable & SET_FUNCTION_CCS ? 1 : 0, std::memory_order_relaxed);
        }
    }
    return 1;
}

void readClock(SnapshotControl* para_out)
{
    timex tx;
    memset(&tx, 0, sizeof tx);
    const int r = adjtimex(&tx);
    para_out->clockKnown = r != -1;
    para_out->clockSynced = r != -1 && r != TIME_ERROR && !(tx.status & STA_UNSYNC);
    para_out->clockMaxErrorUs = r != -1 ? tx.maxerror : 0;
}

// Under the link: what the last step published, into the snapshot.
void fillControl(void* para_ctx, LinkSnapshot* para_snap)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    SnapshotControl& o = para_snap->control;
    const ControlOutputs& out = c.out;
    o.present = true;
    o.task = controlTaskName(out.task);
    o.taskCode = static_cast<int>(out.task);
    o.remote = out.enable.sub.remote != 0;
    o.ccs = out.enable.sub.ccs != 0;
    o.ccsRuntime = c.ccsRuntime.load(std::memory_order_relaxed) != 0;
    o.linkUp = c.state.linkUp != 0;
    o.enableWord = out.enable.value;
    o.sysEnableWord = out.sysEnable.value;
    o.sysStatusWord = out.sysStatus.value;
    o.totalActive = out.totalActive;
    o.totalReactive = out.totalReactive;
    o.totalActiveCmd = out.totalActiveCmd;
    o.totalReactiveCmd = out.totalReactiveCmd;
    static const char* const kNames[CONTROL_FUNCTIONS] = { "ffr", "fvr", "fpu" };
    const bool configured[CONTROL_FUNCTIONS] = { c.cfg.ffr.configured, c.cfg.fvr.configured, c.cfg.fpuConfigured };
    for (int f = 0; f < CONTROL_FUNCTIONS; f++) {
        const ControlFunctionOut& fn = out.fn[f];
        SnapshotControlFunction& s = o.fn[f];
        s.name = kNames[f];
        s.state = controlStateName(fn.state);
        s.stateCode = static_cast<int>(fn.state);
        s.configured = configured[f];
        s.runtime = c.runtime[f].load(std::memory_order_relaxed) != 0;
        s.alarms = fn.alarms;
        s.alarmsRaised = fn.alarmsRaised;
        s.value = fn.value;
        s.deviation = fn.deviation;
        s.response = fn.response;
        s.delivered = fn.delivered;
    }
    o.steps = c.steps;
    o.lastStepNs = c.lastStepNs;
    o.maxStepNs = c.maxStepNs;
    o.meanStepNs = c.steps ? c.sumStepNs / static_cast<int64_t>(c.steps) : 0;
    o.overruns = c.overruns;
    o.budgetNs = c.cfg.stepBudgetNs;
    o.rtcMs = out.rtcMs;
    o.ffrRated = c.cfg.ffr.rated;
    o.ffrDeadBand = c.cfg.ffr.deadBand;
    o.ffrGain = c.cfg.ffr.gainPerUnit;
    o.ffrLimit = c.cfg.ffr.limit;
    readClock(&o);
    o.clockAlarm = c.clockAlarmOn && o.clockKnown && !o.clockSynced;
    const ControlWaveReport& w = c.state.wave;
    SnapshotWave& sw = o.wave;
    sw.any = w.steps > 0 || w.active;
    sw.function = w.function == CONTROL_FVR ? "fvr" : "ffr";
    sw.end = waveEndName(w.end);
    sw.endCode = static_cast<int>(w.end);
    sw.active = w.active != 0;
    sw.steps = w.steps;
    sw.plannedSteps = w.plannedSteps;
    sw.startCycle = w.startCycle;
    for (int i = 0; i < w.steps && i < SNAPSHOT_WAVE_STEPS_MAX; i++) {
        sw.step[i].simulated = w.step[i].simulated;
        sw.step[i].commanded = w.step[i].commanded;
        sw.step[i].measuredActive = w.step[i].measuredActive;
        sw.step[i].measuredReactive = w.step[i].measuredReactive;
        sw.step[i].samples = w.step[i].samples;
    }
}

// After link health's derive: its state into the hand-over.
void deriveControl(void* para_ctx, LinkSnapshot* para_snap)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    const LinkSnapshot& s = *para_snap;
    if (s.health.present) {
        c.linkUp.store(linkCarriesData(s.health.state) ? 1 : 0, std::memory_order_relaxed);
        for (int i = 0; i < s.eauCount && i < CONTROL_EAU_MAX; i++) {
            c.eauStale[i].store(s.eau[i].stale ? 1 : 0, std::memory_order_relaxed);
        }
        for (int j = 0; j < s.ccuCount && j < CONTROL_CCU_MAX; j++) {
            c.ccuStale[j].store(s.ccu[j].stale ? 1 : 0, std::memory_order_relaxed);
        }
    } else {
        c.linkUp.store(s.stats.lastDataCycle > 0 ? 1 : 0, std::memory_order_relaxed);
    }
    c.baseInForce.store(
        s.setPoints.present && s.setPoints.enable && s.setPoints.applied > 0 ? 1 : 0, std::memory_order_relaxed);
    // A wave test's answer to the command line.
    const int answer = c.waveAnswer.exchange(0, std::memory_order_acquire);
    if (answer < 0) {
        fprintf(stderr, "vexa-link: --control-wave: refused: %s\n", c.waveWhy.load(std::memory_order_relaxed));
    }
    // --control-wave: asked for once the link is up.
    if (c.waveFromOption && c.linkUp.load(std::memory_order_relaxed) && !s.final) {
        c.waveFromOption = false;
        c.waveRequest.store(1 + c.waveOption, std::memory_order_release);
    }
}

// --- the steps ----------------------------------------------------------------------

int controlConfigure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    const LinkOptions& o = para_prog.opt;
    c.data = para_prog.data;
    const char* why = "";
    if (controlConfigBuild(c.data, &c.cfg, &why) < 0) {
        *para_error = std::string("--control: ") + why;
        return -1;
    }
    if (o.controlStepBudgetUs > 0) {
        c.cfg.stepBudgetNs = o.controlStepBudgetUs * 1000;
    }
    if (o.controlLateMs > 0) {
        c.cfg.lateNs = o.controlLateMs * 1000000;
    }
    controlStateInit(&c.state);
    memset(&c.in, 0, sizeof c.in);
    memset(&c.out, 0, sizeof c.out);
    c.ratedKw = c.data->cfg.pcs_rated_active_power;
    c.ratedKvar = c.data->cfg.pcs_rated_reactive_power;
    // The bases until the command path computes any: what the records hold now.
    for (int j = 0; j < c.cfg.ccuCount; j++) {
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            const sPCSAO& ao = c.data->ccuArray[j]->sendToAo.pcs[k];
            c.baseActive[j * CCU_PCS_NUMBER + k].store(ao.active_power_settings, std::memory_order_relaxed);
            c.baseReactive[j * CCU_PCS_NUMBER + k].store(ao.reactive_power_settings, std::memory_order_relaxed);
        }
    }
    for (int f = 0; f < CONTROL_FUNCTIONS; f++) {
        c.runtime[f].store(o.controlRuntime[f] ? 1 : 0, std::memory_order_relaxed);
    }
    c.ccsRuntime.store(o.controlCcs ? 1 : 0, std::memory_order_relaxed);
    c.remoteSetting.store(o.controlRemote ? 1 : 0, std::memory_order_relaxed);
    c.clockAlarmOn = o.clockAlarm >= 0 ? o.clockAlarm == 1 : !para_prog.simulated;
    c.reportPath = o.controlReport;
    c.waveFromOption = o.controlWave >= 0;
    c.waveOption = o.controlWave;
    para_prog.link->unpackHook = controlHook;
    para_prog.link->unpackContext = &c;
    para_prog.config.bases = BaseSink { takeBases, &c };
    para_prog.config.commands = CommandSink { applyCommand, &c };
    return addSnapshotExtra(&para_prog.config, SnapshotExtra { fillControl, &c, deriveControl }, para_error);
}

// The stop, the link held by the supervisor and no cycle to come: the
// station record's task_status at T_EXIT (the program is ending), and the
// final snapshot, which the final writers and the summary take, shows it.
int controlStop(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    c.out.task = T_EXIT;
    c.data->task_status = T_EXIT;
    if (para_prog.final) {
        c.closed = *para_prog.final;
        c.closed.control.task = controlTaskName(T_EXIT);
        c.closed.control.taskCode = static_cast<int>(T_EXIT);
        c.closed.picture.control.task = c.closed.control.task; // what the outputs read
        c.closed.picture.control.taskCode = c.closed.control.taskCode;
        para_prog.final = &c.closed;
    }
    return 1;
}

int controlFinish(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    GridPart& c = *static_cast<GridPart*>(para_ctx);
    if (!para_prog.final) {
        return 1;
    }
    const SnapshotWave& w = para_prog.final->control.wave;
    if (w.any) {
        fprintf(stderr, "vexa-link: %s", controlWaveTable(w).c_str());
    }
    if (c.reportPath) {
        const std::string doc = controlWaveJson(w).dump(2) + "\n";
        FILE* f = fopen(c.reportPath, "w");
        const bool ok = f && fwrite(doc.data(), 1, doc.size(), f) == doc.size();
        const int err = errno;
        if (f && fclose(f) != 0 && ok) {
            *para_error = std::string("--control-report ") + c.reportPath + ": " + strerror(errno);
            return -1;
        }
        if (!ok) {
            *para_error = std::string("--control-report ") + c.reportPath + ": " + strerror(err);
            return -1;
        }
    }
    return 1;
}

} // namespace

LinkPart gridPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "grid functions";
    if (para_prog.opt.control) {
        p.ctx = new GridPart;
        p.configure = controlConfigure;
        p.stop = controlStop;
        p.finish = controlFinish;
    }
    return p;
}
