#!/usr/bin/env python3
"""A fleet of simulated stations on this machine, watched as an operator
would: STATIONS vexa-link processes against the simulated co-processor, each
with faults and a node that leaves and returns at random, scraped by one
Prometheus every second and publishing Sparkplug B to one mosquitto.

Measured: Prometheus' scrape time per station (scrape_duration_seconds), the
samples and bytes of one scrape, Prometheus' own memory and series; at the
broker, messages/s and bytes per station by Sparkplug message type (one
subscriber on spBv1.0/#, bench/fleet_subscriber.js, decoding with the
reference codec) and the broker's own $SYS counters; the latency from the
snapshot that saw a change on the bus (a node leaving or returning, the
link's state: the station's events file, --events-format json) to the
subscriber receiving the DDEATH, DBIRTH or NDATA that carries it; and each
station's cycle period p99 with its telemetry on against off. For the last,
the stations run in two phases of PHASE seconds: in the first, the even ones
serve --metrics (scraped) and publish with --mqtt, and the odd ones run
without; in the second the other way round, so that both halves see the same
machine at the same time. The p99 comes from each run's final status
document.

    python3 bench/fleet.py build/bin/vexa-link config/station.xml [STATIONS] [PHASE [FULL.xml [FULL_STATIONS]]]

Defaults: 100 stations, 20 s a phase (about 60 s in all). With FULL.xml
(config/full-station.xml), a third phase of PHASE seconds runs
FULL_STATIONS (default 10) stations of that file, every one with its
telemetry on, and gives the same scrape and broker figures for it (the
messages/s, bytes/h and births of a full station); no on/off ratio. The subscriber's
node.js packages come from <build>/npm/sparkplug/node_modules
(scripts/install-npm-deps.sh). Every process is started here and stopped by
its id; the data goes to a temporary directory."""

import collections
import datetime
import json
import os
import random
import re
import select
import shutil
import socket
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "metrics"))

from test_prometheus_scrape import free_port  # noqa: E402


def wait_for(probe, seconds):
    """probe() until it gives a value (returned) or False (gave up: None),
    polled every 50 ms for at most SECONDS; None while it is not there yet."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        v = probe()
        if v is False:
            return None
        if v is not None:
            return v
        time.sleep(0.05)
    return None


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


def start_mosquitto(directory):
    """One mosquitto on loopback with a configuration of its own; $SYS every
    second for the broker's counters."""
    port = free_port()
    config = os.path.join(directory, "mosquitto.conf")
    with open(config, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "sys_interval 1\nmax_connections -1\n")
        # As root mosquitto would switch to its own user, who cannot read
        # this private directory.
        if os.getuid() == 0:
            f.write("user root\n")
    log = open(os.path.join(directory, "mosquitto.log"), "w")
    proc = subprocess.Popen(["mosquitto", "-c", config], stdout=log, stderr=subprocess.STDOUT)
    log.close()

    def listening():
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return None

    if not wait_for(listening, 10):
        stop(proc)
        sys.exit("fleet: mosquitto did not start (see " + directory + "/mosquitto.log)")
    return proc, port


def start_subscriber(node_path, port, out):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, NODE_PATH=node_path)
    proc = subprocess.Popen(["node", os.path.join(here, "fleet_subscriber.js"), f"mqtt://127.0.0.1:{port}", out],
                            stdout=subprocess.PIPE, env=env, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    if not ready or proc.stdout.readline().strip() != "subscribed":
        stop(proc)
        sys.exit("fleet: the subscriber did not subscribe")
    return proc


def phase(link, stations, directory, on, seconds, targets_file, prom_port, mqtt_port, name):
    """One phase: every station runs SECONDS, those in ON with --metrics and
    --mqtt. Returns {station: p99 ms}, the Prometheus figures of the phase,
    and its wall-clock span (Unix s)."""
    procs = {}
    began = time.time()
    for k, path in enumerate(stations):
        opts = ["--seconds", str(seconds), "--status", os.path.join(directory, f"status-{k:04d}.json"),
                "--events", os.path.join(directory, f"events-{name}-{k:04d}.jsonl"), "--events-format", "json"]
        if k in on:
            opts += ["--metrics", "127.0.0.1:0",
                     "--mqtt", f"mqtt://127.0.0.1:{mqtt_port}", "--mqtt-group", "fleet", "--mqtt-node", f"station-{k}"]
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
    return p99, figures, (began, time.time())


def event_ms(text):
    """RFC 3339 UTC to the millisecond, as the events file writes it, in Unix ms."""
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return round(t.timestamp() * 1000)


def percentile(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def broker_figures(records, directory, name, on, span):
    """The subscriber's records of one phase: messages and bytes by type in
    the steady window (after the last station's births, before the first
    NDEATH of the stop), the broker's $SYS rates over it, the size of one
    station's births, and the latency from each event to the message that
    carries it."""
    lo, hi = span[0] * 1000, span[1] * 1000
    mine = [r for r in records if lo <= r["t"] <= hi]
    sp = [r for r in mine if "topic" in r]
    first_birth, first_death, births = {}, {}, collections.defaultdict(int)
    born = set()  # (node, device) whose first DBIRTH is counted
    by_topic = collections.defaultdict(list)
    states = collections.defaultdict(list)
    for r in sp:
        parts = r["topic"].split("/")
        kind, node = parts[2], parts[3]
        by_topic[r["topic"]].append(r["t"])
        if kind == "NBIRTH" and node not in first_birth:
            first_birth[node] = r["t"]
            births[node] += r["bytes"]
        elif kind == "DBIRTH" and node in first_birth and node not in first_death and (node, parts[4]) not in born:
            # A session's births: the NBIRTH and every device's first DBIRTH
            # (one that returns is born again, not counted twice).
            born.add((node, parts[4]))
            births[node] += r["bytes"]
        elif kind == "NDEATH" and node not in first_death:
            first_death[node] = r["t"]
        if "state" in r:
            states[node].append((r["t"], r["state"]))
    if len(first_birth) < len(on):
        sys.exit(f"fleet: {name}: {len(first_birth)} of {len(on)} stations were born at the broker")
    w0 = max(first_birth.values()) + 1000
    w1 = min(first_death.values()) - 500 if first_death else hi
    if w1 - w0 < 2000:
        sys.exit(f"fleet: {name}: the steady window is {w1 - w0} ms; give the phase more seconds")
    window = (w1 - w0) / 1000
    count, size = collections.Counter(), collections.Counter()
    for r in sp:
        if w0 <= r["t"] <= w1:
            kind = r["topic"].split("/")[2]
            count[kind] += 1
            size[kind] += r["bytes"]
    sysv = {}
    for what in ("messages", "bytes"):
        pts = [(r["t"], r["value"]) for r in mine if r.get("sys") == what and w0 <= r["t"] <= w1]
        sysv[what] = (pts[-1][1] - pts[0][1]) / ((pts[-1][0] - pts[0][0]) / 1000) if len(pts) >= 2 else float("nan")
    latency = collections.defaultdict(list)
    unmatched = []  # how long each state lasted that no message carried
    for k in on:
        node = f"station-{k}"
        with open(os.path.join(directory, f"events-{name}-{k:04d}.jsonl")) as f:
            events = [json.loads(line) for line in f if line.strip()]
        # The message for an event is the first one after it, and before the
        # next event of the same subject (a later change has its own).
        following = {}
        for e in reversed(events):
            e["next"] = following.get(e["subject"], float("inf"))
            following[e["subject"]] = event_ms(e["time"])
        for e in events:
            et = event_ms(e["time"])
            if et < first_birth[node]:
                continue  # before the births: they carry it
            if e["kind"] == "node" and ("left the bus" in e["text"] or "returned to the bus" in e["text"]):
                what = "DDEATH" if "left" in e["text"] else "DBIRTH"
                times = by_topic.get(f"spBv1.0/fleet/{what}/{node}/{e['subject'].replace(' ', '-')}", [])
            elif e["kind"] == "link" and e["text"].split(":")[0] in ("link up", "link degraded", "link down"):
                what = "NDATA"
                word = e["text"].split(":")[0].split()[1]
                times = [t for t, v in states[node] if v == word]
            else:
                continue
            got = [t for t in times if et - 1 <= t < min(e["next"], et + 10000)]
            if got:
                latency[what].append(got[0] - et)
            else:
                unmatched.append(e["next"] - et)
    return {"window": window, "count": count, "size": size, "stations": len(on), "sys": sysv,
            "births": statistics.mean(births.values()), "latency": latency, "unmatched": unmatched}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    link, station = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    full = sys.argv[5] if len(sys.argv) > 5 else None
    full_n = int(sys.argv[6]) if len(sys.argv) > 6 else 10
    directory = tempfile.mkdtemp(prefix="vexa-fleet-")
    rng = random.Random(22)
    with open(station) as f:
        base = f.read()
    stations = [station_file(directory, base, k, rng) for k in range(n)]
    full_stations = []
    if full:
        with open(full) as f:
            full_base = f.read()
        full_dir = os.path.join(directory, "full")
        os.mkdir(full_dir)
        full_stations = [station_file(full_dir, full_base, k, rng) for k in range(full_n)]
    targets = os.path.join(directory, "targets.json")
    with open(targets, "w") as f:
        f.write("[]")
    node_path = os.environ.get("FLEET_NODE_PATH") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(link))), "npm", "sparkplug", "node_modules")
    if not os.path.isdir(os.path.join(node_path, "sparkplug-payload")):
        sys.exit(f"fleet: no sparkplug-payload in {node_path} (scripts/install-npm-deps.sh BUILD_DIR)")
    load_before = os.getloadavg()[0]
    prom, port = start_prometheus(directory, targets)
    broker, mqtt_port = start_mosquitto(directory)
    received = os.path.join(directory, "subscriber.jsonl")
    subscriber = start_subscriber(node_path, mqtt_port, received)
    print(f"fleet: {n} stations in {directory}", flush=True)
    try:
        even = {k for k in range(n) if k % 2 == 0}
        odd = set(range(n)) - even
        p99a, fa, span_a = phase(link, stations, directory, even, seconds, targets, port, mqtt_port, "a")
        p99b, fb, span_b = phase(link, stations, directory, odd, seconds, targets, port, mqtt_port, "b")
        if full_stations:
            _, ff, span_f = phase(link, full_stations, full_dir, set(range(full_n)), seconds, targets, port,
                                  mqtt_port, "f")
    finally:
        stop(subscriber)
        stop(broker)
        stop(prom)
    load_after = os.getloadavg()[0]
    with open(received) as f:
        records = [json.loads(line) for line in f if line.strip()]
    ma = broker_figures(records, directory, "a", even, span_a)
    mb = broker_figures(records, directory, "b", odd, span_b)
    scrapes = [("phase 1 (even on)", fa), ("phase 2 (odd on)", fb)]
    brokers = [("phase 1 (even on)", ma), ("phase 2 (odd on)", mb)]
    if full_stations:
        name = f"full station ({os.path.basename(full)}, {full_n} on)"
        scrapes.append((name, ff))
        brokers.append((name, broker_figures(records, full_dir, "f", set(range(full_n)), span_f)))
    ratios = []
    on_p99, off_p99 = [], []
    for k in range(n):
        on, off = (p99a[k], p99b[k]) if k in even else (p99b[k], p99a[k])
        on_p99.append(on)
        off_p99.append(off)
        ratios.append(on / off)
    print(f"fleet: {n} stations, {seconds:g} s a phase, half of them scraped every second by one Prometheus "
          f"and publishing Sparkplug B to one mosquitto; {os.cpu_count()} cores, "
          f"load {load_before:.1f} before, {load_after:.1f} after")
    for name, f in scrapes:
        print(f"  {name}: scrape p50 {f['scrape_p50_ms']:.2f} ms, p99 {f['scrape_p99_ms']:.2f} ms; "
              f"{f['samples']:.0f} samples, {f['bytes'] / 1024:.1f} KiB a scrape; "
              f"up {f['up']:.0f} of {f['scrapes']:.0f} scrapes; "
              f"Prometheus {f['rss_mb']:.0f} MiB RSS, {f['series']:.0f} head series, {f['prom_cpu']:.2f} CPU")
    for name, m in brokers:
        per = m["stations"] * m["window"]
        msgs = sum(m["count"].values())
        data = sum(m["size"].values())
        kinds = ", ".join(f"{k} {m['count'][k] / per:.2f}/s {m['size'][k] / m['count'][k]:.0f} B"
                          for k in sorted(m["count"]))
        print(f"  {name}: broker, {m['window']:.1f} s steady window, {m['stations']} stations: "
              f"{msgs / m['window']:.0f} messages/s, {msgs / per:.2f} a station ({kinds})")
        print(f"    payload {data / per * 3600 / 2**20:.2f} MiB a station-hour; "
              f"$SYS {m['sys']['messages'] / m['stations']:.2f} messages/s and "
              f"{m['sys']['bytes'] / m['stations'] * 3600 / 2**20:.2f} MiB/h received a station (MQTT framing and topics included); "
              f"births {m['births']:.0f} B ({m['births'] / 1024:.1f} KiB) a session, so at most "
              f"{60 * m['births'] / 2**20:.2f} MiB/h more for the refresh of --mqtt-max-interval 60 "
              f"(the run is shorter than the interval)")
        lat = "; ".join(f"{k} n={len(v)} p50 {percentile(v, 0.5):.0f} ms p99 {percentile(v, 0.99):.0f} ms"
                        for k, v in sorted(m["latency"].items()))
        allv = [x for v in m["latency"].values() for x in v]
        print(f"    event to subscriber: all n={len(allv)} p50 {percentile(allv, 0.5):.0f} ms, "
              f"p99 {percentile(allv, 0.99):.0f} ms ({lat})")
        if m["unmatched"]:
            print(f"    {len(m['unmatched'])} events carried by no message: each lasted at most "
                  f"{max(m['unmatched']):.0f} ms before the next of its subject")
    print(f"  cycle p99, median over the stations: telemetry on {statistics.median(on_p99):.3f} ms, "
          f"off {statistics.median(off_p99):.3f} ms")
    print(f"  on/off per station: median {statistics.median(ratios):.4f}, "
          f"p10 {statistics.quantiles(ratios, n=10)[0]:.4f}, p90 {statistics.quantiles(ratios, n=10)[-1]:.4f}")
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
