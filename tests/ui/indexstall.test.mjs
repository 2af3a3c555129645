// An import whose search index holds its write: the header says the work
// while the index still answers the page's status, and once the page learns
// the index no longer answers, says that ahead of the work that waits on
// it. At 390 and 1280 pixels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withDriver, launchBrowser, openPage, closePage, waitFor } from './harness.mjs';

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
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Working on 1 task', null, { what: 'the work said' });
    // Now the index stops answering the page's status too.
    await driver.cmd('qdrant-hold', { route: 'collection' });
    await waitFor(page, () => document.getElementById('status-text').textContent !== 'Working on 1 task', null, { what: 'the header to change' });
    const seen = await header();
    assert.equal(seen.text, 'Search index not answering');
    assert.ok(seen.running, 'the import still runs, held by the index');
    if (viewport.width < 800) assert.match(seen.narrow, /Search index not answering/);
    await closePage(page);
  }));
}
