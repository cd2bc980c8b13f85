// The IEC 60870-5-104 controlled station's options (--iec104...).
#include <string.h>

#include <type_traits>

#include "options.h"

namespace {

// Plain access without a side effect, unlike settingsOf of the grid options: the handlers mark a
// dependent option as given through given() instead.
Iec104Settings& iec(void* para_settings)
{
    return *static_cast<Iec104Settings*>(para_settings);
}

// Records that an option depending on --iec104 was accepted, which checkSettings tests later. It
// returns the handlers' success value, so they can end with return given(s). parseIec104 does not
// call it, being the option the others need.
int given(void* s)
{
    iec(s).iec104Settings = true;
    return 1;
}

// The list is never empty: "" gives one empty item, "a," gives "a" and an empty one, and "a,,b"
// gives three. Empty items are kept on purpose for the callers, whose isNetwork test refuses them.
std::vector<std::string> splitCommas(const char* para_text)
{
    std::vector<std::string> out;
    std::string item;
    for (const char* p = para_text;; ++p) {
        // The terminating zero closes the last item just as a comma does, so the item has to be
        // stored before the loop is left.
        if (*p == ',' || *p == 0) {
            out.push_back(item);
            item.clear();
            if (*p == 0) {
                break;
            }
        } else {
            item += *p;
        }
    }
    return out;
}

// An address or network as the server takes it: ADDR[/PREFIX], IPv4 or IPv6.
bool isNetwork(const std::string& para_text)
{
    if (para_text.empty() || para_text.size() > 60) {
        return false;
    }
    const size_t slash = para_text.find('/');
    const std::string addr = para_text.substr(0, slash);
    if (slash != std::string::npos) {
        const std::string prefix = para_text.substr(slash + 1);
        long long v = 0;
        if (!optionInt(prefix.c_str(), 0, addr.find(':') == std::string::npos ? 32 : 128, &v)) {
            return false;
        }
    }
    // Looks at the characters only, not at the address's structure: nothing but hex digits, dots
    // and colons, and at least one digit among them, so that bare punctuation is refused. Host
    // names fail on their other letters.
    return addr.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos
        && addr.find_first_of("0123456789abcdefABCDEF") != std::string::npos;
}

int parseIec104(void* s, const char* arg, std::string* error)
{
    const std::vector<std::string> list = splitCommas(arg);
    if (list.size() > 2) {
        *error = std::string("--iec104 ") + arg + ": at most two addresses (networks A and B)";
        return -1;
    }
    for (const std::string& a : list) {
        // isNetwork alone would let a prefix through, but a listen address names one interface
        // address, so a '/' is refused first.
        if (a.find('/') != std::string::npos || !isNetwork(a)) {
            *error = std::string("--iec104 ") + arg + ": expected an IPv4 or IPv6 address, or two joined with ','";
            return -1;
        }
    }
    // Stored only after the whole list has passed. A non-null iec104 is what checkSettings takes
    // as the station being asked for. Given twice, the later list replaces the earlier one, unlike
    // the repeatable network options, which append.
    iec(s).iec104 = arg;
    iec(s).iec104Listen = list;
    return 1;
}

// Appends to para_out, which makes the allow options repeatable: a second use adds to the first
// one's networks. Those ahead of a bad one have already been added when it returns -1.
int parseNetworks(const char* para_name, const char* arg, std::vector<std::string>* para_out, std::string* error)
{
    for (const std::string& n : splitCommas(arg)) {
        if (!isNetwork(n)) {
            *error = std::string(para_name) + " " + arg + ": expected ADDR[/PREFIX] (IPv4 or IPv6), joined with ','";
            return -1;
        }
        para_out->push_back(n);
    }
    return 1;
}

int parseAllow(void* s, const char* arg, std::string* error)
{
    // given() runs only after a successful parse, so a refused list does not mark the settings.
    return parseNetworks("--iec104-allow", arg, &iec(s).iec104Allow, error) < 0 ? -1 : given(s);
}

int parseCommandAllow(void* s, const char* arg, std::string* error)
{
    return parseNetworks("--iec104-command-allow", arg, &iec(s).iec104CommandAllow, error) < 0 ? -1 : given(s);
}

int parseGroup(void* s, const char* arg, std::string* error)
{
    std::vector<std::string> group;
    if (parseNetworks("--iec104-group", arg, &group, error) < 0) {
        return -1;
    }
    iec(s).iec104Groups.push_back(group);
    return given(s);
}

// Builds the message from the same bounds it checks, so the two cannot differ: "--iec104-t0 0"
// gives "--iec104-t0 0: expected seconds, 1..255". The range check also comes before the macro
// below narrows the value to its field's type.
int parseInt(const char* para_name, const char* arg, long long para_lo, long long para_hi, const char* para_what,
    long long* para_out, std::string* error)
{
    if (!optionInt(arg, para_lo, para_hi, para_out)) {
        *error = std::string(para_name) + " " + arg + ": expected " + para_what + ", " + std::to_string(para_lo) + ".."
            + std::to_string(para_hi);
        return -1;
    }
    return 1;
}

// Defines one handler per numeric option. remove_reference_t is needed because field may be an
// element such as iec104T[0], for which decltype yields a reference type; the cast needs the plain
// type. The field is written only when the number was accepted.
#define IEC104_INT(fn, name, lo, hi, what, field)                                                                      \
    int fn(void* s, const char* arg, std::string* error)                                                               \
    {                                                                                                                  \
        long long v = 0;                                                                                               \
        if (parseInt(name, arg, lo, hi, what, &v, error) < 0) {                                                        \
            return -1;                                                                                                 \
        }                                                                                                              \
        iec(s).field = static_cast<std::remove_reference_t<decltype(iec(s).field)>>(v);                                \
        return given(s);                                                                                               \
    }

// --unit goes through given() as well, so despite its name without the iec104 prefix it is refused
// when --iec104 is absent.
IEC104_INT(parseUnit, "--unit", 0, 1, "a unit", iec104Unit)
IEC104_INT(parsePort, "--iec104-port", 0, 65535, "a port", iec104Port)
IEC104_INT(parseCa, "--iec104-ca", 1, 65534, "a common address", iec104Ca)
IEC104_INT(parseK, "--iec104-k", 1, 32767, "frames", iec104K)
IEC104_INT(parseW, "--iec104-w", 1, 32767, "frames", iec104W)
IEC104_INT(parseT0, "--iec104-t0", 1, 255, "seconds", iec104T[0])
IEC104_INT(parseT1, "--iec104-t1", 1, 255, "seconds", iec104T[1])
IEC104_INT(parseT2, "--iec104-t2", 1, 255, "seconds", iec104T[2])
IEC104_INT(parseT3, "--iec104-t3", 1, 255, "seconds", iec104T[3])
IEC104_INT(parseSelectTimeout, "--iec104-select-timeout", 100, 600000, "milliseconds", iec104SelectTimeoutMs)
IEC104_INT(parseCommandAge, "--iec104-command-age", 0, 86400000, "milliseconds (0: no check)", iec104CommandAgeMs)
IEC104_INT(parseBuffer, "--iec104-buffer", 1, 1000000, "events", iec104Buffer)

int parseCheckAddress(void* s, const char*, std::string*)
{
    iec(s).iec104CheckAddress = true;
    return given(s);
}

int parseDeadband(void* s, const char* arg, std::string* error)
{
    std::string why;
    // The reason is caught in a local so that the option's name and argument can be put in front
    // of it.
    if (changeRulesParse(arg, &iec(s).iec104ChangeRules, &why) < 0) {
        *error = std::string("--iec104-deadband ") + arg + ": " + why;
        return -1;
    }
    return given(s);
}

int checkSettings(const LinkOptions& o, std::string* error)
{
    // Rules between options are tested here because a handler sees one argument and cannot know
    // which options follow it.
    if (o.iec104Settings && !o.iec104) {
        *error = "--unit and the --iec104-... options need --iec104";
        return -1;
    }
    // Equal values pass. The rule also catches one option given alone: --iec104-k 5 with the
    // default w of 8 named in the help is refused, as a sender stopped at 5 unacknowledged frames
    // would never reach the 8 that prompt an acknowledgement.
    if (o.iec104 && o.iec104W > o.iec104K) {
        *error = "--iec104-w must not be above --iec104-k";
        return -1;
    }
    // Indexes are the timers' numbers, so this compares t2 with t1. Equality is refused: with the
    // default t2 of 10, --iec104-t1 10 fails and 11 passes. The acknowledgement has to leave
    // before a peer with the same t1 gives up waiting.
    if (o.iec104 && o.iec104T[2] >= o.iec104T[1]) {
        *error = "--iec104-t2 must be below --iec104-t1";
        return -1;
    }
    return 1;
}

// The defaults named in these texts are only words for the help. Changing a default value means
// changing the text here as well.
const LinkOption kOptions[] = {
    { nullptr, 0, nullptr, 450,
        "\nIEC 60870-5-104 controlled station (for the grid operator; docs/iec104.md,\n"
        "map: docs/iec104-map.md):",
        nullptr },
    { "iec104", 0, "ADDR[,ADDR]", 451,
        "serve the station on these addresses, networks A and B\n"
        "(IPv4 or IPv6); the port the station file's\n"
        "vexa<u>_a_104_port / vexa<u>_b_104_port of --unit",
        parseIec104 },
    { "unit", 0, "0|1", 452, "which VEXA unit this program runs as (default 0)", parseUnit },
    { "iec104-port", 0, "PORT", 453, "this port on every address instead (0: any free one)", parsePort },
    { "iec104-check-address", 0, nullptr, 454,
        "refuse to start unless each address is the host's and\n"
        "its last two octets are the unit's address setting\n"
        "(vexa<u>_<a|b>_ip_address) for its network",
        parseCheckAddress },
    { "iec104-allow", 0, "NET[,NET]", 455,
        "who may connect (ADDR[/PREFIX]; repeatable; default\n"
        "loopback only)",
        parseAllow },
    { "iec104-command-allow", 0, "NET[,NET]", 456,
        "who of them may command (repeatable; default all of\n"
        "them); the others get a negative confirmation",
        parseCommandAllow },
    { "iec104-group", 0, "NET[,NET]", 457,
        "a redundancy group of these client networks\n"
        "(repeatable; a client in none is refused; default one\n"
        "group per listen address)",
        parseGroup },
    { "iec104-ca", 0, "N", 458, "the common address of ASDU (1..65534, default 1)", parseCa },
    { "iec104-k", 0, "N", 459, "unacknowledged I-frames sent at most (default 12)", parseK },
    { "iec104-w", 0, "N", 460, "I-frames received before an acknowledgement (default 8)", parseW },
    { "iec104-t0", 0, "S", 461, "a send may be blocked this long (default 30)", parseT0 },
    { "iec104-t1", 0, "S", 462, "acknowledgement time-out (default 15)", parseT1 },
    { "iec104-t2", 0, "S", 463, "acknowledge at the latest after (default 10, < t1)", parseT2 },
    { "iec104-t3", 0, "S", 464, "TESTFR after this long idle (default 20)", parseT3 },
    { "iec104-select-timeout", 0, "MS", 465, "select to execute at most (default 10000)", parseSelectTimeout },
    { "iec104-command-age", 0, "MS", 466,
        "a time-tagged command older is refused (default 10000;\n"
        "0: no check)",
        parseCommandAge },
    { "iec104-buffer", 0, "N", 467, "events each group keeps (default 1000)", parseBuffer },
    { "iec104-deadband", 0, "KIND=BAND[%][/S]", 468,
        "spontaneous transmission of a KIND (voltage, frequency,\n"
        "power) value beyond BAND, at least every S seconds\n"
        "(defaults as --deadband's)",
        parseDeadband },
};

const LinkOptionCheck kChecks[] = {
    { 35, checkSettings },
};

void* settings(LinkOptions* para_opt)
{
    // LinkOptions holds several settings bases, which cannot all start at its own address. Without
    // this conversion, iec() would read the void* as the wrong part of the object.
    return static_cast<Iec104Settings*>(para_opt);
}

} // namespace

const LinkOptionTable kIec104Options
    = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, kChecks, sizeof kChecks / sizeof kChecks[0] };
