#!/usr/bin/python3
"""vexa-link --modbus as a program, against real masters (pymodbus, mbpoll):
the gateway served from the supervisor's snapshots over the simulated station
of config/station.xml (4 EAUs at bus addresses 1..4, 8 CCUs at 101..108, four
250 kW / 125 kvar PCSs each, PT 100, CT 200), its writes applied by the
supervisor.

Each class listens on its own loopback address (127.0.54.x) on a port the
system chooses (the program names it on standard error), so classes run side
by side.

    VEXA_LINK=build/bin/vexa-link VEXA_STATION=config/station.xml \\
        /usr/bin/python3 test_link_modbus.py [Class]
"""

import logging
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from pymodbus.client import ModbusTcpClient  # noqa: E402

from toolharness import WAIT, Program  # noqa: E402
from modbusmap import (  # noqa: E402
    MAP_VERSION, CCU_BASE, CCU_STRIDE, EAU_BASE, EAU_STRIDE, PCS_OFFSET, PCS_STRIDE, PT, CT, READBACK_ACTIVE,
    REG_ENABLE, REG_WATCHDOG, SET_ACTIVE, SETPOINT_BASE, SETPOINT_STRIDE,
    ST_CLIENTS, ST_NODES, ST_REJECTED, ST_WATCHDOG_STATE, closed_by_server, exception_code,
    float_at, frequency, mbpoll as run_mbpoll, ok, pcs_register, poll_until, power,
    read_whole_pictures, s16, setpoint, write_when_taken, voltage)

LINK = os.environ.get("VEXA_LINK", "vexa-link")
STATION = os.environ.get("VEXA_STATION", "config/station.xml")
# 16 EAUs and 64 CCUs: every block of the map in use.
FULL_STATION = os.path.join(os.path.dirname(STATION), "full-station.xml")

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


def cycles(client):
    regs = ok(client.read_input_registers(2, 4, slave=1)).registers
    return (regs[0] << 48) | (regs[1] << 32) | (regs[2] << 16) | regs[3]


class Link:
    """vexa-link --modbus on a loopback address, and masters to talk to it."""

    def __init__(self, test, address, *options, station=STATION):
        self.test = test
        self.address = address
        self.program = Program([LINK, "--no-test-step", "--diagnostics", "/dev/null",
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

    def wait_running(self, client, unit=1, nodes=12):
        """Until every node of the station is in the picture."""
        poll_until(lambda: ok(client.read_input_registers(0, 28, slave=unit)).registers[ST_NODES] == nodes,
                   f"all {nodes} nodes present")

    def readback(self, client, ccu, pcs):
        regs = ok(client.read_input_registers(pcs_register(ccu, pcs, READBACK_ACTIVE), 2, slave=1)).registers
        return [s16(r) for r in regs]

    def stop(self):
        """SIGTERM, by the program's own pid; its exit status and standard error."""
        self.program.proc.send_signal(signal.SIGTERM)
        status = self.program.wait_exit()
        return status, self.program.stderr()


class MapTest(unittest.TestCase):
    def setUp(self):
        self.link = Link(self, "127.0.54.1")
        self.client = self.link.client()
        self.link.wait_running(self.client)

    def test_the_map_holds_the_simulated_plant(self):
        st = ok(self.client.read_input_registers(0, 28, slave=1)).registers
        self.assertEqual((st[0], st[1]), (MAP_VERSION, 1))       # map version, link up
        self.assertEqual((st[13], st[14], st[15], st[16]), (4, 8, PT, CT))
        first = cycles(self.client)
        poll_until(lambda: cycles(self.client) > first, "the cycle count to advance")
        # Once there is a period, its p99: a cycle pauses 2 ms at least.
        poll_until(lambda: (lambda r: (r[8] << 16) | r[9])(ok(self.client.read_input_registers(0, 10, slave=1))
                                                           .registers) >= 2000, "a p99 of 2 ms or more")
        for i in range(4):
            with self.subTest(eau=i):
                b = ok(self.client.read_input_registers(EAU_BASE + i * EAU_STRIDE, EAU_STRIDE,
                                                        slave=1)).registers
                self.assertEqual((b[0], b[1]), (i + 1, 1))      # address, present
                self.assertLess((b[2] << 16) | b[3], 50)        # a fresh picture: a few cycles old
                want = [power(s16(b[6])), power(s16(b[7])), frequency(b[8]), voltage(b[9]),
                        voltage(b[10]), voltage(b[11]), voltage(b[12])]
                got = [float_at(b, 14 + 2 * n) for n in range(7)]
                self.assertEqual([struct.pack(">f", v) for v in got], [struct.pack(">f", v) for v in want])
                self.assertAlmostEqual(got[2], 50.0, delta=0.1)  # Hz
                self.assertAlmostEqual(got[4], 5.774, delta=0.1)  # kV phase A, 10 kV bus
        for j in range(8):
            b = ok(self.client.read_input_registers(CCU_BASE + j * CCU_STRIDE, PCS_OFFSET + PCS_STRIDE,
                                                    slave=1)).registers
            self.assertEqual((b[0], b[1]), (101 + j, 1))
            self.assertEqual((b[PCS_OFFSET + 3], b[PCS_OFFSET + 4]), (100, 100))  # charge / discharge limits
        self.assertEqual(ok(self.client.read_input_registers(EAU_BASE + 4 * EAU_STRIDE, 1, slave=1)).registers,
                         [0xFFFF])                               # no fifth EAU

    def test_the_view_and_the_stop_show_the_gateway(self):
        ok(self.client.read_input_registers(0, 1, slave=1))
        status, err = self.link.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("SIGTERM after", err)
        self.assertRegex(err, r"MODBUS  clients \d+  requests [1-9]\d*  req/s \d+  rejected writes 0")


class WriteTest(unittest.TestCase):
    def setUp(self):
        self.link = Link(self, "127.0.54.2")
        self.client = self.link.client()
        self.link.wait_running(self.client)
        ok(self.client.write_register(REG_ENABLE, 1, slave=1))

    def test_a_set_point_reaches_the_simulated_pcs(self):
        values = [100, -20, 110, -21, 120, -22, 130, -23]
        ok(self.client.write_registers(setpoint(2, 0), [v & 0xFFFF for v in values], slave=1))
        for k in range(4):
            poll_until(lambda: self.link.readback(self.client, 2, k) == values[2 * k:2 * k + 2],
                       f"PCS {k} of CCU 2 reading back its set points")
        # What the host sends and what comes back agree, and nothing else moved.
        regs = ok(self.client.read_input_registers(pcs_register(2, 0, SET_ACTIVE), 2, slave=1)).registers
        self.assertEqual([s16(r) for r in regs], [100, -20])
        self.assertEqual(self.link.readback(self.client, 1, 0), [0, 0])

    def test_refused_writes_get_their_exceptions_and_change_nothing(self):
        ok(self.client.write_registers(setpoint(0, 0), [10, 5], slave=1))
        poll_until(lambda: self.link.readback(self.client, 0, 0) == [10, 5], "the first write applied")
        before = ok(self.client.read_holding_registers(0, 80, slave=1)).registers
        cases = [
            (setpoint(0, 0), [251], 3),            # above the 250 kW discharge limit
            (setpoint(0, 0, True), [-126], 3),     # beyond the 125 kvar rating
            (setpoint(0, 0), [20, 5, 9999], 3),    # one bad value: none of the three applied
            (setpoint(8, 0), [1], 2),              # CCU 8: the station has 0..7
            (REG_ENABLE, [2], 3),                  # the enable is 0 or 1
            (10, [1], 3),                          # reserved: 0 only
            (527, [0, 0], 2),                      # past the end of the map
        ]
        for address, values, code in cases:
            with self.subTest(address=address, values=values):
                words = [v & 0xFFFF for v in values]
                response = (self.client.write_register(address, words[0], slave=1) if len(words) == 1
                            else self.client.write_registers(address, words, slave=1))
                self.assertEqual(exception_code(response), code)
        self.assertEqual(ok(self.client.read_holding_registers(0, 80, slave=1)).registers, before)
        st = ok(self.client.read_input_registers(ST_REJECTED, 2, slave=1)).registers
        self.assertEqual((st[0] << 16) | st[1], len(cases))
        # Some cycles later the PCS still has the first write's values.
        first = cycles(self.client)
        poll_until(lambda: cycles(self.client) >= first + 20, "twenty more cycles")
        self.assertEqual(self.link.readback(self.client, 0, 0), [10, 5])
        self.link.program.wait_for(lambda p: re.search(r"modbus: \d+ write requests? refused", p.stderr()),
                                   "the refused writes told")


class WatchdogTest(unittest.TestCase):
    def test_lapse_holds_until_the_station_is_enabled_again(self):
        link = Link(self, "127.0.54.3", "--modbus-watchdog", "0.5")
        client = link.client()
        link.wait_running(client)
        self.assertEqual(ok(client.read_holding_registers(0, 4, slave=1)).registers, [0, 0, 0, 500])
        stop = threading.Event()
        kicker = link.client()

        def kick():
            n = 0
            while not stop.is_set():
                kicker.write_register(REG_WATCHDOG, n & 0xFFFF, slave=1)
                n += 1
                stop.wait(0.05)
        thread = threading.Thread(target=kick, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        ok(client.write_registers(setpoint(3, 1), [50, 20], slave=1))
        poll_until(lambda: link.readback(client, 3, 1) == [50, 20], "the set point applied")
        # The master falls silent: every gateway set point back to 0, through the supervisor.
        stop.set()
        thread.join()
        poll_until(lambda: ok(client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers == [2],
                   "the lapse")
        poll_until(lambda: link.readback(client, 3, 1) == [0, 0], "the PCS back at 0")
        link.program.wait_for(lambda p: "modbus watchdog lapsed" in p.stderr(), "the lapse told")
        # The master comes back: its writes are taken but the station stays at 0 ...
        ok(client.write_register(REG_WATCHDOG, 1, slave=1))
        ok(client.write_registers(setpoint(3, 1), [60, 0], slave=1))
        self.assertEqual(ok(client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [2])
        # ... until it enables the station again.
        ok(client.write_registers(REG_WATCHDOG, [2, 1], slave=1))
        poll_until(lambda: link.readback(client, 3, 1) == [60, 0], "the new set point applied")
        self.assertEqual(ok(client.read_input_registers(ST_WATCHDOG_STATE, 1, slave=1)).registers, [1])
        link.program.wait_for(lambda p: "modbus watchdog: the station enabled again" in p.stderr(),
                              "the recovery told")


    def test_a_full_stations_fallback_reaches_every_pcs(self):
        link = Link(self, "127.0.54.8", "--modbus-watchdog", "0.5", station=FULL_STATION)
        client = link.client()
        link.wait_running(client, nodes=80)
        ok(client.write_register(REG_ENABLE, 1, slave=1))
        end = SETPOINT_BASE + 64 * SETPOINT_STRIDE
        for start in range(SETPOINT_BASE, end, 120):
            ok(client.write_registers(start, [7] * min(120, end - start), slave=1))
        every = [(j, k) for j in range(64) for k in range(4)]
        poll_until(lambda: all(link.readback(client, j, k) == [7, 7] for j, k in [(0, 0), (63, 3)]),
                   "the set points applied")
        # Silent: all 256 back to 0, in one request of the supervisor's.
        link.program.wait_for(lambda p: "256 set points back to 0" in p.stderr(), "the fallback of all 256")
        poll_until(lambda: all(link.readback(client, j, k) == [0, 0] for j, k in every), "every PCS at 0")


class ManyMastersTest(unittest.TestCase):
    def test_eight_masters_poll_while_one_writes(self):
        link = Link(self, "127.0.54.4", "--modbus-clients", "9")
        readers = [link.client() for _ in range(8)]
        writer = link.client()
        link.wait_running(writer)
        self.assertEqual(ok(writer.read_input_registers(ST_CLIENTS, 1, slave=1)).registers, [9])
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        failures = []
        # One picture per request.
        threads = [threading.Thread(target=read_whole_pictures, args=(c, failures)) for c in readers]
        for t in threads:
            t.start()
        # The link takes queued writes at its own pace; a full queue answers
        # busy, and the writer asks again, as an EMS does.
        for n in range(60):
            write_when_taken(writer, setpoint(1, 0), [n, (-n) & 0xFFFF])
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        poll_until(lambda: link.readback(writer, 1, 0) == [59, -59], "the last write's readback")


class AccessTest(unittest.TestCase):
    def test_read_only(self):
        link = Link(self, "127.0.54.5", "--modbus-read-only")
        client = link.client()
        link.wait_running(client)
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 1)
        self.assertEqual(exception_code(client.write_registers(setpoint(0, 0), [1, 1], slave=1)), 1)
        self.assertEqual(ok(client.read_holding_registers(0, 2, slave=1)).registers, [0, 0])
        self.assertIn("read-only", link.program.stderr())

    def test_allow_lists_and_the_unit(self):
        link = Link(self, "127.0.54.6", "--modbus-allow", "127.0.55.0/24", "--modbus-allow-write", "127.0.55.1",
                    "--modbus-unit", "7")
        stranger = socket.socket()
        self.addCleanup(stranger.close)
        stranger.settimeout(WAIT)
        stranger.bind(("127.0.56.1", 0))
        stranger.connect((link.address, link.port))
        stranger.sendall(struct.pack(">HHHB", 1, 0, 6, 7) + bytes([4, 0, 0, 0, 1]))
        self.assertTrue(closed_by_server(stranger))        # not on the list: closed, unanswered
        writer = link.client(source="127.0.55.1")
        reader = link.client(source="127.0.55.2")
        link.wait_running(reader, unit=7)
        self.assertEqual(exception_code(reader.read_input_registers(0, 1, slave=1)), 11)  # another unit
        self.assertEqual(exception_code(reader.write_register(REG_ENABLE, 1, slave=7)), 1)
        ok(writer.write_register(REG_ENABLE, 1, slave=7))
        ok(writer.write_register(setpoint(0, 2), 33, slave=7))
        poll_until(lambda: ok(reader.read_input_registers(pcs_register(0, 2, READBACK_ACTIVE), 1,
                                                          slave=7)).registers == [33],
                   "the allowed writer's set point applied")


class MbpollTest(unittest.TestCase):
    def test_read_and_write(self):
        link = Link(self, "127.0.54.7")
        client = link.client()
        link.wait_running(client)

        def mbpoll(*args):
            return run_mbpoll(link.port, link.address, *args)

        status, values, text = mbpoll("-t", "3:float", "-B", "-r", str(EAU_BASE + 18), "-c", "3", [])
        self.assertEqual(status, 0, text)
        self.assertAlmostEqual(float(values[EAU_BASE + 18]), 50.0, delta=0.1)
        self.assertAlmostEqual(float(values[EAU_BASE + 22]), 5.774, delta=0.1)
        self.assertEqual(mbpoll("-t", "4", "-r", str(REG_ENABLE), ["1"])[0], 0)
        status, _, text = mbpoll("-t", "4", "-r", str(setpoint(5, 3)), ["42", str(-17 & 0xFFFF)])
        self.assertEqual(status, 0, text)
        poll_until(lambda: link.readback(client, 5, 3) == [42, -17], "mbpoll's set point read back")
        status, _, text = mbpoll("-t", "4", "-r", str(setpoint(5, 3)), ["300"])
        self.assertNotEqual(status, 0)
        self.assertIn("Illegal data value", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
