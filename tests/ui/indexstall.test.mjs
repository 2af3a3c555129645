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
import { withDriver, launchBrowser, openPage, closePage, waitFor, until, sentTo, shot, assertAccessible } from './harness.mjs';

// The header while a search index VE MO did not start does not answer (the
// driver serves without the launcher's word unless --watched-index).
const notOwnHeader = 'Search index not answering — restart it where it runs';
const ownHeader = 'Search index not answering — VE MO restarts it if it stays silent';
// What the cut card adds while its rest waits for the search index.
const notOwnWayBack = 'VE MO did not start this search index, so it cannot start it again: restart the search index (Qdrant) where it runs. Run the rest is offered here when it is back.';
const ownWayBack = 'VE MO started this search index: it stops it and starts it again by itself when it stays silent, and Restart VE MO does that now. Run the rest is offered here when it is back.';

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
    await waitFor(page, (h) => document.getElementById('status-text').textContent === h, notOwnHeader, { what: 'the header to say the index' });
    const seen = await header();
    assert.equal(seen.text, notOwnHeader);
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
    await waitFor(page, (h) => document.getElementById('status-text').textContent === h, notOwnHeader, { what: 'the header to say the held write' });
    await waitFor(page, () => !document.querySelector('[data-action="run-rest"]'), null, { what: 'the cut card to stop offering its rest' });
    const held = await page.evaluate(() => ({
      cut: document.querySelector('[data-role="cut-message"]').textContent,
      running: [...document.querySelectorAll('.job-card')].some((c) => c.getAttribute('data-status') === 'running'),
      narrow: document.getElementById('mobileStatus').getAttribute('aria-label') || '',
    }));
    assert.ok(held.running, 'the import still runs, held by the index');
    assert.equal(held.cut, `The import of ${seeded.path} was cut short. 1 of its 2 files was imported. The rest waits for the search index. ${notOwnWayBack}`);
    assert.equal(await page.$('[data-role="cut-import"] [data-action="restart-index"]'), null, 'no restart of an index VE MO did not start');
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
      ['the index stops answering', async () => driver.cmd('qdrant-hold', { route: 'collection' }), notOwnHeader],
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

// No import runs and the search index takes requests without answering: the
// header and the cut card say what brings the index back. One VE MO started
// is stopped and started again by VE MO once it stays silent, and the card's
// Restart VE MO does that now (focus stays on the card while VE MO
// restarts); one VE MO did not start is restarted where it runs, and the
// card offers no restart. Once the index answers, Run the rest is back.
for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  for (const own of [true, false]) {
    const whose = own ? 'started by VE MO' : 'not started by VE MO';
    test(`a hung index and a cut import: the card says what brings the index back (${whose}, ${viewport.width})`, () => withDriver(async (driver) => {
      const seeded = await driver.cmd('seed-cut-import', { files: { 'a.md': '# A\n\nApples.', 'b.md': '# B\n\nBeans.' }, files_total: 2, files_done: 1, reimported: 0, in: ['a.md'] });
      const page = await openPage(env.browser, null, { viewport });
      await page.goto(driver.url);
      await waitFor(page, () => !!document.querySelector('[data-role="cut-import"] [data-action="run-rest"]'), null, { what: 'the cut card with its rest' });

      // Every read of the collection and every count is held unanswered:
      // the status and the card's readiness get no answer.
      await driver.cmd('qdrant-hold', { route: 'collection' });
      await driver.cmd('qdrant-hold', { route: 'count' });
      await page.click(await page.isVisible('#status-btn') ? '#status-btn' : '#mobileStatus');
      const header = own ? ownHeader : notOwnHeader;
      await waitFor(page, (h) => document.getElementById('status-text').textContent === h, header, { what: 'the header to say the index' });
      await waitFor(page, () => !document.querySelector('[data-action="run-rest"]'), null, { what: 'the cut card to stop offering its rest' });
      const seen = await page.evaluate(() => ({
        cut: document.querySelector('[data-role="cut-message"]').textContent,
        restart: [...document.querySelectorAll('[data-role="cut-import"] [data-action="restart-index"]')].map((b) => b.textContent),
        running: document.querySelectorAll('.job-card[data-status="running"]').length,
        narrow: document.getElementById('mobileStatus').getAttribute('aria-label') || '',
      }));
      assert.equal(seen.running, 0, 'no import runs');
      assert.equal(seen.cut, `The import of ${seeded.path} was cut short. 1 of its 2 files was imported. The rest waits for the search index. ${own ? ownWayBack : notOwnWayBack}`);
      assert.deepEqual(seen.restart, own ? ['Restart VE MO'] : []);
      if (viewport.width < 800) assert.equal(seen.narrow, `Status: Trouble, ${header}`);
      // The stall itself is said once, by the header.
      assert.deepEqual(await stallSaid(page), ['header: not answering']);
      await assertAccessible(page, 'the cut card while the index hangs');
      await shot(page, `indexstall-hung-${own ? 'own' : 'other'}-${viewport.width}`, { fullPage: false });

      if (own) {
        // The press restarts VE MO; its button is disabled meanwhile and
        // focus goes to the card's heading (the request is held until that
        // is seen).
        let releaseRestart;
        const restartHeld = new Promise((resolve) => { releaseRestart = resolve; });
        await page.route('**/api/restart', async (r) => { await restartHeld; await r.continue(); });
        let loads = 0;
        page.on('load', () => loads++);
        await page.focus('[data-role="cut-import"] [data-action="restart-index"]');
        await page.keyboard.press('Enter');
        const focused = await page.evaluate(() => ({
          tag: document.activeElement.tagName,
          text: document.activeElement.textContent,
          inCard: !!document.activeElement.closest('[data-role="cut-import"]'),
          disabled: document.querySelector('[data-action="restart-index"]').disabled,
          header: document.getElementById('status-text').textContent,
        }));
        assert.deepEqual(focused, { tag: 'H2', text: 'An import was cut short', inCard: true, disabled: true, header: 'Restarting…' });
        // VE MO's restart starts its index anew: it answers again.
        await driver.cmd('qdrant-hold', { route: 'collection', hold: false });
        await driver.cmd('qdrant-hold', { route: 'count', hold: false });
        releaseRestart();
        await until(() => loads > 0, { what: 'the page to reload once VE MO is back' });
        assert.equal(sentTo(page, 'POST', '/api/restart').length, 1);
        assert.deepEqual((await driver.calls()).hooks.map((h) => h.hook).filter((h) => h === 'Restart'), ['Restart']);
      } else {
        // The index answers again: the card offers its rest and says no
        // more of the index.
        await driver.cmd('qdrant-hold', { route: 'collection', hold: false });
        await driver.cmd('qdrant-hold', { route: 'count', hold: false });
        await page.click(await page.isVisible('#status-btn') ? '#status-btn' : '#mobileStatus');
        await waitFor(page, () => !!document.querySelector('[data-role="cut-import"] [data-action="run-rest"]'), null, { what: 'the rest offered again' });
        assert.match(await page.textContent('[data-role="cut-message"]'), /Run the rest to import what is missing/);
        assert.deepEqual(await stallSaid(page), []);
      }
      await closePage(page);
    }, own ? ['--watched-index'] : []));
  }
}
