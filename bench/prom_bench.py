#!/usr/bin/env python3
"""The Prometheus side of one station, for the example and the full station:
the samples, series and bytes of one scrape, the time /metrics takes to
answer (SCRAPES requests over one kept-alive connection, as Prometheus
scrapes), and the link cycle's p99 with all telemetry on (--metrics scraped
every 100 ms, --metrics-file, --status, --events) against off.

The p99 ratio: each run's p99 is a bin edge of the link's histogram (bins
1.6 % wide), so one run against another can only differ by whole bins. Here
RUNS runs of each kind alternate (off, on, off, on, ...: the same machine
load for both), every run's histogram is summed into one per kind, and the
p99 is taken from the pooled histogram with linear interpolation inside its
bin (as histogram_quantile does): a continuous figure over RUNS x SECONDS of
cycles. The spread is shown too: the median and range of the runs' own p99.

    python3 bench/prom_bench.py build/bin/vexa-link config [RUNS] [SECONDS]

Defaults: 6 runs of each kind, 5 s each. Every process is started here and
stopped by its id; the data goes to a temporary directory; only loopback."""

import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def wait_port(err_path, deadline):
    while time.monotonic() < deadline:
        with open(err_path) as f:
            m = re.search(r"http: serving 127\.0\.0\.1:(\d+)", f.read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise SystemExit("vexa-link did not name its port")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def scrape_figures(link, station, tmp, scrapes=200):
    err = os.path.join(tmp, "scrape.err")
    with open(err, "w") as e:
        proc = subprocess.Popen([link, "--simulate", "--seconds", "60", "--metrics", "127.0.0.1:0", station],
                                stdout=subprocess.DEVNULL, stderr=e)
    try:
        port = wait_port(err, time.monotonic() + 20)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        body = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            conn.request("GET", "/metrics")
            r = conn.getresponse()
            body = r.read()
            if r.status == 200:
                break
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            time.sleep(0.1)
        times = []
        for _ in range(scrapes):
            t0 = time.perf_counter()
            conn.request("GET", "/metrics")
            r = conn.getresponse()
            body = r.read()
            times.append(time.perf_counter() - t0)
            if r.headers.get("Connection") == "close":
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        text = body.decode()
        samples = [line for line in text.splitlines() if line and not line.startswith("#")]
        times.sort()
        return {
            "samples": len(samples),
            "bytes": len(body),
            "families": text.count("# TYPE "),
            "bucket series": sum(1 for s in samples if s.startswith("vexa_link_cycle_period_seconds_bucket")),
            "p50 ms": 1e3 * times[len(times) // 2],
            "p99 ms": 1e3 * times[int(len(times) * 0.99)],
        }
    finally:
        stop(proc)


def run_cycle(link, station, tmp, seconds, telemetry):
    status = os.path.join(tmp, "status.json")
    opts = ["--status", status]
    if telemetry:
        opts += ["--metrics", "127.0.0.1:0", "--metrics-file", os.path.join(tmp, "m.prom"),
                 "--events", os.path.join(tmp, "events.log")]
    err = os.path.join(tmp, "cycle.err")
    with open(err, "w") as e:
        proc = subprocess.Popen([link, "--simulate", "--seconds", str(seconds), *opts, station],
                                stdout=subprocess.DEVNULL, stderr=e)
    done = threading.Event()
    if telemetry:
        port = wait_port(err, time.monotonic() + 20)

        def scrape():
            while not done.is_set() and proc.poll() is None:
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                    c.request("GET", "/metrics")
                    c.getresponse().read()
                    c.close()
                except OSError:
                    pass
                done.wait(0.1)

        threading.Thread(target=scrape, daemon=True).start()
    rc = proc.wait(seconds + 60)
    done.set()
    if rc != 0:
        raise SystemExit(f"vexa-link ended {rc}")
    with open(status) as f:
        doc = json.load(f)
    return doc["link"]["periodMs"]["p99"], doc["link"]["periodHistogram"]["bins"]


def pooled_quantile(bins, q):
    """bins: {(lower, upper): count}; linear inside the bin the rank falls in."""
    edges = sorted(bins)
    total = sum(bins.values())
    rank, below = q * total, 0
    for lo, hi in edges:
        n = bins[(lo, hi)]
        if below + n >= rank:
            return lo + (hi - lo) * (rank - below) / n
        below += n
    return edges[-1][1]


def main():
    link, config = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5
    tmp = tempfile.mkdtemp(prefix="vexa-prom-bench-")
    try:
        for name in ("station.xml", "full-station.xml"):
            station = os.path.join(config, name)
            s = scrape_figures(link, station, tmp)
            print(f"{name}: one scrape {s['samples']} samples ({s['bucket series']} of them cycle buckets), "
                  f"{s['families']} families, {s['bytes'] / 1024:.1f} KiB; /metrics answered in "
                  f"p50 {s['p50 ms']:.2f} ms, p99 {s['p99 ms']:.2f} ms")
        for name in ("station.xml", "full-station.xml"):
            station = os.path.join(config, name)
            pooled = {False: {}, True: {}}
            own = {False: [], True: []}
            for _ in range(runs):
                for telemetry in (False, True):
                    p99, bins = run_cycle(link, station, tmp, seconds, telemetry)
                    own[telemetry].append(p99)
                    for lo, hi, n in bins:
                        pooled[telemetry][(lo, hi)] = pooled[telemetry].get((lo, hi), 0) + n
            off, on = (pooled_quantile(pooled[k], 0.99) for k in (False, True))
            print(f"{name}: cycle p99 pooled over {runs} x {seconds:g} s: on {on:.3f} ms, off {off:.3f} ms, "
                  f"on/off {on / off:.3f}; runs' own p99 on median {statistics.median(own[True]):.3f} "
                  f"({min(own[True]):.3f}-{max(own[True]):.3f}), off median {statistics.median(own[False]):.3f} "
                  f"({min(own[False]):.3f}-{max(own[False]):.3f})")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
