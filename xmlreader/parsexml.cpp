// Placeholder until the reader lands.
#include "parsexml.h"

#include <stdio.h>
#include <string.h>

// Defines gSysConfig and a parse_xml that returns -1 for every input.
sSysConfig gSysConfig;

int parse_xml(const char* xml, sECatData* data)
{
    // The caller's record reads as zeros after the failure; data must not be null.
    memset(data, 0, sizeof *data);
    fprintf(stderr, "%s: station file reader not built yet\n", xml ? xml : "(null)");
    return -1;
}
