// Writes: functions 6, 16 and 23 (and the SunSpec view's controls) checked
// and made into set-point requests for the write sink, and the watchdog.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "gateway_server.h"
#include "sunspec_view.h"

using namespace gwserver;

namespace {

// A request's set points, one per PCS: a second register of the same PCS
// joins the first.
void addPoint(SetPointRequest* para_req, int para_pcs_index, unsigned para_fields, int16_t para_p, int16_t para_q)
{
    SetPoint* it = nullptr;
    for (int i = 0; i < para_req->count && !it; i++) {
        SetPoint& p = para_req->points[i];
        if (p.ccu * CCU_PCS_NUMBER + p.pcs == para_pcs_index) {
            it = &p;
        }
    }
    if (!it) {
        it = &para_req->points[para_req->count++];
        it->ccu = para_pcs_index / CCU_PCS_NUMBER;
        it->pcs = para_pcs_index % CCU_PCS_NUMBER;
        it->fields = 0;
        it->active = 0;
        it->reactive = 0;
    }
    it->fields |= para_fields;
    if (para_fields & SET_ACTIVE) {
        it->active = para_p;
    }
    if (para_fields & SET_REACTIVE) {
        it->reactive = para_q;
    }
}

} // namespace

// Hands a filled request to the sink: 1 taken, -1 not (the sink has it back).
int ModbusGateway::Impl::submit(SetPointRequest* para_req, int para_source)
{
    para_req->source = para_source;
    para_req->sequence = writeSeq + 1;
    if (cfg.sink.submit(cfg.sink.context, para_req) < 0) {
        return -1;
    }
    writeSeq++;
    return 1;
}

bool ModbusGateway::Impl::write(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    const int fn = para_req[PDU_FUNCTION_OFFSET];
    const int addr = be16(para_req + PDU_ADDRESS_OFFSET);
    int count = 1;
    const uint8_t* values = para_req + PDU_QUANTITY_OFFSET;
    if (fn == FN_WRITE_MULTIPLE) {
        count = be16(para_req + PDU_QUANTITY_OFFSET);
        const int bytes = para_req[PDU_BYTE_COUNT_OFFSET];
        values = para_req + PDU_VALUES_OFFSET;
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * count
            || para_size != PDU_VALUES_OFFSET + bytes) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    const int code = applyBytes(para_c, addr, count, values, para_now);
    if (code != 0) {
        return reject(para_req, code);
    }
    if (inSunspec(addr)) {
        // Function 6's echo and function 16's address and quantity: the
        // request's first five PDU bytes either way.
        return sendReply(para_req, para_req + PDU_FUNCTION_OFFSET, 5);
    }
    return modbus_reply(ctx, para_req, para_size, map) >= 0;
}

// Function 23: the write first, then the read, as Modbus orders them; the
// write through the same checks and the same one request as function 16, and
// nothing written unless the read can be answered too.
bool ModbusGateway::Impl::writeRead(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    const int raddr = be16(para_req + RW_READ_ADDRESS_OFFSET);
    const int rcount = be16(para_req + RW_READ_QUANTITY_OFFSET);
    const int waddr = be16(para_req + RW_WRITE_ADDRESS_OFFSET);
    const int wcount = be16(para_req + RW_WRITE_QUANTITY_OFFSET);
    const int bytes = para_req[RW_BYTE_COUNT_OFFSET];
    if (rcount < 1 || rcount > RW_READ_MAX || wcount < 1 || wcount > RW_WRITE_MAX || bytes != 2 * wcount
        || para_size != RW_VALUES_OFFSET + bytes) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (!readArea(raddr, rcount)) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    const uint8_t* values = para_req + RW_VALUES_OFFSET;
    const int code = applyBytes(para_c, waddr, wcount, values, para_now);
    if (code != 0) {
        return reject(para_req, code);
    }
    // Accepted: the registers take the values (function 16's reply does
    // this in libmodbus; a SunSpec write has set its native registers), the
    // gateway's own registers are brought up to date, and the read sees all
    // of it.
    for (int i = 0; i < wcount && !inSunspec(waddr); i++) {
        map->tab_registers[waddr + i] = be16(values + 2 * i);
    }
    overlay();
    const modbus_mapping_t* area = readArea(raddr, rcount);
    uint8_t rsp[MBAP_SIZE + 2 + 2 * RW_READ_MAX];
    const int pdu = 2 + 2 * rcount; // function, byte count, the registers
    memcpy(rsp, para_req, MBAP_UNIT_OFFSET + 1); // transaction id, protocol, unit (the length below)
    rsp[MBAP_LENGTH_OFFSET] = static_cast<uint8_t>((pdu + 1) >> 8);
    rsp[MBAP_LENGTH_OFFSET + 1] = static_cast<uint8_t>((pdu + 1) & 0xFF);
    rsp[PDU_FUNCTION_OFFSET] = FN_WRITE_READ;
    rsp[PDU_FUNCTION_OFFSET + 1] = static_cast<uint8_t>(2 * rcount);
    for (int i = 0; i < rcount; i++) {
        const uint16_t v = area->tab_registers[raddr - area->start_registers + i];
        rsp[PDU_FUNCTION_OFFSET + 2 + 2 * i] = static_cast<uint8_t>(v >> 8);
        rsp[PDU_FUNCTION_OFFSET + 3 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
    }
    const ssize_t n = MBAP_SIZE + pdu;
    return send(para_c.fd, rsp, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

namespace {

// The 32-bit control registers: written whole or not at all.
constexpr uint16_t kWideControls[] = { GW_REG_WATCHDOG_MS, GW_REG_STATION_ACTIVE, GW_REG_STATION_REACTIVE };

// The exception for a refusal of the acceptance rule: the link or the PCS's
// data not there, 4 (server failure); a set point for a CCU the map has no
// block in use for, 2; a value outside what the station takes, 3.
int refusalException(int para_refusal)
{
    switch (para_refusal) {
    case SET_REFUSED_LINK:
    case SET_REFUSED_STALE:
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case SET_REFUSED_NO_CCU:
    case SET_REFUSED_NO_PCS:
    case SET_REFUSED_FIELDS:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    default:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
}

} // namespace

bool ModbusGateway::Impl::inSunspec(int para_addr) const
{
    return sunspecMap && para_addr >= sunspecMap->start_registers
        && para_addr < sunspecMap->start_registers + sunspecMap->nb_registers;
}

// A write as it came (big-endian values): to the holding registers, or to
// the SunSpec view's controls, which are put on the control block's
// registers (sunspecControlWrite) and go through the same checks; those
// registers then take their values, as a native write's do.
int ModbusGateway::Impl::applyBytes(
    Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int64_t para_now)
{
    uint16_t words[MODBUS_MAX_WRITE_REGISTERS];
    if (para_count < 1 || para_count > MODBUS_MAX_WRITE_REGISTERS) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    for (int i = 0; i < para_count; i++) {
        words[i] = be16(para_values + 2 * i);
    }
    if (!inSunspec(para_addr)) {
        return applyWrite(para_c, para_addr, para_count, words, nullptr, para_now);
    }
    if (!para_c.mayWrite) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    SsControlWrite native;
    const int code = sunspecControlWrite(para_addr - sunspecMap->start_registers, para_count, words, &native);
    if (code != 0) {
        return code;
    }
    const int accepted = applyWrite(
        para_c, GW_CONTROL_BASE, GW_CONTROL_RESERVED - GW_CONTROL_BASE, native.value, native.written, para_now);
    if (accepted != 0) {
        return accepted;
    }
    for (int i = 0; i < GW_CONTROL_RESERVED - GW_CONTROL_BASE; i++) {
        if (native.written[i]) {
            map->tab_registers[GW_CONTROL_BASE + i] = native.value[i];
        }
    }
    return 0;
}

// The checks of a write of para_count registers from para_addr (those of
// para_mask, when there is one) and, when all pass, its set-point request: 0
// when accepted (the caller stores the values and replies), else the
// exception code, with nothing changed.
int ModbusGateway::Impl::applyWrite(
    Client& para_c, int para_addr, int para_count, const uint16_t* para_words, const bool* para_mask, int64_t para_now)
{
    const int addr = para_addr;
    const int count = para_count;
    const auto taken = [&](int para_i) { return !para_mask || para_mask[para_i]; };
    if (!para_c.mayWrite) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    if (addr + count > GW_HOLDING_REGISTERS) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    if (fallbackPending) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    }
    const auto in = [&](int para_r) { return para_r >= addr && para_r < addr + count && taken(para_r - addr); };
    // A register's value after this write: the request's, or the register's own.
    const auto word
        = [&](int para_r) -> uint16_t { return in(para_r) ? para_words[para_r - addr] : map->tab_registers[para_r]; };
    const auto wide
        = [&](int para_r) -> uint32_t { return (static_cast<uint32_t>(word(para_r)) << 16) | word(para_r + 1); };
    // Half of a 32-bit value is outside what may be written (exception 2).
    for (const uint16_t r : kWideControls) {
        if (in(r) != in(r + 1)) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
    }
    // The request this write makes: the set points as written, and the
    // enable, the mode and each half of the station set point the write
    // has (a half not written is not sent: whoever set it last keeps it);
    // the supervisor's set-point state decides what each PCS is sent.
    const bool enableWritten = in(GW_REG_ENABLE);
    const bool stationP = in(GW_REG_STATION_ACTIVE);
    const bool stationQ = in(GW_REG_STATION_REACTIVE);
    bool touched[GW_PCS_MAX] = {};
    const auto fill = [&](SetPointRequest* para_w) {
        para_w->source = enableWritten ? SET_FROM_ENABLE : SET_FROM_MASTER;
        para_w->count = 0;
        para_w->controls = 0;
        for (int i = 0; i < count; i++) {
            const int r = addr + i;
            if (r >= GW_SETPOINT_BASE && taken(i)) {
                const int rel = r - GW_SETPOINT_BASE;
                const int16_t v = static_cast<int16_t>(para_words[i]);
                touched[rel / 2] = true;
                if (rel % 2 == 0) {
                    addPoint(para_w, rel / 2, SET_ACTIVE, v, 0);
                } else {
                    addPoint(para_w, rel / 2, SET_REACTIVE, 0, v);
                }
            }
        }
        if (enableWritten) {
            para_w->controls |= SET_CONTROL_ENABLE;
            para_w->enable = word(GW_REG_ENABLE);
        }
        if (in(GW_REG_MODE)) {
            para_w->controls |= SET_CONTROL_MODE;
            para_w->mode = word(GW_REG_MODE);
        }
        if (stationP) {
            para_w->controls |= SET_CONTROL_STATION_P;
            para_w->stationActive = static_cast<int32_t>(wide(GW_REG_STATION_ACTIVE));
        }
        if (stationQ) {
            para_w->controls |= SET_CONTROL_STATION_Q;
            para_w->stationReactive = static_cast<int32_t>(wide(GW_REG_STATION_REACTIVE));
        }
    };
    const bool request = addr + count > GW_SETPOINT_BASE || stationP || stationQ || enableWritten || in(GW_REG_MODE);
    // The acceptance rule, at once, against the picture of the last image:
    // set points need a link that carries data and PCS with current data
    // (exception 4; the enable, the mode and the watchdog are the EMS's
    // intent and are taken before), a CCU the map has (2), values within
    // the limits and the station's range (3). Nothing is applied unless
    // every register of the request is good.
    if (request) {
        fill(&scratch);
        const int why = setPointAccept(*picture, &scratch);
        if (why != SET_REFUSED_NONE) {
            if (why == SET_REFUSED_LINK) {
                writesLinkDown++;
            }
            return refusalException(why);
        }
    }
    // The gateway's own registers (exception 3).
    for (int i = 0; i < count; i++) {
        const int r = addr + i;
        if (taken(i) && r >= GW_CONTROL_RESERVED && r < GW_SETPOINT_BASE && para_words[i] != 0) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE; // reserved: 0 only
        }
    }
    const uint32_t periodMs = wide(GW_REG_WATCHDOG_MS);
    if (in(GW_REG_WATCHDOG_MS) && (periodMs < GW_WATCHDOG_MS_MIN || periodMs > GW_WATCHDOG_MS_MAX)) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    if (request) {
        SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
        if (!w) {
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
        }
        fill(w);
        if (submit(w, w->source) < 0) {
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
        }
    }

    // Accepted: the registers take the values and the master gets its echo.
    for (int k = 0; k < GW_PCS_MAX; k++) {
        written[k] = written[k] || touched[k];
    }
    if (enableWritten) {
        stationEnable.store(word(GW_REG_ENABLE));
    }
    if (in(GW_REG_WATCHDOG_MS)) {
        watchdogNs = static_cast<int64_t>(periodMs) * NS_PER_MS;
        watchdogMs.store(periodMs);
    }
    // The watchdog (docs/gateway.md): the first accepted write arms it; a
    // write of the watchdog register (or of its period) restarts the period;
    // after a lapse only the station enable written 1 arms it again.
    const bool restart = in(GW_REG_WATCHDOG) || in(GW_REG_WATCHDOG_MS);
    if (watchdog == GW_WATCHDOG_IDLE || (watchdog == GW_WATCHDOG_ARMED && restart)
        || (watchdog == GW_WATCHDOG_LAPSED && enableWritten && word(GW_REG_ENABLE) == 1)) {
        if (watchdog == GW_WATCHDOG_LAPSED) {
            raise(GW_EVENT_WATCHDOG_RECOVERED, "modbus watchdog: the station enabled again, the watchdog armed");
        }
        deadlineNs = para_now + watchdogNs;
        watchdogDeadlineNs.store(deadlineNs);
        setWatchdog(GW_WATCHDOG_ARMED);
    }
    writesAccepted++;
    return 0;
}

// --- the watchdog -----------------------------------------------------------------

void ModbusGateway::Impl::setWatchdog(int para_state)
{
    watchdog = para_state;
    watchdogState.store(para_state);
}

void ModbusGateway::Impl::raise(int para_kind, const char* para_text)
{
    if (cfg.events.raise) {
        cfg.events.raise(cfg.events.context, para_kind, para_text);
    }
}

void ModbusGateway::Impl::checkWatchdog(int64_t para_now)
{
    if (!(watchdog == GW_WATCHDOG_ARMED && para_now >= deadlineNs) && !fallbackPending) {
        return;
    }
    if (!fallbackPending) {
        // Lapsed: the registers show the safe state at once: the station
        // disabled, the master's set points and the station set point 0.
        for (int r = GW_SETPOINT_BASE; r < GW_HOLDING_REGISTERS; r++) {
            map->tab_registers[r] = 0;
        }
        for (int r = GW_REG_STATION_ACTIVE; r < GW_REG_STATION_REACTIVE + 2; r++) {
            map->tab_registers[r] = 0;
        }
        map->tab_registers[GW_REG_ENABLE] = 0;
        stationEnable.store(0);
        setWatchdog(GW_WATCHDOG_LAPSED);
        lapses++;
        fallbackPending = true;
        busyRaised = false;
    }
    int points = 0;
    SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
    if (w) {
        w->count = 0;
        for (int k = 0; k < GW_PCS_MAX; k++) {
            if (written[k]) {
                addPoint(w, k, SET_ACTIVE | SET_REACTIVE, 0, 0);
                points++;
            }
        }
        w->controls = SET_CONTROL_ENABLE | SET_CONTROL_STATION;
        w->enable = 0;
        w->stationActive = 0;
        w->stationReactive = 0;
    }
    if (!w || submit(w, SET_FROM_FALLBACK) < 0) {
        if (!busyRaised) {
            raise(GW_EVENT_FALLBACK_BUSY, "modbus watchdog: the station's disable cannot be queued yet; retrying");
            busyRaised = true;
        }
        return;
    }
    fallbackPending = false;
    char text[200];
    snprintf(text, sizeof text,
        "modbus watchdog lapsed: no write of register %d for %u ms; the station disabled, %d set points back to 0",
        GW_REG_WATCHDOG, static_cast<unsigned>(watchdogNs / NS_PER_MS), points);
    raise(GW_EVENT_WATCHDOG_LAPSED, text);
}
