#!/usr/bin/python3
"""regpoller against a pymodbus RTU slave over a socat pty pair, and its
set-up failures.

    REGPOLLER=build/bin/regpoller /usr/bin/python3 test_regpoller.py [Class]
"""

import os
import re
import signal
import unittest

from toolharness import PtyPair, Program, REGPOLLER, poll_cycles, start_rtu_slave

SETUP_DONE = "串口设置成功\n从机地址设置成功\ndebug模式设置成功\n"
HOLDING_MAP = list(range(24))
INPUT_MAP = [2 * i for i in range(100)] + [0] * 35  # 100 read into 135 words
ZEROS = ([0] * 24, [0] * 135)


def cycles_of(program):
    return poll_cycles(program.stdout())


class LineTest(unittest.TestCase):
    """A pty pair; the poller on one end."""

    def setUp(self):
        self.line = PtyPair()
        self.addCleanup(self.line.stop)

    def start_poller(self):
        poller = Program([REGPOLLER], {"REGPOLLER_DEVICE": self.line.master_end})
        self.addCleanup(poller.stop)
        return poller


class SlaveTest(LineTest):
    def test_reads_the_map_then_zeros_when_the_slave_goes_quiet(self):
        slave = start_rtu_slave(self.line.slave_end)
        self.addCleanup(slave.stop)
        self.addCleanup(os.kill, slave.pid, signal.SIGCONT)
        poller = self.start_poller()
        poller.wait_for(lambda p: len(cycles_of(p)) >= 2, "two poll cycles")

        out = poller.stdout()
        # The four set-up texts with nothing added; libmodbus's trace of the
        # open comes between the third and the fourth.
        self.assertRegex(out, "^" + re.escape(SETUP_DONE) +
                         re.escape(f"Opening {self.line.master_end}") + r"[^\n]*\n"
                         "connect模式设置成功\n"
                         r"\[01\]\[03\]\[75\]\[30\]\[00\]\[18\]\[5F\]\[C3\]\n")
        # The second request of a cycle, in the trace: 100 input registers
        # from 40000 (0x9C40).
        self.assertIn("[01][04][9C][40][00][64][DE][65]\n", out)
        for cycle in cycles_of(poller)[:2]:
            self.assertEqual(cycle, (HOLDING_MAP, INPUT_MAP))

        # The slave stops answering (it is stopped, the line stays open): the
        # reads time out, the buffers are cleared all the same, and the
        # poller goes on.
        os.kill(slave.pid, signal.SIGSTOP)
        seen = len(cycles_of(poller))
        poller.wait_for(lambda p: len(cycles_of(p)) >= seen + 2, "two cycles without answers")
        self.assertEqual(cycles_of(poller)[seen + 1], ZEROS)
        self.assertIsNone(poller.proc.poll())


class NoSlaveTest(LineTest):
    def test_no_slave_prints_zeros_and_goes_on(self):
        poller = self.start_poller()
        poller.wait_for(lambda p: len(cycles_of(p)) >= 2, "two poll cycles")
        self.assertEqual(cycles_of(poller)[:2], [ZEROS, ZEROS])
        self.assertIsNone(poller.proc.poll())
        # The failed reads are reported by libmodbus's trace only.
        errors = poller.stderr().splitlines()
        self.assertTrue(errors)
        self.assertTrue(all(line.startswith("ERROR ") for line in errors), errors)


class SetupFailureTest(unittest.TestCase):
    def run_poller(self, args=(), env=None):
        program = Program([REGPOLLER, *args], env)
        self.addCleanup(program.stop)
        return program.wait_exit(), program.stdout(), program.stderr()

    def test_line_that_cannot_be_opened_ends_with_255(self):
        for device, reason in [("/nonexistent/ttyVEXA", "No such file or directory"),
                               ("/dev/null", "Inappropriate ioctl for device")]:
            with self.subTest(device=device):
                status, out, err = self.run_poller(env={"REGPOLLER_DEVICE": device})
                self.assertEqual(status, 255)
                self.assertRegex(out, "^" + re.escape(SETUP_DONE) +
                                 re.escape(f"Opening {device}") + r"[^\n]*\n$")
                self.assertTrue(err.endswith(f"connect设置失败:{reason}\n"), err)

    def test_settings_and_arguments(self):
        status, out, err = self.run_poller(env={"REGPOLLER_DEVICE": ""})
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "regpoller: REGPOLLER_DEVICE is empty; give the serial device "
                              "path (default /dev/ttyAS1)\n")
        status, out, err = self.run_poller(["--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: regpoller\n"))
        self.assertIn("REGPOLLER_DEVICE  serial device (default /dev/ttyAS1)", out)
        status, out, err = self.run_poller(["/dev/ttyS0"],
                                           env={"REGPOLLER_DEVICE": "/nonexistent/ttyVEXA"})
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("regpoller: unexpected argument '/dev/ttyS0'"), err)


if __name__ == "__main__":
    os.environ.pop("REGPOLLER_DEVICE", None)
    unittest.main(verbosity=2)
