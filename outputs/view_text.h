// The pieces of text the station view's two layouts share: numbers, a
// node's age and why its values are old, the EAU words scaled, the link's
// state, the gateway's watchdog and the simulator's faults.
#ifndef VEXA_OUTPUTS_VIEW_TEXT_H
#define VEXA_OUTPUTS_VIEW_TEXT_H

#include <stdint.h>

#include <string>
#include <vector>

#include <vexa/snapshot.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>

namespace viewtext {

// printf into out, then '\n' (at most 511 characters a line).
void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// printf into a string (at most 511 characters).
std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline double ms(int64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

inline unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

// A node's age in at most 4 characters: "-" without the link-health block,
// "new" for a node that never had data, then cycles, "12k", "3M".
std::string age(const LinkSnapshot& s, uint64_t cycles);

// Why a node's values are not current, in words, from its quality.
std::string staleReason(NodeStale why, uint64_t cycles);

// An EAU's values as the station picture scaled them.
struct EauValues {
    double ua, ub, uc, ut, f, p, q;
};
EauValues eauValues(const PictureEau& e);

// "<state> since cycle N", or "-" without the link-health block.
std::string stateSince(const LinkSnapshot& s);

// The gateway's watchdog: "idle", "armed, S s left" or "lapsed, held at 0".
std::string watchdog(const GatewayCounters& g);
// The simulator's injected faults by kind, " none" without any.
std::string simFaults(const SimStats& sim);
// The capture's counters: "frames F  written W  dropped D  lost L  unsettled U  files N".
std::string captureCounts(const CaptureCounters& c);
// The outputs failing now, each with its first error, since when and what
// it lost: "events (FILE: reason, since 12:00:01.234, 7 events lost), ...";
// "" while none is.
std::string failingOutputs(const SnapshotOutputs& o);
// An alarm in words: "pcs 0x0010 PCS 2 pcs-fault 0x0010 warning since cycle 120".
std::string alarmText(const Alarm& a);

// A status word in at most para_width characters, by priority: the bits'
// names (para_names) or their short forms; when the names do not fit, the
// short forms; when those do not fit either, the info words go first, then
// the warnings, each kind from its highest bit down, and a '+' at the end
// says that some were left out. The fault words always stay (a field is
// never narrower than they are). "-" when no bit is set.
std::string fitStatus(
    const StatusBit* para_table, int para_count, uint16_t para_word, int para_width, bool para_names = false);

// An alarm in few words for the screen's status line, addresses in decimal:
// "pcs-fault PCS 1032 (CCU 103)", "node-gone EAU 2", "link-down"; para_since
// adds " since cycle N".
std::string alarmShort(const LinkSnapshot& s, const Alarm& a, bool para_since);

// A line of the program's (an event line) for a screen para_columns wide:
// an event's RFC 3339 time shortened to the time of day ("12:00:05"), the
// rest wrapped at spaces onto lines indented by two, never cut.
std::vector<std::string> wrapMessage(const std::string& para_line, int para_columns);

} // namespace viewtext

#endif
