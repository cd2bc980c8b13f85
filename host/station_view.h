// The station view of vexa-link: a snapshot of the station data record and
// the link statistics, taken under the link's mutex, and its text, formatted
// outside it.
#ifndef VEXA_HOST_STATION_VIEW_H
#define VEXA_HOST_STATION_VIEW_H

#include <stdint.h>

#include <string>

#include "ECatMain.h"
#include "SimCoprocessor.h"
#include "Transmit.h"

struct StationSnapshot {
    double elapsedSeconds = 0;
    int ptRatio = 0;
    int ctRatio = 0;
    int eauCount = 0;
    int ccuCount = 0;
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];
    bool listed[ECAT_EAU_MAX + ECAT_CCU_MAX]; // in the node table the link last took
    TransmitStats stats;
    int64_t p50Ns = -1;
    int64_t p99Ns = -1;
    int dataPasses = 1; // frame-loop passes of the last data phase
    uint16_t anotherHeart = 0;
    bool simulated = false;
    SimStats sim;
};

// Copies what the view shows. The caller holds the link's mutex.
void takeSnapshot(Transmit* para_link, ECatMain* para_station, double para_elapsed, StationSnapshot* para_out);

// The view: EAU table, CCU/PCS table, link health; every line ends in '\n'.
std::string formatStationView(const StationSnapshot& para_snap);

// The link-health part alone (also the final summary's last lines).
std::string formatLinkHealth(const StationSnapshot& para_snap);

#endif
