// A fleet's reconnection after its broker was down: STATIONS edge nodes
// (tests/sparkplug's sparkplug_node, the library with its own backoff,
// probing and spread) on one mosquitto; the broker is stopped for DOWN
// seconds and started again; each node's reconnection is timed from the
// broker's return (its "connected" line, the NBIRTH right behind it).
//
//   SPARKPLUG_NODE=... NODE_PATH=... node bench/fleet_reconnect.js STATIONS DOWN [--check]
//
// Prints the spread (first to last reconnection), the p50, p99 and the
// largest reconnect time, and the largest number in any 100 ms; --check
// also asserts no herd (a spread of at least a second, at most half of them
// in any 100 ms) and everyone back within the probe and the spread (6 s),
// and ends with "1 passed, 0 failed" or the failure (make test runs it
// small; make fleet with 100 stations and 10 s).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { Broker, until, pause } = require('../tests/sparkplug/harness.js');

const stations = Number(process.argv[2] || 100);
const down = Number(process.argv[3] || 10);
const check = process.argv.includes('--check');

function percentile(v, q) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-fleet-reconnect-'));
  const broker = new Broker(dir);
  await broker.start();
  const nodes = [];
  for (let k = 0; k < stations; k++) {
    const proc = spawn(process.env.SPARKPLUG_NODE, ['--url', `mqtt://127.0.0.1:${broker.port}`, '--group', 'Fleet',
      '--node', `station-${k}`, '--backoff', '0:0'], { stdio: ['pipe', 'ignore', 'pipe'] });
    const n = { proc, connected: [] };
    let err = '';
    proc.stderr.on('data', (d) => {
      err += d;
      let i;
      while ((i = err.indexOf('\n')) >= 0) {
        if (err.slice(0, i).includes(': connected to ')) n.connected.push(Date.now());
        err = err.slice(i + 1);
      }
    });
    nodes.push(n);
  }
  let failed = null;
  try {
    await until(() => nodes.every((n) => n.connected.length >= 1), 'every station connected', 30000);
    await broker.stop();
    const stopped = Date.now();
    await pause(down * 1000);
    await broker.start();
    const back = Date.now();
    await until(() => nodes.every((n) => n.connected.length >= 2), 'every station back', 60000);
    const times = nodes.map((n) => n.connected[1] - back);
    const sorted = [...times].sort((a, b) => a - b);
    let crowd = 0;
    for (let i = 0, j = 0; i < sorted.length; i++) {
      while (sorted[i] - sorted[j] > 100) j++;
      crowd = Math.max(crowd, i - j + 1);
    }
    const spread = sorted[sorted.length - 1] - sorted[0];
    console.log(`reconnect: ${stations} stations, broker down ${((back - stopped) / 1000).toFixed(1)} s: ` +
      `spread ${spread} ms, after the broker's return p50 ${percentile(times, 0.5)} ms, ` +
      `p99 ${percentile(times, 0.99)} ms, max ${sorted[sorted.length - 1]} ms; at most ${crowd} in any 100 ms`);
    if (check) {
      if (spread < 1000) throw new Error(`a herd: all back within ${spread} ms`);
      if (crowd > Math.max(2, stations / 2)) throw new Error(`a herd: ${crowd} of ${stations} in 100 ms`);
      if (sorted[sorted.length - 1] > 6000) throw new Error(`one back only after ${sorted[sorted.length - 1]} ms`);
    }
  } catch (e) {
    failed = e;
  }
  for (const n of nodes) n.proc.stdin.write('quit\n');
  await until(() => nodes.every((n) => n.proc.exitCode !== null), 'the stations to quit', 20000).catch(() => {
    for (const n of nodes) if (n.proc.exitCode === null) n.proc.kill('SIGKILL');
  });
  await broker.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  if (failed) {
    console.log(`fleet_reconnect: FAILED: ${failed.message}`);
    if (check) console.log('0 passed, 1 failed');
    process.exit(1);
  }
  if (check) console.log('1 passed, 0 failed');
}

main();
