// libFuzzer harness for the three frame receivers and the unpacking behind
// them. Input: one control byte, then up to 1024 bytes of reply frame.
//   control bit 0..1: 0 management, 1 data, 2 control, 3 management + data phase
//   control bit 2:    seal the frame with a right CRC (gets past the last check)
//   control bits 3..7: lengths of the station's records, in and out of range
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

namespace {

struct Feed {
    uint8_t frame[1024];
};

int transfer(void* ctx, const uint8_t*, uint8_t* rx, int len)
{
    if (rx) {
        memcpy(rx, static_cast<Feed*>(ctx)->frame, static_cast<size_t>(len));
    }
    return len;
}

const SpiPeer kFeed = { "fuzz", transfer };

Feed feed;
Spi* spi;
ECatMain* station;
sEAU eau[4];
sCCU ccu[4];
Transmit* link;

void noPause(void*, int) { }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout)) {
        return 0;
    }
    spi = new Spi(&kFeed, &feed);
    station = new ECatMain;
    memset(&station->mData, 0, sizeof station->mData);
    for (int i = 0; i < 4; i++) {
        eau[i].address = static_cast<uint16_t>(i);
        ccu[i].cfg.address = static_cast<uint16_t>(i);
        station->mData.eauArray[i] = &eau[i];
        station->mData.ccuArray[i] = &ccu[i];
    }
    station->mData.eauIndex = 4;
    station->mData.ccuIndex = 4;
    link = new Transmit(spi, station);
    link->dataInit();
    link->pauseHook = noPause;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    memset(feed.frame, 0, sizeof feed.frame);
    memcpy(feed.frame, data + 1, size - 1 < 1024 ? size - 1 : 1024);
    if (control & 4) {
        const unsigned short crc = DataCRC(feed.frame, 1022);
        feed.frame[1022] = static_cast<uint8_t>(crc & 0xFF);
        feed.frame[1023] = static_cast<uint8_t>(crc >> 8);
    }
    const int lengths[] = { -1, 0, 3, 8, 16, 17, 32, 1000 };
    for (int i = 0; i < 4; i++) {
        eau[i].aoLength = lengths[(control >> 3 & 7) ^ i];
        eau[i].aiLength = lengths[(control >> 4 & 7) ^ i];
        ccu[i].aoLength = lengths[(control >> 5 & 7) ^ i];
        ccu[i].aiLength = lengths[(control >> 3 & 7) ^ (i + 1) % 8];
    }
    link->another_heart = 0xFFFF; // most heartbeats pass
    switch (control & 3) {
    case 0:
        link->recvManagementFrame();
        break;
    case 1:
        link->recvDataFrame();
        link->getRecvDataFrame();
        break;
    case 2:
        link->recvControlFrame();
        link->printRecvInformation();
        break;
    default:
        if (link->recvManagementFrame() == 1) {
            link->printRecvInformation();
            link->autoDataFrame();
        }
        break;
    }
    return 0;
}
