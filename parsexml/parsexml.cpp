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

#include "station_reader.h"

// Loads one station XML file into a caller's record and gives up at the first fault. parse_xml()
// prepares a cleared scratch record and a new Station, then a Reader walks down the document:
// station() calls ccs() and pcc(), pcc() calls eau(), eau() calls ccu(), and ccu() calls pcs().
// These methods describe their attributes in Field tables, which attributes() checks and stores
// through. Running indexes in the scratch record number the nodes across all parents. After
// success the Station joins the gLoaded chain, the scratch record is copied out and gSysConfig is
// refreshed.
sSysConfig gSysConfig;

using namespace station_reader;

namespace {

// Newest accepted file first. A plain pointer: nothing runs at process exit
// that could free records a still-running link cycle may touch.
Station* gLoaded = nullptr;

} // namespace

namespace station_reader {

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

} // namespace station_reader

namespace {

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
