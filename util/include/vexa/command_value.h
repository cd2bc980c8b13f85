// A command's value checked as it arrived, in its own type, before anything
// narrows it: every command path (Sparkplug NCMD/DCMD, and any other that
// hands over a value wider than its target) asks here whether the value is
// one its target can take exactly, and gets the exact value or the reason.
//
// The value as it arrived: a signed or an unsigned 64-bit integer, a float
// or a double, a bool, or a string with its length (a protocol's string may
// carry a NUL inside it); or "malformed", when it does not fit the datatype
// it declares itself (a Sparkplug Int8 whose bit pattern is not one).
//
// The target: an integer of a type (int16 for a PCS set point, int32 for the
// station's) within the limits in force; an enable (0 or 1, true or false);
// or one of a list of names (a dispatch mode).
//
// Refused, and nothing changes: no value; a value of the wrong kind (a bool or
// a string for a number, a string for an enable, a number for a name); a
// number that is not finite, not whole, outside the target's type or outside
// its limits; an enable other than 0 or 1; a string with a NUL in it, or not
// one of the names. Nothing here allocates.
#ifndef VEXA_UTIL_COMMAND_VALUE_H
#define VEXA_UTIL_COMMAND_VALUE_H

#include <stddef.h>
#include <stdint.h>

enum CommandValueKind {
    COMMAND_VALUE_NONE = 0, // no value (a null, or nothing set)
    COMMAND_VALUE_SIGNED, // i
    COMMAND_VALUE_UNSIGNED, // u
    COMMAND_VALUE_FLOAT, // d, exactly the float that arrived
    COMMAND_VALUE_DOUBLE, // d
    COMMAND_VALUE_BOOL, // b
    COMMAND_VALUE_STRING, // s, length bytes (not necessarily ending in a NUL)
    COMMAND_VALUE_MALFORMED, // does not fit the datatype it declares
};

struct CommandValue {
    CommandValueKind kind = COMMAND_VALUE_NONE;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    const char* s = nullptr;
    size_t length = 0;
};

enum CommandTargetKind {
    COMMAND_TARGET_INTEGER = 0,
    COMMAND_TARGET_ENABLE,
    COMMAND_TARGET_CHOICE,
};

struct CommandTarget {
    CommandTargetKind kind = COMMAND_TARGET_INTEGER;
    int64_t typeMin = 0; // INTEGER: the target's own type (int16: -32768..32767)
    int64_t typeMax = 0;
    int64_t min = 0; // INTEGER: the limits in force, within the type
    int64_t max = 0;
    const char* const* choices = nullptr; // CHOICE: the names, exactly as written
    int choiceCount = 0;
};

// An integer of the type typeMin..typeMax within min..max.
CommandTarget commandInteger(int64_t para_type_min, int64_t para_type_max, int64_t para_min, int64_t para_max);
// 0 or 1.
CommandTarget commandEnable();
// One of para_count names; the check gives its index.
CommandTarget commandChoice(const char* const* para_names, int para_count);

enum CommandRefusal {
    COMMAND_ACCEPTED = 0,
    COMMAND_NO_VALUE,
    COMMAND_MALFORMED, // does not fit its declared datatype
    COMMAND_WRONG_KIND, // a bool or a string for a number, a number for a name...
    COMMAND_NOT_FINITE, // NaN, +inf, -inf
    COMMAND_NOT_WHOLE, // 50.5 for an integer
    COMMAND_OUTSIDE_TYPE, // 2^32 + 60 for an int16
    COMMAND_OUTSIDE_LIMITS, // within the type, outside the limits in force
    COMMAND_NOT_ENABLE, // a number other than 0 or 1 for an enable
    COMMAND_HAS_NUL, // a string with a NUL inside
    COMMAND_NOT_A_CHOICE, // a string that is none of the names
};

struct CommandCheck {
    CommandRefusal refusal = COMMAND_NO_VALUE;
    int64_t value = 0; // accepted: the integer, the enable (0/1) or the choice's index
};

CommandCheck commandValueCheck(const CommandValue& para_value, const CommandTarget& para_target);

// The refusal in words, for the source and the event log: "not finite",
// "outside -250..250", "a bool for a number", "not one of per-pcs, station".
// Its length (cut to para_size - 1).
int commandRefusalText(CommandRefusal para_refusal, const CommandTarget& para_target, char* para_out, int para_size);

// The value as it arrived, for the lines: "-100", "18446744073709551516",
// "nan", "1e+300", "true", "\"station\\x00x\"" (a string quoted and escaped,
// outside_text.h). Its length (cut to para_size - 1).
int commandValueText(const CommandValue& para_value, char* para_out, int para_size);

#endif
