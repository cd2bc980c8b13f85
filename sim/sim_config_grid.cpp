// The grid script of the station file's <simulation> section: a PCC's grid
// (its frequency and voltage, as steps, ramps or traces read from a file),
// the load's changes and the digital inputs' changes.
#include "sim_config_section.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace sim_section;

namespace {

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
    // Points gather in a local vector and reach para_out only after the last line has passed, so a
    // file that fails anywhere leaves the caller's trace as it was.
    std::vector<SimTracePoint> points;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // True until the first line that is neither blank nor a '#' comment has been looked at. Only
    // that line may fail to parse without failing the file.
    bool first = true;
    while (std::getline(lines, line)) {
        number++;
        // getline leaves the '\r' of a CRLF file on the line. If it stayed, the end-of-text test
        // below would refuse every point, and an empty line would no longer count as blank.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        const char* p = line.c_str() + start;
        char* end = nullptr;
        // strtod reports an out-of-range number only through errno and never clears it, so it is
        // zeroed first. One reset serves both numbers, because the second is read only while errno
        // is still 0.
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
            // Nothing but blanks may follow the value: "1.5, 50 " is a point, while "1.5,50,3" or
            // "1.5,50 Hz" is not.
            ok = ok && *end == '\0';
        }
        // With "time,value" on top, strtod consumes nothing, ok is false and the line is passed
        // over. A second line of that sort finds first false and is an error.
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
        // Written as a negated range so that NaN, which strtod accepts as text, fails too: every
        // comparison with it is false. The value check below relies on the same form.
        if (!(t >= 0 && t <= 1e9)) {
            std::ostringstream os;
            os << where << "time " << t << " is not from 0 to 1e9 s";
            *para_why = os.str();
            return -1;
        }
        // Only a smaller time is refused. Points 5,50 and 5,49 both stay, in file order, which is
        // what makes the jump at 5 s.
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
    // A file of only comments, blanks or a header is an error, so a trace that loads has at least
    // one point.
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
    // The slash itself is kept: station file "conf/site.xml" and trace "dip.csv" give
    // "conf/dip.csv". Without a slash the name stays relative to the working directory.
    const char* slash = strrchr(para_station, '/');
    if (!slash) {
        return para_name;
    }
    return std::string(para_station, static_cast<size_t>(slash - para_station + 1)) + para_name;
}

// Ranges of the scripted values: frequency in Hz within what the word
// carries, voltage in per unit.
const double kGridLo[SIM_GRID_QUANTITIES] = { 0.0, 0.0 };
// At 1 mHz per count, 65 Hz becomes the word 65000, which still fits in 16 bits. Both arrays are
// indexed by quantity, frequency first.
const double kGridHi[SIM_GRID_QUANTITIES] = { 65.0, 2.0 };

} // namespace

namespace sim_section {

// Needs cfg->nodes filled beforehand, since pcc is checked against the EAUs there. The grid is
// built locally and appended last, so an element that fails adds nothing to cfg->grids.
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
    // Grids without pcc share the same negative default, so this one comparison also catches a
    // second one of those.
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
    // Each row ties an attribute to its limits and its field in grid. An attribute that is not
    // given leaves the field at its default.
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
    // The loop stores the attribute's figure unconverted, so the field holds MVA until here:
    // ssc-mva="50" becomes 50000 kVA.
    grid.sscKva *= 1000.0; // MVA to kVA
    for (pugi::xml_node n : g.children()) {
        if (n.type() != pugi::node_element) {
            continue;
        }
        const std::string name = n.name();
        // q picks both the script list the command joins and the limits its values are held to.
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
        // Counted so that none (0) and a mixture such as step with trace (2) are refused by the
        // same test.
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
            // The rate is a magnitude and cannot be zero or negative. A ramp from 50 down to 49 Hz
            // takes a positive rate as well; the direction follows from the target.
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
        // The plant steps through a script by the index of the next command, so the list must be
        // in time order whatever the file's order. The stable sort keeps commands with equal at as
        // written: 10, 5, 10 becomes 5, first 10, second 10.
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
    // NaN marks a figure the element does not give. Zero could not, because a load of 0 is a legal
    // value.
    l.kw = NAN;
    l.kvar = NAN;
    pugi::xml_attribute a;
    // Unlike a digital input's change, a load may omit at and then keeps the default time.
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
        // A pulse is stored as two plain changes, the second undoing the first: at="2" value="1"
        // pulse-ms="500" gives 1 at 2 s and 0 at 2.5 s. The return is appended directly behind its
        // start, so later elements with earlier times can follow it in the list.
        SimDiChange back = c;
        back.at = c.at + d / 1000.0;
        back.value = !c.value;
        cfg->dis.push_back(back);
    }
    return 1;
}

} // namespace sim_section
