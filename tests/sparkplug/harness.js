// What the Sparkplug B tests share: a mosquitto broker of their own on
// loopback, an MQTT watcher that decodes every payload with the reference
// codec (npm sparkplug-payload), TLS material made by openssl, polling with
// a bound, and the checks of seq and aliases.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const Payload = require('sparkplug-payload/lib/sparkplugPayloadProto.js').org.eclipse.tahu.protobuf.Payload;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A host's decoding: Sparkplug 3.0 data messages name a metric by its alias
// alone and leave its datatype to the birth, so the types of each node's and
// device's births are kept (by topic and alias) and given to the reference
// codec for the data messages after them. Returns the decoded payload and,
// for each metric, whether the message itself carried a datatype.
function birthTypedDecoder() {
  const types = new Map(); // "group/node[/device]" -> alias -> datatype
  return (topic, buf) => {
    const parts = topic.split('/');
    const key = [parts[1], parts[3], parts[4]].filter((x) => x !== undefined).join('/');
    const raw = Payload.decode(buf);
    const typed = raw.metrics.map((m) => Object.prototype.hasOwnProperty.call(m, 'datatype'));
    if (parts[2] === 'NBIRTH' || parts[2] === 'DBIRTH') {
      const t = new Map();
      for (const m of raw.metrics) if (m.alias !== undefined && m.alias !== null) t.set(String(m.alias), m.datatype);
      types.set(key, t);
      if (parts[2] === 'NBIRTH') {
        for (const k of [...types.keys()]) if (k.startsWith(key + '/')) types.delete(k);
      }
    } else if (raw.metrics.some((m, i) => !typed[i])) {
      const t = types.get(key) || new Map();
      for (const m of raw.metrics) {
        if (!Object.prototype.hasOwnProperty.call(m, 'datatype') && t.has(String(m.alias))) {
          m.datatype = t.get(String(m.alias));
        }
      }
      return { p: sparkplug.decodePayload(Payload.encode(raw).finish()), typed };
    }
    return { p: sparkplug.decodePayload(buf), typed };
  };
}

// Polls a condition until it holds, at most `ms`.
async function until(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(5);
  }
}

const num = (v) => (v !== null && typeof v === 'object' && typeof v.toNumber === 'function' ? v.toNumber() : v);

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// --- the broker: Debian's mosquitto with a config of its own ------------------------

class Broker {
  constructor(dir, { tls = false, password = false } = {}) {
    this.dir = dir;
    this.tls = tls;
    this.password = password;
    this.proc = null;
  }

  async start(port) {
    this.port = port || this.port || (await freePort());
    const conf = [`listener ${this.port} 127.0.0.1`, 'persistence false'];
    // As root mosquitto would switch to its own user, who cannot read this
    // test's private directory.
    if (process.getuid() === 0) conf.push('user root');
    if (this.password) {
      conf.push('allow_anonymous false', `password_file ${path.join(this.dir, 'passwd')}`);
    } else {
      conf.push('allow_anonymous true');
    }
    if (this.tls) {
      conf.push(`cafile ${path.join(this.dir, 'ca.crt')}`, `certfile ${path.join(this.dir, 'server.crt')}`,
        `keyfile ${path.join(this.dir, 'server.key')}`);
    }
    const confFile = path.join(this.dir, 'mosquitto.conf');
    fs.writeFileSync(confFile, conf.join('\n') + '\n');
    const log = fs.openSync(path.join(this.dir, 'mosquitto.log'), 'a');
    this.proc = spawn('mosquitto', ['-c', confFile], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    const proc = this.proc;
    for (const end = Date.now() + 10000; ;) {
      if (proc.exitCode !== null) throw new Error(`mosquitto exited: ${this.log()}`);
      if (await canConnect(this.port)) break;
      if (Date.now() > end) throw new Error(`mosquitto does not listen: ${this.log()}`);
      await pause(10);
    }
  }

  log() {
    return fs.readFileSync(path.join(this.dir, 'mosquitto.log'), 'utf8');
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      process.kill(this.proc.pid, 'SIGTERM');
      await this.exited;
    }
    this.proc = null;
  }
}

// --- the watcher: an MQTT client decoding with the reference codec --------------------
//
// With primary: true it is also the primary host application: its will is
// STATE offline, and it says online (retained) once subscribed.

class Watcher {
  constructor(url, { primary = false, mqttOptions = {}, group = 'Station', node = 'VEXA1', hostId = 'scada' } = {}) {
    this.messages = [];
    this.group = group;
    this.node = node;
    this.hostId = hostId;
    this.primary = primary;
    this.subscriptions = 0;
    this.decode = birthTypedDecoder();
    const stateTopic = `spBv1.0/STATE/${hostId}`;
    const options = {
      clientId: `watcher-${process.pid}-${Math.random().toString(16).slice(2)}`,
      reconnectPeriod: 50,
      resubscribe: false,
      ...mqttOptions,
    };
    if (primary) {
      options.will = { topic: stateTopic, payload: JSON.stringify({ online: false, timestamp: Date.now() }),
        qos: 1, retain: true };
    }
    this.client = mqtt.connect(url, options);
    this.client.on('connect', () => {
      this.client.subscribe('spBv1.0/#', { qos: 1 }, () => {
        this.subscriptions += 1;
        if (this.primary) this.setState(true);
      });
    });
    this.client.on('message', (topic, buf) => {
      const parts = topic.split('/');
      const m = { topic, kind: parts[2], device: parts[4] || null, at: Date.now() };
      if (parts[1] === 'STATE') {
        m.state = JSON.parse(buf.toString());
      } else {
        ({ p: m.p, typed: m.typed } = this.decode(topic, buf));
        m.seq = m.p.seq === undefined ? undefined : num(m.p.seq);
      }
      this.messages.push(m);
    });
  }

  setState(online) {
    this.client.publish(`spBv1.0/STATE/${this.hostId}`, JSON.stringify({ online, timestamp: Date.now() }),
      { qos: 1, retain: true });
  }

  sparkplug() {
    return this.messages.filter((m) => m.p);
  }

  of(kind, device = null) {
    return this.messages.filter((m) => m.kind === kind && (device === null || m.device === device));
  }

  // The n-th (1-based) message of that kind, waited for.
  async nth(kind, n, device = null, ms = 10000) {
    await until(() => this.of(kind, device).length >= n, `${kind} ${device || ''} #${n}`, ms);
    return this.of(kind, device)[n - 1];
  }

  command(kind, device, metrics) {
    const topic = `spBv1.0/${this.group}/${kind}/${this.node}${device ? '/' + device : ''}`;
    this.client.publish(topic, sparkplug.encodePayload({ timestamp: Date.now(), metrics }), { qos: 0 });
  }

  // A command of payloads written byte by byte (rawPayload), QoS 1: the
  // broker takes it whole before the callback.
  rawCommand(kind, device, metrics) {
    const topic = `spBv1.0/${this.group}/${kind}/${this.node}${device ? '/' + device : ''}`;
    return new Promise((resolve, reject) =>
      this.client.publish(topic, rawPayload(metrics), { qos: 1 }, (e) => (e ? reject(e) : resolve())));
  }

  async close() {
    await new Promise((resolve) => this.client.end(true, {}, resolve));
  }
}

// --- payloads written byte by byte ---------------------------------------------------
//
// What the reference codec cannot send: a UInt64 past 2^53, an Int64 of
// 2^32 + 60, NaN, a string with a NUL inside, a field that contradicts its
// datatype. Each metric: { name, datatype (number), field, value } with field
// one of 'int' (uint32), 'long' (BigInt), 'float', 'double', 'bool', 'string'
// (a Buffer or a string).

function varint(v) {
  let x = BigInt(v);
  const out = [];
  do {
    let b = Number(x & 0x7fn);
    x >>= 7n;
    if (x) b |= 0x80;
    out.push(b);
  } while (x);
  return Buffer.from(out);
}

const tag = (n, wire) => varint((n << 3) | wire);
const lengthDelimited = (n, body) => Buffer.concat([tag(n, 2), varint(body.length), body]);

const VALUE_FIELDS = { int: 10, long: 11, float: 12, double: 13, bool: 14, string: 15 };

function rawMetric({ name, datatype, field, value }) {
  const parts = [];
  if (name !== undefined) parts.push(lengthDelimited(1, Buffer.isBuffer(name) ? name : Buffer.from(name)));
  if (datatype !== undefined) parts.push(tag(4, 0), varint(datatype));
  const n = VALUE_FIELDS[field];
  if (field === 'int' || field === 'long' || field === 'bool') {
    parts.push(tag(n, 0), varint(field === 'bool' ? (value ? 1 : 0) : BigInt.asUintN(64, BigInt(value))));
  } else if (field === 'float') {
    const b = Buffer.alloc(4);
    b.writeFloatLE(value);
    parts.push(tag(n, 5), b);
  } else if (field === 'double') {
    const b = Buffer.alloc(8);
    b.writeDoubleLE(value);
    parts.push(tag(n, 1), b);
  } else if (field === 'string') {
    parts.push(lengthDelimited(n, Buffer.isBuffer(value) ? value : Buffer.from(value)));
  }
  return lengthDelimited(2, Buffer.concat(parts));
}

function rawPayload(metrics) {
  return Buffer.concat([tag(1, 0), varint(Date.now()), ...metrics.map(rawMetric)]);
}

// --- checks shared by the scenarios ------------------------------------------------

const metricByName = (payload, name) => payload.metrics.find((m) => m.name === name);
const aliasesOf = (birth) => Object.fromEntries(birth.p.metrics.map((m) => [num(m.alias), m.name]));

// Every message after NBIRTH carries seq+1 of the one before, 255 wrapping to 0.
function assertSeqContinuous(messages) {
  let seq = null;
  for (const m of messages.filter((x) => ['NBIRTH', 'NDATA', 'DBIRTH', 'DDATA', 'DDEATH'].includes(x.kind))) {
    if (m.kind === 'NBIRTH') {
      assert.equal(m.seq, 0, 'NBIRTH has seq 0');
      seq = 0;
      continue;
    }
    if (seq === null) continue;
    assert.equal(m.seq, (seq + 1) % 256, `seq after ${seq} on ${m.topic}`);
    seq = m.seq;
  }
}

// The test's own subscriber reaches mosquitto over TLS with the Node.js this
// machine has: Debian 12's own Node.js 18 ends that handshake at once (the
// broker logs an unexpected EOF), while Node.js 20 completes it. There the TLS
// scenarios say so and pass without running; the node's own TLS is tested
// wherever the subscriber can follow it.
function tlsWatcherUnsupported() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= 20) return false;
  console.log(`tls_password: skipped: the test's subscriber needs Node.js 20 for TLS, this is ${process.versions.node}`);
  return true;
}

// A CA, a server certificate for localhost / 127.0.0.1 signed by it, and a
// mosquitto password file with user vexa, password "s3cret pass"; the
// password also in good.pw, a wrong one in bad.pw.
function makeTlsMaterial(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=vexa test CA', '-keyout', 'ca.key', '-out', 'ca.crt');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=localhost',
    '-keyout', 'server.key', '-out', 'server.csr');
  fs.writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'san.ext', '-out', 'server.crt');
  execFileSync('mosquitto_passwd', ['-c', '-b', path.join(dir, 'passwd'), 'vexa', 's3cret pass'], { stdio: 'pipe' });
  fs.writeFileSync(path.join(dir, 'good.pw'), 's3cret pass\n', { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'bad.pw'), 'guess\n', { mode: 0o600 });
}

module.exports = { pause, until, num, freePort, birthTypedDecoder, Broker, Watcher, metricByName, aliasesOf, assertSeqContinuous,
  makeTlsMaterial, tlsWatcherUnsupported, sparkplug, rawPayload };
