// The station's IEC 60870-5-104 map (iec104_map.h): the points from the
// station file's addresses, their values from the snapshot and its picture,
// and the documents.
#include "iec104_map.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vexa/change_detect.h>
#include <vexa/iec104_asdu.h>
#include <vexa/set_point.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>

namespace {

using vexa::iec104::PointKind;

// Indexed by the same k as the picture's value[] in iec104Value, so the order here must follow the
// EAU_ indices. An entry moved alone would put one quantity's name on another's value.
const char* const kEauValueNames[EAU_VALUES]
    = { "voltage A", "voltage B", "voltage C", "transient voltage", "frequency", "active power", "reactive power" };
const char* const kEauValueUnits[EAU_VALUES] = { "kV", "kV", "kV", "kV", "Hz", "kW", "kvar" };

// A PCS slot's block (index within slot * 20).
enum PcsIndex {
    PCS_I_P = 0,
    PCS_I_Q = 1,
    PCS_I_P_SET = 2,
    PCS_I_Q_SET = 3,
    PCS_I_CHARGE = 4,
    PCS_I_DISCHARGE = 5,
    PCS_I_RUN = 6,
    // Status bit b takes index 7 + b, so bits up to 8 end at 15, just below the commands. A bit 9
    // in the table would land on PCS_I_CMD_P.
    PCS_I_BITS = 7, // 7.. the status bits
    // The commands have addresses of their own, apart from the readbacks at 2 and 3, so no address
    // serves both directions.
    PCS_I_CMD_P = 16,
    PCS_I_CMD_Q = 17,
};
// Used with slot 0, which gives the CCU's address * 100 + 80: the first place after four slots of
// 20 (0 to 79). A fifth slot would begin on this same offset.
constexpr int kCcuOwn = 80; // the CCU's own points

// Each EAU owns 100 consecutive addresses picked by its station-file address, not by its place in
// the array: address 3, index 4 gives the base plus 304. An index of 100 or more would run into
// the next EAU's block.
uint32_t eauIoa(uint16_t para_address, int para_index)
{
    return IEC104_EAU_BASE + para_address * 100u + static_cast<uint32_t>(para_index);
}

// A CCU's block of 100 is cut into slots of 20: address 2, slot 3, index 16 gives the base plus
// 200 + 76 = 276. An index of 20 or more would run into the next slot, except for kCcuOwn, which
// relies on this with slot 0.
uint32_t ccuIoa(uint16_t para_address, int para_slot, int para_index)
{
    return IEC104_CCU_BASE + para_address * 100u + static_cast<uint32_t>(para_slot * 20 + para_index);
}

// Turns a station-file address into the array position that points keep as their node. The first
// match wins; -1 is a valid node for a point, which iec104Value then answers with 0 and IV.
int eauIndexOf(const sECatData& para_data, uint16_t para_address)
{
    for (int i = 0; i < para_data.eauIndex; i++) {
        if (para_data.eauArray[i]->cfg.address == para_address) {
            return i;
        }
    }
    return -1;
}

// Each PCS slot of the CCU that holds a PCS (an empty one has no points), in
// slot order, with the name its points' names start with.
template <typename Fn> void eachPcs(const sCCU& para_c, Fn para_fn)
{
    // The callback gets the slot counted from zero while the name counts from one: slot 0 of CCU 5
    // is "CCU-5 PCS 1 ". Addresses are made from the slot, so an empty slot leaves a gap and the
    // later ones keep theirs.
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        if (pcsSlotState(para_c, k) != PCS_SLOT_EMPTY) {
            para_fn(k, "CCU-" + std::to_string(para_c.cfg.address) + " PCS " + std::to_string(k + 1) + " ");
        }
    }
}

// The states of a grid function that have a point each (off is none of them).
const char* const kFunctionStates[] = { "armed", "acting", "held", "testing" };

// A node of -1 means the point belongs to no EAU or CCU. What para_index means depends on the
// source: a value, a PCS slot, a bit, or two of these packed into one number. The value kind names
// the deadband of a float, so voltages and frequencies must pass their own in place of the
// default.
Iec104Point point(uint32_t para_ioa, PointKind para_kind, uint16_t para_groups, Iec104Source para_source,
    const std::string& para_name, const char* para_unit, int para_node = -1, int para_index = 0,
    ValueKind para_valueKind = VALUE_POWER)
{
    Iec104Point p;
    p.ioa = para_ioa;
    p.kind = para_kind;
    p.groups = para_groups;
    p.source = para_source;
    p.node = para_node;
    p.index = para_index;
    p.valueKind = para_valueKind;
    p.name = para_name;
    p.unit = para_unit;
    return p;
}

// para_setPoint decides the command's type in the documents: a float set point when true, a single
// command when false. For station commands para_index carries the function or wave code instead of
// a slot.
Iec104Command command(uint32_t para_ioa, bool para_setPoint, Iec104Target para_target, const std::string& para_name,
    const char* para_unit, int para_node = -1, int para_index = 0)
{
    Iec104Command c;
    c.ioa = para_ioa;
    c.setPoint = para_setPoint;
    c.target = para_target;
    c.name = para_name;
    c.unit = para_unit;
    c.node = para_node;
    c.index = para_index;
    return c;
}

// Cuts to whole milliseconds without rounding: 10 s and 250999999 ns give 10250. The seconds are
// widened before the multiplication, so a 32-bit time_t cannot overflow.
int64_t unixMs(const timespec& para_t)
{
    return static_cast<int64_t>(para_t.tv_sec) * 1000 + para_t.tv_nsec / 1000000;
}

// The IEC 104 form of the one stale rule: IV while the value is not
// current; NT besides when it is the last known one (it had data).
uint8_t nodeQuality(const PictureQuality& para_q, bool para_carries)
{
    // Both must hold for a clean 0. A node that is not stale on a link that carries nothing still
    // gets IV, and NT joins it only if its own quality is QUALITY_STALE.
    if (!para_q.stale && para_carries) {
        return 0;
    }
    return static_cast<uint8_t>(
        vexa::iec104::kQualityIv | (para_q.quality == QUALITY_STALE ? vexa::iec104::kQualityNt : 0));
}

// Plain mean of the three phases, so a phase at zero pulls it down: 12, 12 and 0 give 8.
double meanVoltage(const PictureEau& para_e)
{
    return (para_e.value[EAU_VOLTAGE_A].value + para_e.value[EAU_VOLTAGE_B].value + para_e.value[EAU_VOLTAGE_C].value)
        / 3.0;
}

} // namespace

// Builds the whole map once from the station's configuration. Addresses come from the station
// file, while nodes are positions in eauArray and ccuArray, so iec104Value must be given the same
// station and snapshots in the same order. The order of the pushes is the order of the vectors and
// of the three documents.
Iec104Map iec104Map(const sECatData& para_data)
{
    Iec104Map m;
    std::vector<Iec104Point>& pts = m.points;
    const PointKind F = PointKind::MeasuredFloat;
    const PointKind S = PointKind::SinglePoint;
    const PointKind D = PointKind::DoublePoint;
    // Masks, not numbers: groupList reads bit 0 as group 1, so a point could be in several groups
    // by or-ing them.
    const uint16_t G1 = IEC_GROUP_STATION, G2 = IEC_GROUP_EAU, G3 = IEC_GROUP_PCS, G4 = IEC_GROUP_STATES;

    // The station.
    pts.push_back(point(1, F, G1, IEC_SRC_STATION_P, "station active power", "kW"));
    pts.push_back(point(2, F, G1, IEC_SRC_STATION_Q, "station reactive power", "kvar"));
    pts.push_back(point(3, F, G1, IEC_SRC_STATION_U, "station voltage", "kV", -1, 0, VALUE_VOLTAGE));
    pts.push_back(point(4, F, G1, IEC_SRC_STATION_F, "station frequency", "Hz", -1, 0, VALUE_FREQUENCY));
    pts.push_back(point(5, F, G1, IEC_SRC_STATION_P_SET, "station active power set point", "kW"));
    pts.push_back(point(6, F, G1, IEC_SRC_STATION_Q_SET, "station reactive power set point", "kvar"));
    pts.push_back(point(7, F, G1, IEC_SRC_AVAILABLE_DISCHARGE, "station available discharge", "kW"));
    pts.push_back(point(8, F, G1, IEC_SRC_AVAILABLE_CHARGE, "station available charge", "kW"));
    // The first three PCCs get points, at 10, 20 and 30; the third one's frequency is therefore at
    // 33.
    for (int n = 0; n < para_data.pccIndex && n < 3; n++) {
        const sPCC& pcc = *para_data.pccArray[n];
        // May be -1 when no EAU has the bound address. The points are made all the same, and read
        // as 0 with IV.
        const int eau = eauIndexOf(para_data, pcc.cfg.bind_eau);
        const std::string name = "PCC-" + std::to_string(pcc.cfg.address) + " ";
        const uint32_t base = 10 + static_cast<uint32_t>(n) * 10;
        pts.push_back(point(base + 0, F, G1, IEC_SRC_PCC_P, name + "active power", "kW", eau));
        pts.push_back(point(base + 1, F, G1, IEC_SRC_PCC_Q, name + "reactive power", "kvar", eau));
        pts.push_back(point(base + 2, F, G1, IEC_SRC_PCC_U, name + "voltage", "kV", eau, 0, VALUE_VOLTAGE));
        pts.push_back(point(base + 3, F, G1, IEC_SRC_PCC_F, name + "frequency", "Hz", eau, 0, VALUE_FREQUENCY));
    }
    pts.push_back(point(100, S, G1, IEC_SRC_LINK_CARRIES, "link carries data", ""));
    pts.push_back(point(101, S, G1, IEC_SRC_STATION_ENABLE, "station enabled", ""));
    pts.push_back(point(102, S, G1, IEC_SRC_MODE_STATION, "dispatch mode station", ""));
    pts.push_back(point(103, S, G1, IEC_SRC_FFR_ENABLED, "fast frequency response enabled", ""));
    pts.push_back(point(104, S, G1, IEC_SRC_FVR_ENABLED, "fast voltage regulation enabled", ""));
    pts.push_back(point(105, S, G1, IEC_SRC_FPU_ENABLED, "fast power-up enabled", ""));
    pts.push_back(point(110, S, G1, IEC_SRC_ALARM_FAULT, "alarm: a fault active", ""));
    pts.push_back(point(111, S, G1, IEC_SRC_ALARM_WARNING, "alarm: a warning active", ""));
    // The control step's switches and each function's state, one single
    // point per state (off is none of them set).
    pts.push_back(point(106, S, G1, IEC_SRC_REMOTE, "remote/local switch at remote", ""));
    pts.push_back(point(107, S, G1, IEC_SRC_CCS, "station control enabled", ""));
    static const char* const fnNames[] = { "ffr", "fvr", "fpu" };
    // Ten addresses per function from 120: the runtime switch first, then the four states. For fpu
    // (f = 2) "held" (k = 2) is at 143.
    for (int f = 0; f < 3; f++) {
        const uint32_t base = 120 + static_cast<uint32_t>(f) * 10;
        const std::string name = std::string(fnNames[f]) + " ";
        pts.push_back(point(base, S, G1, IEC_SRC_FN_RUNTIME, name + "runtime enable", "", -1, f));
        // The bound is the length of kFunctionStates, and the 4 in f * 4 + k is the one
        // iec104Value divides by. A state added to the list needs all of them changed together.
        for (int k = 0; k < 4; k++) {
            pts.push_back(point(base + 1 + static_cast<uint32_t>(k), S, G1, IEC_SRC_FN_STATE, name + kFunctionStates[k],
                "", -1, f * 4 + k));
        }
    }

    // The EAUs.
    for (int i = 0; i < para_data.eauIndex; i++) {
        const uint16_t a = para_data.eauArray[i]->cfg.address;
        const std::string name = "EAU-" + std::to_string(a) + " ";
        for (int k = 0; k < EAU_VALUES; k++) {
            pts.push_back(point(eauIoa(a, k), F, G2, IEC_SRC_EAU_VALUE, name + kEauValueNames[k], kEauValueUnits[k], i,
                k, eauValueKind(k)));
        }
        // Address and index both use the bit's own number, not its row in the table, so reordering
        // the table moves no address. Starting at 20 keeps the bits clear of the measured values
        // at the block's start.
        for (int b = 0; b < kEauStatusBitCount; b++) {
            pts.push_back(point(eauIoa(a, 20 + kEauStatusBits[b].bit), S, G2, IEC_SRC_EAU_BIT,
                name + "status " + kEauStatusBits[b].name, "", i, kEauStatusBits[b].bit));
        }
    }

    // The CCUs and their PCS: measured values first (one ASDU type runs
    // together in the interrogation), then the states.
    for (int j = 0; j < para_data.ccuIndex; j++) {
        const sCCU& c = *para_data.ccuArray[j];
        const uint16_t a = c.cfg.address;
        eachPcs(c, [&](int k, const std::string& name) {
            pts.push_back(point(ccuIoa(a, k, PCS_I_P), F, G3, IEC_SRC_PCS_P, name + "active power", "kW", j, k));
            pts.push_back(point(ccuIoa(a, k, PCS_I_Q), F, G3, IEC_SRC_PCS_Q, name + "reactive power", "kvar", j, k));
            pts.push_back(point(ccuIoa(a, k, PCS_I_P_SET), F, G3, IEC_SRC_PCS_P_SET,
                name + "active power set point readback", "kW", j, k));
            pts.push_back(point(ccuIoa(a, k, PCS_I_Q_SET), F, G3, IEC_SRC_PCS_Q_SET,
                name + "reactive power set point readback", "kvar", j, k));
            pts.push_back(
                point(ccuIoa(a, k, PCS_I_CHARGE), F, G3, IEC_SRC_PCS_CHARGE_LIMIT, name + "charge limit", "kW", j, k));
            pts.push_back(point(ccuIoa(a, k, PCS_I_DISCHARGE), F, G3, IEC_SRC_PCS_DISCHARGE_LIMIT,
                name + "discharge limit", "kW", j, k));
            // Commands are gathered in the same pass as the measured values because they live in a
            // separate vector and do not break up the run of float points.
            m.commands.push_back(
                command(ccuIoa(a, k, PCS_I_CMD_P), true, IEC_CMD_PCS_P, name + "active power set", "kW", j, k));
            m.commands.push_back(
                command(ccuIoa(a, k, PCS_I_CMD_Q), true, IEC_CMD_PCS_Q, name + "reactive power set", "kvar", j, k));
        });
    }
    // A pass of its own, so that the double points of all CCUs stand together and are not mixed
    // with the single-point bits that follow.
    for (int j = 0; j < para_data.ccuIndex; j++) {
        const sCCU& c = *para_data.ccuArray[j];
        const uint16_t a = c.cfg.address;
        eachPcs(c, [&](int k, const std::string& name) {
            pts.push_back(point(ccuIoa(a, k, PCS_I_RUN), D, G4, IEC_SRC_PCS_RUN, name + "run state", "", j, k));
        });
    }
    for (int j = 0; j < para_data.ccuIndex; j++) {
        const sCCU& c = *para_data.ccuArray[j];
        const uint16_t a = c.cfg.address;
        eachPcs(c, [&](int k, const std::string& name) {
            // Slot and bit share one index, 16 to a slot: slot 2, bit 3 is 35, which iec104Value
            // splits again into 35 / 16 = 2 and 35 % 16 = 3. Bit numbers must therefore stay below
            // 16.
            for (int b = 0; b < kPcsStatusBitCount; b++) {
                pts.push_back(point(ccuIoa(a, k, PCS_I_BITS + kPcsStatusBits[b].bit), S, G4, IEC_SRC_PCS_BIT,
                    name + "status " + kPcsStatusBits[b].name, "", j, k * 16 + kPcsStatusBits[b].bit));
            }
        });
        // Outside eachPcs, so a CCU whose slots are all empty still has this point.
        pts.push_back(point(
            ccuIoa(a, 0, kCcuOwn), S, G4, IEC_SRC_CCU_CURRENT, "CCU-" + std::to_string(a) + " data current", "", j));
    }

    // The station's commands.
    std::vector<Iec104Command> station;
    station.push_back(command(200, true, IEC_CMD_STATION_P, "station active power set", "kW"));
    station.push_back(command(201, true, IEC_CMD_STATION_Q, "station reactive power set", "kvar"));
    station.push_back(command(210, false, IEC_CMD_STATION_ENABLE, "station enable", ""));
    station.push_back(command(211, false, IEC_CMD_MODE_STATION, "dispatch mode station", ""));
    station.push_back(command(212, false, IEC_CMD_FUNCTION_ENABLE, "ffr runtime enable", "", -1, SET_FUNCTION_FFR));
    station.push_back(command(213, false, IEC_CMD_FUNCTION_ENABLE, "fvr runtime enable", "", -1, SET_FUNCTION_FVR));
    station.push_back(command(214, false, IEC_CMD_FUNCTION_ENABLE, "fpu runtime enable", "", -1, SET_FUNCTION_FPU));
    station.push_back(
        command(215, false, IEC_CMD_FUNCTION_ENABLE, "station control runtime enable", "", -1, SET_FUNCTION_CCS));
    station.push_back(command(216, false, IEC_CMD_WAVE, "ffr wave test (1 start, 0 stop)", "", -1, SET_WAVE_START_FFR));
    station.push_back(command(217, false, IEC_CMD_WAVE, "fvr wave test (1 start, 0 stop)", "", -1, SET_WAVE_START_FVR));
    // The PCS commands are already in the list; inserting at the front puts the station's ahead of
    // them in the documents.
    m.commands.insert(m.commands.begin(), station.begin(), station.end());
    return m;
}

// Returns the value as a double whatever the point's kind, and always sets both outputs. They
// start as good quality and the snapshot's time; the helpers below overwrite them as a side
// effect, so a case must go through the helper of its node to get that node's quality.
double iec104Value(const Iec104Point& para_p, const LinkSnapshot& para_s, const StationPicture& para_pic,
    const sECatData& para_data, uint8_t* para_quality, int64_t* para_unixMs)
{
    using vexa::iec104::kQualityIv;
    using vexa::iec104::kQualityNt;
    const bool carries = para_pic.carriesData;
    // For the station totals, which have no single node to ask: a link that carries nothing marks
    // them IV and NT, the last known figures.
    const uint8_t linkQuality = carries ? 0 : static_cast<uint8_t>(kQualityIv | kQualityNt);
    *para_quality = 0;
    *para_unixMs = unixMs(para_s.wall);
    const SnapshotSetPoints& sp = para_s.setPoints;
    // Checks the range before touching the picture. A node outside the snapshot, -1 included,
    // gives null and IV without NT, since there is no last known value to speak of.
    auto eau = [&](int i) -> const PictureEau* {
        if (i < 0 || i >= para_s.eauCount) {
            *para_quality = kQualityIv;
            return nullptr;
        }
        *para_quality = nodeQuality(para_pic.eau[i].quality, carries);
        return &para_pic.eau[i];
    };
    auto eauValue = [&](int i, int k) {
        const PictureEau* e = eau(i);
        if (!e) {
            return 0.0;
        }
        // The time of the value's own last change replaces the snapshot's; zero seconds means none
        // is recorded, and the snapshot's time stays.
        if (e->value[k].changedWall.tv_sec != 0) {
            *para_unixMs = unixMs(e->value[k].changedWall);
        }
        return e->value[k].value;
    };
    // The station's voltage and frequency are those of the first PCC's meter. Without a PCC the -1
    // passes through eau() and becomes 0 with IV.
    auto firstPccEau
        = [&]() { return para_data.pccIndex > 0 ? eauIndexOf(para_data, para_data.pccArray[0]->cfg.bind_eau) : -1; };
    // Like eau(), but the quality comes from the picture and the data from the snapshot's raw
    // record. The time stays the snapshot's.
    auto ccu = [&](int j) -> const SnapshotCcu* {
        if (j < 0 || j >= para_s.ccuCount) {
            *para_quality = kQualityIv;
            return nullptr;
        }
        *para_quality = nodeQuality(para_pic.ccu[j].quality, carries);
        return &para_s.ccu[j];
    };
    switch (para_p.source) {
    case IEC_SRC_STATION_P:
        *para_quality = linkQuality;
        return sp.totals.measuredActive;
    case IEC_SRC_STATION_Q:
        *para_quality = linkQuality;
        return sp.totals.measuredReactive;
    case IEC_SRC_STATION_U: {
        // The mean belongs to no single phase, so no phase's change time is taken and the
        // snapshot's time stands.
        const PictureEau* e = eau(firstPccEau());
        return e ? meanVoltage(*e) : 0.0;
    }
    case IEC_SRC_STATION_F:
        return eauValue(firstPccEau(), EAU_FREQUENCY);
    case IEC_SRC_STATION_P_SET:
        // Read from the snapshot's set-point state rather than from a node, so the quality stays
        // good even while the link carries nothing.
        return sp.stationActive;
    case IEC_SRC_STATION_Q_SET:
        return sp.stationReactive;
    case IEC_SRC_AVAILABLE_DISCHARGE:
        *para_quality = linkQuality;
        return sp.totals.availableDischarge;
    case IEC_SRC_AVAILABLE_CHARGE:
        *para_quality = linkQuality;
        return sp.totals.availableCharge;
    case IEC_SRC_PCC_P:
        return eauValue(para_p.node, EAU_ACTIVE_POWER);
    case IEC_SRC_PCC_Q:
        return eauValue(para_p.node, EAU_REACTIVE_POWER);
    case IEC_SRC_PCC_U: {
        const PictureEau* e = eau(para_p.node);
        return e ? meanVoltage(*e) : 0.0;
    }
    case IEC_SRC_PCC_F:
        return eauValue(para_p.node, EAU_FREQUENCY);
    case IEC_SRC_EAU_VALUE:
        return eauValue(para_p.node, para_p.index);
    case IEC_SRC_EAU_BIT: {
        // Called for its range check and its quality; the record below may be indexed only after
        // it has returned non-null.
        if (!eau(para_p.node)) {
            return 0;
        }
        return (para_s.eau[para_p.node].record.recvFromAi.status.value >> para_p.index) & 1u;
    }
    case IEC_SRC_PCS_P:
    case IEC_SRC_PCS_Q:
    case IEC_SRC_PCS_CHARGE_LIMIT:
    case IEC_SRC_PCS_DISCHARGE_LIMIT:
    case IEC_SRC_PCS_RUN: {
        const SnapshotCcu* c = ccu(para_p.node);
        if (!c) {
            return 0;
        }
        const sPCSAI& ai = c->record.recvFromAi.pcs[para_p.index];
        switch (para_p.source) {
        case IEC_SRC_PCS_P:
            return ai.active_power;
        case IEC_SRC_PCS_Q:
            return ai.reactive_power;
        case IEC_SRC_PCS_CHARGE_LIMIT:
            return ai.max_chargable_power;
        case IEC_SRC_PCS_DISCHARGE_LIMIT:
            return ai.max_dischargable_power;
        default:
            // The run state, from status bit 0. Only on and off are given; doubt about the node
            // shows in the quality, not as an intermediate double-point value.
            return (ai.status & 1u) ? vexa::iec104::kDpiOn : vexa::iec104::kDpiOff;
        }
    }
    case IEC_SRC_PCS_P_SET:
    case IEC_SRC_PCS_Q_SET: {
        // The set point as the co-processor returns it (its readback), with its CCU's quality.
        const SnapshotCcu* c = ccu(para_p.node);
        if (!c) {
            return 0;
        }
        const sPCSAO& rb = c->record.recvFromAo.pcs[para_p.index];
        return para_p.source == IEC_SRC_PCS_P_SET ? rb.active_power_settings : rb.reactive_power_settings;
    }
    case IEC_SRC_PCS_BIT: {
        const SnapshotCcu* c = ccu(para_p.node);
        if (!c) {
            return 0;
        }
        return (c->record.recvFromAi.pcs[para_p.index / 16].status >> (para_p.index % 16)) & 1u;
    }
    case IEC_SRC_CCU_CURRENT:
        // The range check must come first, as it guards the picture's array. Staleness is the
        // value here, so the quality stays good and a master can rely on the 0.
        return para_p.node >= 0 && para_p.node < para_s.ccuCount && !para_pic.ccu[para_p.node].quality.stale && carries;
    case IEC_SRC_LINK_CARRIES:
        return carries;
    case IEC_SRC_STATION_ENABLE:
        return sp.enable != 0;
    case IEC_SRC_MODE_STATION:
        return sp.mode == DISPATCH_STATION;
    case IEC_SRC_FFR_ENABLED:
        // The configured switch from the station file's data, as for the two below; the switch as
        // the control step holds it is IEC_SRC_FN_RUNTIME.
        return para_data.cfg.ffr.enable;
    case IEC_SRC_FVR_ENABLED:
        return para_data.cfg.fvr.enable;
    case IEC_SRC_FPU_ENABLED:
        return para_data.cfg.fpu.enable;
    case IEC_SRC_ALARM_FAULT:
        return para_pic.alarms.count[2] > 0;
    case IEC_SRC_ALARM_WARNING:
        // Counts the faults in as well: with no warning and one fault, both alarm points are on.
        return para_pic.alarms.count[1] + para_pic.alarms.count[2] > 0;
    case IEC_SRC_REMOTE:
    case IEC_SRC_CCS:
    case IEC_SRC_FN_RUNTIME:
    case IEC_SRC_FN_STATE: {
        const SnapshotControl& ctl = para_s.control;
        // Without a control step in the snapshot there is no state to tell, so these points are IV
        // instead of a believable 0.
        if (!ctl.present) {
            *para_quality = kQualityIv;
            return 0;
        }
        if (para_p.source == IEC_SRC_REMOTE) {
            return ctl.remote;
        }
        if (para_p.source == IEC_SRC_CCS) {
            return ctl.ccs;
        }
        if (para_p.source == IEC_SRC_FN_RUNTIME) {
            return ctl.fn[para_p.index].runtime;
        }
        // Index 10 is function 2, state 2 ("held"). The match is by text, so the strings must
        // equal those the control step writes; a state outside the list leaves all four points at
        // 0.
        return strcmp(ctl.fn[para_p.index / 4].state, kFunctionStates[para_p.index % 4]) == 0;
    }
    }
    return 0;
}

namespace {

// The type with a time tag comes first in each pair, the one without it second.
const char* monitorType(PointKind para_kind)
{
    switch (para_kind) {
    case PointKind::MeasuredFloat:
        return "M_ME_TF_1 (36) / M_ME_NC_1 (13)";
    case PointKind::SinglePoint:
        return "M_SP_TB_1 (30) / M_SP_NA_1 (1)";
    case PointKind::DoublePoint:
        return "M_DP_TB_1 (31) / M_DP_NA_1 (3)";
    }
    return "?";
}

const char* kindName(PointKind para_kind)
{
    switch (para_kind) {
    case PointKind::MeasuredFloat:
        return "float";
    case PointKind::SinglePoint:
        return "single";
    case PointKind::DoublePoint:
        return "double";
    }
    return "?";
}

// Bit g is group g + 1, so mask 0x5 gives "1 3" and 0 gives an empty string. The separator is a
// space so that the list stays one field in the CSV.
std::string groupList(uint16_t para_groups)
{
    std::string s;
    for (int g = 0; g < 16; g++) {
        if (para_groups & (1u << g)) {
            s += (s.empty() ? "" : " ") + std::to_string(g + 1);
        }
    }
    return s;
}

// Only floats have a deadband, named by their value kind; a state is reported at every change.
std::string deadbandOf(const Iec104Point& para_p)
{
    return para_p.kind == PointKind::MeasuredFloat ? valueKindName(para_p.valueKind) : "any change";
}

// Here the type without a time tag comes first, the reverse of monitorType.
const char* commandTypes(const Iec104Command& para_c)
{
    return para_c.setPoint ? "C_SE_NC_1 (50) / C_SE_TC_1 (63)" : "C_SC_NA_1 (45) / C_SC_TA_1 (58)";
}

// Adds the surrounding quotes and escapes quotes and backslashes. Other characters pass unchanged,
// so the text must hold no control characters.
std::string jsonString(const std::string& para_s)
{
    std::string out = "\"";
    for (char ch : para_s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out + "\"";
}

} // namespace

std::string iec104MapCsv(const Iec104Map& para_map)
{
    std::string out = "ioa,direction,kind,type,groups,deadband,unit,name\n";
    for (const Iec104Point& p : para_map.points) {
        out += std::to_string(p.ioa) + ",monitor," + kindName(p.kind) + "," + monitorType(p.kind) + ","
            + groupList(p.groups) + "," + deadbandOf(p) + "," + p.unit + "," + p.name + "\n";
    }
    for (const Iec104Command& c : para_map.commands) {
        // The three commas leave groups and deadband empty, which only points have, so that the
        // unit falls under its own heading.
        out += std::to_string(c.ioa) + ",control," + (c.setPoint ? "setpoint" : "command") + "," + commandTypes(c)
            + ",,," + c.unit + "," + c.name + "\n";
    }
    return out;
}

std::string iec104MapJson(const Iec104Map& para_map)
{
    std::string out = "{\n  \"monitor\": [\n";
    for (size_t i = 0; i < para_map.points.size(); i++) {
        const Iec104Point& p = para_map.points[i];
        out += "    {\"ioa\": " + std::to_string(p.ioa) + ", \"kind\": \"" + kindName(p.kind) + "\", \"groups\": [" +
            [&] {
                std::string g = groupList(p.groups);
                // Turns the space-separated "1 3" into "1,3", the inside of a JSON array of
                // numbers; an empty list gives a valid empty array.
                for (char& ch : g) {
                    ch = ch == ' ' ? ',' : ch;
                }
                return g;
            }()
            + "], \"deadband\": " + jsonString(deadbandOf(p)) + ", \"unit\": " + jsonString(p.unit)
            + ", \"name\": " + jsonString(p.name) + "}" + (i + 1 < para_map.points.size() ? "," : "") + "\n";
    }
    out += "  ],\n  \"control\": [\n";
    // The comma is written after every entry but the last. Comparing i + 1 with the size, and not
    // i with size - 1, avoids an unsigned wrap on an empty list.
    for (size_t i = 0; i < para_map.commands.size(); i++) {
        const Iec104Command& c = para_map.commands[i];
        out += "    {\"ioa\": " + std::to_string(c.ioa) + ", \"kind\": \"" + (c.setPoint ? "setpoint" : "command")
            + "\", \"unit\": " + jsonString(c.unit) + ", \"name\": " + jsonString(c.name) + "}"
            + (i + 1 < para_map.commands.size() ? "," : "") + "\n";
    }
    return out + "  ]\n}\n";
}

std::string iec104MapMarkdown(const Iec104Map& para_map)
{
    std::string out
        = "## Monitor direction\n\n| IOA | type | groups | deadband | unit | point |\n|---|---|---|---|---|---|\n";
    for (const Iec104Point& p : para_map.points) {
        out += "| " + std::to_string(p.ioa) + " | " + monitorType(p.kind) + " | " + groupList(p.groups) + " | "
            + deadbandOf(p) + " | " + p.unit + " | " + p.name + " |\n";
    }
    out += "\n## Control direction\n\n| IOA | type | unit | command |\n|---|---|---|---|\n";
    // A table of its own with four columns, as commands have neither groups nor a deadband; each
    // row must keep the column count of its header.
    for (const Iec104Command& c : para_map.commands) {
        out += "| " + std::to_string(c.ioa) + " | " + commandTypes(c) + " | " + c.unit + " | " + c.name + " |\n";
    }
    return out;
}
