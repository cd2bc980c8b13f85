#!/usr/bin/env python3
"""A fleet of simulated stations on this machine, watched as an operator
would: STATIONS vexa-link processes against the simulated co-processor, each
with faults and a node that leaves and returns at random, scraped by one
Prometheus every second.

Measured: Prometheus' scrape time per station (scrape_duration_seconds), the
samples and bytes of one scrape, Prometheus' own memory and series, and each
station's cycle period p99 with its telemetry on against off. For the last,
the stations run in two phases of PHASE seconds: in the first, the even ones
serve --metrics (scraped) and the odd ones run without; in the second the
other way round, so that both halves see the same machine at the same time.
The p99 comes from each run's final status document.

    python3 bench/fleet.py build/bin/vexa-link config/station.xml [STATIONS] [PHASE]

Defaults: 100 stations, 20 s a phase (about 60 s in all). Every process is
started here and stopped by its id; the data goes to a temporary directory.
The hook for the MQTT side (Sparkplug B to one mosquitto) is marked below:
vexa-link has no --mqtt yet."""

import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "metrics"))

from test_prometheus_scrape import free_port, wait_for  # noqa: E402


def station_file(directory, base, k, rng):
    """The example station with a <simulation> of its own: a seed, CRC faults
    on a share of the data replies, an EAU that leaves and returns."""
    leave = rng.randint(500, 4000)
    node = rng.randint(1, 4)
    sim = (f'\n  <simulation seed="{k + 1}">\n'
           f'    <fault kind="crc" rate="{rng.choice([0.0001, 0.001, 0.01])}" on="data"/>\n'
           f'    <event cycle="{leave}" action="leave" node="{node}"/>\n'
           f'    <event cycle="{leave + rng.randint(200, 3000)}" action="return" node="{node}"/>\n'
           '  </simulation>\n')
    path = os.path.join(directory, f"station-{k:04d}.xml")
    with open(path, "w") as f:
        f.write(base.replace("</station>", sim + "</station>"))
    return path


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def query(port, expr):
    q = urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{q}", timeout=10) as r:
        body = json.load(r)
    return body["data"]["result"]


def scalar(port, expr):
    r = query(port, expr)
    return float(r[0]["value"][1]) if r else float("nan")


def start_prometheus(directory, targets_file):
    config = os.path.join(directory, "prometheus.yml")
    port = free_port()
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n"
                "  - job_name: fleet\n    file_sd_configs:\n"
                f"      - files: ['{targets_file}']\n        refresh_interval: 1s\n"
                f"  - job_name: prometheus\n    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
    log = open(os.path.join(directory, "prometheus.log"), "w")
    proc = subprocess.Popen(["prometheus", f"--config.file={config}",
                             f"--storage.tsdb.path={os.path.join(directory, 'data')}",
                             f"--web.listen-address=127.0.0.1:{port}",
                             "--enable-feature=extra-scrape-metrics"],
                            stdout=log, stderr=subprocess.STDOUT)
    log.close()

    def ready():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
                return True if r.status == 200 else None
        except OSError:
            return None if proc.poll() is None else False

    if not wait_for(ready, 30):
        stop(proc)
        sys.exit("fleet: prometheus did not start (see " + directory + "/prometheus.log)")
    return proc, port


def phase(link, stations, directory, on, seconds, targets_file, prom_port):
    """One phase: every station runs SECONDS, those in ON with --metrics.
    Returns {station: p99 ms} and the Prometheus figures of the phase."""
    procs = {}
    for k, path in enumerate(stations):
        opts = ["--seconds", str(seconds), "--status", os.path.join(directory, f"status-{k:04d}.json")]
        if k in on:
            opts += ["--metrics", "127.0.0.1:0"]
        # Hook for the Sparkplug B side: with vexa-link --mqtt, the stations
        # in ON would also publish to one mosquitto here (--mqtt
        # mqtt://127.0.0.1:PORT --mqtt-node station-K), and the broker's
        # $SYS counters give messages/s and bytes per station.
        err = open(os.path.join(directory, f"link-{k:04d}.err"), "w")
        procs[k] = subprocess.Popen([link, "--simulate", *opts, path], stdout=subprocess.DEVNULL, stderr=err)
        err.close()

    def ports():
        found = {}
        for k in on:
            with open(os.path.join(directory, f"link-{k:04d}.err")) as f:
                m = re.search(r"http: serving 127\.0\.0\.1:(\d+)", f.read())
            if m:
                found[k] = int(m.group(1))
            elif procs[k].poll() is not None:
                sys.exit(f"fleet: station {k} ended before serving")
        return found if len(found) == len(on) else None

    found = wait_for(ports, 30)
    if found is None:
        sys.exit("fleet: not every station named its metrics port")
    with open(targets_file + ".new", "w") as f:
        json.dump([{"targets": [f"127.0.0.1:{p}" for p in found.values()]}], f)
    os.rename(targets_file + ".new", targets_file)
    started = time.monotonic()
    for proc in procs.values():
        proc.wait(seconds + 30)
    figures = {}
    sel = 'job="fleet",instance=~"' + "|".join(f"127.0.0.1:{p}" for p in found.values()) + '"'
    window = f"{max(5, int(time.monotonic() - started) - 5)}s"
    figures["scrape_p50_ms"] = 1e3 * scalar(prom_port, f'quantile(0.5, avg_over_time(scrape_duration_seconds{{{sel}}}[{window}]))')
    figures["scrape_p99_ms"] = 1e3 * scalar(prom_port, f'quantile(0.99, max_over_time(scrape_duration_seconds{{{sel}}}[{window}]))')
    figures["samples"] = scalar(prom_port, f'max(max_over_time(scrape_samples_scraped{{{sel}}}[{window}]))')
    figures["bytes"] = scalar(prom_port, f'max(max_over_time(scrape_body_size_bytes{{{sel}}}[{window}]))')
    figures["scrapes"] = scalar(prom_port, f'sum(count_over_time(up{{{sel}}}[{window}]))')
    figures["up"] = scalar(prom_port, f'sum(sum_over_time(up{{{sel}}}[{window}]))')
    figures["rss_mb"] = scalar(prom_port, 'process_resident_memory_bytes{job="prometheus"}') / 2**20
    figures["series"] = scalar(prom_port, "prometheus_tsdb_head_series")
    figures["prom_cpu"] = scalar(prom_port, f'rate(process_cpu_seconds_total{{job="prometheus"}}[{window}])')
    with open(targets_file, "w") as f:
        f.write("[]")
    p99 = {}
    for k in procs:
        with open(os.path.join(directory, f"status-{k:04d}.json")) as f:
            p99[k] = json.load(f)["link"]["periodMs"]["p99"]
    return p99, figures


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    link, station = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    directory = tempfile.mkdtemp(prefix="vexa-fleet-")
    rng = random.Random(22)
    with open(station) as f:
        base = f.read()
    stations = [station_file(directory, base, k, rng) for k in range(n)]
    targets = os.path.join(directory, "targets.json")
    with open(targets, "w") as f:
        f.write("[]")
    prom, port = start_prometheus(directory, targets)
    print(f"fleet: {n} stations in {directory}", flush=True)
    try:
        even = {k for k in range(n) if k % 2 == 0}
        odd = set(range(n)) - even
        p99a, fa = phase(link, stations, directory, even, seconds, targets, port)
        p99b, fb = phase(link, stations, directory, odd, seconds, targets, port)
    finally:
        stop(prom)
    ratios = []
    on_p99, off_p99 = [], []
    for k in range(n):
        on, off = (p99a[k], p99b[k]) if k in even else (p99b[k], p99a[k])
        on_p99.append(on)
        off_p99.append(off)
        ratios.append(on / off)
    print(f"fleet: {n} stations, {seconds:g} s a phase, half of them scraped every second by one Prometheus")
    for name, f in (("phase 1 (even on)", fa), ("phase 2 (odd on)", fb)):
        print(f"  {name}: scrape p50 {f['scrape_p50_ms']:.2f} ms, p99 {f['scrape_p99_ms']:.2f} ms; "
              f"{f['samples']:.0f} samples, {f['bytes'] / 1024:.1f} KiB a scrape; "
              f"up {f['up']:.0f} of {f['scrapes']:.0f} scrapes; "
              f"Prometheus {f['rss_mb']:.0f} MiB RSS, {f['series']:.0f} head series, {f['prom_cpu']:.2f} CPU")
    print(f"  cycle p99, median over the stations: telemetry on {statistics.median(on_p99):.3f} ms, "
          f"off {statistics.median(off_p99):.3f} ms")
    print(f"  on/off per station: median {statistics.median(ratios):.4f}, "
          f"p10 {statistics.quantiles(ratios, n=10)[0]:.4f}, p90 {statistics.quantiles(ratios, n=10)[-1]:.4f}")
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
