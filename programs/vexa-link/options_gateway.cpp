// The Modbus TCP gateway's options (--modbus...). Without the gateway library
// each of them is refused, and --help shows them all the same.
#include "options.h"

namespace {

// Reads the gateway's settings, checks them against each other and tells whether any master could
// write under them. With the library built in, each --modbus-... parser stores its value and ends
// in given(), the mark by which checkSettings demands --modbus itself. Without it, every parser's
// name stands for refused(), so one option table serves both builds. The function below then has
// no caller, hence maybe_unused.
[[maybe_unused]] GatewaySettings& gateway(void* para_settings)
{
    return *static_cast<GatewaySettings*>(para_settings);
}

#if VEXA_LINK_GATEWAY
int parseModbus(void* s, const char* arg, std::string* error)
{
    std::string why;
    // The call fills in address and port itself, while modbus is set only once it has succeeded.
    // checkSettings and gatewayWritable take a modbus that is not null to mean that the gateway is
    // wanted.
    if (gatewayParseListen(arg, &gateway(s).modbusAddress, &gateway(s).modbusPort, &why) < 0) {
        *error = "--modbus " + why;
        return -1;
    }
    gateway(s).modbus = arg;
    return 1;
}

// A --modbus-... setting given (which needs --modbus).
int given(void* s)
{
    gateway(s).modbusSettings = true;
    // The parsers' own success value, so that a parser can mark and accept in one return.
    return 1;
}

int parseModbusRequestTimeout(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // Whole milliseconds, unlike the idle timeout and the watchdog, which take seconds with
    // decimals.
    if (!optionInt(arg, 10, 600000, &v)) {
        *error = std::string("--modbus-request-timeout ") + arg + ": expected milliseconds, 10..600000";
        return -1;
    }
    gateway(s).modbusRequestTimeoutMs = static_cast<int>(v);
    return given(s);
}

int parseModbusIdleTimeout(void* s, const char* arg, std::string* error)
{
    if (!optionReal(arg, 0.1, 86400, &gateway(s).modbusIdleTimeout)) {
        *error = std::string("--modbus-idle-timeout ") + arg + ": expected seconds, 0.1..86400";
        return -1;
    }
    return given(s);
}

int parseModbusStationPort(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    // Exact names only: vexa0 or VEXA0_A is refused.
    if (a != "vexa0_a" && a != "vexa0_b" && a != "vexa1_a" && a != "vexa1_b") {
        *error = "--modbus-station-port " + a + ": expected vexa0_a, vexa0_b, vexa1_a or vexa1_b";
        return -1;
    }
    gateway(s).modbusStationPort = arg;
    return given(s);
}

int parseModbusClients(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    if (!optionInt(arg, 1, 256, &v)) {
        *error = std::string("--modbus-clients ") + arg + ": expected 1..256";
        return -1;
    }
    gateway(s).modbusClients = static_cast<int>(v);
    return given(s);
}

int parseModbusClientsPerAddress(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // 256 is only the outer limit. The comparison with --modbus-clients waits for checkSettings,
    // because that option may come later on the command line.
    if (!optionInt(arg, 1, 256, &v)) {
        *error = std::string("--modbus-clients-per-address ") + arg + ": expected 1..256";
        return -1;
    }
    gateway(s).modbusClientsPerAddress = static_cast<int>(v);
    return given(s);
}

int parseModbusWatchdog(void* s, const char* arg, std::string* error)
{
    if (!optionReal(arg, 0.01, 86400, &gateway(s).modbusWatchdog)) {
        *error = std::string("--modbus-watchdog ") + arg + ": expected seconds, 0.01..86400";
        return -1;
    }
    return given(s);
}

int parseModbusUnit(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // The full range of the one-byte unit identifier in a Modbus TCP request.
    if (!optionInt(arg, 0, 255, &v)) {
        *error = std::string("--modbus-unit ") + arg + ": expected 0..255";
        return -1;
    }
    gateway(s).modbusUnit = static_cast<int>(v);
    return given(s);
}

// The gateway checks that it clears the holding registers and the mirror.
int parseModbusSunspecBase(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    long long v = 0;
    if (a == "off") {
        // 0 is a valid address, so off is stored as -1, which no accepted number can give. The
        // word is tested first because the number parser below would refuse it.
        gateway(s).modbusSunspecBase = -1;
    } else if (!optionInt(arg, 0, 65536 - GW_SUNSPEC_REGISTERS, &v)) {
        *error = "--modbus-sunspec-base " + a + ": expected an address, 0.."
            + std::to_string(65536 - GW_SUNSPEC_REGISTERS) + ", or off";
        return -1;
    } else {
        gateway(s).modbusSunspecBase = static_cast<int>(v);
    }
    return given(s);
}

int parseModbusFc3Mirror(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // The bound keeps the last mirrored register inside the 16-bit address space: a block of 100
    // registers could start at 65436 at most, and would end at 65535. The SunSpec base is bounded
    // the same way.
    if (!optionInt(arg, 0, 65536 - GW_INPUT_REGISTERS, &v)) {
        *error = std::string("--modbus-fc3-mirror ") + arg + ": expected an offset, 0.."
            + std::to_string(65536 - GW_INPUT_REGISTERS);
        return -1;
    }
    gateway(s).modbusFc3Mirror = static_cast<int>(v);
    return given(s);
}

int parseModbusReadOnly(void* s, const char*, std::string*)
{
    gateway(s).modbusReadOnly = true;
    return given(s);
}

// Shared by the two host lists. Each accepted rule is appended, so repeated options add up, and a
// refused one adds nothing. The name must end in a space, because the reason is joined straight to
// it.
int parseAllow(const char* name, const char* arg, std::vector<GatewayAllow>* out, std::string* error)
{
    GatewayAllow allow;
    std::string why;
    if (gatewayParseAllow(arg, &allow, &why) < 0) {
        *error = std::string(name) + why;
        return -1;
    }
    out->push_back(allow);
    return 1;
}

int parseModbusAllow(void* s, const char* arg, std::string* error)
{
    // given() runs only once the rule is accepted; on failure modbusSettings stays as it was.
    return parseAllow("--modbus-allow ", arg, &gateway(s).modbusAllow, error) < 0 ? -1 : given(s);
}

int parseModbusAllowWrite(void* s, const char* arg, std::string* error)
{
    return parseAllow("--modbus-allow-write ", arg, &gateway(s).modbusAllowWrite, error) < 0 ? -1 : given(s);
}
#else
// Has the parsers' signature, so its address fits the option table, and fails whatever the
// argument is.
int refused(void*, const char*, std::string* error)
{
    *error = "--modbus and its options: this vexa-link is built without the Modbus TCP gateway (libmodbus)";
    return -1;
}
// Each name becomes a pointer to refused, so kOptions compiles unchanged in either build. A parser
// added to the branch above needs its name here as well.
const auto parseModbus = refused, parseModbusRequestTimeout = refused, parseModbusIdleTimeout = refused,
           parseModbusStationPort = refused, parseModbusClients = refused, parseModbusClientsPerAddress = refused,
           parseModbusWatchdog = refused, parseModbusUnit = refused, parseModbusSunspecBase = refused,
           parseModbusFc3Mirror = refused, parseModbusReadOnly = refused, parseModbusAllow = refused,
           parseModbusAllowWrite = refused;
#endif

int checkSettings(const LinkOptions& o, std::string* error)
{
    // One mark serves all these options, so the message lists them all and cannot say which one
    // was given.
    if (o.modbusSettings && !o.modbus) {
        *error = "--modbus-clients, --modbus-clients-per-address, --modbus-watchdog, --modbus-unit, "
                 "--modbus-read-only, --modbus-allow..., "
                 "--modbus-request-timeout, --modbus-idle-timeout, --modbus-station-port, --modbus-sunspec-base and "
                 "--modbus-fc3-mirror need --modbus";
        return -1;
    }
    // Tested here because the two options may come in either order: 10 per address is refused with
    // --modbus-clients 8 and passes with 16. Equal numbers pass.
    if (o.modbusClientsPerAddress > o.modbusClients) {
        *error = "--modbus-clients-per-address " + std::to_string(o.modbusClientsPerAddress)
            + ": more than --modbus-clients (" + std::to_string(o.modbusClients) + ")";
        return -1;
    }
    return 1;
}

// Null in the third column of a named row means no argument, as for --modbus-read-only, whose
// parser ignores what it is passed.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 400,
        "\nModbus TCP gateway (for an energy-management system; map: docs/modbus-map.md):", nullptr },
    { "modbus", 0, "ADDR[:PORT]", 401,
        "serve the live station on this IPv4 or IPv6 address and\n"
        "port (no default; IPv6 with a port as [ADDR]:PORT;\n"
        "port 0: any free one, named at start; no port: the\n"
        "station file's, see --modbus-station-port). Off\n"
        "loopback no master may write without\n"
        "--modbus-allow-write",
        parseModbus },
    { "modbus-station-port", 0, "vexa0_a|vexa0_b|vexa1_a|vexa1_b", 402,
        "which unit and network's <ip> ..._modbus_port of the\n"
        "station file a --modbus without a port takes\n"
        "(default vexa0_a)",
        parseModbusStationPort },
    { "modbus-clients", 0, "N", 403,
        "clients served at once (1..256, default 8); a new\n"
        "one closes the one idle longest when all are taken,\n"
        "never one that made a whole request in the last\n"
        "second, nor, without --modbus-allow-write, the\n"
        "quarter (at least 1) connected longest",
        parseModbusClients },
    { "modbus-clients-per-address", 0, "N", 413,
        "slots one client address may hold (1 up to\n"
        "--modbus-clients; default half of those, at least\n"
        "1); a further client from that address can only\n"
        "take the place of one of its own",
        parseModbusClientsPerAddress },
    { "modbus-request-timeout", 0, "MS", 404,
        "a request must be whole within MS milliseconds of\n"
        "its first byte, else the client is closed (default\n"
        "2000)",
        parseModbusRequestTimeout },
    { "modbus-idle-timeout", 0, "S", 405,
        "a client that sends no whole request for S seconds\n"
        "is closed (default 60, decimals allowed)",
        parseModbusIdleTimeout },
    { "modbus-watchdog", 0, "S", 406,
        "a master that writes must write the watchdog register\n"
        "at least every S seconds (default 10; a master may\n"
        "write another period), else the station is disabled\n"
        "until it writes the station enable 1 again",
        parseModbusWatchdog },
    { "modbus-unit", 0, "N", 407,
        "the unit id served (0..255, default 1), besides 255\n"
        "and 0, which are always answered",
        parseModbusUnit },
    { "modbus-read-only", 0, nullptr, 408, "no master may write", parseModbusReadOnly },
    { "modbus-sunspec-base", 0, "N|off", 409,
        "function 3 address of the SunSpec view (\"SunS\",\n"
        "models 1, 701, 702, 704; default 40000; 528..65190)",
        parseModbusSunspecBase },
    { "modbus-fc3-mirror", 0, "OFFSET", 410,
        "the input registers also readable with function 3\n"
        "from OFFSET on (e.g. 10000; default off)",
        parseModbusFc3Mirror },
    { "modbus-allow", 0, "ADDR[/PREFIX]", 411,
        "only these hosts may connect (IPv4 or IPv6, or any;\n"
        "repeatable; default any)",
        parseModbusAllow },
    { "modbus-allow-write", 0, "ADDR[/PREFIX]", 412,
        "only these of them may write (repeatable; any: all\n"
        "of them). Default: all on a loopback address, none\n"
        "elsewhere (read-only). A quarter of --modbus-clients\n"
        "(at least 1) is kept for them",
        parseModbusAllowWrite },
};

const LinkOptionCheck kChecks[] = {
    { 30, checkSettings },
};

void* settings(LinkOptions* para_opt)
{
    // Goes through GatewaySettings* because gateway() casts the void* back to exactly that type.
    return static_cast<GatewaySettings*>(para_opt);
}

} // namespace

// Tells whether at least one master could be let write, not whether a given one may.
bool gatewayWritable(const GatewaySettings& para_s)
{
#if VEXA_LINK_GATEWAY
    // On a loopback address an empty write list still allows writing; on any other address it does
    // not. --modbus-read-only wins over both, even with a list. modbus is tested first, as the
    // address is filled in only by --modbus.
    return para_s.modbus && !para_s.modbusReadOnly
        && (!para_s.modbusAllowWrite.empty() || gatewayIsLoopback(para_s.modbusAddress));
#else
    (void)para_s;
    // No gateway can be served in this build, so the settings do not matter; the cast to void
    // above only keeps the unused parameter from raising a warning.
    return false;
#endif
}

// Both builds export this same table; only the functions behind the parser names differ.
const LinkOptionTable kGatewayOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
