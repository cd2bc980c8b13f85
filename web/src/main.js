// The commissioning page: the status document polled four times a second
// (/api/status), the events as a live stream (/api/events). Read-only. Every
// value that comes from the station file or the bus is set as text
// (textContent), never parsed as markup.
import { droop, histogram, lines, fmt } from './plot.js';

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

function node(tag, textValue, cls) {
  const e = document.createElement(tag);
  if (textValue !== undefined && textValue !== null) e.textContent = String(textValue);
  if (cls) e.className = cls;
  return e;
}

function since(iso) {
  if (!iso) return '';
  const s = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  const ago = s < 120 ? `${s.toFixed(0)} s` : s < 7200 ? `${(s / 60).toFixed(0)} min` : `${(s / 3600).toFixed(1)} h`;
  return `since ${iso.replace('T', ' ').replace(/\.\d+Z$/, 'Z')} (${ago} ago)`;
}

// A PCS alarm names its CCU and slot; the page names the converter as the
// node table does, by its address from the station file.
function pcsName(doc, a) {
  const c = doc.ccu.find((x) => x.address === a.address);
  const slot = c && c.pcs[a.pcs];
  return slot && slot.address !== null ? `PCS ${slot.address}` : `CCU ${a.address} PCS slot ${a.pcs}`;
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
        if (slot.state === 'disabled') status.push(`PCS ${slot.address}: disabled`);
        continue;
      }
      setP += slot.scaled.setActivePowerKw; setQ += slot.scaled.setReactivePowerKvar;
      p += slot.scaled.activePowerKw; q += slot.scaled.reactivePowerKvar;
      if (slot.status.severity === 'fault') fault = true;
      status.push(`PCS ${slot.address}: ${statusText(slot.status)}`);
    }
    out.push({ node: `CCU ${c.address}`, key: 1e6 + c.address, n: c, fault, stale: !!c.stale, status, set: [setP, setQ], p, q });
  }
  return out;
}

function quality(n) {
  if (n.quality === undefined) return n.listed ? 'listed' : 'not listed';
  return n.stale ? `stale: ${n.quality}` : n.quality;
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
  const shown = all.filter((r) =>
    filter === 'all' ? true : filter === 'fault' ? r.fault : filter === 'stale' ? r.stale
      : filter === 'fresh' ? !r.stale && !r.fault : r.fault || r.stale);
  const f = SORTS[sortKey];
  shown.sort((a, b) => { const x = f(a), y = f(b); return (x < y ? -1 : x > y ? 1 : a.key - b.key) * sortDir; });
  const tbody = $('nodes').tBodies[0];
  tbody.replaceChildren();
  for (const r of shown) {
    const tr = node('tr', undefined, r.fault ? 'row-fault' : r.stale ? 'row-stale' : '');
    tr.dataset.node = r.node;
    const first = node('td');
    if (r.fault) first.appendChild(node('span', 'FAULT', 'mark'));
    else if (r.stale) first.appendChild(node('span', 'STALE', 'mark'));
    first.appendChild(document.createTextNode(r.node));
    tr.appendChild(first);
    tr.appendChild(node('td', quality(r.n), 'quality'));
    tr.appendChild(node('td', r.n.ageMs === null || r.n.ageMs === undefined ? 'never' : r.n.ageMs));
    const st = node('td', undefined, 'status');
    for (const s of r.status) st.appendChild(node('span', s, 'pcs'));
    tr.appendChild(st);
    tr.appendChild(node('td', r.set ? `${r.set[0]} kW / ${r.set[1]} kvar` : '-'));
    tr.appendChild(node('td', r.stale ? '-' : `${fmt(r.p)} kW / ${fmt(r.q)} kvar`));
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

function draw(doc) {
  if (!doc.link) {
    $('station-name').textContent = doc.station;
    $('link-state').textContent = 'waiting';
    $('link-reason').textContent = 'for the first snapshot';
    return;
  }
  drawBanner(doc);
  drawNodes(doc);
  drawPlots(doc);
  drawGateway(doc);
  drawGrid(doc);
  if (!drawn) {
    drawn = true;
    performance.mark('first-draw');
    document.body.dataset.drawn = '1';
  }
}

async function poll() {
  try {
    const r = await fetch('/api/status', { cache: 'no-store' });
    if (r.ok) {
      const doc = await r.json();
      if (doc.link) {
        last = doc;
        record(doc);
      }
      draw(doc);
      $('poll-state').textContent = '';
    } else {
      $('poll-state').textContent = `status: HTTP ${r.status}`;
    }
  } catch (e) {
    $('banner').className = 'banner state-none';
    $('poll-state').textContent = 'no answer from vexa-link';
  }
  setTimeout(poll, POLL_MS);
}

function events() {
  const ol = $('events');
  let opens = 0;
  const src = new EventSource('/api/events');
  const add = (textValue, cls, id) => {
    const li = node('li', textValue, cls);
    if (id) li.dataset.id = id;
    ol.appendChild(li);
    while (ol.children.length > EVENTS_KEPT) ol.removeChild(ol.firstChild);
    ol.scrollTop = ol.scrollHeight;
  };
  src.addEventListener('open', () => {
    opens++;
    ol.dataset.opens = String(opens);
    $('events-state').textContent = opens > 1 ? `live (resumed ${opens - 1}x)` : 'live';
  });
  src.addEventListener('error', () => { $('events-state').textContent = 'reconnecting'; });
  src.addEventListener('event', (m) => {
    const e = JSON.parse(m.data);
    add(e.line, `sev-${e.severity}`, m.lastEventId);
  });
  src.addEventListener('gap', (m) => {
    const g = JSON.parse(m.data);
    add(`${g.missed} events missed (the stream's ring moved on)`, 'sev-warning');
  });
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
  $('node-filter').addEventListener('change', () => last && drawNodes(last));
  $('age-node').addEventListener('change', () => last && drawPlots(last));
  window.addEventListener('resize', () => last && drawPlots(last));
}

sorting();
events();
poll();
