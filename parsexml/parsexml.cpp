// Station file reader.
//
// A station file is one <station> element holding the station settings
// (<ccs> with its <signal>, <ffr>, <fvr>, <fpu> and <ip> blocks) and the node
// tree: <pcc> elements, each with its <eau> elements, each with its <ccu>
// elements, each with up to four <pcs> elements. Attribute names are the field
// names of the records they fill, so the file maps one-to-one onto them; the
// format is described with an example in docs/config.md.
//
// The reader is strict: an unknown element or attribute, a number that does
// not fit its field, a table overflow or a repeated bus address refuses the
// whole file with one message on standard error naming the file, the line,
// the element and the value. A refused file leaves the station record cleared
// (zero counts, null tables); nothing is ever half-loaded, because everything
// is parsed into a scratch record and new node storage first and only copied
// into the caller's record once the whole file has been accepted.
//
// Node storage: every accepted file gets its own freshly allocated set of node
// records, which is never released. The link engine holds no pointers of its
// own, but a host may still hold records of an earlier load, so a reload never
// moves or rewrites the records of an earlier one.
#include <vexa/parsexml.h>
#include <vexa/stationfile.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <pugixml.hpp>

// Loads one station XML file into a caller's record and gives up at the first fault. parse_xml()
// prepares a cleared scratch record and a new Station, then a Reader walks down the document:
// station() calls ccs() and pcc(), pcc() calls eau(), eau() calls ccu(), and ccu() calls pcs().
// These methods describe their attributes in Field tables, which attributes() checks and stores
// through. Running indexes in the scratch record number the nodes across all parents. After
// success the Station joins the gLoaded chain, the scratch record is copied out and gSysConfig is
// refreshed.
sSysConfig gSysConfig;

namespace {

// Unused entries of the id tables and unused PCS slots of a CCU.
constexpr uint16_t kNone = 0xFFFF;

// Section sizes: the bounds of aoLength / aiLength.
constexpr int kEauAoSize = static_cast<int>(sizeof(sEAUAO));
// Cast to int because both the bounds of a Length and the field it fills are int.
constexpr int kEauAiSize = static_cast<int>(sizeof(sEAUAI));
constexpr int kCcuAoSize = static_cast<int>(sizeof(sCCUAO));
constexpr int kCcuAiSize = static_cast<int>(sizeof(sCCUAI));

// An EAU's id tables hold this many CCUs (and four PCS slots for each).
constexpr int kEauCcuMax = static_cast<int>(sizeof(sEAU::ccu_id_table) / sizeof(uint16_t));
// ccu() addresses pcs_id_table as slot * CCU_PCS_NUMBER + pcsSlot, so that table needs exactly
// CCU_PCS_NUMBER entries for each entry of ccu_id_table. A changed size stops the build here
// instead of leaving ccu() with an index that does not match.
static_assert(
    kEauCcuMax * CCU_PCS_NUMBER == sizeof(sEAU::pcs_id_table) / sizeof(uint16_t), "four PCS slots per CCU slot");

// The node records of one accepted file.
struct Station {
    // Slots are handed out in file order for the whole station, so children of different parents
    // share one array. Pointer tables and list links hold the addresses of these records, which is
    // why a Station must stay where it was allocated once reading has begun.
    sPCC pcc[ECAT_PCC_MAX];
    sEAU eau[ECAT_EAU_MAX];
    sCCU ccu[ECAT_CCU_MAX];
    Station* older; // the previous accepted file's records, kept alive
};

// Newest accepted file first. A plain pointer: nothing runs at process exit
// that could free records a still-running link cycle may touch.
Station* gLoaded = nullptr;

// The kind decides both the range accepted and the type written through Field::target. A new kind
// needs its own case in Reader::value(): a kind without one falls out of the switch and reports
// success with nothing stored.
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
    // Written through a cast chosen by kind alone, so the object behind it must have exactly the
    // type that kind names. The compiler cannot check the pairing: U16 on an int field would set
    // two of its bytes and leave the others.
    void* target;
    int lo = 0; // bounds of a Length
    int hi = 0;
    bool seen = false; // given in the file
};

// Returns a pointer into the caller's own table, so attributes() can set seen on the entry itself.
// Null means that the element does not know the name, and names are matched with their case.
template <size_t N> Field* find(Field (&fields)[N], const char* name)
{
    for (Field& f : fields) {
        if (strcmp(f.name, name) == 0) {
            return &f;
        }
    }
    return nullptr;
}

// Tells an attribute that was left out from one given as 0, which the stored value cannot show. A
// name that is not in the table counts as not given.
template <size_t N> bool given(Field (&fields)[N], const char* name)
{
    Field* f = find(fields, name);
    return f != nullptr && f->seen;
}

// Strips the four white space characters of XML from both ends and returns a copy. Text that is
// all blank comes back empty, which noText() takes as no text and parseInteger() refuses.
std::string trim(const char* s)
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
bool parseInteger(const char* text, long long* out, const char** why)
{
    const std::string t = trim(text);
    const char* p = t.c_str();
    const char* end = p + t.size();
    bool negative = false;
    // The sign is taken off by hand and the digits are read as unsigned. from_chars accepts no
    // sign for an unsigned type, so a second one, as in "+-5", stops it at once and is refused.
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" therefore stays decimal, the
    // parse stops at the x, and the text is refused as not a number.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end) {
        *why = "is not a number";
        return false;
    }
    unsigned long long magnitude = 0;
    // ptr is tested before the range, because from_chars moves past all matching digits even when
    // they overflow. "99999999999999999999" is thus out of range, but the same digits followed by
    // an x are not a number.
    auto [ptr, ec] = std::from_chars(p, end, magnitude, base);
    if (ptr != end) {
        *why = "is not a number";
        return false;
    }
    // Limiting the magnitude to LLONG_MAX makes both the cast and the negation below free of
    // overflow. The caller then applies the narrower range of the field.
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX)) {
        *why = "is out of range";
        return false;
    }
    *out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

std::string range(long long lo, long long hi)
{
    return std::to_string(lo) + ".." + std::to_string(hi);
}

// The reader of one file. Every check that fails prints its message and makes
// the step return false, and the whole load stops there.
class Reader {
public:
    // mPath points into mShownPath, so mShownPath must stay declared before it in the class:
    // members are initialised in declaration order. The path, the scratch record and the nodes are
    // borrowed and must outlive the reader; parse_xml() owns them.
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
    // Ascending by construction and starting with 0, as the binary search in lineAt() requires.
    std::vector<size_t> mLineStarts; // offset of each line's first byte
    // Owns the tree behind the node handles that the methods pass around, so these are valid only
    // as long as the reader.
    pugi::xml_document mDoc;

    // Lines of the nodes read so far, for "already used" messages.
    int mPccLine[ECAT_PCC_MAX] = {};
    // Entry i belongs to the EAU in eauArray[i], counted over the whole station and not within its
    // PCC.
    int mEauLine[ECAT_EAU_MAX] = {};
    int mCcuLine[ECAT_CCU_MAX] = {};
    // Totals over the tree, for the station-level counts.
    int mPcsTotal = 0;
    // The PCC / EAU being filled, to link the next one behind it.
    sPCC* mLastPcc = nullptr;
};

int Reader::lineAt(ptrdiff_t offset) const
{
    if (offset < 0) {
        return 1;
    }
    // Lines before the offset, plus the line it is on.
    auto it = std::upper_bound(mLineStarts.begin(), mLineStarts.end(), static_cast<size_t>(offset));
    return static_cast<int>(it - mLineStarts.begin());
}

int Reader::line(pugi::xml_node node) const
{
    return lineAt(node.offset_debug());
}

// Returns false without exception, so a check can print and stop in one statement. Callers pass
// the false upwards without another message, which keeps a refused file to a single error.
bool Reader::fail(pugi::xml_node node, const std::string& message)
{
    fprintf(stderr, "%s:%d: error: %s\n", mPath, line(node), message.c_str());
    return false;
}

bool Reader::load()
{
    std::string why;
    // No line number in this message: there is no text yet to count lines in.
    if (stationFileRead(mFile, "station file", &mText, &why) < 0) {
        fprintf(stderr, "%s: error: %s\n", mPath, why.c_str());
        return false;
    }
    mLineStarts.push_back(0);
    // Built before parsing, because the message for malformed XML already needs it.
    for (size_t i = 0; i < mText.size(); i++) {
        if (mText[i] == '\n') {
            mLineStarts.push_back(i + 1);
        }
    }

    // load_buffer() parses a private copy and leaves mText unchanged. parse_default drops comments
    // and processing instructions, so the walks below do not meet them as nodes.
    const pugi::xml_parse_result r = mDoc.load_buffer(mText.data(), mText.size(), pugi::parse_default);
    if (!r) {
        fprintf(stderr, "%s:%d: error: malformed XML: %s\n", mPath, lineAt(r.offset), r.description());
        return false;
    }
    return true;
}

// Finds the single top-level element and checks its name before anything is stored in the scratch
// record. The loop runs to the end of the document even after a root is found, so a second element
// is refused instead of ignored.
bool Reader::read()
{
    if (!load()) {
        return false;
    }
    pugi::xml_node root;
    for (pugi::xml_node child : mDoc.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, mDoc)) {
                return false;
            }
            continue;
        }
        if (root) {
            return fail(child,
                "second top-level element <" + quoteText(child.name()) + ">: a station file holds one <station>");
        }
        root = child;
    }
    if (!root) {
        fprintf(stderr, "%s:1: error: malformed XML: no <station> element\n", mPath);
        return false;
    }
    if (strcmp(root.name(), "station") != 0) {
        return fail(root, "top-level element is <" + quoteText(root.name()) + ">, expected <station>");
    }
    return station(root);
}

// Text between elements is never a setting: refuse it rather than drop it.
bool Reader::noText(pugi::xml_node child, pugi::xml_node parent)
{
    // Blank text passes, so indentation does no harm. CDATA is judged like plain text, since
    // wrapping a setting in it does not make it an attribute.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (!trim(child.value()).empty()) {
            const char* where = parent.type() == pugi::node_element ? parent.name() : "document";
            // The message points to the enclosing element. The document itself has no useful
            // position, so for text at the top level the text node stands in.
            return fail(parent.type() == pugi::node_element ? parent : child,
                std::string("unexpected text \"") + quoteText(trim(child.value())) + "\" in <" + quoteText(where)
                    + ">: settings are attributes");
        }
    }
    return true;
}

// Used for elements that may not have children: the blocks inside <ccs>, and <pcs>. Without it a
// nested element there would be dropped in silence, as no other loop visits it.
bool Reader::onlyAttributes(pugi::xml_node node)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) {
            return fail(
                child, "unknown element <" + quoteText(child.name()) + "> inside <" + quoteText(node.name()) + ">");
        }
        if (!noText(child, node)) {
            return false;
        }
    }
    return true;
}

// Fills the targets of the attributes present and leaves the others untouched. Defaults must
// therefore be in place before the call, as with aoLength in eau(), and required attributes must
// be tested afterwards through seen.
template <size_t N> bool Reader::attributes(pugi::xml_node node, Field (&fields)[N])
{
    for (pugi::xml_attribute attr : node.attributes()) {
        Field* f = find(fields, attr.name());
        if (f == nullptr) {
            return fail(node,
                "<" + quoteText(node.name()) + "> unknown attribute " + quoteText(attr.name()) + "=\""
                    + quoteText(attr.value()) + "\"");
        }
        // pugixml keeps repeated attributes instead of refusing them; without this test the last
        // one would silently win.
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

bool Reader::value(pugi::xml_node node, pugi::xml_attribute attr, Field& field)
{
    // Built up front because nearly every failure below begins with it. The value is quoted as
    // written in the file, so hex input shows up as hex in the message.
    const std::string what = "<" + quoteText(node.name()) + "> attribute " + quoteText(attr.name()) + "=\""
        + quoteText(attr.value()) + "\"";
    const char* text = attr.value();
    const char* why = nullptr;
    long long v = 0;
    switch (field.kind) {
    case Kind::U16:
    case Kind::I16:
    case Kind::I32:
    case Kind::Length: {
        // Bounds are inclusive and held in long long, which is wide enough for every kind here.
        // Only a Length takes its own from the table entry.
        long long lo = 0;
        long long hi = 0;
        const char* type = "";
        if (field.kind == Kind::U16) {
            lo = 0, hi = 65535, type = "uint16_t";
        } else if (field.kind == Kind::I16) {
            lo = -32768, hi = 32767, type = "int16_t";
        } else if (field.kind == Kind::I32) {
            lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max(), type = "int";
        } else {
            lo = field.lo, hi = field.hi, type = "section length";
        }
        if (!parseInteger(text, &v, &why)) {
            return fail(node, what + ": " + why + " (" + type + " " + range(lo, hi) + ")");
        }
        // The range is tested on the wide value, before the cast: 70000 for a uint16_t is refused
        // here and would otherwise be stored as 4464.
        if (v < lo || v > hi) {
            return fail(node, what + ": does not fit " + type + " (" + range(lo, hi) + ")");
        }
        if (field.kind == Kind::U16) {
            *static_cast<uint16_t*>(field.target) = static_cast<uint16_t>(v);
        } else if (field.kind == Kind::I16) {
            *static_cast<int16_t*>(field.target) = static_cast<int16_t>(v);
        } else {
            *static_cast<int*>(field.target) = static_cast<int>(v);
        }
        return true;
    }
    case Kind::F32: {
        std::string t = trim(text);
        const char* p = t.c_str();
        // from_chars does not accept a leading plus sign, although the integer kinds do, so it is
        // skipped by hand.
        if (*p == '+') {
            p++;
        }
        const char* end = t.c_str() + t.size();
        float f = 0;
        auto [ptr, ec] = std::from_chars(p, end, f, std::chars_format::general);
        // Trailing characters are refused, so "50Hz" is not read as 50. A range error is let
        // through this test because it has its own message below, and f holds no usable result in
        // that case.
        if (p == end || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            return fail(node, what + ": is not a number (float)");
        }
        if (ec == std::errc::result_out_of_range) {
            return fail(node, what + ": does not fit float");
        }
        // from_chars also reads "inf" and "nan" without an error, so they have to be refused
        // separately.
        if (!std::isfinite(f)) {
            return fail(node, what + ": is not a finite number (float)");
        }
        *static_cast<float*>(field.target) = f;
        return true;
    }
    case Kind::Bool: {
        const std::string t = trim(text);
        if (t == "true" || t == "1") {
            *static_cast<bool*>(field.target) = true;
        } else if (t == "false" || t == "0") {
            *static_cast<bool*>(field.target) = false;
        } else {
            return fail(node, what + ": is not a switch (true, false, 1 or 0)");
        }
        return true;
    }
    // The text is stored as given, without trimming. Clearing all 8 bytes first supplies the
    // terminator: "abc" becomes three characters and five zeros.
    case Kind::Text8: {
        const size_t len = strlen(text);
        if (len > 7) {
            return fail(node, what + ": longer than 7 characters");
        }
        char* dst = static_cast<char*>(field.target);
        memset(dst, 0, 8);
        memcpy(dst, text, len);
        return true;
    }
    }
    return true;
}

// A node's address: required, and 0xFFFF is the node table's empty mark, so a
// node there would never be matched.
bool Reader::address(pugi::xml_node node, Field& field, uint16_t* addr, const char* kind)
{
    // Must run after attributes(), which sets seen and stores the number. Testing seen rather than
    // the value keeps address 0 usable, since a missing address would read as 0 as well.
    if (!field.seen) {
        return fail(
            node, "<" + quoteText(node.name()) + "> has no address attribute (required for every " + kind + ")");
    }
    if (*addr == kNone) {
        // Both 65535 and 0xFFFF end up here, so the text is taken from the file again to show it
        // as written.
        return fail(node,
            "<" + quoteText(node.name()) + "> attribute address=\"" + quoteText(node.attribute("address").value())
                + "\": 65535 (0xFFFF) marks an unused entry");
    }
    return true;
}

// A count the tree determines: set from the tree when not given, refused when
// given and different.
bool Reader::count(pugi::xml_node node, Field& field, uint16_t* cfgValue, int derived, const char* what)
{
    // The attribute is an optional cross-check: with three children found, 3 or no attribute
    // passes and 2 is refused. The comparison is made in int, before the derived value is
    // narrowed.
    if (field.seen && *cfgValue != derived) {
        return fail(node,
            "<" + quoteText(node.name()) + "> attribute " + field.name + "=\""
                + quoteText(node.attribute(field.name).value()) + "\": the file holds " + std::to_string(derived) + " "
                + what);
    }
    *cfgValue = static_cast<uint16_t>(derived);
    return true;
}

bool Reader::station(pugi::xml_node root)
{
    Field fields[] = {
        { "ptct", Kind::I32, &mData->ptct },
        { "vexa_mode", Kind::U16, &mData->vexa_mode },
        { "vexa_type", Kind::U16, &mData->vexa_type },
        { "fpu_signal_mask", Kind::U16, &mData->fpu_signal_mask },
    };
    // Runs before the children are visited, so a fault in the root's own attributes is reported
    // first.
    if (!attributes(root, fields)) {
        return false;
    }
    pugi::xml_node ccsNode;
    pugi::xml_node simNode;
    // <ccs> may stand before, between or after the <pcc> elements. For that reason nothing in this
    // loop compares settings with the tree; it waits until the loop is done.
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, root)) {
                return false;
            }
            continue;
        }
        const char* name = child.name();
        if (strcmp(name, "ccs") == 0) {
            if (ccsNode) {
                return fail(child,
                    "second <ccs> element: the station settings were given at line " + std::to_string(line(ccsNode)));
            }
            ccsNode = child;
            if (!ccs(child)) {
                return false;
            }
        } else if (strcmp(name, "pcc") == 0) {
            if (!pcc(child)) {
                return false;
            }
        } else if (strcmp(name, "simulation") == 0) {
            // The simulated co-processor's own section: not station settings.
            if (simNode) {
                return fail(
                    child, "second <simulation> element: the first is at line " + std::to_string(line(simNode)));
            }
            // Remembered so that a second one can be refused with the line of the first. The
            // contents are not looked at here.
            simNode = child;
        } else {
            return fail(child, "unknown element <" + quoteText(name) + "> inside <station>");
        }
    }

    // Station-level counts, once every node has been read: derived from the
    // tree, or checked against it when given.
    sCCSConfig& c = mData->cfg;
    // The Field table of ccs() is gone by now, so the XML node is asked whether the attribute was
    // there. Without a <ccs> element all three are false and the counts are simply set.
    const bool eauGiven = ccsNode && ccsNode.attribute("eau_number");
    const bool ccuGiven = ccsNode && ccsNode.attribute("ccu_number");
    const bool pcsGiven = ccsNode && ccsNode.attribute("pcs_number");
    if (eauGiven && c.eau_number != mData->eauIndex) {
        return fail(ccsNode,
            "<ccs> attribute eau_number=\"" + quoteText(ccsNode.attribute("eau_number").value()) + "\": the file holds "
                + std::to_string(mData->eauIndex) + " EAUs");
    }
    if (ccuGiven && c.ccu_number != mData->ccuIndex) {
        return fail(ccsNode,
            "<ccs> attribute ccu_number=\"" + quoteText(ccsNode.attribute("ccu_number").value()) + "\": the file holds "
                + std::to_string(mData->ccuIndex) + " CCUs");
    }
    if (pcsGiven && c.pcs_number != mPcsTotal) {
        return fail(ccsNode,
            "<ccs> attribute pcs_number=\"" + quoteText(ccsNode.attribute("pcs_number").value()) + "\": the file holds "
                + std::to_string(mPcsTotal) + " PCSs");
    }
    // Written whether given or not. This is what fills the counts when the attributes, or the
    // whole <ccs> element, are absent.
    c.eau_number = mData->eauIndex;
    c.ccu_number = mData->ccuIndex;
    c.pcs_number = static_cast<uint16_t>(mPcsTotal);

    // The PT/CT figure defaults to the product of the two ratios.
    if (!given(fields, "ptct")) {
        // Multiplied in long long because two 16-bit ratios can exceed int: 65535 x 65535 is
        // 4294836225, above 2147483647. Ratios of 1000 and 100 give 100000. A ratio that was left
        // out is 0 from the cleared record and makes the product 0.
        const long long product = static_cast<long long>(c.pt_signal_ratio) * c.ct_signal_ratio;
        if (product > std::numeric_limits<int>::max()) {
            return fail(ccsNode,
                "<ccs> pt_signal_ratio x ct_signal_ratio = " + std::to_string(product)
                    + " does not fit ptct (int); give ptct on <station>");
        }
        mData->ptct = static_cast<int>(product);
    }
    return true;
}

// Stores the station settings and reads each nested block at most once. The three counts are
// stored as given; station() compares them with the tree later. Settings that are left out stay
// zero.
bool Reader::ccs(pugi::xml_node node)
{
    sCCSConfig& c = mData->cfg;
    Field fields[] = {
        { "ct_signal_ratio", Kind::U16, &c.ct_signal_ratio },
        { "pt_signal_ratio", Kind::U16, &c.pt_signal_ratio },
        { "rated_active_power", Kind::U16, &c.rated_active_power },
        { "rated_reactive_power", Kind::U16, &c.rated_reactive_power },
        { "pcs_rated_active_power", Kind::U16, &c.pcs_rated_active_power },
        { "pcs_rated_reactive_power", Kind::U16, &c.pcs_rated_reactive_power },
        { "bms_info_source", Kind::Text8, c.bms_info_source },
        { "ffr_bind_eau", Kind::U16, &c.ffr_bind_eau },
        { "eau_number", Kind::U16, &c.eau_number },
        { "ccu_number", Kind::U16, &c.ccu_number },
        { "pcs_number", Kind::U16, &c.pcs_number },
        { "vexa_number", Kind::U16, &c.vexa_number },
        { "fvr_pcc_number", Kind::U16, &c.fvr_pcc_number },
    };
    if (!attributes(node, fields)) {
        return false;
    }
    // blocks and names share one index, so blocks[1] is the <ffr> element. A new block needs an
    // entry in names, the larger size in both arrays and in the loop, and a branch in ccsBlock().
    pugi::xml_node blocks[5];
    static const char* const names[5] = { "signal", "ffr", "fvr", "fpu", "ip" };
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, node)) {
                return false;
            }
            continue;
        }
        int which = -1;
        for (int i = 0; i < 5; i++) {
            if (strcmp(child.name(), names[i]) == 0) {
                which = i;
            }
        }
        if (which < 0) {
            return fail(child, "unknown element <" + quoteText(child.name()) + "> inside <ccs>");
        }
        if (blocks[which]) {
            return fail(child,
                "second <" + std::string(names[which]) + "> element: the first is at line "
                    + std::to_string(line(blocks[which])));
        }
        // An empty handle tests false, so storing the child marks the block as seen and also keeps
        // its line for the message about a second one.
        blocks[which] = child;
        if (!ccsBlock(child)) {
            return false;
        }
    }
    return true;
}

// Picks the Field table by element name. It relies on ccs() having refused unknown names: whatever
// matches none of the tests is read as <ip>, so a branch for a new block must come before that
// final part.
bool Reader::ccsBlock(pugi::xml_node node)
{
    sCCSConfig& c = mData->cfg;
    const char* name = node.name();
    if (strcmp(name, "signal") == 0) {
        sBindSignal& s = c.signal;
        Field fields[] = {
            { "remote_local_switch_related_di_address", Kind::U16, &s.remote_local_switch_related_di_address },
            { "ccs_enable_switch_related_di_address", Kind::U16, &s.ccs_enable_switch_related_di_address },
            { "ffr_enable_switch_related_di_address", Kind::U16, &s.ffr_enable_switch_related_di_address },
            { "fvr_enable_switch_related_di_address", Kind::U16, &s.fvr_enable_switch_related_di_address },
            { "fpu_enable_switch_related_di_address", Kind::U16, &s.fpu_enable_switch_related_di_address },
            { "fpu_start_signal_1_related_di_address", Kind::U16, &s.fpu_start_signal_1_related_di_address },
            { "fpu_start_signal_2_related_di_address", Kind::U16, &s.fpu_start_signal_2_related_di_address },
        };
        // Attributes are checked first and children second; the short circuit keeps a faulty block
        // to one message.
        return attributes(node, fields) && onlyAttributes(node);
    }
    if (strcmp(name, "ffr") == 0) {
        sFFRConfig& s = c.ffr;
        Field fields[] = {
            { "enable", Kind::Bool, &s.enable },
            { "rated_frequency", Kind::F32, &s.rated_frequency },
            { "frequency_frozen_zone", Kind::F32, &s.frequency_frozen_zone },
            { "power_regulate_ratio", Kind::F32, &s.power_regulate_ratio },
            { "power_limit_ratio", Kind::F32, &s.power_limit_ratio },
            { "frequency_return_difference", Kind::F32, &s.frequency_return_difference },
            { "hold_time", Kind::F32, &s.hold_time },
            { "frequency_offset_difference", Kind::U16, &s.frequency_offset_difference },
            { "simulate_timeout_time", Kind::U16, &s.simulate_timeout_time },
            { "wavetest_start_frequency", Kind::F32, &s.wavetest_start_frequency },
            { "wavetest_end_frequency", Kind::F32, &s.wavetest_end_frequency },
            { "wavetest_step_frequency", Kind::F32, &s.wavetest_step_frequency },
            { "wavetest_step_time", Kind::U16, &s.wavetest_step_time },
        };
        return attributes(node, fields) && onlyAttributes(node);
    }
    if (strcmp(name, "fvr") == 0) {
        sFVRConfig& s = c.fvr;
        Field fields[] = {
            { "enable", Kind::Bool, &s.enable },
            { "rated_voltage", Kind::U16, &s.rated_voltage },
            { "voltage_frozen_zone", Kind::U16, &s.voltage_frozen_zone },
            { "power_regulate_ratio", Kind::F32, &s.power_regulate_ratio },
            { "power_limit_ratio", Kind::F32, &s.power_limit_ratio },
            { "voltage_return_difference", Kind::U16, &s.voltage_return_difference },
            { "hold_time", Kind::U16, &s.hold_time },
            { "simulate_timeout_time", Kind::U16, &s.simulate_timeout_time },
            { "wavetest_start_voltage", Kind::U16, &s.wavetest_start_voltage },
            { "wavetest_end_voltage", Kind::U16, &s.wavetest_end_voltage },
            { "wavetest_step_voltage", Kind::U16, &s.wavetest_step_voltage },
            { "wavetest_step_time", Kind::U16, &s.wavetest_step_time },
        };
        return attributes(node, fields) && onlyAttributes(node);
    }
    if (strcmp(name, "fpu") == 0) {
        sFPUConfig& s = c.fpu;
        Field fields[] = {
            { "enable", Kind::Bool, &s.enable },
            { "start_signal_mode", Kind::U16, &s.start_signal_mode },
            { "hold_time", Kind::U16, &s.hold_time },
        };
        return attributes(node, fields) && onlyAttributes(node);
    }
    sIPConfig& s = c.ip;
    Field fields[] = {
        { "vexa0_a_ip_address", Kind::U16, &s.vexa0_a_ip_address },
        { "vexa0_b_ip_address", Kind::U16, &s.vexa0_b_ip_address },
        { "vexa0_a_104_port", Kind::U16, &s.vexa0_a_104_port },
        { "vexa0_a_modbus_port", Kind::U16, &s.vexa0_a_modbus_port },
        { "vexa0_b_104_port", Kind::U16, &s.vexa0_b_104_port },
        { "vexa0_b_modbus_port", Kind::U16, &s.vexa0_b_modbus_port },
        { "vexa1_a_ip_address", Kind::U16, &s.vexa1_a_ip_address },
        { "vexa1_b_ip_address", Kind::U16, &s.vexa1_b_ip_address },
        { "vexa1_a_104_port", Kind::U16, &s.vexa1_a_104_port },
        { "vexa1_a_modbus_port", Kind::U16, &s.vexa1_a_modbus_port },
        { "vexa1_b_104_port", Kind::U16, &s.vexa1_b_104_port },
        { "vexa1_b_modbus_port", Kind::U16, &s.vexa1_b_modbus_port },
    };
    return attributes(node, fields) && onlyAttributes(node);
}

// Reads one PCC and everything below it. The record is entered in the table and linked before its
// children are read, because eau() appends to its list; its counts can be settled only after they
// return.
bool Reader::pcc(pugi::xml_node node)
{
    const int index = mData->pccIndex;
    // Tested before the index is used, since nodes->pcc and the per-PCC arrays in the reader have
    // just ECAT_PCC_MAX entries.
    if (index >= ECAT_PCC_MAX) {
        return fail(node,
            "<pcc> address=\"" + quoteText(node.attribute("address").value()) + "\": more than "
                + std::to_string(ECAT_PCC_MAX) + " PCCs (the station table holds " + std::to_string(ECAT_PCC_MAX)
                + ")");
    }
    sPCC* p = &mNodes->pcc[index];
    sPCCConfig& c = p->cfg;
    Field fields[] = {
        { "address", Kind::U16, &c.address },
        { "eau_number", Kind::U16, &c.eau_number },
        { "ccu_number", Kind::U16, &c.ccu_number },
        { "pcs_number", Kind::U16, &c.pcs_number },
        { "bind_eau", Kind::U16, &c.bind_eau },
        { "rated_active_power", Kind::I16, &c.rated_active_power },
        { "rated_reactive_power", Kind::I16, &c.rated_reactive_power },
        { "fvr_power_regulate_ratio", Kind::F32, &c.fvr_power_regulate_ratio },
        { "pcc_mode", Kind::U16, &mData->pcc_mode[index] },
    };
    // fields[0] has to remain the address entry, and the count() calls at the end depend on
    // positions 1 to 3 in the same way. Reordering the table means changing these indexes.
    if (!attributes(node, fields) || !address(node, fields[0], &c.address, "PCC")) {
        return false;
    }
    // The index has not been raised yet, so the loop covers the PCCs already accepted and never
    // compares the new one with itself.
    for (int i = 0; i < index; i++) {
        if (mNodes->pcc[i].cfg.address == c.address) {
            return fail(node,
                "<pcc> address=\"" + quoteText(node.attribute("address").value())
                    + "\": PCC address already used by the PCC at line " + std::to_string(mPccLine[i]));
        }
    }
    mPccLine[index] = line(node);
    mData->pccArray[index] = p;
    mData->pccIndex = static_cast<uint16_t>(index + 1);
    // next needs no assignment for the new tail: the records start out zeroed, so it is already
    // null.
    p->prev = mLastPcc;
    if (mLastPcc != nullptr) {
        mLastPcc->next = p;
    } else {
        mData->pccHead = p;
    }
    mLastPcc = p;

    // The indexes run over the whole station, so the part of this PCC is a difference. With 2 EAUs
    // read before it and 5 after it, it holds 3.
    const int eauBefore = mData->eauIndex;
    const int ccuBefore = mData->ccuIndex;
    const int pcsBefore = mPcsTotal;
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, node)) {
                return false;
            }
            continue;
        }
        if (strcmp(child.name(), "eau") != 0) {
            return fail(child, "unknown element <" + quoteText(child.name()) + "> inside <pcc>");
        }
        if (!eau(child, p)) {
            return false;
        }
    }
    return count(node, fields[1], &c.eau_number, mData->eauIndex - eauBefore, "EAUs under this PCC")
        && count(node, fields[2], &c.ccu_number, mData->ccuIndex - ccuBefore, "CCUs under this PCC")
        && count(node, fields[3], &c.pcs_number, mPcsTotal - pcsBefore, "PCSs under this PCC");
}

// Reads one EAU, appends it to the list of its PCC and hands its CCUs a slot number each. The
// number of CCUs is limited twice: here by the id tables of one EAU, and in ccu() by the station
// table.
bool Reader::eau(pugi::xml_node node, sPCC* parent)
{
    const int index = mData->eauIndex;
    if (index >= ECAT_EAU_MAX) {
        return fail(node,
            "<eau> address=\"" + quoteText(node.attribute("address").value()) + "\": more than "
                + std::to_string(ECAT_EAU_MAX) + " EAUs (the station table holds " + std::to_string(ECAT_EAU_MAX)
                + ")");
    }
    sEAU* e = &mNodes->eau[index];
    sEAUConfig& c = e->cfg;
    // Defaults set before attributes() runs: a length that is not given means the whole section.
    // The file can shorten a section but not exceed the size of its record.
    e->aoLength = kEauAoSize;
    e->aiLength = kEauAiSize;
    Field fields[] = {
        { "address", Kind::U16, &c.address },
        { "rated_active_power", Kind::U16, &c.rated_active_power },
        { "rated_reactive_power", Kind::U16, &c.rated_reactive_power },
        { "ccu_number", Kind::U16, &c.ccu_number },
        { "pcs_number", Kind::U16, &c.pcs_number },
        { "aoLength", Kind::Length, &e->aoLength, 0, kEauAoSize },
        { "aiLength", Kind::Length, &e->aiLength, 0, kEauAiSize },
    };
    if (!attributes(node, fields) || !address(node, fields[0], &c.address, "EAU")) {
        return false;
    }
    for (int i = 0; i < index; i++) {
        // Compares against EAUs under every PCC, since the array spans the station. It reads the
        // address field of the record, not cfg.address, so the copy below must be made for each
        // accepted EAU.
        if (mNodes->eau[i].address == c.address) {
            return fail(node,
                "<eau> address=\"" + quoteText(node.attribute("address").value())
                    + "\": bus address already used by the EAU at line " + std::to_string(mEauLine[i]));
        }
    }
    e->address = c.address; // the registry's key
    // Slots that stay unused must read 0xFFFF, because the zeroed record would show them as
    // address 0, which is a valid one. Done before the children, as ccu() fills entries in both
    // tables.
    for (uint16_t& id : e->ccu_id_table) {
        id = kNone;
    }
    for (uint16_t& id : e->pcs_id_table) {
        id = kNone;
    }
    mEauLine[index] = line(node);
    mData->eauArray[index] = e;
    mData->eauIndex = static_cast<uint16_t>(index + 1);

    // Behind the last EAU of its PCC.
    sEAU* last = parent->eauHead;
    // Walks to the tail of this PCC's own list, so file order is kept. eauArray cannot supply the
    // tail directly, because its last entry may belong to another PCC.
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    e->prev = last;
    if (last != nullptr) {
        last->next = e;
    } else {
        parent->eauHead = e;
    }

    const int pcsBefore = mPcsTotal;
    int slot = 0;
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, node)) {
                return false;
            }
            continue;
        }
        if (strcmp(child.name(), "ccu") != 0) {
            return fail(child, "unknown element <" + quoteText(child.name()) + "> inside <eau>");
        }
        // Checked before the call, because ccu() uses slot as an index into the parent's tables
        // without testing it.
        if (slot >= kEauCcuMax) {
            return fail(child,
                "<ccu> address=\"" + quoteText(child.attribute("address").value()) + "\": more than "
                    + std::to_string(kEauCcuMax) + " CCUs under one EAU (its id tables hold "
                    + std::to_string(kEauCcuMax) + ")");
        }
        if (!ccu(child, e, slot)) {
            return false;
        }
        slot++;
    }
    // slot was raised once for each CCU read, so after the loop it is their number. The PCS count
    // is a difference of station totals instead, because the PCSs sit one level deeper.
    return count(node, fields[3], &c.ccu_number, slot, "CCUs under this EAU")
        && count(node, fields[4], &c.pcs_number, mPcsTotal - pcsBefore, "PCSs under this EAU");
}

// Reads one CCU and its PCS entries. A PCS has no record of its own: its address and enable value
// live in the CCU's cfg, and the address is entered a second time in the parent EAU's table.
bool Reader::ccu(pugi::xml_node node, sEAU* parent, int slot)
{
    const int index = mData->ccuIndex;
    if (index >= ECAT_CCU_MAX) {
        return fail(node,
            "<ccu> address=\"" + quoteText(node.attribute("address").value()) + "\": more than "
                + std::to_string(ECAT_CCU_MAX) + " CCUs (the station table holds " + std::to_string(ECAT_CCU_MAX)
                + ")");
    }
    sCCU* u = &mNodes->ccu[index];
    sCCUConfig& c = u->cfg;
    u->aoLength = kCcuAoSize;
    u->aiLength = kCcuAiSize;
    Field fields[] = {
        { "address", Kind::U16, &c.address },
        { "aoLength", Kind::Length, &u->aoLength, 0, kCcuAoSize },
        { "aiLength", Kind::Length, &u->aiLength, 0, kCcuAiSize },
    };
    if (!attributes(node, fields) || !address(node, fields[0], &c.address, "CCU")) {
        return false;
    }
    // Looks at CCU addresses alone, over the whole station. A CCU may have the same number as a
    // PCC or an EAU without being refused.
    for (int i = 0; i < index; i++) {
        if (mNodes->ccu[i].cfg.address == c.address) {
            return fail(node,
                "<ccu> address=\"" + quoteText(node.attribute("address").value())
                    + "\": bus address already used by the CCU at line " + std::to_string(mCcuLine[i]));
        }
    }
    // Marks every slot unused and disabled before the children claim theirs, so a CCU with two
    // PCSs keeps 0xFFFF in the remaining slots.
    for (int i = 0; i < CCU_PCS_NUMBER; i++) {
        c.pcs_address[i] = kNone;
        c.pcs_enable[i] = 0;
    }
    mCcuLine[index] = line(node);
    mData->ccuArray[index] = u;
    mData->ccuIndex = static_cast<uint16_t>(index + 1);

    // Slot 0 is the parent's first CCU and becomes the head. For later slots the head therefore
    // exists, and the walk can start without a null test.
    if (slot == 0) {
        parent->ccu_head = u;
    } else {
        sCCU* last = parent->ccu_head;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = u;
        u->prev = last;
    }
    parent->ccu_id_table[slot] = c.address;

    int pcsSlot = 0;
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            if (!noText(child, node)) {
                return false;
            }
            continue;
        }
        if (strcmp(child.name(), "pcs") != 0) {
            return fail(child, "unknown element <" + quoteText(child.name()) + "> inside <ccu>");
        }
        if (pcsSlot >= CCU_PCS_NUMBER) {
            return fail(child,
                "<pcs> address=\"" + quoteText(child.attribute("address").value()) + "\": more than "
                    + std::to_string(CCU_PCS_NUMBER) + " PCS in one CCU");
        }
        if (!pcs(child, u, pcsSlot)) {
            return false;
        }
        // Each CCU owns a fixed group of entries, even when it has fewer PCSs. With four per CCU,
        // the second PCS of the third CCU goes to 2 * 4 + 1 = 9. The address is read back from
        // cfg, so pcs() must have succeeded first.
        parent->pcs_id_table[slot * CCU_PCS_NUMBER + pcsSlot] = c.pcs_address[pcsSlot];
        pcsSlot++;
        mPcsTotal++;
    }
    return true;
}

bool Reader::pcs(pugi::xml_node node, sCCU* parent, int slot)
{
    // Locals rather than record fields, so the parent's slot is written only after the address and
    // the absence of children have been checked.
    uint16_t address_value = 0;
    uint16_t enable = 1; // a PCS that is listed is in service unless said otherwise
    Field fields[] = {
        { "address", Kind::U16, &address_value },
        { "enable", Kind::U16, &enable },
    };
    if (!attributes(node, fields) || !address(node, fields[0], &address_value, "PCS") || !onlyAttributes(node)) {
        return false;
    }
    parent->cfg.pcs_address[slot] = address_value;
    parent->cfg.pcs_enable[slot] = enable;
    return true;
}

// gSysConfig mirrors the accepted file for a host that reads it: the station
// settings, the first 16 EAU settings, the first 3 PCC settings, and the
// settings of the first CCU (it holds a single CCU record).
void mirror(const sECatData& d)
{
    // Cleared first, so a smaller station leaves no entries of a larger one loaded before it.
    memset(&gSysConfig, 0, sizeof gSysConfig);
    gSysConfig.ccs = d.cfg;
    // Bounded by the nodes loaded as well as by the room in gSysConfig; nodes beyond that remain
    // reachable through the station record alone.
    for (int i = 0; i < d.eauIndex && i < 16; i++) {
        gSysConfig.eau[i] = d.eauArray[i]->cfg;
    }
    for (int i = 0; i < d.pccIndex && i < 3; i++) {
        gSysConfig.pcc[i] = d.pccArray[i]->cfg;
    }
    if (d.ccuIndex > 0) {
        gSysConfig.ccu = d.ccuArray[0]->cfg;
    }
}

// A record with nothing loaded: zero everywhere, an empty node table.
void clear(sECatData* d)
{
    memset(d, 0, sizeof *d);
    // The node table needs a pass of its own after the memset, because its empty mark is
    // NODE_ADDRESS_EMPTY in all three members.
    for (NetNode& n : d->netNode) {
        n.nodeAddress = NODE_ADDRESS_EMPTY;
        n.nodeType = NODE_ADDRESS_EMPTY;
        n.nodeStatus = NODE_ADDRESS_EMPTY;
    }
}

} // namespace

int parse_xml(const char* xml, sECatData* data)
{
    // Nothing has been touched at this point: without a record to fill, gSysConfig keeps what it
    // held.
    if (data == nullptr) {
        fprintf(stderr, "%s: error: no station record to fill\n",
            xml != nullptr ? quoteText(xml, strlen(xml), SIZE_MAX).c_str() : "parse_xml");
        return -1;
    }
    if (xml == nullptr) {
        // A null path counts as a failed load, so an earlier station in the caller's record and in
        // gSysConfig is dropped here too.
        clear(data);
        memset(&gSysConfig, 0, sizeof gSysConfig);
        fprintf(stderr, "parse_xml: error: no station file given (null path)\n");
        return -1;
    }

    sECatData scratch;
    // The indexes, the list head and the settings must start at zero, since the reader counts up
    // from them and takes absent settings as they are.
    clear(&scratch);
    Station* nodes = new Station(); // value-initialised: every record zero
    Reader reader(xml, &scratch, nodes);
    if (!reader.read()) {
        delete nodes; // never published
        // The caller's record is cleared even if it held a good station before. The node records
        // of that station are not released, so pointers a host took from it stay usable.
        clear(data);
        memset(&gSysConfig, 0, sizeof gSysConfig);
        return -1;
    }
    // Puts the new records at the front of the chain, which takes over their ownership. From here
    // on they must not be deleted, as the record copied out below points into them.
    nodes->older = gLoaded;
    gLoaded = nodes;
    *data = scratch;
    // Comes after the copy because it reads the settings through the tables in the caller's
    // record.
    mirror(*data);
    return 1;
}
