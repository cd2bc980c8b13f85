/*
 * Feeds station XML files to the reader and checks the record it fills or, for a refused file, the
 * message it prints and the record it clears. Most tests go through load(), which calls parse_xml
 * with standard error captured; two go through ECatMain::loadConfig to cover its result and its
 * lookups by address. expectTreeConsistent and expectCleared state what the record must look like
 * after a good and a failed load. Besides the caller's record, a load also writes the global
 * gSysConfig, which outlives each test, so tests read it only after a load of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/parsexml.h>

namespace {

// The directory comes from the build as a macro, so the tests find their files from whatever
// working directory they are started in.
std::string config(const char* name)
{
    return std::string(VEXA_CONFIG_DIR) + "/" + name;
}

std::string fixture(const char* name)
{
    return std::string(VEXA_FIXTURE_DIR) + "/" + name;
}

// Loads `path` into `data` and returns the reader's result; the reader's
// standard error goes to `err`.
int load(const std::string& path, sECatData* data, std::string* err)
{
    // googletest allows one open capture of standard error at a time, so load() must not be called
    // between a caller's own CaptureStderr and GetCapturedStderr.
    testing::internal::CaptureStderr();
    const int r = parse_xml(path.c_str(), data);
    *err = testing::internal::GetCapturedStderr();
    return r;
}

// Nothing of a load is left: zero counts, null tables and list head.
void expectCleared(const sECatData& d)
{
    EXPECT_EQ(d.pccIndex, 0);
    EXPECT_EQ(d.eauIndex, 0);
    EXPECT_EQ(d.ccuIndex, 0);
    EXPECT_EQ(d.pccHead, nullptr);
    // The loops run over the whole tables and not just up to the counts, which are zero by now, so
    // a pointer left behind in a high entry is found too.
    for (const sPCC* p : d.pccArray) {
        EXPECT_EQ(p, nullptr);
    }
    for (const sEAU* e : d.eauArray) {
        EXPECT_EQ(e, nullptr);
    }
    for (const sCCU* c : d.ccuArray) {
        EXPECT_EQ(c, nullptr);
    }
    // Two fields stand for the whole of cfg. station.xml sets them to 4 and 200, so after a load
    // of that file a forgotten clear shows here.
    EXPECT_EQ(d.cfg.eau_number, 0);
    EXPECT_EQ(d.cfg.ct_signal_ratio, 0);
}

// Walks the tree from pccHead and checks every list link against the tables:
// document order throughout, prev the mirror of next, id tables in step.
void expectTreeConsistent(const sECatData& d)
{
    // These three counters run on across the whole station, because the EAU and CCU tables are not
    // split by parent: the first EAU of the second PCC follows directly after the last EAU of the
    // first.
    int pccs = 0;
    int eaus = 0;
    int ccus = 0;
    const sPCC* prevPcc = nullptr;
    for (const sPCC* p = d.pccHead; p != nullptr; p = p->next) {
        // ASSERT and not EXPECT, here and in the inner loops: it stops the walk before the table
        // is read past its count, and it ends a list that loops back on itself. It leaves only
        // this function; the calling test goes on.
        ASSERT_LT(pccs, d.pccIndex);
        EXPECT_EQ(p, d.pccArray[pccs]);
        EXPECT_EQ(p->prev, prevPcc);
        prevPcc = p;
        pccs++;
        int eausHere = 0;
        int ccusHere = 0;
        int pcsHere = 0;
        const sEAU* prevEau = nullptr;
        for (const sEAU* e = p->eauHead; e != nullptr; e = e->next) {
            ASSERT_LT(eaus, d.eauIndex);
            EXPECT_EQ(e, d.eauArray[eaus]);
            EXPECT_EQ(e->prev, prevEau);
            EXPECT_EQ(e->address, e->cfg.address);
            prevEau = e;
            eaus++;
            eausHere++;
            // The slot is the CCU's position under its own EAU and starts again at 0 for each EAU,
            // while ccus keeps counting over the station.
            int slot = 0;
            int pcsOfEau = 0;
            const sCCU* prevCcu = nullptr;
            for (const sCCU* c = e->ccu_head; c != nullptr; c = c->next) {
                ASSERT_LT(ccus, d.ccuIndex);
                EXPECT_EQ(c, d.ccuArray[ccus]);
                EXPECT_EQ(c->prev, prevCcu);
                EXPECT_EQ(e->ccu_id_table[slot], c->cfg.address);
                // pcs_id_table is flat, with four entries for each CCU slot: slot 1 owns entries 4
                // to 7. An address of 0xFFFF is an unused entry and is not counted, so a CCU with
                // PCS 11 and 12 adds 2 to pcsOfEau.
                for (int k = 0; k < 4; k++) {
                    EXPECT_EQ(e->pcs_id_table[slot * 4 + k], c->cfg.pcs_address[k]);
                    pcsOfEau += c->cfg.pcs_address[k] != 0xFFFF;
                }
                prevCcu = c;
                ccus++;
                slot++;
            }
            // Slots behind the last CCU must hold the unused mark and not 0, as the table itself
            // carries no count.
            for (int s = slot; s < 8; s++) {
                EXPECT_EQ(e->ccu_id_table[s], 0xFFFF);
            }
            EXPECT_EQ(e->cfg.ccu_number, slot);
            EXPECT_EQ(e->cfg.pcs_number, pcsOfEau);
            ccusHere += slot;
            pcsHere += pcsOfEau;
        }
        // The totals of a PCC are the sums over its EAUs, so a CCU counted under the wrong parent
        // shows up here even when the station totals are right.
        EXPECT_EQ(p->cfg.eau_number, eausHere);
        EXPECT_EQ(p->cfg.ccu_number, ccusHere);
        EXPECT_EQ(p->cfg.pcs_number, pcsHere);
    }
    // The walk must have reached as many records as the tables hold. A record that is in a table
    // but not linked into the tree leaves its counter short.
    EXPECT_EQ(pccs, d.pccIndex);
    EXPECT_EQ(eaus, d.eauIndex);
    EXPECT_EQ(ccus, d.ccuIndex);
}

// googletest builds a new fixture object for each test, so data starts zeroed every time and
// nothing carries over from an earlier test through it.
struct StationFile : ::testing::Test {
    sECatData data {};
    std::string err;
};

} // namespace

TEST_F(StationFile, ExampleStationLoadsItsTreeAndSettings)
{
    // The load must succeed before anything below runs: after a refused file the table entries are
    // null and the checks would dereference them.
    ASSERT_EQ(load(config("station.xml"), &data, &err), 1) << err;
    EXPECT_EQ(err, "");

    EXPECT_EQ(data.pccIndex, 2);
    EXPECT_EQ(data.eauIndex, 4);
    EXPECT_EQ(data.ccuIndex, 8);
    expectTreeConsistent(data);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(data.eauArray[i]->address, i + 1);
        EXPECT_EQ(data.eauArray[i]->aoLength, 8);
        EXPECT_EQ(data.eauArray[i]->aiLength, 16);
    }
    for (int i = 0; i < 8; i++) {
        const sCCU* c = data.ccuArray[i];
        EXPECT_EQ(c->cfg.address, 101 + i);
        EXPECT_EQ(c->aoLength, 16);
        EXPECT_EQ(c->aiLength, 32);
        for (int k = 0; k < 4; k++) {
            // PCS addresses in this file follow from the CCU's: CCU 101 holds 1011 to 1014 and CCU
            // 108 holds 1081 to 1084. A PCS put under the wrong CCU or in the wrong place
            // therefore shows at once.
            EXPECT_EQ(c->cfg.pcs_address[k], (101 + i) * 10 + k + 1);
            EXPECT_EQ(c->cfg.pcs_enable[k], 1);
        }
    }
    // Two EAUs per PCC, two CCUs per EAU.
    EXPECT_EQ(data.pccArray[1]->eauHead, data.eauArray[2]);
    // A list ends at its parent: entry 1 is the last EAU of the first PCC, so its next is null
    // although the table goes on with entry 2.
    EXPECT_EQ(data.eauArray[1]->next, nullptr);
    // Three EAUs with two CCUs each come before the fourth one, so its first CCU is entry 6.
    EXPECT_EQ(data.eauArray[3]->ccu_head, data.ccuArray[6]);

    const sCCSConfig& c = data.cfg;
    EXPECT_EQ(c.ct_signal_ratio, 200);
    EXPECT_EQ(c.pt_signal_ratio, 100);
    EXPECT_EQ(data.ptct, 20000); // pt x ct when not given
    EXPECT_EQ(data.vexa_mode, 1);
    EXPECT_EQ(data.fpu_signal_mask, 3);
    EXPECT_STREQ(c.bms_info_source, "CCU");
    EXPECT_EQ(c.eau_number, 4);
    EXPECT_EQ(c.ccu_number, 8);
    // Eight CCUs with four PCS each give 32.
    EXPECT_EQ(c.pcs_number, 32);
    EXPECT_EQ(c.signal.fpu_start_signal_2_related_di_address, 7);
    EXPECT_TRUE(c.ffr.enable);
    EXPECT_FLOAT_EQ(c.ffr.rated_frequency, 50.0f);
    EXPECT_FLOAT_EQ(c.ffr.wavetest_step_frequency, 0.05f);
    EXPECT_EQ(c.fvr.rated_voltage, 10000);
    EXPECT_FALSE(c.fpu.enable);
    EXPECT_EQ(c.ip.vexa1_b_ip_address, 0x140C);
    EXPECT_EQ(c.ip.vexa0_a_104_port, 2404);
    EXPECT_EQ(data.pccArray[0]->cfg.rated_active_power, 4000);
    EXPECT_FLOAT_EQ(data.pccArray[0]->cfg.fvr_power_regulate_ratio, 0.5f);
    EXPECT_EQ(data.eauArray[0]->cfg.rated_active_power, 2000);

    // The node table starts empty.
    for (const NetNode& n : data.netNode) {
        EXPECT_EQ(n.nodeAddress, NODE_ADDRESS_EMPTY);
    }
    // gSysConfig mirrors the same file.
    EXPECT_EQ(gSysConfig.ccs.pt_signal_ratio, 100);
    EXPECT_EQ(gSysConfig.eau[3].address, 4);
    EXPECT_EQ(gSysConfig.pcc[1].address, 2);
    // gSysConfig has a single ccu record, unlike its indexed eau and pcc. With eight CCUs in the
    // file it is expected to hold the first one.
    EXPECT_EQ(gSysConfig.ccu.address, 101);
}

TEST_F(StationFile, FullStationFillsEveryTableAndTheRegistryFindsEachNode)
{
    ECatMain main;
    testing::internal::CaptureStderr();
    ASSERT_EQ(main.loadConfig(config("full-station.xml").c_str()), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    const sECatData& d = *main.getData();
    // This station sits exactly on the limits, so a bound that is off by one refuses it or drops
    // its last node. Its 64 CCUs carry four PCS each, which gives the 256 below.
    EXPECT_EQ(d.eauIndex, ECAT_EAU_MAX);
    EXPECT_EQ(d.ccuIndex, ECAT_CCU_MAX);
    EXPECT_EQ(d.cfg.pcs_number, 256);
    expectTreeConsistent(d);
    // Collects the address of each record found. Two table entries that share one record would
    // make the set smaller than the sum of both limits, which the lookups alone could miss.
    std::set<const void*> records;
    for (int i = 0; i < ECAT_EAU_MAX; i++) {
        EXPECT_EQ(main.getEAUByAddress(i + 1), d.eauArray[i]);
        records.insert(d.eauArray[i]);
    }
    for (int i = 0; i < ECAT_CCU_MAX; i++) {
        EXPECT_EQ(main.getCCUByAddress(101 + i), d.ccuArray[i]);
        records.insert(d.ccuArray[i]);
    }
    EXPECT_EQ(records.size(), size_t { ECAT_EAU_MAX + ECAT_CCU_MAX });
}

TEST_F(StationFile, OmittedSettingsTakeTheirDefaultsAndSimulationIsSkipped)
{
    ASSERT_EQ(load(fixture("defaults.xml"), &data, &err), 1) << err;
    ASSERT_EQ(data.eauIndex, 2);
    ASSERT_EQ(data.ccuIndex, 2);
    expectTreeConsistent(data);

    const sCCU* full = data.ccuArray[0];
    EXPECT_EQ(full->aoLength, 16);
    EXPECT_EQ(full->aiLength, 32);
    // Two PCS are present and the second one is disabled: enable 0 does not mean that the entry is
    // unused, only the address 0xFFFF does.
    const uint16_t wantAddr[4] = { 11, 12, 0xFFFF, 0xFFFF };
    const uint16_t wantEnable[4] = { 1, 0, 0, 0 };
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(full->cfg.pcs_address[k], wantAddr[k]) << k;
        EXPECT_EQ(full->cfg.pcs_enable[k], wantEnable[k]) << k;
    }
    EXPECT_EQ(data.ccuArray[1]->aoLength, 4);
    // A length of 0 is a valid value and stays 0; it is not replaced by the 32 that the first CCU
    // has.
    EXPECT_EQ(data.ccuArray[1]->aiLength, 0);
    EXPECT_EQ(data.eauArray[0]->aoLength, 8);
    EXPECT_EQ(data.eauArray[0]->aiLength, 16);
    EXPECT_EQ(data.eauArray[1]->aoLength, 0);
    EXPECT_EQ(data.eauArray[1]->aiLength, 14);
    EXPECT_EQ(data.eauArray[1]->ccu_head, nullptr);
    // Entries 0 to 3 belong to the first CCU and entry 4 opens the slot of the second, so these
    // three lines cover a used entry, a gap within a slot and a slot without PCS.
    EXPECT_EQ(data.eauArray[0]->pcs_id_table[1], 12);
    EXPECT_EQ(data.eauArray[0]->pcs_id_table[2], 0xFFFF);
    EXPECT_EQ(data.eauArray[0]->pcs_id_table[4], 0xFFFF); // CCU 102 has no PCS

    EXPECT_EQ(data.cfg.eau_number, 2);
    EXPECT_EQ(data.cfg.ccu_number, 2);
    // The disabled PCS counts as well, since the count goes by address and not by the enable
    // switch.
    EXPECT_EQ(data.cfg.pcs_number, 2);
    EXPECT_EQ(data.pccArray[0]->cfg.address, 7);
    EXPECT_EQ(data.ptct, 20000);
    EXPECT_EQ(data.vexa_mode, 0);
    EXPECT_FALSE(data.cfg.ffr.enable);
    EXPECT_EQ(data.cfg.bms_info_source[0], '\0');
}

TEST_F(StationFile, ReloadKeepsRecordsOfTheEarlierLoadIntact)
{
    ASSERT_EQ(load(config("station.xml"), &data, &err), 1) << err;
    // These pointers are read again after two more loads. The reader must neither free nor refill
    // the records of an earlier load, or code that still holds such a pointer would read dead or
    // foreign data.
    sCCU* first = data.ccuArray[0];
    sEAU* firstEau = data.eauArray[0];

    ASSERT_EQ(load(fixture("defaults.xml"), &data, &err), 1) << err;
    EXPECT_NE(data.ccuArray[0], first);
    EXPECT_EQ(first->cfg.address, 101);
    EXPECT_EQ(first->cfg.pcs_address[3], 1014);
    EXPECT_EQ(firstEau->ccu_head, first);

    // A refused load clears the tables of data but must leave the old records and the links
    // between them alone, as the reads through first below check.
    ASSERT_EQ(load(fixture("duplicate_ccu.xml"), &data, &err), -1);
    expectCleared(data);
    EXPECT_EQ(first->cfg.address, 101);
    EXPECT_EQ(first->next->cfg.address, 102);
}

// Every refused file: the message names the file and line, and shows the
// element and the offending value; the record is cleared even though it held a
// good load; the result is -1.
TEST_F(StationFile, BadInputIsRefusedWithFileLineElementAndValue)
{
    // The line is where the fixture has its fault, so inserting or removing lines in a fixture
    // means changing its entry here. The limit cases lie one step outside the range, such as
    // aoLength 9 for 0..8 or the 17th PCC, which pins the exact bound.
    struct Case {
        const char* file;
        int line;
        const char* fragment;
    } cases[] = {
        { "malformed.xml", 5, "malformed XML" },
        { "wrong_root.xml", 2, "top-level element is <plant>" },
        { "two_roots.xml", 3, "second top-level element <station>" },
        { "uint16_overflow.xml", 5, "<ccu> attribute address=\"70000\": does not fit uint16_t (0..65535)" },
        { "negative_unsigned.xml", 4, "<eau> attribute rated_active_power=\"-1\": does not fit uint16_t" },
        { "int16_overflow.xml", 3,
            "<pcc> attribute rated_active_power=\"40000\": does not fit int16_t (-32768..32767)" },
        { "int_overflow.xml", 2, "<station> attribute ptct=\"3000000000\": does not fit int" },
        { "ptct_default_overflow.xml", 3, "pt_signal_ratio x ct_signal_ratio = 2500000000 does not fit ptct" },
        { "junk_number.xml", 3, "<ccs> attribute ct_signal_ratio=\"12abc\": is not a number" },
        { "float_nan.xml", 4, "<ffr> attribute rated_frequency=\"nan\": is not a finite number" },
        { "float_junk.xml", 3, "<pcc> attribute fvr_power_regulate_ratio=\"0,5\": is not a number (float)" },
        { "bool_junk.xml", 4, "<fpu> attribute enable=\"yes\": is not a switch" },
        { "text_too_long.xml", 3, "<ccs> attribute bms_info_source=\"EMS-MASTER\": longer than 7 characters" },
        { "unknown_element.xml", 5, "unknown element <eua> inside <pcc>" },
        { "unknown_attribute.xml", 4, "<ffr> unknown attribute rated_frequncy=\"50.0\"" },
        { "duplicate_attribute.xml", 4, "<eau> attribute aoLength=\"4\" given twice" },
        { "stray_text.xml", 4, "unexpected text \"rated_active_power=2000\" in <eau>" },
        { "second_ccs.xml", 4, "second <ccs> element: the station settings were given at line 3" },
        { "second_simulation.xml", 4, "second <simulation> element" },
        { "missing_address.xml", 5, "<ccu> has no address attribute" },
        { "empty_address.xml", 4, "<eau> attribute address=\"0xFFFF\": 65535 (0xFFFF) marks an unused entry" },
        { "duplicate_pcc.xml", 4, "<pcc> address=\"1\": PCC address already used by the PCC at line 3" },
        { "duplicate_eau.xml", 7, "<eau> address=\"3\": bus address already used by the EAU at line 4" },
        { "duplicate_ccu.xml", 8, "<ccu> address=\"101\": bus address already used by the CCU at line 5" },
        { "eau_ao_length.xml", 4, "<eau> attribute aoLength=\"9\": does not fit section length (0..8)" },
        { "eau_ai_length.xml", 4, "<eau> attribute aiLength=\"-1\": does not fit section length (0..16)" },
        { "ccu_ao_length.xml", 5, "<ccu> attribute aoLength=\"17\": does not fit section length (0..16)" },
        { "ccu_ai_length.xml", 5, "<ccu> attribute aiLength=\"33\": does not fit section length (0..32)" },
        { "five_pcs.xml", 10, "<pcs> address=\"5\": more than 4 PCS in one CCU" },
        { "too_many_pccs.xml", 19, "<pcc> address=\"17\": more than 16 PCCs" },
        { "too_many_eaus.xml", 20, "<eau> address=\"17\": more than 16 EAUs" },
        { "too_many_ccus.xml", 85, "<ccu> address=\"165\": more than 64 CCUs" },
        { "nine_ccus_one_eau.xml", 13, "<ccu> address=\"109\": more than 8 CCUs under one EAU" },
        { "count_mismatch.xml", 3, "<ccs> attribute eau_number=\"3\": the file holds 2 EAUs" },
        { "pcc_count_mismatch.xml", 3, "<pcc> attribute ccu_number=\"2\": the file holds 1 CCUs under this PCC" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case starts from a good load. Without it the record would already be empty and
        // expectCleared would pass even if the reader cleared nothing.
        ASSERT_EQ(load(config("station.xml"), &data, &err), 1) << err;
        const std::string path = fixture(c.file);
        EXPECT_EQ(load(path, &data, &err), -1);
        // The path, the line and the word error are matched as one string, so a correct line
        // number elsewhere in the message does not satisfy the check.
        EXPECT_NE(err.find(path + ":" + std::to_string(c.line) + ": error: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
        // One newline means one message: the reader stops at the first fault and adds no follow-up
        // errors.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        expectCleared(data);
        // The load before put 100 here, so the 0 shows that a refusal clears the global copy along
        // with the caller's record.
        EXPECT_EQ(gSysConfig.ccs.pt_signal_ratio, 0);
    }
}

TEST_F(StationFile, UnreadableFileIsRefusedWithTheSystemReason)
{
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        { fixture("no-such-station.xml"), "No such file or directory" },
        { std::string(VEXA_FIXTURE_DIR), "station file is a directory, not a regular file" },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(config("station.xml"), &data, &err), 1) << err;
        EXPECT_EQ(load(c.path, &data, &err), -1);
        // No line number is expected here, because the refusal concerns the file as a whole and
        // not a place in it.
        EXPECT_NE(err.find(c.path + ": error: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        expectCleared(data);
    }

    ASSERT_EQ(load(config("station.xml"), &data, &err), 1) << err;
    testing::internal::CaptureStderr();
    // Called directly because load() takes a std::string, which cannot stand for a null path.
    EXPECT_EQ(parse_xml(nullptr, &data), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no station file given"), std::string::npos) << err;
    expectCleared(data);
}

// loadConfig passes the reader's verdict on: a refused file is not a loaded
// station, while a valid station without nodes is.
TEST(LoadConfig, ReportsWhatTheReaderDid)
{
    ECatMain main;
    // Gives the record a known start without relying on what the constructor leaves. Zeroing by
    // bytes is valid only while sECatData stays plain data, without members that need a
    // constructor.
    std::memset(&main.mData, 0, sizeof main.mData);
    testing::internal::CaptureStderr();
    EXPECT_EQ(main.loadConfig(fixture("five_pcs.xml").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    expectCleared(main.mData);

    testing::internal::CaptureStderr();
    EXPECT_EQ(main.loadConfig(fixture("empty_station.xml").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A station without nodes leaves the same empty record as a refused file. Only the return
    // value, 1 or -1, tells the two apart.
    expectCleared(main.mData);
    EXPECT_EQ(main.getEAUByAddress(1), nullptr);
    EXPECT_EQ(main.getCCUByAddress(101), nullptr);
}
