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
import select
import socket
import struct
import subprocess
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
        self.assertRegex(err, r"MODBUS  clients \d+  requests [1-9]\d*  req/s [\d.]+  rejected writes 0")
        # The gateway is shown once: one line, one requests/s figure.
        self.assertNotIn("GATEWAY ", err)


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


def half_request(sock, sent):
    """The first `sent` bytes of a read of one input register."""
    sock.sendall((struct.pack(">HHHB", 1, 0, 6, 1) + bytes([4, 0, 0, 0, 1]))[:sent])


def is_open(sock):
    """Nothing to read and not closed: the server still holds the connection."""
    return not select.select([sock], [], [], 0)[0]


class ConnectionTest(unittest.TestCase):
    """No master can hold a slot, or keep a new one out."""

    def raw(self, link, source=None):
        sock = socket.create_connection((link.address, link.port), timeout=WAIT,
                                        source_address=(source, 0) if source else None)
        self.addCleanup(sock.close)
        return sock

    def test_half_sent_requests_are_closed_at_the_deadline(self):
        # Room for all: what frees the stalled ones' slots is the deadline alone.
        link = Link(self, "127.0.54.8", "--modbus-request-timeout", "300", "--modbus-clients", "9")
        good = link.client()
        # Seven ways to stop half-way: in the MBAP header, after it, in the PDU.
        stalled = [self.raw(link) for _ in range(7)]
        for sock, sent in zip(stalled, (1, 3, 6, 7, 8, 10, 11)):
            half_request(sock, sent)
        # A new master is served at once, while they wait.
        late = link.client()
        self.assertEqual(ok(late.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        for sock in stalled:
            self.assertTrue(closed_by_server(sock))
        self.assertEqual(ok(good.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])

    def test_a_full_table_admits_a_new_master_and_closes_the_idlest(self):
        # Deadline and idle time-out far off: only the full table can free a slot.
        link = Link(self, "127.0.54.9", "--modbus-clients", "7", "--modbus-request-timeout", "600000")
        stalled = []
        for _ in range(7):
            stalled.append(self.raw(link))
            half_request(stalled[-1], 9)
        master = link.client()
        self.assertEqual(ok(master.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        closed = [s for s in stalled if not is_open(s)]
        self.assertEqual(len(closed), 1)
        self.assertTrue(closed_by_server(closed[0]))
        # Then the idlest is the next stalled one, not the master that was just served.
        again = link.client()
        self.assertEqual(ok(again.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(ok(master.read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        self.assertEqual(len([s for s in stalled if not is_open(s)]), 2)

    def test_slow_bytes_do_not_reset_the_idle_time_out(self):
        link = Link(self, "127.0.54.10", "--modbus-idle-timeout", "1", "--modbus-request-timeout", "600000")
        sock = self.raw(link)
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
        link = Link(self, "127.0.54.11", "--modbus-clients", "4", "--modbus-allow-write", "127.0.57.1")
        readers = []
        for _ in range(4):
            readers.append(link.client(source="127.0.57.2"))
            self.assertEqual(ok(readers[-1].read_input_registers(0, 1, slave=1)).registers, [MAP_VERSION])
        # The fourth reader took the place of the first, not the kept slot.
        self.assertTrue(closed_by_server(readers[0].socket))
        writer = link.client(source="127.0.57.1")
        ok(writer.write_register(REG_ENABLE, 1, slave=1))
        for reader in readers[1:]:
            self.assertEqual(ok(reader.read_holding_registers(REG_ENABLE, 1, slave=1)).registers, [1])


class SafeDefaultTest(unittest.TestCase):
    def test_off_loopback_it_is_read_only_unless_a_write_list_says_who(self):
        for listen, options, may_write in (("0.0.0.0:0", (), False),
                                           ("0.0.0.0:0", ("--modbus-allow-write", "any"), True),
                                           ("[::]:0", ("--modbus-allow-write", "127.0.0.0/8"), True),
                                           ("127.0.54.12:0", (), True)):
            with self.subTest(listen=listen, options=options):
                link = Link(self, "127.0.54.12", *options, listen=listen)
                client = link.client()
                link.wait_running(client)
                reply = client.write_register(REG_ENABLE, 1, slave=1)
                if may_write:
                    ok(reply)
                else:
                    self.assertEqual(exception_code(reply), 1)
                said = "read-only: 0.0.0.0 is not a loopback address" in link.program.stderr()
                self.assertEqual(said, not may_write)
                link.program.stop()

    def test_ipv6_listen_and_allow_lists(self):
        link = Link(self, "::1", "--modbus-allow", "::1", "--modbus-allow-write", "fd00::/8", listen="[::1]:0")
        self.assertIn("modbus: serving [::1]:", link.program.stderr())
        client = link.client()
        link.wait_running(client)
        self.assertEqual(exception_code(client.write_register(REG_ENABLE, 1, slave=1)), 1)  # not in fd00::/8

    def test_no_port_takes_the_station_files(self):
        with socket.socket() as probe:
            probe.bind(("127.0.54.13", 0))
            port = probe.getsockname()[1]
        with open(STATION) as f:
            text = f.read().replace('vexa0_b_modbus_port="502"', f'vexa0_b_modbus_port="{port}"', 1)
        station = os.path.join(self.tmp(), "station.xml")
        with open(station, "w") as f:
            f.write(text)
        link = Link(self, "127.0.54.13", "--modbus-station-port", "vexa0_b", station=station,
                    listen="127.0.54.13")
        self.assertEqual(link.port, port)
        link.wait_running(link.client())
        # A unit and network the file gives no port: one line, status 1.
        with open(station, "w") as f:
            f.write(text.replace('vexa1_b_modbus_port="502"', 'vexa1_b_modbus_port="0"', 1))
        none = Program([LINK, "--simulate", "--diagnostics", "/dev/null", "--modbus", "127.0.54.13", "--modbus-station-port",
                        "vexa1_b", station])
        self.addCleanup(none.stop)
        self.assertEqual(none.wait_exit(), 1)
        self.assertIn("--modbus 127.0.54.13: no port given, and the station file names none (vexa1_b_modbus_port",
                      none.stderr())

    def tmp(self):
        import tempfile
        d = tempfile.TemporaryDirectory(prefix="vexa-modbus-")
        self.addCleanup(d.cleanup)
        return d.name


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.link = Link(self, "127.0.54.14")
        self.link.wait_running(self.link.client())
        self.sock = socket.create_connection((self.link.address, self.link.port), timeout=WAIT)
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
        link = Link(self, "127.0.54.15")
        client = link.client()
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
        import tempfile
        d = tempfile.TemporaryDirectory(prefix="vexa-modbus-")
        self.addCleanup(d.cleanup)
        name = "s" * 200
        station = os.path.join(d.name, name + ".xml")
        with open(STATION) as src, open(station, "w") as dst:
            dst.write(src.read())
        link = Link(self, "127.0.54.16", station=station)
        client = link.client()
        first = self.identify(client, 2)
        self.assertEqual((first.more_follows, first.next_object_id), (0xFF, 6))
        self.assertEqual(sorted(first.information), list(range(6)))
        rest = self.identify(client, 2, first=first.next_object_id)
        self.assertEqual((rest.more_follows, rest.information), (0, {6: name.encode()}))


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
