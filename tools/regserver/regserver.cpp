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
//
// A client that sends nothing for REGSERVER_IDLE_TIMEOUT seconds (default 30)
// is disconnected like one that has gone ("Connection close"), so that one
// silent client cannot keep every other one waiting for ever.

#include <modbus.h>

#include <vexa/vexa_version.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const default_address = "127.0.0.1";
const int server_port = 1502;
const int listen_queue = 1;
const char *const default_idle_timeout = "30";
// The longest idle time that can be set: a day.
const double max_idle_timeout_s = 86400.0;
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
            "  REGSERVER_ADDRESS       IPv4 address to listen on (default %s)\n"
            "  REGSERVER_IDLE_TIMEOUT  seconds a client may send nothing before it is\n"
            "                          disconnected (default %s; 0 waits for ever)\n",
            default_address, default_idle_timeout);
}

} // namespace

namespace {

// The printout's fixed text, piece by piece in the order printed.
const char text_sequence[] = "\n请求序列号:";
const char text_input[] = "\n读取Input Registers寄存器\n";
const char text_holding[] = "\n读取Holding Registers寄存器\n";
const char text_address[] = "本次读取的起始地址为:";
const char text_count[] = "\n本次读取个数为:";
const char text_count_end[] = "个\n";
const char text_rule[] = "\n======================================================================\n";
const char text_holding_head[] = "\n----------map->tab_registers----------\n";
const char text_input_head[] = "\n----------map->tab_input_registers----------\n";
const char text_float_head[] = "\n----------float DC BA ----------\n";
const char text_signed_head[] = "----------signed int ----------\n";

// The printout of one request is formatted into one buffer and written with
// one call: a printf per value (some 165 of them) cost more than the request's
// own receive and reply. Its largest size:
const size_t max_number = 6; // "-32768", "65535": a uint16 or int16 in decimal
const size_t max_float = 48; // "%f\n" of a float: sign, 39 integer digits, '.', 6 decimals, newline
const size_t printout_max = sizeof text_sequence + sizeof text_holding + sizeof text_address + sizeof text_count +
                            sizeof text_count_end + 2 * sizeof text_rule + sizeof text_holding_head +
                            sizeof text_input_head + sizeof text_float_head + sizeof text_signed_head +
                            3 * max_number + (holding_printed + input_count) * (max_number + 1) + max_float +
                            max_number;
static_assert(sizeof text_holding >= sizeof text_input, "the longer function-code line is counted");
static_assert(printout_max < 2048, "one request's printout fits a small stack buffer");

struct Printout {
    char text[printout_max];
    size_t length = 0;

    template <size_t N>
    void put(const char (&literal)[N])
    {
        memcpy(text + length, literal, N - 1);
        length += N - 1;
    }

    // An unsigned value in decimal, as "%d" prints any value of 0..65535.
    void number(unsigned value)
    {
        length = static_cast<size_t>(std::to_chars(text + length, text + printout_max, value).ptr - text);
    }

    // "%f\n" of a float, through printf's own conversion so that rounding,
    // infinities and NaNs print exactly as before.
    void fixed(float value)
    {
        const int n = snprintf(text + length, printout_max - length, "%f\n", value);
        length += static_cast<size_t>(n);
    }
};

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
//
// The text is that of one printf per line and value, formatted into one
// buffer and handed to standard output in one write.
int dataProcessing(uint8_t *query, modbus_mapping_t *mapping)
{
    uint16_t *holding = mapping->tab_registers;
    uint16_t *input = mapping->tab_input_registers;

    // Registers 2 and 3 hold a float; libmodbus's "DCBA" helper decodes the
    // pair taken in index order.
    uint16_t float_words[2] = {holding[2], holding[3]};
    float float_value = modbus_get_float_dcba(float_words);

    Printout out;
    out.put(text_sequence);
    out.number(query[1]);
    switch (query[7]) {
    case MODBUS_FC_READ_INPUT_REGISTERS:
        out.put(text_input);
        break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        out.put(text_holding);
        break;
    default:
        out.put("\n");
        break;
    }
    out.put(text_address);
    out.number(query[8] * 256u + query[9]);
    out.put(text_count);
    out.number(query[11]);
    out.put(text_count_end);

    out.put(text_rule);
    out.put(text_holding_head);
    for (int i = 0; i < holding_printed; ++i) {
        out.number(holding[i]);
        out.put("\t");
    }
    out.put(text_input_head);
    for (int i = 0; i < input_count; ++i) {
        out.number(input[i]);
        out.put("\t");
    }
    out.put(text_float_head);
    out.fixed(float_value);
    out.put(text_signed_head);

    // Register 4 as a signed 16-bit value. A negative value is printed as a
    // minus sign and its magnitude taken as an unsigned 16-bit number, which
    // holds 32768, so -32768 prints right.
    int16_t signed_value = static_cast<int16_t>(holding[4]);
    if (signed_value < 0) {
        uint16_t magnitude = static_cast<uint16_t>(-signed_value);
        out.put("-");
        out.number(magnitude);
    } else {
        out.number(static_cast<unsigned>(signed_value));
    }
    out.put(text_rule);
    fwrite(out.text, 1, out.length, stdout);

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
            printf("%s\n", VEXA_VERSION_LINE("regserver"));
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

    const char *idle_text = getenv("REGSERVER_IDLE_TIMEOUT");
    if (idle_text == nullptr) {
        idle_text = default_idle_timeout;
    }
    double idle_s = -1;
    {
        char *end = nullptr;
        errno = 0;
        const double v = strtod(idle_text, &end);
        if (end != idle_text && *end == '\0' && errno == 0 && v >= 0 && v <= max_idle_timeout_s) {
            idle_s = v;
        }
    }
    if (idle_s < 0) {
        fprintf(stderr,
                "regserver: REGSERVER_IDLE_TIMEOUT '%s' is not a number of seconds "
                "(0 to %.0f, e.g. 30; 0 waits for ever)\n",
                idle_text, max_idle_timeout_s);
        return 1;
    }

    modbus_t *ctx = modbus_new_tcp(address, server_port);
    if (ctx == nullptr) {
        fprintf(stderr, "Error: %s\n", modbus_strerror(errno));
        return 1;
    }
    // The wait for a request's first byte; libmodbus's default is none. A
    // timed-out receive fails like any other and closes the connection.
    // libmodbus reads 0 s 0 µs as no limit, so a setting above 0 is at least
    // 1 µs.
    uint32_t idle_sec = static_cast<uint32_t>(idle_s);
    uint32_t idle_usec = static_cast<uint32_t>((idle_s - idle_sec) * 1e6 + 0.5);
    if (idle_usec >= 1000000) {
        idle_sec++;
        idle_usec = 0;
    }
    if (idle_s > 0 && idle_sec == 0 && idle_usec == 0) {
        idle_usec = 1;
    }
    if (idle_s > 0 && modbus_set_indication_timeout(ctx, idle_sec, idle_usec) == -1) {
        fprintf(stderr, "Error: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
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
