// Text from outside the program (a broker's metric names and string values,
// a device name in a topic, a station file's strings) as it may be shown in
// a line, an event, a view or a page: well-formed UTF-8 passes as it is;
// control characters, DEL, the C1 controls and every byte that is not part
// of well-formed UTF-8 become escapes, so that no outside text can start a
// line, move a terminal's cursor or pass as a line of the program's own.
//
//   \n \r \t \\          line feed, carriage return, tab, backslash
//   \xNN                 any other control byte (NUL included) and any
//                        byte outside well-formed UTF-8 (each byte of a C1
//                        control's two, of an overlong form, a surrogate...)
//
// Per-message lines (one per refused command, say) go through a LineLimit:
// at most so many a second; the rest are counted and told in one line.
// Nothing here allocates but escapedText.
#ifndef VEXA_UTIL_OUTSIDE_TEXT_H
#define VEXA_UTIL_OUTSIDE_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <string_view>

// para_len bytes of para_text, escaped, into para_out (always ended with a
// NUL when para_size > 0; cut before an escape or a character that does not
// fit whole). Its length.
size_t escapeOutsideText(const char* para_text, size_t para_len, char* para_out, size_t para_size);
// The same for a NUL-ended string (null: "").
size_t escapeOutsideText(const char* para_text, char* para_out, size_t para_size);
// The same, whole, as a string.
std::string escapedText(std::string_view para_text);

// At most perSecond lines in each second; the rest counted. Any thread.
class LineLimit {
public:
    explicit LineLimit(int para_per_second = 10)
        : perSecond_(para_per_second)
    {
    }
    // True when this line may be told at para_now_ns (a monotonic clock);
    // false when it is counted instead. *para_suppressed gets the lines
    // counted since the last report when this is the first line told after
    // them (tell "N more suppressed" before it), else 0.
    bool admit(int64_t para_now_ns, uint64_t* para_suppressed);
    // Lines counted and not yet told, once their second is over (or
    // para_final): told now, the count is taken. 0 when none.
    uint64_t takeSuppressed(int64_t para_now_ns, bool para_final = false);
    uint64_t suppressedTotal() const;

private:
    mutable std::mutex mutex_;
    int perSecond_;
    int64_t windowStart_ = INT64_MIN;
    int inWindow_ = 0;
    uint64_t pending_ = 0;
    uint64_t total_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds, for the limits.
int64_t outsideTextNowNs();

#endif
