// FC43 / MEI 14, read device identification.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "der_view.h"
#include "gateway_server.h"

using namespace gwserver;

// FC43 / MEI 14: read device identification, conformity level 0x82 (regular
// objects, stream and individual access). Stream access (codes 1, 2) gives
// the category's objects from the one asked for (from 0x00 when it is not in
// the category), as many as one reply holds: "more follows" 0xFF and the next
// object id when some are left, for the master to ask again from there.
// Code 4 gives the one object asked for. Code 3 (extended) is not served.
bool ModbusGateway::Impl::deviceIdentification(const uint8_t* para_req, int para_length)
{
    if (para_req[PDU_FUNCTION_OFFSET + 1] != MEI_READ_DEVICE_ID) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION); // CANopen and the rest
    }
    if (para_length != DEVID_REQUEST_LENGTH) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const int code = para_req[PDU_FUNCTION_OFFSET + 2];
    int first = para_req[PDU_FUNCTION_OFFSET + 3];
    int last = 0;
    if (code == DEVID_ONE) {
        if (first > DEVID_LAST_REGULAR) {
            return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        last = first;
    } else if (code == DEVID_BASIC || code == DEVID_REGULAR) {
        last = code == DEVID_BASIC ? DEVID_LAST_BASIC : DEVID_LAST_REGULAR;
        first = first > last ? 0 : first;
    } else {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    uint8_t pdu[PDU_MAX];
    pdu[0] = FN_ENCAPSULATED;
    pdu[1] = MEI_READ_DEVICE_ID;
    pdu[2] = static_cast<uint8_t>(code);
    pdu[3] = DEVID_CONFORMITY;
    pdu[4] = 0; // more follows
    pdu[5] = 0; // next object id
    int size = DEVID_HEAD;
    int count = 0;
    for (int k = first; k <= last; k++) {
        const std::string& v = deviceId[k];
        const int need = 2 + static_cast<int>(v.size());
        if (size + need > PDU_MAX) {
            pdu[4] = DEVID_MORE_FOLLOWS;
            pdu[5] = static_cast<uint8_t>(k);
            break;
        }
        pdu[size] = static_cast<uint8_t>(k);
        pdu[size + 1] = static_cast<uint8_t>(v.size());
        memcpy(pdu + size + 2, v.data(), v.size());
        size += need;
        count++;
    }
    pdu[6] = static_cast<uint8_t>(count);
    return sendReply(para_req, pdu, size);
}
