// The commissioning page's time to first draw: Debian's chromium, headless,
// opens URL; the page marks 'first-draw' once the first status document is
// drawn. Prints the navigation's timing and the mark, in ms.
//   NODE_PATH=<build>/npm/web/node_modules node web_first_draw.js URL
'use strict';
const { chromium } = require('playwright-core');

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  const runs = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(process.argv[2]);
    await page.waitForSelector('body[data-drawn="1"]', { timeout: 5000 });
    runs.push(await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { dcl: nav.domContentLoadedEventEnd, draw: performance.getEntriesByName('first-draw')[0].startTime };
    }));
  }
  const med = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[2];
  console.log(`first-draw-ms ${med('draw').toFixed(0)} dom-content-loaded-ms ${med('dcl').toFixed(0)}`);
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
