// The fault catalogue: names, the reply-kind list parser, and the choice of
// the fault a reply carries.
#include <vexa/sim_faults.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

// The index is the fault kind: simFaultName indexes the table with it and simFaultByName returns
// it, so the order must follow the SIM_FAULT_ values. A kind added without a name leaves a null
// entry, which the strcmp in simFaultByName would then read.
const char* const kFaultNames[SIM_FAULT_KINDS] = {
    "no-reply",
    "crc",
    "crc-swap",
    "heartbeat",
    "head",
    "type",
    "length",
    "frame-number",
    "other-type",
};

} // namespace

bool simReplySeparator(char para_c)
{
    return para_c == ',' || para_c == ' ' || para_c == '\t' || para_c == '\n' || para_c == '\r';
}

// Skips separators, returns the start of the next word and sets para_end just past it. The word is
// not terminated, so the caller must use the length. At the end of the list para_end is left
// unwritten.
const char* simListWord(const char* para_p, const char** para_end)
{
    while (*para_p && simReplySeparator(*para_p)) {
        para_p++;
    }
    if (!*para_p) {
        return nullptr;
    }
    const char* end = para_p;
    while (*end && !simReplySeparator(*end)) {
        end++;
    }
    *para_end = end;
    return para_p;
}

// Joins the words of the list into one mask. A single unknown word rejects the whole list, as does
// a list with no words, and para_out is written only on success.
int simRepliesByName(const char* para_list, unsigned* para_out)
{
    if (!para_list || !para_out) {
        return -1;
    }
    struct Word {
        const char* name;
        unsigned mask;
    };
    static const Word kWords[] = {
        { "management", SIM_ON_MANAGEMENT },
        { "data", SIM_ON_DATA },
        { "control", SIM_ON_CONTROL },
        { "any", SIM_ON_ANY },
    };
    unsigned on = 0;
    const char* end = para_list;
    // The end of one word is where the search for the next one starts.
    for (const char* p; (p = simListWord(end, &end)) != nullptr;) {
        const size_t n = static_cast<size_t>(end - p);
        unsigned mask = 0;
        for (const Word& w : kWords) {
            // The length is compared too, otherwise "dat" would match as a prefix of "data".
            if (strlen(w.name) == n && strncmp(w.name, p, n) == 0) {
                mask = w.mask;
            }
        }
        if (mask == 0) {
            return -1;
        }
        on |= mask;
    }
    if (on == 0) {
        return -1;
    }
    *para_out = on;
    return 1;
}

const char* simFaultName(int para_kind)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return nullptr;
    }
    return kFaultNames[para_kind];
}

int simFaultByName(const char* para_name)
{
    if (!para_name) {
        return -1;
    }
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        if (strcmp(para_name, kFaultNames[k]) == 0) {
            return k;
        }
    }
    return -1;
}

unsigned simFaultApplies(int para_kind)
{
    switch (para_kind) {
    case SIM_FAULT_LENGTH:
        // The engine checks no length on a management reply: a wrong one there
        // would be taken, not refused.
        return SIM_ON_DATA | SIM_ON_CONTROL;
    case SIM_FAULT_FRAME_NUMBER:
        return SIM_ON_DATA;
    default:
        return SIM_ON_ANY;
    }
}

// --- at run time ---------------------------------------------------------------------

SimFaultCatalogue::SimFaultCatalogue(const std::vector<SimFaultRule>& para_rules, uint64_t para_seed)
    : rng_(para_seed)
{
    for (const SimFaultRule& r : para_rules) {
        faults_.push_back(Fault { r.kind, r.on & simFaultApplies(r.kind), r.rate, r.cycles, false, true, 0 });
    }
    // Room for the faults a test adds at run time, so adding one later does
    // not move the vector while a transfer walks it (both under the
    // simulator's mutex anyway; this only keeps transfers free of
    // reallocation).
    faults_.reserve(faults_.size() + 32);
}

// Picks at most one fault per reply, or -1. Armed one-shot faults go first, then faults scheduled
// for this cycle, then random ones; within a pass the earlier entry wins.
int SimFaultCatalogue::pick(int para_reply_kind, uint64_t para_cycle)
{
    const unsigned bit = 1u << para_reply_kind;
    for (Fault& f : faults_) {
        if (f.once && f.armed && (f.on & bit)) {
            // Disarming makes the fault fire once and frees its slot for injectNext.
            f.armed = false;
            return f.kind;
        }
    }
    for (Fault& f : faults_) {
        // A scheduled fault hits one reply per cycle, even when several replies in that cycle
        // match its mask.
        if (f.once || !(f.on & bit) || f.firedCycle == para_cycle) {
            continue;
        }
        if (std::any_of(f.cycles.begin(), f.cycles.end(),
                [para_cycle](const SimCycleRange& r) { return r.first <= para_cycle && para_cycle <= r.last; })) {
            f.firedCycle = para_cycle;
            return f.kind;
        }
    }
    for (Fault& f : faults_) {
        if (f.once || !(f.on & bit) || f.rate <= 0) {
            continue;
        }
        // The top 53 bits scaled by 2^-53 give a value from 0 up to but excluding 1, so a rate of
        // 1 fires on each draw. Each entry draws separately: with two entries at 0.5, the second
        // is chosen for 0.25 of the replies.
        const double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
        if (u < f.rate) {
            return f.kind;
        }
    }
    return -1;
}

void SimFaultCatalogue::setRate(int para_kind, double para_rate, unsigned para_on)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return;
    }
    for (Fault& f : faults_) {
        // The mask is compared after narrowing, as it was stored. Entries with cycle ranges are
        // left alone, and a different mask gets its own entry.
        if (!f.once && f.kind == para_kind && f.cycles.empty() && f.on == (para_on & simFaultApplies(para_kind))) {
            f.rate = para_rate;
            return;
        }
    }
    faults_.push_back(Fault { para_kind, para_on & simFaultApplies(para_kind), para_rate, {}, false, true, 0 });
}

void SimFaultCatalogue::injectNext(int para_kind, unsigned para_on)
{
    if (para_kind < 0 || para_kind >= SIM_FAULT_KINDS) {
        return;
    }
    // A spent slot is reused before the vector grows. The new fault takes that slot's place in the
    // order, so it can fire ahead of one armed earlier.
    for (Fault& f : faults_) {
        if (f.once && !f.armed) {
            f = Fault { para_kind, para_on & simFaultApplies(para_kind), 0, {}, true, true, 0 };
            return;
        }
    }
    faults_.push_back(Fault { para_kind, para_on & simFaultApplies(para_kind), 0, {}, true, true, 0 });
}

// Reads kind=rate, optionally followed by @ and a reply list. para_text must not be null; para_out
// is written only on success.
int simFaultParse(const char* para_text, SimFaultRule* para_out)
{
    const std::string s(para_text);
    const size_t eq = s.find('=');
    if (eq == std::string::npos) {
        return -1;
    }
    const size_t at = s.find('@', eq);
    // For "crc=0.25@data", eq is 3 and at is 8, so 4 characters from index 4 give "0.25".
    const std::string rate = s.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1);
    SimFaultRule f;
    f.kind = simFaultByName(s.substr(0, eq).c_str());
    char* end = nullptr;
    errno = 0;
    f.rate = strtod(rate.c_str(), &end);
    // An empty rate needs its own test because strtod leaves end on the terminator there. The
    // negated range test also refuses NaN.
    if (f.kind < 0 || rate.empty() || errno != 0 || *end != '\0' || !(f.rate >= 0 && f.rate <= 1)) {
        return -1;
    }
    f.on = SIM_ON_ANY;
    if (at != std::string::npos && simRepliesByName(s.substr(at + 1).c_str(), &f.on) < 0) {
        return -1;
    }
    f.on &= simFaultApplies(f.kind);
    // "frame-number=1@control" ends here: that fault applies to data replies only, so nothing is
    // left of the mask.
    if (f.on == 0) {
        return -1;
    }
    *para_out = f;
    return 1;
}
