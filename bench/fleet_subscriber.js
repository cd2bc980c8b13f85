// The fleet bench's subscriber: one MQTT client on spBv1.0/# that decodes
// every Sparkplug B payload with the reference codec (npm sparkplug-payload,
// installed into <build>/npm/sparkplug by scripts/install-npm-deps.sh) and
// writes one JSON line per message to OUT:
//
//   {"t": receive time (Unix ms), "topic": ..., "bytes": payload bytes,
//    "state": the node's Link/State in an NDATA, when it carries a current one}
//
// It also follows the broker's $SYS counters of messages and bytes received
// ($SYS/broker/publish/messages/received, $SYS/broker/bytes/received) and writes
// them as {"t": ..., "sys": "messages"|"bytes", "value": n}.
//
//   node bench/fleet_subscriber.js mqtt://127.0.0.1:PORT OUT
//
// Prints "subscribed" on standard output once both subscriptions are
// granted; SIGTERM writes what is pending and ends it with status 0.
'use strict';

const fs = require('node:fs');
const mqtt = require('mqtt');
// Data messages leave the datatype to the birth (Sparkplug 3.0): decoded as
// a host does, with the births' types.
const decode = require('../tests/sparkplug/harness.js').birthTypedDecoder();

const [url, outFile] = process.argv.slice(2);
if (!url || !outFile) {
  process.stderr.write('usage: fleet_subscriber.js mqtt://HOST:PORT OUT\n');
  process.exit(2);
}

const out = fs.createWriteStream(outFile);
const num = (v) => (v !== null && typeof v === 'object' && typeof v.toNumber === 'function' ? v.toNumber() : v);
const stateAlias = new Map(); // "group/node" -> alias of Link/State, from its NBIRTH
let undecoded = 0;

const client = mqtt.connect(url, { clientId: `fleet-bench-${process.pid}`, reconnectPeriod: 100 });
client.on('connect', () => {
  client.subscribe(['spBv1.0/#', '$SYS/broker/publish/messages/received', '$SYS/broker/bytes/received'],
    { qos: 0 }, (err) => {
      if (err) {
        process.stderr.write(`fleet_subscriber: subscribe: ${err.message}\n`);
        process.exit(1);
      }
      process.stdout.write('subscribed\n');
    });
});
client.on('error', (err) => process.stderr.write(`fleet_subscriber: ${err.message}\n`));

client.on('message', (topic, buf) => {
  const t = Date.now();
  if (topic.startsWith('$SYS/')) {
    const sys = topic.endsWith('/messages/received') ? 'messages' : 'bytes';
    out.write(JSON.stringify({ t, sys, value: Number(buf.toString()) }) + '\n');
    return;
  }
  const parts = topic.split('/');
  const rec = { t, topic, bytes: buf.length };
  if (parts[1] !== 'STATE') {
    let p;
    try {
      p = decode(topic, buf).p;
    } catch (e) {
      undecoded += 1;
      rec.undecoded = true;
      out.write(JSON.stringify(rec) + '\n');
      return;
    }
    const key = `${parts[1]}/${parts[3]}`;
    if (parts[2] === 'NBIRTH') {
      const m = p.metrics.find((x) => x.name === 'Link/State');
      if (m) stateAlias.set(key, num(m.alias));
    } else if (parts[2] === 'NDATA' && stateAlias.has(key)) {
      const alias = stateAlias.get(key);
      const m = p.metrics.find((x) => num(x.alias) === alias && !x.isHistorical);
      if (m) rec.state = m.value;
    }
  }
  out.write(JSON.stringify(rec) + '\n');
});

process.on('SIGTERM', () => {
  if (undecoded) process.stderr.write(`fleet_subscriber: ${undecoded} payloads did not decode\n`);
  client.end(true, {}, () => out.end(() => process.exit(0)));
});
