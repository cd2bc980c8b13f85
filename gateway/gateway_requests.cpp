// One request of a client: the image it is answered from, the reply and
// exception framing, and the dispatch by function code.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "der_view.h"
#include "gateway_server.h"

using namespace gwserver;

void ModbusGateway::Impl::refreshImage()
{
    if (seqHint.load(std::memory_order_acquire) == takenSeq) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(imageMutex);
        const int newer = ready;
        ready = serving;
        serving = newer;
        takenSeq = publishedSeq;
    }
    serveImage();
}

// Points the tables libmodbus answers from, and the picture writes are
// judged by, at the image being served.
void ModbusGateway::Impl::serveImage()
{
    GatewayImage* img = images[serving];
    map->tab_input_registers = img->input;
    map->tab_bits = img->discrete;
    map->tab_input_bits = img->discrete;
    mirrorMap.tab_registers = img->input;
    if (sunspecMap) {
        sunspecMap->tab_registers = img->sunspec;
        sunspecViewIdentity(img->sunspec, cfg.sunspecSerial.c_str(), cfg.unitId);
    }
    picture = &img->picture;
    ccuCount = img->ccuCount;
}

// The input registers that the gateway itself owns, in the station and the
// dispatch blocks. Written here only, before every reply, so a change between
// requests (a write, a watchdog lapse) shows in the next one.
void ModbusGateway::Impl::overlay()
{
    uint16_t* st = map->tab_input_registers + GW_STATION_BASE;
    st[gwOffset(GW_BLOCK_STATION, "watchdog_state")] = static_cast<uint16_t>(watchdog);
    gwPutU32(map->tab_input_registers + gwDispatchRegister("watchdog_ms"), watchdogMs.load());
    st[gwOffset(GW_BLOCK_STATION, "clients")] = static_cast<uint16_t>(nClients.load());
    const uint64_t rejected = writesRejected.load();
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "rejected_writes"), static_cast<uint32_t>(rejected));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "image_sequence"), takenSeq);
    if (sunspecMap) {
        const int64_t left = watchdog == GW_WATCHDOG_ARMED ? deadlineNs - monoNs() : 0;
        sunspecViewWatchdog(sunspecMap->tab_registers, watchdogMs.load(), left);
    }
}

// One reply: the request's MBAP header (transaction and unit id as asked)
// with the PDU's length, then the PDU, in one send that must take it whole.
bool ModbusGateway::Impl::sendReply(const uint8_t* para_req, const uint8_t* para_pdu, int para_pdu_size)
{
    uint8_t rsp[ADU_MAX];
    memcpy(rsp, para_req, MBAP_LENGTH_OFFSET);
    const int length = 1 + para_pdu_size; // the unit id and the PDU
    rsp[MBAP_LENGTH_OFFSET] = static_cast<uint8_t>(length >> 8);
    rsp[MBAP_LENGTH_OFFSET + 1] = static_cast<uint8_t>(length);
    rsp[MBAP_UNIT_OFFSET] = para_req[MBAP_UNIT_OFFSET];
    memcpy(rsp + MBAP_SIZE, para_pdu, static_cast<size_t>(para_pdu_size));
    const ssize_t n = MBAP_SIZE + para_pdu_size;
    return send(modbus_get_socket(ctx), rsp, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

// The request's function code with bit 7 set, then the exception code. A
// function code of 0x80 or more has that bit already: it is answered as it
// came (libmodbus's modbus_reply_exception adds 0x80 in a byte and would turn
// 0x84 into 0x04, a normal FC4 reply to the master).
bool ModbusGateway::Impl::exception(const uint8_t* para_req, int para_code)
{
    exceptions++;
    const uint8_t pdu[2]
        = { static_cast<uint8_t>(para_req[PDU_FUNCTION_OFFSET] | FN_EXCEPTION_BIT), static_cast<uint8_t>(para_code) };
    return sendReply(para_req, pdu, sizeof pdu);
}

bool ModbusGateway::Impl::reject(const uint8_t* para_req, int para_code)
{
    writesRejected++;
    return exception(para_req, para_code);
}

bool ModbusGateway::Impl::handle(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    requests++;
    refreshImage();
    overlay();
    // What this client reads of the acknowledgement is its own.
    memcpy(map->tab_registers + GW_REG_REQUEST_ID, para_c.ack, sizeof para_c.ack);
    modbus_set_socket(ctx, para_c.fd);
    const int unit = para_req[MBAP_UNIT_OFFSET];
    const int fn = para_req[PDU_FUNCTION_OFFSET];
    const int length = para_size - MBAP_LENGTH_COUNTED_FROM;
    if (unit != cfg.unitId && unit != UNIT_TCP_DIRECT && unit != UNIT_BROADCAST) {
        return exception(para_req, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    if (fn == FN_ENCAPSULATED) {
        return deviceIdentification(para_req, length);
    }
    if (fn != FN_READ_HOLDING && fn != FN_READ_INPUT && fn != FN_WRITE_SINGLE && fn != FN_WRITE_MULTIPLE
        && fn != FN_WRITE_READ && fn != FN_READ_COILS && fn != FN_READ_DISCRETE) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    const bool short_ = fn == FN_WRITE_MULTIPLE ? length < WRITE_MULTIPLE_HEAD
        : fn == FN_WRITE_READ                   ? length < RW_HEAD
                                                : length != FIXED_REQUEST_LENGTH;
    if (short_) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (fn == FN_WRITE_SINGLE || fn == FN_WRITE_MULTIPLE) {
        return write(para_c, para_req, para_size, para_now);
    }
    if (fn == FN_WRITE_READ) {
        return writeRead(para_c, para_req, para_size, para_now);
    }
    const int addr = be16(para_req + PDU_ADDRESS_OFFSET);
    const int count = be16(para_req + PDU_QUANTITY_OFFSET);
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (fn == FN_READ_COILS || fn == FN_READ_DISCRETE) {
        // libmodbus answers from the image's bits, and an address or count
        // beyond them with exception 2 (count above 2000: 3).
        return modbus_reply(ctx, para_req, para_size, map) >= 0;
    }
    if (fn == FN_READ_INPUT) {
        if (addr + count > GW_INPUT_REGISTERS) {
            return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        return modbus_reply(ctx, para_req, para_size, map) >= 0;
    }
    modbus_mapping_t* area = readArea(addr, count);
    if (!area) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    return modbus_reply(ctx, para_req, para_size, area) >= 0;
}

// Function 3's areas: a read lies whole in one of them or gets exception 2.
modbus_mapping_t* ModbusGateway::Impl::readArea(int para_addr, int para_count)
{
    modbus_mapping_t* areas[] = { map, sunspecMap, &mirrorMap };
    for (modbus_mapping_t* a : areas) {
        if (a && a->nb_registers > 0 && para_addr >= a->start_registers
            && para_addr + para_count <= a->start_registers + a->nb_registers) {
            return a;
        }
    }
    return nullptr;
}
