// The frame diagnostics printout, as golden texts.
#include "link_kit.h"

namespace {

const std::string kOpen = "\n============================== Print Frame Information ==============================\n";
const std::string kEnd = "\n==============================  End  Frame Information ==============================\n";

std::string header(const char* type_line, const char* fields)
{
    return kOpen + type_line + fields + "----------Data Information is : \n";
}

struct Report : ::testing::Test {
    kit::Link link;
    Transmit& t = *link.t;

    void head(uint8_t type, uint8_t number, uint16_t heart, uint16_t length)
    {
        t.headInformation = {0x55, 0xAA, type, number, heart, length};
    }
    std::string print()
    {
        return kit::captured([&] { t.printRecvInformation(); });
    }
};

} // namespace

TEST_F(Report, ZeroHeaderAndForeignTypesHaveNoBody)
{
    EXPECT_EQ(print(), kit::emptyReport());
    head(0x42, 0x07, 65535, 9);
    EXPECT_EQ(print(), kOpen +
                           "----------Recv Head Number is : 0x55\t0xaa\n"
                           "----------Recv Frame Type is : 0x42\n"
                           "----------Recv Frame Number is : 0x07\n"
                           "----------Recv Another HeartBeat is : 65535\n"
                           "----------Recv Data Length is : 9\n"
                           "----------Data Information is : \n" +
                           kEnd);
}

TEST_F(Report, ControlBodyByMode)
{
    const char* line = "\n-------------------- Recv From 0x81 Control Frame --------------------\n";
    struct Case {
        int mode;
        const char* name;
    } cases[] = {{0, "ErrorRetain"}, {1, "DeviceReset"}, {2, "ECATReset"}, {3, "OtherRetain"}, {9, "OtherRetain"}};
    head(0x81, 0xFF, 513, 1);
    for (const Case& c : cases) {
        t.recvFromControlFrame.controlMode = static_cast<ControlMode>(c.mode);
        EXPECT_EQ(print(), header(line,
                                  "----------Recv Head Number is : 0x55\t0xaa\n"
                                  "----------Recv Frame Type is : 0x81\n"
                                  "----------Recv Frame Number is : 0xff\n"
                                  "----------Recv Another HeartBeat is : 513\n"
                                  "----------Recv Data Length is : 1\n") +
                               "          ----------Control Mode is : " + c.name + "\n" + line + kEnd);
    }
}

TEST_F(Report, ManagementBodyListsUsedEntriesInTableOrder)
{
    const char* line = "\n-------------------- Recv From 0x82 Manager Frame --------------------\n";
    head(0x82, 0xFF, 2, 24);
    t.manageFrame.nodeNumber = 3;
    t.manageFrame.aoLength = 40;
    t.manageFrame.aiLength = 80;
    t.manageFrame.netNode[0] = {0x0001, 0x0109, 0x0008};
    t.manageFrame.netNode[1] = {0xFFFF, 0x0000, 0x0000};
    t.manageFrame.netNode[2] = {0x0abc, 0x0000, 0xbeef};
    const std::string fields = "----------Recv Head Number is : 0x55\t0xaa\n"
                               "----------Recv Frame Type is : 0x82\n"
                               "----------Recv Frame Number is : 0xff\n"
                               "----------Recv Another HeartBeat is : 2\n"
                               "----------Recv Data Length is : 24\n";
    const std::string counts = "          ----------NetWork Node Number is : 3\n"
                               "          ----------NetWork AO Length is : 40\n"
                               "          ----------NetWork AI Length is : 80\n"
                               "          ----------NetWork Node Information : \n";
    EXPECT_EQ(print(), header(line, fields.c_str()) + counts +
                           "                    ----------Node Address is : 0x0001\n"
                           "                    ----------Node Type is : 0x0109\n"
                           "                    ----------Node Status is : 0x0008\n\n\n"
                           "                    ----------Node Address is : 0x0abc\n"
                           "                    ----------Node Type is : 0x0000\n"
                           "                    ----------Node Status is : 0xbeef\n\n\n" +
                           line + kEnd);
    for (NetNode& n : t.manageFrame.netNode) {
        n = {0xFFFF, 0xFFFF, 0xFFFF};
    }
    EXPECT_EQ(print(), header(line, fields.c_str()) + counts + line + kEnd);
}

TEST_F(Report, DataBodyShowsTheKnownRecords)
{
    const char* line = "\n-------------------- Recv From 0x83 Data Frame --------------------\n";
    const std::string fields = "----------Recv Head Number is : 0x55\t0xaa\n"
                               "----------Recv Frame Type is : 0x83\n"
                               "----------Recv Frame Number is : 0x00\n"
                               "----------Recv Another HeartBeat is : 7\n"
                               "----------Recv Data Length is : 1014\n";
    head(0x83, 0x00, 7, 1014);
    EXPECT_EQ(print(), header(line, fields.c_str()) + line + kEnd) << "no node known";

    sEAU* e = link.station.addEau(0x10);
    e->recvFromAo.rtc_ms_conut = 0x8000000000000001;
    e->recvFromAi = {-5, 6, 50000, 2, 3, 4, 65535, {0x0C01}};
    sCCU* c = link.station.addCcu(0x20);
    for (int j = 0; j < 4; j++) {
        c->recvFromAo.pcs[j] = {static_cast<int16_t>(-1 - j), static_cast<int16_t>(100 * j)};
        c->recvFromAi.pcs[j] = {-32768, 32767, 65535, 255, static_cast<uint8_t>(j)};
    }
    c->cfg.pcs_enable[2] = 0; // every PCS is printed all the same
    link.station.setTable({{0x10, NODE_TYPE_EAU, 0}, {0x11, NODE_TYPE_EAU, 0}, {0x10, 0x0001, 0}, {0xFFFF, NODE_TYPE_CCU, 0},
                           {0x20, NODE_TYPE_CCU, 0}});
    std::string body = "          ----------para_eau_node->recvFromAo.rtc_ms_conut : -9223372036854775807\n"
                       "          --------------------------------------------------------------------\n"
                       "          ----------para_eau_node->recvFromAi.active_power : -5\n"
                       "          ----------para_eau_node->recvFromAi.reactive_power : 6\n"
                       "          ----------para_eau_node->recvFromAi.frequency : 50000\n"
                       "          ----------para_eau_node->recvFromAi.transient_voltage : 2\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_a : 3\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_b : 4\n"
                       "          ----------para_eau_node->recvFromAi.effective_voltage_c : 65535\n"
                       "          ----------para_eau_node->recvFromAi.status : 0xc01\n\n\n";
    const char* settings[4][2] = {{"-1", "0"}, {"-2", "100"}, {"-3", "200"}, {"-4", "300"}};
    for (int j = 0; j < 4; j++) {
        const std::string p = std::to_string(j);
        body += "          ----------para_ccu_node->recvFromAo.pcs[" + p + "].active_power_settings : " + settings[j][0] +
                "\n"
                "          ----------para_ccu_node->recvFromAo.pcs[" + p + "].reactive_power_settings : " +
                settings[j][1] +
                "\n"
                "          --------------------------------------------------------------------\n"
                "          ----------para_ccu_node->recvFromAi.pcs[" + p + "].active_power : -32768\n"
                "          ----------para_ccu_node->recvFromAi.pcs[" + p + "].reactive_power : 32767\n"
                "          ----------para_ccu_node->recvFromAi.pcs[" + p + "].status : 65535\n"
                "          ----------para_ccu_node->recvFromAi.pcs[" + p + "].max_chargable_power : 255\n"
                "          ----------para_ccu_node->recvFromAi.pcs[" + p + "].max_dischargable_power : " + p + "\n\n\n";
    }
    EXPECT_EQ(print(), header(line, fields.c_str()) + body + line + kEnd);
}

TEST(ReportNoStation, DataBodyIsEmpty)
{
    kit::Link link(false);
    link.t->headInformation = {0x55, 0xAA, 0x83, 0xFF, 1, 1014};
    std::string out = kit::captured([&] { link.t->printRecvInformation(); });
    EXPECT_NE(out.find("----------Data Information is : \n\n-------------------- Recv From 0x83"), std::string::npos);
}
