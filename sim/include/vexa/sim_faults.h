// The simulator's fault catalogue: the reply kinds a fault can hit, the nine
// fault kinds and their names (the station file's and the command line's),
// the one parser of reply-kind lists, the configured rule, and
// SimFaultCatalogue, the rules at run time that decide which reply carries
// which fault. Apart from the replies themselves so that a host can parse
// and name faults without the simulator's class.
#ifndef VEXA_SIM_SIM_FAULTS_H
#define VEXA_SIM_SIM_FAULTS_H

#include <stdint.h>

#include <random>
#include <vector>

#include <vexa/sim_stats.h>

// --- reply kinds ------------------------------------------------------------------
// SimReplyKind, SIM_REPLY_KINDS: sim_stats.h, with the counters they size.
constexpr unsigned SIM_ON_CONTROL = 1u << SIM_REPLY_CONTROL;
constexpr unsigned SIM_ON_MANAGEMENT = 1u << SIM_REPLY_MANAGEMENT;
constexpr unsigned SIM_ON_DATA = 1u << SIM_REPLY_DATA;
constexpr unsigned SIM_ON_ANY = SIM_ON_CONTROL | SIM_ON_MANAGEMENT | SIM_ON_DATA;

// A list of reply kinds — "management", "data", "control", "any" — separated
// by commas or blanks (the command line joins them with commas, the station
// file with blanks): 1 and the mask in *para_out, or -1 for an unknown word
// or a list that names none (*para_out unchanged).
int simRepliesByName(const char* para_list, unsigned* para_out);
// The characters that separate the words of such a list.
bool simReplySeparator(char para_c);
// The next word of such a list from para_p on: its start, with its end in
// *para_end; null when only separators are left.
const char* simListWord(const char* para_p, const char** para_end);

// --- fault kinds -------------------------------------------------------------------
// SimFaultKind, SIM_FAULT_KINDS: sim_stats.h, with the counters they size.

// Name used in the station file and on the command line ("no-reply", "crc",
// "crc-swap", "heartbeat", "head", "type", "length", "frame-number",
// "other-type"); null for an out-of-range kind.
const char* simFaultName(int para_kind);
// -1 when the name is none of the above.
int simFaultByName(const char* para_name);
// Replies a fault kind can apply to (length: data and control; frame number:
// data only; all others: any).
unsigned simFaultApplies(int para_kind);

// Scripted cycles first..last, both included (first == last: one cycle).
struct SimCycleRange {
    uint64_t first;
    uint64_t last;
    bool operator==(const SimCycleRange&) const = default;
};

// A fault as configured: at a rate, and/or at scripted cycles.
struct SimFaultRule {
    int kind = SIM_FAULT_NO_REPLY;
    unsigned on = SIM_ON_ANY; // which replies it may hit
    double rate = 0.0; // probability per reply, 0..1
    std::vector<SimCycleRange> cycles; // scripted: the first matching reply of each cycle in them
};

// A fault as the command line gives it: KIND=RATE[@REPLIES], RATE from 0 to
// 1, REPLIES a list as for simRepliesByName (all replies the kind applies to
// when left out). 1 and the rule in *para_out, or -1 (*para_out unchanged).
int simFaultParse(const char* para_text, SimFaultRule* para_out);

// The rules at run time. Not locked: the simulator calls it under its own
// mutex. pick() allocates nothing; the room for the rules added at run time
// is reserved up front.
class SimFaultCatalogue {
public:
    SimFaultCatalogue(const std::vector<SimFaultRule>& para_rules, uint64_t para_seed);

    // The fault the next reply of this kind carries in this cycle, or -1:
    // one-shot faults first, then scripted cycles, then rates, in order; the
    // first that hits wins, so a reply carries at most one fault.
    int pick(int para_reply_kind, uint64_t para_cycle);

    // A rate rule: the existing one of that kind and replies changed, or a
    // new one added.
    void setRate(int para_kind, double para_rate, unsigned para_on);
    // One shot: the next matching reply.
    void injectNext(int para_kind, unsigned para_on);

private:
    struct Fault {
        int kind;
        unsigned on;
        double rate;
        std::vector<SimCycleRange> cycles;
        bool once; // one-shot: disarmed when it fires
        bool armed;
        uint64_t firedCycle; // scripted: the cycle it last fired in
    };
    std::vector<Fault> faults_;
    std::mt19937_64 rng_;
};

#endif
