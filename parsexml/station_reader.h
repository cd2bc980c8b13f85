// What the station file reader's two files share (parsexml.cpp: the
// reader's machinery, the load and parse_xml; parsexml_elements.cpp: each
// element of the file, station to pcs): the node records of one file, the
// attribute fields, and the reader. Private to the library.
#ifndef VEXA_PARSEXML_STATION_READER_H
#define VEXA_PARSEXML_STATION_READER_H

#include <stddef.h>
#include <string.h>

#include <charconv>
#include <climits>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include <vexa/parsexml.h>
#include <vexa/stationfile.h>

namespace station_reader {

// Unused entries of the id tables and unused PCS slots of a CCU.
inline constexpr uint16_t kNone = 0xFFFF;

// Section sizes: the bounds of aoLength / aiLength.
inline constexpr int kEauAoSize = static_cast<int>(sizeof(sEAUAO));
inline constexpr int kEauAiSize = static_cast<int>(sizeof(sEAUAI));
inline constexpr int kCcuAoSize = static_cast<int>(sizeof(sCCUAO));
inline constexpr int kCcuAiSize = static_cast<int>(sizeof(sCCUAI));

// An EAU's id tables hold this many CCUs (and four PCS slots for each).
inline constexpr int kEauCcuMax = static_cast<int>(sizeof(sEAU::ccu_id_table) / sizeof(uint16_t));
static_assert(
    kEauCcuMax * CCU_PCS_NUMBER == sizeof(sEAU::pcs_id_table) / sizeof(uint16_t), "four PCS slots per CCU slot");

// The node records of one accepted file.
struct Station {
    sPCC pcc[ECAT_PCC_MAX];
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];
    Station* older; // the previous accepted file's records, kept alive
};

enum class Kind {
    U16, // uint16_t, 0..65535, decimal or 0x hex
    I16, // int16_t, -32768..32767
    I32, // int, 32-bit signed
    F32, // float, finite
    Bool, // bool: true / false / 1 / 0
    Text8, // char[8]: at most 7 bytes, so the text stays terminated
    Length, // int within [lo, hi]: a process-data section length
};

// One attribute an element accepts and the record field it fills.
struct Field {
    const char* name;
    Kind kind;
    void* target;
    int lo = 0; // bounds of a Length
    int hi = 0;
    bool seen = false; // given in the file
};

template <size_t N> Field* find(Field (&fields)[N], const char* name)
{
    for (Field& f : fields) {
        if (strcmp(f.name, name) == 0) {
            return &f;
        }
    }
    return nullptr;
}

template <size_t N> bool given(Field (&fields)[N], const char* name)
{
    Field* f = find(fields, name);
    return f != nullptr && f->seen;
}

inline std::string trim(const char* s)
{
    const char* b = s;
    const char* e = s + strlen(s);
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n')) {
        b++;
    }
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) {
        e--;
    }
    return std::string(b, e);
}

// Parses a whole integer: optional sign, then decimal digits or 0x and hex
// digits. false with `why` set when the text is not such a number or does not
// fit a long long.
inline bool parseInteger(const char* text, long long* out, const char** why)
{
    const std::string t = trim(text);
    const char* p = t.c_str();
    const char* end = p + t.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end) {
        *why = "is not a number";
        return false;
    }
    unsigned long long magnitude = 0;
    auto [ptr, ec] = std::from_chars(p, end, magnitude, base);
    if (ptr != end) {
        *why = "is not a number";
        return false;
    }
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX)) {
        *why = "is out of range";
        return false;
    }
    *out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

inline std::string range(long long lo, long long hi)
{
    return std::to_string(lo) + ".." + std::to_string(hi);
}

// The reader of one file. Every check that fails prints its message and makes
// the step return false, and the whole load stops there.
class Reader {
public:
    Reader(const char* path, sECatData* scratch, Station* nodes)
        : mFile(path)
        , mShownPath(quoteText(path, strlen(path), SIZE_MAX))
        , mPath(mShownPath.c_str())
        , mData(scratch)
        , mNodes(nodes)
    {
    }

    bool read();

private:
    bool load();
    bool station(pugi::xml_node root);
    bool ccs(pugi::xml_node node);
    bool ccsBlock(pugi::xml_node node);
    bool pcc(pugi::xml_node node);
    bool eau(pugi::xml_node node, sPCC* parent);
    bool ccu(pugi::xml_node node, sEAU* parent, int slot);
    bool pcs(pugi::xml_node node, sCCU* parent, int slot);

    template <size_t N> bool attributes(pugi::xml_node node, Field (&fields)[N]);
    bool value(pugi::xml_node node, pugi::xml_attribute attr, Field& field);
    bool noText(pugi::xml_node child, pugi::xml_node parent);
    bool onlyAttributes(pugi::xml_node node);
    bool address(pugi::xml_node node, Field& field, uint16_t* addr, const char* kind);
    bool count(pugi::xml_node node, Field& field, uint16_t* cfgValue, int derived, const char* what);

    int line(pugi::xml_node node) const;
    int lineAt(ptrdiff_t offset) const;
    bool fail(pugi::xml_node node, const std::string& message);

    const char* mFile; // the path as given, to open
    std::string mShownPath; // the path as shown in a message: escaped, never cut
    const char* mPath;
    sECatData* mData;
    Station* mNodes;
    std::string mText; // the file as read
    std::vector<size_t> mLineStarts; // offset of each line's first byte
    pugi::xml_document mDoc;

    // Lines of the nodes read so far, for "already used" messages.
    int mPccLine[ECAT_PCC_MAX] = {};
    int mEauLine[ECAT_EAU_MAX] = {};
    int mCcuLine[ECAT_CCU_MAX] = {};
    // Totals over the tree, for the station-level counts.
    int mPcsTotal = 0;
    // The PCC / EAU being filled, to link the next one behind it.
    sPCC* mLastPcc = nullptr;
};

template <size_t N> bool Reader::attributes(pugi::xml_node node, Field (&fields)[N])
{
    for (pugi::xml_attribute attr : node.attributes()) {
        Field* f = find(fields, attr.name());
        if (f == nullptr) {
            return fail(node,
                "<" + quoteText(node.name()) + "> unknown attribute " + quoteText(attr.name()) + "=\""
                    + quoteText(attr.value()) + "\"");
        }
        if (f->seen) {
            return fail(node,
                "<" + quoteText(node.name()) + "> attribute " + quoteText(attr.name()) + "=\"" + quoteText(attr.value())
                    + "\" given twice");
        }
        f->seen = true;
        if (!value(node, attr, *f)) {
            return false;
        }
    }
    return true;
}

} // namespace station_reader

#endif
