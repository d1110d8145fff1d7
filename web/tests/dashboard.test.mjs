// The dashboard in Chromium against kelt-cli serve logging a simulated rig of four lamp
// controllers (node 3 refuses firmware record 5): the rig table and its live updates, unplug
// and plug, the node page's charts, a rig update, the keyboard and accessible names, the
// layout at tablet and laptop sizes, and reconnecting after the server was away.
//
//   KELT_CLI=build/bin/kelt-cli KELT_NODESIM=build/bin/vorn-nodesim node --test web/tests/

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  NODE_COUNT, REFUSING_NODE, TOKEN, openBrowser, skipReason, startRig, until,
} from './harness.mjs';

const skip = skipReason();
const serialOf = (k) => String(400216 + k);
const row = (page, k) => page.locator(`#rig-table tr[data-serial="${serialOf(k)}"]`);

// Waits until the element's text is the expected one; how long it took.
async function textWithin(page, selector, expected, timeout) {
  const started = Date.now();
  await page.waitForFunction(({ sel, want }) => {
    const el = document.querySelector(sel);
    return el && el.textContent.trim() === want;
  }, { sel: selector, want: expected }, { timeout, polling: 50 });
  return Date.now() - started;
}

describe('dashboard', { skip: skip ?? false }, () => {
  let rig;
  let browser;
  let page;

  before(async () => {
    rig = await startRig();
    browser = await openBrowser({ width: 1280, height: 800 });
    page = browser.page;
    await page.goto(rig.url);
    await page.waitForSelector(`#rig-table tbody tr:nth-child(${NODE_COUNT})`);
  });

  after(async () => {
    await browser?.close();
    await rig?.close();  // fails when the server does not end cleanly
  });

  it('lists the four nodes with their readings and units', async () => {
    await page.waitForFunction(() => document.querySelector('#connection')?.dataset.state === 'live');
    for (let k = 1; k <= NODE_COUNT; k++) {
      const r = row(page, k);
      await r.locator('td.col-mains_voltage').filter({ hasText: / V$/ }).waitFor();
      assert.equal(await r.locator('.node-link').textContent(), `Greenhouse ${k}`);
      assert.equal(await r.locator('.serial').textContent(), `Serial ${serialOf(k)}`);
      assert.equal(await r.locator('.model').textContent(), 'TOR4 Environmental Lamp Controller');
      assert.match(await r.locator('td.col-firmware').textContent(), /^\d+\.\d+\.\d+/);
      assert.match(await r.locator('.link').textContent(), /^USB: /);
      assert.equal(await r.locator('.badge.present').textContent(), 'Present');
      const cells = {
        mains_voltage: /^\d+\.\d V$/,
        load_current: /^\d+\.\d A$/,
        circuit_temperature: /^-?\d+\.\d °C$/,
        outside_temperature: /^-?\d+\.\d °C$/,
        inside_temperature: /^-?\d+\.\d °C$/,
        humidity: /^\d+\.\d %$/,
        fans: /^(\d+|FAULT|#ERROR#)( · (\d+|FAULT|#ERROR#))* rpm$/,
      };
      for (const [column, pattern] of Object.entries(cells)) {
        assert.match(await r.locator(`td.col-${column}`).textContent(), pattern, `node ${k} ${column}`);
      }
      assert.match(await r.locator('.age').textContent(), /^Updated \d/);
    }
    assert.match(await page.locator('#rig-summary').textContent(), /^4 nodes, 4 present/);
    assert.deepEqual(browser.problems, []);
  });

  it('shows a changed reading within 2 s, without a reload', async () => {
    await page.evaluate(() => { window.keltSamePage = true; });
    await rig.set(1, 'circuit', 85);
    const took = await textWithin(page,
      `#rig-table tr[data-serial="${serialOf(1)}"] td.col-circuit_temperature`, '85.0 °C', 2000);
    assert.ok(took <= 2000, `took ${took} ms`);
    assert.equal(await page.evaluate(() => window.keltSamePage), true, 'the page was reloaded');
  });

  it('marks an unplugged node absent within 2 s, and present when plugged in again', async () => {
    const badge = `#rig-table tr[data-serial="${serialOf(2)}"] .badge`;
    await rig.unplug(2);
    await textWithin(page, badge, 'Absent', 2000);
    // Said in words, and the row marked, not by colour alone.
    assert.match(await row(page, 2).textContent(), /Absent/);
    assert.match(await row(page, 2).locator('.age').textContent(), /^Last seen/);
    assert.match(await page.locator('#rig-summary').textContent(), /3 present, 1 absent/);
    await rig.plug(2);
    await textWithin(page, badge, 'Present', 20000);
    assert.equal(await row(page, 2).getAttribute('class'), '');
  });

  it('draws the node page\'s four charts over the last 5 minutes', async () => {
    await row(page, 1).locator('.node-link').click();
    await page.waitForSelector('#chart-power');
    assert.equal(await page.locator('#node-heading').textContent(), `Greenhouse 1 (${serialOf(1)})`);
    assert.equal(await page.locator('button[data-range="5m"]').getAttribute('aria-pressed'), 'true');
    for (const chart of ['power', 'temperatures', 'humidity', 'fans']) {
      await page.waitForFunction((id) => Number(document.getElementById(id)?.dataset.points) > 0,
        `chart-${chart}`, { timeout: 20000 });
      assert.equal(await page.locator(`#chart-${chart} canvas`).count(), 1, chart);
    }
    assert.match(await page.locator('#chart-status').textContent(), /^5 minutes up to /);
    // A range button loads its range.
    await page.locator('button[data-range="1h"]').click();
    await page.waitForFunction(() => /^1 hour/.test(document.getElementById('chart-status').textContent));
    assert.ok(Number(await page.locator('#chart-power').getAttribute('data-points')) > 0);
    assert.deepEqual(browser.problems, []);
  });

  it('sends writes with the token, once it is given, and follows the stream with it', async () => {
    await page.goto(`${rig.url}#/node/${serialOf(4)}`);
    await page.waitForSelector('#label-input');
    await page.fill('#label-input', 'Stage left');
    await page.getByRole('button', { name: 'Set label' }).click();
    await page.waitForFunction(() => /^Not set: A token is needed/.test(
      document.getElementById('label-status').textContent));

    // The refusal opens the token's field.
    assert.equal(await page.locator('#token-details').evaluate((el) => el.open), true);
    await page.fill('#token', TOKEN);
    await page.getByRole('button', { name: 'Use token' }).click();
    assert.equal(await page.locator('#token-state').textContent(), 'set');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('kelt.token')), TOKEN);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    await page.getByRole('button', { name: 'Set label' }).click();
    await page.waitForFunction(() => document.getElementById('label-status').textContent ===
      'Label set to "Stage left"');
    // The stream now comes through fetch() with the token; the table follows the new label.
    await page.waitForFunction(() => document.querySelector('#connection')?.dataset.state === 'live');
    await page.goto(`${rig.url}#/`);
    await textWithin(page, `#rig-table tr[data-serial="${serialOf(4)}"] .node-link`, 'Stage left', 15000);
    assert.match(await row(page, 4).locator('td.col-mains_voltage').textContent(), / V$/);
  });

  it('updates three nodes from the page: two new versions, one refusal; then skips a node on the version', async () => {
    const file = await rig.firmwareFile('2.4.0');
    await page.goto(`${rig.url}#/update`);
    await page.waitForSelector(`#choose-${serialOf(3)}:not([disabled])`);
    // Every state text a row ever shows is kept: none of the refusing node's may be "Complete".
    await page.evaluate(() => {
      window.keltStates = {};
      new MutationObserver(() => {
        for (const tr of document.querySelectorAll('#job-table tbody tr')) {
          const seen = (window.keltStates[tr.dataset.serial] ??= []);
          const text = tr.querySelector('.state').textContent;
          if (seen[seen.length - 1] !== text) seen.push(text);
        }
      }).observe(document.getElementById('job-table'), { subtree: true, childList: true, characterData: true });
    });
    await page.setInputFiles('#fw-file', file);
    for (const k of [1, 2, REFUSING_NODE]) await page.check(`#choose-${serialOf(k)}`);
    assert.equal(await page.locator('#select-all').evaluate((el) => el.indeterminate), true);
    await page.getByRole('button', { name: 'Start update' }).click();
    await page.waitForSelector('#job-table tbody tr');
    assert.equal(await page.locator('#job-table progress').count(), 3);
    await page.waitForSelector('#job-summary[data-done="1"]', { timeout: 120000 });

    const result = async (k) => {
      const tr = page.locator(`#job-table tr[data-serial="${serialOf(k)}"]`);
      return {
        state: await tr.getAttribute('data-state'),
        shown: await tr.locator('.state').textContent(),
        before: await tr.locator('.before').textContent(),
        after: await tr.locator('.after').textContent(),
        message: await tr.locator('.message').textContent(),
      };
    };
    for (const k of [1, 2]) {
      const r = await result(k);
      assert.equal(r.state, 'complete', `node ${k}: ${JSON.stringify(r)}`);
      assert.equal(r.shown, 'Complete');
      assert.equal(r.before, '2.3.7 (build 20161)');
      assert.equal(r.after, '2.4.0 (build 20400)');
    }
    const refused = await result(REFUSING_NODE);
    assert.equal(refused.state, 'failed', JSON.stringify(refused));
    assert.equal(refused.shown, 'Failed');
    assert.notEqual(refused.message, '');
    assert.equal(await page.locator(`#job-table tr[data-serial="${serialOf(4)}"]`).count(), 0);
    const states = await page.evaluate(() => window.keltStates);
    assert.ok(!states[serialOf(REFUSING_NODE)].includes('Complete'), JSON.stringify(states));
    const summary = await page.locator('#job-summary').textContent();
    assert.match(summary, /2 complete, 1 failed/);
    const firstJob = summary.match(/^Update (\d+)/)[1];

    // The rig table shows the new versions.
    await page.goto(`${rig.url}#/`);
    for (const k of [1, 2]) {
      await textWithin(page, `#rig-table tr[data-serial="${serialOf(k)}"] td.col-firmware`,
        '2.4.0 (build 20400)', 20000);
    }
    assert.equal(await row(page, REFUSING_NODE).locator('td.col-firmware').textContent(),
      '2.3.7 (build 20161)');

    // Again, only where the firmware differs from the file's version: node 1 has it already.
    await page.goto(`${rig.url}#/update`);
    await page.setInputFiles('#fw-file', file);
    await page.check(`#choose-${serialOf(1)}`);
    await page.check(`#choose-${serialOf(4)}`);
    await page.check('#only-other');
    assert.equal(await page.inputValue('#fw-version'), '2.4.0');  // from the file's name
    await page.getByRole('button', { name: 'Start update' }).click();
    await page.waitForFunction((first) => {
      const el = document.getElementById('job-summary');
      return !el.textContent.startsWith(`Update ${first}:`) && el.dataset.done === '1';
    }, firstJob, { timeout: 120000 });
    assert.equal(await page.locator(`#job-table tr[data-serial="${serialOf(1)}"]`).getAttribute('data-state'), 'skipped');
    assert.equal(await page.locator(`#job-table tr[data-serial="${serialOf(1)}"] .state`).textContent(), 'Skipped');
    assert.equal(await page.locator(`#job-table tr[data-serial="${serialOf(4)}"]`).getAttribute('data-state'), 'complete');

    await page.goto(`${rig.url}#/`);
    await textWithin(page, `#rig-table tr[data-serial="${serialOf(4)}"] td.col-firmware`,
      '2.4.0 (build 20400)', 20000);
  });

  it('names every control and reaches the main ones by Tab, with a visible focus', async () => {
    const cdp = await page.context().newCDPSession(page);
    const interactive = new Set(['button', 'link', 'textbox', 'checkbox', 'combobox', 'radio',
      'spinbutton', 'slider', 'searchbox', 'menuitem', 'tab', 'switch', 'DisclosureTriangle']);
    for (const route of ['#/', `#/node/${serialOf(1)}`, '#/events', '#/update']) {
      await page.goto(`${rig.url}${route}`);
      await page.waitForTimeout(1500);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const unnamed = nodes.filter((n) => !n.ignored && interactive.has(n.role?.value) &&
        !(n.name?.value ?? '').trim()).map((n) => n.role.value);
      assert.deepEqual(unnamed, [], `controls without a name on ${route}`);
      const unlabelled = await page.evaluate(() => [...document.querySelectorAll('button, input, select')]
        .filter((el) => el.offsetParent !== null || el.type === 'file')
        .filter((el) => !(el.labels?.length || el.getAttribute('aria-label') || el.textContent.trim()))
        .map((el) => el.outerHTML));
      assert.deepEqual(unlabelled, [], `controls without a label on ${route}`);
    }
    await cdp.detach();

    // Tab goes through the pages' links and the token, then the nodes in the table's order.
    const tabs = async (count) => {
      const seen = [];
      for (let i = 0; i < count; i++) {
        await page.keyboard.press('Tab');
        seen.push(await page.evaluate(() => {
          const el = document.activeElement;
          return el.id || el.textContent.trim().split('\n')[0];
        }));
      }
      return seen;
    };
    const inOrder = (seen, wanted) => {
      let at = -1;
      for (const w of wanted) {
        const next = seen.indexOf(w, at + 1);
        assert.ok(next > at, `"${w}" after the ones before it in ${JSON.stringify(seen)}`);
        at = next;
      }
    };
    await page.goto(`${rig.url}#/`);
    await page.reload();  // Tab starts at the top of a fresh page
    await page.waitForSelector(`#rig-table tbody tr:nth-child(${NODE_COUNT})`);
    inOrder(await tabs(12), ['Rig', 'Events', 'Rig update', 'Token: set', 'Greenhouse 1',
      'Greenhouse 2', 'Greenhouse 3', 'Stage left']);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none');

    // Enter on a node's link opens its page with the focus on its heading.
    await page.locator('#rig-table .node-link').first().focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'node-heading');

    await page.goto(`${rig.url}#/update`);
    await page.waitForSelector(`#choose-${serialOf(1)}`);
    await page.locator('#update-heading').focus();
    inOrder(await tabs(12), ['fw-file', 'select-all', `choose-${serialOf(1)}`,
      `choose-${serialOf(4)}`, 'only-other', 'Start update']);
    // Space on "Select all" chooses every present node.
    await page.locator('#select-all').focus();
    await page.keyboard.press('Space');
    assert.equal(await page.locator('.node-choices input:checked').count(), NODE_COUNT);
  });

  it('fits a tablet and a laptop without sideways scrolling', async () => {
    for (const size of [{ width: 800, height: 1280 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(size);
      for (const route of ['#/', `#/node/${serialOf(1)}`, '#/events', '#/update']) {
        await page.goto(`${rig.url}${route}`);
        await page.waitForTimeout(1000);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= size.width, `${route} at ${size.width}x${size.height} is ${wide} px wide`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('reconnects after the server was away and reloads the rig', async () => {
    await page.goto(`${rig.url}#/`);
    await page.waitForFunction(() => document.querySelector('#connection')?.dataset.state === 'live');
    let nodeLoads = 0;
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/v1/nodes') nodeLoads += 1;
    });
    await rig.stopServer();
    await page.waitForFunction(() => document.querySelector('#connection').dataset.state !== 'live',
      null, { timeout: 20000 });
    assert.match(await page.locator('#connection .text').textContent(), /Reconnecting|Connecting/);
    await rig.startServer();
    await page.waitForFunction(() => document.querySelector('#connection').dataset.state === 'live',
      null, { timeout: 60000 });
    await until('the nodes loaded again', () => nodeLoads > 0, 10000);
    assert.equal(await page.locator('#rig-table tbody tr').count(), NODE_COUNT);
    assert.equal(await page.locator('#connection .text').textContent(), 'Live');
  });
});
