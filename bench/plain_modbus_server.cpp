// The reference for regserver's speed: a plain libmodbus receive-and-reply
// loop over the same register map, printing nothing. Kept as its own program
// so that the benchmark runs both servers the same way, each in a process of
// its own, and compares them side by side.
//
// Usage: plain_modbus_server ADDRESS   (listens on ADDRESS port 1502)
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

const int kPort = 1502;
const int kHoldingStart = 30000;
const int kHoldingCount = 25;
const int kInputStart = 40000;
const int kInputCount = 135;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: plain_modbus_server ADDRESS\n");
        return 1;
    }
    modbus_t* ctx = modbus_new_tcp(argv[1], kPort);
    modbus_mapping_t* map = ctx
        ? modbus_mapping_new_start_address(0, 0, 0, 0, kHoldingStart, kHoldingCount, kInputStart, kInputCount)
        : nullptr;
    if (map == nullptr) {
        fprintf(stderr, "plain_modbus_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < kHoldingCount - 1; ++i) {
        map->tab_registers[i] = static_cast<uint16_t>(i);
    }
    map->tab_registers[kHoldingCount - 1] = 999;
    for (int i = 0; i < kInputCount; ++i) {
        map->tab_input_registers[i] = static_cast<uint16_t>(2 * i);
    }
    int listener = modbus_tcp_listen(ctx, 1);
    if (listener == -1 || modbus_tcp_accept(ctx, &listener) == -1) {
        fprintf(stderr, "plain_modbus_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int n = modbus_receive(ctx, query);
        if (n >= 0) {
            modbus_reply(ctx, query, n, map);
        } else {
            modbus_close(ctx);
            modbus_tcp_accept(ctx, &listener);
        }
    }
}
