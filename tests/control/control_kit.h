// The control step's tests: config/full-station.xml loaded, every EAU and CCU
// fresh, the switches on, every PCS at full limits, and a clock of 3 ms cycles.
#ifndef VEXA_TESTS_CONTROL_KIT_H
#define VEXA_TESTS_CONTROL_KIT_H

#include <math.h>
#include <string.h>

#include <memory>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/control.h>

namespace ckit {

constexpr int64_t kCycleNs = 3000000;
constexpr int64_t kSecondNs = 1000000000;

// The raw words the EAUs send: 1 mHz per count; phase RMS at PT * 0.002 V per count.
inline uint16_t frequencyWord(double para_hz)
{
    return static_cast<uint16_t>(lround(para_hz * 1000.0));
}

inline uint16_t voltageWord(double para_line_volts, int para_pt)
{
    return static_cast<uint16_t>(lround(para_line_volts / sqrt(3.0) / (para_pt * 0.002)));
}

struct Station {
    std::unique_ptr<ECatMain> main = std::make_unique<ECatMain>();
    ControlConfig cfg {};
    ControlState state {};
    ControlInputs in {};
    ControlOutputs out {};

    Station()
    {
        memset(&main->mData, 0, sizeof main->mData);
        if (main->loadConfig(VEXA_SOURCE_DIR "/config/full-station.xml") != 1) {
            throw std::runtime_error("full-station.xml did not load");
        }
        const char* why = nullptr;
        if (controlConfigBuild(main->getData(), &cfg, &why) != 1) {
            throw std::runtime_error(why);
        }
        controlStateInit(&state);
        memset(&in, 0, sizeof in);
        controlInputsFromRecord(cfg, main->getData(), &in);
        in.nowNs = kSecondNs;
        in.linkUp = 1;
        in.remoteSetting = 1;
        in.ccsRuntime = 1;
        in.isHost = 1;
        for (uint8_t& r : in.runtime) {
            r = 1;
        }
        for (int i = 0; i < cfg.eauCount; i++) {
            in.eauFresh[i] = CONTROL_FRESH;
            in.eau[i].frequency = frequencyWord(50.0);
            const uint16_t u = voltageWord(10000.0, cfg.ptRatio);
            in.eau[i].effective_voltage_a = u;
            in.eau[i].effective_voltage_b = u;
            in.eau[i].effective_voltage_c = u;
        }
        for (int j = 0; j < cfg.ccuCount; j++) {
            in.ccuFresh[j] = CONTROL_FRESH;
        }
        for (int i = 0; i < cfg.pcsCount; i++) {
            ControlPcsIn& p = in.pcs[i];
            controlPcsLimit(100, 100, cfg.pcsRatedKw, cfg.pcsRatedKvar, &p.activeMin, &p.activeMax, &p.reactiveMax);
            p.inService = 1;
            p.available = 1;
            p.connected = 1;
        }
        // The shipped DIs 1..5 are the switches: EAU 1 di_1 / di_2, EAU 2
        // di_1 / di_2, EAU 3 di_1, all on; 6 and 7 (EAU 3 di_2, EAU 4 di_1)
        // the fpu start signals, off.
        setDi(1, 1);
        setDi(2, 1);
        setDi(3, 1);
        setDi(4, 1);
        setDi(5, 1);
    }
    // DI address a by the rule: EAU of bus address (a + 1) / 2, di_1 when odd.
    void setDi(uint16_t para_address, int para_on)
    {
        uint16_t bus = 0;
        int bit = 0;
        controlDiOf(para_address, &bus, &bit);
        for (int i = 0; i < cfg.eauCount; i++) {
            if (main->getData()->eauArray[i]->address == bus) {
                uEAUStatus& s = in.eau[i].status;
                if (bit == 1) {
                    s.Bits.di_1 = para_on ? 1 : 0;
                } else {
                    s.Bits.di_2 = para_on ? 1 : 0;
                }
            }
        }
    }
    void frequency(double para_hz) { in.eau[cfg.ffr.eau].frequency = frequencyWord(para_hz); }
    void voltage(double para_volts)
    {
        const uint16_t u = voltageWord(para_volts, cfg.ptRatio);
        sEAUAI& a = in.eau[cfg.fvr.eau];
        a.effective_voltage_a = u;
        a.effective_voltage_b = u;
        a.effective_voltage_c = u;
    }
    // One cycle para_ns after the last.
    void step(int64_t para_ns = kCycleNs)
    {
        in.nowNs += para_ns;
        in.cycle++;
        controlStep(cfg, &state, in, &out);
    }
    void steps(int para_n)
    {
        for (int i = 0; i < para_n; i++) {
            step();
        }
    }
    const ControlFunctionOut& ffr() const { return out.fn[CONTROL_FFR]; }
    const ControlFunctionOut& fvr() const { return out.fn[CONTROL_FVR]; }
    const ControlFunctionOut& fpu() const { return out.fn[CONTROL_FPU]; }
};

} // namespace ckit

#endif
