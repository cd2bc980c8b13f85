// libFuzzer harness for the station file reader: the input is the whole file.
// It is handed to the reader through a memory file (memfd), a regular file
// like any on disk, so each input costs no disk write.
//
// After each input the record must be one of two things:
//   refused  (-1): every count zero and every table entry null;
//   accepted (1):  counts within their tables, every counted entry non-null,
//                  every travelling length inside its section, and no bus
//                  address twice among the EAUs, the CCUs or the PCCs.
// Anything else aborts, which libFuzzer reports as a finding.
//
// Every accepted file's node records are kept for the life of the process (a
// host may still hold an earlier load's records), about 11 KB each: the run's
// memory grows with the accepted inputs, which is why `make fuzz` gives this
// target a higher RSS limit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vexa/ECatMain.h>
#include <vexa/parsexml.h>

namespace {

int gFile = -1;
char gPath[64];
sECatData gData;

[[noreturn]] void broken(const char* what, int index)
{
    fprintf(stderr, "station_fuzz: %s (entry %d)\n", what, index);
    abort();
}

template <typename T, typename Address>
void uniqueAddresses(T* const* table, int count, Address address, const char* what)
{
    for (int i = 0; i < count; i++) {
        for (int j = i + 1; j < count; j++) {
            if (address(table[i]) == address(table[j])) {
                broken(what, j);
            }
        }
    }
}

void checkRefused(const sECatData& d)
{
    if (d.pccIndex != 0 || d.eauIndex != 0 || d.ccuIndex != 0) {
        broken("a refused file left counts", 0);
    }
    for (int i = 0; i < ECAT_PCC_MAX; i++) {
        if (d.pccArray[i]) {
            broken("a refused file left a PCC entry", i);
        }
    }
    for (int i = 0; i < ECAT_EAU_MAX; i++) {
        if (d.eauArray[i]) {
            broken("a refused file left an EAU entry", i);
        }
    }
    for (int i = 0; i < ECAT_CCU_MAX; i++) {
        if (d.ccuArray[i]) {
            broken("a refused file left a CCU entry", i);
        }
    }
}

void checkAccepted(const sECatData& d)
{
    if (d.pccIndex > ECAT_PCC_MAX || d.eauIndex > ECAT_EAU_MAX || d.ccuIndex > ECAT_CCU_MAX) {
        broken("a count beyond its table", 0);
    }
    for (int i = 0; i < d.pccIndex; i++) {
        if (!d.pccArray[i]) {
            broken("a null PCC entry", i);
        }
    }
    for (int i = 0; i < d.eauIndex; i++) {
        const sEAU* e = d.eauArray[i];
        if (!e) {
            broken("a null EAU entry", i);
        }
        if (e->aoLength < 0 || e->aoLength > EAU_AO_SIZE || e->aiLength < 0 || e->aiLength > EAU_AI_SIZE) {
            broken("an EAU length outside its section", i);
        }
    }
    for (int i = 0; i < d.ccuIndex; i++) {
        const sCCU* c = d.ccuArray[i];
        if (!c) {
            broken("a null CCU entry", i);
        }
        if (c->aoLength < 0 || c->aoLength > CCU_AO_SIZE || c->aiLength < 0 || c->aiLength > CCU_AI_SIZE) {
            broken("a CCU length outside its section", i);
        }
    }
    uniqueAddresses(
        d.eauArray, d.eauIndex, [](const sEAU* e) { return e->address; }, "an EAU address twice");
    uniqueAddresses(
        d.ccuArray, d.ccuIndex, [](const sCCU* c) { return c->cfg.address; }, "a CCU address twice");
    uniqueAddresses(
        d.pccArray, d.pccIndex, [](const sPCC* p) { return p->cfg.address; }, "a PCC address twice");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gFile = memfd_create("station.xml", 0);
    if (gFile < 0) {
        perror("station_fuzz: memfd_create");
        exit(1);
    }
    snprintf(gPath, sizeof gPath, "/proc/self/fd/%d", gFile);
    // The reader's one-line refusals go to stderr; the runs close it for the
    // target with -close_fd_mask=2 (libFuzzer keeps its own copy).
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(gFile, 0) != 0 || pwrite(gFile, data, size, 0) != static_cast<ssize_t>(size)) {
        abort();
    }
    // A record that holds something before the call: a refusal must clear it.
    memset(&gData, 0xA5, sizeof gData);
    const int r = parse_xml(gPath, &gData);
    if (r == 1) {
        checkAccepted(gData);
    } else if (r == -1) {
        checkRefused(gData);
    } else {
        broken("a result other than 1 or -1", r);
    }
    return 0;
}
