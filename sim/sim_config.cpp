// The simulated network's configuration: the station's own nodes, and the
// optional <simulation> section of the station file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include <vexa/sim_config.h>
#include <vexa/stationfile.h>

int simConfigFromStation(const sECatData* para_data, SimConfig* para_cfg)
{
    if (!para_data || !para_cfg) {
        return -1;
    }
    std::vector<SimNodeConfig> nodes;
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
        // Which PCC it measures: the one whose EAU list holds it (bounded walk).
        const int pccs = para_data->pccIndex < ECAT_PCC_MAX ? para_data->pccIndex : ECAT_PCC_MAX;
        for (int k = 0; k < pccs && s.pccAddress < 0; k++) {
            const sPCC* pcc = para_data->pccArray[k];
            int steps = 0;
            for (const sEAU* p = pcc ? pcc->eauHead : nullptr; p && steps < ECAT_EAU_MAX; p = p->next, steps++) {
                if (p == e) {
                    s.pccAddress = pcc->cfg.address;
                    break;
                }
            }
        }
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
                    s.eauIndex = node;
                    break;
                }
            }
            node++;
        }
        nodes.push_back(s);
    }
    if (nodes.empty()) {
        return -1;
    }
    if (nodes.size() > static_cast<size_t>(SIM_NODE_MAX)) {
        nodes.resize(SIM_NODE_MAX);
    }
    para_cfg->nodes = nodes;
    const sCCSConfig& ccs = para_data->cfg;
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

int simMoveFirstCcu(SimConfig* para_cfg, uint16_t para_address)
{
    if (!para_cfg) {
        return -1;
    }
    for (SimNodeConfig& s : para_cfg->nodes) {
        if (s.firstCcu) {
            const uint16_t old = s.address;
            s.address = para_address;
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
        if (*v == '\0' || *v == '-' || *v == '+' || *v == ' ') {
            return fail(n, std::string("attribute ") + a.name() + "=\"" + quoteText(v) + "\" is not a number");
        }
        const unsigned long long x = strtoull(v, &end, 0);
        if (errno != 0 || *end != '\0') {
            return fail(n, std::string("attribute ") + a.name() + "=\"" + quoteText(v) + "\" is not a number");
        }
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

bool known(const char* name, const char* const* names)
{
    for (; *names; names++) {
        if (strcmp(name, *names) == 0) {
            return true;
        }
    }
    return false;
}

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
    if (p == end || *p < '0' || *p > '9') {
        return false;
    }
    const std::string word(p, end);
    char* stop = nullptr;
    errno = 0;
    const unsigned long long c = strtoull(word.c_str(), &stop, 0);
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
    for (const char* p; (p = simListWord(end, &end)) != nullptr;) {
        const std::string word = "\"" + quoteText(std::string(p, end)) + "\"";
        const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(end - p)));
        SimCycleRange c { 0, 0 };
        if (!dash ? !cycleNumber(p, end, &c.first)
                  : !cycleNumber(p, dash, &c.first) || !cycleNumber(dash + 1, end, &c.last)) {
            return r.fail(n,
                quoted + ": " + word
                    + ": expected cycle numbers from 1 or ranges FIRST-LAST, separated by blanks or commas");
        }
        if (!dash) {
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

const SimNodeConfig* findNode(const SimConfig& cfg, uint16_t address)
{
    for (const SimNodeConfig& s : cfg.nodes) {
        if (s.address == address) {
            return &s;
        }
    }
    return nullptr;
}

// The EAU an eau= attribute names: 1 with *para_out set, or -1 (the message made).
int findEau(const SimConfig& cfg, const Reader& r, const pugi::xml_node& n, const SimNodeConfig** para_out)
{
    const pugi::xml_attribute a = n.attribute("eau");
    uint64_t u = 0;
    if (!a) {
        return r.fail(n, "attribute eau is missing");
    }
    if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
        return -1;
    }
    const SimNodeConfig* s = findNode(cfg, static_cast<uint16_t>(u));
    if (!s || s->type != SIM_TYPE_EAU) {
        return r.fail(n, "eau " + std::string(a.value()) + " is not an EAU on the simulated network");
    }
    *para_out = s;
    return 1;
}

// A trace file: one point a line, "TIME,VALUE" (seconds from the trace's
// start, the value in the quantity's unit), blanks around either allowed;
// blank lines and lines starting with '#' are skipped, and so is a first
// line that is not a point (a header such as "time,value"). Times from 0,
// never going back; two points at one time make a jump. Read whole at load
// time, so the cycle only walks it.
int readTrace(const std::string& para_path, double para_lo, double para_hi, std::vector<SimTracePoint>* para_out,
    std::string* para_why)
{
    std::string text;
    std::string why;
    if (stationFileRead(para_path.c_str(), "", &text, &why) < 0) {
        *para_why = why;
        return -1;
    }
    std::vector<SimTracePoint> points;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool first = true;
    while (std::getline(lines, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        const char* p = line.c_str() + start;
        char* end = nullptr;
        errno = 0;
        const double t = strtod(p, &end);
        bool ok = end != p && errno == 0;
        double v = 0;
        if (ok) {
            while (*end == ' ' || *end == '\t') {
                end++;
            }
            ok = *end == ',';
        }
        if (ok) {
            p = end + 1;
            v = strtod(p, &end);
            ok = end != p && errno == 0;
            while (ok && (*end == ' ' || *end == '\t')) {
                end++;
            }
            ok = ok && *end == '\0';
        }
        if (!ok && first && points.empty()) {
            first = false;
            continue; // a header
        }
        first = false;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!ok) {
            *para_why = where + "\"" + quoteText(line) + "\": expected TIME,VALUE";
            return -1;
        }
        if (!(t >= 0 && t <= 1e9)) {
            std::ostringstream os;
            os << where << "time " << t << " is not from 0 to 1e9 s";
            *para_why = os.str();
            return -1;
        }
        if (!points.empty() && t < points.back().t) {
            *para_why = where + "time goes back";
            return -1;
        }
        if (!(v >= para_lo && v <= para_hi)) {
            std::ostringstream os;
            os << where << "value " << quoteText(p) << " is not from " << para_lo << " to " << para_hi;
            *para_why = os.str();
            return -1;
        }
        points.push_back(SimTracePoint { t, v });
    }
    if (points.empty()) {
        *para_why = "no point in it";
        return -1;
    }
    *para_out = std::move(points);
    return 1;
}

// The file a trace= names: as it is when absolute, else beside the station file.
std::string besideStation(const char* para_station, const char* para_name)
{
    if (para_name[0] == '/') {
        return para_name;
    }
    const char* slash = strrchr(para_station, '/');
    if (!slash) {
        return para_name;
    }
    return std::string(para_station, static_cast<size_t>(slash - para_station + 1)) + para_name;
}

// Ranges of the scripted values: frequency in Hz within what the word
// carries, voltage in per unit.
const double kGridLo[SIM_GRID_QUANTITIES] = { 0.0, 0.0 };
const double kGridHi[SIM_GRID_QUANTITIES] = { 65.0, 2.0 };

int parseGrid(const Reader& r, const pugi::xml_node& g, SimConfig* cfg)
{
    static const char* const kAttrs[]
        = { "pcc", "frequency", "voltage", "swing", "f-noise", "u-noise", "scr", "ssc-mva", nullptr };
    if (checkAttributes(r, g, kAttrs) < 0) {
        return -1;
    }
    SimGridConfig grid;
    uint64_t u = 0;
    double d = 0;
    pugi::xml_attribute a;
    if ((a = g.attribute("pcc"))) {
        if (r.number(g, a, 0, 0xFFFF, &u) < 0) {
            return -1;
        }
        grid.pcc = static_cast<int>(u);
        bool found = false;
        for (const SimNodeConfig& s : cfg->nodes) {
            found = found || (s.type == SIM_TYPE_EAU && s.pccAddress == grid.pcc);
        }
        if (!found) {
            return r.fail(g, "pcc " + std::string(a.value()) + " has no EAU on the simulated network");
        }
    }
    for (const SimGridConfig& other : cfg->grids) {
        if (other.pcc == grid.pcc) {
            return r.fail(g,
                grid.pcc < 0 ? std::string("only one <grid> without pcc is allowed")
                             : "pcc " + std::to_string(grid.pcc) + " already has a <grid>");
        }
    }
    struct Figure {
        const char* name;
        double lo, hi;
        double* out;
    };
    const Figure figures[] = {
        { "frequency", kGridLo[0], kGridHi[0], &grid.frequency },
        { "voltage", kGridLo[1], kGridHi[1], &grid.voltage },
        { "swing", 0, 100, &grid.swing },
        { "f-noise", 0, 5, &grid.frequencyNoise },
        { "u-noise", 0, 0.5, &grid.voltageNoise },
        { "scr", 0.1, 1e6, &grid.scr },
        { "ssc-mva", 0.001, 1e6, &grid.sscKva },
    };
    for (const Figure& f : figures) {
        if ((a = g.attribute(f.name))) {
            if (r.real(g, a, f.lo, f.hi, &d) < 0) {
                return -1;
            }
            *f.out = d;
        }
    }
    grid.sscKva *= 1000.0; // MVA to kVA
    for (pugi::xml_node n : g.children()) {
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
        const int q = name == "frequency" ? SIM_GRID_FREQUENCY : name == "voltage" ? SIM_GRID_VOLTAGE : -1;
        if (q < 0) {
            return r.fail(n, "unknown element (expected frequency or voltage)");
        }
        static const char* const kCommandAttrs[] = { "at", "step", "ramp-to", "rate", "trace", nullptr };
        if (checkAttributes(r, n, kCommandAttrs) < 0) {
            return -1;
        }
        SimGridCommand c;
        if (!(a = n.attribute("at"))) {
            return r.fail(n, "attribute at is missing (plant time, s)");
        }
        if (r.real(n, a, 0, 1e9, &c.at) < 0) {
            return -1;
        }
        const int kinds
            = (n.attribute("step") ? 1 : 0) + (n.attribute("ramp-to") ? 1 : 0) + (n.attribute("trace") ? 1 : 0);
        if (kinds != 1) {
            return r.fail(n, "expected exactly one of step, ramp-to or trace");
        }
        if ((a = n.attribute("rate")) && !n.attribute("ramp-to")) {
            return r.fail(n, "attribute rate belongs to ramp-to");
        }
        if ((a = n.attribute("step"))) {
            c.kind = SIM_GRID_STEP;
            if (r.real(n, a, kGridLo[q], kGridHi[q], &c.value) < 0) {
                return -1;
            }
        } else if ((a = n.attribute("ramp-to"))) {
            c.kind = SIM_GRID_RAMP;
            if (r.real(n, a, kGridLo[q], kGridHi[q], &c.value) < 0) {
                return -1;
            }
            if (!(a = n.attribute("rate"))) {
                return r.fail(n, "attribute rate is missing (units a second)");
            }
            if (r.real(n, a, 1e-9, 1e6, &c.rate) < 0) {
                return -1;
            }
        } else {
            a = n.attribute("trace");
            c.kind = SIM_GRID_TRACE;
            std::string why;
            if (readTrace(besideStation(r.path, a.value()), kGridLo[q], kGridHi[q], &c.trace, &why) < 0) {
                return r.fail(n, "trace=\"" + quoteText(a.value()) + "\": " + why);
            }
        }
        grid.script[q].push_back(std::move(c));
    }
    for (std::vector<SimGridCommand>& script : grid.script) {
        std::stable_sort(
            script.begin(), script.end(), [](const SimGridCommand& x, const SimGridCommand& y) { return x.at < y.at; });
    }
    cfg->grids.push_back(std::move(grid));
    return 1;
}

int parseLoad(const Reader& r, const pugi::xml_node& n, SimConfig* cfg)
{
    static const char* const kAttrs[] = { "eau", "at", "kw", "kvar", nullptr };
    if (checkAttributes(r, n, kAttrs) < 0) {
        return -1;
    }
    const SimNodeConfig* eau = nullptr;
    if (findEau(*cfg, r, n, &eau) < 0) {
        return -1;
    }
    SimLoadChange l;
    l.eau = eau->address;
    l.kw = NAN;
    l.kvar = NAN;
    pugi::xml_attribute a;
    if ((a = n.attribute("at")) && r.real(n, a, 0, 1e9, &l.at) < 0) {
        return -1;
    }
    if ((a = n.attribute("kw")) && r.real(n, a, -100000, 100000, &l.kw) < 0) {
        return -1;
    }
    if ((a = n.attribute("kvar")) && r.real(n, a, -100000, 100000, &l.kvar) < 0) {
        return -1;
    }
    if (std::isnan(l.kw) && std::isnan(l.kvar)) {
        return r.fail(n, "a load needs kw or kvar");
    }
    cfg->loads.push_back(l);
    return 1;
}

int parseDi(const Reader& r, const pugi::xml_node& n, SimConfig* cfg)
{
    static const char* const kAttrs[] = { "eau", "input", "at", "value", "pulse-ms", nullptr };
    if (checkAttributes(r, n, kAttrs) < 0) {
        return -1;
    }
    const SimNodeConfig* eau = nullptr;
    if (findEau(*cfg, r, n, &eau) < 0) {
        return -1;
    }
    SimDiChange c;
    c.eau = eau->address;
    uint64_t u = 0;
    double d = 0;
    pugi::xml_attribute a;
    if (!(a = n.attribute("input"))) {
        return r.fail(n, "attribute input is missing (1 or 2)");
    }
    if (r.number(n, a, 1, 2, &u) < 0) {
        return -1;
    }
    c.input = static_cast<int>(u);
    if (!(a = n.attribute("at"))) {
        return r.fail(n, "attribute at is missing (plant time, s)");
    }
    if (r.real(n, a, 0, 1e9, &c.at) < 0) {
        return -1;
    }
    if ((a = n.attribute("value"))) {
        if (r.number(n, a, 0, 1, &u) < 0) {
            return -1;
        }
        c.value = u == 1;
    }
    cfg->dis.push_back(c);
    if ((a = n.attribute("pulse-ms"))) {
        if (r.real(n, a, 0.001, 1e9, &d) < 0) {
            return -1;
        }
        SimDiChange back = c;
        back.at = c.at + d / 1000.0;
        back.value = !c.value;
        cfg->dis.push_back(back);
    }
    return 1;
}

} // namespace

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
    if (sim.next_sibling("simulation")) {
        return r.fail(sim.next_sibling("simulation"), "only one <simulation> section is allowed");
    }

    SimConfig cfg = *para_cfg;
    static const char* const kSimAttrs[] = { "seed", "cycle-ms", "bus-reset-cycles", "device-reset-cycles", "lag-ms",
        "ramp", "load-kw", "load-kvar", "soc", "capacity-hours", "noise", nullptr };
    if (checkAttributes(r, sim, kSimAttrs) < 0) {
        return -1;
    }
    uint64_t u = 0;
    double d = 0;
    pugi::xml_attribute a;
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
        cfg.cycleSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("bus-reset-cycles"))) {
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
        if (r.real(sim, a, 0, 600000, &d) < 0) {
            return -1;
        }
        cfg.lagSeconds = d / 1000.0;
    }
    if ((a = sim.attribute("ramp"))) {
        if (r.real(sim, a, 0, 1000000, &d) < 0) {
            return -1;
        }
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
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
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
        const uint64_t aoMax = static_cast<uint64_t>(simSectionMax(s.type, true));
        const uint64_t aiMax = static_cast<uint64_t>(simSectionMax(s.type, false));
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
        if (findNode(cfg, s.address)) {
            return r.fail(n, "address " + std::to_string(s.address) + " is already on the simulated network");
        }
        if (cfg.nodes.size() >= static_cast<size_t>(SIM_NODE_MAX)) {
            return r.fail(n, "the network holds at most 128 nodes");
        }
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
            const std::string action = n.attribute("action").value();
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
            const bool needsNode = e.action <= SIM_EVENT_PCS_CLEAR;
            if (needsNode) {
                if (!(a = n.attribute("node"))) {
                    return r.fail(n, "attribute node is missing");
                }
                if (r.number(n, a, 0, 0xFFFE, &u) < 0) {
                    return -1;
                }
                e.address = static_cast<uint16_t>(u);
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
            if (f.rate <= 0 && f.cycles.empty()) {
                return r.fail(n, "a fault needs a rate above 0 or cycles");
            }
            f.on = simFaultApplies(f.kind);
            if ((a = n.attribute("on"))) {
                unsigned on = 0;
                if (parseOn(r, n, a.value(), &on) < 0) {
                    return -1;
                }
                if ((on & simFaultApplies(f.kind)) == 0) {
                    return r.fail(n, std::string("a ") + simFaultName(f.kind) + " fault cannot hit those replies");
                }
                f.on = on & simFaultApplies(f.kind);
            }
            cfg.faults.push_back(f);
        } else if (name == "grid") {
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
    std::stable_sort(
        cfg.loads.begin(), cfg.loads.end(), [](const SimLoadChange& x, const SimLoadChange& y) { return x.at < y.at; });
    std::stable_sort(
        cfg.dis.begin(), cfg.dis.end(), [](const SimDiChange& x, const SimDiChange& y) { return x.at < y.at; });
    *para_cfg = cfg;
    return 1;
}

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
    if (para_run.seedGiven) {
        para_cfg->seed = para_run.seed;
    }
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
