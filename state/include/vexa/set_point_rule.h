// The one acceptance rule of a set-point request, for every source of them
// (the Modbus gateway, a Sparkplug B command, the command line, and the
// sources to come) and for the supervisor that applies them.
//
// A request is judged against a picture of the station (SetPointPicture),
// in this order:
//  0. a remote source (a Modbus master, an MQTT command: every source but
//     the command line and the gateway's watchdog fallback) while the
//     station's remote/local switch is at local (the control step's, in
//     the snapshot): SET_REFUSED_LOCAL. Only local commands take effect;
//  1. set points, per PCS or for the station, need a link that carries data
//     (up or degraded, as link health puts it in the snapshot):
//     SET_REFUSED_LINK. The enable and the mode are the sender's intent and
//     are taken whatever the link does;
//  2. each PCS set point names a CCU of the station, a PCS 0..3 and a value
//     to write (SET_REFUSED_NO_CCU, _NO_PCS, _FIELDS);
//  3. each PCS's CCU has current data (not stale in the snapshot):
//     SET_REFUSED_STALE, its limits not being known;
//  4. its controls: an enable other than 0/1, a mode other than per-PCS or
//     station, a control bit not known, a runtime-enable bit or a wave
//     command not known (SET_REFUSED_CONTROL); a control-step command
//     without the control step (SET_REFUSED_NO_CONTROL); a wave test's
//     start while the link carries no data (SET_REFUSED_LINK, as rule 1);
//  5. each value is within its PCS's limits (setPointLimit):
//     SET_REFUSED_ACTIVE, _REACTIVE;
//  6. each half of a station set point given (P, Q: each on its own) is
//     within what the available PCS take now (dispatch.h):
//     SET_REFUSED_STATION_ACTIVE, _REACTIVE.
// The first that fails is the answer; the request then names it (refusal,
// badIndex, badLimit, badMin / badMax) for setPointRefusalText.
//
// The watchdog's fallback (SET_FROM_FALLBACK: the station disabled, the
// master's set points 0) is the safe state: never refused by 1 or 3.
// The station enable refuses nothing: with it 0 the set points are taken and
// held, and every PCS is sent 0 until it is 1 (the supervisor).
//
// A source fills a picture from each snapshot it is given and asks the rule
// at once, for an early answer (the gateway's exception 3 or 4, the MQTT
// command's refusal); the supervisor fills one at the cycle boundary, from
// the same snapshot's quality and the live records' limits of that moment,
// and its answer is the one that counts. A picture from a snapshot without
// link health (no snapshot yet, or a program without it) does not judge 1
// and 3. Nothing here allocates.
#ifndef VEXA_STATE_SET_POINT_RULE_H
#define VEXA_STATE_SET_POINT_RULE_H

#include <vexa/dispatch.h>
#include <vexa/set_point.h>
#include <vexa/snapshot.h>
#include <vexa/station_picture.h> // linkCarriesData: the link states in which set points are taken

struct SetPointPicture {
    // The link's state and the nodes' quality are known; false: rules 1 and
    // 3 are not judged. The picture of nothing (default) refuses set points
    // by rule 1: a source with no snapshot yet knows no link that carries.
    bool judged = true;
    bool carries = false; // the link carries data
    int ccuCount = 0;
    bool ccuRecord[ECAT_CCU_MAX] = {}; // the station has a record for the CCU
    DispatchPcs pcs[SET_POINT_REQUEST_MAX]; // ccu * CCU_PCS_NUMBER + pcs
    StationTotals totals; // what the available PCS take (rule 6)
    // The set-point state as the snapshot shows it (not judged by the rule:
    // for a source's own words, and the supervisor's dispatch).
    int enable = 1;
    int mode = DISPATCH_PER_PCS;
    // The remote/local switch at local (the control step's; false without it).
    bool local = false;
    // The control step runs (its commands have somewhere to go).
    bool control = false;
};

// Whether a source is remote, refused in local: every one but the command
// line and the watchdog's fallback (the safe state).
bool setPointSourceRemote(int para_source);

// The picture of a snapshot: the link's state and each CCU's quality from
// its station state (link health); each PCS's limits from para_live's
// records (the supervisor, under the link) or, with para_live null, from the
// snapshot's copies, through dispatchPcs with the station's PCS ratings. The
// totals are the snapshot's own (the supervisor's, SnapshotSetPoints) when a
// source fills it from a snapshot that has them, else summed here from the
// PCS (dispatchTotals).
void setPointPictureFill(const LinkSnapshot& para_snap, const sECatData* para_live, int para_rated_kw,
    int para_rated_kvar, SetPointPicture* para_out);

// SET_REFUSED_NONE when the request may be applied, else the first rule it
// fails, with why in the request (refusal, badIndex, badLimit, badMin,
// badMax).
int setPointAccept(const SetPointPicture& para_picture, SetPointRequest* para_req);

#endif
