// An import whose search index holds its write: the header says the work
// while the index still answers the page's status, and once the page learns
// the index no longer answers, says that ahead of the work that waits on
// it. The stall is said in one place: the header while the write is held,
// the attention banner once the import was cut; the cards keep their own
// facts and offer what they can run once the index answers again. At 390
// and 1280 pixels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withDriver, launchBrowser, openPage, closePage, waitFor, shot } from './harness.mjs';

const env = {};
before(async () => { env.browser = await launchBrowser(); });
after(async () => { await env.browser?.close(); });

for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`an import held by the search index: the header says the index first once it is down (${viewport.width})`, () => withDriver(async (driver) => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vemo-stall-'));
    for (let i = 0; i < 4; i++) writeFileSync(path.join(dir, `note-${i}.md`), `# Note ${i}\n\nRivers carry silt, note ${i}.\n`);
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(driver.url);
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Ready', null, { what: 'the first status' });
    // The index takes no write: the import's first file waits on it.
    await driver.cmd('qdrant-hold', { route: 'upsert' });
    if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
    await page.click('#nav-add');
    await page.fill('#ingestPath', dir);
    await page.selectOption('#ingestKind', 'dir');
    await page.click('#ingestBtn');
    const header = () => page.evaluate(() => ({
      text: document.getElementById('status-text').textContent,
      narrow: document.getElementById('mobileStatus').getAttribute('aria-label') || '',
      running: [...document.querySelectorAll('.job-card')].some((c) => c.getAttribute('data-status') === 'running'),
    }));
    // A held write is no progress: once the store tells the job held, the
    // header says the index rather than the work.
    await waitFor(page, () => document.querySelector('.job-card')?.getAttribute('data-status') === 'running', null, { what: 'the import to run' });
    // Now the index stops answering the page's status too.
    await driver.cmd('qdrant-hold', { route: 'collection' });
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Search index not answering', null, { what: 'the header to say the index' });
    const seen = await header();
    assert.equal(seen.text, 'Search index not answering');
    assert.ok(seen.running, 'the import still runs, held by the index');
    if (viewport.width < 800) assert.match(seen.narrow, /Search index not answering/);
    await closePage(page);
  }));
}

// Sentences that say the search index does not answer, in what the person
// sees: the visible text of the page and the narrow header's name.
async function stallSaid(page) {
  return page.evaluate(() => {
    const said = /not answering|stopped answering|does not answer|once it answers/gi;
    const where = [];
    const look = (name, text) => { for (const m of (text || '').matchAll(said)) where.push(`${name}: ${m[0]}`); };
    const banner = document.getElementById('library-attention');
    look('banner', banner.hidden ? '' : banner.innerText);
    for (const n of document.querySelectorAll('[data-role="cut-import"]')) look('cut card', n.innerText);
    for (const n of document.querySelectorAll('.job-card')) look('job card', n.innerText);
    const status = document.getElementById('status-text');
    look('header', status.getClientRects().length ? status.innerText : document.getElementById('mobileStatus').getAttribute('aria-label'));
    return where;
  });
}

async function startFolderImport(page, dir) {
  if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
  await page.click('#nav-add');
  await page.fill('#ingestPath', dir);
  await page.selectOption('#ingestKind', 'dir');
  await page.click('#ingestBtn');
}

function notesFolder(count) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vemo-stall-'));
  for (let i = 0; i < count; i++) writeFileSync(path.join(dir, `note-${i}.md`), `# Note ${i}\n\nRivers carry silt, note ${i}.\n`);
  return dir;
}

for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  // The store waits for a held write as long as the test runs.
  test(`a write the index holds: the header says it once and a cut card waits without offering its rest (${viewport.width})`, () => withDriver(async (driver) => {
    const seeded = await driver.cmd('seed-cut-import', { files: { 'a.md': '# A\n\nApples.', 'b.md': '# B\n\nBeans.' }, files_total: 2, files_done: 1, reimported: 0, in: ['a.md'] });
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(driver.url);
    await waitFor(page, () => !!document.querySelector('[data-role="cut-import"] [data-action="run-rest"]'), null, { what: 'the cut card with its rest' });
    assert.match(await page.textContent('[data-role="cut-message"]'), /Run the rest to import what is missing/);

    await driver.cmd('qdrant-hold', { route: 'upsert' });
    await startFolderImport(page, notesFolder(2));
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Search index not answering', null, { what: 'the header to say the held write' });
    await waitFor(page, () => !document.querySelector('[data-action="run-rest"]'), null, { what: 'the cut card to stop offering its rest' });
    const held = await page.evaluate(() => ({
      cut: document.querySelector('[data-role="cut-message"]').textContent,
      running: [...document.querySelectorAll('.job-card')].some((c) => c.getAttribute('data-status') === 'running'),
      narrow: document.getElementById('mobileStatus').getAttribute('aria-label') || '',
    }));
    assert.ok(held.running, 'the import still runs, held by the index');
    assert.equal(held.cut, `The import of ${seeded.path} was cut short. 1 of its 2 files was imported. The rest waits for the search index.`);
    if (viewport.width < 800) assert.match(held.narrow, /Search index not answering/);
    assert.deepEqual(await stallSaid(page), ['header: not answering']);
    await shot(page, `indexstall-held-${viewport.width}`, { fullPage: false });

    await closePage(page);
  }, ['--write-bound-ms=600000']));

  test(`an import the index cut: the banner alone says the stall and the cards agree while the index holds, answers and stops (${viewport.width})`, () => withDriver(async (driver) => {
    const dir = notesFolder(4);
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(driver.url);
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Ready', null, { what: 'the first status' });
    await driver.cmd('qdrant-hold', { route: 'upsert' });
    await startFolderImport(page, dir);
    await waitFor(page, () => document.querySelector('.job-card')?.getAttribute('data-status') === 'stopped', null, { what: 'the import cut by the held write' });
    await waitFor(page, () => !document.getElementById('library-attention').hidden && !!document.querySelector('[data-role="cut-import"]'), null, { what: 'the banner and the cut card' });

    const cards = () => page.evaluate(() => ({
      job: document.querySelector('.job-card [data-role="stopped-why"]')?.textContent,
      jobText: document.querySelector('.job-card').innerText,
      cut: document.querySelector('[data-role="cut-message"]').textContent,
      rest: !!document.querySelector('[data-action="run-rest"]'),
      header: document.getElementById('status-text').textContent,
    }));
    const cutLine = `The import of ${dir} was cut short. None of its 4 files were imported. The rest waits for the library's repair.`;
    const states = [
      ['the write still held', null, 'Library needs attention'],
      ['the index stops answering', async () => driver.cmd('qdrant-hold', { route: 'collection' }), 'Search index not answering'],
      ['the index answers again', async () => {
        await driver.cmd('qdrant-hold', { route: 'collection', hold: false });
        await driver.cmd('qdrant-hold', { route: 'upsert', hold: false });
      }, 'Library needs attention'],
    ];
    for (const [state, make, header] of states) {
      if (make) await make();
      await waitFor(page, (h) => document.getElementById('status-text').textContent === h, header, { what: `the header (${state})` });
      const seen = await cards();
      assert.equal(seen.job, 'The rest of its files were not tried.', state);
      assert.doesNotMatch(seen.jobText, /Run the rest|once it answers|repair/i, state);
      assert.equal(seen.cut, cutLine, state);
      assert.equal(seen.rest, false, `${state}: the rest cannot run before the repair`);
      const said = await stallSaid(page);
      // The banner says it once; the header may name the index only when
      // the index itself does not answer.
      assert.deepEqual(said.filter((w) => !w.startsWith('header')), ['banner: stopped answering'], state);
      assert.ok(await page.isVisible('#library-attention-repair'), `${state}: the banner's way out`);
      // And what is refused until the repair, once.
      const bannerText = await page.evaluate(() => document.getElementById('library-attention').innerText);
      assert.equal(bannerText.match(/nothing can be added/gi).length, 1, `${state}: ${bannerText}`);
    }
    await shot(page, `indexstall-cut-${viewport.width}`, { fullPage: false });
    await closePage(page);
  }));
}
