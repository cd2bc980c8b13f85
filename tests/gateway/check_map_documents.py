#!/usr/bin/python3
"""The register map's three documents agree: docs/modbus-map.csv and
docs/modbus-map.json are what gateway-map prints from the C++ tables now, the
SunSpec section of docs/modbus-map.md is its Markdown, and every native row of
the CSV is the row of the Markdown table of its block.

    check_map_documents.py GATEWAY-MAP DOCS-DIR
"""

import csv
import io
import os
import re
import subprocess
import sys

BEGIN, END = "<!-- gateway-map --markdown-sunspec: begin -->", "<!-- gateway-map --markdown-sunspec: end -->"
HEADINGS = {"Station block": "station", "EAU block": "eau", "CCU block": "ccu", "PCS sub-block": "pcs",
            "Control block": "control", "Set-point block": "setpoint", "Dispatch block": "dispatch",
            "Storage block": "storage", "Grid block": "grid", "Functions block": "functions",
            "Discrete inputs": "discrete"}


def run(tool, option):
    return subprocess.run([tool, option], check=True, capture_output=True, text=True).stdout


def main():
    tool, docs = sys.argv[1], sys.argv[2]
    failures = []
    for option, name in (("--csv", "modbus-map.csv"), ("--json", "modbus-map.json")):
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            if f.read() != run(tool, option):
                failures.append(f"docs/{name} is not gateway-map {option}'s output: regenerate it")
    with open(os.path.join(docs, "modbus-map.md"), encoding="utf-8") as f:
        md = f.read()
    if BEGIN not in md or END not in md:
        failures.append("docs/modbus-map.md: no SunSpec section markers")
    elif md.split(BEGIN)[1].split(END)[0].strip() != run(tool, "--markdown-sunspec").strip():
        failures.append("docs/modbus-map.md: the SunSpec section is not gateway-map --markdown-sunspec's output")

    # The Markdown tables of the native blocks, row for row.
    tables, block = {}, None
    for line in md.splitlines():
        m = re.match(r"## (.+)$", line)
        if m:
            block = HEADINGS.get(m.group(1))
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if block and len(cells) == 6 and cells[0].isdigit():
            tables.setdefault(block, []).append(
                [cells[0], cells[1], cells[2], cells[4], cells[3].strip("`"), cells[5]])
    rows = {}
    for r in csv.DictReader(io.StringIO(run(tool, "--csv"))):
        if r["registers"] != "sunspec":
            rows.setdefault(r["block"], []).append(
                [r["offset"], r["words"], r["type"], r["access"], r["name"], r["meaning"]])
    for b in HEADINGS.values():
        if sorted(rows.get(b, []), key=lambda x: int(x[0])) != sorted(tables.get(b, []), key=lambda x: int(x[0])):
            failures.append(f"block {b}: the Markdown table and the C++ table differ")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
