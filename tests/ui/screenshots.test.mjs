// Pictures of the screens a person spends the most time on, at a phone's
// window (360×780 and 390×844) and a laptop's (1280×800): Work with an
// answer, the import card while an import runs, and the review inbox. Each
// picture is what the window shows, taken once what it shows has been
// checked; they go to build/ui-screenshots (VEMO_UI_SCREENSHOTS).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, ask, turnsEnded, waitFor, importChosen, closePage } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);
const WINDOWS = [[360, 780], [390, 844], [1280, 800]];

// One picture a window of what `selector` shows, scrolled to `block`;
// `check` runs first in each window.
async function pictures(page, name, selector, block, check = async () => {}) {
  for (const [w, h] of WINDOWS) {
    await page.setViewportSize({ width: w, height: h });
    await page.$eval(selector, (n, b) => n.scrollIntoView({ block: b }), block);
    await check();
    await shot(page, `${name}-${w}x${h}`, { fullPage: false });
  }
}

test('Work with an answer', { timeout: 90000 }, async () => {
  const page = await openPage(env.browser, null, { storage: { 'vemo-tour-v1': 'dismissed' } });
  await page.goto(env.driver.url);
  await env.driver.cmd('synthetic', {
    tokens: 0, sources: 2,
    answer: '## Kestrels\n\nKestrels hover into the wind before they drop on their prey [1].\n\n- They nest on cliffs and tall buildings [2].\n- They hunt voles most of the year [1].',
  });
  await ask(page, 'How do kestrels hunt?');
  await turnsEnded(page, 1);
  assert.equal(await page.locator('#conversation article.turn button.cite').count() > 0, true, 'the answer cites its sources');
  // The picture shows the answer, not the hint of the focused question box.
  await page.evaluate(() => document.activeElement.blur());
  await page.mouse.move(0, 0);
  await pictures(page, 'work-answer', '#conversation article.turn', 'start');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the import card while an import runs', { timeout: 120000 }, async () => {
  // Every model call answers slowly, so the import is still running when
  // the pictures are taken.
  await env.driver.cmd('script', { ollama: [{ match: '', text: 'slow', delay_ms: 400 }] });
  try {
    const page = await openPage(env.browser, null, { storage: { 'vemo-tour-v1': 'dismissed' } });
    await page.goto(env.driver.url);
    await page.click('#nav-add');
    await importChosen(page, '#filePick', Array.from({ length: 12 }, (_, i) => ({
      name: `ohrid-${String(i + 1).padStart(2, '0')}.txt`, mimeType: 'text/plain',
      buffer: Buffer.from(`Ohrid note ${i + 1}: the lake, its springs at Sveti Naum and the trout that live only there.\n`),
    })));
    await waitFor(page, () => /^[1-9]\d* of 12 files done/.test(document.querySelector('#job-cards .job-card [data-role=progress]')?.textContent ?? ''),
      null, { what: 'a file of twelve done', timeout: 60000 });
    await pictures(page, 'import-card', '#job-cards .job-card', 'center', async () => {
      assert.equal(await page.getAttribute('#job-cards .job-card', 'data-status'), 'running', 'still running');
    });
    await page.click('#job-cards .job-card [data-role=cancel]');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  } finally {
    await env.driver.cmd('script', { ollama: [] });
  }
});

test('the review inbox', { timeout: 90000 }, async () => {
  await env.driver.cmd('seed-learning');
  await env.driver.cmd('seed-notes', { count: 30, prefix: 'Lake note' });
  const page = await openPage(env.browser, null, { storage: { 'vemo-tour-v1': 'dismissed' } });
  await page.goto(env.driver.url);
  await page.click('#nav-learning');
  await waitFor(page, () => document.querySelectorAll('#pattern-list [data-pattern-id]').length > 0, null, { what: 'the inbox' });
  assert.match(await page.textContent('#pattern-count'), /waiting for review; showing 1–20\.$/);
  await pictures(page, 'review-inbox', '#reviewPatterns', 'start');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
