// regserver: a Modbus TCP server (slave) with a fixed register map, for testing
// a Modbus master against known values.
//
// It serves one client at a time on port 1502. Every request is answered by
// libmodbus's standard reply and then summarised on standard output, followed
// by the register tables; holding register 0 counts the requests served.
//
// Register map (one libmodbus mapping with explicit start addresses):
//   holding registers 30000..30024: 30000+i holds i (i = 0..23), 30024 holds 999
//   input registers   40000..40134: 40000+i holds 2*i
//   no coils, no discrete inputs
//
// The listen address comes from REGSERVER_ADDRESS (default 127.0.0.1, so that a
// server that accepts register writes from anyone stays off the plant network
// unless someone asks for it).

#include <modbus.h>

#include "vexa_version.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const default_address = "127.0.0.1";
const int server_port = 1502;
const int listen_queue = 1;
// Pause before accepting again after an accept has failed.
const useconds_t accept_retry_pause_us = 100000;

const int holding_start = 30000;
const int holding_count = 25;
const int input_start = 40000;
const int input_count = 135;

// Holding registers shown in the printout: 24 of the 25 (30024 is served but
// not shown).
const int holding_printed = 24;

// The largest Modbus TCP request: 7-byte MBAP header + 253-byte PDU.
static_assert(MODBUS_TCP_MAX_ADU_LENGTH == 260, "a Modbus TCP ADU is 260 bytes");

void printUsage(FILE *stream)
{
    fprintf(stream,
            "Usage: regserver\n"
            "Modbus TCP register server on port 1502, serving one client at a time.\n"
            "Holding registers 30000-30024 (30000 counts the requests served),\n"
            "input registers 40000-40134. Each request is answered and then\n"
            "printed with the register tables on standard output.\n"
            "\n"
            "Options:\n"
            "  -h, --help  show this text and exit\n"
            "  --version   print the program's version and exit\n"
            "\n"
            "Environment:\n"
            "  REGSERVER_ADDRESS  IPv4 address to listen on (default %s)\n",
            default_address);
}

} // namespace

// Prints the summary of one request and the register tables, then advances the
// request counter in holding register 0.
//
// `query` is the raw request as received, MBAP header first, in a buffer of
// MODBUS_TCP_MAX_ADU_LENGTH bytes cleared before the receive, so every byte
// read here lies inside it whatever the request's length:
//   byte 1      low byte of the transaction identifier
//   byte 7      function code
//   bytes 8, 9  start address, high byte first
//   byte 11     low byte of the quantity
// They are read whatever the function code; for a request whose fields lie
// elsewhere the printed address and count are simply those bytes.
int dataProcessing(uint8_t *query, modbus_mapping_t *mapping)
{
    uint16_t *holding = mapping->tab_registers;
    uint16_t *input = mapping->tab_input_registers;

    // Registers 2 and 3 hold a float; libmodbus's "DCBA" helper decodes the
    // pair taken in index order.
    uint16_t float_words[2] = {holding[2], holding[3]};
    float float_value = modbus_get_float_dcba(float_words);

    printf("\n请求序列号:%d\n", query[1]);
    switch (query[7]) {
    case MODBUS_FC_READ_INPUT_REGISTERS:
        printf("读取Input Registers寄存器\n");
        break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        printf("读取Holding Registers寄存器\n");
        break;
    default:
        break;
    }
    printf("本次读取的起始地址为:%d\n", query[8] * 256 + query[9]);
    printf("本次读取个数为:%d个\n", query[11]);

    printf("\n======================================================================\n");
    printf("\n----------map->tab_registers----------\n");
    for (int i = 0; i < holding_printed; ++i) {
        printf("%d\t", holding[i]);
    }
    printf("\n----------map->tab_input_registers----------\n");
    for (int i = 0; i < input_count; ++i) {
        printf("%d\t", input[i]);
    }
    printf("\n----------float DC BA ----------\n");
    printf("%f\n", float_value);
    printf("----------signed int ----------\n");

    // Register 4 as a signed 16-bit value. A negative value is printed as a
    // minus sign and its magnitude taken as an unsigned 16-bit number, which
    // holds 32768, so -32768 prints right.
    int16_t signed_value = static_cast<int16_t>(holding[4]);
    if (signed_value < 0) {
        uint16_t magnitude = static_cast<uint16_t>(-signed_value);
        printf("-%d\n", magnitude);
    } else {
        printf("%d\n", signed_value);
    }
    printf("======================================================================\n");

    // The counter wraps at 16 bits; it is advanced after the reply has gone,
    // so a read of 30000 returns the number of requests handled before it.
    holding[0] = static_cast<uint16_t>(holding[0] + 1);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
            printUsage(stdout);
            return 0;
        }
        if (argc == 2 && strcmp(argv[1], "--version") == 0) {
            printf("regserver %s\n", VEXA_VERSION);
            return 0;
        }
        fprintf(stderr, "regserver: unexpected argument '%s'; the program takes none\n", argv[1]);
        printUsage(stderr);
        return 1;
    }

    const char *address = getenv("REGSERVER_ADDRESS");
    if (address == nullptr) {
        address = default_address;
    }
    struct in_addr parsed_address;
    if (inet_pton(AF_INET, address, &parsed_address) != 1) {
        fprintf(stderr,
                "regserver: REGSERVER_ADDRESS '%s' is not an IPv4 address "
                "(dotted decimal, e.g. 127.0.0.1)\n",
                address);
        return 1;
    }

    modbus_t *ctx = modbus_new_tcp(address, server_port);
    if (ctx == nullptr) {
        fprintf(stderr, "Error: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("设置TCP信息成功\n");
    fflush(stdout);

    modbus_mapping_t *mapping = modbus_mapping_new_start_address(
        0, 0,                           // coils
        0, 0,                           // discrete inputs
        holding_start, holding_count,   // holding registers
        input_start, input_count);      // input registers
    if (mapping == nullptr) {
        fprintf(stderr, "Error: mapping %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    for (int i = 0; i < holding_count - 1; ++i) {
        mapping->tab_registers[i] = static_cast<uint16_t>(i);
    }
    mapping->tab_registers[holding_count - 1] = 999;
    for (int i = 0; i < input_count; ++i) {
        mapping->tab_input_registers[i] = static_cast<uint16_t>(2 * i);
    }

    int listen_socket = modbus_tcp_listen(ctx, listen_queue);
    if (listen_socket == -1) {
        printf("modbus_tcp_listen failed...\n");
        modbus_free(ctx);
        return 1;
    }
    if (modbus_tcp_accept(ctx, &listen_socket) == -1) {
        printf("modbus_tcp_accept failedl: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }

    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        memset(query, 0, sizeof query);

        // After a failed accept the context holds no socket (-1). libmodbus
        // would put it into an fd_set, which is undefined (glibc's checked
        // FD_SET aborts the program), so that case counts as a failed
        // receive without calling it. The short pause keeps a lasting accept
        // failure (no descriptor left, for one) from spinning the processor
        // and flooding the output; the accept is retried after it.
        int n = -1;
        if (modbus_get_socket(ctx) != -1) {
            n = modbus_receive(ctx, query);
        } else {
            usleep(accept_retry_pause_us);
        }

        if (n >= 0) {
            // n is the request's length; the reply is built from those bytes.
            modbus_reply(ctx, query, n, mapping);
            dataProcessing(query, mapping);
            fflush(stdout);
        } else {
            printf("Connection close\n");
            fflush(stdout);
            // modbus_tcp_accept stores the new client's socket in the context
            // without closing the one there; close it first, or every client
            // would leave a descriptor behind.
            modbus_close(ctx);
            modbus_tcp_accept(ctx, &listen_socket);
        }
    }
}
