// A command's value checked in its own type against its target.
#include <vexa/command_value.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/outside_text.h>

namespace {

// The value stays at its default 0, which is also a valid number, enable and index, so a caller
// must look at refusal before it uses value.
CommandCheck refused(CommandRefusal para_why)
{
    CommandCheck c;
    c.refusal = para_why;
    return c;
}

CommandCheck accepted(int64_t para_value)
{
    CommandCheck c;
    c.refusal = COMMAND_ACCEPTED;
    c.value = para_value;
    return c;
}

// Both ranges include their ends. The type is tested first so that the refusal names the wider
// fault: for an int16 limited to -250..250, 2^32 + 60 is outside the type, while 300 is only
// outside the limits.
CommandCheck withinLimits(const CommandTarget& para_t, int64_t para_v)
{
    if (para_v < para_t.typeMin || para_v > para_t.typeMax) {
        return refused(COMMAND_OUTSIDE_TYPE);
    }
    if (para_v < para_t.min || para_v > para_t.max) {
        return refused(COMMAND_OUTSIDE_LIMITS);
    }
    return accepted(para_v);
}

// A number as an exact int64: 1, or the refusal. Doubles only when finite,
// whole and within int64 (-2^63 <= d < 2^63, both exact in a double).
int exactInteger(const CommandValue& para_v, int64_t* para_out, CommandRefusal* para_why)
{
    switch (para_v.kind) {
    case COMMAND_VALUE_SIGNED:
        *para_out = para_v.i;
        return 1;
    case COMMAND_VALUE_UNSIGNED:
        // Without this test the cast would wrap: 18446744073709551516 (2^64 - 100) would become
        // -100 and could pass the limits as a plausible number.
        if (para_v.u > static_cast<uint64_t>(INT64_MAX)) {
            *para_why = COMMAND_OUTSIDE_TYPE;
            return -1;
        }
        *para_out = static_cast<int64_t>(para_v.u);
        return 1;
    case COMMAND_VALUE_FLOAT:
    case COMMAND_VALUE_DOUBLE: {
        const double d = para_v.d;
        // This must come before the whole-number test: an infinity equals its own trunc and would
        // pass it, and a NaN, unequal to itself, would be refused as not whole.
        if (!isfinite(d)) {
            *para_why = COMMAND_NOT_FINITE;
            return -1;
        }
        if (d != trunc(d)) {
            *para_why = COMMAND_NOT_WHOLE;
            return -1;
        }
        // The upper bound is exclusive because INT64_MAX has no exact double; the nearest is 2^63,
        // already one too large. Casting a double outside this range is undefined behaviour, so
        // the cast has to wait for this test.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            *para_why = COMMAND_OUTSIDE_TYPE;
            return -1;
        }
        *para_out = static_cast<int64_t>(d);
        return 1;
    }
    // Bools and strings end here; commandValueCheck has already turned away empty and malformed
    // values.
    default:
        *para_why = COMMAND_WRONG_KIND;
        return -1;
    }
}

} // namespace

// The limits are not compared with the type here. A value must pass both, so limits wider than the
// type admit nothing more.
CommandTarget commandInteger(int64_t para_type_min, int64_t para_type_max, int64_t para_min, int64_t para_max)
{
    CommandTarget t;
    t.kind = COMMAND_TARGET_INTEGER;
    t.typeMin = para_type_min;
    t.typeMax = para_type_max;
    t.min = para_min;
    t.max = para_max;
    return t;
}

CommandTarget commandEnable()
{
    CommandTarget t;
    t.kind = COMMAND_TARGET_ENABLE;
    t.typeMin = t.min = 0;
    t.typeMax = t.max = 1;
    return t;
}

// Only the pointer is kept, so the array and its names must outlive the target and every check or
// refusal text made with it.
CommandTarget commandChoice(const char* const* para_names, int para_count)
{
    CommandTarget t;
    t.kind = COMMAND_TARGET_CHOICE;
    t.choices = para_names;
    t.choiceCount = para_count;
    return t;
}

CommandCheck commandValueCheck(const CommandValue& para_value, const CommandTarget& para_target)
{
    const CommandValue& v = para_value;
    if (v.kind == COMMAND_VALUE_NONE) {
        return refused(COMMAND_NO_VALUE);
    }
    if (v.kind == COMMAND_VALUE_MALFORMED) {
        return refused(COMMAND_MALFORMED);
    }
    switch (para_target.kind) {
    case COMMAND_TARGET_INTEGER: {
        int64_t n = 0;
        CommandRefusal why = COMMAND_WRONG_KIND;
        if (exactInteger(v, &n, &why) < 0) {
            return refused(why);
        }
        return withinLimits(para_target, n);
    }
    case COMMAND_TARGET_ENABLE: {
        if (v.kind == COMMAND_VALUE_BOOL) {
            return accepted(v.b ? 1 : 0);
        }
        int64_t n = 0;
        CommandRefusal why = COMMAND_WRONG_KIND;
        if (exactInteger(v, &n, &why) < 0) {
            // For an enable, a number's fault matters less than its not being 0 or 1: 0.5 (not
            // whole) and 2^63 (outside int64) both become COMMAND_NOT_ENABLE. A string or a NaN
            // keeps its own reason.
            return refused(why == COMMAND_WRONG_KIND || why == COMMAND_NOT_FINITE ? why : COMMAND_NOT_ENABLE);
        }
        if (n != 0 && n != 1) {
            return refused(COMMAND_NOT_ENABLE);
        }
        return accepted(n);
    }
    case COMMAND_TARGET_CHOICE:
        if (v.kind != COMMAND_VALUE_STRING) {
            return refused(COMMAND_WRONG_KIND);
        }
        // Tested before the names so that "station", a NUL and "x" is refused for the NUL, not as
        // an unknown name. The length test keeps memchr off a null s.
        if (v.length > 0 && memchr(v.s, '\0', v.length) != nullptr) {
            return refused(COMMAND_HAS_NUL);
        }
        for (int k = 0; k < para_target.choiceCount; k++) {
            const char* name = para_target.choices[k];
            // The lengths are compared first because v.s need not end in a NUL; memcmp then stays
            // within both strings. The match is exact, case included.
            if (strlen(name) == v.length && memcmp(name, v.s, v.length) == 0) {
                return accepted(k);
            }
        }
        return refused(COMMAND_NOT_A_CHOICE);
    }
    return refused(COMMAND_WRONG_KIND);
}

int commandRefusalText(CommandRefusal para_refusal, const CommandTarget& para_target, char* para_out, int para_size)
{
    const CommandTarget& t = para_target;
    int n = 0;
    switch (para_refusal) {
    case COMMAND_ACCEPTED:
        n = snprintf(para_out, para_size, "accepted");
        break;
    case COMMAND_NO_VALUE:
        n = snprintf(para_out, para_size, "no value");
        break;
    case COMMAND_MALFORMED:
        n = snprintf(para_out, para_size, "the value does not fit its declared datatype");
        break;
    case COMMAND_WRONG_KIND:
        n = snprintf(para_out, para_size, "%s",
            t.kind == COMMAND_TARGET_CHOICE       ? "not a string"
                : t.kind == COMMAND_TARGET_ENABLE ? "not a bool or 0/1"
                                                  : "not a number");
        break;
    case COMMAND_NOT_FINITE:
        n = snprintf(para_out, para_size, "not finite");
        break;
    case COMMAND_NOT_WHOLE:
        n = snprintf(para_out, para_size, "not a whole number");
        break;
    case COMMAND_OUTSIDE_TYPE:
        n = snprintf(para_out, para_size, "outside %" PRId64 "..%" PRId64, t.typeMin, t.typeMax);
        break;
    case COMMAND_OUTSIDE_LIMITS:
        n = snprintf(para_out, para_size, "outside %" PRId64 "..%" PRId64, t.min, t.max);
        break;
    case COMMAND_NOT_ENABLE:
        n = snprintf(para_out, para_size, "neither 0 nor 1");
        break;
    case COMMAND_HAS_NUL:
        n = snprintf(para_out, para_size, "a NUL inside the string");
        break;
    case COMMAND_NOT_A_CHOICE: {
        n = snprintf(para_out, para_size, "not one of");
        // n counts the length wanted, not the length written, so it can pass para_size. The loop
        // must stop then, or para_size - n would go negative and reach snprintf as a huge size.
        for (int k = 0; k < t.choiceCount && n >= 0 && n < para_size; k++) {
            n += snprintf(para_out + n, para_size - n, "%s %s", k == 0 ? "" : ",", t.choices[k]);
        }
        break;
    }
    }
    if (n < 0) {
        n = 0;
    }
    // snprintf returns the uncut length: a 20-character text in a 16-byte buffer gives n = 20, and
    // 15 is returned.
    return n < para_size ? n : (para_size > 0 ? para_size - 1 : 0);
}

int commandValueText(const CommandValue& para_value, char* para_out, int para_size)
{
    const CommandValue& v = para_value;
    int n = 0;
    switch (v.kind) {
    case COMMAND_VALUE_NONE:
        n = snprintf(para_out, para_size, "null");
        break;
    case COMMAND_VALUE_MALFORMED:
        n = snprintf(para_out, para_size, "(malformed)");
        break;
    case COMMAND_VALUE_SIGNED:
        n = snprintf(para_out, para_size, "%" PRId64, v.i);
        break;
    case COMMAND_VALUE_UNSIGNED:
        n = snprintf(para_out, para_size, "%" PRIu64, v.u);
        break;
    case COMMAND_VALUE_FLOAT:
    case COMMAND_VALUE_DOUBLE:
        // The shortest text that reads back as the value that arrived.
        for (int digits = 6; digits <= 17; digits++) {
            // Seventeen digits are enough for any double. The float 0.1 widened to double stops at
            // 6 digits with "0.1", since that reads back as the same float; the same number
            // arriving as a double needs all 17, 0.10000000149011612.
            n = snprintf(para_out, para_size, "%.*g", digits, v.d);
            const double back = strtod(para_out, nullptr);
            if (!isfinite(v.d) || back == v.d
                || (v.kind == COMMAND_VALUE_FLOAT && static_cast<float>(back) == static_cast<float>(v.d))) {
                break;
            }
        }
        break;
    case COMMAND_VALUE_BOOL:
        n = snprintf(para_out, para_size, "%s", v.b ? "true" : "false");
        break;
    case COMMAND_VALUE_STRING:
        // The two quotes and the NUL alone take three bytes.
        if (para_size < 3) {
            n = 0;
            break;
        }
        para_out[0] = '"';
        // The escaper gets the buffer less the two quotes, and its closing NUL is overwritten by
        // the second quote. With para_size 10 it has 8 bytes for at most 7 characters, so n is at
        // most 8, the quote lands at 8 and the NUL at 9.
        n = 1 + static_cast<int>(escapeOutsideText(v.s, v.length, para_out + 1, static_cast<size_t>(para_size - 2)));
        para_out[n++] = '"';
        para_out[n] = '\0';
        break;
    }
    if (n < 0) {
        n = 0;
    }
    return n < para_size ? n : (para_size > 0 ? para_size - 1 : 0);
}
