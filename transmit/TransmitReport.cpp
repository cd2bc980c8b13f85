// The frame diagnostics report, printRecvInformation: the engine's only output
// besides its error lines. Apart because its text is fixed byte for byte and
// read by plant engineers; nothing else here prints.
//
// How it is written: the whole report is formatted into the Transmit's own
// text area (reportText, no allocation) and handed over with one call: to the
// report sink when one is set, else to stdout's stream with one fwrite. The
// error lines take the same way (reportLine, below), so the two stay in order. The header lines change from report to report; the body (and the
// closing lines) are formatted at REPORT_HEAD_ROOM and the header just in
// front of them, so the two leave in one call.
//
// A data report shows the node records, which change only at the unpacking
// after the data phase's frame loop. Inside that loop the data body is
// therefore formatted at the first accepted frame and written again as it is
// for every further one; outside the loop it is formatted afresh every time.
#include <vexa/Transmit.h>

#include <stdio.h>
#include <string.h>

namespace {

// --- the texts ---------------------------------------------------------------

const char kOpenBanner[] = "\n============================== Print Frame Information ==============================\n";
const char kEndBanner[] = "\n==============================  End  Frame Information ==============================\n";
const char kControlLine[] = "\n-------------------- Recv From 0x81 Control Frame --------------------\n";
const char kManagementLine[] = "\n-------------------- Recv From 0x82 Manager Frame --------------------\n";
const char kDataLine[] = "\n-------------------- Recv From 0x83 Data Frame --------------------\n";
const char kSeparator[] = "          --------------------------------------------------------------------\n";
const char kHeadNumber[] = "----------Recv Head Number is : 0x";
const char kFrameType[] = "----------Recv Frame Type is : 0x";
const char kFrameNumber[] = "----------Recv Frame Number is : 0x";
const char kAnotherHeart[] = "----------Recv Another HeartBeat is : ";
const char kDataLength[] = "----------Recv Data Length is : ";
const char kDataInformation[] = "----------Data Information is : \n";

const char kModeErrorRetain[] = "          ----------Control Mode is : ErrorRetain\n";
const char kModeDeviceReset[] = "          ----------Control Mode is : DeviceReset\n";
const char kModeEcatReset[] = "          ----------Control Mode is : ECATReset\n";
const char kModeOtherRetain[] = "          ----------Control Mode is : OtherRetain\n";

const char kNodeNumber[] = "          ----------NetWork Node Number is : ";
const char kAoLength[] = "          ----------NetWork AO Length is : ";
const char kAiLength[] = "          ----------NetWork AI Length is : ";
const char kNodeInformation[] = "          ----------NetWork Node Information : \n";
const char kNodeAddress[] = "                    ----------Node Address is : 0x";
const char kNodeType[] = "                    ----------Node Type is : 0x";
const char kNodeStatus[] = "                    ----------Node Status is : 0x";

const char kEauRtc[] = "          ----------para_eau_node->recvFromAo.rtc_ms_conut : ";
const char kEauActive[] = "          ----------para_eau_node->recvFromAi.active_power : ";
const char kEauReactive[] = "          ----------para_eau_node->recvFromAi.reactive_power : ";
const char kEauFrequency[] = "          ----------para_eau_node->recvFromAi.frequency : ";
const char kEauTransient[] = "          ----------para_eau_node->recvFromAi.transient_voltage : ";
const char kEauVoltageA[] = "          ----------para_eau_node->recvFromAi.effective_voltage_a : ";
const char kEauVoltageB[] = "          ----------para_eau_node->recvFromAi.effective_voltage_b : ";
const char kEauVoltageC[] = "          ----------para_eau_node->recvFromAi.effective_voltage_c : ";
const char kEauStatus[] = "          ----------para_eau_node->recvFromAi.status : 0x";

// The CCU lines run "<prefix>pcs[<j>].<field> : <value>".
const char kCcuAo[] = "          ----------para_ccu_node->recvFromAo.pcs[";
const char kCcuAi[] = "          ----------para_ccu_node->recvFromAi.pcs[";
const char kCcuActiveSettings[] = "].active_power_settings : ";
const char kCcuReactiveSettings[] = "].reactive_power_settings : ";
const char kCcuActive[] = "].active_power : ";
const char kCcuReactive[] = "].reactive_power : ";
const char kCcuStatus[] = "].status : ";
const char kCcuCharge[] = "].max_chargable_power : ";
const char kCcuDischarge[] = "].max_dischargable_power : ";

template <size_t N> constexpr size_t textLength(const char (&)[N])
{
    return N - 1;
}

// --- the worst cases, which size the text area --------------------------------

// Longest decimal renderings: a signed 64-bit, a 16-bit either way, a byte.
constexpr size_t kInt64Digits = 20; // "-9223372036854775808"
constexpr size_t kWordDigits = 6;   // "-32768" or "65535"
constexpr size_t kByteDigits = 3;

constexpr size_t kEauBodyMax = textLength(kEauRtc) + kInt64Digits + 1 + textLength(kSeparator) +
                               textLength(kEauActive) + textLength(kEauReactive) + textLength(kEauFrequency) +
                               textLength(kEauTransient) + textLength(kEauVoltageA) + textLength(kEauVoltageB) +
                               textLength(kEauVoltageC) + 7 * (kWordDigits + 1) + textLength(kEauStatus) + 4 + 3;
constexpr size_t kPcsBodyMax = 2 * textLength(kCcuAo) + 5 * textLength(kCcuAi) + 7 * 1 /* j */ +
                               textLength(kCcuActiveSettings) + textLength(kCcuReactiveSettings) +
                               textLength(kSeparator) + textLength(kCcuActive) + textLength(kCcuReactive) +
                               textLength(kCcuStatus) + textLength(kCcuCharge) + textLength(kCcuDischarge) +
                               5 * (kWordDigits + 1) + 2 * kByteDigits + 1 + 3;
constexpr size_t kCcuBodyMax = CCU_PCS_NUMBER * kPcsBodyMax;
constexpr size_t kNodeBodyMax = kEauBodyMax > kCcuBodyMax ? kEauBodyMax : kCcuBodyMax;
constexpr size_t kClosingMax = textLength(kManagementLine) + textLength(kEndBanner);
constexpr size_t kManagementBodyMax = textLength(kNodeNumber) + textLength(kAoLength) + textLength(kAiLength) +
                                      3 * (kWordDigits + 1) + textLength(kNodeInformation) +
                                      NET_NODE_MAX * (textLength(kNodeAddress) + textLength(kNodeType) +
                                                      textLength(kNodeStatus) + 3 * 4 + 5);
constexpr size_t kBodyMax =
    (NET_NODE_MAX * kNodeBodyMax > kManagementBodyMax ? NET_NODE_MAX * kNodeBodyMax : kManagementBodyMax) +
    kClosingMax;
constexpr size_t kHeadMax = textLength(kOpenBanner) + textLength(kManagementLine) + textLength(kHeadNumber) + 2 +
                            3 + 2 + 1 + textLength(kFrameType) + 2 + 1 + textLength(kFrameNumber) + 2 + 1 +
                            textLength(kAnotherHeart) + kWordDigits + 1 + textLength(kDataLength) + kWordDigits +
                            1 + textLength(kDataInformation);

static_assert(textLength(kControlLine) <= textLength(kManagementLine) &&
                  textLength(kDataLine) <= textLength(kManagementLine),
              "the management type line is the longest");
static_assert(kHeadMax <= static_cast<size_t>(REPORT_HEAD_ROOM), "the header fits in front of the body");
static_assert(static_cast<size_t>(REPORT_HEAD_ROOM) + kBodyMax <= static_cast<size_t>(REPORT_TEXT_SIZE),
              "the longest report fits the text area");

// --- formatting ----------------------------------------------------------------

template <size_t N> inline char* put(char* para_at, const char (&para_text)[N])
{
    memcpy(para_at, para_text, N - 1);
    return para_at + N - 1;
}

inline char* putChar(char* para_at, char para_c)
{
    *para_at = para_c;
    return para_at + 1;
}

// "00" .. "99": two digits at a time.
constexpr struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; i++) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} kDigitPairs;

inline int decimalWidth(uint64_t para_value)
{
    int width = 1;
    while (para_value >= 10) {
        para_value /= 10;
        width++;
    }
    return width;
}

// Unsigned decimal, as printf's %d / %lu write it: no leading zeros. The
// width is counted first, then the digits are set from the last one back.
inline char* putUnsigned(char* para_at, uint64_t para_value)
{
    const int width = para_value < 10      ? 1
                      : para_value < 100   ? 2
                      : para_value < 1000  ? 3
                      : para_value < 10000 ? 4
                                           : decimalWidth(para_value);
    char* end = para_at + width;
    char* at = end;
    while (para_value >= 100) {
        const unsigned pair = static_cast<unsigned>(para_value % 100);
        para_value /= 100;
        at -= 2;
        memcpy(at, kDigitPairs.text + 2 * pair, 2);
    }
    if (para_value >= 10) {
        at -= 2;
        memcpy(at, kDigitPairs.text + 2 * para_value, 2);
    } else {
        *--at = static_cast<char>('0' + para_value);
    }
    return end;
}

// Signed decimal; the magnitude is taken unsigned, so the most negative
// value of every width comes out right.
inline char* putSigned(char* para_at, int64_t para_value)
{
    if (para_value < 0) {
        *para_at++ = '-';
        return putUnsigned(para_at, 0 - static_cast<uint64_t>(para_value));
    }
    return putUnsigned(para_at, static_cast<uint64_t>(para_value));
}

const char kHexDigits[] = "0123456789abcdef";

// Lower-case hexadecimal in exactly para_width digits (%02x, %04x of values
// that fit).
inline char* putHexWidth(char* para_at, unsigned para_value, int para_width)
{
    for (int shift = 4 * (para_width - 1); shift >= 0; shift -= 4) {
        *para_at++ = kHexDigits[(para_value >> shift) & 0xF];
    }
    return para_at;
}

// Lower-case hexadecimal without leading zeros (%x).
inline char* putHex(char* para_at, unsigned para_value)
{
    int width = 1;
    while (width < 8 && (para_value >> (4 * width)) != 0) {
        width++;
    }
    return putHexWidth(para_at, para_value, width);
}

inline char* putSignedLine(char* para_at, int64_t para_value)
{
    return putChar(putSigned(para_at, para_value), '\n');
}

inline char* putUnsignedLine(char* para_at, uint64_t para_value)
{
    return putChar(putUnsigned(para_at, para_value), '\n');
}

// One PCS block of a CCU entry, eight lines.
char* putPcs(char* at, int j, const sPCSAO& ao, const sPCSAI& ai)
{
    const char index = static_cast<char>('0' + j);
    at = putChar(put(at, kCcuAo), index);
    at = putSignedLine(put(at, kCcuActiveSettings), ao.active_power_settings);
    at = putChar(put(at, kCcuAo), index);
    at = putSignedLine(put(at, kCcuReactiveSettings), ao.reactive_power_settings);
    at = put(at, kSeparator);
    at = putChar(put(at, kCcuAi), index);
    at = putSignedLine(put(at, kCcuActive), ai.active_power);
    at = putChar(put(at, kCcuAi), index);
    at = putSignedLine(put(at, kCcuReactive), ai.reactive_power);
    at = putChar(put(at, kCcuAi), index);
    at = putUnsignedLine(put(at, kCcuStatus), ai.status);
    at = putChar(put(at, kCcuAi), index);
    at = putUnsignedLine(put(at, kCcuCharge), ai.max_chargable_power);
    at = putChar(put(at, kCcuAi), index);
    at = putUnsigned(put(at, kCcuDischarge), ai.max_dischargable_power);
    return put(at, "\n\n\n");
}
static_assert(CCU_PCS_NUMBER <= 10, "a PCS index is one digit");

char* putEau(char* at, const sEAU& eau)
{
    const sEAUAI& ai = eau.recvFromAi;
    // The unsigned count is shown as the signed 64-bit value of its bits.
    at = putSignedLine(put(at, kEauRtc), static_cast<int64_t>(eau.recvFromAo.rtc_ms_conut));
    at = put(at, kSeparator);
    at = putSignedLine(put(at, kEauActive), ai.active_power);
    at = putSignedLine(put(at, kEauReactive), ai.reactive_power);
    at = putUnsignedLine(put(at, kEauFrequency), ai.frequency);
    at = putUnsignedLine(put(at, kEauTransient), ai.transient_voltage);
    at = putUnsignedLine(put(at, kEauVoltageA), ai.effective_voltage_a);
    at = putUnsignedLine(put(at, kEauVoltageB), ai.effective_voltage_b);
    at = putUnsignedLine(put(at, kEauVoltageC), ai.effective_voltage_c);
    at = putHex(put(at, kEauStatus), ai.status.value);
    return put(at, "\n\n\n");
}

} // namespace

// The data body: every node of the station's table whose record the registry
// knows, in table order.
static char* putDataBody(char* at, ECatMain* para_main)
{
    if (!para_main) {
        return at;
    }
    const sECatData* data = para_main->getData();
    for (int i = 0; i < NET_NODE_MAX; i++) {
        const NetNode& node = data->netNode[i];
        if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        if (node.nodeType == NODE_TYPE_EAU) {
            const sEAU* eau = para_main->getEAUByAddress(node.nodeAddress);
            if (eau) {
                at = putEau(at, *eau);
            }
        } else if (node.nodeType == NODE_TYPE_CCU) {
            const sCCU* ccu = para_main->getCCUByAddress(node.nodeAddress);
            if (ccu) {
                for (int j = 0; j < CCU_PCS_NUMBER; j++) {
                    at = putPcs(at, j, ccu->recvFromAo.pcs[j], ccu->recvFromAi.pcs[j]);
                }
            }
        }
    }
    return at;
}

void Transmit::printRecvInformation()
{
    const uint8_t type = headInformation.frameType;
    const char* type_line = nullptr;
    size_t type_length = 0;
    if (type == FRAME_TYPE_CONTROL_REPLY) {
        type_line = kControlLine;
        type_length = textLength(kControlLine);
    } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
        type_line = kManagementLine;
        type_length = textLength(kManagementLine);
    } else if (type == FRAME_TYPE_DATA_REPLY) {
        type_line = kDataLine;
        type_length = textLength(kDataLine);
    }

    // The body and the closing lines, at REPORT_HEAD_ROOM.
    char* const body = reportText + REPORT_HEAD_ROOM;
    const bool data_phase_body = type == FRAME_TYPE_DATA_REPLY && reportInDataPhase;
    if (!(data_phase_body && reportBodyKept)) {
        char* at = body;
        if (type == FRAME_TYPE_CONTROL_REPLY) {
            switch (recvFromControlFrame.controlMode) {
            case ErrorRetain:
                at = put(at, kModeErrorRetain);
                break;
            case DeviceReset:
                at = put(at, kModeDeviceReset);
                break;
            case ECATReset:
                at = put(at, kModeEcatReset);
                break;
            default:
                at = put(at, kModeOtherRetain);
                break;
            }
        } else if (type == FRAME_TYPE_MANAGEMENT_REPLY) {
            at = putUnsignedLine(put(at, kNodeNumber), manageFrame.nodeNumber);
            at = putUnsignedLine(put(at, kAoLength), manageFrame.aoLength);
            at = putUnsignedLine(put(at, kAiLength), manageFrame.aiLength);
            at = put(at, kNodeInformation);
            for (int i = 0; i < NET_NODE_MAX; i++) {
                const NetNode& node = manageFrame.netNode[i];
                if (node.nodeAddress == NODE_ADDRESS_EMPTY) {
                    continue;
                }
                at = putChar(putHexWidth(put(at, kNodeAddress), node.nodeAddress, 4), '\n');
                at = putChar(putHexWidth(put(at, kNodeType), node.nodeType, 4), '\n');
                at = put(putHexWidth(put(at, kNodeStatus), node.nodeStatus, 4), "\n\n\n");
            }
        } else if (type == FRAME_TYPE_DATA_REPLY) {
            at = putDataBody(at, eCatMain);
        }
        if (type_line) {
            memcpy(at, type_line, type_length);
            at += type_length;
        }
        at = put(at, kEndBanner);
        reportBodyLength = static_cast<size_t>(at - body);
        // Kept only for the further frames of this data phase's loop.
        reportBodyKept = data_phase_body ? 1 : 0;
    }

    // The header, formatted on its own and set just in front of the body.
    char head[REPORT_HEAD_ROOM];
    char* at = put(head, kOpenBanner);
    if (type_line) {
        memcpy(at, type_line, type_length);
        at += type_length;
    }
    at = putHexWidth(put(at, kHeadNumber), headInformation.headNumberOne, 2);
    at = putHexWidth(put(at, "\t0x"), headInformation.headNumberTwo, 2);
    at = putChar(at, '\n');
    at = putChar(putHexWidth(put(at, kFrameType), headInformation.frameType, 2), '\n');
    at = putChar(putHexWidth(put(at, kFrameNumber), headInformation.frameNumber, 2), '\n');
    at = putUnsignedLine(put(at, kAnotherHeart), headInformation.anotherHeart);
    at = putUnsignedLine(put(at, kDataLength), headInformation.dataLength);
    at = put(at, kDataInformation);
    const size_t head_length = static_cast<size_t>(at - head);
    char* const start = body - head_length;
    memcpy(start, head, head_length);

    if (reportSink) {
        reportSink(reportContext, start, head_length + reportBodyLength);
    } else {
        fwrite(start, 1, head_length + reportBodyLength, stdout);
    }
}

void Transmit::reportLine(const char* para_message, size_t para_len)
{
    if (!reportSink) {
        // As puts writes it: the message and the newline into stdout's
        // buffer under one hold of the stream.
        flockfile(stdout);
        fwrite_unlocked(para_message, 1, para_len, stdout);
        putc_unlocked('\n', stdout);
        funlockfile(stdout);
        return;
    }
    if (para_len < sizeof lineText) {
        memcpy(lineText, para_message, para_len);
        lineText[para_len] = '\n';
        reportSink(reportContext, lineText, para_len + 1);
        return;
    }
    reportSink(reportContext, para_message, para_len);
    reportSink(reportContext, "\n", 1);
}

void Transmit::reportDataPhase(int para_in_phase)
{
    reportInDataPhase = para_in_phase ? 1 : 0;
    reportBodyKept = 0;
}
