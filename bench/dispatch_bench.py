#!/usr/bin/python3
"""The time from a station set point written over Modbus to every PCS's
readback, in link cycles: vexa-link --modbus on config/full-station.xml
(64 CCUs, 256 PCS) over the simulated co-processor, a pymodbus master that
enables the station, selects the station set point and writes a new P each
round, then reads every PCS's readback until all carry their share.

The figure is an upper bound: the cycle count read just before the write,
and the one read once the last PCS's readback is seen. It includes the
picture's refresh (the map is published at most 20 times a second) and the
polling (64 reads of a CCU block a round); the supervisor applies the set
point at the first cycle boundary after it is queued, to every PCS at once.

    bench/dispatch_bench.py BUILD_DIR/bin/vexa-link STATION.xml [ROUNDS]
"""

import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))

from pymodbus.client import ModbusTcpClient  # noqa: E402

from toolharness import Program  # noqa: E402
from modbusmap import (  # noqa: E402
    CCU_BASE, CCU_STRIDE, PCS_OFFSET, PCS_STRIDE, READBACK_ACTIVE, REG_ENABLE, REG_MODE, REG_STATION_ACTIVE,
    i32_words, ok, s16)
from eventually import eventually  # noqa: E402


def cycles(client):
    r = ok(client.read_input_registers(2, 4, slave=1)).registers
    return (r[0] << 48) | (r[1] << 32) | (r[2] << 16) | r[3]


def readbacks(client, ccus):
    out = []
    for j in range(ccus):
        b = ok(client.read_input_registers(CCU_BASE + j * CCU_STRIDE, CCU_STRIDE, slave=1)).registers
        out += [s16(b[PCS_OFFSET + k * PCS_STRIDE + READBACK_ACTIVE]) for k in range(4)]
    return out


def main():
    link, station = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    program = Program([link, "--simulate", "--diagnostics", "/dev/null", "--modbus-watchdog", "600",
                       "--modbus", "127.0.0.1:0", station])
    try:
        program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
        port = int(re.search(r"modbus: serving [\d.]+:(\d+)", program.stderr()).group(1))
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
        client.connect()
        eventually(lambda: ok(client.read_input_registers(1, 1, slave=1)).registers == [1], "the link up")
        ccus = ok(client.read_input_registers(14, 1, slave=1)).registers[0]
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        ok(client.write_register(REG_MODE, 1, slave=1))
        pcs = 4 * ccus
        taken = []
        for n in range(rounds):
            share = 10 + n % 2 * 5     # every PCS has the same limits: an equal share
            before = cycles(client)
            ok(client.write_registers(REG_STATION_ACTIVE, i32_words(share * pcs), slave=1))
            deadline = time.monotonic() + 15
            while readbacks(client, ccus) != [share] * pcs:
                if time.monotonic() > deadline:
                    raise SystemExit("dispatch_bench: the readbacks never carried the share")
            taken.append(cycles(client) - before)
        print(f"station set point to every PCS's readback, {pcs} PCS: median {statistics.median(taken):g} cycles,"
              f" max {max(taken)} (upper bounds, {rounds} rounds)")
        client.close()
    finally:
        program.stop()


if __name__ == "__main__":
    main()
