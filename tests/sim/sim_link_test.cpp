// vexa-link --simulate over a scripted grid: the frequency step of one PCC
// and a digital input reach the status document, the other PCC's grid stays
// where it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "program_kit.h"
#include "scratch.h"

using nlohmann::json;
using namespace progkit;

namespace {

// EAU para_address's frequency in the document, NaN when it has none.
double frequencyOf(const json& doc, int para_address)
{
    if (!doc.is_object() || !doc.contains("eau")) {
        return NAN;
    }
    for (const json& e : doc["eau"]) {
        if (e.value("address", -1) == para_address && e.contains("scaled")) {
            return e["scaled"].value("frequencyHz", NAN);
        }
    }
    return NAN;
}

bool hasBit(const json& doc, int para_address, const std::string& para_bit)
{
    for (const json& e : doc["eau"]) {
        if (e.value("address", -1) == para_address) {
            for (const json& b : e["status"]["bits"]) {
                if (b == para_bit) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

TEST(SimGridLink, FrequencyStepReachesTheStatusDocument)
{
    Scratch s("simgrid");
    std::string text = slurp(std::string(VEXA_SOURCE_DIR) + "/config/station.xml");
    const size_t end = text.rfind("</station>");
    ASSERT_NE(end, std::string::npos);
    // PCC 1 (EAUs 1, 2) steps from 50.000 to 49.800 Hz at 1 s of plant time
    // (cycle 500); PCC 2 (EAUs 3, 4) stays at 50.000 Hz; EAU 3's di_1 closes.
    text.insert(end,
        "  <simulation seed=\"3\" noise=\"0\">\n"
        "    <grid pcc=\"1\" swing=\"0\"><frequency at=\"1\" step=\"49.8\"/></grid>\n"
        "    <grid swing=\"0\"/>\n"
        "    <di eau=\"3\" input=\"1\" at=\"1\"/>\n"
        "  </simulation>\n");
    const std::string station = s.file("grid-station.xml", text);
    const std::string status = s.path("status.json");
    const pid_t pid = spawn({ VEXA_LINK_PROGRAM, "--simulate", "--cycles", "1200", "--summary", "0.05",
                                "--no-test-step", "--status", status, station },
        s.path("stdout"), s.path("stderr"));
    ASSERT_GT(pid, 0);

    // Documents as they come: 50.000 Hz first, then 49.800 Hz.
    bool before = false;
    bool after = false;
    eventually([&] {
        const json doc = json::parse(slurp(status), nullptr, false);
        const double hz = frequencyOf(doc, 1);
        before = before || std::fabs(hz - 50.0) < 1e-4;
        after = before && std::fabs(hz - 49.8) < 1e-4;
        return after;
    });
    const int exit = waitExit(pid);
    EXPECT_EQ(exit, 0) << slurp(s.path("stderr"));
    EXPECT_TRUE(before) << "no document before the step";
    EXPECT_TRUE(after) << "no document after the step";

    const json doc = json::parse(slurp(status), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << slurp(status);
    EXPECT_TRUE(doc.value("final", false));
    EXPECT_NEAR(frequencyOf(doc, 1), 49.8, 1e-4);
    EXPECT_NEAR(frequencyOf(doc, 2), 49.8, 1e-4);
    EXPECT_NEAR(frequencyOf(doc, 3), 50.0, 1e-4);
    EXPECT_NEAR(frequencyOf(doc, 4), 50.0, 1e-4);
    EXPECT_TRUE(hasBit(doc, 3, "di_1"));
    EXPECT_FALSE(hasBit(doc, 1, "di_1"));
}
