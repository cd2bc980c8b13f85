// The control step's state as text and JSON (control_text.h).
#include <math.h>
#include <string.h>

#include <vexa/control_text.h>

using nlohmann::json;

namespace {

// A NaN or an infinity becomes null, because JSON has no number for either. Readers of these
// documents must accept null in every field that goes through here.
json number(double para_v)
{
    return std::isfinite(para_v) ? json(para_v) : json(nullptr);
}

// uSysStatus's bits, from bit 0 (little-endian layout of the record).
const char* const kSysStatusBits[] = { "vexa_total_error", "vexa_total_warn", "vexa_self_test_error",
    "ecm_connect_error", "eau_connect_error", "ccu_connect_error", "pcs_connect_error", "vexa_hard_enable",
    "vexa_is_host", "ccs_enable", "ccs_is_ready", "eau_di_cut" };

// Bit i of the word selects para_names[i], so 0x0081 gives "vexa_total_error" and
// "vexa_hard_enable" (bits 0 and 7). The table must hold at least para_count names; set bits from
// para_count up are dropped without a trace.
json bitNames(uint16_t para_word, const char* const* para_names, int para_count)
{
    // Made an array explicitly: a default json is null, and a word with no bit set must give [].
    json out = json::array();
    for (int i = 0; i < para_count; i++) {
        if (para_word & (1u << i)) {
            out.push_back(para_names[i]);
        }
    }
    return out;
}

} // namespace

json controlWaveJson(const SnapshotWave& para_wave)
{
    const SnapshotWave& w = para_wave;
    json steps = json::array();
    // The count is bounded by the array's size as well, so a larger count cannot read past w.step.
    for (int i = 0; i < w.steps && i < SNAPSHOT_WAVE_STEPS_MAX; i++) {
        const SnapshotWaveStep& s = w.step[i];
        steps.push_back({ { "simulated", number(s.simulated) }, { "commanded", number(s.commanded) },
            { "measuredActiveKw", number(s.measuredActive) }, { "measuredReactiveKvar", number(s.measuredReactive) },
            { "samples", s.samples } });
    }
    // "steps" is the count as recorded, while the "step" array stops at SNAPSHOT_WAVE_STEPS_MAX,
    // so the two can differ in length. Without a wave, "function" and "end" are null rather than
    // text.
    return { { "any", w.any }, { "function", w.any ? json(w.function) : json(nullptr) },
        { "end", w.any ? json(w.end) : json(nullptr) }, { "active", w.active }, { "steps", w.steps },
        { "plannedSteps", w.plannedSteps }, { "startCycle", w.startCycle }, { "step", steps } };
}

json controlStatusJson(const SnapshotControl& para_control)
{
    const SnapshotControl& c = para_control;
    // Keyed by name, so the names must differ: a second function of the same name would replace
    // the first.
    json fns = json::object();
    for (const SnapshotControlFunction& f : c.fn) {
        fns[f.name] = { { "state", f.state }, { "configured", f.configured }, { "runtimeEnable", f.runtime },
            { "alarms", f.alarms }, { "alarmsRaised", f.alarmsRaised }, { "value", number(f.value) },
            { "deviation", number(f.deviation) }, { "response", number(f.response) },
            { "delivered", number(f.delivered) } };
    }
    // The frequency and voltage fields are taken from fn[0] and fn[1] by position, not by name, so
    // the order of that array matters here. Step times are held in ns and divided by 1e3 for the
    // Us fields: 12340 becomes 12.34.
    return {
        { "task", c.task },
        { "remote", c.remote },
        { "stationControl", c.ccs },
        { "linkUp", c.linkUp },
        { "words", { { "enable", c.enableWord }, { "sysEnable", c.sysEnableWord }, { "sysStatus", c.sysStatusWord } } },
        { "sysStatusBits", bitNames(c.sysStatusWord, kSysStatusBits, 12) },
        { "totals",
            { { "activeKw", c.totalActive }, { "reactiveKvar", c.totalReactive }, { "activeCmdKw", c.totalActiveCmd },
                { "reactiveCmdKvar", c.totalReactiveCmd } } },
        { "functions", fns },
        { "frequencyHz", number(c.fn[0].value) },
        { "voltageV", number(c.fn[1].value) },
        { "deltaPKw", number(c.fn[0].delivered) },
        { "deltaQKvar", number(c.fn[1].delivered) },
        { "step",
            { { "count", c.steps }, { "lastUs", static_cast<double>(c.lastStepNs) / 1e3 },
                { "meanUs", static_cast<double>(c.meanStepNs) / 1e3 },
                { "maxUs", static_cast<double>(c.maxStepNs) / 1e3 }, { "overruns", c.overruns },
                { "budgetUs", static_cast<double>(c.budgetNs) / 1e3 } } },
        { "clock",
            { { "known", c.clockKnown }, { "synchronised", c.clockSynced }, { "maxErrorUs", c.clockMaxErrorUs },
                { "alarm", c.clockAlarm }, { "rtcMs", c.rtcMs } } },
        { "ffrCurve",
            { { "ratedHz", c.ffrRated }, { "deadBandHz", c.ffrDeadBand }, { "gainKwPerHz", c.ffrGain },
                { "limitKw", c.ffrLimit } } },
        { "wave", controlWaveJson(c.wave) },
    };
}

std::string controlWaveTable(const SnapshotWave& para_wave)
{
    const SnapshotWave& w = para_wave;
    // Any name other than "fvr" gets the frequency and active power headings.
    const bool ffr = strcmp(w.function, "fvr") != 0;
    char line[160];
    std::string t;
    snprintf(line, sizeof line, "%s wave test: %d of %d steps, %s\n", w.function, w.steps, w.plannedSteps, w.end);
    t += line;
    // The widths here (10, 12, 12, 12) must stay equal to those of the row format below, or the
    // columns no longer line up.
    snprintf(line, sizeof line, "  step  %-10s %12s %12s %12s\n", ffr ? "f Hz" : "U V",
        ffr ? "dP cmd kW" : "dQ cmd kvar", "P PCC kW", "Q PCC kvar");
    t += line;
    for (int i = 0; i < w.steps && i < SNAPSHOT_WAVE_STEPS_MAX; i++) {
        const SnapshotWaveStep& s = w.step[i];
        // Steps are numbered from 1. Values that are not finite are printed as printf writes them,
        // not blanked as in the JSON.
        snprintf(line, sizeof line, "  %4d  %-10.3f %12.0f %12.1f %12.1f\n", i + 1, s.simulated, s.commanded,
            s.measuredActive, s.measuredReactive);
        t += line;
    }
    return t;
}

std::string controlViewLine(const SnapshotControl& para_control)
{
    const SnapshotControl& c = para_control;
    char line[320];
    // The labels ffr, fvr and fpu are fixed in the format, so these three indices must keep
    // matching them.
    const SnapshotControlFunction& f = c.fn[0];
    const SnapshotControlFunction& v = c.fn[1];
    const SnapshotControlFunction& p = c.fn[2];
    // The sign is always shown: 896.4 prints as +896. Text beyond the buffer is cut from the end,
    // where the clock warning stands.
    snprintf(line, sizeof line,
        "CONTROL  task %s  %s  ffr %s f %.3f Hz dP %+.0f kW  fvr %s U %.0f V dQ %+.0f kvar  fpu %s  step %.1f/%.1f us"
        "  overruns %llu%s",
        c.task, c.remote ? "remote" : "local", f.state, f.value, f.delivered, v.state, v.value, v.delivered, p.state,
        static_cast<double>(c.meanStepNs) / 1e3, static_cast<double>(c.maxStepNs) / 1e3,
        static_cast<unsigned long long>(c.overruns), c.clockAlarm ? "  clock not synchronised" : "");
    return line;
}
