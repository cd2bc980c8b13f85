// The Sparkplug B edge node (sparkplug_node, the library driven by a script)
// against a real mosquitto broker started here, watched by an MQTT client
// that decodes every payload with the reference codec (npm sparkplug-payload).
//
//   node sparkplug_test.js SCENARIO
//
// SPARKPLUG_NODE names the test program; NODE_PATH holds mqtt and
// sparkplug-payload (scripts/install-npm-deps.sh). Prints "1 passed, 0 failed"
// or the failure, and exits 0 or 1.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { pause, until, num, freePort, Broker, Watcher, metricByName, aliasesOf, assertSeqContinuous, makeTlsMaterial,
  tlsWatcherUnsupported } =
  require('./harness.js');

const NODE_PROGRAM = process.env.SPARKPLUG_NODE;
const GROUP = 'Station';
const NODE = 'VEXA1';
const HOST_ID = 'scada';

// --- the edge node: the test program, scripted line by line ---------------------------

class EdgeNode {
  constructor(args) {
    this.proc = spawn(NODE_PROGRAM, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.answers = [];
    this.lines = [];
    this.stderr = '';
    this.sent = 0;
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    let out = '';
    this.proc.stdout.on('data', (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i);
        out = out.slice(i + 1);
        if (line.startsWith('ok ') || line.startsWith('error ')) this.answers.push(line);
        else this.lines.push(line);
      }
    });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
  }

  async cmd(line) {
    const n = ++this.sent;
    this.proc.stdin.write(line + '\n');
    await until(() => this.answers.length >= n || this.proc.exitCode !== null, `an answer to "${line}"`, 20000);
    const answer = this.answers[n - 1];
    if (answer !== `ok ${line}`) {
      throw new Error(`"${line}" answered "${answer}"; the node said:\n${this.stderr}`);
    }
  }

  async counters() {
    const before = this.lines.filter((l) => l.startsWith('counters ')).length;
    await this.cmd('counters');
    const line = this.lines.filter((l) => l.startsWith('counters '))[before];
    return Object.fromEntries(line.split(' ').slice(1).map((kv) => {
      const [k, v] = kv.split('=');
      return [k, Number(v)];
    }));
  }

  async quit() {
    if (this.proc.exitCode !== null) return this.proc.exitCode;
    this.proc.stdin.write('quit\n');
    return this.exited;
  }

  async kill9() {
    process.kill(this.proc.pid, 'SIGKILL');
    await this.exited;
  }
}

// --- the scenarios -------------------------------------------------------------------

const scenarios = {};

// Births name every metric with its alias, datatype and units; a clean stop
// sends NDEATH with the birth's bdSeq.
scenarios.births = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('set EAU1 0 230.5');
  await n.cmd('set EAU1 4 -5');
  await n.cmd('online EAU1');
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 2');
  // After the births have gone out (set before them, on a slow machine, it
  // would ride in the NBIRTH instead).
  await n.cmd('set node 1 42');
  const nbirth = await w.nth('NBIRTH', 1);
  const eau = await w.nth('DBIRTH', 1, 'EAU1');
  const ccu = await w.nth('DBIRTH', 1, 'CCU1');

  assert.equal(nbirth.seq, 0);
  const node = nbirth.p.metrics.map((m) => [m.name, m.type]);
  assert.deepEqual(node, [['bdSeq', 'Int64'], ['Node Control/Rebirth', 'Boolean'],
    ['Node Control/Last Command Refused', 'String'], ['Node Control/Commands Refused', 'UInt64'],
    ['Node Control/Store Dropped', 'UInt64'],
    ['Node Control/Rebirths Limited', 'UInt64'], ['Station/Mode', 'String'], ['Station/Uptime', 'UInt64']]);
  assert.equal(num(metricByName(nbirth.p, 'bdSeq').value), 0);
  assert.equal(metricByName(nbirth.p, 'Node Control/Rebirth').value, false);
  // Set after the node was born: the change follows in an NDATA, by alias.
  const uptime = num(metricByName(nbirth.p, 'Station/Uptime').alias);
  const ndata = await w.nth('NDATA', 1);
  assert.deepEqual(ndata.p.metrics.map((m) => [num(m.alias), m.name, num(m.value)]), [[uptime, undefined, 42]]);
  // Sparkplug 3.0: a data message's metric carries no datatype (its birth
  // gave it), and Node Control/Rebirth has no alias (a host sends it by name).
  assert.deepEqual(ndata.typed, [false], 'no datatype in NDATA');
  assert.ok(nbirth.typed.every((x) => x) && eau.typed.every((x) => x), 'births type every metric');
  assert.equal(metricByName(nbirth.p, 'Node Control/Rebirth').alias, undefined, 'no alias for the rebirth');
  assert.equal(metricByName(nbirth.p, 'Station/Mode').value, null, 'a metric never set is null');
  assert.deepEqual(metricByName(nbirth.p, 'Station/Uptime').properties, { engUnit: { type: 'String', value: 's' } });

  assert.deepEqual(eau.p.metrics.map((m) => [m.name, m.type, m.properties ? m.properties.engUnit.value : null]), [
    ['Voltage/L1', 'Double', 'V'], ['Frequency', 'Float', 'Hz'], ['Alarm/Overvoltage', 'Boolean', null],
    ['Power/Active', 'Double', 'kW'], ['Status', 'Int16', null]]);
  assert.equal(metricByName(eau.p, 'Voltage/L1').value, 230.5);
  assert.equal(metricByName(eau.p, 'Status').value, -5);
  assert.deepEqual(ccu.p.metrics.map((m) => [m.name, m.type]), [
    ['PCS1/Active Power Setpoint', 'Double'], ['PCS1/State', 'Int32'], ['Counter', 'UInt32']]);

  // Aliases: every metric has one, unique across the node and its devices.
  const all = [...nbirth.p.metrics, ...eau.p.metrics, ...ccu.p.metrics]
    .filter((m) => m.name !== 'Node Control/Rebirth').map((m) => num(m.alias));
  assert.ok(all.every((a) => Number.isInteger(a)));
  assert.equal(new Set(all).size, all.length);
  assertSeqContinuous(w.sparkplug());

  assert.equal(await n.quit(), 0);
  const death = await w.nth('NDEATH', 1);
  assert.equal(death.seq, undefined, 'NDEATH carries no seq');
  assert.deepEqual(death.p.metrics.map((m) => [m.name, m.type, num(m.value)]), [['bdSeq', 'Int64', 0]]);
};

// bdSeq moves on once per CONNECT sent: connects refused while the broker is
// down send none, so the first session is bdSeq 0 and the next one 1.
scenarios.bdseq = async (t) => {
  t.broker = new Broker(t.dir);
  t.broker.port = await freePort();
  const n = t.node();
  await n.cmd('wait failures 3');
  await t.broker.start();
  const w = await t.watcher();
  await n.cmd('wait born');
  const rebirth = (metric) => w.command('NCMD', null, [{ type: 'Boolean', value: true, ...metric }]);
  // Node Control/Rebirth has no alias: one sent by the alias it would have
  // had is no metric of the node's.
  rebirth({ alias: 1 });
  for (const end = Date.now() + 10000; (await n.counters()).refused < 1;) {
    assert.ok(Date.now() < end, 'the command by alias refused');
    await pause(20);
  }
  rebirth({ name: 'Node Control/Rebirth' });
  const first = await w.nth('NBIRTH', 1);
  assert.equal(num(metricByName(first.p, 'bdSeq').value), 0, 'refused TCP connects send no CONNECT');
  assert.equal(metricByName(first.p, 'bdSeq').type, 'Int64');
  await t.broker.stop();
  await n.cmd('wait disconnected');
  await t.broker.start();
  await until(() => w.subscriptions >= 2, 'the watcher back');
  await n.cmd('wait sent nbirth 2');
  const seen = w.of('NBIRTH').length;
  rebirth({ name: 'Node Control/Rebirth' });
  const second = await w.nth('NBIRTH', seen + 1);
  assert.equal(num(metricByName(second.p, 'bdSeq').value), 1, 'one CONNECT sent since');
  const c = await n.counters();
  assert.equal(c.bdseq, 1);
  assert.ok(c.failures >= 4, `${c.failures} failures`);
};

// kill -9: the broker publishes the will, an NDEATH with the bdSeq of the
// NBIRTH it ends.
scenarios.will = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('wait born');
  const nbirth = await w.nth('NBIRTH', 1);
  await n.kill9();
  const death = await w.nth('NDEATH', 1);
  assert.equal(num(metricByName(death.p, 'bdSeq').value), num(metricByName(nbirth.p, 'bdSeq').value));
};

// Data messages carry changes beyond the deadband only, by alias.
scenarios.report_by_exception = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('set EAU1 0 230.0');
  await n.cmd('set EAU1 1 50.0');
  await n.cmd('set EAU1 3 100.0');
  await n.cmd('online EAU1');
  await n.cmd('wait sent dbirth 1');
  const birth = await w.nth('DBIRTH', 1, 'EAU1');
  const names = aliasesOf(birth);
  // Within the deadbands (0.5 V absolute, 1 % of the power): nothing.
  await n.cmd('set EAU1 0 230.4');
  await n.cmd('set EAU1 3 100.9');
  await n.cmd('set EAU1 1 50.005');
  // Beyond: the frequency alone (0.01 Hz).
  await n.cmd('set EAU1 1 50.02');
  const first = await w.nth('DDATA', 1, 'EAU1');
  // The voltage 0.6 V from the last reported 230.0, not from 230.4.
  await n.cmd('set EAU1 0 230.6');
  const second = await w.nth('DDATA', 2, 'EAU1');
  await n.cmd('set EAU1 3 98.5');
  const third = await w.nth('DDATA', 3, 'EAU1');
  const summary = (m) => m.p.metrics.map((x) => [names[num(x.alias)], x.name, Math.round(x.value * 1000) / 1000]);
  assert.deepEqual(summary(first), [['Frequency', undefined, 50.02]]);
  assert.deepEqual(summary(second), [['Voltage/L1', undefined, 230.6]]);
  assert.deepEqual(summary(third), [['Power/Active', undefined, 98.5]]);
  assert.equal(w.of('DDATA', 'EAU1').length, 3);
  assertSeqContinuous(w.sparkplug());
};

// With a maximum interval, an unchanged metric is reported again after it.
scenarios.max_interval = async (t) => {
  const w = await t.watcher();
  const n = t.node(['--max-interval', '300']);
  await n.cmd('set EAU1 0 231.0');
  await n.cmd('online EAU1');
  const birth = await w.nth('DBIRTH', 1, 'EAU1');
  const again = await w.nth('DDATA', 1, 'EAU1');
  assert.ok(again.at - birth.at >= 250, `reported again after ${again.at - birth.at} ms`);
  const names = aliasesOf(birth);
  const voltage = again.p.metrics.find((m) => names[num(m.alias)] === 'Voltage/L1');
  assert.equal(voltage.value, 231.0);
  assert.equal(again.p.metrics.length, birth.p.metrics.length, 'every metric is due');
};

// 300 data messages: seq runs 0..255 and wraps to 0, without a gap.
scenarios.seq_wrap = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 1');
  await n.cmd('burst CCU1 2 300');
  await w.nth('DDATA', 300, 'CCU1');
  const data = w.of('DDATA', 'CCU1');
  assert.deepEqual(data.map((m) => num(m.p.metrics[0].value)), Array.from({ length: 300 }, (_, i) => i + 1));
  const seqs = w.sparkplug().map((m) => m.seq);
  assert.ok(seqs.includes(255) && seqs.lastIndexOf(0) > seqs.indexOf(255), 'seq wrapped');
  assertSeqContinuous(w.sparkplug());
};

// NCMD Node Control/Rebirth: every birth again, seq from 0, the same bdSeq.
// Commands are off by default: a write is refused, the rebirth is not.
scenarios.rebirth = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('online EAU1');
  await n.cmd('wait sent dbirth 1');
  const first = await w.nth('NBIRTH', 1);
  await n.cmd('set EAU1 0 235.0');
  await w.nth('DDATA', 1, 'EAU1');
  w.command('NCMD', null, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
  const again = await w.nth('NBIRTH', 2);
  const dbirth = await w.nth('DBIRTH', 2, 'EAU1');
  assert.equal(again.seq, 0);
  assert.equal(dbirth.seq, 1);
  assert.equal(num(metricByName(again.p, 'bdSeq').value), num(metricByName(first.p, 'bdSeq').value));
  assert.equal(metricByName(dbirth.p, 'Voltage/L1').value, 235.0);
  w.command('DCMD', 'CCU1', [{ name: 'PCS1/Active Power Setpoint', type: 'Double', value: 50 }]);
  const refusal = await until(() => refusalsOf(w, again).find((r) => r.includes('Setpoint')), 'the refusal');
  assert.equal(refusal, 'CCU1 PCS1/Active Power Setpoint: commands are off');
  const c = await n.counters();
  assert.equal(c.rebirths, 1);
  assert.equal(c.refused, 1);
  assert.equal(c.nbirth, 2);
  assertSeqContinuous(w.sparkplug());
};

// 2,000 rebirth NCMDs in about a second: births at most one a second (one
// at once, the rest folded into one when the second is over), the
// others counted on Node Control/Rebirths Limited; commands off as they are
// by default (the rebirth is honoured either way).
scenarios.rebirth_flood = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('online EAU1');
  await n.cmd('wait sent dbirth 1');
  const first = await w.nth('NBIRTH', 1);
  const start = Date.now();
  for (let k = 0; k < 100; k++) {
    for (let j = 0; j < 20; j++) w.command('NCMD', null, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
    await pause(10);
  }
  const floodMs = Date.now() - start;
  // Every command through (or dropped by the broker): the node's counts settle.
  let last = -1;
  await until(() => {
    const seen = w.of('NBIRTH').length;
    const quiet = seen === last && Date.now() - Math.max(...w.of('NBIRTH').map((m) => m.at)) > 1500;
    last = seen;
    return quiet;
  }, 'the births to settle', 20000);
  const births = w.of('NBIRTH').length - 1;
  const c = await n.counters();
  assert.ok(births >= 1, 'the rebirth honoured');
  assert.ok(births <= 2 + Math.ceil(floodMs / 1000), `${births} births for 2,000 rebirths in ${floodMs} ms`);
  console.log(`rebirth_flood: ${births} births for 2,000 rebirths in ${floodMs} ms, ${c.limited} limited`);
  assert.equal(c.nbirth - 1, births);
  assert.equal(c.rebirths, births);
  assert.ok(c.limited >= 1000, `${c.limited} rebirths limited`);
  const alias = num(metricByName(first.p, 'Node Control/Rebirths Limited').alias);
  const told = w.of('NBIRTH').concat(w.of('NDATA')).flatMap((m) => m.p.metrics)
    .filter((x) => num(x.alias) === alias).map((x) => num(x.value));
  assert.ok(Math.max(...told) > 0, 'the count on the node\'s metrics');
  assertSeqContinuous(w.sparkplug());
};

// The texts of Node Control/Last Command Refused in the NDATA messages.
function refusalsOf(w, nbirth) {
  const alias = num(metricByName(nbirth.p, 'Node Control/Last Command Refused').alias);
  return w.of('NDATA').flatMap((m) => m.p.metrics.filter((x) => num(x.alias) === alias).map((x) => x.value));
}

// A device that leaves gets its DDEATH, and its DBIRTH with the current
// values when it returns.
scenarios.device_leaves = async (t) => {
  const w = await t.watcher();
  const n = t.node();
  await n.cmd('online EAU1');
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 2');
  await n.cmd('offline EAU1');
  const death = await w.nth('DDEATH', 1, 'EAU1');
  assert.equal(death.p.metrics ? death.p.metrics.length : 0, 0);
  await n.cmd('set EAU1 0 240.0');
  await n.cmd('set CCU1 0 10.0');
  await w.nth('DDATA', 1, 'CCU1');
  assert.equal(w.of('DDATA', 'EAU1').length, 0, 'no DDATA for a device that left');
  await n.cmd('online EAU1');
  const back = await w.nth('DBIRTH', 2, 'EAU1');
  assert.equal(metricByName(back.p, 'Voltage/L1').value, 240.0);
  assert.equal(w.of('DDEATH', 'CCU1').length, 0);
  assertSeqContinuous(w.sparkplug());
};

// The broker goes away: alarm, event and state changes are stored, and sent
// after the reconnection, oldest first, marked historical; the measurement
// goes out in the birth only.
scenarios.backlog = async (t) => {
  const w = await t.watcher({ primary: true });
  const n = t.node(['--host', HOST_ID]);
  await n.cmd('online EAU1');
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 2');
  await t.broker.stop();
  await n.cmd('wait disconnected');
  await n.cmd('set EAU1 2 true');
  await n.cmd('set EAU1 2 false');
  await n.cmd('set node 0 s:maintenance');
  await n.cmd('set CCU1 1 3');
  await n.cmd('set EAU1 0 228.0');
  await t.broker.start();
  const nbirth = await w.nth('NBIRTH', 2);
  await until(() => w.of('DDATA', 'CCU1').length >= 1, 'the stored CCU1 record');
  const after = w.sparkplug().slice(w.sparkplug().indexOf(nbirth));
  assert.deepEqual(after.slice(0, 3).map((m) => m.kind).sort(), ['DBIRTH', 'DBIRTH', 'NBIRTH']);
  const eauBirth = after.find((m) => m.kind === 'DBIRTH' && m.device === 'EAU1');
  assert.equal(metricByName(eauBirth.p, 'Voltage/L1').value, 228.0);
  const names = { ...aliasesOf(nbirth), ...aliasesOf(eauBirth),
    ...aliasesOf(after.find((m) => m.kind === 'DBIRTH' && m.device === 'CCU1')) };
  const records = after.slice(3).flatMap((m) => m.p.metrics.map((x) => ({
    where: m.device || 'node', name: names[num(x.alias)], value: num(x.value), historical: x.isHistorical,
    timestamp: num(x.timestamp),
  })));
  assert.deepEqual(records.map((r) => [r.where, r.name, r.value, r.historical]), [
    ['EAU1', 'Alarm/Overvoltage', true, true], ['EAU1', 'Alarm/Overvoltage', false, true],
    ['node', 'Station/Mode', 'maintenance', true], ['CCU1', 'PCS1/State', 3, true]]);
  const stamps = records.map((r) => r.timestamp);
  assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'oldest first');
  const c = await n.counters();
  assert.equal(c.stored, 4);
  assert.equal(c.historical, 4);
  assert.equal(c.dropped, 0);
  assert.ok(c.connects >= 2);
  assertSeqContinuous(after);
};

// A store too small: what did not fit is counted, in the counters and in
// the node's Node Control/Store Dropped metric.
scenarios.store_full = async (t) => {
  const w = await t.watcher({ primary: true });
  const n = t.node(['--host', HOST_ID, '--store', '2']);
  await n.cmd('online EAU1');
  await n.cmd('wait sent dbirth 1');
  w.setState(false);
  await n.cmd('wait host-offline');
  for (const v of ['true', 'false', 'true', 'false', 'true']) await n.cmd(`set EAU1 2 ${v}`);
  w.setState(true);
  const nbirth = await w.nth('NBIRTH', 2);
  const dropped = metricByName(nbirth.p, 'Node Control/Store Dropped');
  assert.equal(num(dropped.value), 3);
  const hist = await w.nth('DDATA', 1, 'EAU1');
  assert.deepEqual(hist.p.metrics.map((m) => [m.value, m.isHistorical]), [[true, true], [false, true]]);
  const c = await n.counters();
  assert.equal(c.dropped, 3);
  assert.equal(c.stored, 2);
  assert.match(n.stderr, /3 records did not fit in the store \(capacity 2\)/);
};

// A device that leaves while the node cannot publish: its records are not
// sent (it has no session; its DDEATH tells) and are no loss of the store's:
// Store Dropped stays 0; the other device's follow, historical.
scenarios.store_absent = async (t) => {
  const w = await t.watcher({ primary: true });
  const n = t.node(['--host', HOST_ID]);
  await n.cmd('online EAU1');
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 2');
  w.setState(false);
  await n.cmd('wait host-offline');
  await n.cmd('set EAU1 2 true');
  await n.cmd('set CCU1 1 5');
  await n.cmd('offline EAU1');
  w.setState(true);
  const nbirth = await w.nth('NBIRTH', 2);
  assert.equal(num(metricByName(nbirth.p, 'Node Control/Store Dropped').value), 0);
  const hist = await w.nth('DDATA', 1, 'CCU1');
  assert.deepEqual(hist.p.metrics.map((m) => [num(m.value), m.isHistorical]), [[5, true]]);
  assert.equal(w.of('DBIRTH', 'EAU1').length, 1, 'EAU1 not born again');
  const c = await n.counters();
  assert.equal(c.dropped, 0);
  assert.equal(c.absent, 1);
};

// The primary host's STATE: nothing is born while it is offline; when it goes
// offline the node says NDEATH and starts a new session, whose NBIRTH (with
// the new bdSeq) waits for the host, and the changes made meanwhile follow
// it, historical.
scenarios.primary_host = async (t) => {
  const w = await t.watcher();
  const n = t.node(['--host', HOST_ID]);
  await n.cmd('online EAU1');
  await n.cmd('wait connected');
  await n.cmd('counters');
  assert.equal(w.of('NBIRTH').length, 0, 'no birth before the primary host is online');
  w.setState(true);
  const first = await w.nth('NBIRTH', 1);
  await w.nth('DBIRTH', 1, 'EAU1');
  w.setState(false);
  const death = await w.nth('NDEATH', 1);
  assert.equal(num(metricByName(death.p, 'bdSeq').value), num(metricByName(first.p, 'bdSeq').value));
  await n.cmd('wait sent ndeath 1');
  await n.cmd('set EAU1 2 true');
  assert.equal(w.of('NBIRTH').length, 1, 'no birth while the primary host is offline');
  w.setState(true);
  const second = await w.nth('NBIRTH', 2);
  assert.equal(num(metricByName(second.p, 'bdSeq').value), (num(metricByName(first.p, 'bdSeq').value) + 1) % 256);
  const hist = await w.nth('DDATA', 1, 'EAU1');
  assert.deepEqual(hist.p.metrics.map((m) => [m.value, m.isHistorical]), [[true, true]]);
  const c = await n.counters();
  assert.equal(c.ndeath, 1);
  assert.equal(c.connects, 2);
};

// Commands refused by the handler, or of a metric that is not writable, are
// reported on Node Control/Last Command Refused and Node Control/Commands Refused.
scenarios.commands_refused = async (t) => {
  const w = await t.watcher();
  const n = t.node(['--commands', 'refuse']);
  await n.cmd('online EAU1');
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 2');
  const nbirth = await w.nth('NBIRTH', 1);
  w.command('DCMD', 'CCU1', [{ name: 'PCS1/Active Power Setpoint', type: 'Double', value: 50 }]);
  await until(() => refusalsOf(w, nbirth).length >= 1, 'the first refusal');
  w.command('DCMD', 'EAU1', [{ name: 'Voltage/L1', type: 'Double', value: 1 }]);
  await until(() => refusalsOf(w, nbirth).length >= 2, 'the second refusal');
  w.command('DCMD', 'CCU1', [{ name: 'PCS1/Active Power Setpoint', type: 'String', value: 'fifty' }]);
  w.command('NCMD', null, [{ name: 'No Such Metric', type: 'Boolean', value: true }]);
  await until(() => refusalsOf(w, nbirth).length >= 4, 'four refusals');
  assert.deepEqual(refusalsOf(w, nbirth), ['CCU1 PCS1/Active Power Setpoint: refused',
    'EAU1 Voltage/L1: not writable', 'CCU1 PCS1/Active Power Setpoint: wrong type of value',
    'VEXA1 No Such Metric: no such metric']);
  assert.ok(n.lines.includes('command 1 0 50 refused'), n.lines.join('\n'));
  const countAlias = num(metricByName(nbirth.p, 'Node Control/Commands Refused').alias);
  const counts = w.of('NDATA').flatMap((m) => m.p.metrics.filter((x) => num(x.alias) === countAlias))
    .map((x) => num(x.value));
  assert.equal(counts[counts.length - 1], 4);
  const c = await n.counters();
  assert.equal(c.refused, 4);
  assert.equal(c.accepted, 0);
};

// An accepted command goes to the handler with its value, found by alias
// alone as a host sends it after the birth.
scenarios.commands_accepted = async (t) => {
  const w = await t.watcher();
  const n = t.node(['--commands', 'accept']);
  await n.cmd('online CCU1');
  await n.cmd('wait sent dbirth 1');
  const birth = await w.nth('DBIRTH', 1, 'CCU1');
  const alias = num(metricByName(birth.p, 'PCS1/Active Power Setpoint').alias);
  w.command('DCMD', 'CCU1', [{ alias, type: 'Double', value: 75.5 }]);
  await until(() => n.lines.includes('command 1 0 75.5 accepted'), 'the command at the handler');
  const c = await n.counters();
  assert.equal(c.accepted, 1);
  assert.equal(c.refused, 0);
  assert.equal(w.of('NDATA').length, 0, 'nothing refused, nothing to report');
};

// mqtts:// with the broker's CA, a user and a password from a file; a wrong
// password is refused by the broker and the node keeps trying.
scenarios.tls_password = async (t) => {
  if (tlsWatcherUnsupported()) return;
  const dir = t.dir;
  makeTlsMaterial(dir);
  await t.startBroker({ tls: true, password: true });
  const url = `mqtts://localhost:${t.broker.port}`;
  const w = await t.watcher({ url, mqttOptions: { ca: fs.readFileSync(path.join(dir, 'ca.crt')),
    username: 'vexa', password: 's3cret pass' } });
  const tlsArgs = ['--url', url, '--ca', path.join(dir, 'ca.crt'), '--user', 'vexa'];

  const bad = t.node([...tlsArgs, '--password-file', path.join(dir, 'bad.pw')], { noUrl: true });
  await until(() => /not authori[sz]ed/i.test(bad.stderr), 'the broker to refuse the wrong password');
  await bad.cmd('wait failures 3'); // and the node tries again, after its backoff
  assert.equal((await bad.counters()).connects, 0);
  await bad.quit();

  const good = t.node([...tlsArgs, '--password-file', path.join(dir, 'good.pw')], { noUrl: true });
  await good.cmd('online EAU1');
  const birth = await w.nth('DBIRTH', 1, 'EAU1');
  assert.equal(birth.p.metrics.length, 5);
  assert.equal(w.of('NBIRTH').length, 1);
  await good.quit();
};

// TLS refusals say which check failed: the certificate's verify result from
// OpenSSL, or OpenSSL's own reason when the far end speaks no TLS.
scenarios.tls_refused = async (t) => {
  makeTlsMaterial(t.dir);
  await t.startBroker({ tls: true });
  const plain = new Broker(path.join(t.dir, 'plain'));
  fs.mkdirSync(plain.dir);
  await plain.start();
  const other = path.join(t.dir, 'other');
  fs.mkdirSync(other);
  makeTlsMaterial(other);
  // By address, not by name: where localhost is ::1 as well, the first try
  // is refused by a broker that listens on IPv4 only, and that refusal, not
  // the handshake's, would be the one told.
  const cases = [
    // [url, extra args, the reason told]
    [`mqtts://127.0.0.1:${t.broker.port}`, ['--ca', path.join(other, 'ca.crt')],
      /TLS: the broker's certificate: (self-signed certificate in certificate chain|unable to get local issuer certificate)/],
    [`mqtts://127.0.0.1:${plain.port}`, ['--ca', path.join(t.dir, 'ca.crt')], /TLS: .*(wrong version number|packet length too long|record layer failure|unexpected eof while reading)/],
  ];
  try {
    for (const [url, args, why] of cases) {
      const n = t.node(['--url', url, ...args], { noUrl: true });
      await n.cmd('wait failures 1');
      assert.match(n.stderr, why, n.stderr);
      assert.doesNotMatch(n.stderr, /A TLS error occurred/);
      await n.quit();
    }
  } finally {
    await plain.stop();
  }
};

// Several brokers, tried in turn: the first does not answer, the node is
// born on the second; that one gone, it goes back to the first.
scenarios.brokers = async (t) => {
  await t.startBroker();
  const first = new Broker(path.join(t.dir, 'first'));
  fs.mkdirSync(first.dir);
  first.port = await freePort();
  const w = await t.watcher();
  const n = t.node(['--url', `mqtt://127.0.0.1:${first.port},mqtt://127.0.0.1:${t.broker.port}`], { noUrl: true });
  await n.cmd('wait born');
  assert.match(n.stderr, new RegExp(`cannot connect to 127\\.0\\.0\\.1:${first.port}`));
  assert.match(n.stderr, new RegExp(`connected to 127\\.0\\.0\\.1:${t.broker.port}`));
  await w.nth('NBIRTH', 1);
  await first.start();
  const w1 = new Watcher(`mqtt://127.0.0.1:${first.port}`, { group: GROUP, node: NODE, hostId: HOST_ID });
  try {
    await until(() => w1.subscriptions > 0, 'the watcher on the first broker');
    await t.broker.stop();
    const again = await w1.nth('NBIRTH', 1);
    assert.equal(num(metricByName(again.p, 'bdSeq').value), 1, 'the next session, on the other broker');
  } finally {
    await w1.close();
    await first.stop();
  }
};

// --- the run -----------------------------------------------------------------------

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario || !NODE_PROGRAM) {
    console.error(`usage: SPARKPLUG_NODE=... node sparkplug_test.js ${Object.keys(scenarios).join('|')}`);
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vexa-sparkplug-${name}-`));
  const nodes = [];
  const watchers = [];
  const t = {
    dir,
    broker: null,
    async startBroker(opts) {
      t.broker = new Broker(dir, opts);
      await t.broker.start();
    },
    async watcher({ primary = false, url = null, mqttOptions = {} } = {}) {
      if (!t.broker) await t.startBroker();
      const w = new Watcher(url || `mqtt://127.0.0.1:${t.broker.port}`,
        { primary, mqttOptions, group: GROUP, node: NODE, hostId: HOST_ID });
      watchers.push(w);
      await until(() => w.subscriptions > 0, 'the watcher to subscribe');
      return w;
    },
    node(args = [], { noUrl = false } = {}) {
      const base = noUrl ? [] : ['--url', `mqtt://127.0.0.1:${t.broker.port}`];
      const n = new EdgeNode([...base, '--group', GROUP, '--node', NODE, ...args]);
      nodes.push(n);
      return n;
    },
  };
  let failed = null;
  try {
    await scenario(t);
  } catch (e) {
    failed = e;
  }
  // Every node still running is asked to quit, so that its clean stop and
  // the sanitizers' exit checks run; one that does not is killed.
  for (const n of nodes) {
    if (n.proc.exitCode !== null || n.proc.signalCode !== null) continue;
    n.proc.stdin.write('quit\n');
    await until(() => n.proc.exitCode !== null, 'the node to quit', 10000).catch(() => {});
    if (n.proc.exitCode === null) {
      await n.kill9();
      failed = failed || new Error('the node did not quit');
    } else if (n.proc.exitCode !== 0) {
      failed = failed || new Error(`the node exited with status ${n.proc.exitCode}`);
    }
  }
  for (const n of nodes) {
    if (/WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:/.test(n.stderr)) {
      failed = failed || new Error('a sanitizer reported on the node');
    }
  }
  for (const w of watchers) await w.close();
  if (t.broker) await t.broker.stop();
  if (failed) {
    console.error(`${name}: FAILED\n${failed.stack}`);
    for (const n of nodes) console.error(`--- node stderr:\n${n.stderr}`);
    if (t.broker) console.error(`--- broker log:\n${t.broker.log()}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`${name}: ok`);
  console.log('1 passed, 0 failed');
}

main();
