// The documents the library repair listed to import again, after a crash:
// Work says they wait, the Knowledge base counts what the search index
// holds of them, "Remove" is the page's press-twice control, focus goes to
// the next document once one is done, a document the running re-import
// holds says so, and a document brought back and imported again leaves the
// list, so that a "Remove" pressed on the card drawn before keeps it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { withDriver, launchBrowser, openPage, waitFor, until, closePage, assertAccessible } from './harness.mjs';

// Each test has a library of its own: the documents are seeded under the
// same file names each time.
const env = {};
before(async () => { env.browser = await launchBrowser(); });
after(async () => { await env.browser?.close(); });

const diaryText = '# Orchard diary\n\nThe pears ripened early this year.';
const seedLost = (driver) => driver.cmd('seed-reimport', [
  { title: 'Tea notes', file_text: '# Tea notes\n\nGreen tea is steeped briefly.', reason: 'Part of it is missing.' },
  { title: 'Orchard diary', file_text: diaryText, gone: true, lost: true,
    reason: 'Part of it is missing: the search index holds none of its passages. VE MO cannot read its file any more: bring the file back to where it was and press Import again, or press Remove to take it out of the library.' },
]);
const item = (title) => `#kb-reimport-list li:has(strong:text-is("${title}"))`;
const listedPosts = (page) => page.sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname.startsWith('/api/library/needs-reimport/'));

for (const width of [390, 1280]) {
  test(`at ${width}: a document imported again leaves the list and Remove keeps it`, () => withDriver(async (driver) => {
    await seedLost(driver);
    const page = await openPage(env.browser, driver.url, { viewport: { width, height: 860 } });

    // Work says that documents wait, with the way to them.
    await waitFor(page, () => !document.getElementById('work-reimport').hidden, null, { what: 'the Work line' });
    assert.equal(await page.textContent('#work-reimport-text'), '2 documents lost passages and wait for you on the Knowledge base.');
    await page.click('#workReimportOpen');
    await waitFor(page, () => document.activeElement && document.activeElement.id === 'kb-reimport-title', null, { what: 'focus on the card' });

    // The library counts what the search index holds of a listed document.
    await waitFor(page, () => document.querySelectorAll('#kb-rows [data-role="needs-reimport"]').length === 2, null, { what: 'the marks' });
    const diaryRow = await page.$$eval('#kb-rows tr[data-doc-id]', (trs) => {
      const tr = trs.find((t) => t.querySelector('button').textContent === 'Orchard diary');
      return Array.from(tr.cells).map((c) => c.textContent);
    });
    assert.ok(diaryRow.includes('No passages in the search index'), diaryRow.join(' | '));
    await assertAccessible(page, 'documents to import again');

    // Remove is pressed twice: Escape and Tab away disarm it, and its name
    // says to press again while armed.
    const remove = page.locator(`${item('Orchard diary')} [data-action="remove-listed"]`);
    await remove.focus();
    await page.keyboard.press('Enter');
    assert.equal(await remove.getAttribute('aria-label'), 'Press again to remove: Orchard diary');
    await page.keyboard.press('Escape');
    assert.equal(await remove.textContent(), 'Remove');
    assert.equal(await remove.getAttribute('aria-label'), 'Remove: Orchard diary');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await remove.getAttribute('data-armed'), null, 'Tab away disarms');
    assert.equal(listedPosts(page).length, 0, 'nothing was sent');

    // Removing one: focus goes to the next document.
    const teaRemove = page.locator(`${item('Tea notes')} [data-action="remove-listed"]`);
    await teaRemove.click();
    await teaRemove.click();
    await waitFor(page, () => document.querySelectorAll('#kb-reimport-list li').length === 1, null, { what: 'the removal' });
    await waitFor(page, () => !!document.activeElement?.closest('#kb-reimport-list li'), null, { what: 'focus on the next document' });
    assert.equal(await page.evaluate(() => document.activeElement.closest('li').querySelector('strong').textContent), 'Orchard diary');

    // The file is put back and imported through Add sources' route.
    const listed = await page.evaluate(() => fetch('/api/library/needs-reimport').then((r) => r.json()));
    const diary = listed.documents.find((d) => d.title === 'Orchard diary');
    const origin = diary.origin;
    writeFileSync(origin, diaryText);
    const job = await page.evaluate((path) => fetch('/api/ingest', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }) }).then((r) => r.json()), origin);
    let ended = null;
    await until(async () => {
      const jobs = await page.evaluate(() => fetch('/api/jobs').then((r) => r.json()));
      ended = jobs.find((j) => j.id === job.id && j.status !== 'running');
      return !!ended;
    }, { what: 'the import' });
    assert.equal(ended.status, 'done');
    // Whole again, it no longer waits to be imported again.
    const after = await page.evaluate(() => fetch('/api/library/needs-reimport').then((r) => r.json()));
    assert.deepEqual(after.documents.map((d) => d.title), []);

    // The card drawn before still offers Remove: pressed twice, the
    // document whole again is kept, and leaves the card and its mark.
    await remove.click();
    await remove.click();
    await waitFor(page, () => document.getElementById('kb-reimport').hidden, null, { what: 'the card to go' });
    // What the removal answered stays in view once the card is gone.
    assert.equal(await page.textContent('#kb-result'), 'This document is no longer waiting to be imported again.');
    await waitFor(page, () => document.querySelectorAll('#kb-rows [data-role="needs-reimport"]').length === 0, null, { what: 'the mark to go' });
    // (An import names a file by its file name, as Add sources does.)
    const library = await page.evaluate(() => fetch('/api/library').then((r) => r.json()));
    assert.ok(library.documents.some((d) => d.doc_id === diary.doc_id), 'the re-added document was kept');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'kb-title');
    assert.deepEqual(page.problems.filter((p) => !/40[49]/.test(String(p))), []);
    await closePage(page);
  }));

  test(`at ${width}: a document the running re-import holds says it is being imported`, () => withDriver(async (driver) => {
    await seedLost(driver);
    const page = await openPage(env.browser, driver.url, { viewport: { width, height: 860 } });
    await page.route('**/api/library/needs-reimport', async (r) => {
      const real = await (await r.fetch()).json();
      real.documents.forEach((d) => { if (d.readable) { d.importing = true; d.job = 987654; } });
      await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(real) });
    });
    // In a narrow window the screens sit behind the menu button.
    if (!(await page.isVisible('#nav-kb'))) await page.click('#menuBtn');
    await page.click('#nav-kb');
    await waitFor(page, () => !document.getElementById('kb-reimport').hidden, null, { what: 'the re-import card' });
    assert.equal(await page.textContent(`${item('Tea notes')} [data-role="being-imported"]`), 'Being imported again…');
    assert.equal(await page.locator(`${item('Tea notes')} [data-action="import-again"]`).count(), 0);
    assert.equal(await page.locator(`${item('Orchard diary')} [data-action="import-again"]`).count(), 1);
    await closePage(page);
  }));

  test(`at ${width}: Import again puts focus on the next document`, () => withDriver(async (driver) => {
    await seedLost(driver);
    const page = await openPage(env.browser, driver.url, { viewport: { width, height: 860 } });
    if (!(await page.isVisible('#nav-kb'))) await page.click('#menuBtn');
    await page.click('#nav-kb');
    await waitFor(page, () => !document.getElementById('kb-reimport').hidden, null, { what: 'the re-import card' });
    await page.locator(`${item('Tea notes')} [data-action="import-again"]`).click();
    const focusedTitle = () => page.evaluate(() => document.activeElement?.closest('#kb-reimport-list li')?.querySelector('strong')?.textContent ?? document.activeElement?.id ?? null);
    await until(async () => (await focusedTitle()) === 'Orchard diary', { what: 'focus on the next document' });
    // The re-import ends and the list is drawn again: focus stays there.
    await waitFor(page, () => !Array.from(document.querySelectorAll('#kb-reimport-list strong')).some((s) => s.textContent === 'Tea notes'), null, { what: 'Tea notes imported again' });
    assert.equal(await focusedTitle(), 'Orchard diary');
    await closePage(page);
  }));
}

// A listed upload, vault note or web page offers what brings it back for its
// kind, never an "Import again" that can only repeat why it cannot: an
// upload is chosen again on Add sources, a vault note's vault is previewed
// there (asked for when no vault folder is typed), a web page is imported
// from its address again; a local file keeps Import again.
for (const width of [390, 1280]) {
  test(`at ${width}: each kind of listed document offers the way that works for it`, () => withDriver(async (driver) => {
    // The repair's list as VE MO serves it: an upload and a vault note by
    // their own origins, a web page by its address, a local file.
    await driver.cmd('seed-reimport', [
      { title: 'Scanned letter', origin: 'upload://batch-1/letter.md', reason: 'VE MO keeps no copy of the file letter.md you uploaded.' },
      { title: 'Garden plan', origin: 'obsidian-vault://0123456789abcdef01234567/garden/plan.md', reason: 'VE MO cannot read the note plan.md of your Obsidian vault here.' },
      { title: 'Docs guide', origin: driver.website, reason: 'VE MO keeps no copy of the web page.' },
      { title: 'Tea notes', file_text: '# Tea notes\n\nGreen tea is steeped briefly.', reason: 'Part of it is missing.' },
    ]);
    const page = await openPage(env.browser, driver.url, { viewport: { width, height: 860 } });
    if (!(await page.isVisible('#nav-kb'))) await page.click('#menuBtn');
    await page.click('#nav-kb');
    await waitFor(page, () => document.querySelectorAll('#kb-reimport-list li').length === 4, null, { what: 'the four documents' });
    const actions = await page.$$eval('#kb-reimport-list li', (lis) => lis.map((li) => [li.querySelector('strong').textContent, li.querySelector('button.primary')?.textContent]));
    assert.deepEqual(actions, [['Scanned letter', 'Upload it again'], ['Garden plan', 'Refresh the vault'], ['Docs guide', 'Import the page again'], ['Tea notes', 'Import again']]);
    await assertAccessible(page, `the ways back at ${width}`);
    const backToKb = async () => {
      if (!(await page.isVisible('#nav-kb'))) await page.click('#menuBtn');
      await page.click('#nav-kb');
      await waitFor(page, () => document.querySelectorAll('#kb-reimport-list li').length === 4, null, { what: 'the list again' });
    };

    // An upload: chosen again on Add sources.
    await page.click(`${item('Scanned letter')} [data-action="upload-again"]`);
    assert.equal(await page.isVisible('#screen-add'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chooseFiles');
    assert.match(await page.textContent('#upload-status'), /^Choose letter\.md to upload it again/);

    // A vault note: with no vault folder typed, the folder is asked for;
    // with one, that vault is previewed.
    await backToKb();
    await page.click(`${item('Garden plan')} [data-action="refresh-vault"]`);
    assert.equal(await page.isVisible('#add-obsidian'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'obsidianPath');
    assert.match(await page.textContent('#obsidian-result'), /^Type the folder of the Obsidian vault that holds plan\.md/);
    await page.fill('#obsidianPath', '/home/ana/Garden vault');
    await backToKb();
    await page.click(`${item('Garden plan')} [data-action="refresh-vault"]`);
    await until(() => page.sent.some((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/obsidian/preview'), { what: 'the vault preview' });
    const preview = page.sent.find((r) => new URL(r.url).pathname === '/api/obsidian/preview');
    assert.equal(JSON.parse(preview.body).path, '/home/ana/Garden vault');

    // A web page: imported again from its address, one page.
    await backToKb();
    await page.click(`${item('Docs guide')} [data-action="import-page-again"]`);
    await until(() => page.sent.some((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/crawl'), { what: 'the page import' });
    const crawl = JSON.parse(page.sent.find((r) => new URL(r.url).pathname === '/api/crawl').body);
    assert.deepEqual([crawl.seed, crawl.scope, crawl.max_pages], [driver.website, 'page', 1]);
    await waitFor(page, () => /again: (finished|[a-z]+\.)/.test(document.getElementById('kb-reimport-result').textContent), null, { what: 'the page import to end' });
    assert.deepEqual(page.sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname.startsWith('/api/library/needs-reimport/')), [], 'no Import again was sent for these');
    await closePage(page);
  }));
}
