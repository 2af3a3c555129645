// The moment an import starts: its card stands first at once (never the
// card of an import that ended before), and focus goes to what comes next:
// the job card's heading, or the refusal's message. The start's request is
// held by the test until what the page shows meanwhile was read. At 390 and
// 1280 pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { driverAndBrowser, openPage, closePage, waitFor, until, importChosen, assertAccessible } from './harness.mjs';

const env = driverAndBrowser();

// Holds the requests of a route until release().
async function holdRoute(page, pattern) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route(pattern, async (r) => {
    await gate;
    await r.continue();
  });
  return { release };
}

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { tag: a.tagName, id: a.id, text: a.textContent.trim().slice(0, 80) };
});
const firstCard = (page) => page.evaluate(() => {
  const c = document.getElementById('job-cards').firstElementChild;
  return c ? c.querySelector('h3').textContent : null;
});

// slowPace: the status says this computer's imports went at 2 files a
// minute with either preparation, so that 30 files are a large import.
async function openAdd(viewport, { slowPace = false } = {}) {
  const page = await openPage(env.browser, null, { viewport });
  let statusServed = 0;
  if (slowPace) {
    await page.route('**/api/status', async (r) => {
      const response = await r.fetch();
      const real = await response.json();
      await r.fulfill({ response, json: { ...real, import_rates: { balanced: 2, quick: 2 } } });
      statusServed++;
    });
  }
  await page.goto(env.driver.url);
  if (slowPace) await until(() => statusServed > 0, { what: 'the status answered' });
  if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
  await page.click('#nav-add');
  return page;
}
const note = (name) => ({ name, mimeType: 'text/markdown', buffer: Buffer.from(`# ${name}\n\nOtters swim, ${name}.\n`) });

for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  for (const button of ['#largeImportStart', '#largeImportFast']) {
    test(`${button} at ${viewport.width}: the new import's card stands first at once and takes focus`, async () => {
      const page = await openAdd(viewport, { slowPace: true });
      // An upload that finished: its card says Finished.
      await importChosen(page, '#filePick', [note(`first-${viewport.width}-${button.slice(1)}.md`)]);
      await waitFor(page, () => /— Finished/.test(document.querySelector('#job-cards .job-card h3')?.textContent || ''), null, { what: 'the first upload to finish' });

      // A large upload (15 minutes at this computer's pace): its request is
      // held until the test has looked.
      const held = await holdRoute(page, '**/api/upload');
      const files = Array.from({ length: 30 }, (_, i) => note(`large-${viewport.width}-${button.slice(1)}-${i}.md`));
      await importChosen(page, '#filePick', files);
      await page.waitForSelector('#large-import:not([hidden])');
      await page.focus(button);
      await page.keyboard.press('Enter');
      await waitFor(page, () => !!document.querySelector('#job-cards > [data-status="starting"]'), null, { what: 'the starting card' });
      assert.equal(await firstCard(page), 'Upload of 30 files — Starting');
      assert.deepEqual(await focused(page), { tag: 'H3', id: '', text: 'Upload of 30 files — Starting' });
      await assertAccessible(page, `an upload starting at ${viewport.width}`);

      held.release();
      await waitFor(page, () => /^Upload of 30 files — /.test(document.querySelector('#job-cards .job-card h3')?.textContent || ''), null, { what: 'the job card' });
      assert.equal(await page.locator('#job-cards > [data-status="starting"]').count(), 0);
      const f = await focused(page);
      assert.equal(f.tag, 'H3');
      assert.match(f.text, /^Upload of 30 files — /);
      assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#job-cards .job-card h3')), true);
      await waitFor(page, () => !/— Running/.test(document.querySelector('#job-cards .job-card h3').textContent), null, { what: 'the upload to end' });
      await closePage(page);
    });
  }

  test(`Enter on Import this path at ${viewport.width}: focus stays while the folder is counted, then goes to the card, or to the refusal`, async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vemo-start-'));
    for (let i = 0; i < 3; i++) writeFileSync(path.join(dir, `n-${i}.md`), `# N ${i}\n\nHerons wait, ${i}.\n`);
    const page = await openAdd(viewport);
    const body = (r) => JSON.parse(r.postData() || '{}');
    // The count and the start are each held until released; refused: the
    // start is answered with a refusal.
    const gate = () => { let release; const promise = new Promise((resolve) => { release = resolve; }); return { promise, release }; };
    const counting = gate(), starting = gate();
    let refuse = false;
    await page.route('**/api/ingest', async (r) => {
      const review = body(r.request()).review === true;
      await (review ? counting : starting).promise;
      if (refuse && !review) return r.fulfill({ status: 409, contentType: 'text/plain', body: 'The library is busy; try again.' });
      return r.continue();
    });
    await page.fill('#ingestPath', dir);
    await page.selectOption('#ingestKind', 'dir');
    await page.focus('#ingestBtn');
    await page.keyboard.press('Enter');
    await until(() => page.sent.some((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/ingest'), { what: 'the count to start' });
    assert.equal((await focused(page)).id, 'ingestBtn', 'focus stays on the button while the folder is counted');
    // A second press while it counts starts nothing more.
    await page.keyboard.press('Enter');
    counting.release();
    await waitFor(page, () => !!document.querySelector('#job-cards > [data-status="starting"]'), null, { what: 'the starting card' });
    assert.deepEqual(await focused(page), { tag: 'H3', id: '', text: `Import from ${dir} — Starting` });
    starting.release();
    await waitFor(page, () => /^Import from .* — Finished$/.test(document.querySelector('#job-cards .job-card h3')?.textContent || ''), null, { what: 'the import to end' });
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#job-cards .job-card h3')), true);
    assert.equal(page.sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/ingest').length, 2, 'one count, one start');

    // Refused: focus goes to the refusal's message.
    refuse = true;
    await page.focus('#ingestBtn');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.getElementById('ingest-result').textContent === 'The library is busy; try again.', null, { what: 'the refusal' });
    assert.equal((await focused(page)).id, 'ingest-result');
    assert.equal(await page.locator('#job-cards > [data-status="starting"]').count(), 0);
    await assertAccessible(page, `an import refused at ${viewport.width}`);
    await closePage(page);
  });
}
