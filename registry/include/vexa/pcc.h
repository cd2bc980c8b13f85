// Point of common coupling (PCC): heads a list of EAUs.
#ifndef VEXA_PCC_H
#define VEXA_PCC_H

#include <vexa/config.h>
#include <vexa/eau.h>

typedef struct __PCC__ {
    sPCCConfig cfg;
    sEAU* eauHead;
    struct __PCC__* next; // in the station's PCC list
    struct __PCC__* prev;
} sPCC;

#endif
