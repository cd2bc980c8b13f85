"""Shared pieces of the regserver and regpoller tests.

Starting and stopping the programs (by their own process id), waiting for
readiness by polling with a bound, a raw Modbus TCP client, a socat pty pair,
and parsers for the two programs' printouts.
"""

import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import sys
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

from eventually import WAIT  # noqa: E402,F401  (the tests' one bound, shared)

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
REGSERVER = os.environ.get("REGSERVER", "regserver")
REGPOLLER = os.environ.get("REGPOLLER", "regpoller")
PORT = 1502


class Program:
    """A started program whose standard output and error are collected."""

    def __init__(self, argv, env=None, open_files=None, stdout=None, stdin=False):
        """open_files, if given, caps the program's descriptors (RLIMIT_NOFILE);
        stdout, if given (an open file), takes the program's standard output
        instead of the collecting pipe; stdin=True gives the program a pipe
        for its standard input (proc.stdin) instead of /dev/null."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.argv = argv
        limit = None
        if open_files is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=stdout or subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env, close_fds=True, preexec_fn=limit)
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True),
        ]
        if stdout is None:
            self._readers.append(
                threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True))
        for reader in self._readers:
            reader.start()

    def _read(self, stream, sink):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                sink.extend(chunk)
                self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with self._cond:
            return self._out.decode("utf-8", errors="replace")

    def stderr(self):
        with self._cond:
            return self._err.decode("utf-8", errors="replace")

    def wait_for(self, predicate, what, timeout=WAIT):
        """Waits until predicate(self) holds; fails if it does not in time or
        the program ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                self._cond.release()
                try:
                    if predicate(self):
                        return
                    ended = self.proc.poll() is not None
                finally:
                    self._cond.acquire()
                if ended:
                    # One last look: the program may have printed it and ended.
                    self._cond.release()
                    try:
                        if predicate(self):
                            return
                    finally:
                        self._cond.acquire()
                    raise AssertionError(
                        f"{self.argv[0]} ended (status {self.proc.returncode}) before {what}\n"
                        f"stdout tail: {self._out[-600:].decode('utf-8', 'replace')!r}\n"
                        f"stderr tail: {self._err[-600:].decode('utf-8', 'replace')!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"timed out waiting for {what}\n"
                        f"stdout tail: {self._out[-600:].decode('utf-8', 'replace')!r}\n"
                        f"stderr tail: {self._err[-600:].decode('utf-8', 'replace')!r}")
                self._cond.wait(min(left, 0.1))

    def wait_exit(self, timeout=WAIT):
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def stop(self):
        """Ends the program by its process id, if it still runs."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for reader in self._readers:
            reader.join(5)
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc.stderr.close()


def _proc_net_address(address, port):
    packed = socket.inet_aton(address)
    return f"{struct.unpack('<I', packed)[0]:08X}:{port:04X}"


def is_listening(address, port=PORT):
    want = _proc_net_address(address, port)
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1] == want and fields[3] == "0A":  # 0A: LISTEN
                return True
    return False


def start_regserver(address, env=None):
    """Starts regserver on address and waits until it listens."""
    full_env = {"REGSERVER_ADDRESS": address}
    full_env.update(env or {})
    program = Program([REGSERVER], full_env)
    program.wait_for(lambda p: is_listening(address), f"regserver listening on {address}:{PORT}")
    return program


# --- raw Modbus TCP --------------------------------------------------------

class RawClient:
    """A Modbus TCP client on a plain socket, for requests that the usual
    masters do not send."""

    def __init__(self, address, timeout=5.0):
        self.sock = socket.create_connection((address, PORT), timeout=timeout)

    def close(self):
        self.sock.close()

    def _read_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("server closed the connection")
            data.extend(chunk)
        return bytes(data)

    def request(self, transaction_id, pdu, unit=1):
        """Sends one request (MBAP header + pdu) and returns the reply's PDU
        after checking that its header echoes the transaction."""
        header = struct.pack(">HHHB", transaction_id, 0, len(pdu) + 1, unit)
        self.sock.sendall(header + pdu)
        reply_header = self._read_exact(7)
        tid, protocol, length, reply_unit = struct.unpack(">HHHB", reply_header)
        assert (tid, protocol, reply_unit) == (transaction_id, 0, unit), reply_header
        return self._read_exact(length - 1)


# --- regserver printout ----------------------------------------------------

@dataclass
class Request:
    transaction: int
    function_line: str  # None when no function line was printed
    address: int
    count: int
    holding: list
    input: list
    float_text: str
    signed_text: str


STARTUP = "设置TCP信息成功\n"
CLOSE = "Connection close\n"
_REQUEST = re.compile(
    r"\n请求序列号:(\d+)\n"
    r"(?:(读取Input Registers寄存器|读取Holding Registers寄存器)\n)?"
    r"本次读取的起始地址为:(\d+)\n"
    r"本次读取个数为:(\d+)个\n"
    r"\n={70}\n"
    r"\n----------map->tab_registers----------\n"
    r"((?:\d+\t){24})"
    r"\n----------map->tab_input_registers----------\n"
    r"((?:\d+\t){135})"
    r"\n----------float DC BA ----------\n"
    r"([^\n]*)\n"
    r"----------signed int ----------\n"
    r"(-?\d+)\n"
    r"={70}\n")


def _row(text):
    return [int(v) for v in text.split("\t") if v]


def parse_regserver(text):
    """Splits regserver's standard output into events: Request records and the
    string "close" for each "Connection close". Returns (events, rest), rest
    being any trailing text that is not (yet) a whole event. Anything else
    out of place raises an AssertionError."""
    assert text.startswith(STARTUP) or STARTUP.startswith(text), repr(text[:100])
    pos = len(STARTUP) if text.startswith(STARTUP) else len(text)
    events = []
    while pos < len(text):
        if text.startswith(CLOSE, pos):
            events.append("close")
            pos += len(CLOSE)
            continue
        match = _REQUEST.match(text, pos)
        if match is None:
            break
        events.append(Request(int(match.group(1)), match.group(2), int(match.group(3)),
                              int(match.group(4)), _row(match.group(5)), _row(match.group(6)),
                              match.group(7), match.group(8)))
        pos = match.end()
    return events, text[pos:]


def requests_of(program):
    events, _ = parse_regserver(program.stdout())
    return [e for e in events if e != "close"]


def wait_requests(program, count):
    """Waits until regserver has printed `count` requests; returns them all."""
    program.wait_for(lambda p: len(requests_of(p)) >= count, f"{count} printed requests")
    return requests_of(program)


# --- serial line -----------------------------------------------------------

class PtyPair:
    """Two connected pseudo-terminals made by socat: what is written to one
    end is read from the other, as on a serial cable."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vexa-pty-")
        self.master_end = os.path.join(self.dir, "master")
        self.slave_end = os.path.join(self.dir, "slave")
        self.program = Program(["socat", f"pty,raw,echo=0,link={self.master_end}",
                                f"pty,raw,echo=0,link={self.slave_end}"])
        self.program.wait_for(
            lambda p: os.path.exists(self.master_end) and os.path.exists(self.slave_end),
            "socat's pty pair")

    def stop(self):
        self.program.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_rtu_slave(device):
    """Starts the pymodbus RTU slave of rtu_slave.py on device."""
    program = Program([PYTHON, os.path.join(HERE, "rtu_slave.py"), device])
    program.wait_for(lambda p: "ready\n" in p.stdout(), "the RTU slave to open its line")
    return program


# --- regpoller printout ----------------------------------------------------

_CYCLE = re.compile(
    r"={43}\n"
    r"---------------tab_registers---------------\n"
    r"((?:\d+\t){24})\n"
    r"={43}\n"
    r"----------tab_input_registers--------------\n"
    r"((?:\d+\t){135})\n"
    r"={43}\n")


def poll_cycles(text):
    """The (holding row, input row) pairs of every whole cycle printed."""
    return [(_row(m.group(1)), _row(m.group(2))) for m in _CYCLE.finditer(text)]
