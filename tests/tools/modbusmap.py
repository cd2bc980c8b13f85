"""The Modbus TCP map of the station gateway as a master sees it
(docs/modbus-map.md), the scaling of config/station.xml's words step for step
as Unit does it (single precision), and the small helpers the gateway's
suites share (test_gateway.py, test_der_view.py), both against the program."""

import re
import struct
import subprocess
import time

from toolharness import WAIT

MAP_VERSION = 5                 # input register 0
LINK_UP = 1                     # link_state: 0 starting, 1 up, 2 degraded, 3 down, 4 stopped
EAU_BASE, EAU_STRIDE = 100, 32
CCU_BASE, CCU_STRIDE, PCS_OFFSET, PCS_STRIDE = 1000, 48, 8, 10
SETPOINT_BASE, SETPOINT_STRIDE = 16, 8
REG_WATCHDOG, REG_ENABLE, REG_WATCHDOG_MS, REG_MODE = 0, 1, 2, 4
REG_STATION_ACTIVE, REG_STATION_REACTIVE = 5, 7   # i32, high word first
ST_LINK_STATE, ST_NODES, ST_WATCHDOG_STATE, ST_ENABLE, ST_CLIENTS, ST_REJECTED = 1, 10, 17, 18, 19, 20
DISPATCH_BASE = 40              # the dispatch block, input registers
(D_MODE, D_IN_SERVICE, D_AVAILABLE, D_LIMITED, D_STATION_ACTIVE, D_SHARED_ACTIVE, D_MEASURED_ACTIVE,
 D_AVAILABLE_DISCHARGE, D_RATED_ACTIVE, D_WATCHDOG_MS) = 0, 1, 2, 3, 4, 8, 12, 16, 22, 26
STORAGE_BASE = 72              # the storage block, input registers
(S_SOURCE, S_SOC, S_SOH, S_RATED, S_TO_DISCHARGE, S_TO_CHARGE, S_CHARGED, S_DISCHARGED, S_UTC_MS, S_CLOCK,
 S_BITS) = 0, 1, 2, 3, 5, 7, 9, 13, 17, 21, 22
SET_ACTIVE, READBACK_ACTIVE, READBACK_REACTIVE = 5, 7, 8
GRID_BASE = 612                 # the grid block (the control step), input registers
(G_PRESENT, G_TASK, G_REMOTE, G_CCS, G_FFR_STATE, G_FVR_STATE, G_FPU_STATE, G_RUNTIME, G_FFR_ALARMS, G_FFR_HZ,
 G_FVR_V, G_FFR_RESPONSE, G_FFR_DELIVERED, G_WAVE_STATE, G_WAVE_FUNCTION, G_WAVE_STEP, G_WAVE_STEPS,
 G_WAVE_VALUE) = 0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 14, 16, 18, 24, 25, 26, 27, 28
GRID_SIZE = 32
REG_FFR_ENABLE, REG_FVR_ENABLE, REG_FPU_ENABLE, REG_CCS_ENABLE, REG_WAVE = 528, 529, 530, 531, 532  # functions block
PT, CT = 100, 200               # config/station.xml


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def voltage(word):
    return f32(f32(f32(PT) * float(word)) * 0.002 / 1000.0)


def power(word):
    return f32(word * 0.05 * f32(PT * CT) / 1000.0)


def frequency(word):
    return 2.0 * f32(word * 0.0005)


def float_at(regs, offset):
    """The float of two registers, high word first."""
    return struct.unpack(">f", struct.pack(">HH", regs[offset], regs[offset + 1]))[0]


def s16(word):
    return word - 0x10000 if word & 0x8000 else word


def i32_words(value):
    """A 32-bit value as two registers, high word first."""
    return [(value >> 16) & 0xFFFF, value & 0xFFFF]


def i32_at(regs, offset):
    v = (regs[offset] << 16) | regs[offset + 1]
    return v - 0x100000000 if v & 0x80000000 else v


def setpoint(ccu, pcs, reactive=False):
    return SETPOINT_BASE + ccu * SETPOINT_STRIDE + 2 * pcs + (1 if reactive else 0)


def pcs_register(ccu, pcs, offset):
    return CCU_BASE + ccu * CCU_STRIDE + PCS_OFFSET + pcs * PCS_STRIDE + offset


def ok(response):
    assert not response.isError(), response
    return response


def exception_code(response):
    assert response.isError(), response
    return response.exception_code


BUSY = 6                        # exception: the gateway's write queue is full


def write_when_taken(client, address, values, timeout=WAIT):
    """Writes holding registers as an EMS does: a busy reply (the queue for
    the link full, on a loaded machine) is asked again until the gateway
    takes the write."""
    deadline = time.monotonic() + timeout
    while True:
        response = client.write_registers(address, values, slave=1)
        if not response.isError():
            return response
        assert response.exception_code == BUSY, response
        if time.monotonic() > deadline:
            raise AssertionError(f"the gateway stayed busy for a write to {address}")
        time.sleep(0.002)


def read_whole_pictures(client, failures, rounds=150):
    """Reads EAU 0's block `rounds` times, each an answer of its own; a torn
    picture (the float beside the word not its own) or a failed read goes to
    `failures`."""
    try:
        for _ in range(rounds):
            b = ok(client.read_input_registers(EAU_BASE, EAU_STRIDE, slave=1)).registers
            if struct.pack(">f", float_at(b, 18)) != struct.pack(">f", frequency(b[8])):
                failures.append(("torn", b))
    except AssertionError as e:
        failures.append(e)


def mbpoll(port, address, *args):
    """Runs mbpoll once against the gateway at address:port; the last of
    `args` is the list of values to write (empty to read). Gives the exit
    status, the values it printed by register, and all it said."""
    argv = ["mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-o", "5", "-p", str(port),
            *args[:-1], address, *args[-1]]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT)
    values = {int(n): v for n, v in re.findall(r"^\[(\d+)\]:\s+(\S+)", run.stdout, re.M)}
    return run.returncode, values, run.stdout + run.stderr


def closed_by_server(sock):
    """The server ends the connection without a reply (a close, or a reset
    when it closed with our request unread)."""
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True
