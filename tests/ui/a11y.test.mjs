// The accessibility check (axe-core inside the page) over the screens and
// states a person reaches: every screen in each theme, interface sizes 90
// and 150, a 390×844 window, an answer with its citations and sources, the
// reading pane, the guide and the turn-off panel open, the notices. No
// violation of impact "critical" or "serious" is allowed; a planted nameless
// button shows that the check does fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, waitFor, ask, turnsEnded, axeViolations, assertAccessible, closePage, settled } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);
const SCREENS = ['chat', 'kb', 'add', 'learning', 'settings'];

async function ready(page) {
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown', null, { what: 'the status' });
}
async function everyScreen(page, what) {
  for (const s of SCREENS) {
    await page.evaluate((x) => document.getElementById(`nav-${x}`).click(), s);
    // Screens load their data as they open: check what they show once every
    // request they started has been answered and drawn.
    await settled(page);
    await assertAccessible(page, `${what}, ${s}`);
  }
}

test('the check fails on a nameless button', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await ready(page);
  assert.deepEqual(await axeViolations(page), []);
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'planted';
    document.getElementById('ask').appendChild(b);
  });
  const found = await axeViolations(page);
  assert.deepEqual(found, ['button-name (critical): #planted']);
  await assert.rejects(assertAccessible(page, 'planted'), /button-name \(critical\): #planted/);
  await closePage(page);
});

test('every screen in each theme and at sizes 90 and 150', { timeout: 240000 }, async () => {
  const looks = [
    { theme: 'fern-haze', size: '100' }, { theme: 'fern-haze-night', size: '100' }, { theme: 'classic', size: '100' },
    { theme: 'fern-haze', size: '90' }, { theme: 'fern-haze-night', size: '150' },
  ];
  for (const look of looks) {
    const page = await openPage(env.browser, null, { track: true, storage: { 'vemo-theme': look.theme, 'vemo-ui-scale': look.size } });
    await page.goto(env.driver.url);
    await ready(page);
    await everyScreen(page, `${look.theme} at ${look.size}`);
    await closePage(page);
  }
});

test('a 390×844 window: every screen, the menu open', { timeout: 120000 }, async () => {
  const page = await openPage(env.browser, null, { track: true, viewport: { width: 390, height: 844 } });
  await page.goto(env.driver.url);
  await ready(page);
  await everyScreen(page, '390 px');
  await page.click('#menuBtn');
  await assertAccessible(page, '390 px, menu open');
  await closePage(page);
});

test('an answer with citations, the reading pane, the guide, the turn-off panel and the notices', { timeout: 120000 }, async () => {
  for (const theme of ['fern-haze', 'fern-haze-night', 'classic']) {
    const page = await openPage(env.browser, null, { storage: { 'vemo-theme': theme } });
    await page.goto(env.driver.url);
    await ready(page);
    await env.driver.cmd('synthetic', { tokens: 0, sources: 2, answer: '## Kestrels\n\nThey hover [1] and **stoop** [2].\n\n- `code` [3]' });
    await ask(page, 'kestrels');
    await turnsEnded(page, 1);
    await assertAccessible(page, `${theme}: an answer`);
    await page.click('#conversation button[data-cite="1"]');
    await page.waitForSelector('#reader:not([hidden])');
    await assertAccessible(page, `${theme}: the reading pane`);
    await page.keyboard.press('Escape');
    await page.click('#guideBtn');
    await assertAccessible(page, `${theme}: the guide`);
    await page.click('#closeGuide');
    await page.click('#shutdownHeader');
    await assertAccessible(page, `${theme}: the turn-off panel`);
    await page.click('#shutdownCancel');
    // A failed answer and the notices.
    await page.route('**/api/chat', (route) => route.abort('connectionrefused'));
    await ask(page, 'unreachable');
    await page.waitForSelector('[data-role=failure]');
    await page.route('**/api/status', (route) => route.abort('connectionrefused'));
    await page.click('#status-btn');
    await page.waitForSelector('#status-notice:not([hidden])');
    await assertAccessible(page, `${theme}: a failed answer and the status notice`);
    await page.unroute('**/api/status');
    await env.driver.cmd('ollama-down', true);
    try {
      await page.click('#status-btn');
      await page.waitForSelector('#ollama-notice:not([hidden])');
      await page.fill('#vemo-question', 'anything');
      await page.press('#vemo-question', 'Enter');
      await page.waitForSelector('#ask-note:not([hidden])');
      await assertAccessible(page, `${theme}: the local AI notice`);
    } finally {
      await env.driver.cmd('ollama-down', false);
    }
    await closePage(page);
  }
});
