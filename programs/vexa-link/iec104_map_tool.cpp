// iec104-map: the IEC 60870-5-104 map of a station file (iec104_map.h) as
// CSV, JSON or the Markdown tables, for the grid operator's engineering
// tools and for the documentation, which is this program's output for
// config/full-station.xml (docs/iec104-map.csv, docs/iec104-map.json, the
// tables of docs/iec104-map.md).
//
//     iec104-map --csv | --json | --markdown STATION.xml
#include <stdio.h>
#include <string.h>

#include <string>

#include "iec104_map.h"

int main(int argc, char** argv)
{
    if (argc != 3
        || (strcmp(argv[1], "--csv") != 0 && strcmp(argv[1], "--json") != 0 && strcmp(argv[1], "--markdown") != 0)) {
        fprintf(stderr, "usage: iec104-map --csv | --json | --markdown STATION.xml\n");
        return 2;
    }
    static ECatMain station;
    if (station.loadConfig(argv[2]) < 0) {
        fprintf(stderr, "iec104-map: %s: not a station file the reader accepts\n", argv[2]);
        return 1;
    }
    const Iec104Map map = iec104Map(*station.getData());
    const std::string out = strcmp(argv[1], "--csv") == 0 ? iec104MapCsv(map)
        : strcmp(argv[1], "--json") == 0                  ? iec104MapJson(map)
                                                          : iec104MapMarkdown(map);
    fputs(out.c_str(), stdout);
    return ferror(stdout) ? 1 : 0;
}
