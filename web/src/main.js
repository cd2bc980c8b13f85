// The commissioning page: the status document polled four times a second
// (/api/status), the events as a live stream (/api/events). Read-only. Every
// value that comes from the station file or the bus is set as text
// (textContent), never parsed as markup.
import { droop, histogram, lines, fmt } from './plot.js';
import { stamp, localClock, zoneText } from './time.js';
import { tracesCsv } from './csv.js';

const POLL_MS = 250;
const SPAN_S = 600; // the time plots' window
const EVENTS_KEPT = 300;
const CHECKS = ['head', 'frameNumber', 'heartbeat', 'length', 'crc'];

const $ = (id) => document.getElementById(id);
const history = []; // {t, p50, p99, rej, p, q, setP, setQ, ages}
let last = null;
let sortKey = 'node';
let sortDir = 1;
let drawn = false;
// The page has lost the station when no status document came for LOST_MS
// (six polls; a fetch that hangs is abandoned after FETCH_MS), or when the
// event stream dropped and did not come back within STREAM_LOST_MS (the
// server asks for a retry after 2 s). Every value on it is then the last one
// received: greyed, and said to be so.
const LOST_MS = 1500;
const FETCH_MS = 2000;
const STREAM_LOST_MS = 10000;
let lastAnswer = 0; // Date.now() when the last status document came
let streamDownSince = 0; // Date.now() when the stream last dropped, 0 while open
let lost = null; // null, or {since, why}

function node(tag, textValue, cls) {
  const e = document.createElement(tag);
  if (textValue !== undefined && textValue !== null) e.textContent = String(textValue);
  if (cls) e.className = cls;
  return e;
}

function ago(ms) {
  const s = Math.max(0, (Date.now() - ms) / 1000);
  return s < 120 ? `${s.toFixed(0)} s` : s < 7200 ? `${(s / 60).toFixed(0)} min` : `${(s / 3600).toFixed(1)} h`;
}

function since(iso) {
  if (!iso) return '';
  const t = Date.parse(iso);
  return `since ${stamp(t)} (${ago(t)} ago)`;
}

// One name per converter: its CCU's address and its slot counted from 1
// ("CCU-102 PCS 2"), the PCS address of the station file beside it. A name
// the status document carries itself wins.
function converterName(ccuAddress, slot) {
  return slot.name || `CCU-${ccuAddress} PCS ${slot.slot + 1}`;
}

function pcsName(doc, a) {
  const c = doc.ccu.find((x) => x.address === a.address);
  const slot = c && c.pcs[a.pcs];
  if (!slot) return `CCU-${a.address} PCS ${a.pcs + 1}`;
  return slot.address !== null ? `${converterName(c.address, slot)} (address ${slot.address})` : converterName(c.address, slot);
}

function alarmText(doc, a) {
  const who = a.subject === 'link' ? 'link' : a.subject === 'pcs' ? pcsName(doc, a) : `${a.subject.toUpperCase()} ${a.address}`;
  const bits = a.bits && a.bits.bits.length ? `: ${a.bits.bits.join(', ')}` : '';
  return `${a.severity} · ${who} ${a.what}${bits}`;
}

const SEVERITY_ORDER = { error: 0, warning: 1, info: 2 };

function drawBanner(doc) {
  const l = doc.link;
  const state = l.state || 'unknown';
  $('banner').className = `banner state-${state}`;
  $('link-state').textContent = state;
  $('link-reason').textContent = l.reason || '';
  $('link-since').textContent = since(l.stateSince);
  $('station-name').textContent = doc.station;
  const ul = $('alarms');
  ul.replaceChildren();
  const alarms = (l.alarms || []).slice().sort((a, b) => SEVERITY_ORDER[a.severity] - SEVERITY_ORDER[b.severity]);
  for (const a of alarms) ul.appendChild(node('li', alarmText(doc, a), `sev-${a.severity}`));
  if (!alarms.length) ul.appendChild(node('li', 'no active alarm'));
}

function statusText(st) {
  return st && st.bits.length ? st.bits.join(' ') : 'none';
}

// One row per EAU and per CCU, in the terms the status document gives.
function rows(doc) {
  const out = [];
  for (const e of doc.eau) {
    const s = e.scaled;
    out.push({
      node: `EAU ${e.address}`, key: 0 * 1e6 + e.address, n: e,
      fault: e.status.severity === 'fault', stale: !!e.stale,
      status: [`${statusText(e.status)}`], set: null,
      p: s.activePowerKw, q: s.reactivePowerKvar,
    });
  }
  for (const c of doc.ccu) {
    let setP = 0, setQ = 0, p = 0, q = 0, fault = false;
    const status = [];
    for (const slot of c.pcs) {
      if (slot.state !== 'enabled') {
        if (slot.state === 'disabled') status.push(`${converterName(c.address, slot)}: disabled`);
        continue;
      }
      setP += slot.scaled.setActivePowerKw; setQ += slot.scaled.setReactivePowerKvar;
      p += slot.scaled.activePowerKw; q += slot.scaled.reactivePowerKvar;
      if (slot.status.severity === 'fault') fault = true;
      status.push(`${converterName(c.address, slot)}: ${statusText(slot.status)}`);
    }
    out.push({ node: `CCU ${c.address}`, key: 1e6 + c.address, n: c, fault, stale: !!c.stale, status, set: [setP, setQ], p, q });
  }
  return out;
}

function quality(n) {
  if (n.quality === undefined) return n.listed ? 'listed' : 'not listed';
  return n.stale ? `stale: ${n.quality}` : n.quality;
}

// What the quality cell says: while the station is lost, the last quality
// received is no longer the node's; it says so.
function qualityShown(n) {
  return lost ? `unknown (last: ${quality(n)})` : quality(n);
}

// The same "Show" choice for a node row and a converter row.
function shownBy(filter, r) {
  return filter === 'all' ? true : filter === 'fault' ? r.fault : filter === 'stale' ? r.stale
    : filter === 'fresh' ? !r.stale && !r.fault : r.fault || r.stale;
}

// A cell with its column's name, which the narrow layout shows before the value.
function cell(label, textValue, cls) {
  const td = node('td', textValue, cls);
  td.dataset.label = label;
  return td;
}

const SORTS = {
  node: (r) => r.key,
  quality: (r) => `${r.fault ? 0 : r.stale ? 1 : 2}${quality(r.n)}`,
  age: (r) => (r.n.ageMs === null || r.n.ageMs === undefined ? Infinity : r.n.ageMs),
  status: (r) => r.status.join(' '),
  set: (r) => (r.set ? r.set[0] : -Infinity),
  measured: (r) => r.p,
};

function drawNodes(doc) {
  const filter = $('node-filter').value;
  const all = rows(doc);
  const shown = all.filter((r) => shownBy(filter, r));
  const f = SORTS[sortKey];
  shown.sort((a, b) => { const x = f(a), y = f(b); return (x < y ? -1 : x > y ? 1 : a.key - b.key) * sortDir; });
  const tbody = $('nodes').tBodies[0];
  tbody.replaceChildren();
  for (const r of shown) {
    const tr = node('tr', undefined, r.fault ? 'row-fault' : r.stale ? 'row-stale' : '');
    tr.dataset.node = r.node;
    const first = cell('Node', undefined, 'name');
    if (r.fault) first.appendChild(node('span', 'FAULT', 'mark'));
    else if (r.stale) first.appendChild(node('span', 'STALE', 'mark'));
    first.appendChild(document.createTextNode(r.node));
    tr.appendChild(first);
    tr.appendChild(cell('Quality', qualityShown(r.n), 'quality'));
    tr.appendChild(cell('Age ms', r.n.ageMs === null || r.n.ageMs === undefined ? 'never' : r.n.ageMs));
    const st = cell('Status', undefined, 'status');
    for (const s of r.status) st.appendChild(node('span', s, 'pcs'));
    tr.appendChild(st);
    tr.appendChild(cell('Set P / Q', r.set ? `${r.set[0]} kW / ${r.set[1]} kvar` : '-'));
    tr.appendChild(cell('Measured P / Q', r.stale ? '-' : `${fmt(r.p)} kW / ${fmt(r.q)} kvar`));
    tbody.appendChild(tr);
  }
  $('node-count').textContent = `${shown.length} of ${all.length}`;
  const sel = $('age-node');
  if (sel.options.length !== all.length) {
    const keep = sel.value;
    sel.replaceChildren();
    for (const r of all) sel.appendChild(node('option', r.node));
    if (keep) sel.value = keep;
  }
}

// One row per converter of the station file (empty slots left out): measured
// P / Q, the set point sent and the one the PCS applied (its readback), and
// its limits (percent of its rated power, in kW with the station's rating).
function drawConverters(doc) {
  const filter = $('node-filter').value;
  const rated = doc.ratings ? doc.ratings.pcsRatedActive : null;
  const limit = (pct) => (rated ? `${fmt(pct)} % (${fmt((pct * rated) / 100)} kW)` : `${fmt(pct)} %`);
  const tbody = $('pcs').tBodies[0];
  tbody.replaceChildren();
  for (const c of doc.ccu) {
    for (const slot of c.pcs) {
      if (slot.state === 'empty') continue;
      const on = slot.state === 'enabled';
      const fault = on && slot.status.severity === 'fault';
      const r = { fault, stale: !!c.stale };
      if (!shownBy(filter, r)) continue;
      const name = converterName(c.address, slot);
      const tr = node('tr', undefined, fault ? 'row-fault' : c.stale ? 'row-stale' : '');
      tr.dataset.pcs = name;
      const first = cell('Converter', undefined, 'name');
      if (fault) first.appendChild(node('span', 'FAULT', 'mark'));
      else if (c.stale) first.appendChild(node('span', 'STALE', 'mark'));
      first.appendChild(document.createTextNode(name));
      first.appendChild(node('span', `address ${slot.address}`, 'attr'));
      tr.appendChild(first);
      tr.appendChild(cell('State', on ? (c.stale || lost ? `in service, CCU ${qualityShown(c)}` : 'in service') : 'out of service', 'state'));
      tr.appendChild(cell('Status', on ? statusText(slot.status) : '-', 'status'));
      const sc = slot.scaled;
      tr.appendChild(cell('Measured P / Q', on && !c.stale ? `${fmt(sc.activePowerKw)} kW / ${fmt(sc.reactivePowerKvar)} kvar` : '-', 'measured'));
      tr.appendChild(cell('Set point sent', on ? `${fmt(sc.setActivePowerKw)} kW / ${fmt(sc.setReactivePowerKvar)} kvar` : '-', 'set'));
      tr.appendChild(cell('Set point applied', on && !c.stale
        ? `${fmt(slot.raw.readback_active_power_settings)} kW / ${fmt(slot.raw.readback_reactive_power_settings)} kvar` : '-', 'applied'));
      tr.appendChild(cell('Limits discharge / charge', on ? `${limit(sc.maxDischargePercent)} / ${limit(sc.maxChargePercent)}` : '-', 'limits'));
      tbody.appendChild(tr);
    }
  }
  const sp = doc.setPoints;
  const t = doc.totals;
  $('dispatch').textContent = sp
    ? `Dispatch ${sp.mode}, enable ${sp.enable}; station set point ${fmt(sp.stationActive)} kW / ${fmt(sp.stationReactive)} kvar`
      + `${sp.limited ? ' (limited: the available PCS cannot take it)' : ''}; last source ${sp.lastSource || 'none'}`
      + (t ? `; ${t.pcsAvailable} of ${t.pcsInService} PCS in service available, discharge ${fmt(t.availableDischarge)} kW,`
        + ` charge ${fmt(t.availableCharge)} kW, reactive ${fmt(t.availableReactive)} kvar` : '')
    : '';
}

function record(doc) {
  const t = Date.parse(doc.time) / 1000;
  const l = doc.link;
  const ages = {};
  let p = 0, q = 0, setP = 0, setQ = 0;
  for (const r of rows(doc)) {
    ages[r.node] = r.n.ageMs === undefined ? null : r.n.ageMs;
    if (r.set) { setP += r.set[0]; setQ += r.set[1]; p += r.p; q += r.q; }
  }
  const rej = l.rates ? l.rates.rejectionsPerSecondByCheck : null;
  // One row a status document: the same document polled again (written
  // less often than polled) adds none.
  if (history.length && history[history.length - 1].t >= t) return;
  history.push({ t, p50: l.periodMs.p50, p99: l.periodMs.p99, rej, p, q, setP, setQ, ages });
  while (history.length && history[0].t < t - SPAN_S) history.shift();
}

function drawPlots(doc) {
  const l = doc.link;
  const h = l.periodHistogram;
  histogram($('plot-histogram'), h.bins, [
    { label: 'floor', ms: h.floorMs, cls: 'm-floor' },
    { label: 'p50', ms: l.periodMs.p50, cls: 'm-p50' },
    { label: 'p99', ms: l.periodMs.p99, cls: 'm-p99' },
  ]);
  const now = history.length ? history[history.length - 1].t : Date.now() / 1000;
  const pts = (f) => history.map((x) => [x.t, f(x)]);
  lines($('plot-period'), [
    { label: 'p50', points: pts((x) => x.p50), cls: 's0' },
    { label: 'p99', points: pts((x) => x.p99), cls: 's1' },
  ], now, SPAN_S, 'ms');
  lines($('plot-refusals'), CHECKS.map((c, i) => ({ label: c, points: pts((x) => (x.rej ? x.rej[c] : null)), cls: `s${i}` })),
    now, SPAN_S, 'refusals / s');
  lines($('plot-power'), [
    { label: 'P kW', points: pts((x) => x.p), cls: 's0' },
    { label: 'P set', points: pts((x) => x.setP), cls: 's0 dashed' },
    { label: 'Q kvar', points: pts((x) => x.q), cls: 's2' },
    { label: 'Q set', points: pts((x) => x.setQ), cls: 's2 dashed' },
  ], now, SPAN_S, 'kW / kvar');
  const who = $('age-node').value;
  lines($('plot-age'), [{ label: who || 'node', points: pts((x) => (who in x.ages ? x.ages[who] : null)), cls: 's4' }],
    now, SPAN_S, 'age ms');
}

// The grid functions (vexa-link --control): the task and each function's
// state, ffr's droop line with the point in force, a wave test live.
function drawGrid(doc) {
  const fixed = (v, n) => (v === null || v === undefined || !Number.isFinite(v) ? '-' : v.toFixed(n));
  const dl = $('grid');
  dl.replaceChildren();
  const c = doc.control;
  const tbody = $('wave').querySelector('tbody');
  tbody.replaceChildren();
  if (!c) {
    dl.appendChild(node('dt', 'control step'));
    dl.appendChild(node('dd', 'not running (no --control)'));
    return;
  }
  const fn = c.functions;
  const facts = [['task', c.task], ['remote / local', c.remote ? 'remote' : 'local'],
    ['ffr', `${fn.ffr.state} · f ${fixed(c.frequencyHz, 3)} Hz · ΔP ${fixed(c.deltaPKw, 0)} kW`],
    ['fvr', `${fn.fvr.state} · U ${fixed(c.voltageV, 0)} V · ΔQ ${fixed(c.deltaQKvar, 0)} kvar`],
    ['fpu', fn.fpu.state],
    ['wave test', c.wave.any ? `${c.wave.function} · ${c.wave.end} · step ${c.wave.steps} of ${c.wave.plannedSteps}` : 'none'],
    ['step', `${fixed(c.step.meanUs, 1)} µs mean · ${fixed(c.step.maxUs, 1)} µs max · ${c.step.overruns} overruns`],
    ['host clock', c.clock.synchronised ? 'synchronised' : 'not synchronised']];
  for (const [k, v] of facts) { dl.appendChild(node('dt', k)); dl.appendChild(node('dd', v)); }
  const ffrWave = c.wave.any && c.wave.function === 'ffr';
  droop($('plot-droop'), c.ffrCurve, [c.frequencyHz, fn.ffr.response],
    ffrWave ? c.wave.step.map((s) => [s.simulated, s.commanded]) : []);
  c.wave.step.forEach((s, i) => {
    const tr = node('tr');
    for (const v of [i + 1, fixed(s.simulated, 3), fixed(s.commanded, 0), fixed(s.measuredActiveKw, 1), fixed(s.measuredReactiveKvar, 1)]) {
      tr.appendChild(node('td', v));
    }
    tbody.appendChild(tr);
  });
}

function drawGateway(doc) {
  const dl = $('gateway');
  dl.replaceChildren();
  const facts = doc.gateway
    ? [['clients', doc.gateway.clients], ['watchdog', doc.gateway.watchdogState],
      ['watchdog seconds left', doc.gateway.watchdogSecondsLeft], ['watchdog lapses', doc.gateway.watchdogLapses],
      ['requests / s', doc.gateway.requestsPerSecond === null ? '-' : fmt(doc.gateway.requestsPerSecond)],
      ['writes accepted / refused', `${doc.gateway.acceptedWrites} / ${doc.gateway.rejectedWrites}`]]
    : [['gateway', 'not running (no --modbus)']];
  for (const [k, v] of facts) { dl.appendChild(node('dt', k)); dl.appendChild(node('dd', v)); }
  $('build').textContent = `${doc.program} ${doc.build.version} (commit ${doc.build.commit}) · cycle ${doc.link.cycles}`;
}

function drawIec104(doc) {
  const dl = $('iec104');
  dl.replaceChildren();
  const c = doc.iec104;
  const facts = c
    ? [['connections', c.connectionsOpen], ['groups (active)', `${c.groups} (${c.groupsActive})`],
      ['unacknowledged sent / received', `${c.unackedSent} / ${c.unackedReceived}`], ['blocked at k', c.blocked],
      ['I-frames in / out', `${c.iFramesIn} / ${c.iFramesOut}`],
      ['events queued / buffered / dropped', `${c.eventsQueued} / ${c.eventsBuffered} / ${c.eventsDropped}`],
      ['commands accepted / refused', `${c.commandsAccepted} / ${c.refusedCommands}`],
      ['unknown type, cause, address, IOA', c.refusedUnknown], ['protocol errors', c.protocolErrors],
      ['switchovers', c.switchovers]]
    : [['iec104', 'not running (no --iec104)']];
  for (const [k, v] of facts) { dl.appendChild(node('dt', k)); dl.appendChild(node('dd', v)); }
}

function draw(doc) {
  if (!doc.link) {
    $('station-name').textContent = doc.station;
    $('link-state').textContent = 'waiting';
    $('link-reason').textContent = 'for the first snapshot';
    return;
  }
  drawBanner(doc);
  drawNodes(doc);
  drawConverters(doc);
  drawPlots(doc);
  drawGateway(doc);
  drawIec104(doc);
  drawGrid(doc);
  if (lost) drawLost();
  if (!drawn) {
    drawn = true;
    performance.mark('first-draw');
    document.body.dataset.drawn = '1';
  }
}

// The lost state on the page: the banner grey with the last state known,
// every section's note and the line under the banner saying since when.
function drawLost() {
  const at = stamp(lost.since);
  const note = `no answer since ${localClock(lost.since)}`;
  document.body.classList.add('lost');
  $('banner').className = 'banner state-lost';
  $('link-state').textContent = 'no answer';
  $('link-reason').textContent = last ? `last known: ${last.link.state}${last.link.reason ? `, ${last.link.reason}` : ''}` : '';
  $('link-since').textContent = `since ${at} (${ago(lost.since)} ago)`;
  const p = $('lost');
  p.hidden = false;
  p.textContent = `${lost.why} since ${at}, ${ago(lost.since)} ago: every value on this page is the last one received, not the station's now.`;
  for (const e of document.querySelectorAll('.lost-note')) e.textContent = note;
}

function clearLost() {
  document.body.classList.remove('lost');
  $('lost').hidden = true;
  for (const e of document.querySelectorAll('.lost-note')) e.textContent = '';
}

function checkLost() {
  const now = Date.now();
  let next = null;
  if (lastAnswer && now - lastAnswer > LOST_MS) next = { since: lastAnswer, why: 'No answer from vexa-link' };
  else if (streamDownSince && now - streamDownSince > STREAM_LOST_MS) {
    next = { since: streamDownSince, why: 'The event stream dropped and did not come back' };
  }
  const changed = !next !== !lost || (next && lost && next.since !== lost.since);
  lost = next;
  if (changed && !lost) clearLost();
  if (changed && last) draw(last); // the quality cells say "unknown" while lost
  else if (lost) drawLost(); // the "ago" moves on
}

async function poll() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_MS);
  try {
    const r = await fetch('/api/status', { cache: 'no-store', signal: abort.signal });
    if (r.ok) {
      const doc = await r.json();
      lastAnswer = Date.now();
      if (doc.link) {
        last = doc;
        record(doc);
      }
      checkLost();
      draw(doc);
      $('poll-state').textContent = '';
    } else {
      $('poll-state').textContent = `status: HTTP ${r.status}`;
    }
  } catch (e) {
    if (!lastAnswer) $('poll-state').textContent = 'no answer from vexa-link';
  } finally {
    clearTimeout(timer);
  }
  checkLost();
  setTimeout(poll, POLL_MS);
}

// The event filter: a least severity and one subject (or all). A gap
// notice is always shown.
const SEVERITY_RANK = { info: 0, warning: 1, error: 2 };

function eventShown(li) {
  if (li.dataset.gap) return true;
  const min = SEVERITY_RANK[$('event-severity').value];
  const subject = $('event-subject').value;
  return SEVERITY_RANK[li.dataset.severity] >= min && (subject === '' || li.dataset.subject === subject);
}

function filterEvents() {
  const ol = $('events');
  let n = 0;
  for (const li of ol.children) {
    li.hidden = !eventShown(li);
    if (!li.hidden) n++;
  }
  $('event-count').textContent = `${n} of ${ol.children.length}`;
  ol.scrollTop = ol.scrollHeight;
}

function events() {
  const ol = $('events');
  const subjects = $('event-subject');
  let opens = 0;
  const src = new EventSource('/api/events');
  // Each line: the time in the browser's zone, then the log's line as it is
  // written (UTC).
  const add = (line, e, id) => {
    const li = node('li', undefined, `sev-${e.severity}`);
    if (id) li.dataset.id = id;
    li.dataset.severity = e.severity;
    li.dataset.subject = e.subject || '';
    if (e.time) li.appendChild(node('time', localClock(Date.parse(e.time), true), 'local'));
    li.appendChild(node('span', line, 'line'));
    if (e.gap) li.dataset.gap = '1';
    if (e.subject && ![...subjects.options].some((o) => o.value === e.subject)) subjects.appendChild(node('option', e.subject));
    li.hidden = !eventShown(li);
    ol.appendChild(li);
    while (ol.children.length > EVENTS_KEPT) ol.removeChild(ol.firstChild);
    $('event-count').textContent = `${[...ol.children].filter((x) => !x.hidden).length} of ${ol.children.length}`;
    ol.scrollTop = ol.scrollHeight;
  };
  src.addEventListener('open', () => {
    opens++;
    streamDownSince = 0;
    ol.dataset.opens = String(opens);
    $('events-state').textContent = opens > 1 ? `live (resumed ${opens - 1}x)` : 'live';
  });
  src.addEventListener('error', () => {
    if (!streamDownSince) streamDownSince = Date.now();
    $('events-state').textContent = `reconnecting (since ${localClock(streamDownSince)})`;
  });
  src.addEventListener('event', (m) => {
    const e = JSON.parse(m.data);
    add(e.line, e, m.lastEventId);
  });
  src.addEventListener('gap', (m) => {
    const g = JSON.parse(m.data);
    add(`${g.missed} events missed (the stream's ring moved on)`, { severity: 'warning', gap: true });
  });
}

// The plotted traces as CSV, one row per status document in the plots' window.
function exportCsv() {
  const csv = tracesCsv(history, CHECKS, last ? rows(last).map((r) => r.node) : []);
  const a = document.createElement('a');
  const name = `vexa-link-traces-${new Date().toISOString().replace(/[:.]/g, '-')}.csv`;
  a.href = URL.createObjectURL(new Blob([csv], { type: 'text/csv' }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  $('csv-state').textContent = `${history.length} rows saved as ${name}`;
}

function sorting() {
  for (const b of document.querySelectorAll('th button[data-sort]')) {
    b.addEventListener('click', () => {
      const k = b.dataset.sort;
      sortDir = k === sortKey ? -sortDir : 1;
      sortKey = k;
      for (const th of document.querySelectorAll('#nodes th')) th.removeAttribute('aria-sort');
      b.parentElement.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
      if (last) drawNodes(last);
    });
  }
  $('node-filter').addEventListener('change', () => last && (drawNodes(last), drawConverters(last)));
  $('event-severity').addEventListener('change', filterEvents);
  $('event-subject').addEventListener('change', filterEvents);
  $('csv').addEventListener('click', exportCsv);
  $('age-node').addEventListener('change', () => last && drawPlots(last));
  window.addEventListener('resize', () => last && drawPlots(last));
}

sorting();
events();
$('zone').textContent = zoneText();
setInterval(checkLost, POLL_MS);
poll();
