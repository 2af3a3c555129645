// What the page says after a crash, and where focus goes on it. Where no
// repair can help (a safety marker another version of VE MO wrote), the
// banner and every refusal say what holds and the one way out there is,
// never Repair. Long folder paths without a hyphen wrap inside the banner
// and the restore notice instead of widening the page. Focus never falls to
// the page's body: after a refused "Import again" or "Remove" it is on the
// control pressed, after a Dismiss on what follows, after Repair on the
// banner's heading. At 390 and 1280 pixels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withDriver, launchBrowser, openPage, closePage, waitFor, assertAccessible } from './harness.mjs';

const env = {};
before(async () => { env.browser = await launchBrowser(); });
after(async () => { await env.browser?.close(); });

const SIZES = [{ width: 390, height: 844 }, { width: 1280, height: 800 }];
// A folder name as long as a user's data folder, with no hyphen to break at.
const LONG_FOLDER = 'homeanalocalsharevemolibraryofthegardenclubandtheorchardnotes';
const NEWER_MARKER = '{"schema_version":2,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"import or replace x"}';
const WAY_OUT = 'The library takes no changes until the version of VE MO that wrote its safety marker has repaired it: ' +
  'start that version (usually the newer one you used last) and let it repair the library. Nothing was changed.';
const listed = (title) => `#kb-reimport-list li:has(strong:text-is("${title}"))`;

function fits(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}
function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    return { id: a.id, tag: a.tagName, action: a.getAttribute('data-action'), text: a.textContent,
      item: a.closest('li[data-doc-id]')?.querySelector('strong')?.textContent || '' };
  });
}

for (const size of SIZES) {
  test(`where no repair can help, the page and its refusals name the one way out (${size.width})`, () => withDriver(async (driver) => {
    await driver.cmd('seed-reimport', [{ title: 'Tea notes', file_text: '# Tea notes\n\nGreen tea is steeped briefly.', lost: true,
      reason: 'Part of it is missing.' }]);
    await driver.cmd('attention', { unhealthy: true, start_marker: NEWER_MARKER, marker_folder: LONG_FOLDER });
    const page = await openPage(env.browser, driver.url, { viewport: size });
    await waitFor(page, () => !document.getElementById('library-attention').hidden &&
      !document.getElementById('library-attention-lost').hidden, null, { what: 'the banner with its lost passages' });
    const banner = await page.evaluate(() => ({
      text: document.getElementById('library-attention').innerText,
      reason: document.getElementById('library-attention-reason').textContent,
      lost: document.getElementById('library-attention-lost-text').textContent,
      refuses: document.getElementById('library-attention-refuses').textContent,
    }));
    assert.match(banner.reason, /^A change to your library did not finish\. Your documents are still listed\. The library's safety marker .*manifest\.json\.unhealthy has a form/);
    // What is refused is said once, beside the reason.
    assert.equal(banner.text.match(/nothing can be added/gi).length, 1, banner.text);
    assert.match(banner.reason, /start the version of VE MO that wrote it/);
    assert.doesNotMatch(banner.text, /until the library is repaired|once the repair can finish|Until the repair|press Repair|--repair-library/);
    assert.equal(banner.lost, '1 document lost passages and will be imported again once the library takes changes again. VE MO can still read its file:');
    assert.match(banner.refuses, /^For now, nothing can be added, removed or filed\./);
    // The marker's path has no hyphen: it wraps inside the banner.
    assert.ok(await fits(page), `the page is wider than ${size.width}`);
    await assertAccessible(page, `a library no repair can help at ${size.width}`);

    // The documents to import again: each refusal says the way out, and
    // focus stays on the control pressed.
    await page.click('#workReimportOpen');
    await waitFor(page, () => !document.getElementById('kb-reimport').hidden, null, { what: 'the documents to import again' });
    const again = page.locator(`${listed('Tea notes')} [data-action="import-again"]`);
    await again.focus();
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.getElementById('kb-reimport-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
    assert.equal(await page.textContent('#kb-reimport-result'), WAY_OUT);
    let at = await focused(page);
    assert.deepEqual([at.action, at.item], ['import-again', 'Tea notes'], `focus after a refused Import again: ${at.tag} ${at.id}`);

    await page.evaluate(() => { document.getElementById('kb-reimport-result').textContent = ''; });
    const remove = page.locator(`${listed('Tea notes')} [data-action="remove-listed"]`);
    await remove.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.getElementById('kb-reimport-result').textContent !== '' &&
      document.getElementById('kb-reimport-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal of Remove' });
    assert.equal(await page.textContent('#kb-reimport-result'), WAY_OUT);
    at = await focused(page);
    assert.deepEqual([at.action, at.item], ['remove-listed', 'Tea notes'], `focus after a refused Remove: ${at.tag} ${at.id}`);
    assert.deepEqual(page.problems.filter((p) => !/\b(409|503)\b/.test(p)), []);
    await closePage(page);
  }));

  test(`long paths wrap and focus follows the Dismiss of each notice (${size.width})`, () => withDriver(async (driver) => {
    const archive = `/home/ana/${LONG_FOLDER}/backups/${LONG_FOLDER}.tar.gz`;
    await driver.cmd('seed-cut-import', { files: { 'a.md': '# A\n\nApples.', 'b.md': '# B\n\nBeans.' }, files_total: 2, files_done: 1, reimported: 0 });
    await driver.cmd('restore-notice', `The restore of ${archive} was cut short when VE MO stopped; it was finished from the backup at this start.`);
    const page = await openPage(env.browser, driver.url, { viewport: size });
    await waitFor(page, () => !document.getElementById('restore-notice').hidden &&
      document.querySelectorAll('[data-role="cut-import"]').length === 1, null, { what: 'the restore notice and the cut card' });
    assert.ok(await fits(page), `the page is wider than ${size.width}`);
    const dismiss = page.getByRole('button', { name: 'Dismiss the restore notice' });
    assert.equal(await dismiss.count(), 1, 'the restore notice\'s button says what it dismisses');
    assert.equal(await page.getByRole('heading', { name: 'A restore was cut short' }).count(), 1);
    await assertAccessible(page, `the restore notice at ${size.width}`);

    // The notice goes: focus moves to the card that follows it.
    await dismiss.focus();
    await page.keyboard.press('Enter');
    let at = await page.evaluate(() => ({ tag: document.activeElement.tagName,
      inCard: !!document.activeElement.closest('[data-role="cut-import"]') }));
    assert.deepEqual(at, { tag: 'H2', inCard: true }, 'focus after the restore notice\'s Dismiss');

    // The card goes: focus moves to the heading of what follows (the
    // screen's own, or a notice still shown below the card).
    await page.locator('[data-action="dismiss-cut"]').focus();
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.querySelectorAll('[data-role="cut-import"]').length === 0, null, { what: 'the card to go' });
    at = await page.evaluate(() => {
      const a = document.activeElement;
      return { heading: /^H[12]$/.test(a.tagName), shown: a.getClientRects().length > 0,
        after: !!(document.getElementById('cut-imports').compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING) };
    });
    assert.deepEqual(at, { heading: true, shown: true, after: true }, 'focus after the cut card\'s Dismiss');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }));
}

test('pressing Repair the library leaves focus on the banner, not on the page', () => withDriver(async (driver) => {
  await driver.cmd('attention', { reason: 'A change to your library did not finish.', unhealthy: true });
  const page = await openPage(env.browser, driver.url, { viewport: SIZES[0] });
  await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner' });
  const reloaded = page.waitForEvent('load', { timeout: 60000 });
  // The press disables the button at once: where focus went is read in the
  // same turn, before VE MO restarts and the page reloads.
  const at = await page.evaluate(() => {
    const b = document.getElementById('libraryRepair');
    b.focus();
    b.click();
    return document.activeElement.id;
  });
  assert.equal(at, 'library-attention-title');
  await reloaded;
  await closePage(page);
}));

// Documents to import again while VE MO imports the readable ones by
// itself: Work says they are being imported again and only the one it
// cannot read waits for the person. An upload is named by its file's name
// and its item offers the one way that works: upload it again.
for (const size of SIZES) {
  test(`each listed document gets words that are true and can be followed (${size.width})`, () => withDriver(async (driver) => {
    await driver.cmd('seed-reimport', [
      { title: 'Tea notes', file_text: '# Tea notes\n\nGreen tea is steeped briefly.', lost: true, reason: 'Part of it is missing.' },
      { title: 'Otter dock', origin: 'upload://upload-stable/otter-dock.txt', readable: false,
        reason: 'None of its passages are in the search index.' },
    ]);
    const page = await openPage(env.browser, driver.url, { viewport: size });
    // The start's re-import job runs.
    await page.route('**/api/jobs', async (r) => {
      const real = await (await r.fetch()).json();
      real.push({ id: 987654, name: 're-import recovered documents', status: 'running', stage: 'importing', log: [] });
      await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(real) });
    });
    await waitFor(page, () => /being imported again/.test(document.getElementById('work-reimport-text').textContent), null,
      { what: 'the Work line while the re-import runs' });
    assert.equal(await page.textContent('#work-reimport-text'),
      '1 document lost passages and is being imported again; 1 waits for you on the Knowledge base.');

    await page.click('#workReimportOpen');
    await waitFor(page, () => !document.getElementById('kb-reimport').hidden, null, { what: 'the documents to import again' });
    const otter = listed('Otter dock');
    assert.equal(await page.textContent(`${otter} [data-role="origin"]`), 'Uploaded file: otter-dock.txt');
    assert.doesNotMatch(await page.textContent('#kb-reimport-list'), /upload:\/\//);
    // No "Import again" that could only repeat the card's sentence: the
    // upload is chosen again on Add sources.
    assert.equal(await page.locator(`${otter} [data-action="import-again"]`).count(), 0);
    await page.locator(`${otter} [data-action="upload-again"]`).click();
    await waitFor(page, () => !document.getElementById('screen-add').hidden, null, { what: 'Add sources' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chooseFiles');
    assert.match(await page.textContent('#upload-status'), /^Choose otter-dock\.txt to upload it again/);
    assert.ok(await fits(page), `the page is wider than ${size.width}`);
    await assertAccessible(page, `documents to import again at ${size.width}`);
    await closePage(page);
  }));
}
