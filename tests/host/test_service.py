#!/usr/bin/env python3
"""vexa-link as a systemd service, from the outside: the notify protocol on a
datagram socket named by $NOTIFY_SOCKET, as the service manager listens to it
(READY=1 only once the link is up, WATCHDOG=1 while cycles complete, STATUS=,
the end with status 3 after --down-exit with a device reset tried first), and
the unit's ExecStart line run as systemd would expand it with an
/etc/default file that adds options: the device stays the one named.

    VEXA_LINK=build/bin/vexa-link VEXA_SOURCE=. python3 tests/host/test_service.py [CLASS]
"""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

LINK = os.environ.get("VEXA_LINK", "vexa-link")
SOURCE = os.environ.get("VEXA_SOURCE", ".")
STATION = os.path.join(SOURCE, "config", "station.xml")
UNIT = os.path.join(SOURCE, "packaging", "vexa-link@.service")


def scripted_station(directory, no_data_cycles):
    """config/station.xml with the simulator answering no data reply in these cycles."""
    with open(STATION, encoding="utf-8") as f:
        text = f.read()
    cycles = " ".join(str(c) for c in no_data_cycles)
    section = f'  <simulation>\n    <fault kind="no-reply" cycles="{cycles}" on="data"/>\n  </simulation>\n'
    path = os.path.join(directory, "station.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace("</station>", section + "</station>"))
    return path


def leaving_station(directory):
    """config/station.xml with every one of its 12 nodes leaving the bus at cycle 1."""
    with open(STATION, encoding="utf-8") as f:
        text = f.read()
    events = "".join(f'    <event cycle="1" action="leave" node="{n}"/>\n'
                     for n in [1, 2, 3, 4, *range(101, 109)])
    path = os.path.join(directory, "station.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace("</station>", f"  <simulation>\n{events}  </simulation>\n</station>"))
    return path


class Notified:
    """One run of vexa-link with a notify socket; every datagram, in order."""

    def __init__(self, test, args, timeout=20):
        self.dir = tempfile.mkdtemp(prefix="vexa-notify-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        path = os.path.join(self.dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.setblocking(False)
        env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="200000")
        env.pop("WATCHDOG_PID", None)
        self.events = os.path.join(self.dir, "events")
        err = open(os.path.join(self.dir, "stderr"), "wb")
        proc = subprocess.Popen([LINK, "--simulate", "--diagnostics", "/dev/null", "--events", self.events, *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        test.addCleanup(lambda: proc.poll() is not None or proc.kill())
        # (time, message): read while it runs, as the service manager does.
        self.got = []
        deadline = time.monotonic() + timeout
        while True:
            ended = proc.poll() is not None
            while True:
                try:
                    self.got.append((time.monotonic(), sock.recv(4096).decode()))
                except BlockingIOError:
                    break
            if ended:
                break
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                test.fail(f"vexa-link {' '.join(args)} did not end within {timeout} s")
            time.sleep(0.005)
        err.close()
        sock.close()
        self.status = proc.returncode
        with open(os.path.join(self.dir, "stderr"), encoding="utf-8") as f:
            self.stderr = f.read()
        with open(self.events, encoding="utf-8") as f:
            self.event_lines = f.read().splitlines()

    def messages(self):
        return [m for _, m in self.got]

    def index(self, prefix, start=0):
        for i, m in enumerate(self.messages()[start:], start):
            if m.startswith(prefix):
                return i
        return -1


class NotifyTest(unittest.TestCase):
    def test_a_link_that_never_comes_up_is_never_ready_and_ends_with_status_3(self):
        run = Notified(self, ["--fault", "no-reply=1@data", "--down-reset", "0.3", "--down-exit", "1", STATION])
        msgs = run.messages()
        self.assertEqual(run.status, 3, run.stderr)
        self.assertNotIn("READY=1", msgs)
        # No READY, no watchdog: systemd's TimeoutStartSec is the judge.
        self.assertNotIn("WATCHDOG=1", msgs)
        self.assertGreaterEqual(run.index("STATUS=link down; 0 of 12 nodes present; 1 alarm active"), 0, msgs)
        self.assertEqual(msgs[-1], "STOPPING=1")
        # One line says why, naming the bound and the resets tried.
        last = run.stderr.strip().splitlines()[-1]
        self.assertRegex(last, r"^vexa-link: the link has not been up for 1\.\d s \(--down-exit 1\): no data reply "
                               r"accepted since the start, [1-9]\d* device resets tried \(exit status 3\)$")
        resets = [e for e in run.event_lines if " warning reset: link down for " in e]
        self.assertGreaterEqual(len(resets), 1, run.event_lines)
        self.assertTrue(any("reset: DeviceReset sent after cycle" in e for e in run.event_lines), run.event_lines)

    def test_a_link_with_no_node_present_is_never_ready_and_ends_with_status_3(self):
        # Data replies keep coming, but they carry no node of the station.
        station = leaving_station(tempfile.mkdtemp(prefix="vexa-st-"))
        self.addCleanup(shutil.rmtree, os.path.dirname(station), True)
        run = Notified(self, ["--down-exit", "1", station])
        msgs = run.messages()
        self.assertEqual(run.status, 3, run.stderr)
        self.assertNotIn("READY=1", msgs)
        self.assertGreaterEqual(run.index("STATUS=link down; 0 of 12 nodes present"), 0, msgs)
        self.assertFalse([e for e in run.event_lines if " link up: " in e], run.event_lines)
        self.assertRegex(run.stderr.strip().splitlines()[-1],
                         r"^vexa-link: the link has not been up for 1\.\d s \(--down-exit 1\): 0 of the station's "
                         r"12 nodes present, 1 needed \(--min-nodes\), 0 device resets tried \(exit status 3\)$")
        # --min-nodes 0 takes the link as it was: up on data alone.
        run = Notified(self, ["--min-nodes", "0", "--cycles", "300", station])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn("READY=1", run.messages())

    def test_a_link_that_goes_down_and_comes_back_within_the_bound_runs_on(self):
        station = scripted_station(tempfile.mkdtemp(prefix="vexa-st-"), range(300, 700))
        self.addCleanup(shutil.rmtree, os.path.dirname(station), True)
        run = Notified(self, ["--cycles", "1300", "--down-exit", "5", station])
        msgs = run.messages()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(msgs.count("READY=1"), 1, msgs)
        ready = msgs.index("READY=1")
        up = run.index("STATUS=link up; 12 of 12 nodes present; no alarm")
        self.assertTrue(0 <= up < ready, msgs)
        down = run.index("STATUS=link down; 0 of 12 nodes present; 1 alarm active, the first: link-down", ready)
        self.assertGreater(down, ready, msgs)
        back = run.index("STATUS=link up; 12 of 12 nodes present; no alarm", down)
        self.assertGreater(back, down, msgs)
        # The watchdog: cycles complete while the link is down too.
        self.assertIn("WATCHDOG=1", msgs[down:back], msgs)
        self.assertEqual(msgs[-1], "STOPPING=1")
        self.assertFalse([e for e in run.event_lines if " reset: " in e], run.event_lines)

    def test_a_link_that_stays_down_is_reset_then_ended_with_status_3(self):
        station = scripted_station(tempfile.mkdtemp(prefix="vexa-st-"), range(200, 30000))
        self.addCleanup(shutil.rmtree, os.path.dirname(station), True)
        run = Notified(self, ["--down-reset", "0.4", "--down-exit", "1.5", station])
        msgs = run.messages()
        self.assertEqual(run.status, 3, run.stderr)
        self.assertEqual(msgs.count("READY=1"), 1, msgs)
        self.assertGreater(run.index("STATUS=link down; ", msgs.index("READY=1")), 0, msgs)
        self.assertRegex(run.stderr.strip().splitlines()[-1],
                         r"^vexa-link: the link has not been up for 1\.\d s \(--down-exit 1\.5\): no data reply "
                         r"accepted, ([1-9]) device resets tried \(exit status 3\)$")
        tried = int(re.search(r"(\d+) device resets tried", run.stderr).group(1))
        # At most one reset per 0.4 s of the 1.5 s down, each counted and told.
        asked = [e for e in run.event_lines if " warning reset: link down for " in e]
        self.assertTrue(1 <= len(asked) <= 3, asked)
        self.assertEqual(len(asked), tried)
        self.assertRegex(asked[-1], rf"\({tried} so far\)$")
        sent = [e for e in run.event_lines if " reset: DeviceReset sent after cycle " in e]
        self.assertEqual(len(sent), tried, run.event_lines)
        self.assertTrue(any(" error link not up for " in e for e in run.event_lines), run.event_lines)


def systemd_words(line, env):
    """An ExecStart line's words as systemd expands them: "${NAME}" one word,
    "$NAME" split at whitespace (systemd.service, Command lines)."""
    words = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            words.append(env.get(whole.group(1), ""))
        elif split:
            words.extend(env.get(split.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def environment_file(path):
    """KEY=VALUE lines, comments and blank lines skipped, one level of quotes
    taken off (systemd.exec, EnvironmentFile=)."""
    env = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        env[key.strip()] = shlex.split(value)[0] if value.strip() else ""
    return env


class UnitTest(unittest.TestCase):
    def unit(self):
        env = {}
        exec_start = None
        with open(UNIT, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in lines:
            line = line.strip()
            if line.startswith("Environment="):
                for assignment in shlex.split(line[len("Environment="):]):
                    key, _, value = assignment.partition("=")
                    env[key] = value
            elif line.startswith("ExecStart="):
                exec_start = line[len("ExecStart="):]
        self.assertIsNotNone(exec_start)
        return env, exec_start

    def command(self, default_text, directory):
        env, exec_start = self.unit()
        default = os.path.join(directory, "default")
        with open(default, "w", encoding="utf-8") as f:
            f.write(default_text)
        env.update(environment_file(default))
        words = systemd_words(exec_start.replace("%i", "station"), env)
        self.assertEqual(words[0], "/usr/bin/vexa-link")
        self.assertEqual(words[-1], "/etc/vexa-fieldbus/station.xml")
        return words

    def test_options_added_in_the_default_file_keep_the_device(self):
        d = tempfile.mkdtemp(prefix="vexa-unit-")
        self.addCleanup(shutil.rmtree, d, True)
        node = os.path.join(d, "spidev7.7")
        words = self.command(f'VEXA_LINK_DEVICE={node}\n'
                             '# the shipped file\'s own advice: options added\n'
                             'VEXA_LINK_OPTIONS="--events-format json --summary 5 --down-exit 60"\n', d)
        self.assertEqual(words[words.index("--device") + 1], node)
        self.assertNotIn("--simulate", words)
        shutil.copy(STATION, os.path.join(d, "station.xml"))
        words[0] = LINK
        words[-1] = os.path.join(d, "station.xml")
        run = subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        # The device named is the one opened; it is not there, so the run ends.
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, f"vexa-link: SPI device {node}: cannot open: No such file or directory\n")

    def test_the_unit_names_its_own_device_when_the_default_file_only_adds_options(self):
        d = tempfile.mkdtemp(prefix="vexa-unit-")
        self.addCleanup(shutil.rmtree, d, True)
        words = self.command('VEXA_LINK_OPTIONS="--modbus 192.168.1.10:502"\n', d)
        self.assertEqual(words[words.index("--device") + 1], "/dev/spidev0.0")
        self.assertIn("--down-exit", words)
        self.assertEqual(words[-3:-1], ["--modbus", "192.168.1.10:502"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
