// The Sparkplug B edge node's options (--mqtt...). Without the sparkplug
// library they are read, and --mqtt refused by the check.
#include "options.h"

namespace {

// Gives the handlers their part of the options. It marks nothing as given; a handler whose option
// needs --mqtt sets mqttSettings itself.
MqttSettings& mqtt(void* para_settings)
{
    return *static_cast<MqttSettings*>(para_settings);
}

// --mqtt URL[,URL...], repeatable: the brokers in the order tried.
int parseMqtt(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    size_t from = 0;
    for (;;) {
        const size_t comma = a.find(',', from);
        const std::string one = a.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // rfind with position 0 can match only at the start, which makes it a prefix test. Only
        // the scheme is checked here, not the host or port. An empty item from a doubled or
        // trailing comma has no scheme and is refused.
        if (one.rfind("mqtt://", 0) != 0 && one.rfind("mqtts://", 0) != 0) {
            *error = "--mqtt " + a + ": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (several: comma-separated)";
            return -1;
        }
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    std::string& all = mqtt(s).mqttUrls;
    all = all.empty() ? a : all + "," + a;
    // Keeps the first argument only and serves checkSettings as the sign that --mqtt was given.
    // The full broker list is in mqttUrls.
    if (mqtt(s).mqtt == nullptr)
        mqtt(s).mqtt = arg;
    return 1;
}

int parseMqttKeepalive(void* s, const char* arg, std::string* error)
{
    long long v = 0;
    // 65535 is the largest value MQTT's two-byte keepalive field can carry. By the 1.5 factor, 30
    // seconds means the broker waits 45 seconds of silence.
    if (!optionInt(arg, 5, 65535, &v)) {
        *error = std::string("--mqtt-keepalive ") + arg + ": expected seconds, 5..65535";
        return -1;
    }
    mqtt(s).mqttKeepalive = static_cast<int>(v);
    mqtt(s).mqttSettings = true;
    return 1;
}

// A --mqtt-... text setting, which may not be empty.
int text(const char* name, const char* arg, std::string* out, MqttSettings& m, std::string* error)
{
    // name comes with its dashes here, as the message uses it unchanged. On an empty argument
    // neither the setting nor the mark below is touched.
    if (!*arg) {
        *error = std::string(name) + ": expected a value";
        return -1;
    }
    *out = arg;
    // Set for checkSettings, which refuses these options without --mqtt. Setting it here spares
    // the text handlers from doing so one by one.
    m.mqttSettings = true;
    return 1;
}

int parseMqttGroup(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-group", arg, &mqtt(s).mqttGroup, mqtt(s), e);
}

int parseMqttNode(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-node", arg, &mqtt(s).mqttNode, mqtt(s), e);
}

int parseMqttUser(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-user", arg, &mqtt(s).mqttUser, mqtt(s), e);
}

int parseMqttPasswordFile(void* s, const char* arg, std::string* e)
{
    // Stores the file's name only; the password itself is not read while the options are parsed.
    return text("--mqtt-password-file", arg, &mqtt(s).mqttPasswordFile, mqtt(s), e);
}

int parseMqttCa(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-ca", arg, &mqtt(s).mqttCa, mqtt(s), e);
}

int parseMqttCert(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-cert", arg, &mqtt(s).mqttCert, mqtt(s), e);
}

int parseMqttKey(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-key", arg, &mqtt(s).mqttKey, mqtt(s), e);
}

int parseMqttPrimaryHost(void* s, const char* arg, std::string* e)
{
    return text("--mqtt-primary-host", arg, &mqtt(s).mqttPrimaryHost, mqtt(s), e);
}

int parseMqttCommands(void* s, const char*, std::string*)
{
    // A flag without an argument: its presence is the value, and there is no option here to turn
    // it off again.
    mqtt(s).mqttCommands = true;
    mqtt(s).mqttSettings = true;
    return 1;
}

int parseMqttMaxInterval(void* s, const char* arg, std::string* error)
{
    // 0 is a valid value, meaning on change only, so the range starts there and not at 1. The
    // result goes straight into the field, and the mark follows only on success.
    if (!optionReal(arg, 0, 86400, &mqtt(s).mqttMaxInterval)) {
        *error = std::string("--mqtt-max-interval ") + arg + ": expected seconds, 0..86400";
        return -1;
    }
    mqtt(s).mqttSettings = true;
    return 1;
}

int parseMqttStore(void* s, const char* arg, std::string* error)
{
    if (!optionInt(arg, 1, 1000000, &mqtt(s).mqttStore)) {
        *error = std::string("--mqtt-store ") + arg + ": expected a number of records, 1..1000000";
        return -1;
    }
    mqtt(s).mqttSettings = true;
    return 1;
}

int parseDeadband(void* s, const char* arg, std::string* error)
{
    // Leaves mqttSettings alone, so --deadband is accepted without --mqtt. The parser's message is
    // passed on as it is, and a result that is not negative becomes the handlers' 1. The IEC 104
    // station keeps its own rules in iec104ChangeRules.
    return changeRulesParse(arg, &mqtt(s).changeRules, error) < 0 ? -1 : 1;
}

int checkSettings(const LinkOptions& o, std::string* error)
{
    // One mark stands for all of these options, so the message cannot tell which was given and
    // lists them all. A new option that needs --mqtt has to set the mark in its handler and be
    // named here.
    if (o.mqttSettings && !o.mqtt) {
        *error = "--mqtt-group, --mqtt-node, --mqtt-user, --mqtt-password-file, --mqtt-ca, --mqtt-cert, "
                 "--mqtt-key, --mqtt-keepalive, --mqtt-primary-host, --mqtt-commands, --mqtt-max-interval and "
                 "--mqtt-store "
                 "need --mqtt";
        return -1;
    }
#if !VEXA_LINK_SPARKPLUG
    // An undefined VEXA_LINK_SPARKPLUG counts as 0 in the #if, so such a build refuses --mqtt as
    // well. The dependency test above runs first in either build.
    if (o.mqtt) {
        *error = "--mqtt: this vexa-link is built without the Sparkplug B edge node (libmosquitto, protobuf-c)";
        return -1;
    }
#endif
    return 1;
}

// The table is the same with and without the Sparkplug library, so the help lists these options in
// both builds.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 500, "\nSparkplug B edge node over MQTT (topics and metrics: docs/sparkplug.md):", nullptr },
    { "mqtt", 0, "URL", 501,
        "publish the station as a Sparkplug B edge node, each EAU\n"
        "and CCU a device, to the broker at mqtt://HOST[:PORT]\n"
        "(1883) or mqtts://HOST[:PORT] (TLS, 8883); several\n"
        "(repeated, or comma-separated): primary first, then\n"
        "the backups, tried in turn, one at a time",
        parseMqtt },
    { "mqtt-group", 0, "ID", 502, "the Sparkplug group id (default vexa)", parseMqttGroup },
    { "mqtt-node", 0, "ID", 503,
        "the edge node id (default: the station file's name\n"
        "without its folder and .xml)",
        parseMqttNode },
    { "mqtt-user", 0, "NAME", 504, "the user name given to the broker", parseMqttUser },
    { "mqtt-password-file", 0, "FILE", 505,
        "the password, the file's first line (never given on\n"
        "the command line)",
        parseMqttPasswordFile },
    { "mqtt-ca", 0, "FILE", 506, "mqtts: the broker's CA (default: the system's)", parseMqttCa },
    { "mqtt-cert", 0, "FILE", 507, "mqtts: a client certificate, with --mqtt-key", parseMqttCert },
    { "mqtt-key", 0, "FILE", 508, "mqtts: its private key", parseMqttKey },
    { "mqtt-primary-host", 0, "ID", 509,
        "be born only while this primary host application's\n"
        "spBv1.0/STATE/ID says online",
        parseMqttPrimaryHost },
    { "mqtt-commands", 0, nullptr, 510,
        "accept DCMD writes of the PCS set points and NCMD\n"
        "writes of the station enable, mode and set point,\n"
        "checked as the gateway's (default: every command\n"
        "write is refused)",
        parseMqttCommands },
    { "mqtt-max-interval", 0, "S", 511,
        "report every metric at least every S seconds (default\n"
        "60; 0: on change only)",
        parseMqttMaxInterval },
    { "mqtt-keepalive", 0, "S", 514,
        "MQTT keepalive: the broker sends the NDEATH after 1.5\n"
        "times S of silence (5..65535, default 30)",
        parseMqttKeepalive },
    { "mqtt-store", 0, "N", 512,
        "alarm, event and state changes kept while the broker\n"
        "cannot be reached, sent afterwards marked historical\n"
        "(default 128 for each device and the node)",
        parseMqttStore },
    { "deadband", 0, "KIND=BAND[%][/S]", 513,
        "report a KIND (voltage, frequency, power) value when it\n"
        "moves more than BAND (absolute, or % of the last\n"
        "reported; 0: any change) and at least every S seconds\n"
        "(defaults voltage=0.2% frequency=0.005 power=0.5%)",
        parseDeadband },
};

const LinkOptionCheck kChecks[] = {
    { 60, checkSettings },
};

void* settings(LinkOptions* para_opt)
{
    // Converts while the compiler still knows LinkOptions, so that any offset of the MqttSettings
    // part is added before the pointer becomes void*.
    return static_cast<MqttSettings*>(para_opt);
}

} // namespace

// Rows are counted by sizeof, so adding an option or a check needs no change here.
const LinkOptionTable kMqttOptions
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
