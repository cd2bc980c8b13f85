// The station file's elements, each read into its records: the station
// and its settings (<ccs> and its blocks), then the node tree, <pcc>,
// <eau>, <ccu> and <pcs> (parsexml.cpp has the reader's machinery).
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <errno.h>
#include <limits>
#include <pugixml.hpp>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include <vexa/parsexml.h>
#include <vexa/stationfile.h>

#include "station_reader.h"

namespace station_reader {

// Reads the station's own attributes, then walks its children in file order, and settles the
// counts and the PT/CT figure only after the walk. Those last steps can't move up, because <ccs>
// and the <pcc> elements may come in either order. The first fault prints its message and ends the
// read, and the false travels up through the callers.
bool Reader::station(pugi::xml_node root)
{
    // Each row ties an attribute name to a kind and the address it fills. The address is untyped,
    // and value() casts it by the kind alone, so the kind must match the member's real type:
    // Kind::I32 on a uint16_t would overwrite its neighbour.
    Field fields[] = {
        { "ptct", Kind::I32, &mData->ptct },
        { "vexa_mode", Kind::U16, &mData->vexa_mode },
        { "vexa_type", Kind::U16, &mData->vexa_type },
        { "fpu_signal_mask", Kind::U16, &mData->fpu_signal_mask },
    };
    if (!attributes(root, fields)) {
        return false;
    }
    // A null handle means the element has not been seen yet. The handle is kept so that a
    // duplicate can be reported with the line of the first one.
    pugi::xml_node ccsNode;
    pugi::xml_node simNode;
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
            // Only the number of <simulation> elements is checked here; their attributes and
            // children are not looked at.
            simNode = child;
        } else {
            return fail(child, "unknown element <" + quoteText(name) + "> inside <station>");
        }
    }

    // Station-level counts, once every node has been read: derived from the
    // tree, or checked against it when given.
    sCCSConfig& c = mData->cfg;
    // Presence decides, not the value: eau_number="0" in a file with two EAUs is refused, while
    // leaving the attribute out yields 2. Without a <ccs> element all three are false and the
    // counts come from the tree alone.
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
    // mPcsTotal is the reader's own running total, raised by ccu() for each accepted PCS, since
    // the station record has no table of them to count.
    if (pcsGiven && c.pcs_number != mPcsTotal) {
        return fail(ccsNode,
            "<ccs> attribute pcs_number=\"" + quoteText(ccsNode.attribute("pcs_number").value()) + "\": the file holds "
                + std::to_string(mPcsTotal) + " PCSs");
    }
    // After the checks a given count equals the derived one, so storing the derived value is right
    // in both cases.
    c.eau_number = mData->eauIndex;
    c.ccu_number = mData->ccuIndex;
    c.pcs_number = static_cast<uint16_t>(mPcsTotal);

    // The PT/CT figure defaults to the product of the two ratios.
    if (!given(fields, "ptct")) {
        // The product is widened before multiplying, since two 16-bit ratios can reach 65535 x
        // 65535 = 4294836225, beyond the int limit of 2147483647. Ratios of 100 and 20 give 2000.
        // Without <ccs> both ratios are still zero, so the product is 0 and the message below,
        // which needs ccsNode, isn't reached.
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

// Fills the settings from the attributes, then hands each block to ccsBlock(). The blocks may come
// in any order and may be absent, but none may appear twice. The eau, ccu and pcs counts read here
// are provisional: station() compares them with the tree later and then overwrites them.
bool Reader::ccs(pugi::xml_node node)
{
    sCCSConfig& c = mData->cfg;
    // Text8 is given the array itself, and value() writes eight bytes there: up to seven
    // characters and zeros for the rest. The target must therefore be at least eight bytes long.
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
    // blocks and names share an index, so a block's first occurrence is found under the position
    // of its name. Adding a name means enlarging both arrays and the loop bound.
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
        // Remembered before the block is read, so a later element of the same name finds it and
        // can quote its line.
        blocks[which] = child;
        if (!ccsBlock(child)) {
            return false;
        }
    }
    return true;
}

// Chooses the attribute table by element name. Each branch reads the attributes first and then
// lets onlyAttributes() refuse child elements and stray text; the && stops at the first fault, so
// a block yields one message at most.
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
        return attributes(node, fields) && onlyAttributes(node);
    }
    if (strcmp(name, "ffr") == 0) {
        sFFRConfig& s = c.ffr;
        // value() has already refused infinities and NaN for the F32 rows, but it knows nothing of
        // what is sensible for a setting: a negative ratio or a zero frequency passes this reader.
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
        // The kinds follow this record's members, not the attribute names: hold_time and the
        // wavetest limits are uint16_t here but float in <ffr>. A fraction such as hold_time="0.5"
        // is therefore accepted there and refused here.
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
    // What is left must be <ip>, because ccs() lets no other name through. A new block name needs
    // its own branch above this point, or its attributes would be checked against the <ip> table.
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

// Checks the PCC, enters it in the station table and the list, and only then reads its EAUs, which
// hang themselves on it. Its own counts come last, as the growth of the station-wide totals while
// its children were read.
bool Reader::pcc(pugi::xml_node node)
{
    const int index = mData->pccIndex;
    // This must come before the index is used, since both the node storage and pcc_mode are
    // addressed with it below.
    if (index >= ECAT_PCC_MAX) {
        return fail(node,
            "<pcc> address=\"" + quoteText(node.attribute("address").value()) + "\": more than "
                + std::to_string(ECAT_PCC_MAX) + " PCCs (the station table holds " + std::to_string(ECAT_PCC_MAX)
                + ")");
    }
    // The record lives in the reader's node storage, and the station record only points to it, so
    // copying the station record later leaves these pointers valid.
    sPCC* p = &mNodes->pcc[index];
    sPCCConfig& c = p->cfg;
    // The first four rows are also used by position further down, for the address and the three
    // counts, so new rows belong after them. pcc_mode is the exception among the targets: it goes
    // into an array of the station record, not into the PCC's settings.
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
    // The attributes must be read first, because address() judges both whether the attribute was
    // seen and the value it stored.
    if (!attributes(node, fields) || !address(node, fields[0], &c.address, "PCC")) {
        return false;
    }
    // Compares with the earlier PCCs only; this one's own address is already in its record and
    // would match itself.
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
    // Appends to a doubly linked list in file order. mLastPcc saves walking the list; the first
    // PCC keeps a null prev and becomes the head.
    p->prev = mLastPcc;
    if (mLastPcc != nullptr) {
        mLastPcc->next = p;
    } else {
        mData->pccHead = p;
    }
    mLastPcc = p;

    // The totals run over the whole station, so this PCC's share is the difference. If two EAUs
    // existed before it and five exist afterwards, it has three.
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
    // count() stores the derived number when none was given and refuses a different one. The chain
    // stops at the first mismatch, so only one is reported.
    return count(node, fields[1], &c.eau_number, mData->eauIndex - eauBefore, "EAUs under this PCC")
        && count(node, fields[2], &c.ccu_number, mData->ccuIndex - ccuBefore, "CCUs under this PCC")
        && count(node, fields[3], &c.pcs_number, mPcsTotal - pcsBefore, "PCSs under this PCC");
}

// Works like pcc() one level down, with two positions in play: index is the EAU's place in the
// whole station, while slot counts the CCUs under this EAU.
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
    // The full sizes are set before the attributes are read, so an EAU that doesn't mention its
    // lengths gets whole sections. A given length may be from 0 up to that size, never more.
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
    // The search covers the EAUs of all PCCs read so far, so an address can't be reused under
    // another PCC either.
    for (int i = 0; i < index; i++) {
        if (mNodes->eau[i].address == c.address) {
            return fail(node,
                "<eau> address=\"" + quoteText(node.attribute("address").value())
                    + "\": bus address already used by the EAU at line " + std::to_string(mEauLine[i]));
        }
    }
    e->address = c.address; // the registry's key
    // Unused entries need a mark of their own, because zero is an address the reader accepts;
    // address() refuses kNone, so no real node can be mistaken for an empty entry.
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
    // Unlike the PCCs, the tail is found by walking, since each PCC has a list of its own. The
    // null test covers a PCC's first EAU, which then gets a null prev and becomes the head.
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
        // Refused before ccu() is called, because ccu() and its PCS loop write to this EAU's id
        // tables at the slot without checking it.
        if (slot >= kEauCcuMax) {
            return fail(child,
                "<ccu> address=\"" + quoteText(child.attribute("address").value()) + "\": more than "
                    + std::to_string(kEauCcuMax) + " CCUs under one EAU (its id tables hold "
                    + std::to_string(kEauCcuMax) + ")");
        }
        if (!ccu(child, e, slot)) {
            return false;
        }
        // Raised only for an accepted CCU; comments and blank text take no slot. After the loop it
        // is therefore also the number of CCUs, which the check below uses.
        slot++;
    }
    return count(node, fields[3], &c.ccu_number, slot, "CCUs under this EAU")
        && count(node, fields[4], &c.pcs_number, mPcsTotal - pcsBefore, "PCSs under this EAU");
}

// Takes index from the station-wide table and slot from the parent EAU. The caller must pass slots
// from 0 upwards without gaps and below kEauCcuMax, as the list linking and the id tables both
// depend on it.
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
    // Checked over the whole station, so two CCUs can't share an address even under different
    // EAUs.
    for (int i = 0; i < index; i++) {
        if (mNodes->ccu[i].cfg.address == c.address) {
            return fail(node,
                "<ccu> address=\"" + quoteText(node.attribute("address").value())
                    + "\": bus address already used by the CCU at line " + std::to_string(mCcuLine[i]));
        }
    }
    // All slots start as empty and off, and the PCS elements then fill them from the first one up.
    // A CCU with two PCS keeps kNone and 0 in the slots after them.
    for (int i = 0; i < CCU_PCS_NUMBER; i++) {
        c.pcs_address[i] = kNone;
        c.pcs_enable[i] = 0;
    }
    mCcuLine[index] = line(node);
    mData->ccuArray[index] = u;
    mData->ccuIndex = static_cast<uint16_t>(index + 1);

    // Slot 0 starts the list. For a later slot the head is already set by the CCU before it, so
    // the walk to the tail needs no null test.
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
        // Checked before pcs() writes to the slot, for which it relies on this bound.
        if (pcsSlot >= CCU_PCS_NUMBER) {
            return fail(child,
                "<pcs> address=\"" + quoteText(child.attribute("address").value()) + "\": more than "
                    + std::to_string(CCU_PCS_NUMBER) + " PCS in one CCU");
        }
        if (!pcs(child, u, pcsSlot)) {
            return false;
        }
        // Each CCU owns a fixed run of CCU_PCS_NUMBER entries, whether it fills them or not. With
        // four to a CCU, the second PCS of the third CCU lands at 2 x 4 + 1 = 9. Entries of
        // missing PCS keep the kNone that eau() put there, so a position always leads back to its
        // CCU and slot.
        parent->pcs_id_table[slot * CCU_PCS_NUMBER + pcsSlot] = c.pcs_address[pcsSlot];
        pcsSlot++;
        // The station-wide total; eau() and pcc() take their own share from it by difference, so
        // it must rise once for each PCS and never be reset between nodes.
        mPcsTotal++;
    }
    return true;
}

// Reads into local variables and writes the parent's slot only after all checks have passed. The
// order of the checks matters: address() needs the attributes read, and child elements are refused
// last.
bool Reader::pcs(pugi::xml_node node, sCCU* parent, int slot)
{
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
    // Stored as given, not reduced to 0 or 1: enable is a 16-bit number here, so "true" is
    // refused, although the <ffr>, <fvr> and <fpu> switches accept it.
    parent->cfg.pcs_enable[slot] = enable;
    return true;
}

} // namespace station_reader
