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
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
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
  check(row103.some((t) => /^PCS 1032: .*\bfault\b/.test(t)), 'PCS 1032 fault decoded in its row', row103);
  const alarms = await text('#alarms');
  check(/warning · PCS 1032 pcs-fault: fault/.test(alarms), 'PCS 1032 fault among the alarms', alarms);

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
  await page.waitForFunction(() => /pcs CCU 103 PCS 1 status .*\(was [^)]*fault\)/.test(
    document.getElementById('events').textContent), null, { timeout: 15000 });
  await page.waitForFunction(() => Number(document.getElementById('events').dataset.opens) >= 2, null, { timeout: 8000 });
  const shown = await page.$$eval('#events li', (l) => l.map((e) => ({ id: Number(e.dataset.id), line: e.textContent })));
  const logged = link.stderr().split('\n').filter((l) => /^\d{4}-\d\d-\d\dT.*Z \d+ (info|warning|error) /.test(l));
  const ids = shown.map((e) => e.id);
  check(ids.every((id, i) => i === 0 || id === ids[i - 1] + 1), 'event ids consecutive', ids.join(','));
  const lines = shown.map((e) => e.line);
  check(JSON.stringify(lines) === JSON.stringify(logged.slice(0, lines.length)), 'events as the log has them, in order',
    `${lines.length} shown, ${logged.length} logged`);
  check(Number(await page.getAttribute('#events', 'data-opens')) >= 2, 'the stream resumed after the server ended it');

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
  await page.setViewportSize({ width: 390, height: 844 });
  // Laid out again at the new width (bounded by playwright's timeout), then
  // two frames drawn: the screenshot shows the narrow layout, not a guess at
  // how long it takes.
  await page.waitForFunction(() => window.innerWidth === 390 && document.documentElement.scrollWidth <= 390,
    null, { timeout: 10000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: path.join(shots, 'web-390x844.png') });
  console.log(`# screenshots in ${shots}`);

  check(consoleErrors.length === 0, 'no console error', consoleErrors.join(' | '));
  check(offLoopback.length === 0, 'no request leaves loopback', offLoopback.join(' '));

  await browser.close();
  link.child.kill('SIGTERM');
  await new Promise((r) => link.child.once('exit', r));
}

main().then(() => {
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}, (e) => {
  console.log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
