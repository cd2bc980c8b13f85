#!/usr/bin/python3
"""The Modbus TCP gateway against real masters (pymodbus, mbpoll, raw
sockets), as vexa-link --modbus serves it: the program's supervisor over the
simulated station of config/station.xml (4 EAUs at bus addresses 1..4, 8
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
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from pymodbus.client import ModbusTcpClient  # noqa: E402

from toolharness import WAIT, Program  # noqa: E402
from modbusmap import (  # noqa: E402
    MAP_VERSION, CCU_BASE, CCU_STRIDE, EAU_BASE, EAU_STRIDE, PCS_OFFSET, PCS_STRIDE, PT, CT, READBACK_ACTIVE,
    REG_ENABLE, REG_MODE, REG_STATION_ACTIVE, REG_WATCHDOG, SET_ACTIVE, ST_CLIENTS, ST_ENABLE, ST_LINK_STATE,
    ST_WATCHDOG_STATE, DISPATCH_BASE, D_AVAILABLE, D_AVAILABLE_DISCHARGE, D_IN_SERVICE, D_LIMITED, D_MODE,
    D_RATED_ACTIVE, D_SHARED_ACTIVE, D_STATION_ACTIVE, D_WATCHDOG_MS, closed_by_server, exception_code,
    float_at, frequency, i32_at, i32_words, mbpoll, ok, pcs_register, poll_until, power,
    read_whole_pictures, s16, setpoint, voltage)

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("GATEWAY_STATION", "config/station.xml")

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

QUEUE_DEPTH = 16                # requests the supervisor holds for a boundary (WRITE_QUEUE_MAX)
IN_FLIGHT = QUEUE_DEPTH // 2


class Gateway:
    """vexa-link --modbus on a loopback address, and masters to talk to it."""

    def __init__(self, test, address, *options, station=STATION):
        self.test = test
        self.address = address
        self.program = Program([LINK, "--simulate", "--diagnostics", "/dev/null",
                                "--modbus", f"{address}:0", *options, station])
        test.addCleanup(self.program.stop)
        self.program.wait_for(lambda p: "modbus: serving" in p.stderr(), "the gateway serving")
        self.port = int(re.search(r"modbus: serving [\d.]+:(\d+)", self.program.stderr()).group(1))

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

    def wait_running(self, client):
        """Until every node of the station is in the picture."""
        poll_until(lambda: ok(client.read_input_registers(0, 28, slave=1)).registers[10] == 12,
                   "all 12 nodes present")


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
        poll_until(lambda: cycles(ok(self.client.read_input_registers(0, 6, slave=1)).registers) > first,
                   "the cycle count to advance")
        # Once two cycles are done there is a period: a cycle sleeps at least 2 ms.
        p99 = lambda regs: (regs[8] << 16) | regs[9]
        poll_until(lambda: p99(ok(self.client.read_input_registers(0, 10, slave=1)).registers) >= 2000,
                   "a p99 period of at least 2 ms")

    def test_eau_floats_are_units_of_the_raw_words(self):
        for i in range(4):
            with self.subTest(eau=i):
                b = ok(self.client.read_input_registers(EAU_BASE + i * EAU_STRIDE, EAU_STRIDE,
                                                        slave=1)).registers
                self.assertEqual((b[0], b[1]), (i + 1, 1))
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
            (lambda: self.client.read_holding_registers(528, 1, slave=1), 2),
            (lambda: self.client.read_input_registers(0, 126, slave=1), 3),
            (lambda: self.client.read_coils(0, 1, slave=1), 1),
            (lambda: self.client.read_input_registers(0, 1, slave=7), 11),  # another unit
        ]
        for request, code in cases:
            self.assertEqual(exception_code(request()), code)
        self.assertEqual(ok(self.client.read_input_registers(4071, 1, slave=1)).registers, [0])


class WriteTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self, "127.0.51.2")
        self.client = self.gw.client()
        self.gw.wait_running(self.client)
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))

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
        poll_until(sent_now, "the request applied")
        self.assertEqual([p for p in pictures if p != values and p != [0] * 8], [])
        for k in range(4):
            poll_until(lambda: ok(self.client.read_input_registers(pcs_register(2, k, READBACK_ACTIVE), 2,
                                                                   slave=1)).registers
                       == [values[2 * k] & 0xFFFF, values[2 * k + 1] & 0xFFFF],
                       f"PCS {k} readback")
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(2, 0), 8, slave=1)).registers,
                         [v & 0xFFFF for v in values])
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])

    def test_refused_writes_change_nothing(self):
        ok(self.client.write_registers(setpoint(0, 0), [10, 5], slave=1))
        poll_until(lambda: self.gw.sent(self.client, 0, 0) == [10, 5], "the first write applied")
        before = ok(self.client.read_holding_registers(0, 40, slave=1)).registers
        cases = [
            (setpoint(0, 0), [251], 3),            # above the 250 kW discharge limit
            (setpoint(0, 0), [-251], 3),           # above the charge limit
            (setpoint(0, 0, True), [126], 3),      # above the 125 kvar rating
            (setpoint(0, 0), [20, 5, 9999], 3),    # good values with one bad: none applied
            (REG_ENABLE, [2], 3),
            (REG_MODE, [2], 3),                    # per-PCS 0 or station 1
            (REG_STATION_ACTIVE, [0, 8001], 3),    # beyond what the 32 PCS can discharge
            (REG_STATION_ACTIVE + 1, [0], 2),      # half of a 32-bit value
            (setpoint(8, 0), [1], 2),              # CCU 8: the station has 8 (0..7)
            (10, [1], 3),                          # reserved: 0 only
            (14, [0, 1, 7], 3),                    # across the reserved registers into a set point
            (527, [0, 0], 2),                      # past the end
        ]
        for address, values, code in cases:
            with self.subTest(address=address, values=values):
                if len(values) == 1:
                    response = self.client.write_register(address, values[0] & 0xFFFF, slave=1)
                else:
                    response = self.client.write_registers(address, [v & 0xFFFF for v in values], slave=1)
                self.assertEqual(exception_code(response), code)
        self.assertEqual(ok(self.client.read_holding_registers(0, 40, slave=1)).registers, before)
        st = ok(self.client.read_input_registers(0, 28, slave=1)).registers
        self.assertEqual((st[20] << 16) | st[21], len(cases))
        # Some cycles later the PCS still has the first write's values.
        cycles = lambda: (lambda r: (r[0] << 48) | (r[1] << 32) | (r[2] << 16) | r[3])(
            ok(self.client.read_input_registers(2, 4, slave=1)).registers)
        first = cycles()
        poll_until(lambda: cycles() >= first + 20, "twenty more cycles")
        self.assertEqual(self.gw.sent(self.client, 0, 0), [10, 5])
        self.assertEqual(self.gw.readback(self.client, 0, 0), [10, 5])

    def test_disable_commands_zero_and_enable_restores(self):
        ok(self.client.write_registers(setpoint(1, 3), [40, 10], slave=1))
        poll_until(lambda: self.gw.sent(self.client, 1, 3) == [40, 10], "the set points applied")
        ok(self.client.write_register(REG_ENABLE, 0, slave=1))
        poll_until(lambda: self.gw.sent(self.client, 1, 3) == [0, 0], "held at 0 while disabled")
        poll_until(lambda: self.gw.readback(self.client, 1, 3) == [0, 0], "the PCS at 0")
        # The registers keep what the master wrote; a write while disabled is sent as 0.
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(1, 3), 2, slave=1)).registers, [40, 10])
        ok(self.client.write_register(setpoint(0, 2), 15, slave=1))
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))
        poll_until(lambda: self.gw.sent(self.client, 1, 3) == [40, 10], "restored on enable")
        poll_until(lambda: self.gw.readback(self.client, 1, 3) == [40, 10], "the PCS back at its set points")
        poll_until(lambda: self.gw.sent(self.client, 0, 2) == [15, 0], "the write made while disabled")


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
        poll_until(lambda: self.gw.readback(self.client, 0, 0) == [50, 20], "the set point applied")
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 2, slave=1)).registers, [1, 1])
        # The master falls silent: the watchdog lapses, the station is held disabled.
        stop_kicking()
        poll_until(lambda: ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1,
                                                               slave=1)).registers == [2], "the lapse")
        self.assertEqual(ok(self.client.read_holding_registers(0, 2, slave=1)).registers[1], 0)
        self.assertEqual(ok(self.client.read_holding_registers(setpoint(0, 0), 2, slave=1)).registers, [0, 0])
        poll_until(lambda: self.gw.readback(self.client, 0, 0) == [0, 0], "the PCS back at 0")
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
        poll_until(lambda: self.gw.sent(self.client, 0, 0) == [65, 0], "the set points in force again")
        self.assertEqual(ok(self.client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])
        self.gw.program.wait_for(lambda p: "modbus watchdog: the station enabled again" in p.stderr(),
                                 "the recovery told")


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
        # still finds the link not yet up), then an outage of 400.
        path, directory = station_with(
            '<simulation><fault kind="no-reply" cycles="1-1500 2200-2600" on="data"/></simulation>')
        self.addCleanup(shutil.rmtree, directory, True)
        gw = Gateway(self, "127.0.51.10", station=path)
        client = gw.client()
        link_state = lambda: ok(client.read_input_registers(ST_LINK_STATE, 1, slave=1)).registers[0]
        # Never up yet: no node has had data ("never"), set points refused, the enable taken.
        self.assertNotEqual(link_state(), 1)
        self.assertEqual(exception_code(client.write_register(setpoint(0, 0), 10, slave=1)), 4)
        self.assertEqual(exception_code(client.write_registers(REG_STATION_ACTIVE, i32_words(0), slave=1)), 4)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        # The first picture of the station (before it the blocks are empty
        # entries, address 65535), then a node that has never had data.
        poll_until(lambda: ok(client.read_input_registers(EAU_BASE, 1, slave=1)).registers[0] != 0xFFFF,
                   "the first picture")
        if link_state() != 1:
            age = ok(client.read_input_registers(EAU_BASE + 28, 2, slave=1)).registers
            self.assertEqual(age, [0xFFFF, 0xFFFF])
        self.assertEqual(ok(client.read_holding_registers(setpoint(0, 0), 1, slave=1)).registers, [0])
        # Up: taken.
        poll_until(lambda: link_state() == 1, "the link up")
        ok(client.write_register(setpoint(0, 0), 10, slave=1))
        poll_until(lambda: gw.sent(client, 0, 0) == [10, 0], "the set point applied")
        # The outage: down, floats NaN, refused, nothing changed.
        poll_until(lambda: link_state() == 3, "the link down")
        self.assertEqual(exception_code(client.write_register(setpoint(0, 0), 20, slave=1)), 4)
        b = ok(client.read_input_registers(EAU_BASE, 16, slave=1)).registers
        self.assertNotEqual(b[1], 1)
        self.assertTrue(math.isnan(float_at(b, 14)))
        self.assertEqual(ok(client.read_holding_registers(setpoint(0, 0), 1, slave=1)).registers, [10])
        poll_until(lambda: link_state() == 1, "the link up again")
        poll_until(lambda: gw.sent(client, 0, 0) == [10, 0], "the set point in force again")


class EnableTest(unittest.TestCase):
    def test_enable_gates_the_command_lines_set_points(self):
        gw = Gateway(self, "127.0.51.11", "--set-point", "100,10")
        client = gw.client()
        gw.wait_running(client)
        every = [(j, k) for j in range(8) for k in range(4)]
        # Held at 0 until the master enables the station.
        poll_until(lambda: ok(client.read_input_registers(ST_ENABLE, 1, slave=1)).registers == [0],
                   "the station disabled")
        self.assertEqual(gw.sent(client, 5, 2), [0, 0])
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        poll_until(lambda: all(gw.sent(client, j, k) == [100, 10] for j, k in every), "--set-point in force")
        self.assertEqual(ok(client.read_input_registers(ST_ENABLE, 1, slave=1)).registers, [1])
        ok(client.write_register(REG_ENABLE, 0, slave=1))
        poll_until(lambda: all(gw.readback(client, j, k) == [0, 0] for j, k in every), "every PCS at 0")

    def test_a_read_only_gateway_leaves_the_station_enabled(self):
        # No master could enable it: --set-point is in force from the start.
        gw = Gateway(self, "127.0.51.13", "--modbus-read-only", "--set-point", "100,10")
        client = gw.client()
        gw.wait_running(client)
        poll_until(lambda: gw.sent(client, 7, 3) == [100, 10], "--set-point in force")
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
        poll_until(lambda: self.shares() == want, "the station set point shared")
        b = self.block()
        self.assertEqual((b[D_MODE], b[D_LIMITED]), (1, 0))
        self.assertEqual((i32_at(b, D_STATION_ACTIVE), i32_at(b, D_SHARED_ACTIVE)), (-810, -810))
        self.assertEqual(self.gw.sent(self.client, 0, 0), [-26, 2])   # 64 kvar: 2 each
        # PCS 1 of CCU 1 faults: left out, its share taken by the others.
        ok(self.client.write_registers(REG_STATION_ACTIVE, i32_words(800), slave=1))
        poll_until(lambda: self.block()[D_AVAILABLE] == 31, "the fault seen")
        want = [26] * 25 + [25] * 6     # 800 over 31
        want.insert(5, 0)
        poll_until(lambda: self.shares() == want, "the share redone without it")
        # It returns: taken in again.
        poll_until(lambda: self.block()[D_AVAILABLE] == 32, "the fault cleared")
        poll_until(lambda: self.shares() == [25] * 32, "the share redone with it")
        # Per-PCS mode again: the per-PCS set points are in force, the others at 0.
        ok(self.client.write_register(REG_MODE, 0, slave=1))
        poll_until(lambda: self.shares() == [10] + [0] * 31, "the per-PCS set points in force")
        self.assertEqual(self.block()[D_MODE], 0)

class ManyMastersTest(unittest.TestCase):
    def test_eight_masters_poll_while_one_writes(self):
        gw = Gateway(self, "127.0.51.4", "--modbus-clients", "9")
        readers = [gw.client() for _ in range(8)]
        writer = gw.client()
        gw.wait_running(writer)
        self.assertEqual(ok(writer.read_input_registers(ST_CLIENTS, 1, slave=1)).registers, [9])
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        failures = []
        # Never half a picture.
        threads = [threading.Thread(target=read_whole_pictures, args=(c, failures)) for c in readers]
        for t in threads:
            t.start()
        # The supervisor takes queued writes at its own pace, and a full
        # queue is answered busy (exception 6): the writer keeps no more than
        # half the queue in flight, however slowly a loaded machine drains it.
        # Write n sends n: the one sent now tells how many are applied.
        for n in range(60):
            poll_until(lambda: gw.sent(writer, 1, 0)[0] + 1 >= n - IN_FLIGHT, "the link taking the queued writes")
            ok(writer.write_registers(setpoint(1, 0), [n, (-n) & 0xFFFF], slave=1))
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        poll_until(lambda: ok(writer.read_input_registers(pcs_register(1, 0, READBACK_ACTIVE), 2,
                                                          slave=1)).registers == [59, (-59) & 0xFFFF],
                   "the last write's readback")
        self.assertEqual(gw.sent(writer, 1, 0), [59, -59])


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
        poll_until(lambda: self.gw.sent(self.good, 0, 0) == [5, 0], "the good write applied")
        # Nothing of the leaver's.
        self.assertEqual(ok(self.good.read_holding_registers(setpoint(0, 0), 2, slave=1)).registers, [5, 0])


class AccessTest(unittest.TestCase):
    def test_read_only(self):
        gw = Gateway(self, "127.0.51.6", "--modbus-read-only")
        client = gw.client()
        self.assertEqual(ok(client.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 1)
        self.assertEqual(exception_code(client.write_registers(setpoint(0, 0), [1, 1], slave=1)), 1)
        self.assertEqual(ok(client.read_holding_registers(0, 2, slave=1)).registers, [0, 0])

    def test_allow_lists(self):
        gw = Gateway(self, "127.0.51.7", "--modbus-allow", "127.0.52.0/24", "--modbus-allow-write", "127.0.52.1")
        stranger = socket.socket()
        self.addCleanup(stranger.close)
        stranger.settimeout(WAIT)
        stranger.bind(("127.0.53.1", 0))
        stranger.connect((gw.address, gw.port))
        stranger.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + bytes([4, 0, 0, 0, 1]))
        self.assertTrue(closed_by_server(stranger))        # not on the list: closed, unanswered
        writer = gw.client(source="127.0.52.1")
        reader = gw.client(source="127.0.52.2")
        self.assertEqual(ok(reader.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(exception_code(reader.write_register(REG_ENABLE, 1, slave=1)), 1)
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        self.assertEqual(ok(reader.read_holding_registers(REG_ENABLE, 1, slave=1)).registers, [1])

    def test_client_limit(self):
        # A full table admits the new client and closes the one idle longest.
        gw = Gateway(self, "127.0.51.8", "--modbus-clients", "2")
        first, second = gw.client(), gw.client()
        self.assertEqual(ok(second.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        third = gw.client()
        self.assertEqual(ok(third.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(ok(second.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertTrue(closed_by_server(first.socket))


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
        poll_until(lambda: self.gw.sent(client, 3, 2) == [42, -17], "the write applied")
        status, _, text = self.mbpoll("-t", "4", "-r", str(setpoint(3, 2)), ["300"])
        self.assertNotEqual(status, 0)
        self.assertIn("Illegal data value", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
