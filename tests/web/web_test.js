// The commissioning page in Debian's chromium, driven headless by
// playwright-core (no browser download: executablePath is /usr/bin/chromium),
// against vexa-link --web on the simulated station of fixtures/web-station.xml,
// copied under a name that carries markup (the page must show it as text).
//
//   node web_test.js   with VEXA_LINK (the program), SCREENSHOTS (a folder),
//                      NODE_PATH (<build>/npm/web/node_modules)
//
// Every check prints "ok ..." or "FAIL ..."; the exit status is 1 on any failure.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const axe = require('axe-core');

const program = process.env.VEXA_LINK;
const ZONE = 'Europe/Berlin';
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'web-screenshots');
const fixture = path.join(__dirname, 'fixtures', 'web-station.xml');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-web-'));
const station = path.join(tmp, '<script>alert(1)<script>.xml');
fs.copyFileSync(fixture, station);

let failed = 0;
let linkChild = null; // ended by its pid whatever happens
process.on('exit', () => { if (linkChild && linkChild.exitCode === null) linkChild.kill('SIGKILL'); });
function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} ${what}${detail ? `: ${detail}` : ''}`);
  if (!ok) failed++;
}

// Waits for the line that says where the page is served (bounded).
function startLink() {
  const child = spawn(program, ['--simulate', '--web', '127.0.0.1:0', '--metrics', '127.0.0.1:0', '--web-stream-seconds', '2', '--no-test-step', '--set-point', '120,-40', '--seconds', '60', '--control', '--control-wave', 'ffr', station],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  linkChild = child;
  let err = '';
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "web: serving" line in 10 s:\n${err}`)), 10000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /web: serving (http:\/\/127\.0\.0\.1:\d+\/)/.exec(err);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(`vexa-link ended (${code}):\n${err}`)));
  });
  return { child, url, stderr: () => err };
}

async function main() {
  const link = startLink();
  const url = await link.url;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  // A fresh profile per run: a new context is one.
  // The browser in a zone that is not UTC: the page's local times must be its own.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: ZONE, acceptDownloads: true });
  const page = await context.newPage();
  const consoleErrors = [];
  const offLoopback = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.hostname !== '127.0.0.1') offLoopback.push(r.url());
  });
  const status = async () => (await fetch(`${url}api/status`)).json();
  const text = (sel) => page.$eval(sel, (e) => e.textContent);

  await page.goto(url);
  await page.waitForSelector('body[data-drawn="1"]', { timeout: 5000 });
  const firstDraw = await page.evaluate(() => performance.getEntriesByName('first-draw')[0].startTime);
  console.log(`# first draw after ${firstDraw.toFixed(0)} ms`);

  // The station's name with markup is text: no element made of it, no script run.
  check((await text('#station-name')) === station, 'station name shown as text', await text('#station-name'));
  check(await page.evaluate(() => document.querySelectorAll('script').length === 1
    && document.querySelector('#banner script') === null), 'no element made of the name');

  // EAU 2 leaves at cycle 300: its row turns stale with the reason.
  await page.waitForSelector('tr.row-stale[data-node="EAU 2"]', { timeout: 8000 });
  const eau2 = await page.$eval('tr[data-node="EAU 2"] td.quality', (e) => e.textContent);
  check(/^stale: (data-old|not-listed)/.test(eau2), 'EAU 2 stale with its reason', eau2);

  // PCS 1032 trips at cycle 500: in the alarms and in its row, decoded.
  await page.waitForSelector('tr.row-fault[data-node="CCU 103"]', { timeout: 8000 });
  const row103 = await page.$$eval('tr[data-node="CCU 103"] td.status span', (l) => l.map((e) => e.textContent));
  check(row103.some((t) => /^CCU-103 PCS 2: .*\bfault\b/.test(t)), 'PCS 1032 fault decoded in its row', row103);
  const alarms = await text('#alarms');
  check(/warning · CCU-103 PCS 2 \(address 1032\) pcs-fault: fault/.test(alarms), 'PCS 1032 fault among the alarms', alarms);

  // Per-converter detail, as the status document has it: the faulted one
  // marked, every one with its set point sent and applied, its limits.
  await page.waitForSelector('#pcs tr.row-fault[data-pcs="CCU-103 PCS 2"]', { timeout: 5000 });
  // The page and the document read again, within a bound, until they show
  // the same set points (with --control a set point follows the wave test
  // and the PCS's availability, so the two may be a document apart).
  const readConverters = async () => {
    const rows = await page.$$eval('#pcs tbody tr', (l) => l.map((tr) => Object.fromEntries(
      [...tr.cells].map((c) => [c.dataset.label, c.textContent]))));
    const d = await status();
    const want = [];
    for (const c of d.ccu) {
      for (const p of c.pcs) {
        if (p.state === 'empty') continue;
        const sent = p.state === 'enabled' ? `${p.scaled.setActivePowerKw} kW / ${p.scaled.setReactivePowerKvar} kvar` : '-';
        want.push({ name: `CCU-${c.address} PCS ${p.slot + 1}address ${p.address}`, sent, on: p.state === 'enabled' });
      }
    }
    return [rows, d, want];
  };
  let [conv, doc, expect] = await readConverters();
  for (const end = Date.now() + 10000; Date.now() < end
    && !(conv.length === expect.length && conv.every((r, i) => r['Set point sent'] === expect[i].sent));) {
    await page.waitForTimeout(100);
    [conv, doc, expect] = await readConverters();
  }
  const convNames = conv.map((r) => r.Converter.replace(/^(FAULT|STALE)/, ''));
  check(JSON.stringify(convNames) === JSON.stringify(expect.map((e) => e.name)), 'a row per converter, named CCU-N PCS slot',
    convNames.join(','));
  check(conv.every((r, i) => r['Set point sent'] === expect[i].sent), 'each converter\'s set point sent as the status has it',
    conv.map((r) => r['Set point sent']).join(','));
  const on = conv.filter((r, i) => expect[i].on);
  // Limits as percent of the PCS rating (250 kW in the station file) and in kW.
  const limitOk = (t) => {
    const m = /^(\d+) % \((\d+) kW\) \/ (\d+) % \((\d+) kW\)$/.exec(t);
    return m && +m[2] === (+m[1] * 250) / 100 && +m[4] === (+m[3] * 250) / 100;
  };
  const badConv = on.filter((r) => !limitOk(r['Limits discharge / charge']) || !/^-?[\d.]+ kW \/ -?[\d.]+ kvar$/.test(r['Measured P / Q']));
  check(on.length > 0 && badConv.length === 0, 'limits in % and kW, measured P / Q',
    badConv.map((r) => `${r.Converter}: ${r['Limits discharge / charge']}|${r['Measured P / Q']}`).join(','));
  check(conv.some((r) => r.State === 'out of service' && r.Converter.includes('address 1014')), 'a PCS out of service said so');

  // The data outage (cycles 1300..2599): the banner says down within a second
  // of the link going down, and leaves it within a second of its return.
  await page.waitForFunction(() => document.getElementById('link-state').textContent === 'down', null,
    { timeout: 10000, polling: 'raf' });
  const seenDown = await page.evaluate(() => Date.now());
  let s = await status();
  check(s.link.state === 'down', 'the status says down too', s.link.state);
  const lagDown = seenDown - Date.parse(s.link.stateSince);
  check(lagDown < 1000, 'banner down within a second', `${lagDown} ms`);
  check((await page.getAttribute('#banner', 'class')).includes('state-down'), 'banner marked down');
  await page.waitForFunction(() => document.getElementById('link-state').textContent !== 'down', null,
    { timeout: 10000, polling: 'raf' });
  const seenBack = await page.evaluate(() => Date.now());
  s = await status();
  const lagBack = seenBack - Date.parse(s.link.stateSince);
  check(s.link.state !== 'down' && lagBack < 1000, 'banner back from down within a second', `${s.link.state}, ${lagBack} ms`);
  await page.waitForFunction(() => document.getElementById('link-state').textContent === 'up', null, { timeout: 10000 });
  check(true, 'banner up again');

  // The plots: bars and markers on the histogram, lines with axes on the rest.
  const hist = await page.evaluate(() => {
    const svg = document.getElementById('plot-histogram');
    return { bars: svg.querySelectorAll('rect.bar').length, text: svg.textContent,
      markers: svg.querySelectorAll('line.marker').length };
  });
  check(hist.bars > 0 && hist.markers === 3, 'histogram bars and floor/p50/p99 markers', JSON.stringify(hist));
  check(/cycle period, ms \(log\)/.test(hist.text) && /p50/.test(hist.text) && /p99/.test(hist.text)
    && /floor/.test(hist.text), 'histogram axes and labels');
  for (const [id, label] of [['plot-period', 'ms'], ['plot-refusals', 'refusals / s'], ['plot-power', 'kW / kvar'],
    ['plot-age', 'age ms']]) {
    const p = await page.evaluate((i) => {
      const svg = document.getElementById(i);
      const paths = [...svg.querySelectorAll('path.series')].map((e) => (e.getAttribute('d').match(/L/g) || []).length);
      return { paths, x: svg.querySelector('.x-label').textContent, y: svg.querySelector('.y-label').textContent };
    }, id);
    check(p.paths.length > 0 && Math.max(...p.paths) >= 5 && p.x === 'seconds ago' && p.y === label,
      `${id} draws`, JSON.stringify(p));
  }
  // The refusals plot has the head check's refusals of the outage above 0.
  const headPeak = await page.evaluate(() => {
    const svg = document.getElementById('plot-refusals');
    const path = svg.querySelector('path.s0');
    const ys = (path ? path.getAttribute('d') : '').split(/[ML]/).filter(Boolean).map((p) => +p.split(',')[1]);
    return ys.length ? Math.min(...ys) < Math.max(...ys) : false;
  });
  check(headPeak, 'the outage shows in the head refusals');

  // The event stream: every line of the event log, in order, once, although
  // the server ended the stream every 2 s (the browser resumed each time).
  await page.waitForFunction(() => /pcs CCU-103 PCS 2 status .*\(was [^)]*fault\)/.test(
    document.getElementById('events').textContent), null, { timeout: 15000 });
  await page.waitForFunction(() => Number(document.getElementById('events').dataset.opens) >= 2, null, { timeout: 8000 });
  const shown = await page.$$eval('#events li', (l) => l.map((e) => ({ id: Number(e.dataset.id),
    line: e.querySelector('.line').textContent, local: e.querySelector('time.local').textContent })));
  const logged = link.stderr().split('\n').filter((l) => /^\d{4}-\d\d-\d\dT.*Z \d+ (info|warning|error) /.test(l));
  const ids = shown.map((e) => e.id);
  check(ids.every((id, i) => i === 0 || id === ids[i - 1] + 1), 'event ids consecutive', ids.join(','));
  const lines = shown.map((e) => e.line);
  check(JSON.stringify(lines) === JSON.stringify(logged.slice(0, lines.length)), 'events as the log has them, in order',
    `${lines.length} shown, ${logged.length} logged`);
  check(Number(await page.getAttribute('#events', 'data-opens')) >= 2, 'the stream resumed after the server ended it');
  // Each line with its time in the browser's zone beside the log's UTC.
  const localOf = (iso) => `${new Date(iso).toLocaleTimeString('en-GB', { timeZone: ZONE, hour12: false })}.${iso.slice(20, 23)}`;
  const badLocal = shown.filter((e) => e.local !== localOf(e.line.split(' ')[0]));
  check(shown.length > 0 && badLocal.length === 0, `event times in ${ZONE} beside UTC`,
    badLocal.slice(0, 2).map((e) => `${e.local} for ${e.line.slice(0, 24)}`).join('; '));
  check((await text('#zone')).includes(ZONE), 'the page names its zone', await text('#zone'));

  // The event filter: by least severity, by subject.
  const visible = () => page.$$eval('#events li:not([hidden])', (l) => l.map((e) => [e.dataset.severity, e.dataset.subject]));
  await page.selectOption('#event-severity', 'error');
  const errs = await visible();
  check(errs.length > 0 && errs.every(([sv]) => sv === 'error'), 'event filter: errors only', JSON.stringify(errs));
  await page.selectOption('#event-severity', 'warning');
  const warns = await visible();
  check(warns.length > errs.length && warns.every(([sv]) => sv !== 'info'), 'event filter: warnings and errors', `${warns.length}`);
  await page.selectOption('#event-severity', 'info');
  await page.selectOption('#event-subject', 'EAU 2');
  // The node's return may still be on its way to the page (a slow build):
  // asked again within a bound.
  let eau2Events = await visible();
  for (const end = Date.now() + 10000; eau2Events.length < 2 && Date.now() < end;) {
    await page.waitForTimeout(100);
    eau2Events = await visible();
  }
  check(eau2Events.length >= 2 && eau2Events.every(([, sj]) => sj === 'EAU 2'), 'event filter: subject EAU 2',
    JSON.stringify(eau2Events));
  await page.selectOption('#event-subject', '');
  const again = await page.evaluate(() => [document.querySelectorAll('#events li:not([hidden])').length,
    document.querySelectorAll('#events li').length]);
  check(again[0] === again[1] && again[0] >= shown.length, 'event filter: all again', JSON.stringify(again));

  // The CSV of the plotted traces: a row per status document the plots
  // hold, in time order, the outage and EAU 2's absence in it, the set point
  // as the status document gives it.
  // The set point as the status documents around the export sum it (with
  // --control a PCS's set point follows its availability, so it may move).
  const sumOf = (d) => {
    let sum = 0;
    for (const c of d.ccu) for (const p of c.pcs) if (p.state === 'enabled') sum += p.scaled.setActivePowerKw;
    return sum;
  };
  const sumBefore = sumOf(await status());
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 5000 }), page.click('#csv')]);
  const csvFile = path.join(tmp, 'traces.csv');
  await download.saveAs(csvFile);
  const plotted = await page.evaluate(() => (document.querySelector('#plot-period path.s0').getAttribute('d').match(/[ML]/g) || []).length);
  const csvLines = fs.readFileSync(csvFile, 'utf8').split('\r\n');
  check(csvLines.pop() === '', 'CSV lines end in CRLF');
  const head = csvLines.shift().split(',');
  const col = (name) => head.indexOf(name);
  const table = csvLines.map((l) => l.split(','));
  const num = (r, name) => (r[col(name)] === '' ? null : Number(r[col(name)]));
  check(head.slice(0, 4).join(',') === 'time_utc,time_local,period_p50_ms,period_p99_ms'
    && ['refusals_per_s_head', 'refusals_per_s_crc', 'active_kw', 'set_active_kw', 'age_ms EAU 2', 'age_ms CCU 108']
      .every((h) => col(h) > 0), 'CSV header', head.join(','));
  check(Math.abs(table.length - plotted) <= 2, 'CSV rows as many as the points plotted', `${table.length} rows, ${plotted} points`);
  check(table.every((r, i) => i === 0 || Date.parse(r[0]) > Date.parse(table[i - 1][0]))
    && table.every((r) => Date.parse(r[1]) === Date.parse(r[0]) && /[+-]\d\d:\d\d$/.test(r[1])
      && num(r, 'period_p99_ms') >= num(r, 'period_p50_ms')), 'CSV times in order, UTC and local the same instant',
  `${table[0] && table[0].slice(0, 2)}`);
  check(Math.max(...table.map((r) => num(r, 'refusals_per_s_head') || 0)) > 100, 'CSV holds the outage\'s head refusals');
  check(Math.max(...table.map((r) => num(r, 'age_ms EAU 2') || 0)) > 1000, 'CSV holds EAU 2\'s age while away');
  // The page keeps a row a status document; the last may be older than
  // this one: exported again, within a bound, until the two have met.
  let sumAfter = sumOf(await status());
  let csvSum = num(table[table.length - 1], 'set_active_kw');
  for (const end = Date.now() + 10000; csvSum !== sumBefore && csvSum !== sumAfter && Date.now() < end;) {
    const [again] = await Promise.all([page.waitForEvent('download', { timeout: 5000 }), page.click('#csv')]);
    await again.saveAs(csvFile);
    const rowsAgain = fs.readFileSync(csvFile, 'utf8').split('\r\n').filter((l) => l !== '');
    const last = rowsAgain[rowsAgain.length - 1].split(',');
    csvSum = last[col('set_active_kw')] === '' ? null : Number(last[col('set_active_kw')]);
    sumAfter = sumOf(await status());
  }
  check(csvSum === sumBefore || csvSum === sumAfter, 'CSV set point as the status document sums it',
    `${csvSum} against ${sumBefore} / ${sumAfter}`);

  // Sorting and filtering.
  const rowsNow = () => page.$$eval('#nodes tbody tr', (r) => r.map((e) => [e.dataset.node, e.className]));
  await page.selectOption('#node-filter', 'fresh');
  const fresh = await rowsNow();
  check(fresh.length > 0 && fresh.every(([, c]) => c === ''), 'filter: fresh rows only', JSON.stringify(fresh));
  await page.selectOption('#node-filter', 'all');
  await page.click('th button[data-sort="node"]'); // by node, descending (ascending is the default)
  const desc = (await rowsNow()).map(([n]) => n);
  const key = (n) => (n.startsWith('EAU') ? 0 : 1e6) + Number(n.split(' ')[1]);
  check(desc.length === 12 && desc.every((n, i) => i === 0 || key(desc[i - 1]) > key(n)) && desc[11] === 'EAU 1',
    'sort by node, descending', desc.join(','));

  // --metrics on the same address: /metrics from the same server.
  const metrics = await fetch(`${url}metrics`);
  const exposition = await metrics.text();
  check(metrics.ok && /^vexa_link_state/m.test(exposition), '/metrics on the page\'s server', exposition.slice(0, 80));

  // The build's version and commit, the gateway's state.
  const build = await text('#build');
  check(/^vexa-link \S+ \(commit \S+\)/.test(build), 'version and commit', build);
  check(/not running/.test(await text('#gateway')), 'gateway state without --modbus');

  // The grid functions: the task and the states, ffr's droop line, the wave
  // test live (started at the link's first up, its steps in the table and on
  // the plot).
  await page.waitForFunction(() => document.querySelectorAll('#wave tbody tr').length >= 1, null, { timeout: 20000 });
  const grid = await text('#grid');
  check(/task/.test(grid) && /ffr/.test(grid) && /wave test\s*ffr/.test(grid), 'grid functions facts', grid);
  check(await page.locator('#plot-droop path.droop-line').count() === 1, 'the droop line');
  check(await page.locator('#plot-droop circle.wave-step').count() >= 1, 'the wave test on the plot');

  // Accessibility: axe-core, evaluated through the driver (the page's CSP
  // allows no script but its own).
  await page.evaluate(axe.source);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  check(bad.length === 0, 'no serious or critical accessibility violation',
    bad.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')}`).join(' | '));

  fs.mkdirSync(shots, { recursive: true });
  await page.click('th button[data-sort="node"]'); // back to ascending
  await page.screenshot({ path: path.join(shots, 'web-1280x800.png') });
  await page.screenshot({ path: path.join(shots, 'web-1280-full.png'), fullPage: true });

  // A phone: nothing wider than the screen, every cell of both tables
  // inside it (the rows become cards); the headings still sort.
  await page.setViewportSize({ width: 390, height: 844 });
  // Laid out again at the new width (bounded by playwright's timeout), then
  // two frames drawn: the checks and the screenshot see the narrow layout.
  await page.waitForFunction(() => window.innerWidth === 390, null, { timeout: 10000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const narrow = await page.evaluate(() => {
    const cells = [...document.querySelectorAll('#nodes td, #pcs td, #nodes th, #nodes td *, #pcs td *')];
    const wraps = [...document.querySelectorAll('.table-wrap, #nodes td, #pcs td')];
    return { page: document.documentElement.scrollWidth, cells: cells.length,
      outside: cells.filter((c) => c.getBoundingClientRect().right > 390 || c.getBoundingClientRect().left < 0)
        .map((c) => c.textContent.slice(0, 20)),
      scrolled: wraps.filter((w) => w.scrollWidth > w.clientWidth).map((w) => w.className || w.textContent.slice(0, 20)) };
  });
  check(narrow.page <= 390 && narrow.scrolled.length === 0, 'no horizontal overflow at 390 px', JSON.stringify(narrow));
  check(narrow.cells > 100 && narrow.outside.length === 0, 'every table cell and what it holds inside 390 px', narrow.outside.slice(0, 4).join(','));
  await page.click('th button[data-sort="age"]');
  check((await page.getAttribute('#nodes th:nth-child(3)', 'aria-sort')) === 'ascending', 'sorting at 390 px');
  await page.click('th button[data-sort="node"]');
  await page.evaluate(axe.source);
  const narrowAxe = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const badNarrow = narrowAxe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  check(badNarrow.length === 0, 'no serious or critical accessibility violation at 390 px',
    badNarrow.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')}`).join(' | '));
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, 'web-390x844.png') });
  await page.$eval('#nodes-h', (e) => e.scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'web-390x844-nodes.png') });
  await page.evaluate(() => window.scrollTo(0, 0));

  check(consoleErrors.length === 0, 'no console error', consoleErrors.join(' | '));
  check(offLoopback.length === 0, 'no request leaves loopback', offLoopback.join(' '));

  // vexa-link stopped: the page says it has lost the station. The banner
  // grey with the last state known, every section and value greyed with
  // "no answer since" the last answer (local time beside UTC), no quality
  // cell saying "fresh".
  const lastSeen = Date.parse((await status()).time);
  link.child.kill('SIGTERM');
  await new Promise((r) => link.child.once('exit', r));
  const stoppedAt = Date.now();
  await page.waitForSelector('body.lost', { timeout: 5000 });
  const lostAfter = Date.now() - stoppedAt;
  const grey = (c) => { const [r, g, b] = c.match(/\d+/g).map(Number); return Math.max(r, g, b) - Math.min(r, g, b) <= 12; };
  const gone = await page.evaluate(() => {
    const css = (e, k) => getComputedStyle(e)[k];
    const banner = document.getElementById('banner');
    return { cls: banner.className, bg: css(banner, 'backgroundColor'), state: document.getElementById('link-state').textContent,
      reason: document.getElementById('link-reason').textContent, line: document.getElementById('lost').textContent,
      notes: [...document.querySelectorAll('.lost-note')].map((e) => e.textContent),
      quality: [...document.querySelectorAll('#nodes td.quality')].map((e) => e.textContent),
      colours: [...document.querySelectorAll('#nodes td, #pcs td, .facts dd, .events li')].map((e) => css(e, 'color')),
      rows: [...document.querySelectorAll('#nodes tr[class], #pcs tr[class]')].filter((e) => e.className)
        .map((e) => css(e, 'backgroundColor')) };
  });
  console.log(`# lost state ${lostAfter} ms after vexa-link ended`);
  check(gone.cls === 'banner state-lost' && grey(gone.bg) && gone.state === 'no answer' && /^last known: /.test(gone.reason),
    'banner grey, "no answer", the last state known', JSON.stringify([gone.cls, gone.bg, gone.state, gone.reason]));
  const hhmmss = (ms, zone) => new Date(ms).toLocaleTimeString('en-GB', { timeZone: zone, hour12: false });
  const m = /^No answer from vexa-link since (\d\d:\d\d:\d\d) local \((\d\d:\d\d:\d\d)Z\)/.exec(gone.line);
  check(m && Math.abs(Date.parse(`1970-01-01T${m[2]}Z`) - Date.parse(`1970-01-01T${hhmmss(lastSeen, 'UTC')}Z`)) <= 2000
    && m[1] === hhmmss(Date.parse(`${new Date(lastSeen).toISOString().slice(0, 11)}${m[2]}Z`), ZONE),
  '"no answer since" the last answer, local and UTC', `${gone.line} (last document ${new Date(lastSeen).toISOString()})`);
  check(gone.notes.length === 6 && gone.notes.every((n) => m && n === `no answer since ${m[1]}`), 'every section says so',
    JSON.stringify(gone.notes));
  check(gone.quality.length === 12 && gone.quality.every((q) => /^unknown \(last: /.test(q)), 'no node reads as current',
    gone.quality.slice(0, 2).join(','));
  check(gone.colours.length > 100 && gone.colours.every(grey) && gone.rows.every(grey), 'every value greyed',
    [...new Set(gone.colours.concat(gone.rows).filter((c) => !grey(c)))].join(' '));
  await page.screenshot({ path: path.join(shots, 'web-lost-390x844.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: path.join(shots, 'web-lost-1280x800.png') });
  console.log(`# screenshots in ${shots}`);

  await browser.close();
}

main().then(() => {
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}, (e) => {
  console.log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
