// Writes: functions 6, 16 and 23 (and the SunSpec view's controls) checked
// and made into set-point requests for the write sink, and the watchdog.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "der_view.h"
#include "gateway_server.h"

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
    para_c.writeRequests++;
    lastReason = SET_REFUSED_NONE;
    const int code = applyBytes(para_c, addr, count, values, para_now);
    acknowledge(para_c, inSunspec(addr) ? -1 : addr, count, values, code);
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
    para_c.writeRequests++;
    lastReason = SET_REFUSED_NONE;
    const int code = applyBytes(para_c, waddr, wcount, values, para_now);
    acknowledge(para_c, inSunspec(waddr) ? -1 : waddr, wcount, values, code);
    if (code != 0) {
        return reject(para_req, code);
    }
    // Accepted: the registers take the values (function 16's reply does
    // this in libmodbus; a SunSpec write has set its native registers), the
    // gateway's own registers are brought up to date, and the read sees all
    // of it.
    modbus_mapping_t* target = inSunspec(waddr) ? sunspecMap : map;
    uint16_t words[RW_WRITE_MAX];
    for (int i = 0; i < wcount; i++) {
        words[i] = be16(values + 2 * i);
        if (target == map) {
            map->tab_registers[waddr + i] = words[i];
        }
    }
    if (target == sunspecMap) {
        // The controls as written; the points written back as not
        // implemented or as they read stay as the station has them.
        sunspecControlStore(waddr - sunspecMap->start_registers, wcount, words, sunspecMap->tab_registers);
    }
    overlay();
    memcpy(map->tab_registers + GW_REG_REQUEST_ID, para_c.ack, sizeof para_c.ack);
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

// The exception for a refusal of the acceptance rule: the station in local,
// the link or the PCS's data not there, 4 (server failure); a set point for a CCU the map has no
// block in use for, 2; a value outside what the station takes, 3.
int refusalException(int para_refusal)
{
    switch (para_refusal) {
    case SET_REFUSED_LINK:
    case SET_REFUSED_STALE:
    case SET_REFUSED_LOCAL: // the station in local: not this master's to command
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case SET_REFUSED_NO_CONTROL:
        // A command of the control step, which this run does not have: the
        // Modbus application protocol's exception 1 for a server that is
        // not configured for what it is asked.
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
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
    const int code = sunspecControlWrite(
        para_addr - sunspecMap->start_registers, para_count, words, sunspecMap->tab_registers, &native);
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

namespace {

// The request a write of para_count registers from para_addr (those of
// para_mask, when there is one) makes, para_regs the holding registers as
// they are: the set points as written, and the enable, the mode and each
// half of the station set point the write has (a half not written is not
// sent: whoever set it last keeps it); the supervisor's set-point state
// decides what each PCS is sent.
void fillRequest(SetPointRequest* para_w, int para_addr, int para_count, const uint16_t* para_words,
    const bool* para_mask, const uint16_t* para_regs)
{
    const auto in = [&](int para_r) {
        return para_r >= para_addr && para_r < para_addr + para_count && (!para_mask || para_mask[para_r - para_addr]);
    };
    const auto word
        = [&](int para_r) -> uint16_t { return in(para_r) ? para_words[para_r - para_addr] : para_regs[para_r]; };
    const auto wide
        = [&](int para_r) -> uint32_t { return (static_cast<uint32_t>(word(para_r)) << 16) | word(para_r + 1); };
    para_w->source = in(GW_REG_ENABLE) ? SET_FROM_ENABLE : SET_FROM_MASTER;
    para_w->count = 0;
    para_w->controls = 0;
    para_w->functionMask = 0;
    para_w->functionEnable = 0;
    para_w->wave = 0;
    const int end = para_addr + para_count < GW_SETPOINT_END ? para_addr + para_count : GW_SETPOINT_END;
    for (int r = para_addr > GW_SETPOINT_BASE ? para_addr : GW_SETPOINT_BASE; r < end; r++) {
        if (in(r)) {
            const int rel = r - GW_SETPOINT_BASE;
            const int16_t v = static_cast<int16_t>(word(r));
            if (rel % 2 == 0) {
                addPoint(para_w, rel / 2, SET_ACTIVE, v, 0);
            } else {
                addPoint(para_w, rel / 2, SET_REACTIVE, 0, v);
            }
        }
    }
    if (in(GW_REG_ENABLE)) {
        para_w->controls |= SET_CONTROL_ENABLE;
        para_w->enable = word(GW_REG_ENABLE);
    }
    if (in(GW_REG_MODE)) {
        para_w->controls |= SET_CONTROL_MODE;
        para_w->mode = word(GW_REG_MODE);
    }
    if (in(GW_REG_STATION_ACTIVE)) {
        para_w->controls |= SET_CONTROL_STATION_P;
        para_w->stationActive = static_cast<int32_t>(wide(GW_REG_STATION_ACTIVE));
    }
    if (in(GW_REG_STATION_REACTIVE)) {
        para_w->controls |= SET_CONTROL_STATION_Q;
        para_w->stationReactive = static_cast<int32_t>(wide(GW_REG_STATION_REACTIVE));
    }
    if (in(GW_REG_RAMP_ACTIVE) || in(GW_REG_RAMP_REACTIVE)) {
        // Both limits: the one not written keeps its register's value.
        para_w->controls |= SET_CONTROL_RAMP;
        para_w->rampActive = word(GW_REG_RAMP_ACTIVE);
        para_w->rampReactive = word(GW_REG_RAMP_REACTIVE);
    }
    // The control step's commands: each runtime enable written (its bit,
    // on for any value but 0: applyWrite refuses all but 0 and 1), and the
    // wave test's command as written (the rule refuses one it does not know).
    for (int i = 0; i < GW_RUNTIME_ENABLES; i++) {
        if (in(GW_REG_FFR_ENABLE + i)) {
            const uint8_t bit = static_cast<uint8_t>(1u << i);
            para_w->controls |= SET_CONTROL_FUNCTIONS;
            para_w->functionMask = static_cast<uint8_t>(para_w->functionMask | bit);
            if (word(GW_REG_FFR_ENABLE + i) != 0) {
                para_w->functionEnable = static_cast<uint8_t>(para_w->functionEnable | bit);
            }
        }
    }
    if (in(GW_REG_WAVE_COMMAND)) {
        para_w->controls |= SET_CONTROL_WAVE;
        para_w->wave = word(GW_REG_WAVE_COMMAND);
    }
}

// The functions block's registers are the runtime enables in the order of
// the request's bits, then the wave test's command, its values the
// request's own.
static_assert(SET_FUNCTION_FFR == 1 && SET_FUNCTION_FVR == 2 && SET_FUNCTION_FPU == 4 && SET_FUNCTION_CCS == 8
        && GW_RUNTIME_ENABLES == 4,
    "the runtime enables' registers follow the request's bits");
static_assert(SET_WAVE_START_FFR == 1 && SET_WAVE_START_FVR == 2 && SET_WAVE_STOP == 3,
    "wave_command's values are the request's");

// Why the acceptance rule refused, short enough for the lapse's event line.
const char* refusalWhy(int para_refusal)
{
    switch (para_refusal) {
    case SET_REFUSED_LINK:
        return "link down";
    case SET_REFUSED_STALE:
        return "CCU data not current";
    case SET_REFUSED_LOCAL:
        return "the station is in local";
    case SET_REFUSED_NO_CCU:
    case SET_REFUSED_NO_PCS:
    case SET_REFUSED_FIELDS:
        return "no such PCS";
    case SET_REFUSED_CONTROL:
        return "enable, mode or command not known";
    case SET_REFUSED_NO_CONTROL:
        return "the control step does not run";
    case SET_REFUSED_WAVE:
        return "the wave test's command refused";
    case SET_REFUSED_STATION_ACTIVE:
    case SET_REFUSED_STATION_REACTIVE:
        return "station set point out of range";
    default:
        return "value outside PCS limits";
    }
}

// An address as the lapse's event names it: a.b.c.d for an IPv4 peer.
void peerText(const uint8_t* para_addr16, char* para_buf, size_t para_size)
{
    static const uint8_t mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
    const bool v4 = memcmp(para_addr16, mapped, sizeof mapped) == 0;
    if (!inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? para_addr16 + 12 : para_addr16, para_buf,
            static_cast<socklen_t>(para_size))) {
        snprintf(para_buf, para_size, "?");
    }
}

} // namespace

// The checks of a write of para_count registers from para_addr (those of
// para_mask, when there is one) and, when all pass, its registers into the
// client's write slot: 0 when accepted (the caller stores the values and
// replies), else the exception code, with nothing changed but the watchdog:
// a write that holds the watchdog register (or its period) is a kick even
// when the rest of it is refused, once it is a write this client may make
// and the map can take (not exception 1, nor 2 for its addresses).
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
    // The functions block's unnamed registers are outside the map.
    for (int r = GW_FUNCTIONS_NAMED; r < GW_FUNCTIONS_BASE + GW_FUNCTIONS_SIZE; r++) {
        if (in(r)) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
    }
    const bool kicks = in(GW_REG_WATCHDOG) || in(GW_REG_WATCHDOG_MS);
    const auto refuse = [&](int para_code, const char* para_why) {
        sight(&lastRefusal, para_c.peer, para_now, "exception %d, %s", para_code, para_why);
        if (kicks) {
            kick(para_c, para_now);
        }
        return para_code;
    };
    if (fallbackPending) {
        return refuse(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, "the lapse's disable not yet queued");
    }
    const bool enableWritten = in(GW_REG_ENABLE);
    const bool request = addr + count > GW_SETPOINT_BASE || in(GW_REG_STATION_ACTIVE) || in(GW_REG_STATION_REACTIVE)
        || enableWritten || in(GW_REG_MODE) || in(GW_REG_RAMP_ACTIVE) || in(GW_REG_RAMP_REACTIVE);
    // The acceptance rule, at once, against the picture of the last image:
    // set points need a link that carries data and PCS with current data
    // (exception 4; the enable, the mode and the watchdog are the EMS's
    // intent and are taken before), a CCU the map has (2), values within
    // the limits and the station's range (3). Nothing is applied unless
    // every register of the request is good.
    if (request) {
        fillRequest(&scratch, addr, count, para_words, para_mask, map->tab_registers);
        const int why = setPointAccept(*picture, &scratch);
        lastReason = why;
        if (why != SET_REFUSED_NONE) {
            if (why == SET_REFUSED_LINK) {
                writesLinkDown++;
            }
            return refuse(refusalException(why), refusalWhy(why));
        }
    }
    // The acknowledgement registers (GW_REG_REQUEST_ID..) take any value:
    // the request id is the master's own, the rest are not written.
    const uint32_t periodMs = wide(GW_REG_WATCHDOG_MS);
    if (in(GW_REG_WATCHDOG_MS) && (periodMs < GW_WATCHDOG_MS_MIN || periodMs > GW_WATCHDOG_MS_MAX)) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a watchdog period out of range");
    }
    for (int i = 0; i < GW_RUNTIME_ENABLES; i++) {
        if (in(GW_REG_FFR_ENABLE + i) && word(GW_REG_FFR_ENABLE + i) > 1) {
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a runtime enable other than 0 or 1");
        }
    }
    if (request) {
        const int k = writeSlot(para_c);
        if (k < 0) {
            return refuse(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, "no write slot free");
        }
        WriteSlot& s = slots[static_cast<size_t>(k)];
        for (int i = 0; i < count; i++) {
            if (taken(i)) {
                s.value[addr + i] = para_words[i];
                s.written[addr + i] = true;
            }
        }
        s.pending = true;
        s.pendingRequest = para_c.writeRequests;
    }

    // Accepted: the registers take the values and the master gets its echo.
    for (int i = 0; i < count; i++) {
        if (taken(i) && addr + i >= GW_SETPOINT_BASE && addr + i < GW_SETPOINT_END) {
            written[(addr + i - GW_SETPOINT_BASE) / 2] = true;
        }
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
    if (kicks) {
        kick(para_c, para_now);
    }
    if (watchdog == GW_WATCHDOG_IDLE || (watchdog == GW_WATCHDOG_LAPSED && enableWritten && word(GW_REG_ENABLE) == 1)) {
        if (watchdog == GW_WATCHDOG_LAPSED) {
            raise(GW_EVENT_WATCHDOG_RECOVERED, "modbus watchdog: the station enabled again, the watchdog armed");
        }
        deadlineNs = para_now + watchdogNs;
        watchdogDeadlineNs.store(deadlineNs);
        setWatchdog(GW_WATCHDOG_ARMED);
    }
    writesAccepted++;
    if (request) {
        pump();
    }
    return 0;
}

// --- fair writes ------------------------------------------------------------------

// The client's write slot, taken on its first write: -1 when every slot
// still holds what a closed client wrote (they drain at the next turns).
int ModbusGateway::Impl::writeSlot(Client& para_c)
{
    if (para_c.slot >= 0) {
        return para_c.slot;
    }
    for (size_t k = 0; k < slots.size(); k++) {
        if (slots[k].idle()) {
            slots[k].owner = static_cast<int>(&para_c - clients.data());
            memcpy(slots[k].peer, para_c.peer, sizeof slots[k].peer);
            para_c.slot = static_cast<int>(k);
            return para_c.slot;
        }
    }
    return -1;
}

// The slots with registers waiting and no request in flight, each as one
// request, in turn from where the last turn stopped: when the sink has no
// request to lend, or cannot take one now, the rest wait for the next turn
// (a completion, or the retry). Nothing while the lapse's request waits: it
// goes first.
void ModbusGateway::Impl::pump()
{
    takeCompletions();
    if (fallbackPending) {
        return;
    }
    const int n = static_cast<int>(slots.size());
    const int start = rrNext;
    for (int i = 0; i < n; i++) {
        const int k = (start + i) % n;
        WriteSlot& s = slots[static_cast<size_t>(k)];
        if (!s.pending || s.inFlight != 0) {
            continue;
        }
        SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
        if (!w) {
            return;
        }
        fillRequest(w, 0, GW_HOLDING_REGISTERS, s.value, s.written, map->tab_registers);
        if (submit(w, w->source) < 0) {
            return;
        }
        s.inFlight = writeSeq;
        s.inFlightRequest = s.pendingRequest;
        s.pending = false;
        memset(s.written, 0, sizeof s.written);
        rrNext = (k + 1) % n;
    }
}

// The sink's completions, on the server thread: the slots they were for may
// send again; a refusal at the cycle boundary is the last refusal seen.
void ModbusGateway::Impl::takeCompletions()
{
    std::lock_guard<std::mutex> lock(doneMutex);
    for (int i = 0; i < doneCount; i++) {
        const Completion& d = done[static_cast<size_t>(i)];
        if (d.sequence == fallbackInFlight) {
            fallbackInFlight = 0;
            continue;
        }
        for (WriteSlot& s : slots) {
            if (s.inFlight == d.sequence) {
                s.inFlight = 0;
                if (d.result < 0) {
                    sight(&lastRefusal, s.peer, monoNs(), "request %u refused at the boundary: %s", d.sequence, d.why);
                    settle(s, s.inFlightRequest, d.refusal);
                }
                break;
            }
        }
    }
    doneCount = 0;
}

void ModbusGateway::completed(const SetPointRequest& para_req)
{
    std::lock_guard<std::mutex> live(live_);
    Impl* g = impl_;
    if (!g) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g->doneMutex);
        // Cannot be full: an entry is a request in flight, at most one per
        // slot and the lapse's, and the loop empties it before it sends more.
        if (g->doneCount < static_cast<int>(g->done.size())) {
            Completion& d = g->done[static_cast<size_t>(g->doneCount++)];
            d.sequence = para_req.sequence;
            d.result = para_req.result.load();
            d.refusal = para_req.refusal;
            snprintf(d.why, sizeof d.why, "%s", d.result < 0 ? refusalWhy(para_req.refusal) : "");
        }
    }
    const uint64_t one = 1;
    if (::write(g->wakeFd, &one, sizeof one) < 0) {
        // The eventfd cannot be full; the loop takes completions at every turn anyway.
    }
}

// --- the acknowledgement ---------------------------------------------------------

// The client's own acknowledgement of its last write request, kept in its
// record: the request id it wrote (or its count of write requests), the
// outcome, the exception and the acceptance rule's reason. para_addr -1: a
// write of the SunSpec view, which has no request id.
void ModbusGateway::Impl::acknowledge(
    Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int para_code)
{
    const bool named = para_addr >= 0 && para_addr <= GW_REG_REQUEST_ID && GW_REG_REQUEST_ID < para_addr + para_count;
    para_c.ack[0] = named ? be16(para_values + 2 * (GW_REG_REQUEST_ID - para_addr)) : para_c.ack[0];
    para_c.ack[1] = named ? para_c.ack[0] : para_c.writeRequests;
    para_c.ack[2] = para_code == 0 ? GW_ACK_ACCEPTED : GW_ACK_REFUSED;
    para_c.ack[3] = static_cast<uint16_t>(para_code);
    para_c.ack[4] = static_cast<uint16_t>(para_code == 0 ? SET_REFUSED_NONE : lastReason);
}

// A request the master was told was taken and that was not applied after
// all: refused at the cycle boundary (para_refusal the supervisor's reason),
// or dropped by a lapse before it was handed on (SET_REFUSED_NONE). It turns
// the owner's acknowledgement to refused, with exception 0 (the master got
// none), while para_request is still the client's last write request.
void ModbusGateway::Impl::settle(const WriteSlot& para_s, uint16_t para_request, int para_refusal)
{
    if (para_s.owner < 0) {
        return;
    }
    Client& c = clients[static_cast<size_t>(para_s.owner)];
    if (c.writeRequests != para_request || c.ack[2] != GW_ACK_ACCEPTED) {
        return;
    }
    c.ack[2] = GW_ACK_REFUSED;
    c.ack[3] = 0;
    c.ack[4] = static_cast<uint16_t>(para_refusal);
}

// --- the watchdog -----------------------------------------------------------------

void ModbusGateway::Impl::sight(Sighting* para_s, const uint8_t* para_peer, int64_t para_now, const char* para_fmt, ...)
{
    para_s->atNs = para_now;
    memcpy(para_s->peer, para_peer, sizeof para_s->peer);
    va_list ap;
    va_start(ap, para_fmt);
    vsnprintf(para_s->what, sizeof para_s->what, para_fmt, ap);
    va_end(ap);
}

// A write of the watchdog register or its period: the master is alive. It
// restarts the period while armed (idle and lapsed have their own ways out).
void ModbusGateway::Impl::kick(const Client& para_c, int64_t para_now)
{
    sight(&lastKick, para_c.peer, para_now, "kick");
    if (watchdog == GW_WATCHDOG_ARMED) {
        deadlineNs = para_now + watchdogNs;
        watchdogDeadlineNs.store(deadlineNs);
    }
}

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
        // disabled, the master's set points and the station set point 0;
        // what the masters wrote and is not yet handed on is dropped.
        for (int r = GW_SETPOINT_BASE; r < GW_SETPOINT_END; r++) {
            map->tab_registers[r] = 0;
        }
        for (int r = GW_REG_STATION_ACTIVE; r < GW_REG_STATION_REACTIVE + 2; r++) {
            map->tab_registers[r] = 0;
        }
        map->tab_registers[GW_REG_ENABLE] = 0;
        for (WriteSlot& s : slots) {
            if (s.pending) {
                settle(s, s.pendingRequest, SET_REFUSED_NONE);
            }
            s.pending = false;
            memset(s.written, 0, sizeof s.written);
        }
        stationEnable.store(0);
        setWatchdog(GW_WATCHDOG_LAPSED);
        lapses++;
        fallbackPending = true;
        busyRaised = false;
    }
    takeCompletions();
    int points = 0;
    SetPointRequest* w = fallbackInFlight == 0 ? cfg.sink.acquire(cfg.sink.context) : nullptr;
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
    fallbackInFlight = writeSeq;
    fallbackPending = false;
    // What the gateway saw: the last kick and the last refusal, with whom
    // and how long before the lapse.
    const auto seen = [&](const Sighting& para_s, const char* para_name, char* para_buf, size_t para_size) {
        if (para_s.atNs < 0) {
            snprintf(para_buf, para_size, "no %s seen", para_name);
            return;
        }
        char peer[INET6_ADDRSTRLEN];
        peerText(para_s.peer, peer, sizeof peer);
        snprintf(para_buf, para_size, "%s %.2f s ago (%s)", para_name,
            static_cast<double>(para_now - para_s.atNs) / 1e9, peer);
    };
    char kicked[96];
    char refusedAt[96];
    seen(lastKick, "last kick", kicked, sizeof kicked);
    seen(lastRefusal, "last refusal", refusedAt, sizeof refusedAt);
    char text[512];
    snprintf(text, sizeof text, "modbus watchdog lapsed (%u ms): disabled, %d set points back to 0; %s; %s%s%s",
        static_cast<unsigned>(watchdogNs / NS_PER_MS), points, kicked, refusedAt, lastRefusal.atNs >= 0 ? ": " : "",
        lastRefusal.atNs >= 0 ? lastRefusal.what : "");
    raise(GW_EVENT_WATCHDOG_LAPSED, text);
}
