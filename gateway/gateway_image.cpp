// The gateway's register image and its write queue: what a snapshot consumer
// and the supervisor call, apart from the server thread's code.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/modbus_gateway.h>
#include <vexa/eau_frequency.h>
#include <vexa/uint.h>

// Divisor the map's floats are scaled with: kV, kW and kvar.
constexpr float GW_SCALE_DIVISOR = 1000.0f;

void gwPutU32(uint16_t* para_regs, uint32_t para_value)
{
    para_regs[0] = static_cast<uint16_t>(para_value >> 16);
    para_regs[1] = static_cast<uint16_t>(para_value & 0xFFFF);
}

void gwPutU64(uint16_t* para_regs, uint64_t para_value)
{
    for (int i = 0; i < 4; i++) {
        para_regs[i] = static_cast<uint16_t>(para_value >> (48 - 16 * i));
    }
}

void gwPutF32(uint16_t* para_regs, float para_value)
{
    uint32_t bits;
    static_assert(sizeof bits == sizeof para_value, "a float is 32 bits");
    memcpy(&bits, &para_value, sizeof bits);
    gwPutU32(para_regs, bits);
}

uint32_t gwGetU32(const uint16_t* para_regs)
{
    return (static_cast<uint32_t>(para_regs[0]) << 16) | para_regs[1];
}

float gwGetF32(const uint16_t* para_regs)
{
    const uint32_t bits = gwGetU32(para_regs);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

namespace {

uint32_t microseconds(int64_t para_ns)
{
    if (para_ns <= 0) {
        return 0;
    }
    const int64_t us = para_ns / 1000;
    return us > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

int16_t clampI16(long para_v)
{
    return static_cast<int16_t>(para_v < -32768 ? -32768 : para_v > 32767 ? 32767 : para_v);
}

void emptyBlocks(GatewayImage* para_out)
{
    memset(para_out->input, 0, sizeof para_out->input);
    memset(para_out->limit, 0, sizeof para_out->limit);
    for (int i = 0; i < GW_EAU_BLOCKS; i++) {
        para_out->input[gwEauRegister(i, "address")] = NODE_ADDRESS_EMPTY;
    }
    for (int j = 0; j < GW_CCU_BLOCKS; j++) {
        para_out->input[gwCcuRegister(j, "address")] = NODE_ADDRESS_EMPTY;
    }
    uint16_t* st = para_out->input + GW_STATION_BASE;
    st[gwOffset(GW_BLOCK_STATION, "map_version")] = GW_MAP_VERSION;
    st[gwOffset(GW_BLOCK_STATION, "eau_base")] = GW_EAU_BASE;
    st[gwOffset(GW_BLOCK_STATION, "eau_stride")] = GW_EAU_STRIDE;
    st[gwOffset(GW_BLOCK_STATION, "ccu_base")] = GW_CCU_BASE;
    st[gwOffset(GW_BLOCK_STATION, "ccu_stride")] = GW_CCU_STRIDE;
    para_out->eauCount = 0;
    para_out->ccuCount = 0;
}

} // namespace

int gatewayImageFill(const GatewayStationInput* para_in, GatewayImage* para_out)
{
    emptyBlocks(para_out);
    const GatewayStationInput& in = *para_in;
    if (in.eauCount < 0 || in.eauCount > GW_EAU_BLOCKS || in.ccuCount < 0 || in.ccuCount > GW_CCU_BLOCKS ||
        (in.eauCount > 0 && !in.eau) || (in.ccuCount > 0 && !in.ccu)) {
        return -1;
    }
    para_out->eauCount = in.eauCount;
    para_out->ccuCount = in.ccuCount;
    Unit unit(in.ptRatio, in.ctRatio);

    uint16_t* st = para_out->input + GW_STATION_BASE;
    int present = 0;
    st[gwOffset(GW_BLOCK_STATION, "link_state")] = static_cast<uint16_t>(in.linkState);
    gwPutU64(st + gwOffset(GW_BLOCK_STATION, "cycles"), in.cycles);
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "period_p50_us"), microseconds(in.p50Ns));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "period_p99_us"), microseconds(in.p99Ns));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "events"), in.events);
    st[gwOffset(GW_BLOCK_STATION, "eau_count")] = static_cast<uint16_t>(in.eauCount);
    st[gwOffset(GW_BLOCK_STATION, "ccu_count")] = static_cast<uint16_t>(in.ccuCount);
    st[gwOffset(GW_BLOCK_STATION, "pt_ratio")] = static_cast<uint16_t>(in.ptRatio);
    st[gwOffset(GW_BLOCK_STATION, "ct_ratio")] = static_cast<uint16_t>(in.ctRatio);

    for (int i = 0; i < in.eauCount; i++) {
        const sEAU& e = in.eau[i];
        sEAUAI a = e.recvFromAi;
        uint16_t* b = para_out->input + GW_EAU_BASE + i * GW_EAU_STRIDE;
        const bool here = in.eauPresent && in.eauPresent[i];
        present += here ? 1 : 0;
        b[gwOffset(GW_BLOCK_EAU, "address")] = e.address;
        b[gwOffset(GW_BLOCK_EAU, "present")] = here ? 1 : 0;
        gwPutU32(b + gwOffset(GW_BLOCK_EAU, "age_cycles"), in.eauAge ? in.eauAge[i] : 0);
        b[gwOffset(GW_BLOCK_EAU, "node_status")] = in.eauNodeStatus ? in.eauNodeStatus[i] : e.status;
        b[gwOffset(GW_BLOCK_EAU, "eau_status")] = a.status.value;
        b[gwOffset(GW_BLOCK_EAU, "active_power_raw")] = static_cast<uint16_t>(a.active_power);
        b[gwOffset(GW_BLOCK_EAU, "reactive_power_raw")] = static_cast<uint16_t>(a.reactive_power);
        b[gwOffset(GW_BLOCK_EAU, "frequency_raw")] = a.frequency;
        b[gwOffset(GW_BLOCK_EAU, "transient_voltage_raw")] = a.transient_voltage;
        b[gwOffset(GW_BLOCK_EAU, "voltage_a_raw")] = a.effective_voltage_a;
        b[gwOffset(GW_BLOCK_EAU, "voltage_b_raw")] = a.effective_voltage_b;
        b[gwOffset(GW_BLOCK_EAU, "voltage_c_raw")] = a.effective_voltage_c;
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "active_power_kw"), unit.getPower(a.active_power, GW_SCALE_DIVISOR, true));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "reactive_power_kvar"),
                 unit.getPower(a.reactive_power, GW_SCALE_DIVISOR, true));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "frequency_hz"), eauFrequencyHz(unit, a.frequency));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "transient_voltage_kv"),
                 unit.getVoltage(a.transient_voltage, GW_SCALE_DIVISOR));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_a_kv"), unit.getVoltage(a.effective_voltage_a, GW_SCALE_DIVISOR));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_b_kv"), unit.getVoltage(a.effective_voltage_b, GW_SCALE_DIVISOR));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_c_kv"), unit.getVoltage(a.effective_voltage_c, GW_SCALE_DIVISOR));
    }

    for (int j = 0; j < in.ccuCount; j++) {
        const sCCU& c = in.ccu[j];
        uint16_t* b = para_out->input + GW_CCU_BASE + j * GW_CCU_STRIDE;
        const bool here = in.ccuPresent && in.ccuPresent[j];
        present += here ? 1 : 0;
        b[gwOffset(GW_BLOCK_CCU, "address")] = c.cfg.address;
        b[gwOffset(GW_BLOCK_CCU, "present")] = here ? 1 : 0;
        gwPutU32(b + gwOffset(GW_BLOCK_CCU, "age_cycles"), in.ccuAge ? in.ccuAge[j] : 0);
        b[gwOffset(GW_BLOCK_CCU, "node_status")] = in.ccuNodeStatus ? in.ccuNodeStatus[j] : c.status;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            const sPCSAI& ai = c.recvFromAi.pcs[k];
            uint16_t* p = b + GW_PCS_OFFSET + k * GW_PCS_STRIDE;
            p[gwOffset(GW_BLOCK_PCS, "active_power")] = static_cast<uint16_t>(ai.active_power);
            p[gwOffset(GW_BLOCK_PCS, "reactive_power")] = static_cast<uint16_t>(ai.reactive_power);
            p[gwOffset(GW_BLOCK_PCS, "status")] = ai.status;
            p[gwOffset(GW_BLOCK_PCS, "max_charge")] = ai.max_chargable_power;
            p[gwOffset(GW_BLOCK_PCS, "max_discharge")] = ai.max_dischargable_power;
            p[gwOffset(GW_BLOCK_PCS, "set_active")] = static_cast<uint16_t>(c.sendToAo.pcs[k].active_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "set_reactive")] = static_cast<uint16_t>(c.sendToAo.pcs[k].reactive_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "readback_active")] =
                static_cast<uint16_t>(c.recvFromAo.pcs[k].active_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "readback_reactive")] =
                static_cast<uint16_t>(c.recvFromAo.pcs[k].reactive_power_settings);
            // Limits are percent of the PCS rating; a set point may not ask for more.
            GatewayPcsLimit& l = para_out->limit[j * CCU_PCS_NUMBER + k];
            l.activeMin = clampI16(-(static_cast<long>(ai.max_chargable_power) * in.pcsRatedKw) / 100);
            l.activeMax = clampI16((static_cast<long>(ai.max_dischargable_power) * in.pcsRatedKw) / 100);
            l.reactiveMax = clampI16(in.pcsRatedKvar < 0 ? 0 : in.pcsRatedKvar);
        }
    }
    st[gwOffset(GW_BLOCK_STATION, "nodes_present")] = static_cast<uint16_t>(present);
    return 1;
}

// --- the write queue ------------------------------------------------------------

GatewayWriteQueue::GatewayWriteQueue() : head_(0), count_(0) {}

int GatewayWriteQueue::push(const GatewayWrite* para_write)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == GW_QUEUE_DEPTH) {
        return -1;
    }
    GatewayWrite& slot = ring_[(head_ + count_) % GW_QUEUE_DEPTH];
    // Only the used items travel.
    slot.sequence = para_write->sequence;
    slot.reason = para_write->reason;
    slot.count = para_write->count;
    memcpy(slot.item, para_write->item, sizeof(GatewaySetPoint) * static_cast<size_t>(para_write->count));
    count_++;
    return 1;
}

int GatewayWriteQueue::pop(GatewayWrite* para_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) {
        return -1;
    }
    const GatewayWrite& slot = ring_[head_];
    para_out->sequence = slot.sequence;
    para_out->reason = slot.reason;
    para_out->count = slot.count;
    memcpy(para_out->item, slot.item, sizeof(GatewaySetPoint) * static_cast<size_t>(slot.count));
    head_ = (head_ + 1) % GW_QUEUE_DEPTH;
    count_--;
    return 1;
}

int GatewayWriteQueue::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

namespace {
int queueSubmit(void* para_ctx, const GatewayWrite* para_write)
{
    return static_cast<GatewayWriteQueue*>(para_ctx)->push(para_write);
}
} // namespace

GatewayWriteSink gatewayQueueSink(GatewayWriteQueue* para_queue)
{
    GatewayWriteSink s;
    s.submit = queueSubmit;
    s.context = para_queue;
    return s;
}

int gatewayApplyWrite(const GatewayWrite* para_write, sCCU* const* para_ccu, int para_ccu_count)
{
    int written = 0;
    for (int i = 0; i < para_write->count; i++) {
        const GatewaySetPoint& sp = para_write->item[i];
        if (sp.ccu >= para_ccu_count || sp.pcs >= CCU_PCS_NUMBER || !para_ccu[sp.ccu]) {
            continue;
        }
        sPCSAO& ao = para_ccu[sp.ccu]->sendToAo.pcs[sp.pcs];
        if (sp.apply & GW_APPLY_ACTIVE) {
            ao.active_power_settings = sp.active;
        }
        if (sp.apply & GW_APPLY_REACTIVE) {
            ao.reactive_power_settings = sp.reactive;
        }
        written++;
    }
    return written;
}
