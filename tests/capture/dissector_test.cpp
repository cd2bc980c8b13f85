// The Wireshark dissector, run through Debian's tshark over the capture with
// every fault kind: every frame decoded, none malformed, refused frames
// marked with their check, the display filters, and each node's fields in
// the data blocks equal to what the simulator sent.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sys/wait.h>

#include <sstream>

#include "capture_kit.h"

using namespace capkit;

namespace {

// Each test takes the run that faultRun() provides, starts tshark over its capture file through
// the helper below, and compares the printed text with the packets, counters and words the same
// run holds in memory. The helper hands back raw text and a wait status, and small parsers turn
// the text into rows, columns and counts. One test checks tab-separated columns frame by frame,
// one counts the frames that each display filter lets through, and one walks the XML tree of a
// single cycle down to the node fields.
const std::string kDissector = std::string(VEXA_SOURCE_DIR) + "/tools/wireshark/vexa_link.lua";

struct Output {
    // The wait status from pclose, not an exit code: 0 means a normal exit with 0. It stays -1
    // when the pipe cannot be opened, so a test's check for 0 fails then too.
    int status = -1;
    std::string out;
    std::string err;
};

// tshark over the fault capture with the dissector and the station file, a
// configuration folder of its own so that no personal setting counts.
Output tshark(const std::string& args)
{
    const FaultRun& run = faultRun();
    // popen gives one pipe only, so standard error goes to a file, emptied by each call; warnings
    // thus never mix with the rows being counted.
    const std::string errFile = run.scratch.path("tshark.err");
    // The shell reads this line: single quotes hold each path together, while `args` goes in bare
    // because it carries several options with quotes of their own.
    const std::string cmd = "WIRESHARK_CONFIG_DIR='" + run.scratch.dir + "' '" TSHARK_PROGRAM "' -n -r '" + run.file
        + "' -X lua_script:'" + kDissector + "' -o 'vexa.station:" + run.stationFile + "' " + args + " 2>'" + errFile
        + "'";
    Output o;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return o;
    }
    char buf[65536];
    size_t n;
    // Read to the end before pclose, since closing the pipe early would cut tshark's output short.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        o.out.append(buf, n);
    }
    o.status = pclose(p);
    // Opened only after pclose has waited for the command, when the error text is complete; if it
    // cannot be opened, `err` stays empty.
    FILE* e = fopen(errFile.c_str(), "r");
    while (e && (n = fread(buf, 1, sizeof buf, e)) > 0) {
        o.err.append(buf, n);
    }
    if (e) {
        fclose(e);
    }
    return o;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    // getline gives no part after a final separator, so it is added here: "a\t" gives "a" and "".
    // Without it a row whose last column is empty would come out one column short. An empty string
    // gives no parts.
    if (!s.empty() && s.back() == sep) {
        parts.push_back("");
    }
    return parts;
}

// What tshark says on standard error besides its warning about running as root.
std::string complaints(const std::string& err)
{
    std::string rest;
    for (const std::string& line : split(err, '\n')) {
        if (!line.empty() && line.find("Running as user") == std::string::npos) {
            rest += line + "\n";
        }
    }
    return rest;
}

size_t lines(const std::string& out)
{
    // Counts line ends rather than parts, because split() gives one extra empty part for output
    // that ends in a newline.
    size_t n = 0;
    for (char c : out) {
        n += c == '\n';
    }
    return n;
}

const char* checkName(uint8_t check)
{
    // Indexed by the check number of the capture; the words must match those in the dissector's
    // refusal message, which the first test searches for.
    static const char* names[] = { "head", "frame number", "heartbeat", "length", "CRC" };
    return check < 5 ? names[check] : "?";
}

} // namespace

TEST(Dissector, DecodesEveryFrameWithNoMalformedPacket)
{
    const FaultRun& run = faultRun();
    // With no packets the loop below would pass without checking anything.
    ASSERT_FALSE(run.capture.packets.empty());
    // The frames (the decoded-values records have their own test).
    const Output o = tshark(
        "-Y 'vexacap.direction != 2' -T fields -E separator=/t -E occurrence=a -E aggregator='|' "
        "-e frame.number -e frame.protocols -e vexacap.verdict -e vexacap.refused -e vexa.type -e vexa.crc.status "
        "-e _ws.malformed -e _ws.expert.message");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(complaints(o.err), "");
    const std::vector<std::string> rows = split(o.out, '\n');
    // Stops the test on a mismatch, because the loop indexes `rows` by packet.
    ASSERT_EQ(lines(o.out), run.capture.packets.size());
    for (size_t i = 0; i < run.capture.packets.size(); i++) {
        const Packet& p = run.capture.packets[i];
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + rows[i]);
        const std::vector<std::string> f = split(rows[i], '\t');
        // One column for each -e option, in that order; a field the frame lacks still leaves its
        // empty column, so the indexes below hold for every row.
        ASSERT_EQ(f.size(), 8u);
        // tshark numbers the records of the whole file, including those the filter drops, so the
        // packet's own number is compared and not i + 1.
        EXPECT_EQ(f[0], std::to_string(p.number));
        EXPECT_EQ(f[1], "vexacap:vexa");
        EXPECT_EQ(f[2], std::to_string(p.verdict));
        char type[8];
        snprintf(type, sizeof type, "0x%02x", p.frame[2]);
        EXPECT_EQ(f[4], type);
        EXPECT_EQ(f[6], "") << "malformed";
        const std::string& expert = f[7];
        EXPECT_EQ(expert.find("Lua Error"), std::string::npos);
        if (p.verdict == CAPTURE_REFUSED) {
            EXPECT_EQ(f[3], std::to_string(p.check));
            EXPECT_NE(expert.find(std::string("Refused by the controller: ") + checkName(p.check) + " check"),
                std::string::npos);
        } else {
            EXPECT_EQ(f[3], "");
        }
        if (p.verdict == CAPTURE_ACCEPTED) {
            EXPECT_EQ(f[5], "1") << "an accepted reply has a good CRC";
            EXPECT_EQ(expert.find("CRC error"), std::string::npos);
        }
        // Only a refusal by the CRC check settles the CRC column; a frame refused by another check
        // gets no expectation about it here.
        if (p.check == CAPTURE_CHECK_CRC) {
            EXPECT_EQ(f[5], "0");
            EXPECT_NE(expert.find("CRC error"), std::string::npos);
        }
        if (p.check == CAPTURE_CHECK_HEARTBEAT) {
            EXPECT_NE(expert.find("repeats that of the last accepted reply"), std::string::npos);
        }
    }
}

TEST(Dissector, DisplayFiltersSelectByVerdictTypeAndNode)
{
    const FaultRun& run = faultRun();
    uint64_t refused = 0, crc = 0, managementReplies = 0;
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            // Summed over every frame kind and check, as the bare filter `vexacap.refused` matches
            // any frame that has the field, whatever its value.
            refused += run.stats.rejected[k][c];
        }
        crc += run.stats.rejected[k][STAT_CRC];
    }
    for (const Packet& p : run.capture.packets) {
        // Counted by the type byte whatever the verdict, because the filter on 0x82 lets refused
        // replies through as well.
        managementReplies += p.direction == CAPTURE_FROM_PEER && p.frame[2] == 0x82;
    }
    const std::string last = std::to_string(run.lastCycle);
    // The last CCU of the full station: its AO sits in the second request
    // block, its AO readback and AI in two reply blocks, and it is listed in
    // the management reply.
    const uint16_t node = run.table.back();
    struct Case {
        std::string filter;
        uint64_t frames;
    } cases[] = {
        { "vexacap.refused", refused },
        { "vexacap.refused == 4", crc },
        { "vexacap.verdict == 2 && vexacap.exchange == 1",
            [&] {
                uint64_t n = 0;
                for (int c = 0; c < STAT_CHECKS; c++) {
                    n += run.stats.rejected[STAT_MANAGEMENT][c];
                }
                return n;
            }() },
        { "vexa.type == 0x82", managementReplies },
        { "vexacap.cycle == " + last + " && vexa.node.address == " + std::to_string(node), 4 },
        { "vexacap.cycle == " + last + " && vexa.type == 0x83", 4 },
        // What the engine decoded: every record read as one, the last part of
        // each cycle marked, the first cycle a key.
        { "vexacap.direction == 2 && vexacap.decoded.digest", run.capture.decoded.size() },
        { "vexacap.decoded.last == 1", run.lastCycle },
        { "vexacap.cycle == 1 && vexacap.decoded.key == 1", 1 },
    };
    for (const Case& k : cases) {
        const Output o = tshark("-Y '" + k.filter + "' -T fields -e frame.number");
        // A filter that tshark cannot compile ends with a non-zero status, so it is not mistaken
        // for one that matches no frame.
        ASSERT_EQ(o.status, 0) << k.filter << ": " << o.err;
        EXPECT_EQ(lines(o.out), k.frames) << k.filter;
    }
    // Guards against a run without faults, where the refusal filters would agree at 0 frames.
    ASSERT_GT(refused, 0u);
}

// The node fields the dissector shows in the last cycle (all of it accepted)
// against the simulator's words and node table, read from tshark's PDML.
TEST(Dissector, ShowsEachNodesFieldsAsTheSimulatorSentThem)
{
    const FaultRun& run = faultRun();
    const Output o = tshark("-Y 'vexacap.cycle == " + std::to_string(run.lastCycle) + "' -T pdml");
    ASSERT_EQ(o.status, 0) << o.err;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(o.out.c_str()));

    std::vector<uint16_t> table;
    std::map<uint16_t, std::map<std::string, long>> eau; // address -> field -> value
    std::map<uint16_t, std::map<std::string, long>> ccu; // address -> "pcs.field" -> value
    for (pugi::xml_node packet : doc.child("pdml").children("packet")) {
        // A packet without this layer gives a null node, which has no children and empty
        // attributes, so the loop below skips it.
        pugi::xml_node proto = packet.find_child_by_attribute("proto", "name", "vexa");
        const std::string type = proto.find_child_by_attribute("field", "name", "vexa.type").attribute("show").value();
        for (pugi::xml_node node : proto.children("field")) {
            if (std::string(node.attribute("name").value()) != "vexa.node") {
                continue;
            }
            const uint16_t address = static_cast<uint16_t>(
                node.find_child_by_attribute("field", "name", "vexa.node.address").attribute("show").as_int());
            if (type == "0x82") {
                // Kept in the order shown, since the comparison with the run's table is by
                // position as well as by value.
                table.push_back(address);
                continue;
            }
            const std::string section
                = node.find_child_by_attribute("field", "name", "vexa.data.section").attribute("show").value();
            // Requests and the AO readback in the replies also list nodes; only the AI section
            // holds the words compared below.
            if (type != "0x83" || section != "AI") {
                continue;
            }
            for (pugi::xml_node field : node.children("field")) {
                const std::string name = field.attribute("name").value();
                if (name.rfind("vexa.eau.", 0) == 0) {
                    // Base 0 accepts both decimal and 0x text, as the form depends on how the
                    // dissector displays the field.
                    eau[address][name] = std::stol(field.attribute("show").value(), nullptr, 0);
                } else if (name == "vexa.pcs") {
                    const std::string pcs = field.attribute("show").value();
                    for (pugi::xml_node v : field.children("field")) {
                        // The PCS index goes in front to keep the units of one CCU apart: index 2
                        // and its status give "2.vexa.pcs.status", the key rebuilt in the
                        // comparison.
                        ccu[address][pcs + "." + v.attribute("name").value()]
                            = std::stol(v.attribute("show").value(), nullptr, 0);
                    }
                }
            }
        }
    }
    EXPECT_EQ(table, run.table);
    // Checked before the lookups, because eau[address] adds an empty entry for an address that is
    // missing.
    ASSERT_EQ(eau.size(), run.eauWords.size());
    ASSERT_EQ(ccu.size(), run.ccuWords.size());
    for (const auto& [address, w] : run.eauWords) {
        SCOPED_TRACE("EAU " + std::to_string(address));
        const auto& got = eau[address];
        // at() throws for a field the dissector did not show, which fails the test; operator[]
        // would give 0 and could match a word that is 0.
        EXPECT_EQ(got.at("vexa.eau.active_power"), w.active_power);
        EXPECT_EQ(got.at("vexa.eau.reactive_power"), w.reactive_power);
        EXPECT_EQ(got.at("vexa.eau.frequency"), w.frequency);
        EXPECT_EQ(got.at("vexa.eau.transient_voltage"), w.transient_voltage);
        EXPECT_EQ(got.at("vexa.eau.effective_voltage_a"), w.effective_voltage_a);
        EXPECT_EQ(got.at("vexa.eau.effective_voltage_b"), w.effective_voltage_b);
        EXPECT_EQ(got.at("vexa.eau.effective_voltage_c"), w.effective_voltage_c);
        EXPECT_EQ(got.at("vexa.eau.status"), w.status.value);
    }
    for (const auto& [address, w] : run.ccuWords) {
        SCOPED_TRACE("CCU " + std::to_string(address));
        const auto& got = ccu[address];
        for (int k = 0; k < 4; k++) {
            const std::string pcs = std::to_string(k) + ".vexa.pcs.";
            EXPECT_EQ(got.at(pcs + "active_power"), w.pcs[k].active_power);
            EXPECT_EQ(got.at(pcs + "reactive_power"), w.pcs[k].reactive_power);
            EXPECT_EQ(got.at(pcs + "status"), w.pcs[k].status);
            EXPECT_EQ(got.at(pcs + "max_chargable_power"), w.pcs[k].max_chargable_power);
            EXPECT_EQ(got.at(pcs + "max_dischargable_power"), w.pcs[k].max_dischargable_power);
        }
    }
}
