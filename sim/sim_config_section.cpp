// The station file's optional <simulation> section: its attributes, the
// extra nodes, the scripted events and the fault rules (their replies and
// cycles); the grid script's elements go to sim_config_grid.cpp.
#include "sim_config_section.h"

#include <string.h>

#include <algorithm>

using namespace sim_section;

namespace {

// Compares whole names, case included, and stops at the null pointer that ends the list. A list
// without that closing nullptr would be read past its end.
bool known(const char* name, const char* const* names)
{
    for (; *names; names++) {
        if (strcmp(name, *names) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace sim_section {

// Stops at the first attribute that is not in the list. The loaders look up only the names they
// know, so without this check a misspelt optional attribute would be ignored and the old value
// kept. Each element's list must therefore be extended together with the code that reads a new
// attribute.
int checkAttributes(const Reader& r, const pugi::xml_node& n, const char* const* names)
{
    for (pugi::xml_attribute a : n.attributes()) {
        if (!known(a.name(), names)) {
            return r.fail(n, std::string("unknown attribute ") + quoteText(a.name()));
        }
    }
    return 1;
}

} // namespace sim_section

namespace {

int parseOn(const Reader& r, const pugi::xml_node& n, const char* v, unsigned* out)
{
    if (simRepliesByName(v, out) < 0) {
        // One character that is no separator shows that a word was there and was not understood.
        // If the loop finds none, the text was empty or held only blanks and commas, and the
        // message after it applies.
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
    // strtoull would skip leading blanks and take a sign, turning "-5" into a huge number, so the
    // first character must be a digit. The empty case catches the missing side of "300-" or
    // "-300".
    if (p == end || *p < '0' || *p > '9') {
        return false;
    }
    // The word is not terminated where it stands: in "10, 200" a comma follows the 10. The copy
    // ends at the word, so the test of *stop covers this word and nothing after it.
    const std::string word(p, end);
    char* stop = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8, while "08" stops at
    // the 8 and is refused.
    const unsigned long long c = strtoull(word.c_str(), &stop, 0);
    // errno catches a number too large for 64 bits, which strtoull would otherwise return as its
    // maximum. Zero is refused because cycles count from 1.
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
    // Collected here and copied to *out only at the end, so a list with a bad word leaves the
    // caller's ranges as they were.
    std::vector<SimCycleRange> ranges;
    const char* end = v;
    // end is both the end of the word just found and the place where the search for the next one
    // starts.
    for (const char* p; (p = simListWord(end, &end)) != nullptr;) {
        const std::string word = "\"" + quoteText(std::string(p, end)) + "\"";
        // Only the first dash splits the word. In "1-2-3" the right side is "2-3", which is no
        // number, so the word is refused.
        const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(end - p)));
        SimCycleRange c { 0, 0 };
        if (!dash ? !cycleNumber(p, end, &c.first)
                  : !cycleNumber(p, dash, &c.first) || !cycleNumber(dash + 1, end, &c.last)) {
            return r.fail(n,
                quoted + ": " + word
                    + ": expected cycle numbers from 1 or ranges FIRST-LAST, separated by blanks or commas");
        }
        if (!dash) {
            // A single number becomes a range of one cycle, "500" being kept as 500 to 500, so
            // users of the list have one form to handle. "5-5" gives the same result.
            c.last = c.first;
        } else if (c.last < c.first) {
            return r.fail(n, quoted + ": the range " + word + " runs backwards");
        }
        ranges.push_back(c);
    }
    // Reached with cycles="" and with separators alone. An empty list must not pass, since the
    // fault rule reads an empty list as no cycles given.
    if (ranges.empty()) {
        return r.fail(n, quoted + " names no cycle");
    }
    *out = ranges;
    return 1;
}

// Returns the first node with the address, or null. The pointer goes into cfg.nodes and is good
// only until that vector grows, so it is not to be kept across a push_back.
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

namespace sim_section {

// The EAU an eau= attribute names: 1 with *para_out set, or -1 (the message made).
int findEau(const SimConfig& cfg, const Reader& r, const pugi::xml_node& n, const SimNodeConfig** para_out)
{
    const pugi::xml_attribute a = n.attribute("eau");
    uint64_t u = 0;
    if (!a) {
        return r.fail(n, "attribute eau is missing");
    }
    // Bad text and values above 0xFFFE are refused here with number's own message, which is why
    // the cast to 16 bits below loses nothing.
    if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
        return -1;
    }
    // An address nobody holds and an address held by another type of node end in the same message.
    // On success the result points into cfg, so it lives no longer than cfg.nodes stays unchanged.
    const SimNodeConfig* s = findNode(cfg, static_cast<uint16_t>(u));
    if (!s || s->type != SIM_TYPE_EAU) {
        return r.fail(n, "eau " + std::string(a.value()) + " is not an EAU on the simulated network");
    }
    *para_out = s;
    return 1;
}

} // namespace sim_section

// Returns 1 when the section was taken over or the file has none, and -1 with a one-line message
// otherwise. The work goes in two passes over the children, nodes first and the rest after, on a
// copy of the configuration that replaces *para_cfg only when everything was accepted.
int simLoadSection(const char* para_path, SimConfig* para_cfg, std::string* para_error)
{
    std::string scratch;
    // A caller may pass no error string. The scratch string stands in for it, so Reader::fail can
    // write through its pointer without a test.
    std::string* error = para_error ? para_error : &scratch;
    if (!para_path || !para_cfg) {
        *error = "simulation: no station file";
        return -1;
    }
    // The reader keeps the text for the whole load, because fail finds a line number by counting
    // newlines up to the node's offset. load_buffer parses a copy of its own and leaves this text
    // unchanged.
    Reader r { para_path, std::string(), error };
    std::string why;
    if (stationFileRead(para_path, "", &r.text, &why) < 0) {
        *error = std::string(para_path) + ": " + why;
        return -1;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result res = doc.load_buffer(r.text.data(), r.text.size());
    if (!res) {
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
    // child() returns only the first section, so a second one would be passed over in silence. The
    // message carries the line of the second.
    if (sim.next_sibling("simulation")) {
        return r.fail(sim.next_sibling("simulation"), "only one <simulation> section is allowed");
    }

    // Every step below changes this copy. A failure halfway, even after nodes were added, leaves
    // the caller's configuration untouched.
    SimConfig cfg = *para_cfg;
    static const char* const kSimAttrs[] = { "seed", "cycle-ms", "bus-reset-cycles", "device-reset-cycles", "lag-ms",
        "ramp", "load-kw", "load-kvar", "soc", "capacity-hours", "noise", nullptr };
    if (checkAttributes(r, sim, kSimAttrs) < 0) {
        return -1;
    }
    uint64_t u = 0;
    double d = 0;
    pugi::xml_attribute a;
    // An absent attribute gives an empty handle that tests false, so the value the caller brought
    // in cfg stands. The attributes below follow the same pattern and share u, d and a as scratch.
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
        // Milliseconds in the file, seconds in the configuration: cycle-ms="2" is kept as 0.002.
        // The lower bound of 0.01 keeps the cycle time above zero.
        cfg.cycleSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("bus-reset-cycles"))) {
        if (r.number(sim, a, 1, 100000, &u) < 0) {
            return -1;
        }
        cfg.busResetCycles = static_cast<int>(u);
    }
    if ((a = sim.attribute("device-reset-cycles"))) {
        // Zero is allowed here, unlike for the bus reset: the device reset then has no self-test
        // after it.
        if (r.number(sim, a, 0, 100000, &u) < 0) {
            return -1;
        }
        cfg.deviceResetCycles = static_cast<int>(u);
    }
    if ((a = sim.attribute("lag-ms"))) {
        if (r.real(sim, a, 0, 600000, &d) < 0) {
            return -1;
        }
        cfg.lagSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("ramp"))) {
        if (r.real(sim, a, 0, 1000000, &d) < 0) {
            return -1;
        }
        // The file gives percent and the configuration a fraction: ramp="50" is kept as 0.5 per
        // second. Zero stands for no ramp limit.
        cfg.rampPerSecond = d / 100.0;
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
        // Comments and text between the elements are children too and are passed over.
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
        // Unknown names are refused in this first pass for all children, so the second pass needs
        // no final else. A new element has to be added to this test as well as to the second pass.
        if (name != "node" && name != "event" && name != "fault" && name != "grid" && name != "load" && name != "di") {
            return r.fail(n, "unknown element (expected node, event, fault, grid, load or di)");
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
        // The limits for ao and ai depend on the node's type, so the type must be read before
        // them.
        const uint64_t aoMax = static_cast<uint64_t>(simSectionMax(s.type, true));
        const uint64_t aiMax = static_cast<uint64_t>(simSectionMax(s.type, false));
        // A node without ao or ai has a section of length 0, whatever the type would allow.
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
        // Checked against the nodes the caller brought as well as those added above. Lookups by
        // address stop at the first match, so a second node with the same address could not be
        // reached.
        if (findNode(cfg, s.address)) {
            return r.fail(n, "address " + std::to_string(s.address) + " is already on the simulated network");
        }
        if (cfg.nodes.size() >= static_cast<size_t>(SIM_NODE_MAX)) {
            return r.fail(n, "the network holds at most 128 nodes");
        }
        cfg.nodes.push_back(s);
    }

    // By now all nodes are in place, so an event or grid element may name a node that stands
    // further down in the file.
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
            // Cycle 0 is refused because the simulator raises its counter to 1 before it looks at
            // the events for the first time.
            if (r.number(n, a, 1, UINT64_MAX, &u) < 0) {
                return -1;
            }
            e.cycle = u;
            const std::string action = n.attribute("action").value();
            // The position in this list is stored as the action, so the order must agree with the
            // SIM_EVENT_ values: "leave" is 0 and "pcs-fault" is 2. A missing attribute reads as
            // empty text, matches nothing and ends in the message below.
            static const char* const kActions[]
                = { "leave", "return", "pcs-fault", "pcs-clear", "bus-reset", "device-reset" };
            e.action = -1;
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
            // Rests on the order of the actions: those up to pcs-clear act on a node, those after
            // it on the whole bus or device.
            const bool needsNode = e.action <= SIM_EVENT_PCS_CLEAR;
            if (needsNode) {
                if (!(a = n.attribute("node"))) {
                    return r.fail(n, "attribute node is missing");
                }
                if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
                    return -1;
                }
                e.address = static_cast<uint16_t>(u);
                // Looked up only to check that the node exists and has the right type. The event
                // itself keeps the address, not the pointer.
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
                    if (r.number(n, a, 0, 3, &u) < 0) {
                        return -1;
                    }
                    e.pcs = static_cast<int>(u);
                } else if (n.attribute("pcs")) {
                    // An attribute that would have no effect is refused rather than ignored, here
                    // and in the bus-reset and device-reset case below.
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
            // A rule with neither could never strike. rate="0" with cycles="10" passes, as the
            // list alone makes it fire.
            if (f.rate <= 0 && f.cycles.empty()) {
                return r.fail(n, "a fault needs a rate above 0 or cycles");
            }
            // Without on= the rule covers every reply its kind can hit.
            f.on = simFaultApplies(f.kind);
            if ((a = n.attribute("on"))) {
                unsigned on = 0;
                if (parseOn(r, n, a.value(), &on) < 0) {
                    return -1;
                }
                // Only a list with no fitting reply at all is refused. If some fit, the others are
                // dropped below: a mask of 101 asked for against 100 possible is kept as 100.
                if ((on & simFaultApplies(f.kind)) == 0) {
                    return r.fail(n, std::string("a ") + simFaultName(f.kind) + " fault cannot hit those replies");
                }
                f.on = on & simFaultApplies(f.kind);
            }
            cfg.faults.push_back(f);
        } else if (name == "grid") {
            // The grid, load and di readers write into the same copy, so what they added is also
            // dropped when a later element fails.
            if (parseGrid(r, n, &cfg) < 0) {
                return -1;
            }
        } else if (name == "load") {
            if (parseLoad(r, n, &cfg) < 0) {
                return -1;
            }
        } else if (name == "di") {
            if (parseDi(r, n, &cfg) < 0) {
                return -1;
            }
        }
    }
    // The file may list the changes in any order. A stable sort keeps changes with the same time
    // in the order of the file, so of two at the same moment the later one still comes second.
    std::stable_sort(
        cfg.loads.begin(), cfg.loads.end(), [](const SimLoadChange& x, const SimLoadChange& y) { return x.at < y.at; });
    std::stable_sort(
        cfg.dis.begin(), cfg.dis.end(), [](const SimDiChange& x, const SimDiChange& y) { return x.at < y.at; });
    *para_cfg = cfg;
    return 1;
}
