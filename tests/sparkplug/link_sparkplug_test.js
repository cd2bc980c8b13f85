// vexa-link --mqtt: the simulated station as a Sparkplug B edge node against
// a real mosquitto broker started here, every payload decoded by the
// reference codec (npm sparkplug-payload).
//
//   node link_sparkplug_test.js SCENARIO
//
// VEXA_LINK names the program, FIXTURES the folder of the station files;
// NODE_PATH holds mqtt and sparkplug-payload (scripts/install-npm-deps.sh).
// Prints "1 passed, 0 failed" or the failure, and exits 0 or 1.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { pause, until, num, Broker, Watcher, metricByName, aliasesOf, assertSeqContinuous, makeTlsMaterial,
  tlsWatcherUnsupported, rawPayload } =
  require('./harness.js');

const VEXA_LINK = process.env.VEXA_LINK;
const FIXTURES = process.env.FIXTURES;
const GROUP = 'Fleet';
const NODE = 'station-7';
const HOST_ID = 'scada';

// --- vexa-link, run until stopped ---------------------------------------------------

class Link {
  constructor(station, args) {
    this.proc = spawn(VEXA_LINK, ['--simulate', ...args, path.resolve(FIXTURES, station)], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async stop() {
    if (this.running()) process.kill(this.proc.pid, 'SIGTERM');
    return this.exited;
  }

  async kill9() {
    process.kill(this.proc.pid, 'SIGKILL');
    return this.exited;
  }
}

// --- what the scenarios check -----------------------------------------------------

// name -> [type, engUnit or null] of a birth.
const shape = (birth) => birth.p.metrics.map((m) => [m.name, m.type,
  m.properties && m.properties.engUnit ? m.properties.engUnit.value : null]);

// name -> the configured PCS address a birth's metric carries (pcsAddress), or null.
const pcsAddresses = (birth) => birth.p.metrics.map((m) => [m.name,
  m.properties && m.properties.pcsAddress ? [m.properties.pcsAddress.type, num(m.properties.pcsAddress.value)] : null]);

// The values a metric took in the data messages after a birth, by its alias.
function valuesOf(w, kind, device, birth, name) {
  const alias = num(metricByName(birth.p, name).alias);
  return w.of(kind, device).filter((m) => m.at >= birth.at)
    .flatMap((m) => m.p.metrics.filter((x) => num(x.alias) === alias).map((x) => num(x.value)));
}

// The last value of a metric: its birth's, or the last data message's since.
function lastValue(w, kind, device, birth, name) {
  const v = valuesOf(w, kind, device, birth, name);
  return v.length ? v[v.length - 1] : num(metricByName(birth.p, name).value);
}

const PCS_BITS = ['running', 'charging', 'discharging', 'limited', 'fault', 'disabled'];
const EAU_BITS = ['power_state', 'err_connect', 'self_test', 'a_pt_err', 'b_pt_err', 'c_pt_err', 'di_1', 'di_2'];

function pcsBlock(n) {
  const p = `PCS ${n}/`;
  return [[p + 'State', 'String', null], [p + 'Active Power', 'Int32', 'kW'], [p + 'Reactive Power', 'Int32', 'kvar'],
    [p + 'Active Power Set', 'Int32', 'kW'], [p + 'Reactive Power Set', 'Int32', 'kvar'],
    [p + 'Charge Limit', 'UInt8', '%'], [p + 'Discharge Limit', 'UInt8', '%'], [p + 'Status', 'UInt16', null],
    [p + 'Severity', 'String', null], ...PCS_BITS.map((b) => [`${p}Status/${b}`, 'Boolean', null])];
}

const QUALITY = [['Quality', 'String', null], ['Stale', 'Boolean', null], ['Age', 'Int64', 'ms']];

// --- the scenarios -------------------------------------------------------------------

const scenarios = {};

// Births: every metric with its name, alias, datatype and units, the node id
// and devices from the station file; then, the plant settled and nothing
// changing, no data message at all (report by exception); seq continuous;
// a clean stop's last NDATA says "stopped" before the NDEATH.
scenarios.births = async (t) => {
  const w = await t.watcher();
  const link = t.link('quiet-station.xml', ['--mqtt-max-interval', '0'], { node: false });
  const nbirth = await w.nth('NBIRTH', 1);
  assert.equal(nbirth.topic, 'spBv1.0/Fleet/NBIRTH/quiet-station', 'the node id: the station file\'s name');
  assert.deepEqual(shape(nbirth), [
    ['bdSeq', 'Int64', null], ['Node Control/Rebirth', 'Boolean', null],
    ['Node Control/Last Command Refused', 'String', null], ['Node Control/Commands Refused', 'UInt64', null],
    ['Node Control/Store Dropped', 'UInt64', null],
    ['Node Control/Rebirths Limited', 'UInt64', null],
    ['Link/State', 'String', null], ['Link/State Code', 'UInt8', null], ['Link/Reason', 'String', null],
    ['Link/Cycles', 'UInt64', null], ['Link/Cycle Period p50', 'Double', 'ms'], ['Link/Cycle Period p99', 'Double', 'ms'],
    ['Link/Nodes Listed', 'UInt32', null], ['Link/Nodes Present', 'UInt32', null], ['Link/Nodes Stale', 'UInt32', null],
    ['Alarms/Error', 'UInt32', null], ['Alarms/Warning', 'UInt32', null], ['Alarms/Info', 'UInt32', null],
    ['Alarms/Newest', 'String', null],
    ['Link/Refused/Head', 'UInt64', null], ['Link/Refused/Frame Number', 'UInt64', null],
    ['Link/Refused/Heartbeat', 'UInt64', null], ['Link/Refused/Length', 'UInt64', null],
    ['Link/Refused/CRC', 'UInt64', null], ['Commands/Last Result', 'String', null],
    ['Properties/Version', 'String', null], ['Properties/Commit', 'String', null],
    ['Station/Enable', 'Boolean', null], ['Station/Dispatch Mode', 'String', null],
    ['Station/Active Power Set', 'Int32', 'kW'], ['Station/Reactive Power Set', 'Int32', 'kvar'],
    ['Station/Active Power', 'Int32', 'kW'], ['Station/Reactive Power', 'Int32', 'kvar'],
    ['Station/Available Discharge', 'Int32', 'kW'], ['Station/Available Charge', 'Int32', 'kW']]);
  assert.match(metricByName(nbirth.p, 'Properties/Version').value, /^\d+\.\d+/);
  assert.ok(metricByName(nbirth.p, 'Properties/Commit').value.length > 0);

  const eau = await w.nth('DBIRTH', 1, 'EAU-1');
  assert.deepEqual(shape(eau), [
    ['Voltage/A', 'Double', 'kV'], ['Voltage/B', 'Double', 'kV'], ['Voltage/C', 'Double', 'kV'],
    ['Voltage/Transient', 'Double', 'kV'], ['Frequency', 'Double', 'Hz'], ['Active Power', 'Double', 'kW'],
    ['Reactive Power', 'Double', 'kvar'], ['Status', 'UInt16', null],
    ...EAU_BITS.map((b) => [`Status/${b}`, 'Boolean', null]), ['Severity', 'String', null], ...QUALITY]);
  // CCU 101: PCS 1 and 2 in service, PCS 3 out of service, slot 4 empty.
  const ccu = await w.nth('DBIRTH', 1, 'CCU-101');
  assert.deepEqual(shape(ccu), [...QUALITY, ...pcsBlock(1), ...pcsBlock(2), ['PCS 3/State', 'String', null]]);
  const ccu2 = await w.nth('DBIRTH', 1, 'CCU-102');
  assert.deepEqual(shape(ccu2), [...QUALITY, ...pcsBlock(1), ...pcsBlock(2)]);
  // Each PCS's metrics carry the PCS address the station file configures for
  // the slot (<pcs address="1013">, out of service too); the device's own none.
  const addressed = (block, address) => block.map(([name]) => [name, address === null ? null : ['UInt16', address]]);
  assert.deepEqual(pcsAddresses(ccu), [...addressed(QUALITY, null), ...addressed(pcsBlock(1), 1011),
    ...addressed(pcsBlock(2), 1012), ['PCS 3/State', ['UInt16', 1013]]]);
  assert.deepEqual(pcsAddresses(ccu2), [...addressed(QUALITY, null), ...addressed(pcsBlock(1), 1021),
    ...addressed(pcsBlock(2), 1022)]);
  assert.ok(pcsAddresses(eau).every(([, a]) => a === null) && pcsAddresses(nbirth).every(([, a]) => a === null));
  await w.nth('DBIRTH', 1, 'EAU-2');
  const births = w.of('NBIRTH').concat(w.of('DBIRTH'));
  const aliases = births.flatMap((b) => b.p.metrics.filter((m) => m.name !== 'Node Control/Rebirth')
    .map((m) => num(m.alias)));
  assert.ok(aliases.every((a) => Number.isInteger(a)));
  assert.equal(metricByName(births[0].p, 'Node Control/Rebirth').alias, undefined, 'the rebirth by name only');
  assert.equal(new Set(aliases).size, aliases.length, 'aliases unique across the node and its devices');

  // The link comes up and the plant settles; from then on nothing moves
  // beyond its deadband: no data message for a second and a half.
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Link/State') === 'up', 'the link up');
  await until(() => lastValue(w, 'DDATA', 'EAU-1', eau, 'Quality') === 'fresh', 'EAU-1 fresh');
  let quietSince = null;
  await until(() => {
    const last = Math.max(...w.sparkplug().map((m) => m.at));
    if (Date.now() - last >= 1500) quietSince = last;
    return quietSince !== null;
  }, 'a second and a half without a data message', 20000);
  assert.equal(lastValue(w, 'DDATA', 'CCU-101', ccu, 'PCS 1/State'), 'enabled');
  assert.equal(lastValue(w, 'DDATA', 'CCU-101', ccu, 'PCS 3/State'), 'disabled');
  assert.ok(lastValue(w, 'DDATA', 'EAU-1', eau, 'Frequency') > 45);

  const { code } = await link.stop();
  assert.equal(code, 0, link.stderr);
  const death = await w.nth('NDEATH', 1);
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Link/State'), 'stopped');
  assert.equal(num(metricByName(death.p, 'bdSeq').value), num(metricByName(nbirth.p, 'bdSeq').value));
  assertSeqContinuous(w.sparkplug());
};

// kill -9: the broker sends the will, NDEATH with the bdSeq of the NBIRTH.
scenarios.will = async (t) => {
  const w = await t.watcher();
  const link = t.link('quiet-station.xml');
  const nbirth = await w.nth('NBIRTH', 1);
  await w.nth('DBIRTH', 4);
  await link.kill9();
  const death = await w.nth('NDEATH', 1);
  assert.deepEqual(death.p.metrics.map((m) => [m.name, num(m.value)]),
    [['bdSeq', num(metricByName(nbirth.p, 'bdSeq').value)]]);
  assert.equal(death.seq, undefined);
};

// NCMD Node Control/Rebirth: NBIRTH again (seq 0, the same bdSeq), then a
// DBIRTH for every present device, with their current values.
scenarios.rebirth = async (t) => {
  const w = await t.watcher();
  t.link('quiet-station.xml');
  const first = await w.nth('NBIRTH', 1);
  await w.nth('DBIRTH', 4);
  await until(() => lastValue(w, 'NDATA', null, first, 'Link/State') === 'up', 'the link up');
  w.command('NCMD', null, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
  const again = await w.nth('NBIRTH', 2);
  await w.nth('DBIRTH', 8);
  assert.equal(again.seq, 0);
  assert.equal(num(metricByName(again.p, 'bdSeq').value), num(metricByName(first.p, 'bdSeq').value));
  assert.equal(metricByName(again.p, 'Link/State').value, 'up');
  const after = w.of('DBIRTH').slice(4);
  assert.deepEqual(after.map((m) => m.device).sort(), ['CCU-101', 'CCU-102', 'EAU-1', 'EAU-2']);
  assert.deepEqual(after.map((m) => m.seq).sort((a, b) => a - b), [1, 2, 3, 4]);
  assertSeqContinuous(w.sparkplug());
};

// The scripted station: EAU 2 leaves (DDEATH) and returns (DBIRTH), PCS
// 1022 trips and clears, the data outage takes the link down and back up,
// all on the node's and the devices' metrics; seq continuous throughout.
scenarios.script = async (t) => {
  const w = await t.watcher();
  const link = t.link('script-station.xml');
  const nbirth = await w.nth('NBIRTH', 1);
  const ccu = await w.nth('DBIRTH', 1, 'CCU-102');
  await w.nth('DBIRTH', 1, 'EAU-2');
  const death = await w.nth('DDEATH', 1, 'EAU-2', 20000);
  assert.equal(death.p.metrics ? death.p.metrics.length : 0, 0);
  const back = await w.nth('DBIRTH', 2, 'EAU-2', 20000);
  assert.ok(back.at >= death.at);
  // A DDEATH between the births, and no DDATA for it while it was away.
  assert.equal(w.of('DDATA', 'EAU-2').filter((m) => m.at > death.at && m.at < back.at).length, 0);
  await until(() => valuesOf(w, 'DDATA', 'CCU-102', ccu, 'PCS 2/Status/fault').includes(false), 'PCS 2 cleared',
    20000);
  const states = () => valuesOf(w, 'NDATA', null, nbirth, 'Link/State').filter((s, i, a) => s !== a[i - 1]);
  await until(() => states().indexOf('up', states().indexOf('down')) > 0, 'the link down and up again', 20000);
  // The one stale rule: while the link was down a PCS's measurement went
  // with its last value and the Quality property 500 (stale); once current
  // again, without it (192, good, is what no property means).
  const power = num(metricByName(ccu.p, 'PCS 2/Active Power').alias);
  const qualities = () => w.of('DDATA', 'CCU-102').filter((m) => m.at >= ccu.at)
    .flatMap((m) => m.p.metrics.filter((x) => num(x.alias) === power))
    .map((x) => (x.properties && x.properties.Quality ? num(x.properties.Quality.value) : 192));
  await until(() => {
    const q = qualities();
    const stale = q.indexOf(500);
    return stale >= 0 && q.indexOf(192, stale) > stale;
  }, 'PCS 2/Active Power stale, then good', 20000);
  // The PCS address is the birth's alone: no data message repeats it, the
  // stale ones with their Quality property included.
  assert.equal(num(metricByName(ccu.p, 'PCS 2/Active Power').properties.pcsAddress.value), 1022);
  assert.ok(w.of('DDATA', 'CCU-102').every((m) => m.p.metrics.every((x) => !(x.properties && x.properties.pcsAddress))));
  await link.stop();
  const order = states();
  assert.equal(order[order.length - 1], 'stopped');
  const codes = valuesOf(w, 'NDATA', null, nbirth, 'Link/State Code').filter((v, i, a) => v !== a[i - 1]);
  const names = { up: 1, degraded: 2, down: 3, stopped: 4 };
  assert.deepEqual(codes, order.map((s) => names[s]), 'the state and its number agree');
  const fault = valuesOf(w, 'DDATA', 'CCU-102', ccu, 'PCS 2/Status/fault');
  assert.deepEqual(fault.slice(fault.indexOf(true)), [true, false]);
  const severity = valuesOf(w, 'DDATA', 'CCU-102', ccu, 'PCS 2/Severity');
  assert.deepEqual(severity.slice(severity.indexOf('fault')), ['fault', 'info']);
  const newest = valuesOf(w, 'NDATA', null, nbirth, 'Alarms/Newest');
  assert.ok(newest.some((a) => /^warning node-gone EAU-2 since cycle \d+$/.test(a)), newest.join('\n'));
  assert.ok(newest.some((a) => /^warning pcs-fault CCU-102 PCS 2 since cycle \d+$/.test(a)), newest.join('\n'));
  assert.ok(newest.some((a) => /link-down link/.test(a)), newest.join('\n'));
  assertSeqContinuous(w.sparkplug());
};

// The broker goes away while the script runs the link down: the state
// changes of the node are kept and sent after the reconnection, marked
// historical, oldest first, with the times they happened.
scenarios.backlog = async (t) => {
  // The watcher is the primary host: the births after the broker's return
  // wait for it to be subscribed again (the node may be back first).
  const w = await t.watcher({ primary: true });
  const status = path.join(t.dir, 'status.json');
  t.link('script-station.xml', ['--status', status, '--summary', '0.05', '--mqtt-primary-host', HOST_ID]);
  const nbirth = await w.nth('NBIRTH', 1);
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Link/State') === 'up', 'the link up');
  await t.broker.stop();
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  // Back once the link has been down and up again.
  let seenDown = false;
  await until(() => {
    const d = doc();
    if (d && d.link.state === 'down') seenDown = true;
    return seenDown && d.link.state === 'up';
  }, 'the link down and up again', 30000);
  await t.broker.start();
  const again = await w.nth('NBIRTH', 2, null, 20000);
  assert.notEqual(num(metricByName(again.p, 'bdSeq').value), num(metricByName(nbirth.p, 'bdSeq').value), 'a new session');
  // The node's counters reach the snapshot: the status document has them.
  await until(() => {
    const d = doc();
    return d && d.sparkplug && d.sparkplug.connects >= 2 && d.sparkplug.connectFailures >= 1 && d.sparkplug.sentNbirth >= 2;
  }, "the node's counters in the status document");
  const alias = num(metricByName(nbirth.p, 'Link/State').alias);
  // The backlog may take more than one NDATA: until the outage is among it.
  const historical = () => w.of('NDATA').filter((m) => m.at >= again.at)
    .flatMap((m) => m.p.metrics.filter((x) => x.isHistorical));
  await until(() => historical().some((x) => num(x.alias) === alias && x.value === 'down'),
    'the outage among the historical records', 20000);
  const hist = historical();
  // Up again: historical too, or live, when the snapshot that said so came
  // after the new birth.
  await until(() => lastValue(w, 'NDATA', null, again, 'Link/State') === 'up', 'the link up after the backlog');
  const stamps = hist.map((x) => num(x.timestamp));
  assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'oldest first');
  // What happened while the broker was away is stamped then, before the new
  // birth; a change during the backlog's own sending may follow it in order.
  const downStamps = hist.filter((x) => num(x.alias) === alias && x.value === 'down').map((x) => num(x.timestamp));
  assert.ok(downStamps.length > 0 && downStamps.every((s) => s < again.at), 'the outage stamped when it happened');
  assertSeqContinuous(w.sparkplug().filter((m) => m.at >= again.at));
};

// --mqtt-commands: a set point within the PCS's limits reaches the record
// (the status document's readback) and is answered "applied"; one outside
// them is refused at once, with the reason on the node's metrics.
scenarios.commands = async (t) => {
  const w = await t.watcher();
  const status = path.join(t.dir, 'status.json');
  const l = t.link('quiet-station.xml', ['--mqtt-commands', '--status', status, '--summary', '0.05']);
  const nbirth = await w.nth('NBIRTH', 1);
  const ccu = await w.nth('DBIRTH', 1, 'CCU-101');
  await until(() => lastValue(w, 'DDATA', 'CCU-101', ccu, 'Quality') === 'fresh', 'CCU-101 fresh');
  const result = () => lastValue(w, 'NDATA', null, nbirth, 'Commands/Last Result');

  w.command('DCMD', 'CCU-101', [{ name: 'PCS 1/Active Power Set', type: 'Int32', value: 9999 }]);
  await until(() => /^refused/.test(result()), 'the refusal');
  assert.match(result(), /^refused: CCU-101 PCS 1 active 9999: outside -\d+\.\.\d+$/);
  await until(() => /^CCU-101 PCS 1\/Active Power Set: outside -\d+\.\.\d+$/.test(
    lastValue(w, 'NDATA', null, nbirth, 'Node Control/Last Command Refused')), 'Node Control/Last Command Refused');
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Node Control/Commands Refused'), 1);

  const alias = num(metricByName(ccu.p, 'PCS 2/Reactive Power Set').alias);
  w.command('DCMD', 'CCU-101', [{ name: 'PCS 1/Active Power Set', type: 'Int32', value: 50 },
    { alias, type: 'Int32', value: -20 }]);
  await until(() => /^applied: CCU-101 PCS 2 reactive -20/.test(result()) ||
    (/^applied: CCU-101 PCS 1 active 50/.test(result()) &&
      valuesOf(w, 'DDATA', 'CCU-101', ccu, 'PCS 2/Reactive Power Set').includes(-20)), 'both applied');
  await until(() => valuesOf(w, 'DDATA', 'CCU-101', ccu, 'PCS 1/Active Power Set').includes(50) &&
    valuesOf(w, 'DDATA', 'CCU-101', ccu, 'PCS 2/Reactive Power Set').includes(-20), 'the set points in DDATA');
  // Each applied set point is an event, as every source's is (the events on
  // standard error here).
  await until(() => /Z \d+ info mqtt: command \d+ applied: CCU-101 PCS 1 active 50 after cycle \d+$/m.test(l.stderr) &&
    /Z \d+ info mqtt: command \d+ applied: CCU-101 PCS 2 reactive -20 after cycle \d+$/m.test(l.stderr),
  'the applied events');
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  await until(() => {
    const d = doc();
    if (!d) return false;
    const c = d.ccu.find((x) => x.address === 101);
    return c.pcs[0].raw.readback_active_power_settings === 50 && c.pcs[1].raw.readback_reactive_power_settings === -20;
  }, 'the readback in the status document');
  const c = doc().ccu.find((x) => x.address === 101);
  assert.equal(c.pcs[1].raw.active_power_settings, 0, 'only the field written');
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Node Control/Commands Refused'), 1);

  // The station enable off by an NCMD: every PCS at 0, told back on the node.
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Station/Enable'), true);
  w.command('NCMD', null, [{ name: 'Station/Enable', type: 'Boolean', value: false }]);
  await until(() => /^applied: station enable 0 after cycle \d+$/.test(result()), 'the enable applied');
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Station/Enable') === false, 'Station/Enable false');
  await until(() => {
    const d = doc();
    const x = d && d.ccu.find((y) => y.address === 101);
    return x && d.setPoints.enable === 0 && d.setPoints.lastSource === 'mqtt' &&
      x.pcs[0].raw.active_power_settings === 0 && x.pcs[1].raw.reactive_power_settings === 0;
  }, 'the PCS set points at 0 in the status document');
};

// --control: the control step's node metrics. In local (the station's
// remote/local switch, DI 1, open) a command is refused at once; in remote
// (the switch closed in the plant) a runtime enable is applied and told
// back, and a wave test of a function that is switched off is refused by
// the control step.
scenarios.control = async (t) => {
  const w = await t.watcher();
  const local = t.link('quiet-station.xml', ['--control', '--mqtt-commands']);
  const nb1 = await w.nth('NBIRTH', 1);
  await until(() => lastValue(w, 'NDATA', null, nb1, 'Link/State') === 'up', 'the link up');
  assert.equal(lastValue(w, 'NDATA', null, nb1, 'Control/Remote'), false);
  const result1 = () => lastValue(w, 'NDATA', null, nb1, 'Commands/Last Result');
  w.command('NCMD', null, [{ name: 'Control/FFR Enable', type: 'Boolean', value: false }]);
  await until(() => /^refused/.test(result1()), 'the refusal in local');
  assert.match(result1(), /^refused: ffr enable 0: the station is in local: remote commands are refused$/);
  await local.stop();

  const quiet = fs.readFileSync(path.join(FIXTURES, 'quiet-station.xml'), 'utf8');
  const remote = path.join(t.dir, 'remote-station.xml');
  assert.match(quiet, /ramp="0"\/>/);
  fs.writeFileSync(remote, quiet.replace(/ramp="0"\/>/, 'ramp="0"><di eau="1" input="1" at="0" value="1"/></simulation>'));
  t.link(path.relative(FIXTURES, remote), ['--control', '--mqtt-commands']);
  const nb2 = await w.nth('NBIRTH', 2);
  const result2 = () => lastValue(w, 'NDATA', null, nb2, 'Commands/Last Result');
  await until(() => lastValue(w, 'NDATA', null, nb2, 'Control/Remote') === true, 'remote');
  assert.equal(lastValue(w, 'NDATA', null, nb2, 'Control/Task'), 'none');
  w.command('NCMD', null, [{ name: 'Control/FFR Enable', type: 'Boolean', value: false }]);
  await until(() => /^applied: ffr enable 0/.test(result2()), 'the enable applied');
  await until(() => lastValue(w, 'NDATA', null, nb2, 'Control/FFR Enable') === false, 'Control/FFR Enable false');
  w.command('NCMD', null, [{ name: 'Control/Wave Test', type: 'String', value: 'ffr' }]);
  await until(() => /^refused: wave test ffr/.test(result2()), 'the wave test refused');
  assert.match(result2(), /switched off/);
};

// Every value judged as it arrived, before anything narrows it: each bad
// one refused with its reason (Commands/Last Result, Node Control/Last
// Command Refused, an event) and nothing changed in the status document;
// then a good one, as an UInt64, applied.
const INT32 = 3, INT64 = 4, UINT64 = 8, FLOAT = 9, DOUBLE = 10, BOOLEAN = 11, STRING = 12;

scenarios.bad_values = async (t) => {
  const w = await t.watcher();
  const status = path.join(t.dir, 'status.json');
  const link = t.link('quiet-station.xml', ['--mqtt-commands', '--status', status, '--summary', '0.05']);
  const nbirth = await w.nth('NBIRTH', 1);
  const ccu = await w.nth('DBIRTH', 1, 'CCU-101');
  await until(() => lastValue(w, 'DDATA', 'CCU-101', ccu, 'Quality') === 'fresh', 'CCU-101 fresh');
  const results = () => valuesOf(w, 'NDATA', null, nbirth, 'Commands/Last Result');
  const refusals = () => valuesOf(w, 'NDATA', null, nbirth, 'Node Control/Last Command Refused');
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  const picture = () => {
    const d = doc();
    const c = d && d.ccu.find((x) => x.address === 101);
    return c && { enable: d.setPoints.enable, mode: d.setPoints.mode, p: c.pcs[0].raw.active_power_settings,
      readback: c.pcs[0].raw.readback_active_power_settings };
  };
  await until(() => picture(), 'the status document');
  const before = picture();

  const pcs = 'PCS 1/Active Power Set';
  const cases = [
    ['DCMD', { name: pcs, datatype: INT64, field: 'long', value: 2n ** 32n + 60n },
      'refused: CCU-101 PCS 1 active 4294967356: outside -32768..32767'],
    ['DCMD', { name: pcs, datatype: UINT64, field: 'long', value: 2n ** 64n - 100n },
      'refused: CCU-101 PCS 1 active 18446744073709551516: outside -32768..32767'],
    ['DCMD', { name: pcs, datatype: DOUBLE, field: 'double', value: NaN }, 'refused: CCU-101 PCS 1 active nan: not finite'],
    ['DCMD', { name: pcs, datatype: DOUBLE, field: 'double', value: Infinity },
      'refused: CCU-101 PCS 1 active inf: not finite'],
    ['DCMD', { name: pcs, datatype: FLOAT, field: 'float', value: -Infinity },
      'refused: CCU-101 PCS 1 active -inf: not finite'],
    ['DCMD', { name: pcs, datatype: DOUBLE, field: 'double', value: 1e300 },
      'refused: CCU-101 PCS 1 active 1e+300: outside -32768..32767'],
    ['DCMD', { name: pcs, datatype: BOOLEAN, field: 'bool', value: true },
      'refused: CCU-101 PCS 1 active true: not a number'],
    ['NCMD', { name: 'Station/Enable', datatype: DOUBLE, field: 'double', value: NaN },
      'refused: station enable nan: not finite'],
    ['NCMD', { name: 'Station/Enable', datatype: INT32, field: 'int', value: 2 },
      'refused: station enable 2: neither 0 nor 1'],
    ['NCMD', { name: 'Station/Active Power Set', datatype: INT64, field: 'long', value: 2n ** 32n + 100n },
      'refused: station active 4294967396: outside -2147483648..2147483647'],
    ['NCMD', { name: 'Station/Dispatch Mode', datatype: STRING, field: 'string', value: Buffer.from('station\0x') },
      'refused: station mode "station\\x00x": a NUL inside the string'],
  ];
  for (const [kind, metric, expected] of cases) {
    await w.rawCommand(kind, kind === 'DCMD' ? 'CCU-101' : null, [metric]);
    await until(() => results().includes(expected), expected);
  }
  await until(() => refusals().includes('CCU-101 PCS 1/Active Power Set: not finite'), 'the reason on the node');
  await until(() => refusals().includes('station-7 Station/Dispatch Mode: a NUL inside the string'),
    'the mode refusal on the node');
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Node Control/Commands Refused'), cases.length);
  // Nothing changed: a few snapshots later, the same set points and controls.
  const cycles = () => doc().link.cycles;
  const at = cycles();
  await until(() => cycles() > at + 20, 'twenty cycles more');
  assert.deepEqual(picture(), before);
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Station/Enable'), true);
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Station/Dispatch Mode'), 'per-pcs');
  // Each refusal an event (on standard error without --events), at most 10
  // a second: the rest counted in one, once their second is over.
  const told = () => cases.filter(([, , expected]) =>
    link.stderr.split('\n').some((l) => / warning mqtt: /.test(l) && l.endsWith(expected))).length;
  const notTold = () => link.stderr.split('\n').map((l) => l.match(/ info mqtt: (\d+) more command outcomes not told/))
    .filter((x) => x).reduce((a, x) => a + Number(x[1]), 0);
  await until(() => told() + notTold() === cases.length, 'every refusal an event or counted');
  assert.ok(told() >= 10, `${told()} refusals told`);

  // A good value, as an UInt64: applied exactly.
  await w.rawCommand('DCMD', 'CCU-101', [{ name: pcs, datatype: UINT64, field: 'long', value: 40n }]);
  await until(() => results().some((r) => /^applied: CCU-101 PCS 1 active 40 after cycle \d+$/.test(r)), 'applied');
  await until(() => picture().readback === 40, 'the readback of 40');
  assert.equal(picture().p, 40);
};

// Outside text escaped, per-message lines limited: a metric name that holds
// a line of its own is told escaped; one DCMD of 100,000 bad metrics (half
// of them unknown, half a NaN for a set point) gives some lines and the
// count of the rest, not 100,000 lines.
scenarios.flood = async (t) => {
  const w = await t.watcher();
  const link = t.link('quiet-station.xml', ['--mqtt-commands']);
  const nbirth = await w.nth('NBIRTH', 1);
  const ccu = await w.nth('DBIRTH', 1, 'CCU-101');
  await until(() => lastValue(w, 'DDATA', 'CCU-101', ccu, 'Quality') === 'fresh', 'CCU-101 fresh');
  const forged = 'x\nvexa-link: link down: forged line\x1b[2J\xff';
  await w.rawCommand('DCMD', 'CCU-101', [{ name: Buffer.from(forged, 'latin1'), datatype: INT32, field: 'int', value: 1 }]);
  await until(() => /x\\nvexa-link: link down: forged line\\x1b\[2J\\xff: no such metric/.test(link.stderr),
    'the escaped name');
  assert.ok(!link.stderr.split('\n').some((l) => l.startsWith('vexa-link: link down: forged line')), link.stderr);
  assert.ok(!link.stderr.includes('\x1b'), 'no terminal control passes');

  const metrics = [];
  for (let k = 0; k < 50000; k++) {
    metrics.push({ name: `bad/${k}`, datatype: INT32, field: 'int', value: k });
    metrics.push({ name: 'PCS 1/Active Power Set', datatype: DOUBLE, field: 'double', value: NaN });
  }
  const payloadSize = rawPayload(metrics).length;
  assert.ok(payloadSize > 1500000, `a payload of ${payloadSize} bytes`);
  await w.rawCommand('DCMD', 'CCU-101', metrics);
  const refused = () => num(lastValue(w, 'NDATA', null, nbirth, 'Node Control/Commands Refused'));
  await until(() => refused() >= 100001, 'every metric refused and counted', 30000);
  // The counts of what was not told come once their second is over.
  await until(() => /more command lines not told/.test(link.stderr) && /more command outcomes not told/.test(link.stderr),
    'the counts of the lines not told', 10000);
  await link.stop();
  const lines = link.stderr.split('\n');
  const refusalLines = lines.filter((l) => /command refused: |mqtt: refused: /.test(l)).length;
  assert.ok(refusalLines > 0 && refusalLines <= 200, `${refusalLines} refusal lines`);
  const notTold = (re) => lines.filter((l) => re.test(l))
    .map((l) => Number(l.match(/(\d+) more/)[1])).reduce((a, b) => a + b, 0);
  const linesNotTold = notTold(/sparkplug: \d+ more command lines not told/);
  const outcomesNotTold = notTold(/mqtt: \d+ more command outcomes not told/);
  const toldNode = lines.filter((l) => /sparkplug: command refused: /.test(l)).length;
  const toldOutcomes = lines.filter((l) => /mqtt: refused: /.test(l)).length;
  console.log(`flood: ${payloadSize} bytes, ${toldNode} node lines + ${linesNotTold} not told, ${toldOutcomes} outcome events + ${outcomesNotTold} not told`);
  // Every refusal either told or counted.
  assert.equal(toldNode + linesNotTold, 100001);
  assert.equal(toldOutcomes + outcomesNotTold, 50000);
};

// A Modbus master's write of holding registers from ADDRESS (pymodbus, as
// the gateway's tests drive it), asked again while the gateway answers busy.
function modbusWrite(port, address, values) {
  const script = `
import sys, time
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=${port})
if not c.connect():
    sys.exit("no connection")
deadline = time.monotonic() + 10
while True:
    r = c.write_registers(${address}, [${values.map((v) => v & 0xFFFF).join(', ')}], slave=1)
    if not r.isError():
        break
    if r.exception_code != 6 or time.monotonic() > deadline:
        sys.exit(f"refused: {r}")
    time.sleep(0.01)
c.close()
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, `modbus write of ${address}: ${r.stderr}`);
}

// The station P and Q are each their own: a Modbus master writes the station
// P, a Sparkplug B host the station Q, the master the P again, and the Q
// stays as the host set it (the master's write of P alone sends no Q).
scenarios.station_pq = async (t) => {
  const w = await t.watcher();
  const status = path.join(t.dir, 'status.json');
  const link = t.link('quiet-station.xml', ['--mqtt-commands', '--modbus', '127.0.0.1:0', '--status', status,
    '--summary', '0.05']);
  const nbirth = await w.nth('NBIRTH', 1);
  const ccu = await w.nth('DBIRTH', 1, 'CCU-101');
  await until(() => lastValue(w, 'DDATA', 'CCU-101', ccu, 'Quality') === 'fresh', 'CCU-101 fresh');
  await until(() => /modbus: serving 127\.0\.0\.1:\d+/.test(link.stderr), 'the gateway serving');
  const port = Number(/modbus: serving 127\.0\.0\.1:(\d+)/.exec(link.stderr)[1]);
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  await until(() => { const d = doc(); return d && d.totals && d.totals.availableDischarge >= 2 &&
    d.totals.availableReactive >= 1; }, 'the PCS available');
  const { availableDischarge, availableReactive } = doc().totals;
  const p1 = Math.min(100, availableDischarge);
  const p2 = Math.floor(p1 / 2);
  const q = -Math.min(30, availableReactive);
  const i32 = (v) => [(v >> 16) & 0xFFFF, v & 0xFFFF];
  const setPoints = () => { const d = doc(); return d && d.setPoints; };

  // The kick, the enable, a watchdog of 60 s, the mode station and the station P.
  modbusWrite(port, 0, [1, 1, ...i32(60000), 1, ...i32(p1)]);
  await until(() => { const s = setPoints(); return s && s.mode === 'station' && s.stationActive === p1; },
    'the master\'s station P');
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Station/Dispatch Mode') === 'station', 'the mode on MQTT');

  const result = () => lastValue(w, 'NDATA', null, nbirth, 'Commands/Last Result');
  w.command('NCMD', null, [{ name: 'Station/Reactive Power Set', type: 'Int32', value: q }]);
  await until(() => /^applied: station .*reactive -?\d+ after cycle \d+$/.test(result() || ''),
    'the host\'s station Q applied');
  await until(() => { const s = setPoints(); return s && s.stationReactive === q && s.lastSource === 'mqtt'; },
    'the host\'s station Q');
  assert.equal(setPoints().stationActive, p1, 'the host\'s Q left the master\'s P');

  modbusWrite(port, 5, i32(p2)); // the station P alone
  await until(() => { const s = setPoints(); return s && s.stationActive === p2; }, 'the master\'s second P');
  const s = setPoints();
  assert.equal(s.lastSource, 'modbus master');
  assert.equal(s.stationReactive, q, 'the host\'s Q stays as the host set it');
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Station/Active Power Set') === p2, 'the P on MQTT');
  assert.equal(lastValue(w, 'NDATA', null, nbirth, 'Station/Reactive Power Set'), q);
};

// The session as an output: the broker gone makes it failing (an event, the
// status document's outputs.mqtt), a store too small for the outage loses
// records, the broker back ends the stretch, and what was lost fails the run
// with its line, the same count as the final document's.
scenarios.session = async (t) => {
  // The watcher is the primary host: the node's births after the broker's
  // return wait for it to be subscribed again (the node may be back first).
  const w = await t.watcher({ primary: true });
  const status = path.join(t.dir, 'status.json');
  const l = t.link('script-station.xml', ['--status', status, '--summary', '0.05', '--mqtt-store', '1',
    '--mqtt-primary-host', HOST_ID]);
  const nbirth = await w.nth('NBIRTH', 1);
  await until(() => lastValue(w, 'NDATA', null, nbirth, 'Link/State') === 'up', 'the link up');
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  const mqtt = () => { const d = doc(); return d && d.outputs && d.outputs.mqtt; };
  await until(() => mqtt() && mqtt().state === 'ok', 'the session ok in the status document');
  await t.broker.stop();
  await until(() => mqtt() && mqtt().state === 'failing', 'the session failing', 20000);
  assert.match(mqtt().error, /^127\.0\.0\.1:\d+: /);
  // The script's outage (link down, then up) changes more states than the
  // store holds.
  await until(() => mqtt() && mqtt().lost > 0, 'stored records lost', 30000);
  assert.equal(mqtt().lostUnit, 'records');
  await t.broker.start();
  await w.nth('NBIRTH', 2, null, 20000);
  await until(() => mqtt() && mqtt().state === 'ok', 'the session back', 20000);
  const { code } = await l.stop();
  assert.equal(code, 1, 'records lost fail the run');
  assert.match(l.stderr, /Z \d+ warning output mqtt failing: 127\.0\.0\.1:\d+: .*\(tried again, up to every 30 s\)$/m);
  assert.match(l.stderr, /Z \d+ info output mqtt written again; [1-9]\d* records lost so far$/m);
  const line = l.stderr.match(/^vexa-link: output mqtt: (\d+) records lost, \d+ writes refused; first: /m);
  assert.ok(line, 'the exit line of the loss');
  const final = doc();
  assert.equal(final.final, true);
  assert.equal(final.outputs.mqtt.lost, Number(line[1]), 'the final document and the exit line agree');
};

// The full station, its primary host offline from the start for a while
// (STORE_BOOT_HOLD_S seconds, 4 by default: the scripted events fit in it):
// what happened meanwhile comes after the births as historical records, in
// the order it happened, every event whole and nothing dropped; the start-up
// itself (the first values, the nodes coming up) is in the births alone.
scenarios.store_boot = async (t) => {
  const hold = Number(process.env.STORE_BOOT_HOLD_S || 4);
  const status = path.join(t.dir, 'status.json');
  const station = path.join(t.dir, 'full-station.xml');
  // Every scripted event kind, spread over the hold's cycles (2 ms each).
  const at = (f) => Math.max(2, Math.round(f * hold * 500));
  const events = [
    [at(0.15), 'action="leave" node="2"'], [at(0.25), 'action="pcs-fault" node="102" pcs="1"'],
    [at(0.35), 'action="return" node="2"'], [at(0.45), 'action="pcs-clear" node="102" pcs="1"'],
    [at(0.55), 'action="device-reset"'], [at(0.65), 'action="bus-reset"'],
  ];
  const last = events[events.length - 1][0];
  const sim = `<simulation seed="5" noise="0" bus-reset-cycles="150" device-reset-cycles="100">\n${events.map(([c, a]) => `    <event cycle="${c}" ${a}/>`).join('\n')}\n</simulation>\n`;
  const full = fs.readFileSync(path.join(FIXTURES, '..', '..', '..', 'config', 'full-station.xml'), 'utf8');
  fs.writeFileSync(station, full.replace('</station>', sim + '</station>'));
  const w = await t.watcher({ primary: true });
  w.setState(false);
  t.link(station, ['--mqtt-primary-host', HOST_ID, '--status', status, '--summary', '0.05']);
  const doc = () => { try { return JSON.parse(fs.readFileSync(status, 'utf8')); } catch { return null; } };
  await until(() => { const d = doc(); return d && d.link.cycles > last + 200 && d.link.state === 'up'; },
    'the scripted events', (hold + 30) * 1000);
  assert.equal(w.of('NBIRTH').length, 0, 'no birth while the primary host is offline');
  w.setState(true);
  const nbirth = await w.nth('NBIRTH', 1, null, 20000);
  await until(() => { const d = doc(); return d && d.sparkplug && d.sparkplug.storeQueued === 0 && d.sparkplug.born; },
    'the store sent', 20000);
  await pause(300);
  const births = [nbirth, ...w.of('DBIRTH').filter((m) => m.at >= nbirth.at)];
  const names = {};
  for (const b of births) Object.assign(names, aliasesOf(b));
  const hist = w.sparkplug().filter((m) => m.at >= nbirth.at && (m.kind === 'NDATA' || m.kind === 'DDATA'))
    .flatMap((m) => m.p.metrics.filter((x) => x.isHistorical)
      .map((x) => ({ where: m.device || 'node', name: names[num(x.alias)], value: x.value, t: num(x.timestamp) })));
  const c = doc().sparkplug;
  assert.equal(c.storeDropped, 0, 'nothing dropped');
  assert.equal(num(metricByName(nbirth.p, 'Node Control/Store Dropped').value), 0);
  assert.equal(c.historicalSent, hist.length);
  const stamps = hist.map((h) => h.t);
  assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'in the order it happened');
  const values = (where, name) => hist.filter((h) => h.where === where && h.name === name).map((h) => h.value);
  // leave and return, and the bus reset: EAU-2 gone and back twice; every
  // other node once (the bus reset), and nothing of the start-up.
  assert.deepEqual(values('EAU-2', 'Quality'), ['not-listed', 'fresh', 'not-listed', 'fresh']);
  for (const dev of ['EAU-1', 'EAU-16', 'CCU-101', 'CCU-164']) {
    assert.deepEqual(values(dev, 'Quality'), ['not-listed', 'fresh'], dev);
  }
  // pcs-fault and pcs-clear, whole.
  assert.deepEqual(values('CCU-102', 'PCS 2/Status/fault'), [true, false]);
  // device-reset: every EAU's self test, on and off.
  for (let e = 1; e <= 16; e++) assert.deepEqual(values(`EAU-${e}`, 'Status/self_test'), [true, false], `EAU-${e}`);
  // bus-reset: the link down and up.
  assert.deepEqual(values('node', 'Link/State'), ['down', 'up']);
  const newest = values('node', 'Alarms/Newest');
  const order = [/node-gone EAU-2/, /pcs-fault CCU-102 PCS 2/, /link-down link/]
    .map((re) => newest.findIndex((a) => re.test(a)));
  assert.ok(order.every((k, i) => k >= 0 && (i === 0 || k > order[i - 1])), newest.join('\n'));
  assertSeqContinuous(w.sparkplug().filter((m) => m.at >= nbirth.at));
};

// mqtts:// with the broker's CA, a user and a password from a file.
scenarios.tls_password = async (t) => {
  if (tlsWatcherUnsupported()) return;
  makeTlsMaterial(t.dir);
  await t.startBroker({ tls: true, password: true });
  const url = `mqtts://localhost:${t.broker.port}`;
  const w = await t.watcher({ url, mqttOptions: { ca: fs.readFileSync(path.join(t.dir, 'ca.crt')),
    username: 'vexa', password: 's3cret pass' } });
  t.link('quiet-station.xml', ['--mqtt-ca', path.join(t.dir, 'ca.crt'), '--mqtt-user', 'vexa',
    '--mqtt-password-file', path.join(t.dir, 'good.pw')], { url });
  const nbirth = await w.nth('NBIRTH', 1);
  assert.equal(nbirth.topic, `spBv1.0/${GROUP}/NBIRTH/${NODE}`);
  await w.nth('DBIRTH', 4);
};

// --- the run -----------------------------------------------------------------------

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario || !VEXA_LINK || !FIXTURES) {
    console.error(`usage: VEXA_LINK=... FIXTURES=... node link_sparkplug_test.js ${Object.keys(scenarios).join('|')}`);
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vexa-link-sparkplug-${name}-`));
  const links = [];
  const watchers = [];
  const t = {
    dir,
    broker: null,
    async startBroker(opts) {
      t.broker = new Broker(dir, opts);
      await t.broker.start();
    },
    async watcher({ url = null, mqttOptions = {}, primary = false } = {}) {
      if (!t.broker) await t.startBroker();
      const w = new Watcher(url || `mqtt://127.0.0.1:${t.broker.port}`,
        { mqttOptions, group: GROUP, node: NODE, primary });
      watchers.push(w);
      await until(() => w.subscriptions > 0, 'the watcher to subscribe');
      return w;
    },
    // The node id NODE unless node: false (the station file's name).
    link(station, args = [], { url = null, node = true } = {}) {
      const base = ['--no-test-step', '--mqtt', url || `mqtt://127.0.0.1:${t.broker.port}`, '--mqtt-group', GROUP];
      if (node) base.push('--mqtt-node', NODE);
      const l = new Link(station, [...base, ...args]);
      links.push(l);
      return l;
    },
  };
  let failed = null;
  try {
    await scenario(t);
  } catch (e) {
    failed = e;
  }
  for (const l of links) {
    if (!l.running()) continue;
    const { code } = await l.stop();
    if (code !== 0 && code !== 3) failed = failed || new Error(`vexa-link exited with status ${code}`);
  }
  for (const l of links) {
    if (/WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l.stderr)) {
      failed = failed || new Error('a sanitizer reported on vexa-link');
    }
  }
  for (const w of watchers) await w.close();
  if (t.broker) await t.broker.stop();
  if (failed) {
    console.error(`${name}: FAILED\n${failed.stack}`);
    for (const l of links) console.error(`--- vexa-link stderr:\n${l.stderr}`);
    if (t.broker) console.error(`--- broker log:\n${t.broker.log()}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`${name}: ok`);
  console.log('1 passed, 0 failed');
}

main();
