// The control exchange: a reset command to the bus co-processor (type 0x01)
// and its reply (0x81), run by a host that holds the link. Apart because the
// cycle never runs it and its reply is the one with a low-byte-first length.
#include "TransmitFrame.h"

#include <stdio.h>

using namespace transmit_frame;

namespace {

constexpr char kNoECatMainControl[] = "\n Error is Recv Control Frame get ECatMain is failed";

ControlMode modeFromByte(uint8_t para_byte)
{
    switch (para_byte) {
    case 0:
        return ErrorRetain;
    case 1:
        return DeviceReset;
    case 2:
        return ECATReset;
    default:
        return OtherRetain;
    }
}

} // namespace

void Transmit::setControlFrame(ControlMode para_mode)
{
    sendToControlFrame.controlMode = para_mode;
}

int Transmit::getControlFrame()
{
    if (!eCatMain) {
        say(this, kNoECatMainControl);
        return -1;
    }
    eCatMain->getData()->another_heart = another_heart;
    return 1;
}

int Transmit::sendControlFrame()
{
    int len = 0;
    uint8_t* buffer = beginRequest(this, FRAME_TYPE_CONTROL, FRAME_NUMBER_LAST, &len);
    putBig16(buffer + FRAME_LENGTH_OFFSET, 1);
    // Only the two reset commands can be sent; anything else leaves the
    // half-built frame in the buffer and nothing goes on the wire.
    if (sendToControlFrame.controlMode != DeviceReset && sendToControlFrame.controlMode != ECATReset) {
        return -1;
    }
    buffer[CONTROL_MODE_OFFSET] = static_cast<uint8_t>(sendToControlFrame.controlMode);
    finishRequest(this, buffer, len, STAT_CONTROL);
    return 1;
}

int Transmit::recvControlFrame()
{
    int len = 0;
    uint8_t* buffer = beginReceive(this, STAT_CONTROL, &len);
    if (!headIs(buffer, FRAME_TYPE_CONTROL_REPLY) || buffer[FRAME_NUMBER_OFFSET] != FRAME_NUMBER_LAST) {
        return reject(this, STAT_CONTROL, STAT_HEAD, "\nError is Recv Control Frame Head Information is failed");
    }
    const uint16_t current_heart = getBig16(buffer + FRAME_HEART_OFFSET);
    if (current_heart == another_heart) {
        return reject(this, STAT_CONTROL, STAT_HEARTBEAT, "\nError is Recv Control Frame Another Heart is not change");
    }
    // The control reply is the one frame whose length travels low byte first.
    const uint16_t current_length =
        static_cast<uint16_t>(buffer[FRAME_LENGTH_OFFSET + 1] << 8 | buffer[FRAME_LENGTH_OFFSET]);
    if (current_length != 1) {
        return reject(this, STAT_CONTROL, STAT_LENGTH, "\nError is Recv Control Frame Another Data Length is not 1");
    }
    const ControlMode current_mode = modeFromByte(buffer[CONTROL_MODE_OFFSET]);
    if (!checkCRCFromRxBuffer(buffer, len)) {
        return reject(this, STAT_CONTROL, STAT_CRC, "\nError is Recv Control Frame CRC Data is not Right");
    }
    recvFromControlFrame.controlMode = current_mode;
    another_heart = current_heart;
    getControlFrame();
    accept(this, buffer, current_heart, 1);
    accepted(this, STAT_CONTROL);
    return 1;
}

void Transmit::autoControlFrame(ControlMode para_mode)
{
    setControlFrame(para_mode);
    sendControlFrame();
    recvControlFrame();
    printRecvInformation();
}
