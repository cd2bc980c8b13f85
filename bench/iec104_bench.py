#!/usr/bin/python3
"""The IEC 60870-5-104 controlled station of vexa-link (--simulate --iec104
on loopback, config/full-station.xml: 64 CCUs, 256 PCS) measured from the
tests' own controlling station (tests/iec104/iec104_client.py), one row a
line for bench/run.sh:

  command   C_SE_NC_1 on the socket to its ACT_TERM on the socket, which the
            station sends once the supervisor put the set point into the
            cycle's data request: p50 / p99 in cycles (the run's period p50);
  spont     that ACT_TERM to the spontaneous M_ME_TF_1 of the PCS's readback
            on the socket: the data request carrying the set point, the
            reply that changes the readback, the snapshot, the change
            detection and the send. p50 / p99 in ms, against 2 cycles + 1 ms
            plus the one cycle of the exchange itself;
  interro   a station interrogation of the full station: its time and
            points per second;
  cost      the cycle period p99 with 4 clients interrogating in a loop,
            against a run without any client.

The timings are on this machine's loopback; the client is Python, so its own
work is inside the figures (an upper bound).

    bench/iec104_bench.py BUILD_DIR/bin/vexa-link STATION.xml [ROUNDS] [SECONDS]
"""

import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "iec104"), os.path.join(HERE, "..", "tests", "tools")]

import iec104_client as c  # noqa: E402
from iec104_client import Connection  # noqa: E402
from toolharness import Program  # noqa: E402

CA = 1


def start(link, station, status, *options):
    p = Program([link, "--simulate", "--diagnostics", "/dev/null", "--status", status, "--summary", "0.5",
                 "--iec104", "127.0.0.1", "--iec104-port", "0", "--iec104-deadband", "power=0", *options, station])
    p.wait_for(lambda q: "iec104: serving" in q.stderr(), "the IEC 104 server serving")
    return p, int(re.search(r"iec104: serving \S+:(\d+),", p.stderr()).group(1))


def period(status, which):
    with open(status) as f:
        return json.load(f)["link"]["periodMs"][which]


def pctl(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def stop(p):
    p.stop()


def first_pcs(link, station):
    from subprocess import run
    m = json.loads(run([os.path.join(os.path.dirname(link), "iec104-map"), "--json", station], check=True,
                       capture_output=True, text=True).stdout)
    cmd = next(x["ioa"] for x in m["control"] if x["name"].endswith("PCS 1 active power set"))
    readback = cmd - 16 + 2
    return cmd, readback, len(m["monitor"])


def latency(link, station, rounds):
    cmd, readback, _ = first_pcs(link, station)
    with tempfile.TemporaryDirectory() as d:
        status = os.path.join(d, "status.json")
        p, port = start(link, station, status)
        try:
            conn = Connection.open("127.0.0.1", port, t3=0, t2=0.05)
            conn.startdt()
            time.sleep(1.0)  # the link up (IOA 100 would say; a bench, not a test)
            conn.inbox.clear()
            commands, sponts = [], []
            for i in range(rounds):
                value = float(10 + (i % 2) * 40)
                t0 = time.monotonic()
                con, term = conn.command(c.C_SE_NC_1, CA, cmd, value)
                t1 = time.monotonic()
                if con.negative or term is None:
                    continue
                commands.append(t1 - t0)
                conn.events(until=lambda g: any(o.ioa == readback and o.value == value for a in g for o in a.objects),
                            timeout=5)
                sponts.append(time.monotonic() - t1)
                conn.inbox.clear()
            conn.close()
            cycle = period(status, "p50")
        finally:
            stop(p)
    ms = [x * 1000 for x in commands]
    sp = [x * 1000 for x in sponts]
    print(f"command {len(ms)} rounds: p50 {pctl(ms, 0.5) / cycle:.2f} cycles, p99 {pctl(ms, 0.99) / cycle:.2f}"
          f" cycles (cycle {cycle:.3f} ms)")
    print(f"spont {len(sp)} rounds: p50 {pctl(sp, 0.5):.2f} ms, p99 {pctl(sp, 0.99):.2f} ms,"
          f" aim {3 * cycle + 1:.2f} ms (3 cycles + 1 ms)")


def interrogation(link, station):
    _, _, points = first_pcs(link, station)
    with tempfile.TemporaryDirectory() as d:
        p, port = start(link, station, os.path.join(d, "status.json"))
        try:
            conn = Connection.open("127.0.0.1", port, t3=0, t2=0.05)
            conn.startdt()
            times = []
            for _ in range(5):
                t0 = time.monotonic()
                _, data, term = conn.interrogate(CA, timeout=30)
                times.append(time.monotonic() - t0)
                got = sum(len(a.objects) for a in data)
            conn.close()
        finally:
            stop(p)
    t = statistics.median(times)
    print(f"interro {got} of {points} points: {t * 1000:.1f} ms, {got / t:.0f} points/s")


def cost(link, station, seconds, clients):
    with tempfile.TemporaryDirectory() as d:
        status = os.path.join(d, "status.json")
        # Each client a redundancy group of its own, so that all four are started.
        groups = [a for i in range(4) for a in ("--iec104-group", f"127.0.0.{i + 1}")]
        p, port = start(link, station, status, "--seconds", str(seconds), *groups)
        stopping = threading.Event()

        def loop(i):
            conn = Connection.open("127.0.0.1", port, source=f"127.0.0.{i + 1}", t3=0, t2=0.05)
            conn.startdt()
            while not stopping.is_set() and not conn.closed:
                try:
                    conn.interrogate(CA, timeout=30)
                except (AssertionError, OSError):
                    break  # the run ended under it
            try:
                conn.close()
            except OSError:
                pass
        threads = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(clients)]
        for t in threads:
            t.start()
        p.wait_exit(seconds + 30)
        stopping.set()
        for t in threads:
            t.join(10)
        return period(status, "p99")


def main():
    link, station = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    latency(link, station, rounds)
    interrogation(link, station)
    # Alternating, the median of each: the machine's load moves the p99 more than the clients do.
    none, four = [], []
    for _ in range(3):
        none.append(cost(link, station, seconds, 0))
        four.append(cost(link, station, seconds, 4))
    print(f"cost p99 with 4 interrogating clients {statistics.median(four):.3f} ms,"
          f" without {statistics.median(none):.3f} ms")


if __name__ == "__main__":
    main()
