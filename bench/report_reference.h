// The frame report as first written: one printf or puts call a line, straight
// to stdout. Kept as the reference that the engine's buffered report is
// measured against (transmit_bench) and compared with byte for byte (the
// report tests). Apart from the engine because no program prints with it.
#ifndef VEXA_BENCH_REPORT_REFERENCE_H
#define VEXA_BENCH_REPORT_REFERENCE_H

#include <stdio.h>

#include <vexa/Transmit.h>

namespace report_reference {

// Each rule starts with a newline and puts adds another at the end, so it prints as a blank line
// followed by the dashes. The same string opens and closes the frame's body. Every character
// counts in the byte comparison, including the number of dashes.
inline const char* const kControlLine = "\n-------------------- Recv From 0x81 Control Frame --------------------";
inline const char* const kManagementLine = "\n-------------------- Recv From 0x82 Manager Frame --------------------";
inline const char* const kDataLine = "\n-------------------- Recv From 0x83 Data Frame --------------------";
// The ten leading spaces line this rule up with the indented value lines. It divides a node's
// recvFromAo values from its recvFromAi values.
inline const char* const kSeparator = "          --------------------------------------------------------------------";

} // namespace report_reference

// The report printed line by line with printf and puts.
inline void printfReport(const Transmit& t)
{
    // The type is read once and decides two things: which rule frames the report and which body is
    // printed between the rules.
    const uint8_t type = t.headInformation.frameType;
    // Stays null for a type that is none of the three replies. Such a frame still gets its title,
    // head fields and end line, but no rule and no body.
    const char* type_line = nullptr;
    if (type == FRAME_TYPE_CONTROL_REPLY) {
        type_line = report_reference::kControlLine;
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        type_line = report_reference::kManagementLine;
    } else if (type == FRAME_TYPE_DATA_REPLY) {
        type_line = report_reference::kDataLine;
    }

    puts("\n============================== Print Frame Information ==============================");
    if (type_line) {
        puts(type_line);
    }
    // %02x pads to two digits, so a head byte of 5 prints as 0x05. The casts give printf the
    // unsigned argument that %x expects, since small integer fields would otherwise be promoted to
    // int.
    printf("----------Recv Head Number is : 0x%02x\t0x%02x\n", static_cast<unsigned>(t.headInformation.headNumberOne),
        static_cast<unsigned>(t.headInformation.headNumberTwo));
    printf("----------Recv Frame Type is : 0x%02x\n", static_cast<unsigned>(t.headInformation.frameType));
    printf("----------Recv Frame Number is : 0x%02x\n", static_cast<unsigned>(t.headInformation.frameNumber));
    printf("----------Recv Another HeartBeat is : %d\n", static_cast<int>(t.headInformation.anotherHeart));
    printf("----------Recv Data Length is : %d\n", static_cast<int>(t.headInformation.dataLength));
    // Printed for every type, so for an unrecognised one this heading is followed directly by the
    // end line.
    puts("----------Data Information is : ");

    if (type == FRAME_TYPE_CONTROL_REPLY) {
        switch (t.recvFromControlFrame.controlMode) {
        case ErrorRetain:
            puts("          ----------Control Mode is : ErrorRetain");
            break;
        case DeviceReset:
            puts("          ----------Control Mode is : DeviceReset");
            break;
        case ECATReset:
            puts("          ----------Control Mode is : ECATReset");
            break;
        // Any mode value other than the three above ends up here, so a control reply always has
        // exactly one mode line.
        default:
            puts("          ----------Control Mode is : OtherRetain");
            break;
        }
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        printf("          ----------NetWork Node Number is : %d\n", static_cast<int>(t.manageFrame.nodeNumber));
        printf("          ----------NetWork AO Length is : %d\n", static_cast<int>(t.manageFrame.aoLength));
        printf("          ----------NetWork AI Length is : %d\n", static_cast<int>(t.manageFrame.aiLength));
        puts("          ----------NetWork Node Information : ");
        // Walks every slot instead of stopping at nodeNumber or at the first empty one, so a node
        // that sits after a gap is still printed.
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = t.manageFrame.netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            printf("                    ----------Node Address is : 0x%04x\n", static_cast<unsigned>(node.nodeAddress));
            printf("                    ----------Node Type is : 0x%04x\n", static_cast<unsigned>(node.nodeType));
            // The first newline ends the line and the other two leave two blank lines, which set
            // one node's block apart from the next.
            printf(
                "                    ----------Node Status is : 0x%04x\n\n\n", static_cast<unsigned>(node.nodeStatus));
        }
    } else if (type == FRAME_TYPE_DATA_REPLY && t.eCatMain) {
        // The node table here is the station's own, not the one in manageFrame. The values are
        // therefore what the station holds when the report is printed. Without a station (eCatMain
        // null) a data reply prints its rules with nothing between them.
        const sECatData* data = t.eCatMain->getData();
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = data->netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            // The node type selects which lookup and which set of lines is used. A node that is
            // neither EAU nor CCU prints nothing.
            if (node.nodeType == NODE_TYPE_EAU) {
                const sEAU* eau = t.eCatMain->getEAUByAddress(node.nodeAddress);
                // A listed address with no matching EAU skips that slot only; the scan goes on
                // with the next one.
                if (!eau) {
                    continue;
                }
                const sEAUAI& ai = eau->recvFromAi;
                // The label is literal output, so its spelling must stay even if the field or a
                // variable is renamed. The final cast to long matches %ld, and keeps all 64 bits
                // only where long is that wide, as on 64-bit Linux.
                printf("          ----------para_eau_node->recvFromAo.rtc_ms_conut : %ld\n",
                    static_cast<long>(static_cast<int64_t>(eau->recvFromAo.rtc_ms_conut)));
                puts(report_reference::kSeparator);
                printf("          ----------para_eau_node->recvFromAi.active_power : %d\n",
                    static_cast<int>(ai.active_power));
                printf("          ----------para_eau_node->recvFromAi.reactive_power : %d\n",
                    static_cast<int>(ai.reactive_power));
                printf(
                    "          ----------para_eau_node->recvFromAi.frequency : %d\n", static_cast<int>(ai.frequency));
                printf("          ----------para_eau_node->recvFromAi.transient_voltage : %d\n",
                    static_cast<int>(ai.transient_voltage));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_a : %d\n",
                    static_cast<int>(ai.effective_voltage_a));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_b : %d\n",
                    static_cast<int>(ai.effective_voltage_b));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_c : %d\n",
                    static_cast<int>(ai.effective_voltage_c));
                // Hexadecimal without padding, unlike the head fields: a status of 5 prints as
                // 0x5, not 0x05.
                printf("          ----------para_eau_node->recvFromAi.status : 0x%x\n\n\n",
                    static_cast<unsigned>(ai.status.value));
            } else if (node.nodeType == NODE_TYPE_CCU) {
                const sCCU* ccu = t.eCatMain->getCCUByAddress(node.nodeAddress);
                if (!ccu) {
                    continue;
                }
                // Each PCS gets a block of its own: two settings, the separator, five reported
                // values, then two blank lines. The index in the labels counts from 0, as the
                // arrays do.
                for (int j = 0; j < CCU_PCS_NUMBER; j++) {
                    const sPCSAO& ao = ccu->recvFromAo.pcs[j];
                    const sPCSAI& ai = ccu->recvFromAi.pcs[j];
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].active_power_settings : %d\n", j,
                        static_cast<int>(ao.active_power_settings));
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].reactive_power_settings : %d\n", j,
                        static_cast<int>(ao.reactive_power_settings));
                    puts(report_reference::kSeparator);
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].active_power : %d\n", j,
                        static_cast<int>(ai.active_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].reactive_power : %d\n", j,
                        static_cast<int>(ai.reactive_power));
                    // Printed in decimal, whereas an EAU's status is in hexadecimal.
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].status : %d\n", j,
                        static_cast<int>(ai.status));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_chargable_power : %d\n", j,
                        static_cast<int>(ai.max_chargable_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_dischargable_power : %d\n\n\n", j,
                        static_cast<int>(ai.max_dischargable_power));
                }
            }
        }
    }

    // The opening rule is repeated as the closing one, under the same condition, so the two always
    // come as a pair.
    if (type_line) {
        puts(type_line);
    }
    // Reached for every frame type, because the skips above only leave a loop pass and never the
    // function.
    puts("\n==============================  End  Frame Information ==============================");
}

#endif
