#!/usr/bin/python3
"""regserver on loopback, against real Modbus masters: pymodbus, mbpoll and a
raw socket for the requests that those two do not send.

Port 1502 is fixed, so each test class listens on its own loopback address
and the classes can run side by side (one ctest each).

    REGSERVER=build/bin/regserver /usr/bin/python3 test_regserver.py [Class]
"""

import logging
import os
import pathlib
import resource
import socket
import struct
import subprocess
import tempfile
import unittest

from pymodbus.client import ModbusTcpClient

from toolharness import (CLOSE, PORT, REGSERVER, STARTUP, WAIT, Program, RawClient,
                         is_listening, parse_regserver, start_regserver,
                         wait_requests)

HOLDING_LINE = "读取Holding Registers寄存器"
INPUT_LINE = "读取Input Registers寄存器"
INITIAL_INPUT = [2 * i for i in range(135)]


def initial_holding_printed(counter):
    """The printed holding row of an untouched map: 24 registers, counter first."""
    return [counter] + list(range(1, 24))


class ServerTest(unittest.TestCase):
    ADDRESS = None  # each subclass its own loopback address

    def setUp(self):
        self.server = start_regserver(self.ADDRESS)
        self.addCleanup(self.server.stop)

    def assert_output_well_formed(self):
        """Everything regserver printed is the start-up line, whole request
        summaries and "Connection close" lines, and nothing on stderr."""
        _, rest = parse_regserver(self.server.stdout())
        self.assertEqual(rest, "")
        self.assertEqual(self.server.stderr(), "")


class PymodbusMasterTest(ServerTest):
    ADDRESS = "127.0.42.2"

    def setUp(self):
        super().setUp()
        self.client = self.connect()

    def connect(self):
        client = ModbusTcpClient(self.ADDRESS, port=PORT, timeout=5, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def ok(self, response):
        self.assertFalse(response.isError(), response)
        return response

    def test_counter_and_map(self):
        # A client that only reads the counter sees 0, 1, 2, ...
        seen = [self.ok(self.client.read_holding_registers(30000, 1, slave=1)).registers[0]
                for _ in range(5)]
        self.assertEqual(seen, [0, 1, 2, 3, 4])
        # The whole map: 30024 is served (999) though never printed.
        holding = self.ok(self.client.read_holding_registers(30000, 25, slave=1)).registers
        self.assertEqual(holding, [5] + list(range(1, 24)) + [999])
        inputs = (self.ok(self.client.read_input_registers(40000, 125, slave=1)).registers
                  + self.ok(self.client.read_input_registers(40125, 10, slave=1)).registers)
        self.assertEqual(inputs, INITIAL_INPUT)

        printed = wait_requests(self.server, 8)
        self.assertEqual([(r.function_line, r.address, r.count) for r in printed],
                         [(HOLDING_LINE, 30000, 1)] * 5 + [(HOLDING_LINE, 30000, 25),
                                                           (INPUT_LINE, 40000, 125),
                                                           (INPUT_LINE, 40125, 10)])
        # Printed after the reply and before the increment: the value read.
        for counter, request in enumerate(printed):
            self.assertEqual(request.holding, initial_holding_printed(counter))
            self.assertEqual(request.input, INITIAL_INPUT)
            self.assertEqual((request.float_text, request.signed_text), ("0.000000", "4"))
        first = printed[0].transaction
        self.assertEqual([r.transaction for r in printed], list(range(first, first + 8)))
        self.assert_output_well_formed()

    def test_float_written_is_printed_by_the_same_request(self):
        # libmodbus 3.1.6's "DCBA" decoding reverses all four bytes of the
        # pair as they travel (30002 high, 30002 low, 30003 high, 30003 low).
        cases = [([0xDB0F, 0x4940], "3.141593"),
                 ([0x4049, 0x0FDB], "-40331460896358400.000000"),
                 ([0x0000, 0xC0BF], "-1.500000"),
                 ([0x0000, 0x0000], "0.000000")]
        for number, (words, text) in enumerate(cases, start=1):
            with self.subTest(words=[hex(w) for w in words]):
                self.ok(self.client.write_registers(30002, words, slave=1))
                request = wait_requests(self.server, number)[-1]
                self.assertEqual((request.function_line, request.address, request.count),
                                 (None, 30002, 2))
                self.assertEqual(request.holding[2:4], words)
                self.assertEqual(request.float_text, text)

    def test_register_4_is_printed_signed(self):
        cases = [(0xFFFF, "-1"), (0x8000, "-32768"), (0x7FFF, "32767"), (0x8001, "-32767"),
                 (0x0000, "0")]
        for number, (value, text) in enumerate(cases, start=1):
            with self.subTest(value=hex(value)):
                self.ok(self.client.write_register(30004, value, slave=1))
                request = wait_requests(self.server, number)[-1]
                # Write Single Register (6): no function line; bytes 8, 9 are
                # the address and byte 11 the low byte of the value written.
                self.assertEqual((request.function_line, request.address, request.count),
                                 (None, 30004, value & 0xFF))
                self.assertEqual(request.holding[4], value)
                self.assertEqual(request.signed_text, text)
        self.assert_output_well_formed()

    def test_address_outside_the_map_is_answered_printed_and_counted(self):
        replies = [self.client.read_holding_registers(40000, 1, slave=1),
                   self.client.read_input_registers(30000, 1, slave=1),
                   self.client.read_holding_registers(30024, 2, slave=1),
                   self.client.write_register(30025, 1, slave=1)]
        for reply in replies:
            self.assertTrue(reply.isError(), reply)
            self.assertEqual(reply.exception_code, 2)  # illegal data address
        self.assertEqual(self.ok(self.client.read_holding_registers(30000, 1, slave=1)).registers,
                         [4])
        printed = wait_requests(self.server, 5)
        self.assertEqual([(r.function_line, r.address, r.count, r.holding[0]) for r in printed],
                         [(HOLDING_LINE, 40000, 1, 0), (INPUT_LINE, 30000, 1, 1),
                          (HOLDING_LINE, 30024, 2, 2), (None, 30025, 1, 3),
                          (HOLDING_LINE, 30000, 1, 4)])

    def test_next_client_sees_where_the_last_one_left(self):
        self.ok(self.client.write_register(30010, 4321, slave=1))
        self.assertEqual(self.ok(self.client.read_holding_registers(30000, 1, slave=1)).registers,
                         [1])
        self.client.close()
        self.server.wait_for(lambda p: "close" in parse_regserver(p.stdout())[0],
                             "Connection close")
        later = self.connect()
        self.assertEqual(self.ok(later.read_holding_registers(30000, 11, slave=1)).registers,
                         [2] + list(range(1, 10)) + [4321])
        wait_requests(self.server, 3)
        events, _ = parse_regserver(self.server.stdout())
        self.assertEqual(["close" if e == "close" else e.holding[0] for e in events],
                         [0, 1, "close", 2])
        self.assert_output_well_formed()


class MbpollMasterTest(ServerTest):
    ADDRESS = "127.0.42.3"

    def mbpoll(self, *args):
        """One mbpoll run (its own connection, one transaction); returns the
        values it printed, by reference."""
        run = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(PORT), "-a", "1", "-0", "-1",
                              "-o", "5", *args],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        values = {}
        for line in run.stdout.splitlines():
            if line.startswith("["):
                reference, value = line.split(":")
                # 16-bit values from 32768 up come as "32768 (-32768)".
                values[int(reference.strip("[]"))] = int(value.split()[0])
        return values

    def test_reads_and_writes_over_fresh_connections(self):
        # Each mbpoll run is a new client: the counter goes on across them.
        for expected in range(3):
            self.assertEqual(self.mbpoll("-t", "4", "-r", "30000", self.ADDRESS),
                             {30000: expected})
        inputs = self.mbpoll("-t", "3", "-r", "40000", "-c", "125", self.ADDRESS)
        inputs.update(self.mbpoll("-t", "3", "-r", "40125", "-c", "10", self.ADDRESS))
        self.assertEqual(inputs, {40000 + i: 2 * i for i in range(135)})

        self.mbpoll("-t", "4", "-r", "30004", self.ADDRESS, "32768")
        self.mbpoll("-t", "4", "-r", "30002", self.ADDRESS, "0", "16320")
        holding = self.mbpoll("-t", "4", "-r", "30000", "-c", "25", self.ADDRESS)
        self.assertEqual(list(holding.values()),
                         [7, 1, 0, 16320, 32768] + list(range(5, 24)) + [999])

        self.server.wait_for(lambda p: p.stdout().count(CLOSE) == 8, "8 Connection close")
        events, rest = parse_regserver(self.server.stdout())
        self.assertEqual(rest, "")
        requests = events[0::2]
        self.assertEqual(events[1::2], ["close"] * 8)
        self.assertEqual([r.holding[0] for r in requests], list(range(8)))
        write_signed, write_float = requests[5], requests[6]
        self.assertEqual((write_signed.address, write_signed.signed_text), (30004, "-32768"))
        # 30002 = 0x0000, 30003 = 0x3FC0: bytes reversed, 0xC03F0000 = -2.984375
        self.assertEqual((write_float.address, write_float.count, write_float.float_text),
                         (30002, 2, "-2.984375"))


class RawRequestTest(ServerTest):
    ADDRESS = "127.0.42.4"

    def setUp(self):
        super().setUp()
        self.client = RawClient(self.ADDRESS)
        self.addCleanup(self.client.close)

    def test_printed_fields_are_the_raw_bytes(self):
        cases = [
            # (transaction id, PDU, expected reply PDU, printed (tid, function line, address, count))
            (0x1234, bytes([3, 0x75, 0x30, 0, 2]), bytes([3, 4, 0, 0, 0, 1]),
             (0x34, HOLDING_LINE, 30000, 2)),
            (300, bytes([4, 0x9C, 0x40, 0, 1]), bytes([4, 2, 0, 0]),
             (44, INPUT_LINE, 40000, 1)),
            # A quantity of 300 (over 125): exception 3, count printed as 44.
            (0xFFFF, bytes([3, 0x75, 0x30, 0x01, 0x2C]), bytes([0x83, 3]),
             (0xFF, HOLDING_LINE, 30000, 44)),
            # Read/Write Multiple (23): no function line; read address and the
            # low byte of the read quantity stand where bytes 8..11 are.
            (0x0100, bytes([23, 0x75, 0x30, 0, 3, 0x75, 0x3A, 0, 1, 2, 0x12, 0x34]),
             bytes([23, 6, 0, 3, 0, 1, 0, 2]), (0, None, 30000, 3)),
            # A function code libmodbus does not know (0x41): it reads the
            # request up to the function code only and answers exception 1;
            # bytes 8..11 stay cleared, so address 0 and count 0.
            (0x0207, bytes([0x41, 0x75, 0x30, 0, 5]), bytes([0xC1, 1]), (7, None, 0, 0)),
        ]
        for number, (tid, pdu, reply, printed) in enumerate(cases, start=1):
            with self.subTest(tid=tid, pdu=pdu.hex()):
                self.assertEqual(self.client.request(tid, pdu), reply)
                request = wait_requests(self.server, number)[-1]
                self.assertEqual((request.transaction, request.function_line, request.address,
                                  request.count), printed)
                self.assertEqual(request.holding[0], number - 1)
        # The write part of request 4 went in: 30010 = 0x1234, shown in the table.
        self.assertEqual(wait_requests(self.server, 5)[-1].holding[10], 0x1234)
        self.assert_output_well_formed()

    def test_largest_request_and_counter_wrap(self):
        # A request that fills the whole 260-byte buffer: Write Multiple
        # Registers (16) whose byte count says 247. It does not match the
        # quantity (123), so libmodbus answers exception 3; the count byte is 123.
        pdu = struct.pack(">BHHB", 16, 30000, 123, 247) + bytes(247)
        self.assertEqual(len(pdu) + 7, 260)
        self.assertEqual(self.client.request(1, pdu), bytes([0x90, 3]))
        # Counter at 65535: the next request wraps it to 0.
        self.assertEqual(self.client.request(2, bytes([6, 0x75, 0x30, 0xFF, 0xFF])),
                         bytes([6, 0x75, 0x30, 0xFF, 0xFF]))
        self.assertEqual(self.client.request(3, bytes([3, 0x75, 0x30, 0, 1])),
                         bytes([3, 2, 0, 0]))
        printed = wait_requests(self.server, 3)
        self.assertEqual([(r.address, r.count, r.holding[0]) for r in printed],
                         [(30000, 123, 0), (30000, 0xFF, 65535), (30000, 1, 0)])
        self.assert_output_well_formed()


class ClientChangeTest(ServerTest):
    ADDRESS = "127.0.42.5"

    def socket_count(self):
        fds = os.listdir(f"/proc/{self.server.pid}/fd")
        return sum(os.readlink(f"/proc/{self.server.pid}/fd/{fd}").startswith("socket:")
                   for fd in fds if os.path.exists(f"/proc/{self.server.pid}/fd/{fd}"))

    def closes(self):
        return self.server.stdout().count(CLOSE)

    def test_clients_leave_no_descriptor_behind(self):
        for number in range(1, 21):
            client = RawClient(self.ADDRESS)
            self.assertEqual(client.request(number, bytes([3, 0x75, 0x30, 0, 1])),
                             bytes([3, 2, 0, number - 1]))
            client.close()
            self.server.wait_for(lambda p, n=number: p.stdout().count(CLOSE) == n,
                                 f"Connection close number {number}")
        # The listening socket and the accepted one only.
        self.assertLessEqual(self.socket_count(), 2)
        self.assert_output_well_formed()

    def test_failed_accept_is_retried(self):
        first = RawClient(self.ADDRESS)
        self.assertEqual(first.request(1, bytes([3, 0x75, 0x30, 0, 1])), bytes([3, 2, 0, 0]))
        # Descriptors 0..2, the listening socket and the client's: with the
        # limit at the client's descriptor, the next accept fails (EMFILE).
        fds = sorted(int(fd) for fd in os.listdir(f"/proc/{self.server.pid}/fd"))
        soft, hard = resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (fds[-1], hard))
        try:
            first.close()
            waiting = RawClient(self.ADDRESS)  # queued; cannot be accepted yet
            self.server.wait_for(lambda p: p.stdout().count(CLOSE) >= 3,
                                 "repeated Connection close while accept fails")
        finally:
            resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (soft, hard))
        # The server lives on, accepts the waiting client and serves it.
        self.assertEqual(waiting.request(2, bytes([3, 0x75, 0x30, 0, 1])), bytes([3, 2, 0, 1]))
        waiting.close()
        # Retried after a pause, one line each time, not in a tight loop (which
        # prints a hundred lines and more in the time this test takes).
        self.assertLess(self.closes(), 50)
        self.assert_output_well_formed()


class IdleClientTest(unittest.TestCase):
    """A client that sends nothing is disconnected after the idle time, so it
    cannot keep the next one out; set short here (0.5 s)."""
    ADDRESS = "127.0.42.7"

    def setUp(self):
        self.server = start_regserver(self.ADDRESS, {"REGSERVER_IDLE_TIMEOUT": "0.5"})
        self.addCleanup(self.server.stop)

    def events(self):
        events, rest = parse_regserver(self.server.stdout())
        self.assertEqual(rest, "")
        return events

    def test_silent_client_is_closed_and_the_next_is_served(self):
        silent = socket.create_connection((self.ADDRESS, PORT), timeout=WAIT)
        self.addCleanup(silent.close)
        waiting = RawClient(self.ADDRESS, timeout=WAIT)  # in the listen queue
        self.addCleanup(waiting.close)
        self.assertEqual(waiting.request(1, bytes([3, 0x75, 0x30, 0, 1])), bytes([3, 2, 0, 0]))
        self.assertEqual(silent.recv(1), b"")  # closed by the server
        wait_requests(self.server, 1)
        self.assertEqual([e if e == "close" else "request" for e in self.events()],
                         ["close", "request"])
        self.assertEqual(self.server.stderr(), "")

    def test_held_connections_beyond_the_queue_let_a_client_in(self):
        held = []
        for _ in range(4):  # more than the queue (1) and the one served
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.setblocking(False)
            sock.connect_ex((self.ADDRESS, PORT))
            held.append(sock)
        client = RawClient(self.ADDRESS, timeout=4 * WAIT)
        self.addCleanup(client.close)
        self.assertEqual(client.request(1, bytes([3, 0x75, 0x30, 0, 1])), bytes([3, 2, 0, 0]))
        wait_requests(self.server, 1)
        events = self.events()
        # At least one held connection was accepted and closed before it.
        self.assertEqual(events[0], "close")
        self.assertEqual(sum(e != "close" for e in events), 1)


def expected_printout(tid, function, address, count, holding, inputs):
    """One request's printout as the formats give it, from the raw request
    fields and the tables after the reply."""
    words = holding[2:4]
    bits = bytes([words[1] & 0xFF, words[1] >> 8, words[0] & 0xFF, words[0] >> 8])
    value = struct.unpack(">f", bits)[0]
    signed = holding[4] - 0x10000 if holding[4] >= 0x8000 else holding[4]
    line = {3: HOLDING_LINE + "\n", 4: INPUT_LINE + "\n"}.get(function, "")
    return (f"\n请求序列号:{tid & 0xFF}\n{line}本次读取的起始地址为:{address}\n"
            f"本次读取个数为:{count & 0xFF}个\n\n{'=' * 70}\n"
            "\n----------map->tab_registers----------\n"
            + "".join(f"{v}\t" for v in holding[:24])
            + "\n----------map->tab_input_registers----------\n"
            + "".join(f"{v}\t" for v in inputs)
            + "\n----------float DC BA ----------\n"
            + ("%f" % value) + "\n----------signed int ----------\n"
            + f"{signed}\n{'=' * 70}\n")


class PrintoutTest(unittest.TestCase):
    """The whole printout, byte for byte, with standard output a regular file
    (fully buffered, unlike the pipe of the other tests), over extreme values:
    the largest floats, infinities, NaN, -0, a denormal, the signed limits and
    registers at 65535."""
    ADDRESS = "127.0.42.8"

    def test_printout_is_exact(self):
        with tempfile.TemporaryDirectory() as tmp:
            out_path = os.path.join(tmp, "printout")
            with open(out_path, "wb") as out:
                server = Program([REGSERVER], {"REGSERVER_ADDRESS": self.ADDRESS}, stdout=out)
            self.addCleanup(server.stop)
            server.wait_for(lambda p: is_listening(self.ADDRESS), "regserver listening")
            client = RawClient(self.ADDRESS)
            self.addCleanup(client.close)
            holding = list(range(24)) + [999]
            inputs = [2 * i for i in range(135)]
            expected = STARTUP
            tid = 0x01FE
            floats = [0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x80000000,
                      0x00000001, 0x3DCCCCCD, 0x4B800001]
            signed = [0x8000, 0xFFFF, 0x7FFF, 0x8001, 0]
            requests = []
            for number, bits in enumerate(floats):
                b = bits.to_bytes(4, "big")
                words = [(b[3] << 8) | b[2], (b[1] << 8) | b[0], signed[number % len(signed)]]
                requests.append((struct.pack(">BHHB3H", 16, 30002, 3, 6, *words),
                                 (16, 30002, 3), (2, words)))
                requests.append((bytes([3, 0x75, 0x30, 0, 25]), (3, 30000, 25), None))
            requests.append((struct.pack(">BHHB19H", 16, 30005, 19, 38, *[65535] * 19),
                             (16, 30005, 19), (5, [65535] * 19)))
            requests.append((bytes([4, 0x9C, 0x40, 0x01, 0x2C]), (4, 40000, 300), None))
            for number, (pdu, (function, address, count), write) in enumerate(requests):
                client.request(tid, pdu)
                if write:
                    holding[write[0]:write[0] + len(write[1])] = write[1]
                holding[0] = number
                expected += expected_printout(tid, function, address, count, holding, inputs)
                tid += 0x0101
            printout = pathlib.Path(out_path)
            server.wait_for(lambda p: printout.read_text("utf-8").count("=" * 70) >= 2 * len(requests),
                            "the whole printout in the file")
            self.assertEqual(printout.read_text("utf-8"), expected)


class StartupTest(unittest.TestCase):
    ADDRESS = "127.0.42.6"

    def run_regserver(self, args=(), env=None, open_files=None):
        program = Program([REGSERVER, *args], env, open_files)
        self.addCleanup(program.stop)
        return program.wait_exit(), program.stdout(), program.stderr()

    def test_startup_text(self):
        server = start_regserver(self.ADDRESS)
        self.addCleanup(server.stop)
        client = RawClient(self.ADDRESS)
        self.addCleanup(client.close)
        client.request(1, bytes([3, 0x75, 0x30, 0, 1]))
        wait_requests(server, 1)
        self.assertTrue(server.stdout().startswith(STARTUP + "\n请求序列号:1\n"))
        self.assertEqual(server.stderr(), "")

    def test_first_accept_failure_exits_1(self):
        # Descriptors 0..2 and the listening socket: none left for a client.
        status, out, err = self.run_regserver(env={"REGSERVER_ADDRESS": self.ADDRESS},
                                              open_files=4)
        self.assertEqual((status, out, err),
                         (1, STARTUP + "modbus_tcp_accept failedl: Too many open files\n", ""))

    def test_listen_failures_exit_1(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind((self.ADDRESS, PORT))
        taken.listen(1)
        for address in [self.ADDRESS,        # port 1502 already in use there
                        "192.0.2.1"]:         # not an address of this machine
            with self.subTest(address=address):
                status, out, err = self.run_regserver(env={"REGSERVER_ADDRESS": address})
                self.assertEqual((status, out, err),
                                 (1, STARTUP + "modbus_tcp_listen failed...\n", ""))

    def test_invalid_address_exits_1(self):
        for address in ["", "localhost", "127.0.0", "256.0.0.1", "127.0.0.1 ", "::1",
                        "127.0.0.1:1502", "0x7f.0.0.1"]:
            with self.subTest(address=address):
                status, out, err = self.run_regserver(env={"REGSERVER_ADDRESS": address})
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, f"regserver: REGSERVER_ADDRESS '{address}' is not an "
                                      "IPv4 address (dotted decimal, e.g. 127.0.0.1)\n")

    def test_invalid_idle_timeout_exits_1(self):
        for value in ["", "abc", "-1", "30s", "nan", "inf", "86401", "1e9"]:
            with self.subTest(value=value):
                status, out, err = self.run_regserver(env={"REGSERVER_ADDRESS": self.ADDRESS,
                                                           "REGSERVER_IDLE_TIMEOUT": value})
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, f"regserver: REGSERVER_IDLE_TIMEOUT '{value}' is not a "
                                      "number of seconds (0 to 86400, e.g. 30; 0 waits for ever)\n")

    def test_arguments(self):
        status, out, err = self.run_regserver(["--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: regserver\n"))
        self.assertIn("REGSERVER_ADDRESS", out)
        self.assertIn("(default 127.0.0.1)", out)
        status, out, err = self.run_regserver(["1502"], env={"REGSERVER_ADDRESS": self.ADDRESS})
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("regserver: unexpected argument '1502'"))
        self.assertFalse(is_listening(self.ADDRESS))


class DefaultAddressTest(unittest.TestCase):
    def test_listens_on_127_0_0_1_by_default(self):
        program = Program([REGSERVER])  # REGSERVER_ADDRESS is unset here
        self.addCleanup(program.stop)
        program.wait_for(lambda p: is_listening("127.0.0.1"), "regserver on 127.0.0.1:1502")
        client = RawClient("127.0.0.1")
        self.addCleanup(client.close)
        self.assertEqual(client.request(9, bytes([4, 0x9C, 0x40 + 134, 0, 1])),
                         bytes([4, 2, 1, 12]))  # 40134 holds 268
        self.assertEqual(wait_requests(program, 1)[0].address, 40134)


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    os.environ.pop("REGSERVER_ADDRESS", None)
    unittest.main(verbosity=2)
