#!/usr/bin/python3
"""The Modbus TCP gateway against real masters (pymodbus, mbpoll, raw
sockets), as vexa-link --modbus serves it: the map, writes and their
refusals, the watchdog, the enable, the station set point's dispatch, many
masters, bad and stalled clients, the allow lists and the safe default off
loopback, the protocol's exceptions and device identification, and the
program's view and stop. The program's supervisor runs over the simulated
station of config/station.xml (4 EAUs at bus addresses 1..4, 8
CCUs at 101..108, four 250 kW / 125 kvar PCSs each, PT 100, CT 200), which
checks every set-point request against the PCS limits and applies it whole at
one cycle boundary.

What the supervisor applied shows in the picture: a PCS sub-block's set_*
registers are the set points being sent, its readback_* what the simulated
PCS returned.

Each class listens on its own loopback address (127.0.51.x) on a port the
system chooses (the program names it on standard error), so the classes run
side by side.

    VEXA_LINK=build/bin/vexa-link GATEWAY_STATION=config/station.xml \\
        /usr/bin/python3 test_gateway.py [Class]
"""

import logging
import math
import os
import re
import shutil
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "common")]

from pymodbus.client import ModbusTcpClient  # noqa: E402

from eventually import WAIT, eventually  # noqa: E402
from toolharness import Program  # noqa: E402
from modbusmap import (  # noqa: E402
    MAP_VERSION, CCU_BASE, CCU_STRIDE, EAU_BASE, EAU_STRIDE, PCS_OFFSET, PCS_STRIDE, PT, CT, READBACK_ACTIVE,
    REG_ENABLE, REG_MODE, REG_STATION_ACTIVE, REG_WATCHDOG, SET_ACTIVE, SETPOINT_BASE, SETPOINT_STRIDE,
    ST_CLIENTS, ST_ENABLE, ST_LINK_STATE, ST_NODES, ST_REJECTED, ST_WATCHDOG_STATE, DISPATCH_BASE, D_AVAILABLE,
    D_AVAILABLE_DISCHARGE, D_IN_SERVICE, D_LIMITED, D_MODE, D_RATED_ACTIVE, D_SHARED_ACTIVE, D_STATION_ACTIVE,
    D_WATCHDOG_MS, S_BITS, S_CHARGED, S_CLOCK, S_DISCHARGED, S_SOC, S_SOURCE, S_UTC_MS, STORAGE_BASE, closed_by_server, exception_code, float_at, frequency, i32_at, i32_words, mbpoll, ok,
    pcs_register, power, read_whole_pictures, s16, setpoint, write_when_taken, voltage)

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("GATEWAY_STATION", "config/station.xml")
# 16 EAUs and 64 CCUs: every block of the map in use.
FULL_STATION = os.path.join(os.path.dirname(STATION), "full-station.xml")

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


class Gateway:
    """vexa-link --modbus on a loopback address, and masters to talk to it."""

    def __init__(self, test, address, *options, station=STATION, listen=None):
        """listen: the --modbus argument (default ADDRESS:0); address is where the masters connect."""
        self.test = test
        self.address = address
        self.program = Program([LINK, "--simulate", "--diagnostics", "/dev/null",
                                "--modbus", listen or f"{address}:0", *options, station])
        test.addCleanup(self.program.stop)
        self.program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
        self.port = int(re.search(r"modbus: serving \S+:(\d+), unit", self.program.stderr()).group(1))

    def client(self, source=None):
        client = ModbusTcpClient(self.address, port=self.port, timeout=5, retries=0,
                                 source_address=(source, 0) if source else None)
        self.test.assertTrue(client.connect())
        self.test.addCleanup(client.close)
        return client

    def sent(self, client, ccu, pcs):
        """The set points the supervisor applied to a PCS, as the picture shows them."""
        regs = ok(client.read_input_registers(pcs_register(ccu, pcs, SET_ACTIVE), 2, slave=1)).registers
        return [s16(r) for r in regs]

    def readback(self, client, ccu, pcs):
        regs = ok(client.read_input_registers(pcs_register(ccu, pcs, READBACK_ACTIVE), 2, slave=1)).registers
        return [s16(r) for r in regs]

    def wait_running(self, client, unit=1, nodes=12):
        """Until every node of the station is in the picture."""
        eventually(lambda: ok(client.read_input_registers(0, 28, slave=unit)).registers[ST_NODES] == nodes,
                   f"all {nodes} nodes present")

    def stop(self):
        """SIGTERM, by the program's own pid; its exit status and standard error."""
        self.program.proc.send_signal(signal.SIGTERM)
        status = self.program.wait_exit()
        return status, self.program.stderr()


class MapTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.1")
        self.client = self.gw.client()
        self.gw.wait_running(self.client)

    def test_station_block(self):
        st = ok(self.client.read_input_registers(0, 28, slave=1)).registers
        self.assertEqual(st[0], MAP_VERSION)            # map version
        self.assertEqual(st[1], 1)                      # link up
        self.assertEqual((st[13], st[14], st[15], st[16]), (4, 8, PT, CT))
        self.assertEqual(st[24:28], [EAU_BASE, EAU_STRIDE, CCU_BASE, CCU_STRIDE])
        self.assertEqual(st[17], 0)                     # watchdog idle: nothing written
        cycles = lambda regs: (regs[2] << 48) | (regs[3] << 32) | (regs[4] << 16) | regs[5]
        first = cycles(st)
        self.assertGreater(first, 0)
        eventually(lambda: cycles(ok(self.client.read_input_registers(0, 6, slave=1)).registers) > first,
                   "the cycle count to advance")
        # Once two cycles are done there is a period: a cycle sleeps at least 2 ms.
        p99 = lambda regs: (regs[8] << 16) | regs[9]
        eventually(lambda: p99(ok(self.client.read_input_registers(0, 10, slave=1)).registers) >= 2000,
                   "a p99 period of at least 2 ms")

    def test_eau_floats_are_units_of_the_raw_words(self):
        for i in range(4):
            with self.subTest(eau=i):
                b = ok(self.client.read_input_registers(EAU_BASE + i * EAU_STRIDE, EAU_STRIDE,
                                                        slave=1)).registers
                self.assertEqual((b[0], b[1]), (i + 1, 1))       # address, present
                self.assertLess((b[2] << 16) | b[3], 50)         # a fresh picture: a few cycles old
                raw = {"p": s16(b[6]), "q": s16(b[7]), "f": b[8], "ut": b[9],
                       "ua": b[10], "ub": b[11], "uc": b[12]}
                # One request, one picture: the floats are those of the words beside them.
                want = [power(raw["p"]), power(raw["q"]), frequency(raw["f"]), voltage(raw["ut"]),
                        voltage(raw["ua"]), voltage(raw["ub"]), voltage(raw["uc"])]
                got = [float_at(b, 14 + 2 * n) for n in range(7)]
                self.assertEqual([struct.pack(">f", v) for v in got],
                                 [struct.pack(">f", v) for v in want])
                self.assertAlmostEqual(got[2], 50.0, delta=0.1)      # Hz
                self.assertAlmostEqual(got[4], 5.774, delta=0.1)     # kV, 10 kV bus
        absent = ok(self.client.read_input_registers(EAU_BASE + 4 * EAU_STRIDE, 2, slave=1)).registers
        self.assertEqual(absent, [0xFFFF, 0])

    def test_ccu_blocks(self):
        for j in range(8):
            b = ok(self.client.read_input_registers(CCU_BASE + j * CCU_STRIDE, CCU_STRIDE,
                                                    slave=1)).registers
            self.assertEqual((b[0], b[1]), (101 + j, 1))
            for k in range(4):
                pcs = b[PCS_OFFSET + k * PCS_STRIDE:PCS_OFFSET + (k + 1) * PCS_STRIDE]
                self.assertEqual((pcs[3], pcs[4]), (100, 100))  # limits at 60 % charge
        absent = ok(self.client.read_input_registers(CCU_BASE + 8 * CCU_STRIDE, 1, slave=1)).registers
        self.assertEqual(absent, [0xFFFF])

    def test_outside_the_map(self):
        cases = [
            (lambda: self.client.read_input_registers(4071, 2, slave=1), 2),
            (lambda: self.client.read_holding_registers(536, 1, slave=1), 2),
            (lambda: self.client.read_input_registers(0, 126, slave=1), 3),
            (lambda: self.client.read_coils(16, 1, slave=1), 2),         # 16 discrete inputs
            (lambda: self.client.read_discrete_inputs(10, 7, slave=1), 2),
            (lambda: self.client.write_coil(0, True, slave=1), 1),       # none is writable
            (lambda: self.client.read_input_registers(0, 1, slave=7), 11),  # another unit
        ]
        for request, code in cases:
            self.assertEqual(exception_code(request()), code)
        self.assertEqual(ok(self.client.read_input_registers(4071, 1, slave=1)).registers, [0])

    def test_storage_block_and_discrete_inputs(self):
        """The storage block (input registers 72..) and the state bits, the
        same as function 2 and function 1 read them."""
        sto = ok(self.client.read_input_registers(STORAGE_BASE, 23, slave=1)).registers
        self.assertEqual(sto[S_SOURCE], 1)                          # the simulator's battery
        self.assertAlmostEqual(sto[S_SOC], 600, delta=2)             # 60.0 %
        utc = int.from_bytes(b"".join(w.to_bytes(2, "big") for w in sto[S_UTC_MS:S_UTC_MS + 4]), "big")
        self.assertLess(abs(utc / 1000 - time.time()), 5)
        self.assertIn(sto[S_CLOCK], (0, 1, 2))
        bits = ok(self.client.read_discrete_inputs(0, 16, slave=1)).bits[:16]
        self.assertEqual(bits, ok(self.client.read_coils(0, 16, slave=1)).bits[:16])
        word = ok(self.client.read_input_registers(STORAGE_BASE + S_BITS, 1, slave=1)).registers[0]
        self.assertEqual(sum(1 << i for i, b in enumerate(bits) if b), word)
        self.assertFalse(bits[3])                                    # link_not_up: the link is up
        self.assertEqual(bits[9], sto[S_CLOCK] != 0)                 # clock_unsynchronised
        enabled = ok(self.client.read_input_registers(ST_ENABLE, 1, slave=1)).registers[0]
        self.assertEqual(bits[4], enabled == 0)                      # station_disabled

    def test_energy_counters_follow_the_pcs(self):
        """Charging 800 kW: the host's charged_wh counts up, discharged_wh
        stays 0, and 802 says charging."""
        c = self.client
        ok(c.write_registers(REG_WATCHDOG, [0, 1, 0, 60000, 1] + [(-800 >> 16) & 0xFFFF, -800 & 0xFFFF],
                             slave=1))
        regs = lambda: ok(c.read_input_registers(STORAGE_BASE, 23, slave=1)).registers
        wh = lambda r, at: int.from_bytes(b"".join(w.to_bytes(2, "big") for w in r[at:at + 4]), "big")
        eventually(lambda: wh(regs(), S_CHARGED) > 50, "charged_wh counting")
        r = regs()
        self.assertEqual(wh(r, S_DISCHARGED), 0)
        cha_st = 40000 + 2 + 68 + 155 + 52 + 67 + 9 + 16   # 802 ChaSt: after 1, 701, 702, 704, 713
        eventually(lambda: ok(c.read_holding_registers(cha_st, 1, slave=1)).registers == [4], "802 ChaSt charging")

    def test_the_view_and_the_stop_show_the_gateway(self):
        ok(self.client.read_input_registers(0, 1, slave=1))
        status, err = self.gw.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("SIGTERM after", err)
        self.assertRegex(err, r"MODBUS  clients \d+  requests [1-9]\d*  req/s [\d.]+  rejected writes 0")
        # The gateway is shown once: one line, one requests/s figure.
        self.assertNotIn("GATEWAY ", err)


class WriteTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.2")
        self.client = self.gw.client()
        self.gw.wait_running(self.client)
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))

    def test_each_client_reads_its_own_acknowledgement(self):
        """Holding registers 11..15: the request id written with a request,
        its outcome, the exception and the acceptance rule's reason, per
        client, read in the same block."""
        a, b = self.client, self.gw.client()
        ack = lambda c: ok(c.read_holding_registers(11, 5, slave=1)).registers
        self.assertEqual(ack(b), [0, 0, 0, 0, 0])
        ok(a.write_registers(11, [501, 0, 0, 0, 0] + [40, 10], slave=1))      # id 501 and PCS 0's set point
        self.assertEqual(ack(a), [501, 501, 1, 0, 0])
        self.assertEqual(exception_code(a.write_registers(11, [502, 0, 0, 0, 0, 30000], slave=1)), 3)
        self.assertEqual(ack(a), [502, 502, 2, 3, 4])                          # refused: the active limit
        ok(b.write_register(REG_ENABLE, 1, slave=1))                            # no id: its first write request
        self.assertEqual(ack(b), [0, 1, 1, 0, 0])
        self.assertEqual(ack(a)[:2], [502, 502])
        # Function 23: the write's acknowledgement, read in the same request.
        r = ok(a.readwrite_registers(read_address=11, read_count=5, write_address=11,
                                     write_registers=[503, 0, 0, 0, 0, 20, 5], unit=1))
        self.assertEqual(r.registers, [503, 503, 1, 0, 0])

    def test_write_reaches_the_pcs_together(self):
        values = [100, -20, 110, -21, 120, -22, 130, -23]
        ok(self.client.write_registers(setpoint(2, 0), [v & 0xFFFF for v in values], slave=1))
        # One request, all four PCS in it, applied at one boundary: no
        # picture shows some of them sent and others not yet.
        pictures = []

        def sent_now():
            b = ok(self.client.read_input_registers(CCU_BASE + 2 * CCU_STRIDE, CCU_STRIDE, slave=1)).registers
            sent = [s16(b[PCS_OFFSET + k * PCS_STRIDE + SET_ACTIVE + n]) for k in range(4) for n in range(2)]
            pictures.append(sent)
            return sent == values
        eventually(sent_now, "the request applied")
        self.assertEqual([p for p in pictures if p != values and p != [0] * 8], [])
        for k in range(4):
            eventually(lambda: ok(self.client.read_input_registers(pcs_register(2, k, READBACK_ACTIVE), 2,
                                                                   slave=1)).registers
                       == [values[2 * k] & 0xFFFF, values[2 * k + 1] & 0xFFFF],
                       f"PCS {k} readback")
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(2, 0), 8, slave=1)).registers,
                         [v & 0xFFFF for v in values])
        self.assertEqual(self.gw.readback(self.client, 1, 0), [0, 0])     # nothing else moved
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])

    def test_refused_writes_change_nothing(self):
        ok(self.client.write_registers(setpoint(0, 0), [10, 5], slave=1))
        eventually(lambda: self.gw.sent(self.client, 0, 0) == [10, 5], "the first write applied")
        before = ok(self.client.read_holding_registers(0, 80, slave=1)).registers
        cases = [
            (setpoint(0, 0), [251], 3),            # above the 250 kW discharge limit
            (setpoint(0, 0), [-251], 3),           # above the charge limit
            (setpoint(0, 0, True), [126], 3),      # above the 125 kvar rating
            (setpoint(0, 0, True), [-126], 3),     # beyond it the other way
            (setpoint(0, 0), [20, 5, 9999], 3),    # good values with one bad: none applied
            (REG_ENABLE, [2], 3),
            (REG_MODE, [2], 3),                    # per-PCS 0 or station 1
            (REG_STATION_ACTIVE, [0, 8001], 3),    # beyond what the 32 PCS can discharge
            (REG_STATION_ACTIVE + 1, [0], 2),      # half of a 32-bit value
            (setpoint(8, 0), [1], 2),              # CCU 8: the station has 8 (0..7)
            (14, [0, 1, 9999], 3),                 # across the acknowledgement into a set point beyond its limit
            (535, [0, 0], 2),                      # past the end
        ]
        for address, values, code in cases:
            with self.subTest(address=address, values=values):
                if len(values) == 1:
                    response = self.client.write_register(address, values[0] & 0xFFFF, slave=1)
                else:
                    response = self.client.write_registers(address, [v & 0xFFFF for v in values], slave=1)
                self.assertEqual(exception_code(response), code)
        after = ok(self.client.read_holding_registers(0, 80, slave=1)).registers
        self.assertEqual(after[:11] + after[16:], before[:11] + before[16:])   # 11..15: the acknowledgement
        self.assertEqual(after[13:15], [2, 2])                                   # the last: refused, exception 2
        st = ok(self.client.read_input_registers(ST_REJECTED, 2, slave=1)).registers
        self.assertEqual((st[0] << 16) | st[1], len(cases))
        # Some cycles later the PCS still has the first write's values.
        cycles = lambda: (lambda r: (r[0] << 48) | (r[1] << 32) | (r[2] << 16) | r[3])(
            ok(self.client.read_input_registers(2, 4, slave=1)).registers)
        first = cycles()
        eventually(lambda: cycles() >= first + 20, "twenty more cycles")
        self.assertEqual(self.gw.sent(self.client, 0, 0), [10, 5])
        self.assertEqual(self.gw.readback(self.client, 0, 0), [10, 5])
        self.gw.program.wait_for(lambda p: re.search(r"modbus: \d+ write requests? refused", p.stderr()),
                                 "the refused writes told")

    def test_disable_commands_zero_and_enable_restores(self):
        ok(self.client.write_registers(setpoint(1, 3), [40, 10], slave=1))
        eventually(lambda: self.gw.sent(self.client, 1, 3) == [40, 10], "the set points applied")
        ok(self.client.write_register(REG_ENABLE, 0, slave=1))
        eventually(lambda: self.gw.sent(self.client, 1, 3) == [0, 0], "held at 0 while disabled")
        eventually(lambda: self.gw.readback(self.client, 1, 3) == [0, 0], "the PCS at 0")
        # The registers keep what the master wrote; a write while disabled is sent as 0.
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(1, 3), 2, slave=1)).registers, [40, 10])
        ok(self.client.write_register(setpoint(0, 2), 15, slave=1))
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))
        eventually(lambda: self.gw.sent(self.client, 1, 3) == [40, 10], "restored on enable")
        eventually(lambda: self.gw.readback(self.client, 1, 3) == [40, 10], "the PCS back at its set points")
        eventually(lambda: self.gw.sent(self.client, 0, 2) == [15, 0], "the write made while disabled")


class WatchdogTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.3", "--modbus-watchdog", "0.5")
        self.client = self.gw.client()
        self.gw.wait_running(self.client)

    def kicking(self):
        """A master keeping the watchdog alive until the returned function is called."""
        stop = threading.Event()
        kicker = self.gw.client()

        def run():
            n = 0
            while not stop.is_set():
                kicker.write_register(REG_WATCHDOG, n & 0xFFFF, slave=1)
                n += 1
                stop.wait(0.05)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def end():
            stop.set()
            thread.join()
        self.addCleanup(end)
        return end

    def test_lapse_holds_until_the_station_is_enabled_again(self):
        # The period exactly, in ms, in the holding and the input registers.
        self.assertEqual(ok(self.client.read_holding_registers(0, 4, slave=1)).registers, [0, 0, 0, 500])
        self.assertEqual(ok(self.client.read_input_registers(DISPATCH_BASE + D_WATCHDOG_MS, 2,
                                                             slave=1)).registers, [0, 500])
        stop_kicking = self.kicking()
        # One request from the watchdog through the reserved registers into the set points.
        ok(self.client.write_registers(0, [1, 1] + i32_words(500) + [0] + [0] * 11 + [50, 20], slave=1))
        eventually(lambda: self.gw.readback(self.client, 0, 0) == [50, 20], "the set point applied")
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 2, slave=1)).registers, [1, 1])
        # The master falls silent: the watchdog lapses, the station is held disabled.
        stop_kicking()
        eventually(lambda: ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1,
                                                               slave=1)).registers == [2], "the lapse")
        self.assertEqual(ok(self.client.read_holding_registers(0, 2, slave=1)).registers[1], 0)
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(0, 0), 2, slave=1)).registers, [0, 0])
        eventually(lambda: self.gw.readback(self.client, 0, 0) == [0, 0], "the PCS back at 0")
        self.gw.program.wait_for(lambda p: "modbus watchdog lapsed" in p.stderr(), "the lapse told")
        # A master that keeps writing set points (and the watchdog) does not re-arm it.
        self.kicking()
        for n in range(6):
            ok(self.client.write_registers(setpoint(0, 0), [60 + n, 0], slave=1))
            time.sleep(0.1)  # the writer's own pace, not a wait for the gateway
            self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1,
                                                                 slave=1)).registers, [2])
            self.assertEqual(self.gw.sent(self.client, 0, 0), [0, 0])
        # The station enable written 1 arms it, and the set points are sent.
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))
        eventually(lambda: self.gw.sent(self.client, 0, 0) == [65, 0], "the set points in force again")
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])
        self.gw.program.wait_for(lambda p: "modbus watchdog: the station enabled again" in p.stderr(),
                                 "the recovery told")

    def test_one_write_of_the_watchdog_and_the_enable_ends_a_lapse(self):
        stop_kicking = self.kicking()
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))
        ok(self.client.write_registers(setpoint(3, 1), [50, 20], slave=1))
        eventually(lambda: self.gw.readback(self.client, 3, 1) == [50, 20], "the set point applied")
        # The master falls silent: every gateway set point back to 0, through the supervisor.
        stop_kicking()
        eventually(lambda: ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers == [2],
                   "the lapse")
        eventually(lambda: self.gw.readback(self.client, 3, 1) == [0, 0], "the PCS back at 0")
        # The master comes back: its writes are taken but the station stays at 0 ...
        ok(self.client.write_register(REG_WATCHDOG, 1, slave=1))
        ok(self.client.write_registers(setpoint(3, 1), [60, 0], slave=1))
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [2])
        # ... until one request writes the watchdog and the enable 1 together.
        ok(self.client.write_registers(REG_WATCHDOG, [2, 1], slave=1))
        eventually(lambda: self.gw.readback(self.client, 3, 1) == [60, 0], "the new set point applied")
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])


class FullStationTest(unittest.TestCase):
    def test_a_full_stations_fallback_reaches_every_pcs(self):
        gw = Gateway(self, "127.0.51.29", "--modbus-watchdog", "0.5", station=FULL_STATION)
        client = gw.client()
        gw.wait_running(client, nodes=80)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        end = SETPOINT_BASE + 64 * SETPOINT_STRIDE
        for start in range(SETPOINT_BASE, end, 120):
            ok(client.write_registers(start, [7] * min(120, end - start), slave=1))
        every = [(j, k) for j in range(64) for k in range(4)]
        eventually(lambda: all(gw.readback(client, j, k) == [7, 7] for j, k in [(0, 0), (63, 3)]),
                   "the set points applied")
        # Silent: all 256 back to 0, in one request of the supervisor's.
        gw.program.wait_for(lambda p: "256 set points back to 0" in p.stderr(), "the fallback of all 256")
        eventually(lambda: all(gw.readback(client, j, k) == [0, 0] for j, k in every), "every PCS at 0")


def station_with(simulation):
    """config/station.xml with a <simulation> section, in a temp dir of its own."""
    with open(STATION) as f:
        text = f.read()
    directory = tempfile.mkdtemp(prefix="vexa-gw-")
    path = os.path.join(directory, "station.xml")
    with open(path, "w") as f:
        f.write(text.replace("</station>", simulation + "\n</station>"))
    return path, directory


def cycles_of(client):
    r = ok(client.read_input_registers(2, 4, slave=1)).registers
    return (r[0] << 48) | (r[1] << 32) | (r[2] << 16) | r[3]


class DataQualityTest(unittest.TestCase):
    """Set points need a link that carries data: exception 4 before the link
    is first up and during a data outage; the enable is taken all along."""

    def test_set_points_refused_while_the_link_is_not_up(self):
        # No data reply for the first 1500 cycles (a slow, sanitized build
        # still finds the link not yet up), then an outage of 400, 2000
        # cycles later: room for a thread-sanitized build to apply the set
        # point at a boundary before the outage refuses it.
        path, directory = station_with(
            '<simulation><fault kind="no-reply" cycles="1-1500 3500-3900" on="data"/></simulation>')
        self.addCleanup(shutil.rmtree, directory, True)
        # The master here never kicks the watchdog: a period longer than the
        # test on a loaded machine, so that no lapse zeroes the set point.
        gw = Gateway(self, "127.0.51.10", "--modbus-watchdog", "600", station=path)
        client = gw.client()
        link_state = lambda: ok(client.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0]
        # Never up yet: no node has had data ("never"), set points refused, the enable taken.
        self.assertNotEqual(link_state(), 1)
        self.assertEqual(exception_code(client.write_register(setpoint(0, 0), 10, slave=1)), 4)
        self.assertEqual(exception_code(client.write_registers(REG_STATION_ACTIVE, i32_words(0), slave=1)), 4)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        # The first picture of the station (before it the blocks are empty
        # entries, address 65535), then a node that has never had data.
        eventually(lambda: ok(client.read_input_registers(EAU_BASE, 1, slave=1)).registers[0] != 0xFFFF,
                   "the first picture")
        if link_state() != 1:
            # Never had data: the age "never"; the quality 2 while the link
            # is starting, 4 once it is down (the link's reason comes first),
            # as the link state read on both sides of the block shows.
            before = link_state()
            b = ok(client.read_input_registers(EAU_BASE, 30, slave=1)).registers
            self.assertEqual(b[28:30], [0xFFFF, 0xFFFF])
            if link_state() == before:
                self.assertEqual(b[13], 4 if before == 3 else 2)
        self.assertEqual(ok(client.read_holding_registers(setpoint(0, 0), 1, slave=1)).registers, [0])
        # Up: taken.
        eventually(lambda: link_state() == 1, "the link up")
        ok(client.write_register(setpoint(0, 0), 10, slave=1))
        eventually(lambda: gw.sent(client, 0, 0) == [10, 0], "the set point applied")
        # The outage: down, floats NaN, refused, nothing changed.
        eventually(lambda: link_state() == 3, "the link down")
        self.assertEqual(exception_code(client.write_register(setpoint(0, 0), 20, slave=1)), 4)
        b = ok(client.read_input_registers(EAU_BASE, 16, slave=1)).registers
        self.assertNotEqual(b[1], 1)
        self.assertTrue(math.isnan(float_at(b, 14)))
        self.assertEqual(ok(client.read_holding_registers(setpoint(0, 0), 1, slave=1)).registers, [10])
        eventually(lambda: link_state() == 1, "the link up again")
        eventually(lambda: gw.sent(client, 0, 0) == [10, 0], "the set point in force again")


class EnableTest(unittest.TestCase):
    def test_enable_gates_the_command_lines_set_points(self):
        gw = Gateway(self, "127.0.51.11", "--set-point", "100,10")
        client = gw.client()
        gw.wait_running(client)
        every = [(j, k) for j in range(8) for k in range(4)]
        # Held at 0 until the master enables the station.
        eventually(lambda: ok(client.read_input_registers(ST_ENABLE, 1, slave=1)).registers == [0],
                   "the station disabled")
        self.assertEqual(gw.sent(client, 5, 2), [0, 0])
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        eventually(lambda: all(gw.sent(client, j, k) == [100, 10] for j, k in every), "--set-point in force")
        self.assertEqual(ok(client.read_input_registers(ST_ENABLE, 1, slave=1)).registers, [1])
        ok(client.write_register(REG_ENABLE, 0, slave=1))
        eventually(lambda: all(gw.readback(client, j, k) == [0, 0] for j, k in every), "every PCS at 0")

    def test_a_lapse_holds_the_command_lines_set_points_at_0_until_written_again(self):
        gw = Gateway(self, "127.0.51.40", "--set-point", "100,10", "--modbus-watchdog", "0.3")
        client = gw.client()
        gw.wait_running(client)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        eventually(lambda: gw.sent(client, 5, 2) == [100, 10], "--set-point in force")
        eventually(lambda: ok(client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers == [2],
                   "the lapse")
        # The master comes back and enables the station: the safe state
        # holds for every PCS no source has written since ...
        ok(client.write_registers(REG_WATCHDOG, [1, 1], slave=1))
        ok(client.write_registers(setpoint(0, 0), [30, 0], slave=1))
        eventually(lambda: gw.sent(client, 0, 0) == [30, 0], "the master's new set point")
        self.assertEqual(ok(client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])
        self.assertEqual(gw.sent(client, 5, 2), [0, 0])
        self.assertEqual(gw.sent(client, 7, 3), [0, 0])

    def test_a_read_only_gateway_leaves_the_station_enabled(self):
        # No master could enable it: --set-point is in force from the start.
        gw = Gateway(self, "127.0.51.13", "--modbus-read-only", "--set-point", "100,10")
        client = gw.client()
        gw.wait_running(client)
        eventually(lambda: gw.sent(client, 7, 3) == [100, 10], "--set-point in force")
        self.assertEqual(ok(client.read_input_registers(ST_ENABLE, 1, slave=1)).registers, [1])


class DispatchTest(unittest.TestCase):
    """One station set point shared by headroom across the 32 PCS; PCS 1 of
    CCU 102 faults at cycle 1500 and clears at 2500."""

    def setUp(self):
        path, directory = station_with(
            '<simulation><event cycle="1500" action="pcs-fault" node="102" pcs="1"/>'
            '<event cycle="2500" action="pcs-clear" node="102" pcs="1"/></simulation>')
        self.addCleanup(shutil.rmtree, directory, True)
        self.gw = Gateway(self, "127.0.51.12", "--modbus-watchdog", "120", station=path)
        self.client = self.gw.client()
        self.gw.wait_running(self.client)

    def block(self):
        return ok(self.client.read_input_registers(DISPATCH_BASE, 28, slave=1)).registers

    def shares(self):
        return [self.gw.sent(self.client, j, k)[0] for j in range(8) for k in range(4)]

    def test_station_set_point_shared_and_redone_when_a_pcs_faults(self):
        b = self.block()
        self.assertEqual((b[D_IN_SERVICE], b[D_AVAILABLE]), (32, 32))
        self.assertEqual(i32_at(b, D_AVAILABLE_DISCHARGE), 32 * 250)
        self.assertEqual(b[D_RATED_ACTIVE:D_RATED_ACTIVE + 4], [8000, 4000, 250, 125])
        self.assertLess(cycles_of(self.client), 1200, "too slow to reach the fault in time")
        # A per-PCS set point, then the station's: mode, P and Q in one request.
        ok(self.client.write_registers(setpoint(0, 0), [10, 0], slave=1))
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))
        ok(self.client.write_registers(REG_MODE, [1] + i32_words(-810) + i32_words(64), slave=1))
        want = [-26] * 10 + [-25] * 22     # 810 by equal headroom, the 10 left to the first ten
        eventually(lambda: self.shares() == want, "the station set point shared")
        b = self.block()
        self.assertEqual((b[D_MODE], b[D_LIMITED]), (1, 0))
        self.assertEqual((i32_at(b, D_STATION_ACTIVE), i32_at(b, D_SHARED_ACTIVE)), (-810, -810))
        self.assertEqual(self.gw.sent(self.client, 0, 0), [-26, 2])   # 64 kvar: 2 each
        # PCS 1 of CCU 1 faults: left out, its share taken by the others.
        ok(self.client.write_registers(REG_STATION_ACTIVE, i32_words(800), slave=1))
        eventually(lambda: self.block()[D_AVAILABLE] == 31, "the fault seen")
        want = [26] * 25 + [25] * 6     # 800 over 31
        want.insert(5, 0)
        eventually(lambda: self.shares() == want, "the share redone without it")
        # It returns: taken in again.
        eventually(lambda: self.block()[D_AVAILABLE] == 32, "the fault cleared")
        eventually(lambda: self.shares() == [25] * 32, "the share redone with it")
        # Per-PCS mode again: the per-PCS set points are in force, the others at 0.
        ok(self.client.write_register(REG_MODE, 0, slave=1))
        eventually(lambda: self.shares() == [10] + [0] * 31, "the per-PCS set points in force")
        self.assertEqual(self.block()[D_MODE], 0)

class ManyMastersTest(unittest.TestCase):
    def test_eight_masters_poll_while_one_writes(self):
        gw = Gateway(self, "127.0.51.4", "--modbus-clients", "9")
        # Each from an address of its own: one address holds half the table at most.
        readers = [gw.client(source=f"127.0.52.{n + 1}") for n in range(8)]
        writer = gw.client()
        gw.wait_running(writer)
        self.assertEqual(ok(writer.read_input_registers(ST_CLIENTS, 1, slave=1)).registers, [9])
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        failures = []
        # Never half a picture.
        threads = [threading.Thread(target=read_whole_pictures, args=(c, failures)) for c in readers]
        for t in threads:
            t.start()
        # The supervisor takes queued writes at its own pace; a full queue
        # is answered busy (exception 6), and the writer asks again, as an
        # EMS does.
        for n in range(60):
            write_when_taken(writer, setpoint(1, 0), [n, (-n) & 0xFFFF])
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        eventually(lambda: ok(writer.read_input_registers(pcs_register(1, 0, READBACK_ACTIVE), 2,
                                                          slave=1)).registers == [59, (-59) & 0xFFFF],
                   "the last write's readback")
        self.assertEqual(gw.sent(writer, 1, 0), [59, -59])


def answer(response):
    """0 for a write taken, else its exception code."""
    return response.exception_code if response.isError() else 0


def ems_write(client, n, watchdog_ms, p, q):
    """An EMS's one FC16: the watchdog, the enable 1, the period, and PCS (0, 0)'s set points."""
    return client.write_registers(REG_WATCHDOG, [n & 0xFFFF, 1] + i32_words(watchdog_ms) + [0] * 12
                                  + [p & 0xFFFF, q & 0xFFFF], slave=1)


def fc16_frame(tid, address, values):
    body = struct.pack(">BBHHB", 1, 0x10, address, len(values), 2 * len(values))
    body += b"".join(struct.pack(">H", v & 0xFFFF) for v in values)
    return struct.pack(">HHH", tid & 0xFFFF, 0, len(body)) + body


def flood(address, port, source, ccu, stop, sent):
    """A writer that pipelines FC16s of its own set points, 32 at a time,
    as fast as the gateway answers, until stop is set."""
    with socket.create_connection((address, port), timeout=WAIT, source_address=(source, 0)) as sock:
        tid = 0
        while not stop.is_set():
            batch = b"".join(fc16_frame(tid + k, setpoint(ccu, 0), [tid + k & 0x3F, 0]) for k in range(32))
            tid += 32
            sock.sendall(batch)
            buf, replies = b"", 0
            while replies < 32:
                data = sock.recv(4096)
                if not data:
                    return
                buf += data
                while len(buf) >= 6 and len(buf) >= 6 + struct.unpack(">H", buf[4:6])[0]:
                    buf = buf[6 + struct.unpack(">H", buf[4:6])[0]:]
                    replies += 1
            sent.append(32)


class FairWriteTest(unittest.TestCase):
    """A write flood from some masters costs only them: each master's writes
    wait in its own slot, and the command path takes one request of each in
    turn."""

    def test_an_ems_is_never_refused_by_eight_flooding_writers(self):
        gw = Gateway(self, "127.0.51.30", "--modbus-clients", "12", "--modbus-watchdog", "0.5")
        ems = gw.client(source="127.0.54.1")
        gw.wait_running(ems)
        stop = threading.Event()
        sent = []
        flooders = [threading.Thread(target=flood, args=(gw.address, gw.port, f"127.0.54.{10 + k}", 1 + k % 7,
                                                         stop, sent), daemon=True) for k in range(8)]
        for t in flooders:
            t.start()
        self.addCleanup(lambda: (stop.set(), [t.join() for t in flooders]))
        eventually(lambda: len(sent) >= 8, "the flood going")
        refused = []
        start = time.monotonic()
        for n in range(30):  # 3 s at 10 Hz, six periods of the watchdog
            response = ems_write(ems, n, 500, n, -n)
            if answer(response):
                refused.append(answer(response))
            time.sleep(max(0, start + (n + 1) * 0.1 - time.monotonic()))  # the EMS's own pace
        self.assertEqual(refused, [])
        self.assertGreater(sum(sent), 300)  # the flood was a flood
        self.assertEqual(ok(ems.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])
        eventually(lambda: gw.sent(ems, 0, 0) == [29, -29], "the EMS's last write in force")
        self.assertNotIn("modbus watchdog lapsed", gw.program.stderr())


class OutageWatchdogTest(unittest.TestCase):
    """The watchdog counts the EMS being alive: a write of the watchdog
    register is a kick even when the set points with it are refused."""

    def test_a_data_outage_does_not_lapse_a_live_ems(self):
        # The link up first, then no data reply for 1250 cycles: at least
        # 2.5 s (a cycle takes 2 ms at least), longer than the watchdog.
        path, directory = station_with(
            '<simulation><fault kind="no-reply" cycles="1500-2750" on="data"/></simulation>')
        self.addCleanup(shutil.rmtree, directory, True)
        gw = Gateway(self, "127.0.51.31", "--modbus-watchdog", "2", station=path)
        ems = gw.client()
        link_state = lambda: ok(ems.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0]
        eventually(lambda: link_state() == 1, "the link up")
        answers, down_from, down_to, n = [], None, None, 0
        deadline = time.monotonic() + 60
        while down_to is None and time.monotonic() < deadline:  # writes every 200 ms, the outage through
            response = ems_write(ems, n, 2000, 10, 0)
            n += 1
            answers.append(answer(response))
            state = link_state()
            if state != 1 and down_from is None:
                down_from = time.monotonic()
            if state == 1 and down_from is not None:
                down_to = time.monotonic()
            self.assertNotEqual(ok(ems.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [2],
                                "the watchdog lapsed during the outage")
            time.sleep(0.2)
        self.assertIsNotNone(down_to, "the outage never ended")
        self.assertGreater(down_to - down_from, 2.0)  # longer than the watchdog
        self.assertIn(4, answers)  # refused while down: the refusal is the answer
        self.assertNotIn("modbus watchdog lapsed", gw.program.stderr())
        # Up again: the set points are taken, and a silent EMS still lapses,
        # the event naming the last kick and the last refusal.
        eventually(lambda: answer(ems_write(ems, n, 2000, 20, 0)) == 0, "the write taken")
        eventually(lambda: gw.sent(ems, 0, 0) == [20, 0], "the set point in force")
        self.assertEqual(exception_code(ems.write_registers(REG_WATCHDOG, [0, 1] + i32_words(100) + [0] * 12
                                                            + [3000, 0], slave=1)), 3)
        gw.program.wait_for(lambda p: "modbus watchdog lapsed" in p.stderr(), "the lapse")
        line = [x for x in gw.program.stderr().splitlines() if "modbus watchdog lapsed" in x][-1]
        self.assertRegex(line, r"last kick [0-9.]+ s ago \(127\.0\.0\.1\); last refusal [0-9.]+ s ago "
                               r"\(127\.0\.0\.1\): exception 3, value outside PCS limits")


class RobustnessTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.5", "--modbus-idle-timeout", "1.5")
        self.good = self.gw.client()
        self.gw.wait_running(self.good)

    def raw(self):
        sock = socket.create_connection((self.gw.address, self.gw.port), timeout=WAIT)
        self.addCleanup(sock.close)
        return sock

    def test_bad_clients_do_not_disturb_the_others(self):
        garbage = self.raw()
        liar = self.raw()
        leaver = self.raw()
        # A read of 2 registers announcing 100 bytes: the rest never comes.
        liar.sendall(struct.pack(">HHHB", 1, 0, 100, 1) + bytes([4, 0, 0, 0, 2]))
        # A write cut off in the middle, then gone.
        leaver.sendall(struct.pack(">HHHB", 2, 0, 11, 1) + bytes([0x10, 0, 16, 0, 2, 4, 0]))
        leaver.close()
        garbage.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(closed_by_server(garbage))
        for _ in range(20):
            self.assertEqual(ok(self.good.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        # The liar waits alone until its time-out, while the good client,
        # served all along, never goes idle long enough for its own.
        deadline = time.monotonic() + WAIT
        while not select.select([liar], [], [], 0.05)[0]:
            self.assertLess(time.monotonic(), deadline, "the liar was never closed")
            self.assertEqual(ok(self.good.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertTrue(closed_by_server(liar))
        ok(self.good.write_register(REG_ENABLE, 1, slave=1))
        ok(self.good.write_register(setpoint(0, 0), 5, slave=1))
        eventually(lambda: self.gw.sent(self.good, 0, 0) == [5, 0], "the good write applied")
        # Nothing of the leaver's.
        self.assertEqual(ok(self.good.read_holding_registers(setpoint(0, 0), 2, slave=1)).registers, [5, 0])


class AccessTest(unittest.TestCase):
    def test_read_only(self):
        gw = Gateway(self, "127.0.51.6", "--modbus-read-only")
        client = gw.client()
        self.assertEqual(ok(client.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        gw.wait_running(client)
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 1)
        self.assertEqual(exception_code(client.write_registers(setpoint(0, 0), [1, 1], slave=1)), 1)
        # The permission refusal is exception 1 for function 23 and the SunSpec controls too.
        self.assertEqual(exception_code(client.readwrite_registers(
            read_address=0, read_count=2, write_address=REG_ENABLE, write_registers=[1], slave=1)), 1)
        self.assertEqual(exception_code(client.write_register(40000 + 277 + 2, 1, slave=1)), 1)
        self.assertEqual(ok(client.read_holding_registers(0, 2, slave=1)).registers, [0, 0])
        self.assertIn("read-only", gw.program.stderr())

    def test_allow_lists_and_the_unit(self):
        gw = Gateway(self, "127.0.51.7", "--modbus-allow", "127.0.52.0/24", "--modbus-allow-write", "127.0.52.1",
                     "--modbus-unit", "7")
        stranger = socket.socket()
        self.addCleanup(stranger.close)
        stranger.settimeout(WAIT)
        stranger.bind(("127.0.53.1", 0))
        stranger.connect((gw.address, gw.port))
        stranger.sendall(struct.pack(">HHHB", 1, 0, 6, 7) + bytes([4, 0, 0, 0, 1]))
        self.assertTrue(closed_by_server(stranger))        # not on the list: closed, unanswered
        writer = gw.client(source="127.0.52.1")
        reader = gw.client(source="127.0.52.2")
        gw.wait_running(reader, unit=7)
        self.assertEqual(exception_code(reader.read_input_registers(0, 1, slave=1)), 11)  # another unit
        self.assertEqual(exception_code(reader.write_register(REG_ENABLE, 1, slave=7)), 1)
        ok(writer.write_register(REG_ENABLE, 1, slave=7))
        self.assertEqual(ok(reader.read_holding_registers(REG_ENABLE, 1, slave=7)).registers, [1])
        ok(writer.write_register(setpoint(0, 2), 33, slave=7))
        eventually(lambda: ok(reader.read_input_registers(pcs_register(0, 2, READBACK_ACTIVE), 1,
                                                          slave=7)).registers == [33],
                   "the allowed writer's set point applied")

    def test_client_limit(self):
        # A full table admits the new client and closes the one idle longest,
        # but not the one connected longest (a quarter of 4 is kept so).
        gw = Gateway(self, "127.0.51.8", "--modbus-clients", "4", "--modbus-clients-per-address", "4")
        first, second, third, fourth = gw.client(), gw.client(), gw.client(), gw.client()
        for client in (third, fourth):
            self.assertEqual(ok(client.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        fifth = gw.client()
        self.assertEqual(ok(fifth.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertTrue(closed_by_server(second.socket))
        for client in (first, third, fourth):
            self.assertTrue(is_open(client.socket))


def half_request(sock, sent):
    """The first `sent` bytes of a read of one input register."""
    sock.sendall((struct.pack(">HHHB", 1, 0, 6, 1) + bytes([4, 0, 0, 0, 1]))[:sent])


def is_open(sock):
    """Nothing to read and not closed: the server still holds the connection."""
    return not select.select([sock], [], [], 0)[0]


class ConnectionTest(unittest.TestCase):
    """No master can hold a slot, or keep a new one out."""

    def raw(self, gw, source=None):
        sock = socket.create_connection((gw.address, gw.port), timeout=WAIT,
                                        source_address=(source, 0) if source else None)
        self.addCleanup(sock.close)
        return sock

    def test_half_sent_requests_are_closed_at_the_deadline(self):
        # Room for all: what frees the stalled ones' slots is the deadline alone.
        gw = Gateway(self, "127.0.51.20", "--modbus-request-timeout", "300", "--modbus-clients", "9",
                     "--modbus-clients-per-address", "9")
        good = gw.client()
        # Seven ways to stop half-way: in the MBAP header, after it, in the PDU.
        stalled = [self.raw(gw) for _ in range(7)]
        for sock, sent in zip(stalled, (1, 3, 6, 7, 8, 10, 11)):
            half_request(sock, sent)
        # A new master is served at once, while they wait.
        late = gw.client()
        self.assertEqual(ok(late.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        for sock in stalled:
            self.assertTrue(closed_by_server(sock))
        self.assertEqual(ok(good.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])

    def test_a_full_table_admits_a_new_master_and_closes_the_idlest(self):
        # Deadline and idle time-out far off: only the full table can free a slot.
        gw = Gateway(self, "127.0.51.21", "--modbus-clients", "7", "--modbus-clients-per-address", "7",
                     "--modbus-request-timeout", "600000")
        stalled = []
        for _ in range(7):
            stalled.append(self.raw(gw))
            half_request(stalled[-1], 9)
        master = gw.client()
        self.assertEqual(ok(master.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        closed = [s for s in stalled if not is_open(s)]
        self.assertEqual(len(closed), 1)
        self.assertTrue(closed_by_server(closed[0]))
        # Then the idlest is the next stalled one, not the master that was just served.
        again = gw.client()
        self.assertEqual(ok(again.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(ok(master.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(len([s for s in stalled if not is_open(s)]), 2)

    def test_slow_bytes_do_not_reset_the_idle_time_out(self):
        gw = Gateway(self, "127.0.51.22", "--modbus-idle-timeout", "1", "--modbus-request-timeout", "600000")
        sock = self.raw(gw)
        start = time.monotonic()
        # A read of 125 registers announcing more bytes than it will ever send:
        # one byte every 0.1 s, never a whole request.
        trickle = struct.pack(">HHHB", 1, 0, 200, 1) + bytes(200)
        for byte in trickle:
            self.assertLess(time.monotonic() - start, WAIT, "the slow client was never closed")
            try:
                sock.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
            if select.select([sock], [], [], 0.1)[0]:
                self.assertTrue(closed_by_server(sock))
                break
        else:
            self.fail("the slow client was never closed")
        self.assertGreaterEqual(time.monotonic() - start, 1.0)  # not before the idle bound

    def test_a_write_allowed_host_gets_a_reserved_slot(self):
        # 4 clients and a write list: 1 slot kept for the writers, 3 for the rest.
        gw = Gateway(self, "127.0.51.23", "--modbus-clients", "4", "--modbus-allow-write", "127.0.57.1",
                     "--modbus-clients-per-address", "4")
        # Readers that have not asked yet (one that has, in the last second, keeps its slot).
        readers = [gw.client(source="127.0.57.2") for _ in range(4)]
        self.assertEqual(ok(readers[-1].read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        # The fourth reader took the place of the first, not the kept slot.
        self.assertTrue(closed_by_server(readers[0].socket))
        writer = gw.client(source="127.0.57.1")
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        for reader in readers[1:]:
            self.assertEqual(ok(reader.read_holding_registers(REG_ENABLE, 1, slave=1)).registers, [1])


    def test_one_address_holds_half_the_table(self):
        gw = Gateway(self, "127.0.51.41", "--modbus-clients", "4")
        other = gw.client(source="127.0.57.5")
        own = [self.raw(gw, source="127.0.57.6") for _ in range(3)]
        # The third from one address took the place of its own idlest, not of another's.
        self.assertTrue(closed_by_server(own[0]))
        self.assertTrue(is_open(own[1]) and is_open(own[2]))
        self.assertEqual(ok(other.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])

    def test_a_polling_ems_keeps_its_slot_through_pollers_and_a_connect_storm(self):
        # No write list: the default table of 8, a quarter kept for the longest-connected.
        gw = Gateway(self, "127.0.51.42")
        ems = gw.client(source="127.0.58.1")
        self.assertEqual(ok(ems.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        stop = threading.Event()
        read = struct.pack(">HHHB", 1, 0, 6, 1) + bytes([4, 0, 0, 0, 28])

        def poller(source):
            while not stop.is_set():
                try:
                    with socket.create_connection((gw.address, gw.port), timeout=1,
                                                  source_address=(source, 0)) as sock:
                        while not stop.is_set() and sock.sendall(read) is None and len(sock.recv(256)) > 0:
                            pass
                except OSError:
                    pass

        def storm():
            while not stop.is_set():
                try:
                    socket.create_connection((gw.address, gw.port), timeout=1,
                                             source_address=("127.0.58.99", 0)).close()
                except OSError:
                    pass
        threads = [threading.Thread(target=poller, args=(f"127.0.58.{10 + n}",), daemon=True) for n in range(16)]
        threads.append(threading.Thread(target=storm, daemon=True))
        for t in threads:
            t.start()
        self.addCleanup(lambda: (stop.set(), [t.join() for t in threads]))
        failed, start = 0, time.monotonic()
        for n in range(20):  # 2 s at 10 Hz
            try:
                failed += 1 if ems.read_input_registers(0, 28, slave=1).isError() else 0
            except Exception:  # closed by the server: pymodbus raises
                failed += 1
            time.sleep(max(0, start + (n + 1) * 0.1 - time.monotonic()))
        stop.set()
        self.assertEqual(failed, 0)
        self.assertGreater(ok(ems.read_input_registers(ST_CLIENTS, 1, slave=1)).registers[0], 4)


class SafeDefaultTest(unittest.TestCase):
    def test_off_loopback_it_is_read_only_unless_a_write_list_says_who(self):
        for listen, options, may_write in (("0.0.0.0:0", (), False),
                                           ("0.0.0.0:0", ("--modbus-allow-write", "any"), True),
                                           ("[::]:0", ("--modbus-allow-write", "127.0.0.0/8"), True),
                                           ("127.0.51.24:0", (), True)):
            with self.subTest(listen=listen, options=options):
                gw = Gateway(self, "127.0.51.24", *options, listen=listen)
                client = gw.client()
                gw.wait_running(client)
                reply = client.write_register(REG_ENABLE, 1, slave=1)
                if may_write:
                    ok(reply)
                else:
                    self.assertEqual(exception_code(reply), 1)
                said = "read-only: 0.0.0.0 is not a loopback address" in gw.program.stderr()
                self.assertEqual(said, not may_write)
                gw.program.stop()

    def test_ipv6_listen_and_allow_lists(self):
        gw = Gateway(self, "::1", "--modbus-allow", "::1", "--modbus-allow-write", "fd00::/8", listen="[::1]:0")
        self.assertIn("modbus: serving [::1]:", gw.program.stderr())
        client = gw.client()
        gw.wait_running(client)
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 1)  # not in fd00::/8

    def test_no_port_takes_the_station_files(self):
        with socket.socket() as probe:
            probe.bind(("127.0.51.25", 0))
            port = probe.getsockname()[1]
        with open(STATION) as f:
            text = f.read().replace('vexa0_b_modbus_port="502"', f'vexa0_b_modbus_port="{port}"', 1)
        station = os.path.join(self.tmp(), "station.xml")
        with open(station, "w") as f:
            f.write(text)
        gw = Gateway(self, "127.0.51.25", "--modbus-station-port", "vexa0_b", station=station,
                    listen="127.0.51.25")
        self.assertEqual(gw.port, port)
        gw.wait_running(gw.client())
        # A unit and network the file gives no port: one line, status 1.
        with open(station, "w") as f:
            f.write(text.replace('vexa1_b_modbus_port="502"', 'vexa1_b_modbus_port="0"', 1))
        none = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--modbus", "127.0.51.25", "--modbus-station-port",
                        "vexa1_b", station])
        self.addCleanup(none.stop)
        self.assertEqual(none.wait_exit(), 1)
        self.assertIn("--modbus 127.0.51.25: no port given, and the station file names none (vexa1_b_modbus_port",
                      none.stderr())

    def tmp(self):
        d = tempfile.TemporaryDirectory(prefix="vexa-modbus-")
        self.addCleanup(d.cleanup)
        return d.name


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.26")
        self.gw.wait_running(self.gw.client())
        self.sock = socket.create_connection((self.gw.address, self.gw.port), timeout=WAIT)
        self.addCleanup(self.sock.close)

    def ask(self, unit, pdu):
        self.sock.sendall(struct.pack(">HHHB", 0x1234, 0, 1 + len(pdu), unit) + pdu)
        head = b""
        while len(head) < 7:
            head += self.sock.recv(7 - len(head))
        tid, proto, length, rsp_unit = struct.unpack(">HHHB", head)
        body = b""
        while len(body) < length - 1:
            body += self.sock.recv(length - 1 - len(body))
        self.assertEqual((tid, proto, rsp_unit), (0x1234, 0, unit))
        return body

    def test_exceptions_carry_the_function_code_and_the_units_answered(self):
        read = bytes([4, 0, 0, 0, 1])
        cases = [
            (1, bytes([0x84, 0, 0, 0, 1]), bytes([0x84, 1])),  # 0x80 and above: as they came, not an FC4 reply
            (1, bytes([0x80]), bytes([0x80, 1])),
            (1, bytes([0xFF, 0, 0]), bytes([0xFF, 1])),
            (1, bytes([0x07]), bytes([0x87, 1])),
            (1, bytes([0x2B, 0x0D, 0, 0]), bytes([0xAB, 1])),             # MEI 13 (CANopen)
            (1, bytes([0x2B, 0x0E, 3, 0]), bytes([0xAB, 3])),             # extended: not served
            (1, bytes([0x2B, 0x0E, 4, 7]), bytes([0xAB, 2])),             # no object 7
            (1, bytes([0x2B, 0x0E, 1]), bytes([0xAB, 3])),                # short
            (1, read, bytes([4, 2, 0, MAP_VERSION])),                     # the map version
            (255, read, bytes([4, 2, 0, MAP_VERSION])),
            (0, read, bytes([4, 2, 0, MAP_VERSION])),
            (2, read, bytes([0x84, 11])),
        ]
        for unit, pdu, want in cases:
            with self.subTest(unit=unit, pdu=pdu.hex()):
                self.assertEqual(self.ask(unit, pdu), want)


class DeviceIdentificationTest(unittest.TestCase):
    def identify(self, client, code, first=0):
        from pymodbus.mei_message import ReadDeviceInformationRequest
        reply = ok(client.execute(ReadDeviceInformationRequest(read_code=code, object_id=first, slave=1)))
        self.assertEqual((reply.read_code, reply.conformity), (code, 0x82))
        return reply

    def test_basic_regular_and_one_object(self):
        gw = Gateway(self, "127.0.51.27")
        client = gw.client()
        # "vexa-link 0.1.0 (commit X)": the revision reads "0.1.0 (X)".
        line = subprocess.run([LINK, "--version"], capture_output=True, text=True, timeout=WAIT).stdout.split()
        version = "%s (%s" % (line[1], line[-1])
        basic = self.identify(client, 1)
        self.assertEqual(sorted(basic.information), [0, 1, 2])
        self.assertEqual((basic.information[0], basic.information[1]), (b"vexa-fieldbus", b"vexa-link"))
        self.assertEqual(basic.information[2].decode(), version)   # the version with the commit
        self.assertEqual(basic.more_follows, 0)
        regular = self.identify(client, 2)
        self.assertEqual(sorted(regular.information), list(range(7)))
        self.assertEqual(regular.information[5], b"map version %d" % MAP_VERSION)
        self.assertEqual(regular.information[6], b"station")   # config/station.xml
        self.assertEqual(self.identify(client, 2, first=4).information,
                         {k: regular.information[k] for k in (4, 5, 6)})
        self.assertEqual(self.identify(client, 1, first=5).information, basic.information)  # not basic: from 0
        self.assertEqual(self.identify(client, 4, first=6).information, {6: b"station"})

    def test_more_follows_when_the_objects_do_not_fit_one_reply(self):
        d = tempfile.TemporaryDirectory(prefix="vexa-modbus-")
        self.addCleanup(d.cleanup)
        name = "s" * 200
        station = os.path.join(d.name, name + ".xml")
        with open(STATION) as src, open(station, "w") as dst:
            dst.write(src.read())
        gw = Gateway(self, "127.0.51.28", station=station)
        client = gw.client()
        first = self.identify(client, 2)
        self.assertEqual((first.more_follows, first.next_object_id), (0xFF, 6))
        self.assertEqual(sorted(first.information), list(range(6)))
        rest = self.identify(client, 2, first=first.next_object_id)
        self.assertEqual((rest.more_follows, rest.information), (0, {6: name.encode()}))


class MbpollTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.9")
        self.gw.wait_running(self.gw.client())

    def mbpoll(self, *args):
        return mbpoll(self.gw.port, self.gw.address, *args)

    def test_read_and_write(self):
        status, values, _ = self.mbpoll("-t", "3", "-r", "0", "-c", "17", [])
        self.assertEqual(status, 0, _)
        self.assertEqual((values[0], values[13], values[14], values[15], values[16]),
                         (str(MAP_VERSION), "4", "8", "100", "200"))
        # Floats, big-endian word order: frequency and phase A of EAU 0.
        status, values, _ = self.mbpoll("-t", "3:float", "-B", "-r", str(EAU_BASE + 18), "-c", "3", [])
        self.assertEqual(status, 0)
        self.assertAlmostEqual(float(values[EAU_BASE + 18]), 50.0, delta=0.1)
        self.assertAlmostEqual(float(values[EAU_BASE + 22]), 5.774, delta=0.1)
        status, _, _ = self.mbpoll("-t", "4", "-r", str(REG_ENABLE), ["1"])
        self.assertEqual(status, 0)
        status, _, _ = self.mbpoll("-t", "4", "-r", str(setpoint(3, 2)), ["42", str(-17 & 0xFFFF)])  # -t 4 takes unsigned words
        self.assertEqual(status, 0)
        client = self.gw.client()
        eventually(lambda: self.gw.sent(client, 3, 2) == [42, -17], "the write applied")
        eventually(lambda: self.gw.readback(client, 3, 2) == [42, -17], "mbpoll's set point read back")
        status, _, text = self.mbpoll("-t", "4", "-r", str(setpoint(3, 2)), ["300"])
        self.assertNotEqual(status, 0)
        self.assertIn("Illegal data value", text)

    def test_discrete_inputs(self):
        """mbpoll -t 1 reads the state bits, as the storage block's word has them."""
        status, values, text = self.mbpoll("-t", "1", "-r", "0", "-c", "16", [])
        self.assertEqual(status, 0, text)
        word = ok(self.gw.client().read_input_registers(STORAGE_BASE + S_BITS, 1, slave=1)).registers[0]
        self.assertEqual([int(values[i]) for i in range(16)], [(word >> i) & 1 for i in range(16)])
        status, _, text = self.mbpoll("-t", "1", "-r", "16", "-c", "1", [])
        self.assertNotEqual(status, 0)
        self.assertIn("Illegal data address", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
