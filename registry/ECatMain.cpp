#include <vexa/ECatMain.h>

#include <vexa/parsexml.h>

// The record is not touched: an object in static storage starts zero-filled,
// and the station file reader clears what it fills.
ECatMain::ECatMain() {}

// Node records belong to whoever provided them; nothing is released here.
ECatMain::~ECatMain() {}

int ECatMain::loadConfig(const char* xml)
{
    // The reader reports its own faults on standard error; a refused file must
    // not look like a loaded station to the caller.
    if (parse_xml(xml, &mData) < 0) {
        return -1;
    }
    return 1;
}

sECatData* ECatMain::getData()
{
    return &mData;
}

sEAU* ECatMain::getEAUByAddress(int para_addr)
{
    if (mData.eauIndex == 0) {
        return nullptr;
    }
    // Node-table addresses are 16-bit: only the low half of the argument counts.
    const uint16_t key = static_cast<uint16_t>(para_addr);
    for (int i = 0; i < mData.eauIndex && i < ECAT_EAU_MAX; i++) {
        if (mData.eauArray[i]->address == key) {
            return mData.eauArray[i];
        }
    }
    return nullptr;
}

sCCU* ECatMain::getCCUByAddress(int para_addr)
{
    if (mData.ccuIndex == 0) {
        return nullptr;
    }
    // The whole argument is the key, so nothing outside 0..65535 ever matches.
    for (int i = 0; i < mData.ccuIndex && i < ECAT_CCU_MAX; i++) {
        if (static_cast<int>(mData.ccuArray[i]->cfg.address) == para_addr) {
            return mData.ccuArray[i];
        }
    }
    return nullptr;
}
