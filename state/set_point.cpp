// The limit rule of a PCS's set points, the command line's request, and the
// words for a refusal.
#include <vexa/set_point.h>

#include <stdio.h>

#include <vexa/converter_name.h>

namespace {

// Works out what one PCS may be asked for, checks a set point against that, fills a request that
// gives every enabled PCS the same values, and words the refusal of a request. setPointLimit makes
// the limit and setPointCheck judges a point by it, returning a refusal code. The text functions
// read the refusal, badIndex, badLimit, badMin and badMax left in the request, so they have to run
// after it was judged and before it is reused. Both end in refusalText and differ only in how they
// name the converter.
int16_t clampI16(long para_v)
{
    // Saturates instead of wrapping: 40000 becomes 32767, where a bare cast would typically turn
    // it into a negative limit.
    return static_cast<int16_t>(para_v > INT16_MAX ? INT16_MAX : para_v < INT16_MIN ? INT16_MIN : para_v);
}

} // namespace

const char* setPointSourceName(int para_source)
{
    switch (para_source) {
    case SET_FROM_COMMAND_LINE:
        return "command line";
    case SET_FROM_MASTER:
        return "modbus master";
    case SET_FROM_ENABLE:
        return "modbus enable";
    case SET_FROM_FALLBACK:
        return "modbus watchdog";
    case SET_FROM_MQTT:
        return "mqtt";
    case SET_FROM_IEC104:
        return "iec104";
    // A value outside the list still gets a word, so callers never have to handle null.
    default:
        return "unknown";
    }
}

const char* dispatchModeName(int para_mode)
{
    // Any value other than DISPATCH_STATION reads as per-pcs, an unknown one included.
    return para_mode == DISPATCH_STATION ? "station" : "per-pcs";
}

SetPointLimit setPointLimit(const sPCSAI& para_ai, int para_rated_kw, int para_rated_kvar)
{
    // The limits are percent of the PCS's rating; a set point may not ask for more.
    const long kw = para_rated_kw < 0 ? 0 : para_rated_kw;
    SetPointLimit l = { 0, 0, 0 };
    // Charging is the negative side. The product is formed before the division so that small
    // percentages survive integer arithmetic: 80 percent of 250 kW is -20000 / 100 = -200, and 33
    // percent gives -82, cut toward zero. A negative rating was taken as 0 above, which leaves
    // only 0 kW allowed.
    l.activeMin = clampI16(-(static_cast<long>(para_ai.max_chargable_power) * kw) / 100);
    l.activeMax = clampI16((static_cast<long>(para_ai.max_dischargable_power) * kw) / 100);
    // Reactive power has one magnitude for both signs and is not scaled by a percentage. The clamp
    // to 32767 also keeps its negation within 16 bits.
    l.reactiveMax = clampI16(para_rated_kvar < 0 ? 0 : para_rated_kvar);
    return l;
}

int setPointCheck(const SetPointLimit& para_limit, const SetPoint& para_point)
{
    // Only the values flagged in fields are judged, and the bounds themselves are allowed. Active
    // is tested first, so a point that breaks both limits is reported as active. A point with no
    // flag passes here; setPointAccept refuses it before it gets this far.
    const SetPointLimit& l = para_limit;
    if ((para_point.fields & SET_ACTIVE) && (para_point.active < l.activeMin || para_point.active > l.activeMax)) {
        return SET_REFUSED_ACTIVE;
    }
    if ((para_point.fields & SET_REACTIVE)
        && (para_point.reactive < -l.reactiveMax || para_point.reactive > l.reactiveMax)) {
        return SET_REFUSED_REACTIVE;
    }
    return SET_REFUSED_NONE;
}

int setPointEveryPcs(const sECatData* para_data, int16_t para_active, int16_t para_reactive, SetPointRequest* para_req)
{
    // The count is capped at the array's size, and a negative count simply runs no loop.
    const int ccus = para_data->ccuIndex < ECAT_CCU_MAX ? para_data->ccuIndex : ECAT_CCU_MAX;
    // Starting from zero drops whatever points the request held before. The values are not checked
    // against limits here; that is left to setPointAccept.
    para_req->count = 0;
    for (int j = 0; j < ccus; j++) {
        const sCCU* c = para_data->ccuArray[j];
        // The test of c sits in the loop condition, so a CCU slot without a record is passed over
        // before its configuration is read.
        for (int k = 0; c && k < CCU_PCS_NUMBER; k++) {
            if (!c->cfg.pcs_enable[k]) {
                continue; // out of service, or no PCS in the slot: it takes nothing
            }
            SetPoint& p = para_req->points[para_req->count++];
            // These are zero-based positions in ccuArray and in the CCU, not node addresses;
            // setPointAccept and setPointRefusalNamed index by the same numbers.
            p.ccu = j;
            p.pcs = k;
            p.fields = SET_ACTIVE | SET_REACTIVE;
            p.active = para_active;
            p.reactive = para_reactive;
        }
    }
    // Zero means no PCS is enabled, and the request then carries no set point.
    return para_req->count;
}

namespace {

// The refused point, if any; null when the refusal names none.
const SetPoint* refusedPoint(const SetPointRequest& para_req)
{
    // setPointAccept leaves -1 here when it refuses the request as a whole, so callers must expect
    // null.
    const int i = para_req.badIndex;
    return i >= 0 && i < para_req.count ? &para_req.points[i] : nullptr;
}

// The refusal's words; para_who names the converter a point's refusal is
// about ("CCU 2 PCS 1" by the request's indexes, or its one name).
void refusalText(const SetPointRequest& para_req, const char* para_who, char* para_buf, size_t para_size)
{
    if (para_size == 0) {
        return;
    }
    // Terminated first because the default case may print nothing; a request without a refusal
    // then gives an empty text.
    para_buf[0] = '\0';
    const SetPoint* p = refusedPoint(para_req);
    const SetPointLimit& l = para_req.badLimit;
    switch (para_req.refusal) {
    case SET_REFUSED_NO_CCU:
        snprintf(para_buf, para_size, "CCU %d: the station has no such CCU", p ? p->ccu : -1);
        break;
    case SET_REFUSED_NO_PCS:
        snprintf(para_buf, para_size, "CCU %d PCS %d: a CCU has PCS 0..%d", p ? p->ccu : -1, p ? p->pcs : -1,
            CCU_PCS_NUMBER - 1);
        break;
    case SET_REFUSED_FIELDS:
        snprintf(para_buf, para_size, "%s: no value to write", para_who);
        break;
    case SET_REFUSED_ACTIVE:
        // The limits come from badLimit, copied when the point was refused, so the text shows the
        // numbers it was judged by even if the PCS reports others since.
        snprintf(para_buf, para_size, "%s: active %d kW outside its limits %d..%d", para_who, p ? p->active : 0,
            l.activeMin, l.activeMax);
        break;
    case SET_REFUSED_REACTIVE:
        snprintf(para_buf, para_size, "%s: reactive %d kvar outside its limits %d..%d", para_who, p ? p->reactive : 0,
            -l.reactiveMax, l.reactiveMax);
        break;
    case SET_REFUSED_STATION_ACTIVE:
        snprintf(para_buf, para_size, "station active %ld kW outside what the available PCS take, %ld..%ld",
            (long)para_req.stationActive, (long)para_req.badMin, (long)para_req.badMax);
        break;
    case SET_REFUSED_STATION_REACTIVE:
        snprintf(para_buf, para_size, "station reactive %ld kvar outside what the available PCS take, %ld..%ld",
            (long)para_req.stationReactive, (long)para_req.badMin, (long)para_req.badMax);
        break;
    case SET_REFUSED_CONTROL:
        snprintf(
            para_buf, para_size, "enable %d or mode %d unknown (enable 0/1, mode 0/1)", para_req.enable, para_req.mode);
        break;
    case SET_REFUSED_LINK:
        snprintf(para_buf, para_size, "the link carries no data");
        break;
    case SET_REFUSED_STALE:
        snprintf(para_buf, para_size, "%s: its limits are not known (no current data)", para_who);
        break;
    case SET_REFUSED_NO_CONTROL:
        snprintf(para_buf, para_size, "the control step does not run (vexa-link --control)");
        break;
    case SET_REFUSED_WAVE:
        snprintf(para_buf, para_size, "%s", para_req.why ? para_req.why : "wave test refused");
        break;
    case SET_REFUSED_LOCAL:
        snprintf(para_buf, para_size, "the station is in local: remote commands are refused");
        break;
    case SET_REFUSED_STOPPED:
        snprintf(para_buf, para_size, "the link stopped before a cycle boundary took it");
        break;
    default:
        // No listed refusal was recorded, so a negative result is put down to the request's size;
        // with any other result the text stays empty.
        if (para_req.result.load() < 0) {
            snprintf(para_buf, para_size, "nothing in it, or more than %d set points", SET_POINT_REQUEST_MAX);
        }
        break;
    }
}

} // namespace

void setPointRefusalText(const SetPointRequest& para_req, char* para_buf, size_t para_size)
{
    const SetPoint* p = refusedPoint(para_req);
    char who[48];
    // Two ints of up to 11 characters make at most 31 characters here, so 48 bytes are enough.
    // Without a refused point both numbers read -1.
    snprintf(who, sizeof who, "CCU %d PCS %d", p ? p->ccu : -1, p ? p->pcs : -1);
    refusalText(para_req, who, para_buf, para_size);
}

void setPointRefusalNamed(const SetPointRequest& para_req, const sECatData* para_data, char* para_buf, size_t para_size)
{
    const SetPoint* p = refusedPoint(para_req);
    // Null station data counts as no CCUs, which makes the test below take the fallback before
    // para_data is dereferenced.
    const int ccus = para_data ? (para_data->ccuIndex < ECAT_CCU_MAX ? para_data->ccuIndex : ECAT_CCU_MAX) : 0;
    // The order matters, as each test guards the next access. The indexes may well be out of
    // range, since a point refused for naming no such CCU or PCS is still the refused point; it is
    // then worded by its indexes.
    if (!p || p->ccu < 0 || p->ccu >= ccus || !para_data->ccuArray[p->ccu] || p->pcs < 0 || p->pcs >= CCU_PCS_NUMBER) {
        setPointRefusalText(para_req, para_buf, para_size);
        return;
    }
    char who[CONVERTER_NAME_MAX];
    converterName(para_data->ccuArray[p->ccu]->cfg.address, p->pcs, who, sizeof who);
    refusalText(para_req, who, para_buf, para_size);
}
