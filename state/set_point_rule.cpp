// The acceptance rule of a set-point request, and the picture it judges by.
#include <vexa/set_point_rule.h>

// Decides whether a set-point request may be carried out, judging it by a picture of the station.
// setPointPictureFill builds that picture from a snapshot, taking the CCU records from live
// station data when given. setPointAccept then runs its checks in a fixed order, stops at the
// first refusal and leaves the reason in the request for the refusal texts. The order is part of
// the rule, because later checks index the picture with numbers that earlier ones have verified.
void setPointPictureFill(const LinkSnapshot& para_snap, const sECatData* para_live, int para_rated_kw,
    int para_rated_kvar, SetPointPicture* para_out)
{
    const LinkSnapshot& s = para_snap;
    SetPointPicture& o = *para_out;
    o.judged = s.health.present;
    o.carries = s.health.present && linkCarriesData(s.health.state);
    int ccus = para_live ? para_live->ccuIndex : s.ccuCount;
    ccus = ccus < 0 ? 0 : ccus > ECAT_CCU_MAX ? ECAT_CCU_MAX : ccus;
    o.ccuCount = ccus;
    for (int j = 0; j < ECAT_CCU_MAX; j++) {
        // Slots past the count get no record and a default DispatchPcs, so nothing from an earlier
        // fill remains in them.
        const sCCU* rec = j >= ccus ? nullptr : para_live ? para_live->ccuArray[j] : &s.ccu[j].record;
        // Freshness comes from the snapshot even with live records, so a live CCU that the
        // snapshot does not cover is not current.
        const bool current = s.health.present && j < s.ccuCount && !s.ccu[j].stale;
        o.ccuRecord[j] = rec != nullptr;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            o.pcs[j * CCU_PCS_NUMBER + k]
                = rec ? dispatchPcs(*rec, k, current, para_rated_kw, para_rated_kvar) : DispatchPcs();
        }
    }
    // The snapshot's totals fit only the snapshot's records; with live records they are summed
    // again from the PCS entries just filled.
    if (!para_live && s.setPoints.present) {
        o.totals = s.setPoints.totals;
    } else {
        dispatchTotals(o.pcs, ccus * CCU_PCS_NUMBER, &o.totals);
    }
    o.enable = s.setPoints.present ? s.setPoints.enable : 1;
    o.mode = s.setPoints.present ? s.setPoints.mode : DISPATCH_PER_PCS;
    // Without a control section the station does not count as local, and remote sources are let
    // through.
    o.local = s.control.present && !s.control.remote;
    o.control = s.control.present;
}

bool setPointSourceRemote(int para_source)
{
    // Any source not named here counts as remote, so a newly added one is refused in local until
    // it is listed.
    return para_source != SET_FROM_COMMAND_LINE && para_source != SET_FROM_FALLBACK;
}

namespace {

int refuse(SetPointRequest* para_req, int para_why, int para_index)
{
    para_req->refusal = para_why;
    para_req->badIndex = para_index;
    return para_why;
}

} // namespace

int setPointAccept(const SetPointPicture& para_picture, SetPointRequest* para_req)
{
    const SetPointPicture& pic = para_picture;
    SetPointRequest& r = *para_req;
    r.refusal = SET_REFUSED_NONE;
    r.badIndex = -1;
    r.badLimit = { 0, 0, 0 };
    r.badMin = r.badMax = 0;
    // 0. Local: the remote sources are refused whatever they ask.
    if (pic.local && setPointSourceRemote(r.source)) {
        return refuse(para_req, SET_REFUSED_LOCAL, -1);
    }
    // 1. The link, for set points; the safe state is never held back.
    const bool safe = r.source == SET_FROM_FALLBACK;
    // The fallback skips the link and current-data checks, but its names, controls and limits are
    // still judged.
    const bool judge = pic.judged && !safe;
    if (judge && !pic.carries && (r.count > 0 || (r.controls & SET_CONTROL_STATION) != 0)) {
        return refuse(para_req, SET_REFUSED_LINK, -1);
    }
    // 2. What each set point names.
    const unsigned fields = SET_ACTIVE | SET_REACTIVE;
    // The later loops index pic.pcs by ccu and pcs without testing them again, so this loop has to
    // finish first.
    for (int i = 0; i < r.count; i++) {
        const SetPoint& p = r.points[i];
        if (p.ccu < 0 || p.ccu >= pic.ccuCount || !pic.ccuRecord[p.ccu]) {
            return refuse(para_req, SET_REFUSED_NO_CCU, i);
        }
        if (p.pcs < 0 || p.pcs >= CCU_PCS_NUMBER) {
            return refuse(para_req, SET_REFUSED_NO_PCS, i);
        }
        if (p.fields == 0 || (p.fields & ~fields) != 0) {
            return refuse(para_req, SET_REFUSED_FIELDS, i);
        }
    }
    // 3. Current data.
    for (int i = 0; judge && i < r.count; i++) {
        const SetPoint& p = r.points[i];
        if (!pic.pcs[p.ccu * CCU_PCS_NUMBER + p.pcs].current) {
            return refuse(para_req, SET_REFUSED_STALE, i);
        }
    }
    // 4. The controls.
    const unsigned known = SET_CONTROL_ENABLE | SET_CONTROL_MODE | SET_CONTROL_STATION | SET_CONTROL_RAMP
        | SET_CONTROL_FUNCTIONS | SET_CONTROL_WAVE;
    const unsigned functions = SET_FUNCTION_FFR | SET_FUNCTION_FVR | SET_FUNCTION_FPU | SET_FUNCTION_CCS;
    const auto rampBad = [](int32_t para_v) { return para_v < 0 || para_v > SET_RAMP_MAX; };
    // A control's value is looked at only when its bit is set, so unused fields may hold anything;
    // an unknown bit refuses the request.
    if ((r.controls & ~known) != 0 || ((r.controls & SET_CONTROL_ENABLE) && r.enable != 0 && r.enable != 1)
        || ((r.controls & SET_CONTROL_MODE) && r.mode != DISPATCH_PER_PCS && r.mode != DISPATCH_STATION)
        || ((r.controls & SET_CONTROL_RAMP) && (rampBad(r.rampActive) || rampBad(r.rampReactive)))
        || ((r.controls & SET_CONTROL_FUNCTIONS) && (r.functionMask == 0 || (r.functionMask & ~functions) != 0))
        || ((r.controls & SET_CONTROL_WAVE) && (r.wave < SET_WAVE_START_FFR || r.wave > SET_WAVE_STOP))) {
        return refuse(para_req, SET_REFUSED_CONTROL, -1);
    }
    if ((r.controls & (SET_CONTROL_FUNCTIONS | SET_CONTROL_WAVE)) && pic.judged && !pic.control) {
        return refuse(para_req, SET_REFUSED_NO_CONTROL, -1);
    }
    // Stopping a wave is accepted without link data; starting one is not.
    if ((r.controls & SET_CONTROL_WAVE) && r.wave != SET_WAVE_STOP && pic.judged && !pic.carries) {
        return refuse(para_req, SET_REFUSED_LINK, -1);
    }
    // 5. The limits.
    for (int i = 0; i < r.count; i++) {
        const SetPoint& p = r.points[i];
        const SetPointLimit& limit = pic.pcs[p.ccu * CCU_PCS_NUMBER + p.pcs].limit;
        const int why = setPointCheck(limit, p);
        if (why != SET_REFUSED_NONE) {
            r.badLimit = limit;
            return refuse(para_req, why, i);
        }
    }
    // 6. Each half of the station set point given, on its own.
    const StationTotals& t = pic.totals;
    // availableCharge is a magnitude and is negated for the lower bound: with 500 to charge and
    // 400 to discharge, -500 to 400 is accepted, and -600 is refused with badMin -500 and badMax
    // 400.
    if ((r.controls & SET_CONTROL_STATION_P)
        && (r.stationActive < -t.availableCharge || r.stationActive > t.availableDischarge)) {
        r.badMin = -t.availableCharge;
        r.badMax = t.availableDischarge;
        return refuse(para_req, SET_REFUSED_STATION_ACTIVE, -1);
    }
    if ((r.controls & SET_CONTROL_STATION_Q)
        && (r.stationReactive < -t.availableReactive || r.stationReactive > t.availableReactive)) {
        r.badMin = -t.availableReactive;
        r.badMax = t.availableReactive;
        return refuse(para_req, SET_REFUSED_STATION_REACTIVE, -1);
    }
    return SET_REFUSED_NONE;
}
