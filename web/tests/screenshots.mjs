// Screenshots of the dashboard for the README, at a tablet's 800x1280 and a laptop's 1280x800:
// the rig (both sizes), a node's page and a rig update with one node refusing, written to
// docs/screenshots/. Not part of the tests.
//
//   node web/tests/screenshots.mjs [BIN-FOLDER] [--wait SECONDS]
//
// BIN-FOLDER (default build/bin) holds kelt-cli and vorn-nodesim; the rig is logged for --wait
// seconds (default 150) first, so the charts have a history. KELT_DASHBOARD_MOCK=1 takes the
// stand-in server instead, which has a day of made-up history.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const args = process.argv.slice(2);
const waitAt = args.indexOf('--wait');
const waitSeconds = waitAt >= 0 ? Number(args.splice(waitAt, 2)[1]) : 150;
const bin = path.resolve(args[0] ?? path.join(root, 'build/bin'));
process.env.KELT_CLI ??= path.join(bin, 'kelt-cli');
process.env.KELT_NODESIM ??= path.join(bin, 'vorn-nodesim');

const { REFUSING_NODE, TOKEN, openBrowser, skipReason, startRig } =
  await import('./harness.mjs');

const reason = skipReason();
if (reason) {
  console.error(`screenshots: ${reason}`);
  process.exit(1);
}
const out = path.join(root, 'docs/screenshots');
fs.mkdirSync(out, { recursive: true });
const mock = process.env.KELT_DASHBOARD_MOCK === '1';
const serialOf = (k) => String(400216 + k);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const rig = await startRig();
const browser = await openBrowser({ width: 1280, height: 800 });
const { page } = browser;
try {
  const started = Date.now();
  await rig.set(1, 'circuit', 72);  // a warm circuit, above the usual
  if (!mock) {
    console.log(`screenshots: logging the rig for ${waitSeconds} s`);
    await sleep(waitSeconds * 1000);
  }
  await rig.unplug(4);
  await sleep(3000);

  const shot = async (name, size, route, prepare) => {
    await page.setViewportSize(size);
    await page.goto(`${rig.url}${route}`);
    await page.reload();
    await page.waitForSelector('#connection[data-state="live"]');
    if (prepare) await prepare();
    await sleep(1500);
    await page.evaluate(() => document.activeElement?.blur());
    await page.screenshot({ path: path.join(out, name), fullPage: true });
    console.log(`screenshots: ${name}`);
  };
  const tablet = { width: 800, height: 1280 };
  const laptop = { width: 1280, height: 800 };

  await shot('dashboard-rig-tablet.png', tablet, '#/');
  await shot('dashboard-rig-laptop.png', laptop, '#/');
  await shot('dashboard-node-laptop.png', laptop, `#/node/${serialOf(1)}`, async () => {
    // A young log fills the charts better as a whole than as 5 minutes.
    if (!mock && Date.now() - started < 300000) await page.click('button[data-range="all"]');
    await page.waitForFunction(() => Number(document.getElementById('chart-power')?.dataset.points) > 0);
  });

  await rig.plug(4);
  const file = await rig.firmwareFile('2.4.0');
  await shot('dashboard-update-laptop.png', laptop, '#/update', async () => {
    await page.waitForSelector(`#choose-${serialOf(3)}:not([disabled])`);
    // The server was given a token: uploads need it.
    await page.locator('#token-details summary').click();
    await page.fill('#token', TOKEN);
    await page.getByRole('button', { name: 'Use token' }).click();
    await page.locator('#token-details summary').click();
    await page.setInputFiles('#fw-file', file);
    for (const k of [1, 2, REFUSING_NODE]) await page.check(`#choose-${serialOf(k)}`);
    await page.getByRole('button', { name: 'Start update' }).click();
    await page.waitForSelector('#job-summary[data-done="1"]', { timeout: 120000 });
  });
} finally {
  await browser.close();
  await rig.close();
}
