#!/usr/bin/python3
"""The IEC 104 map's three documents are iec104-map's output for
config/full-station.xml: docs/iec104-map.csv, docs/iec104-map.json, and the
tables of docs/iec104-map.md between its markers.

    check_iec104_map.py IEC104-MAP STATION.xml DOCS-DIR
"""

import os
import subprocess
import sys

BEGIN, END = "<!-- iec104-map --markdown: begin -->", "<!-- iec104-map --markdown: end -->"


def run(tool, option, station):
    return subprocess.run([tool, option, station], check=True, capture_output=True, text=True).stdout


def main():
    tool, station, docs = sys.argv[1:4]
    failures = []
    for option, name in (("--csv", "iec104-map.csv"), ("--json", "iec104-map.json")):
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            if f.read() != run(tool, option, station):
                failures.append(f"docs/{name} is not iec104-map {option}'s output: regenerate it")
    with open(os.path.join(docs, "iec104-map.md"), encoding="utf-8") as f:
        md = f.read()
    if BEGIN not in md or END not in md:
        failures.append("docs/iec104-map.md: no markers around the generated tables")
    elif md.split(BEGIN)[1].split(END)[0].strip() != run(tool, "--markdown", station).strip():
        failures.append("docs/iec104-map.md: the tables are not iec104-map --markdown's output: regenerate them")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
