// The simulated network's configuration: the station's own nodes, and the
// optional <simulation> section of the station file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include <vexa/sim_config.h>
#include <vexa/stationfile.h>

// Builds a SimConfig in layers: the station's EAU and CCU records become nodes, the XML section
// then changes figures and adds nodes, events and fault rules, and the options of one run go on
// top. simConfigForRun takes these steps in that order, because events refer to nodes by address
// and moving the first CCU must also rewrite the events already loaded. Refusals come back as -1.
// Those from the section carry a text with the path and, where a place in the file is known, its
// line. The section is parsed into a copy, so a refused one leaves the caller's configuration as
// it was.
int simConfigFromStation(const sECatData* para_data, SimConfig* para_cfg)
{
    if (!para_data || !para_cfg) {
        return -1;
    }
    std::vector<SimNodeConfig> nodes;
    // The record counts are held to the array sizes, so the loops below cannot index past either
    // array; a negative count simply gives no nodes.
    const int eaus = para_data->eauIndex < ECAT_EAU_MAX ? para_data->eauIndex : ECAT_EAU_MAX;
    const int ccus = para_data->ccuIndex < ECAT_CCU_MAX ? para_data->ccuIndex : ECAT_CCU_MAX;
    for (int i = 0; i < eaus; i++) {
        const sEAU* e = para_data->eauArray[i];
        if (!e) {
            continue;
        }
        SimNodeConfig s;
        s.address = e->address;
        s.type = SIM_TYPE_EAU;
        s.aoLength = e->aoLength;
        s.aiLength = e->aiLength;
        nodes.push_back(s);
    }
    for (int j = 0; j < ccus; j++) {
        const sCCU* c = para_data->ccuArray[j];
        if (!c) {
            continue;
        }
        SimNodeConfig s;
        s.address = c->cfg.address;
        s.type = SIM_TYPE_CCU;
        s.aoLength = c->aoLength;
        s.aiLength = c->aiLength;
        // The mark goes by record position, not by the first CCU found: if record 0 is null, no
        // node carries it and simMoveFirstCcu returns -1.
        s.firstCcu = j == 0;
        for (int k = 0; k < SIM_PCS_PER_CCU; k++) {
            s.pcsEnable[k] = c->cfg.pcs_enable[k] ? 1 : 0;
        }
        // Which EAU measures it: the one whose CCU list holds it (the walk is
        // bounded, so a broken list cannot loop).
        for (int i = 0, node = 0; i < eaus && s.eauIndex < 0; i++) {
            const sEAU* e = para_data->eauArray[i];
            if (!e) {
                continue;
            }
            int steps = 0;
            for (const sCCU* p = e->ccu_head; p && steps < ECAT_CCU_MAX; p = p->next, steps++) {
                if (p == c) {
                    // The index stored is a position in nodes, where the EAUs come first, so null
                    // records must not count. With EAU records A, null, C, a CCU in C's list gets
                    // 1, not 2.
                    s.eauIndex = node;
                    break;
                }
            }
            node++;
        }
        nodes.push_back(s);
    }
    // Returned before para_cfg is touched, so a station without usable records changes nothing in
    // it.
    if (nodes.empty()) {
        return -1;
    }
    // The cut takes nodes off the tail, behind the EAUs. A CCU that remains therefore still has
    // its EAU in the list, and its eauIndex stays valid.
    if (nodes.size() > static_cast<size_t>(SIM_NODE_MAX)) {
        nodes.resize(SIM_NODE_MAX);
    }
    para_cfg->nodes = nodes;
    const sCCSConfig& ccs = para_data->cfg;
    // A ratio or rating of zero or below counts as not configured: the value para_cfg came in with
    // stays. The scaling divides by these ratios, so a zero must not get through.
    if (ccs.pt_signal_ratio > 0) {
        para_cfg->ptRatio = ccs.pt_signal_ratio;
    }
    if (ccs.ct_signal_ratio > 0) {
        para_cfg->ctRatio = ccs.ct_signal_ratio;
    }
    if (ccs.pcs_rated_active_power > 0) {
        para_cfg->pcsRatedKw = ccs.pcs_rated_active_power;
    }
    if (ccs.pcs_rated_reactive_power > 0) {
        para_cfg->pcsRatedKvar = ccs.pcs_rated_reactive_power;
    }
    return 1;
}

// Gives the node marked firstCcu a new bus address and returns 1, or -1 when no node is marked.
// Only the address changes; the node's position in the list, and so every index held to it, stays
// the same.
int simMoveFirstCcu(SimConfig* para_cfg, uint16_t para_address)
{
    if (!para_cfg) {
        return -1;
    }
    for (SimNodeConfig& s : para_cfg->nodes) {
        if (s.firstCcu) {
            const uint16_t old = s.address;
            s.address = para_address;
            // Events hold an address, not an index. Without this rewrite an event written for the
            // old address would find no node once the run reaches its cycle.
            for (SimEvent& e : para_cfg->events) {
                if (e.address == old) {
                    e.address = para_address;
                }
            }
            return 1;
        }
    }
    return -1;
}

// --- the <simulation> section ------------------------------------------------------
namespace {

// What the parsing helpers share to report an error. text has to be the very buffer the document
// was parsed from, since node offsets are counted into it, and error must not be null:
// simLoadSection puts a scratch string there when its caller passes none.
struct Reader {
    const char* path;
    std::string text;
    std::string* error;

    int line(const pugi::xml_node& n) const
    {
        const ptrdiff_t off = n.offset_debug();
        if (off < 0) {
            return 0;
        }
        int l = 1;
        for (ptrdiff_t i = 0; i < off && i < static_cast<ptrdiff_t>(text.size()); i++) {
            if (text[static_cast<size_t>(i)] == '\n') {
                l++;
            }
        }
        return l;
    }

    // The result is -1 in every case, so a caller can report and leave in one statement, "return
    // r.fail(...)".
    int fail(const pugi::xml_node& n, const std::string& what) const
    {
        std::ostringstream os;
        os << path << ":" << line(n) << ": <" << quoteText(n.name()) << ">: " << what;
        *error = os.str();
        return -1;
    }

    // Unsigned integer, decimal or 0x hexadecimal, within [lo, hi].
    int number(const pugi::xml_node& n, const pugi::xml_attribute& a, uint64_t lo, uint64_t hi, uint64_t* out) const
    {
        const char* v = a.value();
        errno = 0;
        char* end = nullptr;
        // strtoull skips leading blanks and accepts a sign, and would turn "-1" into
        // 18446744073709551615, so these are refused before the conversion.
        if (*v == '\0' || *v == '-' || *v == '+' || *v == ' ') {
            return fail(n, std::string("attribute ") + a.name() + "=\"" + quoteText(v) + "\" is not a number");
        }
        // Base 0 lets the prefix choose the notation: "0x109" and "265" give the same value.
        // Overflow shows only in errno, which is why it is cleared beforehand; a leftover in end
        // means trailing text such as "12ms".
        const unsigned long long x = strtoull(v, &end, 0);
        if (errno != 0 || *end != '\0') {
            return fail(n, std::string("attribute ") + a.name() + "=\"" + quoteText(v) + "\" is not a number");
        }
        // Compared at full 64-bit width, so a caller that then narrows the value to int or
        // uint16_t loses nothing as long as its hi fits that type.
        if (x < lo || x > hi) {
            return fail(n,
                std::string("attribute ") + a.name() + "=\"" + quoteText(v) + "\" is out of range " + std::to_string(lo)
                    + ".." + std::to_string(hi));
        }
        *out = x;
        return 1;
    }

    int real(const pugi::xml_node& n, const pugi::xml_attribute& a, double lo, double hi, double* out) const
    {
        const char* v = a.value();
        char* end = nullptr;
        errno = 0;
        const double x = strtod(v, &end);
        // The range test is written as a negated "inside" so that NaN is refused too: every
        // comparison with NaN is false, and "x < lo || x > hi" would let it pass. Infinity falls
        // outside the finite limits.
        if (*v == '\0' || errno != 0 || *end != '\0' || !(x >= lo && x <= hi)) {
            std::ostringstream os;
            os << "attribute " << a.name() << "=\"" << quoteText(v) << "\" must be a number from " << lo << " to "
               << hi;
            return fail(n, os.str());
        }
        *out = x;
        return 1;
    }
};

// names must end with a null pointer, the only thing that stops the walk. The comparison is
// case-sensitive.
bool known(const char* name, const char* const* names)
{
    for (; *names; names++) {
        if (strcmp(name, *names) == 0) {
            return true;
        }
    }
    return false;
}

// Refuses the first attribute that is not in the list, so a misspelt name is reported instead of
// leaving a default silently in force.
int checkAttributes(const Reader& r, const pugi::xml_node& n, const char* const* names)
{
    for (pugi::xml_attribute a : n.attributes()) {
        if (!known(a.name(), names)) {
            return r.fail(n, std::string("unknown attribute ") + quoteText(a.name()));
        }
    }
    return 1;
}

int parseOn(const Reader& r, const pugi::xml_node& n, const char* v, unsigned* out)
{
    if (simRepliesByName(v, out) < 0) {
        // Only picks the message. One character that is no separator means a wrong word was
        // written; a value such as " , " holds separators alone and gets the second text.
        for (const char* p = v; *p; p++) {
            if (!simReplySeparator(*p)) {
                return r.fail(n, "on=\"" + quoteText(v) + "\": expected control, management, data or any");
            }
        }
        return r.fail(n, "on=\"\" names no reply");
    }
    return 1;
}

// One cycle number from 1, the whole of [p, end).
bool cycleNumber(const char* p, const char* end, uint64_t* out)
{
    // Demanding a digit first shuts out signs, blanks and the empty half of an open range, where p
    // equals end.
    if (p == end || *p < '0' || *p > '9') {
        return false;
    }
    // strtoull needs a terminated string, and [p, end) lies inside a longer list. The copy ends
    // the number at end, so for "200-299" the first half is read as "200" alone.
    const std::string word(p, end);
    char* stop = nullptr;
    errno = 0;
    const unsigned long long c = strtoull(word.c_str(), &stop, 0);
    // Cycle 0 is refused because the count of management requests is already 1 when the first one
    // is handled.
    if (errno != 0 || *stop != '\0' || c == 0) {
        return false;
    }
    *out = c;
    return true;
}

// cycles="...": cycle numbers and ranges FIRST-LAST (both included),
// separated as the reply lists are, by blanks or commas:
// cycles="10, 200-299 500". Ranges may overlap; a range that runs backwards,
// an open end ("300-") or a word that is no number is refused. Kept as
// ranges: "1-1000000000" costs no more than "1".
int parseCycles(const Reader& r, const pugi::xml_node& n, const char* v, std::vector<SimCycleRange>* out)
{
    const std::string quoted = "cycles=\"" + quoteText(v) + "\"";
    std::vector<SimCycleRange> ranges;
    const char* end = v;
    // simListWord is given the end of the last word and returns the start of the next one, moving
    // end along; null ends the list.
    for (const char* p; (p = simListWord(end, &end)) != nullptr;) {
        const std::string word = "\"" + quoteText(std::string(p, end)) + "\"";
        const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(end - p)));
        SimCycleRange c { 0, 0 };
        // For "200-299" the dash splits the word into first = 200 and last = 299. "300-" fails
        // because nothing follows the dash, and "1-2-3" because its second half "2-3" is not a
        // number as a whole.
        if (!dash ? !cycleNumber(p, end, &c.first)
                  : !cycleNumber(p, dash, &c.first) || !cycleNumber(dash + 1, end, &c.last)) {
            return r.fail(n,
                quoted + ": " + word
                    + ": expected cycle numbers from 1 or ranges FIRST-LAST, separated by blanks or commas");
        }
        if (!dash) {
            // A single number becomes a range of one, so "10" is kept as 10-10 and later code
            // deals with ranges alone.
            c.last = c.first;
        } else if (c.last < c.first) {
            return r.fail(n, quoted + ": the range " + word + " runs backwards");
        }
        ranges.push_back(c);
    }
    if (ranges.empty()) {
        return r.fail(n, quoted + " names no cycle");
    }
    *out = ranges;
    return 1;
}

// The pointer leads into cfg.nodes and is good only until the next push_back on that list. Callers
// use it at once.
const SimNodeConfig* findNode(const SimConfig& cfg, uint16_t address)
{
    for (const SimNodeConfig& s : cfg.nodes) {
        if (s.address == address) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace

// Returns 1 when the section was applied and also when the file has none, in which case para_cfg
// stays as it was. On -1 the reason is in para_error, which may be null if the caller does not
// want it.
int simLoadSection(const char* para_path, SimConfig* para_cfg, std::string* para_error)
{
    std::string scratch;
    std::string* error = para_error ? para_error : &scratch;
    if (!para_path || !para_cfg) {
        *error = "simulation: no station file";
        return -1;
    }
    Reader r { para_path, std::string(), error };
    std::string why;
    if (stationFileRead(para_path, "", &r.text, &why) < 0) {
        *error = std::string(para_path) + ": " + why;
        return -1;
    }
    pugi::xml_document doc;
    // load_buffer parses a copy and leaves r.text unmodified. The in-place variant would overwrite
    // the text that Reader::line still counts newlines in.
    const pugi::xml_parse_result res = doc.load_buffer(r.text.data(), r.text.size());
    if (!res) {
        // A document that did not parse offers no node to hand to r.fail, so the line is counted
        // here from the parser's error offset.
        int l = 1;
        for (ptrdiff_t i = 0; i < res.offset && i < static_cast<ptrdiff_t>(r.text.size()); i++) {
            if (r.text[static_cast<size_t>(i)] == '\n') {
                l++;
            }
        }
        *error = std::string(para_path) + ":" + std::to_string(l) + ": " + res.description();
        return -1;
    }
    const pugi::xml_node sim = doc.document_element().child("simulation");
    if (!sim) {
        return 1;
    }
    if (sim.next_sibling("simulation")) {
        return r.fail(sim.next_sibling("simulation"), "only one <simulation> section is allowed");
    }

    // Everything below changes this copy, which replaces *para_cfg only after the last element has
    // been accepted.
    SimConfig cfg = *para_cfg;
    static const char* const kSimAttrs[] = { "seed", "cycle-ms", "bus-reset-cycles", "device-reset-cycles", "lag-ms",
        "load-kw", "load-kvar", "soc", "capacity-hours", "noise", nullptr };
    if (checkAttributes(r, sim, kSimAttrs) < 0) {
        return -1;
    }
    uint64_t u = 0;
    double d = 0;
    pugi::xml_attribute a;
    // An attribute that is absent tests false, and the figure keeps the value it had in para_cfg.
    // The same pattern serves every optional attribute below.
    if ((a = sim.attribute("seed"))) {
        if (r.number(sim, a, 0, UINT64_MAX, &u) < 0) {
            return -1;
        }
        cfg.seed = u;
    }
    if ((a = sim.attribute("cycle-ms"))) {
        if (r.real(sim, a, 0.01, 1000, &d) < 0) {
            return -1;
        }
        // The file gives milliseconds, the model runs in seconds: cycle-ms="2" becomes 0.002.
        cfg.cycleSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("bus-reset-cycles"))) {
        // At least one cycle, as a bus reset of none would never take the nodes down. The device
        // reset below may be 0: the nodes then restart without a self-test.
        if (r.number(sim, a, 1, 100000, &u) < 0) {
            return -1;
        }
        cfg.busResetCycles = static_cast<int>(u);
    }
    if ((a = sim.attribute("device-reset-cycles"))) {
        if (r.number(sim, a, 0, 100000, &u) < 0) {
            return -1;
        }
        cfg.deviceResetCycles = static_cast<int>(u);
    }
    if ((a = sim.attribute("lag-ms"))) {
        // The lower limit above zero matters: the co-processor replaces a lag, cycle time or
        // capacity of zero or less by a default of its own, and the file's figure would be lost.
        if (r.real(sim, a, 1, 600000, &d) < 0) {
            return -1;
        }
        cfg.lagSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("load-kw"))) {
        if (r.real(sim, a, -100000, 100000, &d) < 0) {
            return -1;
        }
        cfg.loadKw = d;
    }
    if ((a = sim.attribute("load-kvar"))) {
        if (r.real(sim, a, -100000, 100000, &d) < 0) {
            return -1;
        }
        cfg.loadKvar = d;
    }
    if ((a = sim.attribute("soc"))) {
        if (r.real(sim, a, 0, 100, &d) < 0) {
            return -1;
        }
        cfg.socPercent = d;
    }
    if ((a = sim.attribute("capacity-hours"))) {
        if (r.real(sim, a, 0.01, 1000, &d) < 0) {
            return -1;
        }
        cfg.capacityHours = d;
    }
    if ((a = sim.attribute("noise"))) {
        if (r.real(sim, a, 0, 100, &d) < 0) {
            return -1;
        }
        cfg.noise = d;
    }

    // Extra nodes first, so events may name them.
    for (pugi::xml_node n : sim.children()) {
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
        // Element names are checked in this first pass, for all three kinds, so the second pass
        // can pass over anything it does not handle.
        if (name != "node" && name != "event" && name != "fault") {
            return r.fail(n, "unknown element (expected node, event or fault)");
        }
        if (name != "node") {
            continue;
        }
        static const char* const kAttrs[] = { "address", "type", "ao", "ai", "present", nullptr };
        if (checkAttributes(r, n, kAttrs) < 0) {
            return -1;
        }
        SimNodeConfig s;
        if (!(a = n.attribute("address"))) {
            return r.fail(n, "attribute address is missing");
        }
        if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
            return -1;
        }
        s.address = static_cast<uint16_t>(u);
        if (!(a = n.attribute("type"))) {
            return r.fail(n, "attribute type is missing");
        }
        if (r.number(n, a, 0, 0xFFFF, &u) < 0) {
            return -1;
        }
        s.type = static_cast<uint16_t>(u);
        // The section limits depend on the type, so type has to be read before ao and ai. An EAU
        // may have up to 8 bytes out and 16 in, a CCU 16 and 32, other types 64 each way.
        const uint64_t aoMax = static_cast<uint64_t>(simSectionMax(s.type, true));
        const uint64_t aiMax = static_cast<uint64_t>(simSectionMax(s.type, false));
        // A section left out of the file means no bytes, whatever SimNodeConfig starts with.
        s.aoLength = 0;
        s.aiLength = 0;
        if ((a = n.attribute("ao"))) {
            if (r.number(n, a, 0, aoMax, &u) < 0) {
                return -1;
            }
            s.aoLength = static_cast<int>(u);
        }
        if ((a = n.attribute("ai"))) {
            if (r.number(n, a, 0, aiMax, &u) < 0) {
                return -1;
            }
            s.aiLength = static_cast<int>(u);
        }
        if ((a = n.attribute("present"))) {
            if (r.number(n, a, 0, 1, &u) < 0) {
                return -1;
            }
            s.present = u == 1;
        }
        // cfg already holds the station's nodes and the extra ones read so far, so both kinds of
        // duplicate are caught. Addresses must be unique because lookups stop at the first match.
        if (findNode(cfg, s.address)) {
            return r.fail(n, "address " + std::to_string(s.address) + " is already on the simulated network");
        }
        if (cfg.nodes.size() >= static_cast<size_t>(SIM_NODE_MAX)) {
            return r.fail(n, "the network holds at most 128 nodes");
        }
        // Appended behind the station's nodes, so the positions that eauIndex refers to do not
        // shift.
        cfg.nodes.push_back(s);
    }

    for (pugi::xml_node n : sim.children()) {
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
        if (name == "event") {
            static const char* const kAttrs[] = { "cycle", "action", "node", "pcs", nullptr };
            if (checkAttributes(r, n, kAttrs) < 0) {
                return -1;
            }
            SimEvent e;
            if (!(a = n.attribute("cycle"))) {
                return r.fail(n, "attribute cycle is missing");
            }
            if (r.number(n, a, 1, UINT64_MAX, &u) < 0) {
                return -1;
            }
            e.cycle = u;
            // A missing action reads as an empty string, matches no name and is refused below with
            // the list of valid ones.
            const std::string action = n.attribute("action").value();
            static const char* const kActions[]
                = { "leave", "return", "pcs-fault", "pcs-clear", "bus-reset", "device-reset" };
            e.action = -1;
            // The position in kActions is stored as the action, so that list must stay in the
            // order of the SIM_EVENT_ values, and the 6 must follow its length.
            for (int k = 0; k < 6; k++) {
                if (action == kActions[k]) {
                    e.action = k;
                }
            }
            if (e.action < 0) {
                return r.fail(n,
                    "action=\"" + quoteText(action)
                        + "\": expected leave, return, pcs-fault, pcs-clear, bus-reset or device-reset");
            }
            // Relies on the same order: the four actions aimed at a node come first, the two
            // resets after them.
            const bool needsNode = e.action <= SIM_EVENT_PCS_CLEAR;
            if (needsNode) {
                if (!(a = n.attribute("node"))) {
                    return r.fail(n, "attribute node is missing");
                }
                if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
                    return -1;
                }
                e.address = static_cast<uint16_t>(u);
                // Nodes configured with present="0" are found as well, so a "return" event can
                // bring one in later.
                const SimNodeConfig* s = findNode(cfg, e.address);
                if (!s) {
                    return r.fail(n, "node " + std::string(a.value()) + " is not on the simulated network");
                }
                if (e.action == SIM_EVENT_PCS_FAULT || e.action == SIM_EVENT_PCS_CLEAR) {
                    if (s->type != SIM_TYPE_CCU) {
                        return r.fail(n, "node " + std::string(a.value()) + " is not a CCU");
                    }
                    if (!(a = n.attribute("pcs"))) {
                        return r.fail(n, "attribute pcs is missing");
                    }
                    // The limit 3 is SIM_PCS_PER_CCU - 1; the number later indexes the CCU's PCS
                    // array.
                    if (r.number(n, a, 0, 3, &u) < 0) {
                        return -1;
                    }
                    e.pcs = static_cast<int>(u);
                } else if (n.attribute("pcs")) {
                    return r.fail(n, "attribute pcs belongs to pcs-fault and pcs-clear only");
                }
            } else if (n.attribute("node") || n.attribute("pcs")) {
                return r.fail(n, "a " + action + " names no node");
            }
            cfg.events.push_back(e);
        } else if (name == "fault") {
            static const char* const kAttrs[] = { "kind", "rate", "cycles", "on", nullptr };
            if (checkAttributes(r, n, kAttrs) < 0) {
                return -1;
            }
            SimFaultRule f;
            f.kind = simFaultByName(n.attribute("kind").value());
            if (f.kind < 0) {
                return r.fail(n,
                    "kind=\"" + quoteText(n.attribute("kind").value())
                        + "\": expected no-reply, crc, crc-swap, heartbeat, head, type, length, "
                          "frame-number or other-type");
            }
            if ((a = n.attribute("rate"))) {
                if (r.real(n, a, 0, 1, &d) < 0) {
                    return -1;
                }
                f.rate = d;
            }
            if ((a = n.attribute("cycles")) && parseCycles(r, n, a.value(), &f.cycles) < 0) {
                return -1;
            }
            // Such a rule could never strike, so it is reported instead of being kept without
            // effect.
            if (f.rate <= 0 && f.cycles.empty()) {
                return r.fail(n, "a fault needs a rate above 0 or cycles");
            }
            f.on = simFaultApplies(f.kind);
            if ((a = n.attribute("on"))) {
                unsigned on = 0;
                if (parseOn(r, n, a.value(), &on) < 0) {
                    return -1;
                }
                // Refused only if none of the named replies can be hit. Where some can, the mask
                // is narrowed to those below: on="any" with a kind that applies to data replies
                // alone keeps just the data bit.
                if ((on & simFaultApplies(f.kind)) == 0) {
                    return r.fail(n, std::string("a ") + simFaultName(f.kind) + " fault cannot hit those replies");
                }
                f.on = on & simFaultApplies(f.kind);
            }
            cfg.faults.push_back(f);
        }
    }
    *para_cfg = cfg;
    return 1;
}

// On failure para_cfg may already hold the station's nodes, so it is not to be used after -1.
// Unlike in simLoadSection, para_error must not be null.
int simConfigForRun(const sECatData* para_data, const char* para_path, const SimRunOptions& para_run,
    SimConfig* para_cfg, std::string* para_error)
{
    if (simConfigFromStation(para_data, para_cfg) < 0) {
        *para_error = std::string(para_path) + ": the station has no EAU and no CCU: nothing to simulate";
        return -1;
    }
    if (simLoadSection(para_path, para_cfg, para_error) < 0) {
        return -1;
    }
    // A separate flag tells whether a seed was given, so 0 is usable as a seed. It wins over the
    // one in the file.
    if (para_run.seedGiven) {
        para_cfg->seed = para_run.seed;
    }
    // Added to the rules from the file, not put in their place.
    for (const SimFaultRule& f : para_run.faults) {
        para_cfg->faults.push_back(f);
    }
    if (para_run.testStep) {
        // The link's test step gives the first CCU record bus address 233
        // every cycle; the simulated CCU answers there, so the pattern reaches
        // it and the node table still matches the registry.
        simMoveFirstCcu(para_cfg, SIM_TEST_STEP_ADDRESS);
    }
    return 1;
}
