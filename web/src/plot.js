// Plain SVG plots: axes, bars and lines drawn with createElementNS, every
// label set through textContent (nothing is parsed as markup).
const NS = 'http://www.w3.org/2000/svg';
export const PAD = { left: 52, right: 10, top: 22, bottom: 30 };

export function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, String(attrs[k]));
  if (parent) parent.appendChild(e);
  return e;
}

function text(parent, x, y, s, anchor, cls) {
  const t = el('text', { x, y, 'text-anchor': anchor || 'middle', class: cls || '' }, parent);
  t.textContent = s;
  return t;
}

// The drawing area of an svg, cleared.
export function frame(svg) {
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  const w = svg.clientWidth || 400;
  const h = svg.clientHeight || 200;
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  return { svg, w, h, x0: PAD.left, x1: w - PAD.right, y0: h - PAD.bottom, y1: PAD.top };
}

export function fmt(v) {
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1000) return (v / 1000).toPrecision(3).replace(/\.?0+$/, '') + 'k';
  if (a >= 10) return v.toFixed(0);
  if (a >= 1) return v.toFixed(1).replace(/\.0$/, '');
  return v.toPrecision(2);
}

// Ticks 1, 2, 5 x 10^n inside [lo, hi] (lo > 0).
function logTicks(lo, hi) {
  const out = [];
  for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); e++) {
    for (const m of [1, 2, 5]) {
      const v = m * Math.pow(10, e);
      if (v >= lo && v <= hi) out.push(v);
    }
  }
  return out;
}

function linTicks(lo, hi, n) {
  const span = hi - lo || 1;
  const step0 = span / n;
  const p = Math.pow(10, Math.floor(Math.log10(step0)));
  const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= step0);
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  return out;
}

function axes(f, xTicks, xPos, xLabel, yTicks, yPos, yLabel) {
  const g = el('g', { class: 'axis' }, f.svg);
  el('line', { x1: f.x0, y1: f.y0, x2: f.x1, y2: f.y0 }, g).setAttribute('class', 'x-axis');
  el('line', { x1: f.x0, y1: f.y0, x2: f.x0, y2: f.y1 }, g).setAttribute('class', 'y-axis');
  const gx = el('g', { class: 'x-ticks' }, g);
  for (const v of xTicks) {
    const x = xPos(v);
    el('line', { x1: x, y1: f.y0, x2: x, y2: f.y0 + 4 }, gx);
    text(gx, x, f.y0 + 15, fmt(v));
  }
  const gy = el('g', { class: 'y-ticks' }, g);
  for (const v of yTicks) {
    const y = yPos(v);
    el('line', { x1: f.x0, y1: y, x2: f.x1, y2: y, class: 'grid' }, gy);
    text(gy, f.x0 - 4, y + 4, fmt(v), 'end');
  }
  text(g, (f.x0 + f.x1) / 2, f.h - 2, xLabel, 'middle', 'x-label');
  const yl = text(g, 12, (f.y0 + f.y1) / 2, yLabel, 'middle', 'y-label');
  yl.setAttribute('transform', `rotate(-90 12 ${(f.y0 + f.y1) / 2})`);
}

// The cycle period histogram: bins [lowerMs, upperMs, count] on a log period
// axis and a log count axis, with vertical markers {label, ms, cls}.
export function histogram(svg, bins, markers) {
  const f = frame(svg);
  const closed = bins.filter((b) => b[1] !== null && b[0] > 0);
  const values = closed.flatMap((b) => [b[0], b[1]]).concat(markers.filter((m) => m.ms > 0).map((m) => m.ms));
  if (values.length === 0) {
    text(f.svg, f.w / 2, f.h / 2, 'no period measured yet');
    return;
  }
  const lo = Math.min(...values) * 0.9;
  const hi = Math.max(...values) * 1.1;
  const maxCount = Math.max(1, ...closed.map((b) => b[2]));
  const lx = (v) => f.x0 + ((Math.log10(v) - Math.log10(lo)) / (Math.log10(hi) - Math.log10(lo))) * (f.x1 - f.x0);
  const ly = (c) => f.y0 - (Math.log10(1 + c) / Math.log10(1 + maxCount)) * (f.y0 - f.y1);
  const yTicks = logTicks(1, maxCount).filter((v, i, a) => a.length < 8 || /^[15]/.test(String(v)));
  axes(f, logTicks(lo, hi), lx, 'cycle period, ms (log)', yTicks, ly, 'cycles (log)');
  const g = el('g', { class: 'bars' }, f.svg);
  for (const [a, b, c] of closed) {
    const x = lx(a);
    el('rect', { class: 'bar', x, y: ly(c), width: Math.max(1, lx(b) - x), height: f.y0 - ly(c) }, g);
  }
  const gm = el('g', { class: 'markers' }, f.svg);
  markers.forEach((m, i) => {
    if (!(m.ms > 0)) return;
    const x = lx(m.ms);
    el('line', { class: `marker ${m.cls}`, x1: x, y1: f.y0, x2: x, y2: f.y1 }, gm);
    // The markers' values in a key along the top, in the markers' colours.
    const kx = f.x1 - (markers.length - i) * 78;
    el('line', { class: `key ${m.cls}`, x1: kx, y1: 8, x2: kx + 12, y2: 8 }, gm);
    text(gm, kx + 15, 12, `${m.label} ${fmt(m.ms)}`, 'start', `marker-label ${m.cls}`);
  });
}

// Time series over the last `span` seconds at most (at least a minute, less
// while there is less history): series {label, points: [[t, v]], cls}.
// ΔP against f: ffr's droop line from its curve (curve: ratedHz, deadBandHz,
// gainKwPerHz, limitKw), the point in force and the wave test's steps
// (points: [f, ΔP]).
export function droop(svg, curve, now, steps) {
  const f = frame(svg);
  const span = Math.max(0.1, curve.deadBandHz + (curve.gainKwPerHz > 0 ? (curve.limitKw / curve.gainKwPerHz) * 1.3 : 0.5));
  // The axis in Δf from the rated frequency: ticks of 0.1 Hz read as such.
  const xlo = curve.ratedHz - span;
  const xhi = curve.ratedHz + span;
  const lim = Math.max(1, curve.limitKw * 1.1);
  const tx = (x) => f.x0 + ((x - xlo) / (xhi - xlo)) * (f.x1 - f.x0);
  const vy = (v) => f.y0 - ((v + lim) / (2 * lim)) * (f.y0 - f.y1);
  axes(f, linTicks(-span, span, 5), (dx) => tx(curve.ratedHz + dx), `Δf, Hz from ${curve.ratedHz}`,
    linTicks(-lim, lim, 4), vy, 'kW');
  const resp = (x) => {
    const d = x - curve.ratedHz;
    const eff = Math.abs(d) > curve.deadBandHz ? Math.abs(d) - curve.deadBandHz : 0;
    return Math.max(-curve.limitKw, Math.min(curve.limitKw, -Math.sign(d) * curve.gainKwPerHz * eff));
  };
  let d = '';
  for (let i = 0; i <= 100; i++) {
    const x = xlo + ((xhi - xlo) * i) / 100;
    d += `${i ? 'L' : 'M'}${tx(x).toFixed(1)},${vy(resp(x)).toFixed(1)}`;
  }
  const g = el('g', { class: 'lines' }, f.svg);
  el('path', { class: 'series s0 droop-line', d }, g);
  for (const [x, v] of steps) {
    if (Number.isFinite(x) && Number.isFinite(v)) el('circle', { class: 'wave-step', cx: tx(x).toFixed(1), cy: vy(v).toFixed(1), r: 3 }, g);
  }
  if (now && Number.isFinite(now[0]) && Number.isFinite(now[1])) {
    el('circle', { class: 'droop-now', cx: tx(now[0]).toFixed(1), cy: vy(now[1]).toFixed(1), r: 5 }, g);
  }
}

export function lines(svg, series, now, maxSpan, yLabel) {
  const f = frame(svg);
  // The legend along the top, wrapped onto more rows where the plot is
  // narrow (a phone); the plot starts below it.
  const keys = [];
  let kx = f.x0;
  let row = 0;
  for (const s of series) {
    const w = 26 + 6.5 * s.label.length;
    if (kx + w > f.x1 + 10 && kx > f.x0) { kx = f.x0; row++; }
    keys.push({ x: kx, y: 8 + 14 * row });
    kx += w;
  }
  f.y1 += 14 * row;
  const first = Math.min(now, ...series.flatMap((s) => (s.points.length ? [s.points[0][0]] : [])));
  const span = Math.min(maxSpan, Math.max(60, now - first));
  const all = series.flatMap((s) => s.points.map((p) => p[1])).filter((v) => v !== null && Number.isFinite(v));
  let lo = Math.min(0, ...all);
  let hi = Math.max(...all, 0);
  if (hi === lo) hi = lo + 1;
  hi += (hi - lo) * 0.05;
  const tx = (t) => f.x0 + ((t - (now - span)) / span) * (f.x1 - f.x0);
  const vy = (v) => f.y0 - ((v - lo) / (hi - lo)) * (f.y0 - f.y1);
  const xTicks = linTicks(-span, 0, 5);
  axes(f, xTicks, (s) => tx(now + s), 'seconds ago', linTicks(lo, hi, 4), vy, yLabel);
  const g = el('g', { class: 'lines' }, f.svg);
  const legend = el('g', { class: 'legend' }, f.svg);
  series.forEach((s, i) => {
    let d = '';
    let pen = false;
    for (const [t, v] of s.points) {
      if (v === null || !Number.isFinite(v)) { pen = false; continue; }
      d += `${pen ? 'L' : 'M'}${tx(t).toFixed(1)},${vy(v).toFixed(1)}`;
      pen = true;
    }
    if (d) el('path', { class: `series ${s.cls}`, d }, g);
    const k = keys[i];
    el('line', { class: `series ${s.cls}`, x1: k.x, y1: k.y, x2: k.x + 14, y2: k.y }, legend);
    text(legend, k.x + 17, k.y + 4, s.label, 'start');
  });
}
