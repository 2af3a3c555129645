// The Knowledge base screen against the real library routes: 120 manifest
// records seeded next to the two imported documents; search, the four
// filters, sort and paging; bulk filing with its undo record kept and
// forgotten; two-click removal; the source pane's actions; library care
// (themes job, index tidying, removal by origin prefix, clearing); a
// server refusal shown as text; a keyboard walk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, until, sentTo, closePage, assertAccessible } from './harness.mjs';

const env = driverAndBrowser();
let seeded = false;

async function openLibrary() {
  if (!seeded) {
    await env.driver.cmd('seed-docs', { count: 120, prefix: 'Record' });
    seeded = true;
  }
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-kb');
  await waitFor(page, () => document.querySelectorAll('#kb-rows tr[data-doc-id]').length > 0, null, { what: 'the library rows' });
  return page;
}

// The rows as drawn: title, kind, collection, perspective, tags.
function rows(page) {
  return page.$$eval('#kb-rows tr[data-doc-id]', (trs) =>
    trs.map((tr) => {
      const td = tr.querySelectorAll('td');
      return { id: tr.getAttribute('data-doc-id'), title: td[1].querySelector('button').textContent, collection: td[3].textContent, tags: td[5].textContent };
    }),
  );
}

// Waits until the list the page shows came from a request made after now.
async function redrawn(page, action) {
  const before = await page.evaluate(() => window.vemoLibraryDrawnAt || 0);
  await action();
  await waitFor(page, (t) => (window.vemoLibraryDrawnAt || 0) > t && window.vemoLibraryDrawnAt > window.vemoLibraryRequestAt, before, { what: 'the list to be drawn again' });
}

test('search, the four filters, sort and paging over 120 sources', async () => {
  const page = await openLibrary();
  // The option lists come from the server.
  const options = await page.$$eval('#docCollection option', (os) => os.map((o) => o.value));
  for (const c of ['Archive', 'Field notes', 'Letters']) assert.ok(options.includes(c), `collection ${c} among ${options}`);

  await redrawn(page, () => page.fill('#docSearch', 'Record 01'));
  assert.deepEqual((await rows(page)).map((r) => r.title), Array.from({ length: 10 }, (_, i) => `Record 0${19 - i}`));
  assert.match(await page.textContent('#kb-totals'), /^10 sources shown/);

  // Table of filter cases: what is chosen, how many sources match.
  const cases = [
    { collection: 'Letters', tag: '', type: '', count: 40 },
    { collection: 'Letters', tag: 'marked', type: '', count: 8 },
    { collection: '', tag: 'marked', type: 'Web page', count: 6 },
    { collection: 'Archive', tag: '', type: 'Web page', count: 10, perspective: 'History' },
  ];
  await redrawn(page, () => page.fill('#docSearch', 'Record'));
  for (const c of cases) {
    await redrawn(page, () => page.selectOption('#docCollection', c.collection));
    await redrawn(page, () => page.selectOption('#docTag', c.tag));
    await redrawn(page, () => page.selectOption('#docType', c.type));
    await redrawn(page, () => page.selectOption('#docPerspective', c.perspective ?? ''));
    assert.match(await page.textContent('#kb-totals'), new RegExp(`^${c.count} sources? shown`), JSON.stringify(c));
    // The chosen filters stay chosen after the option lists are redrawn.
    assert.equal(await page.$eval('#docCollection', (s) => s.value), c.collection);
  }
  for (const id of ['#docCollection', '#docTag', '#docType', '#docPerspective']) await redrawn(page, () => page.selectOption(id, ''));

  await redrawn(page, () => page.selectOption('#docSort', 'title'));
  assert.equal((await rows(page))[0].title, 'Record 000');
  assert.equal(await page.textContent('#kb-page'), 'Page 1 of 3');
  assert.equal(await page.$eval('#kb-prev', (b) => b.disabled), true);
  await redrawn(page, () => page.click('#kb-next'));
  assert.equal((await rows(page))[0].title, 'Record 050');
  await redrawn(page, () => page.click('#kb-next'));
  assert.equal((await rows(page)).length, 20);
  assert.equal(await page.$eval('#kb-next', (b) => b.disabled), true);
  const asked = new URL(sentTo(page, 'GET', '/api/library').at(-1).url).searchParams;
  assert.deepEqual(Object.fromEntries(asked), { q: 'Record', sort: 'title', page: '3', page_size: '50' });
  // A new search starts from the first page again.
  await redrawn(page, () => page.selectOption('#docSort', 'oldest'));
  assert.equal((await rows(page))[0].title, 'Record 000');
  assert.equal(await page.textContent('#kb-page'), 'Page 1 of 3');
  await shot(page, 'kb-list');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('bulk filing, its undo, and a two-click bulk removal', async () => {
  const page = await openLibrary();
  await redrawn(page, () => page.fill('#docSearch', 'Record 00'));
  const original = await rows(page);
  assert.equal(original.length, 10);
  assert.equal(await page.$eval('#bulkCollection', (b) => b.disabled), true);

  await page.check('#docsSelectAll');
  assert.equal(await page.textContent('#kb-selected'), '10 sources selected.');
  await page.click('#bulkCollection');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bulkValue');
  await page.fill('#bulkValue', 'Moved <b>here</b>');
  await redrawn(page, () => page.click('#bulkApply'));
  const body = JSON.parse(sentTo(page, 'POST', '/api/docs/bulk').at(-1).body);
  assert.deepEqual(body.doc_ids.sort(), original.map((r) => r.id).sort());
  assert.equal(body.collection, 'Moved <b>here</b>');
  assert.deepEqual([...new Set((await rows(page)).map((r) => r.collection))], ['Moved <b>here</b>']);
  assert.equal(await page.$$eval('#kb-rows b', (b) => b.length), 0);
  assert.equal(await page.isVisible('#bulkUndo'), true);
  await shot(page, 'kb-bulk-changed');

  // A tag added to the same selection replaces the kept undo record.
  await page.click('#bulkAddTag');
  await page.fill('#bulkValue', 'checked');
  await redrawn(page, () => page.press('#bulkValue', 'Enter'));
  assert.ok((await rows(page)).every((r) => r.tags.split(', ').includes('checked')));
  await redrawn(page, () => page.click('#bulkUndo'));
  const restore = JSON.parse(sentTo(page, 'POST', '/api/docs/bulk/undo').at(-1).body).restore;
  assert.equal(restore.length, 10);
  assert.ok(restore.every((p) => p.collection === 'Moved <b>here</b>' && !(p.tags || []).includes('checked')));
  assert.ok((await rows(page)).every((r) => !r.tags.includes('checked')));
  // The undo record is forgotten after the undo.
  assert.equal(await page.isVisible('#bulkUndo'), false);
  // Only the tag change was undone; the collection change stays.
  assert.deepEqual([...new Set((await rows(page)).map((r) => r.collection))], ['Moved <b>here</b>']);

  // Two-click removal of two sources: the first press only arms.
  await page.click('#bulkClear');
  assert.equal(await page.textContent('#kb-selected'), 'Nothing selected.');
  const two = original.slice(0, 2).map((r) => r.id);
  for (const id of two) await page.check(`#kb-rows input[data-doc-id="${id}"]`);
  await page.click('#bulkRemove');
  assert.equal(await page.getAttribute('#bulkRemove', 'data-armed'), 'true');
  assert.equal(await page.textContent('#bulkRemove'), 'Press again to remove');
  assert.equal(sentTo(page, 'POST', '/api/docs/bulk/remove').length, 0);
  await shot(page, 'kb-bulk-remove-armed');
  await redrawn(page, () => page.click('#bulkRemove'));
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/docs/bulk/remove')[0].body).doc_ids.sort(), two.sort());
  assert.equal(await page.getAttribute('#bulkRemove', 'data-armed'), null);
  assert.equal((await rows(page)).length, 8);
  assert.match(await page.textContent('#kb-result'), /^2 removed\.$/);
  assert.equal(await page.isVisible('#bulkUndo'), false);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('an armed removal disarms itself after its window', async () => {
  // The clock is paused, so the window is measured on the page's clock
  // alone, however long the machine takes between the steps.
  const page = await openPage(env.browser, env.driver.url, { clock: true });
  await page.click('#nav-kb');
  await waitFor(page, () => document.querySelectorAll('#kb-rows tr[data-doc-id]').length > 0, null, { what: 'the library rows' });
  await page.check('#kb-rows input[data-doc-id]');
  await page.click('#bulkRemove');
  assert.equal(await page.getAttribute('#bulkRemove', 'data-armed'), 'true');
  await page.clock.fastForward(7000);
  assert.equal(await page.getAttribute('#bulkRemove', 'data-armed'), 'true');
  await page.clock.fastForward(1500);
  assert.equal(await page.getAttribute('#bulkRemove', 'data-armed'), null);
  assert.equal(await page.textContent('#bulkRemove'), 'Remove the selected sources');
  assert.equal(sentTo(page, 'POST', '/api/docs/bulk/remove').length, 0);
  await closePage(page);
});

test('a server refusal is shown as its plain text', async () => {
  const page = await openLibrary();
  await page.route('**/api/docs/bulk', (route) =>
    route.fulfill({ status: 400, contentType: 'text/plain', body: '<img src=x onerror="window.__hit=1">selection is empty\n' }),
  );
  await page.check('#kb-rows input[data-doc-id]');
  await page.click('#bulkPerspective');
  await page.fill('#bulkValue', 'History');
  await page.click('#bulkApply');
  await waitFor(page, () => document.getElementById('kb-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await page.textContent('#kb-result'), '<img src=x onerror="window.__hit=1">selection is empty');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  // An empty tag is refused by the page before anything is sent.
  await page.click('#bulkValueCancel');
  assert.equal(await page.isVisible('#kb-bulk-box'), false);
  await page.click('#bulkAddTag');
  await page.click('#bulkApply');
  assert.equal(await page.textContent('#kb-result'), 'Type the tag first.');
  assert.equal(sentTo(page, 'POST', '/api/docs/bulk').length, 1);
  await closePage(page);
});

test('the source pane: a summary job followed to its end, then a two-click removal', async () => {
  const page = await openLibrary();
  await redrawn(page, () => page.fill('#docSearch', 'River Notes'));
  const [river] = await rows(page);
  await page.click(`#kb-rows [data-open-doc="${river.id}"]`);
  await waitFor(page, () => !document.getElementById('reader').hidden && document.getElementById('srcSummarize'), null, { what: 'the source pane' });
  assert.equal(await page.textContent('#reader-title'), 'River Notes');
  await page.click('#srcSummarize');
  await waitFor(page, () => /^Summary: (finished|failed|cancelled)/.test(document.getElementById('src-result').textContent), null, { what: 'the summary job' });
  assert.equal(await page.textContent('#src-result'), 'Summary: finished.');
  await shot(page, 'kb-source-pane');
  await page.click('#srcRemove');
  assert.equal(await page.getAttribute('#srcRemove', 'data-armed'), 'true');
  await redrawn(page, () => page.click('#srcRemove'));
  assert.equal(sentTo(page, 'DELETE', `/api/docs/${river.id}`).length, 1);
  assert.equal(await page.$eval('#reader', (r) => r.hidden), true);
  assert.equal((await rows(page)).length, 0);
  assert.equal(await page.textContent('#kb-rows'), 'No source matches.');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('keyboard walk through the Knowledge base', async () => {
  const page = await openLibrary();
  await page.focus('#docSearch');
  const reached = [];
  for (let i = 0; i < 16; i++) {
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.id || e.getAttribute('data-doc-id') || e.getAttribute('data-open-doc') || e.tagName, outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
    });
    reached.push(f.id);
    assert.ok(f.outline, `${f.id} shows its focus`);
    await page.keyboard.press('Tab');
  }
  for (const id of ['docSearch', 'docSort', 'docCollection', 'docPerspective', 'docType', 'docTag', 'docsSelectAll']) {
    assert.ok(reached.includes(id), `${id} reached by Tab: ${reached.join(' ')}`);
  }
  // Select all from the keyboard, then open the bulk box and leave it with Escape.
  await page.focus('#docsSelectAll');
  await page.keyboard.press('Space');
  assert.notEqual(await page.textContent('#kb-selected'), 'Nothing selected.');
  await page.focus('#bulkAddTag');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bulkValue');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#kb-bulk-box'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bulkAddTag');
  await closePage(page);
});

test('library care: themes, index tidying, removal by origin prefix, clearing', async () => {
  const page = await openLibrary();
  await page.click('#conceptsBtn');
  await waitFor(page, () => /^Rebuilding themes: (finished|failed|cancelled)/.test(document.getElementById('kb-care-result').textContent), null, { what: 'the themes job' });
  // Two passages are too few for a theme layer: the job fails and its last
  // log line is shown as the reason.
  assert.match(await page.textContent('#kb-care-result'), /^Rebuilding themes: failed\. ERROR: only \d+ chunks — a concept layer needs/);
  assert.equal(await page.getAttribute('#kb-care-result', 'data-kind'), 'error');

  await page.click('#sweepBtn');
  await waitFor(page, () => /^(Tidied|Nothing to tidy)/.test(document.getElementById('kb-care-result').textContent), null, { what: 'the tidying' });
  assert.equal(sentTo(page, 'POST', '/api/docs/sweep').length, 1);

  await page.click('#rmSiteBtn');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rmSitePrefix');
  await page.fill('#rmSitePrefix', 'https://records.test/');
  await page.click('#rmSiteGo');
  assert.equal(sentTo(page, 'POST', '/api/docs/remove_site').length, 0);
  await redrawn(page, () => page.click('#rmSiteGo'));
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/docs/remove_site')[0].body), { origin_prefix: 'https://records.test/' });
  assert.match(await page.textContent('#kb-care-result'), /^\d+ sources? removed\.$/);
  await redrawn(page, () => page.selectOption('#docType', ''));
  assert.ok((await page.$$eval('#docType option', (os) => os.map((o) => o.value))).every((v) => v !== 'Web page'));

  await page.click('#clearBtn');
  assert.equal(await page.getAttribute('#clearBtn', 'data-armed'), 'true');
  await shot(page, 'kb-clear-armed');
  await redrawn(page, () => page.click('#clearBtn'));
  assert.equal(await page.textContent('#kb-care-result'), 'The library is empty now.');
  assert.equal(await page.textContent('#kb-rows'), 'No source matches.');
  await until(async () => /empty/.test(await page.textContent('#kb-summary')), { what: 'the status line' });
  assert.equal(await page.textContent('#kb-summary'), 'Your library is empty. Add sources to start.');
  await shot(page, 'kb-empty');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Documents the library repair kept as needing re-import: marked in the list
// and gathered in a card with "Import again" (which reads the file again)
// and a two-press "Remove", until each is done.
test('documents to import again are marked, imported again or removed', async () => {
  await env.driver.cmd('seed-reimport', [
    { title: 'Tea notes', file_text: '# Tea notes\n\nGreen tea is steeped briefly.', reason: 'some of its passages are missing' },
    { title: 'River log', file_text: '# River log\n\nThe Vardar flows south.', reason: 'its passages are of another version' },
    { title: '<img src=x onerror=alert(1)>', file_text: '# Gone\n\nThis file was deleted.', gone: true, reason: 'its file is gone' },
  ]);
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-kb');
  await waitFor(page, () => !document.getElementById('kb-reimport').hidden, null, { what: 'the re-import card' });
  const items = () => page.$$eval('#kb-reimport-list li', (lis) => lis.map((li) => ({
    text: li.querySelector('strong').textContent, again: !!li.querySelector('[data-action="import-again"]'),
  })));
  assert.deepEqual(await items(), [
    { text: 'Tea notes', again: true }, { text: 'River log', again: true }, { text: '<img src=x onerror=alert(1)>', again: true },
  ]);
  assert.equal(await page.locator('#kb-reimport img').count(), 0, 'a title is shown as text');
  // A file that cannot be read may be brought back: its reason says what to do.
  assert.match(await page.textContent('#kb-reimport-list li:nth-child(3)'), /: its file is gone/);
  // The documents in the library carry the mark.
  const marked = await page.$$eval('#kb-rows tr[data-doc-id]', (trs) => trs.filter((tr) => tr.querySelector('[data-role="needs-reimport"]'))
    .map((tr) => tr.querySelector('button').textContent));
  assert.deepEqual(marked.sort(), ['<img src=x onerror=alert(1)>', 'River log', 'Tea notes']);
  await assertAccessible(page, 'documents to import again');
  await shot(page, 'kb-reimport');

  // Remove takes two presses: the document leaves the card and the library.
  const remove = '#kb-reimport-list li:nth-child(2) [data-action="remove-listed"]';
  await page.click(remove);
  assert.equal(await page.textContent(remove), 'Press again to remove');
  const listedPosts = () => page.sent.filter((r) => r.method === 'POST' && new URL(r.url).pathname.startsWith('/api/library/needs-reimport/'));
  assert.equal(listedPosts().length, 0, 'nothing removed at the first press');
  await page.click(remove);
  await waitFor(page, () => document.querySelectorAll('#kb-reimport-list li').length === 2, null, { what: 'the removal' });
  assert.equal(await page.textContent('#kb-reimport-result'), 'River log was removed.');
  await waitFor(page, () => !Array.from(document.querySelectorAll('#kb-rows button')).some((b) => b.textContent === 'River log'), null, { what: 'the row to go' });

  // Import again: the re-import job takes the documents VE MO can read, and
  // each leaves the card once its passages are stored.
  await page.click('#kb-reimport-list li:nth-child(1) [data-action="import-again"]');
  await waitFor(page, () => /^Importing again the documents VE MO can read: (finished|failed|cancelled)/.test(document.getElementById('kb-reimport-result').textContent), null, { what: 'the re-import' });
  assert.equal(await page.textContent('#kb-reimport-result'), 'Importing again the documents VE MO can read: finished.');
  await waitFor(page, () => document.querySelectorAll('#kb-reimport-list li').length === 1, null, { what: 'the card to shrink' });
  await waitFor(page, () => document.querySelectorAll('#kb-rows [data-role="needs-reimport"]').length === 1, null, { what: 'the mark to go' });

  // The one that cannot be read is removed, from the card and the library.
  await page.click('#kb-reimport-list li [data-action="remove-listed"]');
  await page.click('#kb-reimport-list li [data-action="remove-listed"]');
  await waitFor(page, () => document.getElementById('kb-reimport').hidden, null, { what: 'the card to go' });
  await waitFor(page, () => document.querySelectorAll('#kb-rows tr[data-doc-id]').length === 1, null, { what: 'the row to go' });
  assert.deepEqual(listedPosts().map((r) => new URL(r.url).pathname.split('/').pop()), ['remove', 'import', 'remove']);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
