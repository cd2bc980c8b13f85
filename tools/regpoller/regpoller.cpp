// regpoller: a Modbus RTU master (client) that polls one slave once a second
// and prints what it read.
//
// Each cycle reads 24 holding registers from 30000 and 100 input registers from
// 40000, the addresses of the register map that regserver serves over TCP, and
// prints both. The serial line is 115200 baud, 8N1, slave 1, with libmodbus's
// debug trace on (it shares standard output with the printout).
//
// The serial device comes from REGPOLLER_DEVICE (default /dev/ttyAS1).

#include <modbus.h>

#include <vexa/vexa_version.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const default_device = "/dev/ttyAS1";
const int baud_rate = 115200;
const char parity = 'N';
const int data_bits = 8;
const int stop_bits = 1;
const int slave_address = 1;

const int holding_start = 30000;
const int holding_read = 24;
const int input_start = 40000;
const int input_read = 100;
// The input buffer is larger than the read: words 100..134 stay 0 and are
// printed all the same.
const int input_words = 135;

void printUsage(FILE *stream)
{
    fprintf(stream,
            "Usage: regpoller\n"
            "Modbus RTU master: once a second reads holding registers 30000-30023\n"
            "and input registers 40000-40099 from slave 1 and prints them, with\n"
            "libmodbus's debug trace, on standard output. Line: 115200 baud, 8N1.\n"
            "\n"
            "Options:\n"
            "  -h, --help  show this text and exit\n"
            "  --version   print the program's version and exit\n"
            "\n"
            "Environment:\n"
            "  REGPOLLER_DEVICE  serial device (default %s)\n",
            default_device);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
            printUsage(stdout);
            return 0;
        }
        if (argc == 2 && strcmp(argv[1], "--version") == 0) {
            printf("%s\n", VEXA_VERSION_LINE("regpoller"));
            return 0;
        }
        fprintf(stderr, "regpoller: unexpected argument '%s'; the program takes none\n", argv[1]);
        printUsage(stderr);
        return 1;
    }

    const char *device = getenv("REGPOLLER_DEVICE");
    if (device == nullptr) {
        device = default_device;
    }
    if (device[0] == '\0') {
        fprintf(stderr, "regpoller: REGPOLLER_DEVICE is empty; give the serial device "
                        "path (default %s)\n",
                default_device);
        return 1;
    }

    // Set-up. The success texts carry their own newline and are written as
    // they are; a failure ends the program with -1 (exit status 255).
    modbus_t *ctx = modbus_new_rtu(device, baud_rate, parity, data_bits, stop_bits);
    if (ctx == nullptr) {
        fprintf(stderr, "串口设置失败:%s\n", modbus_strerror(errno));
        return -1;
    }
    fputs("串口设置成功\n", stdout);

    if (modbus_set_slave(ctx, slave_address) == -1) {
        fprintf(stderr, "从机地址设置失败:%s\n", modbus_strerror(errno));
        return -1;
    }
    fputs("从机地址设置成功\n", stdout);

    if (modbus_set_debug(ctx, 1) == -1) {
        fprintf(stderr, "debug模式设置失败:%s\n", modbus_strerror(errno));
        return -1;
    }
    fputs("debug模式设置成功\n", stdout);

    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "connect设置失败:%s\n", modbus_strerror(errno));
        return -1;
    }
    fputs("connect模式设置成功\n", stdout);
    fflush(stdout);

    uint16_t holding[holding_read];
    uint16_t input[input_words];
    for (;;) {
        // Nothing carries over: a read that fails leaves zeros behind.
        memset(holding, 0, sizeof holding);
        memset(input, 0, sizeof input);

        modbus_read_registers(ctx, holding_start, holding_read, holding);
        modbus_read_input_registers(ctx, input_start, input_read, input);

        printf("===========================================\n");
        printf("---------------tab_registers---------------\n");
        for (int i = 0; i < holding_read; ++i) {
            printf("%d\t", holding[i]);
        }
        printf("\n");
        printf("===========================================\n");
        printf("----------tab_input_registers--------------\n");
        for (int i = 0; i < input_words; ++i) {
            printf("%d\t", input[i]);
        }
        printf("\n");
        printf("===========================================\n");
        fflush(stdout);

        sleep(1);
    }
}
