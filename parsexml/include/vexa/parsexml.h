// Station file reader.
#ifndef VEXA_PARSEXML_PARSEXML_H
#define VEXA_PARSEXML_PARSEXML_H

#include <vexa/ECatMain.h>

// Reads the station file at path `xml` into `data`: settings, node records
// (storage that lives for the whole process), pointer tables and counts, and
// the node tree's list links and id tables.
// Returns 1 on success. On any fault it writes one clear message to standard
// error (file, line, element, value), leaves `data` with zero counts and null
// tables, and returns -1.
int parse_xml(const char* xml, sECatData* data);

#endif
