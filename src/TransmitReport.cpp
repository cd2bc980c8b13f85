// The frame diagnostics report, printRecvInformation: the engine's only output
// besides its error lines. Apart because its text is fixed byte for byte and
// read by plant engineers; nothing else here prints.
#include "Transmit.h"

#include <stdio.h>

namespace {

// The leading newline leaves a blank line above the banner. The line end itself comes from puts,
// so these strings carry none at their tail. Each banner is printed twice per report, before the
// header fields and after the body.
const char* const kControlLine = "\n-------------------- Recv From 0x81 Control Frame --------------------";
const char* const kManagementLine = "\n-------------------- Recv From 0x82 Manager Frame --------------------";
const char* const kDataLine = "\n-------------------- Recv From 0x83 Data Frame --------------------";
// Unlike the banners it has no leading newline, so it sits directly between a node's AO values and
// its AI values.
const char* const kSeparator =
    "          --------------------------------------------------------------------";

} // namespace

// Works from the fields already stored in headInformation, manageFrame, recvFromControlFrame and
// the station's records, not from raw frame bytes. What it prints is therefore whatever those hold
// at the time of the call, and they have to be filled first.
void Transmit::printRecvInformation()
{
    const uint8_t type = headInformation.frameType;
    // Stays null for a type other than the three replies. Such a frame still gets the outer lines
    // and the header fields, but no banner and no body.
    const char* type_line = nullptr;
    if (type == FRAME_TYPE_CONTROL_REPLY) {
        type_line = kControlLine;
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        type_line = kManagementLine;
    } else if (type == FRAME_TYPE_DATA_REPLY) {
        type_line = kDataLine;
    }

    puts("\n============================== Print Frame Information ==============================");
    if (type_line) {
        puts(type_line);
    }
    // The width pads to two digits, so a head number of 5 prints as 0x05. The casts give printf
    // the unsigned argument that %x expects.
    printf("----------Recv Head Number is : 0x%02x\t0x%02x\n", static_cast<unsigned>(headInformation.headNumberOne),
           static_cast<unsigned>(headInformation.headNumberTwo));
    printf("----------Recv Frame Type is : 0x%02x\n", static_cast<unsigned>(headInformation.frameType));
    printf("----------Recv Frame Number is : 0x%02x\n", static_cast<unsigned>(headInformation.frameNumber));
    printf("----------Recv Another HeartBeat is : %d\n", static_cast<int>(headInformation.anotherHeart));
    printf("----------Recv Data Length is : %d\n", static_cast<int>(headInformation.dataLength));
    puts("----------Data Information is : ");

    if (type == FRAME_TYPE_CONTROL_REPLY) {
        // The default case gives every other mode value a line too, so the body of a control reply
        // is never empty.
        switch (recvFromControlFrame.controlMode) {
        case ErrorRetain:
            puts("          ----------Control Mode is : ErrorRetain");
            break;
        case DeviceReset:
            puts("          ----------Control Mode is : DeviceReset");
            break;
        case ECATReset:
            puts("          ----------Control Mode is : ECATReset");
            break;
        default:
            puts("          ----------Control Mode is : OtherRetain");
            break;
        }
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        printf("          ----------NetWork Node Number is : %d\n", static_cast<int>(manageFrame.nodeNumber));
        printf("          ----------NetWork AO Length is : %d\n", static_cast<int>(manageFrame.aoLength));
        printf("          ----------NetWork AI Length is : %d\n", static_cast<int>(manageFrame.aiLength));
        puts("          ----------NetWork Node Information : ");
        // Walks all NET_NODE_MAX slots instead of stopping at nodeNumber. An empty slot is skipped
        // and does not end the list: with slots 0 and 2 filled and 1 empty, both nodes are
        // printed.
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = manageFrame.netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            printf("                    ----------Node Address is : 0x%04x\n", static_cast<unsigned>(node.nodeAddress));
            printf("                    ----------Node Type is : 0x%04x\n", static_cast<unsigned>(node.nodeType));
            // One newline ends the line and two leave blank lines between nodes; printf, unlike
            // puts, adds none of its own.
            printf("                    ----------Node Status is : 0x%04x\n\n\n", static_cast<unsigned>(node.nodeStatus));
        }
    } else if (type == FRAME_TYPE_DATA_REPLY && eCatMain) {
        // The node table used here is the station's, not the one in manageFrame. Without a station
        // object a data reply prints only its header and banners.
        const sECatData* data = eCatMain->getData();
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const NetNode& node = data->netNode[i];
            if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                continue;
            }
            // A node whose type is neither EAU nor CCU prints nothing.
            if (node.nodeType == NODE_TYPE_EAU) {
                // The table gives only address and type; the values sit in the record found by
                // address. A listed node without a record is passed over and the walk goes on.
                const sEAU* eau = eCatMain->getEAUByAddress(node.nodeAddress);
                if (!eau) {
                    continue;
                }
                const sEAUAI& ai = eau->recvFromAi;
                // The label is literal text and independent of the local variable's name, so
                // renaming eau must not change it. The last cast matches %ld.
                printf("          ----------para_eau_node->recvFromAo.rtc_ms_conut : %ld\n",
                       static_cast<long>(static_cast<int64_t>(eau->recvFromAo.rtc_ms_conut)));
                puts(kSeparator);
                printf("          ----------para_eau_node->recvFromAi.active_power : %d\n", static_cast<int>(ai.active_power));
                printf("          ----------para_eau_node->recvFromAi.reactive_power : %d\n",
                       static_cast<int>(ai.reactive_power));
                printf("          ----------para_eau_node->recvFromAi.frequency : %d\n", static_cast<int>(ai.frequency));
                printf("          ----------para_eau_node->recvFromAi.transient_voltage : %d\n",
                       static_cast<int>(ai.transient_voltage));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_a : %d\n",
                       static_cast<int>(ai.effective_voltage_a));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_b : %d\n",
                       static_cast<int>(ai.effective_voltage_b));
                printf("          ----------para_eau_node->recvFromAi.effective_voltage_c : %d\n",
                       static_cast<int>(ai.effective_voltage_c));
                // The whole status word in hex without padding: 0 prints as 0x0 and 16 as 0x10.
                printf("          ----------para_eau_node->recvFromAi.status : 0x%x\n\n\n",
                       static_cast<unsigned>(ai.status.value));
            } else if (node.nodeType == NODE_TYPE_CCU) {
                const sCCU* ccu = eCatMain->getCCUByAddress(node.nodeAddress);
                if (!ccu) {
                    continue;
                }
                for (int j = 0; j < CCU_PCS_NUMBER; j++) {
                    // The same index picks both halves, so each block pairs one PCS's received
                    // settings with its own measurements.
                    const sPCSAO& ao = ccu->recvFromAo.pcs[j];
                    const sPCSAI& ai = ccu->recvFromAi.pcs[j];
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].active_power_settings : %d\n", j,
                           static_cast<int>(ao.active_power_settings));
                    printf("          ----------para_ccu_node->recvFromAo.pcs[%d].reactive_power_settings : %d\n", j,
                           static_cast<int>(ao.reactive_power_settings));
                    puts(kSeparator);
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].active_power : %d\n", j,
                           static_cast<int>(ai.active_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].reactive_power : %d\n", j,
                           static_cast<int>(ai.reactive_power));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].status : %d\n", j,
                           static_cast<int>(ai.status));
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_chargable_power : %d\n", j,
                           static_cast<int>(ai.max_chargable_power));
                    // The extra newlines close each PCS block, not just each node, so a CCU gives
                    // CCU_PCS_NUMBER separated blocks.
                    printf("          ----------para_ccu_node->recvFromAi.pcs[%d].max_dischargable_power : %d\n\n\n", j,
                           static_cast<int>(ai.max_dischargable_power));
                }
            }
        }
    }

    // Reuses the pointer chosen at the top, so the closing banner is the same as the opening one.
    if (type_line) {
        puts(type_line);
    }
    // Reached for every frame type, since the skips above only continue their loops and nothing
    // returns early. Each opening line thus has its closing line.
    puts("\n==============================  End  Frame Information ==============================");
}
