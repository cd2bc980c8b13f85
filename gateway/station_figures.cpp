// The station's figures beyond the records, from a snapshot.
#include "station_figures.h"

#include <math.h>

#include <vexa/set_point.h>
#include <vexa/station_picture.h>

// Turns one link snapshot into the station's AC, storage and status figures, keeping no state
// between calls. stationAc takes either the PCC meters or the dispatch totals, never a mix, and
// derives apparent power, power factor and current from whichever it took. stationBits packs the
// results of stationStatus and stationStorage, plus two snapshot fields, into one word. A figure
// whose source is absent keeps its struct default, and the flags beside it tell a reader whether a
// 0 is a measurement.
static_assert(ECAT_EAU_MAX <= 32, "the PCC meters are a 32-bit mask");

StationAc stationAc(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings)
{
    const LinkSnapshot& s = para_snap;
    StationAc ac;
    const uint32_t meters = para_ratings.pccMeters;
    if (meters != 0) {
        // Every meter current, or no station figure: a partial sum is not the
        // station. The values as the station picture scaled them (kW, kvar,
        // kV, Hz).
        StationPicture scratch;
        const StationPicture& pic = stationPicture(s, &scratch);
        int n = 0;
        for (int i = 0; i < ECAT_EAU_MAX; i++) {
            if (!(meters & (1u << i))) {
                continue;
            }
            // A meter named in the mask but beyond the snapshot's count fails like a stale one.
            // The fresh StationAc drops whatever earlier meters had already added to ac, so its
            // source is STATION_AC_NONE.
            if (i >= s.eauCount || pic.eau[i].quality.stale) {
                return StationAc();
            }
            const PictureValue* v = pic.eau[i].value;
            ac.kw += v[EAU_ACTIVE_POWER].value;
            ac.kvar += v[EAU_REACTIVE_POWER].value;
            ac.volts[0] += v[EAU_VOLTAGE_A].value * 1000.0;
            ac.volts[1] += v[EAU_VOLTAGE_B].value * 1000.0;
            ac.volts[2] += v[EAU_VOLTAGE_C].value * 1000.0;
            if (n == 0) {
                ac.hz = v[EAU_FREQUENCY].value;
            }
            n++;
        }
        for (double& v : ac.volts) {
            // Powers add up over the meters but voltages do not: two meters at 398 V and 402 V
            // give 400 V.
            v /= n;
        }
        ac.source = STATION_AC_METERS;
        ac.voltsKnown = true;
    } else if (s.setPoints.present && s.health.state != LINK_DOWN && s.health.state != LINK_STOPPED) {
        // The dispatch gives power only, so voltsKnown stays false and no current is worked out
        // below.
        ac.kw = s.setPoints.totals.measuredActive;
        ac.kvar = s.setPoints.totals.measuredReactive;
        ac.source = STATION_AC_DISPATCH;
    } else {
        return ac;
    }
    ac.kva = sqrt(ac.kw * ac.kw + ac.kvar * ac.kvar);
    if (ac.kva > 0) {
        ac.pfKnown = true;
        // 300 kW and 400 kvar make 500 kVA and a factor of 0.6; with -300 kW it is -0.6.
        ac.pf = ac.kw / ac.kva;
    }
    const double phase = (ac.volts[0] + ac.volts[1] + ac.volts[2]) / 3.0;
    if (ac.voltsKnown && phase > 0) {
        ac.ampsKnown = true;
        // 500 kVA at a mean phase voltage of 250 V is 500000 / 750, about 667 A per phase.
        ac.amps = ac.kva * 1000.0 / (3.0 * phase);
    }
    return ac;
}

StationStorage stationStorage(const LinkSnapshot& para_snap)
{
    const LinkSnapshot& s = para_snap;
    StationStorage st;
    if (s.sim.present && s.sim.stats.storage.present) {
        const SimStorage& b = s.sim.stats.storage;
        st.battery = true;
        st.capacityKwh = b.capacityKwh;
        st.socPercent = b.socPercent;
        st.sohPercent = b.sohPercent;
        st.emptyPercent = b.emptyPercent;
        st.fullPercent = b.fullPercent;
        const double above = b.socPercent - b.emptyPercent;
        const double below = b.fullPercent - b.socPercent;
        // At 60 % charge with empty at 10 % and 1000 kWh capacity, 500 kWh can be discharged.
        // Below the empty limit it is 0, not negative.
        st.toDischargeKwh = above > 0 ? above / 100.0 * b.capacityKwh : 0;
        st.toChargeKwh = below > 0 ? below / 100.0 * b.capacityKwh : 0;
    }
    if (s.energy.present) {
        st.counted = true;
        st.chargedKwh = s.energy.chargedKwh;
        st.dischargedKwh = s.energy.dischargedKwh;
    }
    return st;
}

StationStatus stationStatus(const LinkSnapshot& para_snap)
{
    const LinkSnapshot& s = para_snap;
    StationStatus st;
    const SnapshotHealth& h = s.health;
    // Missing health counts as not up, and as starting below.
    const bool up = h.present && (h.state == LINK_UP || h.state == LINK_DEGRADED);
    st.linkNotUp = !up;
    st.starting = !h.present || h.state == LINK_STARTING;
    for (int k = 0; k < h.alarmCount; k++) {
        const int sev = h.alarms[k].severity == EVENT_ERROR ? 2 : h.alarms[k].severity == EVENT_WARNING ? 1 : 0;
        st.worstAlarm = sev > st.worstAlarm ? sev : st.worstAlarm;
    }
    st.alarms = h.alarmCount + h.alarmsDropped > 0;
    if (h.alarmsDropped > 0 && st.worstAlarm < 1) {
        st.worstAlarm = 1; // beyond the list: at least a warning
    }
    const SnapshotSetPoints& sp = s.setPoints;
    st.disabled = sp.present && sp.enable == 0;
    st.limited = sp.present && sp.limited;
    // Tests for exactly 1, where disabled tests for 0: with set points absent, both stay false.
    st.on = up && sp.present && sp.enable == 1;
    st.connected = st.on && sp.totals.pcsAvailable > 0;
    return st;
}

uint16_t stationBits(const LinkSnapshot& para_snap)
{
    const StationStatus st = stationStatus(para_snap);
    const StationStorage sto = stationStorage(para_snap);
    unsigned b = 0;
    const auto set = [&b](int para_bit, bool para_on) { b |= para_on ? 1u << para_bit : 0u; };
    set(STATION_BIT_ALARM, st.alarms);
    set(STATION_BIT_WARNING, st.worstAlarm >= 1);
    set(STATION_BIT_ERROR, st.worstAlarm >= 2);
    set(STATION_BIT_LINK_NOT_UP, st.linkNotUp);
    set(STATION_BIT_DISABLED, st.disabled);
    set(STATION_BIT_LIMITED, st.limited);
    set(STATION_BIT_NODES_STALE, para_snap.health.nodesStale > 0);
    set(STATION_BIT_EMPTY, sto.battery && sto.socPercent <= sto.emptyPercent);
    set(STATION_BIT_FULL, sto.battery && sto.socPercent >= sto.fullPercent);
    set(STATION_BIT_CLOCK_UNSYNC, para_snap.energy.clock != CLOCK_SYNCHRONISED);
    // The bits are gathered in an unsigned and cut to 16 here, so an input numbered above 15 would
    // be lost.
    return static_cast<uint16_t>(b);
}
