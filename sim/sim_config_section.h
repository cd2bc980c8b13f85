// What the readers of the station file's <simulation> section share: the
// reader (the file's path and text, the one-line message of the first
// fault), the attribute check, the EAU an eau= attribute names, and the grid
// script's elements (sim_config_grid.cpp) the section hands on.
#ifndef VEXA_SIM_SIM_CONFIG_SECTION_H
#define VEXA_SIM_SIM_CONFIG_SECTION_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include <pugixml.hpp>

#include <vexa/sim_config.h>
#include <vexa/stationfile.h>

namespace sim_section {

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

// Every attribute of n among names (null-terminated), or the message.
int checkAttributes(const Reader& r, const pugi::xml_node& n, const char* const* names);
// The EAU an eau= attribute names: 1 with *para_out set, or -1 (the message made).
int findEau(const SimConfig& cfg, const Reader& r, const pugi::xml_node& n, const SimNodeConfig** para_out);

// The grid script's elements: <grid>, <load>, <di> (sim_config_grid.cpp).
int parseGrid(const Reader& r, const pugi::xml_node& g, SimConfig* cfg);
int parseLoad(const Reader& r, const pugi::xml_node& n, SimConfig* cfg);
int parseDi(const Reader& r, const pugi::xml_node& n, SimConfig* cfg);

} // namespace sim_section

#endif
