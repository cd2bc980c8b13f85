// The station's figures the gateway serves beyond the records: its AC
// measurement as one resource, its storage, its state. Computed here once
// from a snapshot and the station file's ratings, and formatted by the
// SunSpec view (der_view.cpp) and the native storage block
// (gateway_image.cpp) alike, so the two never disagree.
#ifndef VEXA_GATEWAY_STATION_FIGURES_H
#define VEXA_GATEWAY_STATION_FIGURES_H

#include <stdint.h>

#include <vexa/modbus_gateway.h>

// Where the station's AC figures come from.
enum StationAcSource {
    STATION_AC_NONE = 0, // nothing current: not implemented
    STATION_AC_METERS = 1, // the sum over the PCC meters, all of them current
    STATION_AC_DISPATCH = 2, // no PCC meter: the dispatch's measured total of the PCS
};

struct StationAc {
    int source = STATION_AC_NONE;
    double kw = 0; // positive: export (discharge)
    double kvar = 0;
    double kva = 0; // sqrt(P^2 + Q^2)
    bool pfKnown = false; // not while the apparent power is 0
    double pf = 0; // P / S, signed as P
    bool voltsKnown = false; // the meters only
    double volts[3] = { 0, 0, 0 }; // phase voltages, V: the mean over the meters
    double hz = 0; // the first meter's
    bool ampsKnown = false;
    double amps = 0; // per phase: S / (3 x the mean phase voltage)
};
StationAc stationAc(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings);

// The station's storage: the battery's figures from the simulator's plant
// where the run has one (nothing on the field bus carries them), the energy
// counters from the host's integration (snapshot.energy).
struct StationStorage {
    bool battery = false; // the plant's battery figures below are known
    double capacityKwh = 0;
    double socPercent = 0;
    double sohPercent = 0;
    double toDischargeKwh = 0; // down to where the discharge limit reaches 0
    double toChargeKwh = 0; // up to where the charge limit reaches 0
    double emptyPercent = 0;
    double fullPercent = 100;
    bool counted = false; // the host's counters below are known
    double chargedKwh = 0;
    double dischargedKwh = 0;
};
StationStorage stationStorage(const LinkSnapshot& para_snap);

// The station's state in the terms a DER client reads it.
struct StationStatus {
    bool on = false; // link up or degraded, station enabled
    bool connected = false; // on, with a PCS available
    int worstAlarm = 0; // 0 none or info, 1 warning, 2 error
    bool alarms = false; // any active
    bool linkNotUp = true;
    bool disabled = false;
    bool limited = false;
    bool starting = false;
};
StationStatus stationStatus(const LinkSnapshot& para_snap);

// The discrete inputs (gateway_map.h kGatewayDiscrete) as one word, bit n input n.
uint16_t stationBits(const LinkSnapshot& para_snap);

#endif
