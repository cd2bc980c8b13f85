// The control step against config/full-station.xml: the ffr and fvr curves
// (dead band, debounce, hysteresis and hold, the limit), the safe stop on a
// stale, implausible or late measurement, fpu in both start modes, the task's
// priorities, the wave tests, the DI rule and the limit rule with the shares.
#include <gtest/gtest.h>

#include "control_kit.h"

using ckit::kCycleNs;
using ckit::kSecondNs;

// full-station.xml: ffr 0.2 x 64000 kW per Hz beyond +-0.03 Hz, at most
// 0.1 x 64000 = 6400 kW, return band 0.02 Hz, hold 5 s, debounce 2 cycles.
TEST(ControlConfig, TakesTheStationFilesSettings)
{
    // Builds the control step's settings from the station file. The expected numbers below are
    // already in working units (kW per Hz, kvar per V, ns), so a percentage or ratio carried over
    // unconverted fails here.
    ckit::Station s;
    EXPECT_NEAR(s.cfg.ffr.gainPerUnit, 12800.0, 0.01);
    EXPECT_NEAR(s.cfg.ffr.limit, 6400.0, 0.01);
    EXPECT_NEAR(s.cfg.ffr.deadBand, 0.03, 1e-6);
    EXPECT_NEAR(s.cfg.ffr.returnBand, 0.02, 1e-6);
    EXPECT_EQ(s.cfg.ffr.holdNs, 5 * kSecondNs);
    EXPECT_EQ(s.cfg.ffr.debounceCycles, 2);
    EXPECT_EQ(s.cfg.ffr.eau, 0) << "ffr_bind_eau 1 is the first EAU";
    EXPECT_NEAR(s.cfg.ffr.plausibleLow, 45.0, 1e-9);
    EXPECT_NEAR(s.cfg.ffr.plausibleHigh, 55.0, 1e-9);
    EXPECT_EQ(s.cfg.ffr.waveSteps, 9);
    // fvr at PCC 1: its ratio 0.5 x its 8000 kvar per 1 % of 10000 V = 40 kvar per V,
    // beyond 100 V, at most 0.3 x 8000 = 2400 kvar.
    EXPECT_EQ(s.cfg.fvrPcc, 0);
    EXPECT_DOUBLE_EQ(s.cfg.fvr.gainPerUnit, 40.0);
    EXPECT_NEAR(s.cfg.fvr.limit, 2400.0, 0.01);
    EXPECT_DOUBLE_EQ(s.cfg.fvr.returnBand, 50.0);
    EXPECT_EQ(s.cfg.fvr.waveSteps, 11);
    // The PCS form one flat list over the PCCs, the first on index 0 and the last on index 3. The
    // reactive response relies on this mapping to choose which PCS carry it.
    EXPECT_EQ(s.cfg.pcsCount, 256);
    EXPECT_EQ(s.cfg.pcsPcc[0], 0);
    EXPECT_EQ(s.cfg.pcsPcc[255], 3);
    // The EAU index in the settings counts from 0 while the bus address counts from 1: DI 7 sits
    // on bus address 4, hence index 3.
    EXPECT_EQ(s.cfg.di[CONTROL_DI_START_2].eau, 3) << "DI 7 is EAU 4's di_1";
    EXPECT_EQ(s.cfg.di[CONTROL_DI_START_2].bit, 1);
}

// An odd DI address is an EAU's first input and an even one its second, so the bus address is
// (address + 1) / 2: 7 gives 4 with bit 1, 32 gives 16 with bit 2. Address 0 stands for no input
// and gives bus 0, bit 0.
TEST(ControlDiRule, TwoInputsPerEauInBusAddressOrder)
{
    struct Case {
        uint16_t address;
        uint16_t bus;
        int bit;
    } cases[] = { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 1, 2 }, { 3, 2, 1 }, { 7, 4, 1 }, { 32, 16, 2 } };
    for (const Case& c : cases) {
        // Both outputs start at 99, a value no case expects, so an output left unwritten fails,
        // also for address 0 where the expected result is 0.
        uint16_t bus = 99;
        int bit = 99;
        controlDiOf(c.address, &bus, &bit);
        EXPECT_EQ(bus, c.bus) << c.address;
        EXPECT_EQ(bit, c.bit) << c.address;
    }
}

namespace {

// One cycle of a curve: what is measured, how long after the last cycle, and what must come out.
// The response is signed against the deviation: a low frequency or voltage gives a positive one, a
// high one a negative.
struct Row {
    double value; // Hz or V this cycle
    int64_t after; // ns since the last cycle
    ControlFunctionState state;
    double response; // kW / kvar in force
};

// Plays the rows in order through one station, so the debounce count, the hold and the state carry
// over from row to row. A row's expectation therefore depends on the rows before it.
void playCurve(ckit::Station& s, ControlFunction para_f, const std::vector<Row>& rows)
{
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("row " + std::to_string(i) + " at " + std::to_string(rows[i].value));
        if (para_f == CONTROL_FFR) {
            s.frequency(rows[i].value);
        } else {
            s.voltage(rows[i].value);
        }
        s.step(rows[i].after);
        const ControlFunctionOut& o = s.out.fn[para_f];
        EXPECT_EQ(o.state, rows[i].state) << controlStateName(o.state);
        // fvr: a voltage word is 0.35 V line to line, 14 kvar of response.
        EXPECT_NEAR(o.response, rows[i].response, para_f == CONTROL_FFR ? 1.0 : 15.0);
        // What the PCS carry is the response: the base is 0 and there is room.
        const int32_t cmd = para_f == CONTROL_FFR ? s.out.totalActiveCmd : s.out.totalReactiveCmd;
        // The command is the response rounded to a whole kW or kvar. The two match only because
        // the base is 0; with a base in force the command would contain it as well.
        EXPECT_EQ(cmd, static_cast<int32_t>(lround(o.response)));
    }
}

} // namespace

TEST(ControlFfr, DeadBandDebounceLimitHysteresisAndHold)
{
    const int64_t c = kCycleNs;
    struct Case {
        const char* name;
        std::vector<Row> rows;
    } cases[] = {
        { "inside the dead band", { { 50.02, c, CONTROL_ARMED, 0 }, { 49.975, c, CONTROL_ARMED, 0 } } },
        { "two cycles of debounce, then from the band's edge",
            { { 49.90, c, CONTROL_ARMED, 0 }, { 49.90, c, CONTROL_ARMED, 0 }, { 49.90, c, CONTROL_ACTING, 896 },
                { 50.13, c, CONTROL_ACTING, -1280 } } },
        { "one noisy sample is not answered",
            { { 49.80, c, CONTROL_ARMED, 0 }, { 49.80, c, CONTROL_ARMED, 0 }, { 50.00, c, CONTROL_ARMED, 0 },
                { 49.80, c, CONTROL_ARMED, 0 } } },
        { "the limit",
            { { 49.0, c, CONTROL_ARMED, 0 }, { 49.0, c, CONTROL_ARMED, 0 }, { 49.0, c, CONTROL_ACTING, 6400 } } },
        { "hysteresis: between the return band and the dead band the function stays in force",
            { { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ACTING, 896 },
                { 49.975, c, CONTROL_ACTING, 0 }, { 49.99, c, CONTROL_HELD, 0 }, { 49.99, c, CONTROL_HELD, 0 } } },
        { "held for hold_time, then armed again",
            { { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ACTING, 896 },
                { 50.0, c, CONTROL_HELD, 0 }, { 49.975, c, CONTROL_HELD, 0 } } },
        { "out of the band during the hold: at once, no debounce",
            { { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ARMED, 0 }, { 49.9, c, CONTROL_ACTING, 896 },
                { 50.0, c, CONTROL_HELD, 0 }, { 50.1, c, CONTROL_ACTING, -896 } } },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh station for each curve: a debounce count or a hold left from the curve before
        // would change the first rows.
        ckit::Station s;
        playCurve(s, CONTROL_FFR, k.rows);
    }
}

// Three states follow one another: acting, held once the frequency is back within the return band,
// and armed when the hold has run out.
TEST(ControlFfr, HoldEndsAtHoldTimeNotBefore)
{
    // Cycles of 10 ms (under the lateness bound) for 5 s: held until the last.
    ckit::Station s;
    s.frequency(49.9);
    s.steps(3);
    ASSERT_EQ(s.ffr().state, CONTROL_ACTING);
    s.frequency(50.0);
    // The hold starts in this cycle, so the time counted below begins after it.
    s.step();
    ASSERT_EQ(s.ffr().state, CONTROL_HELD);
    // 499 steps of 10 ms make 4.99 s, still inside the hold; the step after the loop reaches 5 s
    // and must end it.
    for (int i = 1; i < 500; i++) {
        s.step(10000000);
        ASSERT_EQ(s.ffr().state, CONTROL_HELD) << i;
        // A held function keeps the task although its response is 0; the task is given up only
        // with the hold.
        ASSERT_EQ(s.out.task, T_FFR);
    }
    s.step(10000000);
    EXPECT_EQ(s.ffr().state, CONTROL_ARMED);
    EXPECT_EQ(s.out.task, T_NONE);
}

// The same curve as for frequency, in volts around 10000 V: 10150 V is 50 V beyond the dead band
// of 100 V, times 40 gives 2000 kvar, negative because the voltage is high. 10400 V asks 300 x 40
// = 12000 and is cut to 2400. 10040 V is within the return band of 50 V, so the function goes to
// held.
TEST(ControlFvr, DeadBandLimitAndOnlyThePccsPcs)
{
    const int64_t c = kCycleNs;
    ckit::Station s;
    playCurve(s, CONTROL_FVR,
        { { 10050, c, CONTROL_ARMED, 0 }, { 10150, c, CONTROL_ARMED, 0 }, { 10150, c, CONTROL_ARMED, 0 },
            { 10150, c, CONTROL_ACTING, -2000 }, { 9850, c, CONTROL_ACTING, 2000 }, { 10400, c, CONTROL_ACTING, -2400 },
            { 10040, c, CONTROL_HELD, 0 } });
    // Only PCC 1's 64 PCS carry the reactive response.
    ckit::Station t;
    // 300 V low is 200 V beyond the dead band and asks 8000 kvar, so the limit of 2400 applies.
    t.voltage(9700);
    t.steps(3);
    ASSERT_EQ(t.fvr().state, CONTROL_ACTING);
    int64_t pcc1 = 0;
    int64_t others = 0;
    for (int i = 0; i < t.cfg.pcsCount; i++) {
        (t.cfg.pcsPcc[i] == 0 ? pcc1 : others) += t.out.pcs[i].reactive_power_settings;
    }
    // 2400 kvar over 64 PCS is 37.5 each, which is no whole kvar. The shares must still add up to
    // exactly 2400, with nothing lost in rounding.
    EXPECT_EQ(pcc1, 2400);
    EXPECT_EQ(others, 0);
}

// A ratio of 0 at the PCC means not set, and the function's own ratio is used; any other value
// there takes precedence.
TEST(ControlFvr, ThePccRatioWhenNonZeroElseTheBlocks)
{
    ckit::Station s;
    s.main->getData()->pccArray[0]->cfg.fvr_power_regulate_ratio = 0;
    const char* why = nullptr;
    // The settings are derived from the station data, so a change there has no effect on s.cfg
    // until it is built again.
    ASSERT_EQ(controlConfigBuild(s.main->getData(), &s.cfg, &why), 1);
    EXPECT_DOUBLE_EQ(s.cfg.fvr.gainPerUnit, 40.0) << "fvr's own 0.5";
    s.main->getData()->pccArray[0]->cfg.fvr_power_regulate_ratio = 0.25f;
    ASSERT_EQ(controlConfigBuild(s.main->getData(), &s.cfg, &why), 1);
    // 0.25 x 8000 kvar for each 100 V (1 % of 10000 V) makes 20 kvar per V.
    EXPECT_DOUBLE_EQ(s.cfg.fvr.gainPerUnit, 20.0);
}

// A measurement that fails stops the response: blocked, an alarm, and the
// response in force falls to zero within the safe ramp (1 s for the whole limit).
TEST(ControlSafeStop, StaleImplausibleOrLateRampsTheResponseToTheBase)
{
    // The fault is put into a station that is already acting. For the late step nothing is altered
    // in the inputs: only the time handed to the step, 50 ms, makes the fault.
    struct Case {
        const char* name;
        void (*fault)(ckit::Station&);
        uint16_t alarm;
        int64_t after;
    } cases[] = {
        { "stale", [](ckit::Station& s) { s.in.eauFresh[0] = CONTROL_STALE; }, CONTROL_ALARM_STALE, kCycleNs },
        { "never", [](ckit::Station& s) { s.in.eauFresh[0] = CONTROL_NEVER; }, CONTROL_ALARM_STALE, kCycleNs },
        { "word 0", [](ckit::Station& s) { s.in.eau[0].frequency = 0; }, CONTROL_ALARM_IMPLAUSIBLE, kCycleNs },
        { "word 0xFFFF", [](ckit::Station& s) { s.in.eau[0].frequency = 0xFFFF; }, CONTROL_ALARM_IMPLAUSIBLE,
            kCycleNs },
        { "below 45 Hz", [](ckit::Station& s) { s.frequency(44.9); }, CONTROL_ALARM_IMPLAUSIBLE, kCycleNs },
        { "above 55 Hz", [](ckit::Station& s) { s.frequency(55.1); }, CONTROL_ALARM_IMPLAUSIBLE, kCycleNs },
        { "a slow step", [](ckit::Station& s) { s.in.lastStepNs = 1000000; }, CONTROL_ALARM_OVERRUN, kCycleNs },
        { "a late step", [](ckit::Station&) {}, CONTROL_ALARM_OVERRUN, 50000000 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ckit::Station s;
        s.frequency(49.5); // eff 0.47 Hz: 6016 kW
        s.steps(3);
        ASSERT_EQ(s.ffr().state, CONTROL_ACTING);
        const double before = s.ffr().response;
        k.fault(s);
        s.step(k.after);
        EXPECT_EQ(s.ffr().state, CONTROL_BLOCKED);
        EXPECT_TRUE(s.ffr().alarms & k.alarm);
        // This is a count and not a mask: it is 1 whichever kind of alarm was raised, since each
        // case brings in one fault.
        EXPECT_EQ(s.ffr().alarmsRaised, 1u);
        // The ramp starts in the very cycle that finds the fault; the response is neither kept for
        // a cycle nor dropped to 0 at once.
        EXPECT_LT(s.ffr().response, before);
        EXPECT_TRUE(s.out.sysStatus.Bits.vexa_total_error || s.out.sysStatus.Bits.vexa_total_warn);
        if (k.alarm == CONTROL_ALARM_OVERRUN) {
            continue; // momentary: the next step on time measures again
        }
        // Falling, never rising, and gone within the ramp.
        double last = s.ffr().response;
        // Starts at 1 because the step that found the fault has already taken its part of the
        // ramp.
        int cycles = 1;
        // The bound of 1000 cycles ends the loop when the response never reaches 0; the check
        // after it then fails instead of the test hanging.
        while (s.ffr().response > 0 && cycles < 1000) {
            s.step();
            cycles++;
            ASSERT_LE(s.ffr().response, last);
            ASSERT_EQ(s.out.totalActiveCmd, static_cast<int32_t>(lround(s.ffr().response)));
            last = s.ffr().response;
        }
        EXPECT_EQ(s.ffr().response, 0);
        // The ramp runs at the whole limit per second, so 6016 kW need 6016 / 6400 = 0.94 s. One
        // cycle is added to the bound for the last, partial step.
        EXPECT_LE(cycles * kCycleNs, kSecondNs + kCycleNs);
        EXPECT_EQ(s.out.task, T_NONE);
    }
}

// Being blocked throws away the debounce count. A measurement that comes back is treated like a
// first deviation: two cycles armed, then acting on the third.
TEST(ControlSafeStop, ImplausibleVoltageAndAMeasurementBackNeedsTheDebounce)
{
    ckit::Station s;
    s.voltage(10300);
    s.steps(3);
    ASSERT_EQ(s.fvr().state, CONTROL_ACTING);
    s.voltage(6900); // below 70 %
    s.step();
    EXPECT_EQ(s.fvr().state, CONTROL_BLOCKED);
    EXPECT_TRUE(s.fvr().alarms & CONTROL_ALARM_IMPLAUSIBLE);
    s.voltage(10300);
    s.step();
    EXPECT_EQ(s.fvr().state, CONTROL_ARMED) << "the debounce counts again";
    // The alarm word shows what is wrong now: it clears with the first good measurement, before
    // the function acts again.
    EXPECT_EQ(s.fvr().alarms, 0);
    s.steps(2);
    EXPECT_EQ(s.fvr().state, CONTROL_ACTING);
}

// In mode 1 one start signal is enough, in mode 2 both must stand. The discharge then lasts its
// hold time whatever the frequency, and the base takes over again.
TEST(ControlFpu, EitherSignalOrBothFullDischargeForHoldTimeThenTheTaskBefore)
{
    struct Case {
        uint16_t mode;
        int one_starts;
    } cases[] = { { 1, 1 }, { 2, 0 } };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        ckit::Station s;
        s.main->getData()->cfg.fpu.enable = true;
        s.main->getData()->cfg.fpu.start_signal_mode = k.mode;
        const char* why = nullptr;
        // The enable and the mode are changed in the station data, so the settings must be rebuilt
        // before the first step.
        ASSERT_EQ(controlConfigBuild(s.main->getData(), &s.cfg, &why), 1);
        for (int i = 0; i < s.cfg.pcsCount; i++) {
            s.in.pcs[i].baseActive = 100;
        }
        s.in.baseInForce = 1;
        // One step with both signals off comes first: a start needs a rising edge, and this gives
        // the state it rises from.
        s.step();
        EXPECT_EQ(s.fpu().state, CONTROL_ARMED);
        EXPECT_EQ(s.out.task, T_EMS);
        EXPECT_EQ(s.out.sysEnable.Bits.fpu_is_double_signal, k.mode == 2 ? 1 : 0);
        s.setDi(6, 1); // start signal 1
        s.step();
        EXPECT_EQ(s.fpu().state, k.one_starts ? CONTROL_ACTING : CONTROL_ARMED);
        if (!k.one_starts) {
            s.setDi(7, 1); // and start signal 2
            s.step();
            EXPECT_EQ(s.fpu().state, CONTROL_ACTING);
        }
        EXPECT_EQ(s.out.sysEnable.Bits.fpu_command_pulse, 1);
        EXPECT_EQ(s.out.task, T_FPU);
        EXPECT_EQ(s.out.totalActiveCmd, 256 * 250) << "the station's full available discharge";
        // The response is counted on top of the base: 250 kW available less 100 kW of base leaves
        // 150 kW for each PCS, while the total command holds both.
        EXPECT_EQ(s.fpu().response, 256 * 150);
        s.step();
        EXPECT_EQ(s.out.sysEnable.Bits.fpu_command_pulse, 0) << "a pulse lasts one cycle";
        // 30 s, in 10 ms cycles, then back to the task before.
        for (int i = 0; i < 2999; i++) {
            s.step(10000000);
        }
        // The pulse step and 2999 steps of 10 ms together stay just under 30 s since the start;
        // the next 10 ms pass it.
        EXPECT_EQ(s.fpu().state, CONTROL_ACTING);
        s.step(10000000);
        EXPECT_EQ(s.fpu().state, CONTROL_ARMED);
        EXPECT_EQ(s.out.task, T_EMS);
        EXPECT_EQ(s.out.totalActiveCmd, 256 * 100);
        // The signals still standing do not start it again: it takes an edge.
        s.step();
        EXPECT_EQ(s.fpu().state, CONTROL_ARMED);
    }
}

// From row to row one more claimant is added, so each row shows the new one winning over those
// already active.
TEST(ControlTask, PrioritiesExitFpuFfrFvrEmsNone)
{
    struct Case {
        const char* name;
        bool exit, fpu, ffr, fvr, base;
        eTaskStatus task;
    } cases[] = {
        { "nothing", false, false, false, false, false, T_NONE },
        { "a base", false, false, false, false, true, T_EMS },
        { "fvr over the base", false, false, false, true, true, T_FVR },
        { "ffr over fvr", false, false, true, true, true, T_FFR },
        { "fpu over ffr", false, true, true, true, true, T_FPU },
        { "exit over all", true, true, true, true, true, T_EXIT },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ckit::Station s;
        s.main->getData()->cfg.fpu.enable = true;
        const char* why = nullptr;
        ASSERT_EQ(controlConfigBuild(s.main->getData(), &s.cfg, &why), 1);
        s.in.baseInForce = k.base;
        s.frequency(k.ffr ? 49.9 : 50.0);
        s.voltage(k.fvr ? 10300 : 10000);
        // Three cycles bring ffr and fvr through their debounce. The start signal and the shutdown
        // are set only afterwards, so the last step sees them all in force together.
        s.steps(3);
        s.setDi(6, k.fpu);
        s.in.shuttingDown = k.exit;
        s.step();
        EXPECT_EQ(s.out.task, k.task) << controlTaskName(s.out.task);
        // Being outranked does not stop ffr: with fpu holding the task it still reports itself as
        // acting. Only the shutdown clears the bit.
        EXPECT_EQ(s.out.sysEnable.Bits.ffr_is_action, k.ffr && !k.exit ? 1 : 0);
    }
}

// A function runs only if its DI switch, its runtime enable and both their station control
// counterparts are on; one of the four off is enough for the state off.
TEST(ControlSwitches, DiSwitchesRuntimeEnablesAndStationControl)
{
    struct Case {
        const char* name;
        void (*set)(ckit::Station&);
        ControlFunctionState ffr;
    } cases[] = {
        { "all on", [](ckit::Station&) {}, CONTROL_ARMED },
        { "ffr switch off", [](ckit::Station& s) { s.setDi(3, 0); }, CONTROL_OFF },
        { "ffr off by command", [](ckit::Station& s) { s.in.runtime[CONTROL_FFR] = 0; }, CONTROL_OFF },
        { "station control switch off", [](ckit::Station& s) { s.setDi(2, 0); }, CONTROL_OFF },
        { "station control off by command", [](ckit::Station& s) { s.in.ccsRuntime = 0; }, CONTROL_OFF },
        { "ffr's EAU 2 stale: the switch keeps its last value",
            [](ckit::Station& s) {
                // This step lets the switch be read as on. DI 3 belongs to bus address 2, index 1,
                // which goes stale in the same cycle as the input turns off, so the off is never
                // taken over.
                s.step();
                s.setDi(3, 0);
                s.in.eauFresh[1] = CONTROL_STALE;
            },
            CONTROL_ARMED },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ckit::Station s;
        k.set(s);
        s.step();
        EXPECT_EQ(s.ffr().state, k.ffr) << controlStateName(s.ffr().state);
        EXPECT_EQ(s.out.sysEnable.Bits.ffr_is_enable, k.ffr != CONTROL_OFF ? 1 : 0);
    }
    ckit::Station s;
    s.setDi(1, 0);
    s.step();
    // Local operation takes away the remote bit only; station control itself stays enabled.
    EXPECT_EQ(s.out.enable.sub.remote, 0) << "DI 1 off: local";
    EXPECT_EQ(s.out.enable.sub.ccs, 1);
}

// Each fault must set its own bit and no other of the group, so a fault showing up under a second
// cause fails too.
TEST(ControlStatus, BitsFollowTheStationState)
{
    struct Case {
        const char* name;
        void (*set)(ckit::Station&);
        uint16_t bits; // expected set among the error bits and ready
    } cases[] = {
        { "all well", [](ckit::Station&) {}, 0 },
        { "link down", [](ckit::Station& s) { s.in.linkUp = 0; }, 1u << 3 },
        { "an EAU stale", [](ckit::Station& s) { s.in.eauFresh[9] = CONTROL_STALE; }, 1u << 4 },
        { "a CCU never heard", [](ckit::Station& s) { s.in.ccuFresh[40] = CONTROL_NEVER; }, 1u << 5 },
        { "a PCS not connected", [](ckit::Station& s) { s.in.pcs[7].connected = 0; }, 1u << 6 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ckit::Station s;
        k.set(s);
        s.step();
        const uSysStatus st = s.out.sysStatus;
        // 0x78 selects bits 3 to 6, the four causes in the cases; the summary bits are checked on
        // their own below.
        EXPECT_EQ(st.value & 0x78, k.bits);
        EXPECT_EQ(st.Bits.vexa_total_error, k.bits ? 1 : 0);
        // 0x38 leaves out bit 6: a PCS that is not connected counts as an error but the station
        // stays ready, whereas a lost link, EAU or CCU takes the ready bit away.
        EXPECT_EQ(st.Bits.ccs_is_ready, (k.bits & 0x38) ? 0 : 1);
        EXPECT_EQ(st.Bits.vexa_is_host, 1);
        EXPECT_EQ(st.Bits.ccs_enable, 1);
    }
}

// While the test runs, the simulated frequency takes the place of the measured one and the same
// curve is applied to it.
TEST(ControlWave, StepsTheSimulatedFrequencyAndReportsEachStep)
{
    ckit::Station s;
    const char* why = nullptr;
    EXPECT_EQ(controlWaveStart(s.cfg, &s.state, CONTROL_FFR, &why), -1);
    EXPECT_STREQ(why, "wave test: the link is not up") << "no step has seen the link yet";
    s.step();
    ASSERT_EQ(controlWaveStart(s.cfg, &s.state, CONTROL_FFR, &why), 1);
    // A second start is refused while a test runs, and the running one goes on undisturbed.
    EXPECT_EQ(controlWaveStart(s.cfg, &s.state, CONTROL_FFR, &why), -1);
    s.in.eau[0].active_power = 200; // 200 x 0.05 x 20000 / 1000 = 200 kW
    // 9 steps of 10 s from 49.8 Hz by 0.05 Hz, 10 ms cycles.
    for (int i = 0; i < 9000; i++) {
        s.step(10000000);
        ASSERT_TRUE(s.state.wave.active) << i;
        ASSERT_EQ(s.ffr().state, CONTROL_TESTING);
        ASSERT_EQ(s.out.sysEnable.Bits.ffr_test_analog_frequency, 1);
    }
    // 9 steps x 10 s / 10 ms = 9000 cycles belong to the test; it is the cycle after them that
    // closes it.
    s.step(10000000);
    // The report stays readable in the state after the test has ended.
    const ControlWaveReport& w = s.state.wave;
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.end, CONTROL_WAVE_DONE);
    ASSERT_EQ(w.steps, 9);
    // The curve from the band's edge again: 49.80 Hz is 0.20 - 0.03 = 0.17 Hz x 12800 = 2176 kW,
    // 49.95 Hz is 0.02 x 12800 = 256. Above 50 Hz the same values return with the sign turned.
    const double expected[9] = { 2176, 1536, 896, 256, 0, -256, -896, -1536, -2176 };
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(w.step[i].simulated, 49.8 + 0.05 * i, 1e-4);
        EXPECT_NEAR(w.step[i].commanded, expected[i], 1.0);
        EXPECT_NEAR(w.step[i].measuredActive, 200.0, 1e-6);
        EXPECT_EQ(w.step[i].samples, 1000u);
    }
    EXPECT_EQ(s.ffr().state, CONTROL_ARMED) << "back on the measurement";
    EXPECT_EQ(s.ffr().response, 0);
}

// Whatever ends the test, it must no longer be active, the report must name the reason, and the
// function must have left the testing state.
TEST(ControlWave, EndsByItselfStopsAndOnLinkLoss)
{
    struct Case {
        const char* name;
        void (*during)(ckit::Station&);
        ControlWaveEnd end;
    } cases[] = {
        { "time-out", [](ckit::Station& s) { s.cfg.fvr.waveTimeoutNs = 25 * kSecondNs; }, CONTROL_WAVE_TIMEOUT },
        { "stopped", [](ckit::Station& s) { ASSERT_EQ(controlWaveStop(&s.state, nullptr), 1); }, CONTROL_WAVE_STOPPED },
        { "link down", [](ckit::Station& s) { s.in.linkUp = 0; }, CONTROL_WAVE_LINK_DOWN },
        { "switched off", [](ckit::Station& s) { s.in.runtime[CONTROL_FVR] = 0; }, CONTROL_WAVE_DISABLED },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ckit::Station s;
        s.step();
        ASSERT_EQ(controlWaveStart(s.cfg, &s.state, CONTROL_FVR, nullptr), 1);
        s.step(10000000);
        ASSERT_TRUE(s.state.wave.active);
        EXPECT_NEAR(s.state.wave.step[0].simulated, 9500, 1e-9);
        k.during(s);
        // 3000 cycles of 10 ms are 30 s, enough to pass the time-out of 25 s set in the first
        // case.
        for (int i = 0; i < 3000 && s.state.wave.active; i++) {
            s.step(10000000);
        }
        EXPECT_FALSE(s.state.wave.active);
        EXPECT_EQ(s.state.wave.end, k.end);
        if (k.end == CONTROL_WAVE_TIMEOUT) {
            // 25 s cover two whole steps of 10 s and half of a third; the step cut short is
            // counted in the report.
            EXPECT_EQ(s.state.wave.steps, 3);
        }
        EXPECT_NE(s.fvr().state, CONTROL_TESTING);
    }
    ckit::Station s;
    const char* why = nullptr;
    EXPECT_EQ(controlWaveStop(&s.state, &why), -1);
    EXPECT_STREQ(why, "wave test: none is running");
}

// The one limit rule: every PCS within its charge / discharge limits and
// ratings; one out of service at 0; the response only where there is room.
TEST(ControlLimits, TheSumStaysInEachPcsLimits)
{
    ckit::Station s;
    for (int i = 0; i < s.cfg.pcsCount; i++) {
        ControlPcsIn& p = s.in.pcs[i];
        // 50 % charge gives -125 kW for all of them; discharge is 100 % = 250 kW for the odd PCS
        // and 40 % = 100 kW for the even ones.
        controlPcsLimit(
            50, i % 2 ? 100 : 40, s.cfg.pcsRatedKw, s.cfg.pcsRatedKvar, &p.activeMin, &p.activeMax, &p.reactiveMax);
        // For the even PCS the base of 120 kW is above their limit of 100: it is cut to 100 and
        // leaves no room for a share of the response.
        p.baseActive = 120;
        p.baseReactive = 200; // beyond 125 kvar: clamped
    }
    // Out of service and unavailable differ: the first is commanded to 0 and loses its base too,
    // the second keeps its base and only takes no share.
    s.in.pcs[3].inService = 0;
    s.in.pcs[5].available = 0;
    s.frequency(49.0); // 6400 kW asked
    s.steps(3);
    ASSERT_EQ(s.ffr().state, CONTROL_ACTING);
    int64_t total = 0;
    for (int i = 0; i < s.cfg.pcsCount; i++) {
        SCOPED_TRACE(i);
        const ControlPcsIn& p = s.in.pcs[i];
        const sPCSAO& o = s.out.pcs[i];
        if (i == 3) {
            EXPECT_EQ(o.active_power_settings, 0);
            EXPECT_EQ(o.reactive_power_settings, 0);
            continue;
        }
        EXPECT_GE(o.active_power_settings, p.activeMin);
        EXPECT_LE(o.active_power_settings, p.activeMax);
        EXPECT_LE(o.reactive_power_settings, 125);
        if (i == 5) {
            EXPECT_EQ(o.active_power_settings, 120) << "unavailable: the base, no share";
        }
        if (i % 2 == 0) {
            EXPECT_EQ(o.active_power_settings, 100) << "40 % of 250 kW, below the base";
        }
        total += o.active_power_settings;
    }
    // Worked out: 128 even PCS at 100 kW are 12800, the 127 odd ones in service carry 120 kW of
    // base, 15240, and the response adds 6400, in all 34440 kW.
    EXPECT_EQ(s.out.totalActiveCmd, total);
    // The odd PCS had 130 kW of room each (127 of them), 16510 kW: 6400 fits.
    EXPECT_EQ(s.ffr().delivered, 6400);
    // This alarm is about a lack of room in the PCS. The function's own limit, which cuts 12416 kW
    // to 6400 here, does not raise it.
    EXPECT_FALSE(s.ffr().alarms & CONTROL_ALARM_LIMITED);
}

// Room is measured from the base to the limit in the direction asked, so the same PCS weighs
// differently for charge and for discharge.
TEST(ControlShare, ProportionalToRoomRemainderToTheFirst)
{
    ControlPcsIn pcs[3] = {};
    uint8_t use[3] = { 1, 1, 1 };
    for (ControlPcsIn& p : pcs) {
        p.inService = 1;
        p.available = 1;
        p.activeMin = -100;
        p.activeMax = 100;
        p.reactiveMax = 50;
    }
    pcs[1].baseActive = 50; // room up 50, down 150
    // Asking 100 with rooms 100, 50 and 100 gives 40, 20 and 40. Asking -100 with rooms 100, 150
    // and 100 gives 28.6, 42.9 and 28.6, cut to 28, 42 and 28; the 2 left over go one each to the
    // first two: -29, -43, -28.
    struct Case {
        int32_t total;
        bool reactive;
        int16_t out[3];
        // What was really given out, signed like the request. It is smaller than the total asked
        // when the room runs out: 250 of 1000.
        int32_t given;
    } cases[] = {
        { 100, false, { 40, 20, 40 }, 100 },
        { 1000, false, { 100, 50, 100 }, 250 },
        { -100, false, { -29, -43, -28 }, -100 },
        { 31, true, { 11, 10, 10 }, 31 },
        { 0, false, { 0, 0, 0 }, 0 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.total);
        int16_t out[3];
        EXPECT_EQ(controlShare(k.total, k.reactive, pcs, use, 3, out), k.given);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(out[i], k.out[i]) << i;
        }
    }
    uint8_t none[3] = { 0, 1, 0 };
    int16_t out[3];
    // Only the PCS marked for use counts: the second has 50 kW of room, so 50 of the 100 are given
    // although the others have room.
    EXPECT_EQ(controlShare(100, false, pcs, none, 3, out), 50);
}

// The step itself only fills its output; the station's records change when that output is applied,
// which is why it is called after the steps.
TEST(ControlApply, WritesTheRecordsWords)
{
    ckit::Station s;
    s.in.utcMs = 1700000000123ull;
    s.frequency(49.9);
    s.steps(3);
    sECatData* d = s.main->getData();
    controlApply(s.cfg, s.out, d);
    EXPECT_EQ(d->task_status, T_FFR);
    EXPECT_EQ(d->t_pcs_active_power_cmd, 896);
    EXPECT_EQ(d->sys_status.value, s.out.sysStatus.value);
    EXPECT_EQ(d->sys_enable.Bits.ffr_is_action, 1);
    EXPECT_EQ(d->eauArray[15]->sendToAo.rtc_ms_conut, 1700000000123ull);
    int64_t sum = 0;
    // The PCS list of the output is flat, the records hold it per CCU. Adding up over the CCUs
    // shows that the whole response of 896 kW reached them.
    for (int j = 0; j < d->ccuIndex; j++) {
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            sum += d->ccuArray[j]->sendToAo.pcs[k].active_power_settings;
        }
    }
    EXPECT_EQ(sum, 896);
}
