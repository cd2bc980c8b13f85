// The plotted traces as CSV (RFC 4180: comma separated, CRLF, a field quoted
// when it holds a comma, a quote or a line break): one row per status
// document the plots hold, the time in UTC and in the browser's zone, then
// every trace as the plots draw it. An empty field is a value the document
// did not have (a node's age before any data, refusals before the first
// interval).
import { localIso } from './time.js';

function field(v) {
  if (v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v))) return '';
  const s = String(v);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function tracesCsv(history, checks, nodes) {
  const head = ['time_utc', 'time_local', 'period_p50_ms', 'period_p99_ms']
    .concat(checks.map((c) => `refusals_per_s_${c}`))
    .concat(['active_kw', 'reactive_kvar', 'set_active_kw', 'set_reactive_kvar'])
    .concat(nodes.map((n) => `age_ms ${n}`));
  const out = [head.map(field).join(',')];
  for (const x of history) {
    const ms = x.t * 1000;
    out.push([new Date(ms).toISOString(), localIso(ms), x.p50, x.p99]
      .concat(checks.map((c) => (x.rej ? x.rej[c] : null)))
      .concat([x.p, x.q, x.setP, x.setQ])
      .concat(nodes.map((n) => (n in x.ages ? x.ages[n] : null)))
      .map(field).join(','));
  }
  return `${out.join('\r\n')}\r\n`;
}
