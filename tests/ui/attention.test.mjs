// The library's attention state: the banner names what needs the person
// (the documents as text, never markup), offers the repair by button and by
// command, works by keyboard, fits at 360 and 1280 pixels and has no
// serious accessibility fault; the button posts the repair route, which
// records the request and restarts, and the page comes back after the
// restart. Without the state there is no banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withDriver, launchBrowser, openPage, closePage, waitFor, sentTo, shot, assertAccessible } from './harness.mjs';

const STATE = {
  reason: 'A change to your library did not finish: VE MO was stopped in the middle of an import.',
  documents: [
    { title: 'Tea notes', origin: '/home/ana/notes/tea.md', why: 'its file is gone; add it again' },
    { title: '<img src=x onerror=alert(1)>', origin: 'upload://hostile.md', why: 'some passages are missing' },
  ],
  report: '/home/ana/.local/share/vemo/logs/recovery-20261215-101500.txt',
};

function banner(page) {
  return page.evaluate(() => {
    const box = document.getElementById('library-attention');
    const r = box.getBoundingClientRect();
    return {
      hidden: box.hidden,
      title: document.getElementById('library-attention-title').textContent,
      reason: document.getElementById('library-attention-reason').textContent,
      items: Array.from(box.querySelectorAll('#library-attention-list li')).map((li) => li.textContent),
      images: box.querySelectorAll('img').length,
      report: document.getElementById('library-attention-report').textContent,
      command: document.getElementById('library-attention-command').textContent,
      status: document.getElementById('status-text').textContent,
      right: r.right,
      width: document.documentElement.clientWidth,
      scrollWidth: document.documentElement.scrollWidth,
    };
  });
}

test('the attention banner names the documents and the repair restarts VE MO', { timeout: 180000 }, async () => {
  await withDriver(async (driver) => {
    const browser = await launchBrowser();
    try {
      // A healthy library: no banner.
      let page = await openPage(browser, driver.url);
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
      assert.equal((await banner(page)).hidden, true, 'no banner while the library is healthy');
      await closePage(page);

      await driver.cmd('attention', STATE);
      for (const width of [360, 1280]) {
        page = await openPage(browser, driver.url, { viewport: { width, height: 860 } });
        await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner' });
        const b = await banner(page);
        assert.equal(b.title, 'Your library needs attention');
        assert.equal(b.reason, STATE.reason);
        assert.deepEqual(b.items, [
          'Tea notes: its file is gone; add it again/home/ana/notes/tea.md',
          '<img src=x onerror=alert(1)>: some passages are missing' + 'upload://hostile.md',
        ]);
        assert.equal(b.images, 0, 'a title is shown as text');
        assert.match(b.report, /recovery-20261215-101500\.txt/);
        assert.equal(b.command, 'vemo --repair-library');
        assert.equal(b.status, 'Library needs attention');
        assert.ok(b.scrollWidth <= b.width, `${width} px: the page is ${b.scrollWidth} px wide`);
        assert.ok(b.right <= b.width + 0.5, `${width} px: the banner ends at ${b.right}`);
        await assertAccessible(page, `attention banner at ${width} px`);
        await shot(page, `attention-${width}`);
        assert.deepEqual(page.problems, []);
        if (width === 1280) break;
        await closePage(page);
      }

      // By keyboard: the button is reached with Tab and pressed with Enter.
      await page.evaluate(() => document.getElementById('library-attention-reason').setAttribute('tabindex', '-1'));
      await page.focus('#library-attention-reason');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'libraryRepair');
      const before = (await driver.calls()).hooks.filter((h) => h.hook === 'Restart').length;
      // While VE MO restarts its port is closed, so the page's polls may meet
      // refused connections (more of them on a slow machine), or a reset when
      // a poll meets the port as it closes; the browser logs each. Those are
      // the only failures allowed until the page reloads.
      const portClosed = ['net::ERR_CONNECTION_REFUSED', 'net::ERR_CONNECTION_RESET'];
      const refused = [];
      page.on('requestfailed', (req) => {
        if (portClosed.includes(req.failure()?.errorText)) refused.push(`${req.method()} ${new URL(req.url()).pathname}`);
      });
      const reloaded = page.waitForEvent('load', { timeout: 60000 });
      await page.keyboard.press('Enter');
      // The new cycle answers and the page reloads itself.
      await reloaded;
      const whileRestarting = page.problems.splice(0);
      assert.deepEqual(whileRestarting.filter((p) => !portClosed.some((e) => p === `console: Failed to load resource: ${e}`)), []);
      assert.ok(refused.every((r) => r.startsWith('GET /api/')), `refused while restarting: ${refused.join(', ')}`);
      const posted = sentTo(page, 'POST', '/api/library/repair');
      assert.equal(posted.length, 1);
      assert.equal(posted[0].body, '{}');
      assert.equal(sentTo(page, 'POST', '/api/restart').length, 0, 'the repair route restarts by itself');
      const calls = await driver.calls();
      assert.equal(calls.repair_requested, true, 'the request was recorded');
      assert.equal(calls.hooks.filter((h) => h.hook === 'Restart').length, before + 1);
      // The state, not repaired in this driver, is shown again.
      await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner after the reload' });
      assert.deepEqual(page.problems, []);
      await closePage(page);
    } finally {
      await browser.close();
    }
  });
});

// A store that refuses every change: the banner says what is refused, a
// refused change reads as one sentence of what to do (never the store's
// error), and a repair the person asked for that could not finish says so
// after the restart, with the repair's own way out and nothing added to it.
test('refusals in the person\'s words and a repair that could not finish', { timeout: 180000 }, async () => {
  await withDriver(async (driver) => {
    const browser = await launchBrowser();
    try {
      await driver.cmd('attention', {
        reason: 'A change to your library did not finish.',
        unhealthy: true,
        repair_fails: 'The search index did not answer, so nothing was changed. Once it answers, press Repair the library; ' +
          'the repair also runs again at the next start.',
      });
      const page = await openPage(browser, driver.url);
      await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner' });
      assert.equal(await page.textContent('#library-attention-refuses'),
        'Until the repair, nothing can be added, removed or filed. You can still ask questions and teach VE MO.');
      assert.equal(await page.isVisible('#library-repair-outcome'), false, 'no outcome before a repair was asked');

      // A change the library refuses: the sentence, never the store's error.
      await page.click('#nav-kb');
      await page.click('#conceptsBtn');
      await waitFor(page, () => document.getElementById('kb-care-result').textContent !== '', null, { what: 'the refusal' });
      const refusal = await page.textContent('#kb-care-result');
      assert.match(refusal, /^The library needs repair first: press Repair the library/);
      assert.doesNotMatch(refusal, /unhealthy|manifest|\{/);
      assert.equal(page.problems.splice(0).filter((p) => !/status of 409/.test(p)).length, 0);

      // The person's repair: VE MO restarts, the repair cannot finish.
      const reloaded = page.waitForEvent('load', { timeout: 60000 });
      await page.click('#libraryRepair');
      await reloaded;
      page.problems.splice(0);
      await waitFor(page, () => !document.getElementById('library-repair-outcome').hidden, null, { what: 'the repair outcome' });
      const outcome = await page.textContent('#library-repair-outcome');
      assert.match(outcome, /^The repair could not finish: The search index did not answer, so nothing was changed\. /);
      assert.equal(outcome, 'The repair could not finish: The search index did not answer, so nothing was changed. Once it ' +
        'answers, press Repair the library; the repair also runs again at the next start. Your documents are kept as they were.');
      await assertAccessible(page, 'a repair that could not finish');
      await shot(page, 'attention-repair-failed');
      await closePage(page);
    } finally {
      await browser.close();
    }
  });
});

// A marker another version of VE MO wrote: the repair stops on it each time
// it runs, so the page says the repair's own way out (the version that wrote
// it) and never asks for the repair again.
test('a repair stopped by a marker of another version says its own way out', { timeout: 180000 }, async () => {
  await withDriver(async (driver) => {
    const browser = await launchBrowser();
    try {
      await driver.cmd('attention', {
        reason: 'A change to your library did not finish.',
        unhealthy: true,
        repair_fails_marker: '{"schema_version":7,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"import or replace x"}',
      });
      let page = await openPage(browser, driver.url, { viewport: { width: 390, height: 844 } });
      await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner' });
      const reloaded = page.waitForEvent('load', { timeout: 60000 });
      await page.click('#libraryRepair');
      await reloaded;
      page.problems.splice(0);
      await closePage(page);
      for (const width of [390, 1280]) {
        page = await openPage(browser, driver.url, { viewport: { width, height: 844 } });
        await waitFor(page, () => !document.getElementById('library-repair-outcome').hidden, null, { what: 'the repair outcome' });
        const outcome = await page.textContent('#library-repair-outcome');
        assert.match(outcome, /^The repair could not finish: The library's safety marker .* has a form this version of VE MO does not know \(a newer version of VE MO wrote it\)/);
        assert.match(outcome, /start the version of VE MO that wrote it \(usually the newer one you used last\) and let it repair the library\. Your documents are kept as they were\.$/);
        assert.doesNotMatch(outcome, /Repair the library again|press Repair the library|fix what it names|--repair-library/i);
        const fits = await page.evaluate(() => {
          const r = document.getElementById('library-repair-outcome').getBoundingClientRect();
          return r.right <= document.documentElement.clientWidth && document.documentElement.scrollWidth <= document.documentElement.clientWidth;
        });
        assert.ok(fits, `the outcome fits at ${width}`);
        await assertAccessible(page, `a repair stopped by a marker of another version at ${width}`);
        assert.deepEqual(page.problems, []);
        await closePage(page);
      }
    } finally {
      await browser.close();
    }
  });
});

// Whether the repair is offered follows its cause, as the server decides it:
// after a repair stopped by the search index (a later one can go further)
// the button and the command stay; after one stopped by a marker another
// version wrote (every repair stops there alike) neither is shown, and focus
// that was on the button goes to the banner's heading, never to a hidden
// control. At 390 and 1280 pixels.
const OTHER_VERSION = '{"schema_version":7,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"import or replace x"}';
const IN_FLIGHT = '{"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"import or replace x","recorded_at":"2026-01-01T00:00:00Z"}';
function repairOffer(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const n = document.getElementById(id);
      return !!n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
    };
    const box = document.getElementById('library-attention');
    return {
      button: shown('libraryRepair'),
      command: shown('library-attention-command'),
      saysCommand: box.innerText.includes('--repair-library'),
      outcome: document.getElementById('library-repair-outcome').textContent,
      focused: document.activeElement && document.activeElement.id,
      fits: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
    };
  });
}
for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`the repair is offered only where it can help (${size.width})`, { timeout: 180000 }, async () => {
    await withDriver(async (driver) => {
      const browser = await launchBrowser();
      try {
        await driver.cmd('attention', { reason: 'A change to your library did not finish.', unhealthy: true,
          repair_fails_marker: IN_FLIGHT, repair_fails_store_down: true });
        let page = await openPage(browser, driver.url, { viewport: size });
        await waitFor(page, () => !document.getElementById('library-attention').hidden, null, { what: 'the banner' });
        const reloaded = page.waitForEvent('load', { timeout: 60000 });
        await page.click('#libraryRepair');
        await reloaded;
        page.problems.splice(0);
        await waitFor(page, () => !document.getElementById('library-repair-outcome').hidden, null, { what: 'the repair outcome' });
        // A cause a later repair can get past: offered again.
        let offer = await repairOffer(page);
        assert.match(offer.outcome, /^The repair could not finish: The search index did not answer/);
        assert.equal(offer.button, true, 'the button after a stop a repair again can get past');
        assert.equal(offer.command, true, 'the command after a stop a repair again can get past');

        // The start after it stops on a marker of another version, while
        // the button has focus: the page's next status read hides both.
        await page.focus('#libraryRepair');
        await driver.cmd('attention', { reason: 'A change to your library did not finish.', unhealthy: true,
          repair_fails_marker: OTHER_VERSION });
        await waitFor(page, () => /does not know/.test(document.getElementById('library-repair-outcome').textContent), null,
          { what: 'the outcome of the marker of another version' });
        offer = await repairOffer(page);
        assert.match(offer.outcome, /start the version of VE MO that wrote it/);
        assert.deepEqual([offer.button, offer.command, offer.saysCommand], [false, false, false],
          'no Repair button and no command where a repair again gives the same result');
        assert.equal(offer.focused, 'library-attention-title', 'focus goes to the heading, not to a hidden control');
        // The banner's controls by keyboard: nothing hidden is reached.
        await page.keyboard.press('Tab');
        const next = await page.evaluate(() => {
          const a = document.activeElement;
          return { id: a.id, visible: a.getClientRects().length > 0 };
        });
        assert.notEqual(next.id, 'libraryRepair');
        assert.equal(next.visible, true, `Tab from the heading reaches a visible control (${next.id})`);
        page.problems.splice(0);
        await closePage(page);

        // A fresh page in that state: the same.
        page = await openPage(browser, driver.url, { viewport: size });
        await waitFor(page, () => !document.getElementById('library-repair-outcome').hidden, null, { what: 'the repair outcome' });
        offer = await repairOffer(page);
        assert.deepEqual([offer.button, offer.command, offer.saysCommand, offer.fits], [false, false, false, true]);
        await assertAccessible(page, `a repair no retry can help at ${size.width}`);
        await shot(page, `attention-no-repair-again-${size.width}`);
        assert.deepEqual(page.problems, []);
        await closePage(page);
      } finally {
        await browser.close();
      }
    });
  });
}

// While the start's repair could not finish, the documents it listed whose
// files still read (their passages gone from the search index) are named on
// the banner, apart from those that need the person, in plain sentences with
// real plurals. At 390 and 1280 pixels.
for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`documents that lost passages and still read are named while the repair cannot finish (${size.width})`, { timeout: 180000 }, async () => {
    await withDriver(async (driver) => {
      const browser = await launchBrowser();
      try {
        await driver.cmd('seed-reimport', [
          { title: 'Orchard diary', file_text: '# Orchard\n\nThe pear trees flowered in April.', lost: true },
          { title: 'Tea notes', file_text: '# Tea\n\nGreen tea is steeped at eighty degrees.', lost: true },
          { title: 'Rivers', file_text: '# Rivers\n\nThe river froze in January.', lost: true, gone: true },
        ]);
        await driver.cmd('attention', { reason: 'A change to your library did not finish.', unhealthy: true,
          documents: [{ title: 'Rivers', origin: '/home/ana/rivers.md', why: 'VE MO cannot read its file any more.' }] });
        const page = await openPage(browser, driver.url, { viewport: size });
        await waitFor(page, () => !document.getElementById('library-attention-lost').hidden, null, { what: 'the documents that lost passages' });
        const lost = () => page.evaluate(() => ({
          text: document.getElementById('library-attention-lost-text').textContent,
          titles: Array.from(document.querySelectorAll('#library-attention-lost-list li strong')).map((n) => n.textContent),
          places: Array.from(document.querySelectorAll('#library-attention-lost-list li .origin')).map((n) => n.textContent),
          needsYou: Array.from(document.querySelectorAll('#library-attention-list li strong')).map((n) => n.textContent),
          fits: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
        }));
        let got = await lost();
        assert.equal(got.text, '2 documents lost passages and will be imported again once the repair can finish. VE MO can still read their files:');
        assert.deepEqual(got.titles, ['Orchard diary', 'Tea notes']);
        assert.equal(got.places.length, 2);
        assert.ok(got.places.every((p) => /\/reimport\/\d\.md$/.test(p)), got.places.join(', '));
        assert.deepEqual(got.needsYou, ['Rivers'], 'the document that needs the person is named apart');
        assert.ok(got.fits, `the page fits at ${size.width}`);
        await assertAccessible(page, `documents that lost passages at ${size.width}`);
        await shot(page, `attention-lost-passages-${size.width}`);

        // One left: the singular.
        await driver.cmd('seed-reimport', [{ title: 'Orchard diary', origin: '/home/ana/orchard.md', readable: true }]);
        await page.reload();
        await waitFor(page, () => /^1 document /.test(document.getElementById('library-attention-lost-text').textContent), null, { what: 'one document' });
        got = await lost();
        assert.equal(got.text, '1 document lost passages and will be imported again once the repair can finish. VE MO can still read its file:');
        assert.deepEqual(got.titles, ['Orchard diary']);
        assert.deepEqual(page.problems, []);
        await closePage(page);
      } finally {
        await browser.close();
      }
    });
  });
}

// An import cut short when VE MO stopped: a card says so with its counts and
// runs the rest of it (the files already in are skipped), or is dismissed.
test('a cut-short import is shown and its rest is run or dismissed', { timeout: 180000 }, async () => {
  await withDriver(async (driver) => {
    const browser = await launchBrowser();
    try {
      const files = { 'a.md': '# Apples\n\nApples grow on trees.', 'b.md': '# Bees\n\nBees make honey.', 'c.md': '# Cherries\n\nCherries are red.' };
      const seeded = await driver.cmd('seed-cut-import', { files, files_total: 3, files_done: 2, reimported: 1, in: ['a.md', 'b.md'] });
      // Shown on the first screen, at the top, wherever the person is.
      const page = await openPage(browser, driver.url, { viewport: { width: 360, height: 860 } });
      await waitFor(page, () => document.querySelectorAll('[data-role="cut-import"]').length === 1, null, { what: 'the cut import card' });
      const message = await page.textContent('[data-role="cut-message"]');
      assert.equal(message, `The import of ${seeded.path} was cut short when VE MO stopped. 2 of its 3 files were imported, ` +
        '1 of them imported again as a newer version. Run the rest to import what is missing: files already imported are skipped.');
      const width = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(width[0] <= width[1], `the page is ${width[0]} px wide at 360`);
      await assertAccessible(page, 'a cut-short import');
      await shot(page, 'import-cut-short-360', { fullPage: false });

      await page.click('[data-action="run-rest"]');
      await waitFor(page, () => ['done', 'partial', 'failed', 'cancelled', 'stopped'].includes(document.querySelector('#cut-imports-jobs .job-card')?.getAttribute('data-status')), null, { what: 'the rest of the import' });
      assert.equal(await page.textContent('#cut-imports-jobs .job-card h3'), `Import from ${seeded.path} — Finished`);
      assert.equal(await page.textContent('#cut-imports-jobs .job-card [data-role="counts"]'), '1 imported, 2 were already in the library.');
      assert.equal(sentTo(page, 'POST', '/api/imports/interrupted/cut-import-1/resume').length, 1);
      assert.equal(await page.locator('[data-role="cut-import"]').count(), 0);

      // Another one, dismissed: gone after a reload too.
      await driver.cmd('seed-cut-import', { files, files_total: 3, files_done: 1, reimported: 0 });
      await page.reload();
      await waitFor(page, () => document.querySelectorAll('[data-role="cut-import"]').length === 1, null, { what: 'the second card' });
      await page.click('[data-action="dismiss-cut"]');
      await waitFor(page, () => document.querySelectorAll('[data-role="cut-import"]').length === 0, null, { what: 'the card to go' });
      assert.equal(sentTo(page, 'POST', '/api/imports/interrupted/cut-import-1/dismiss').length, 1);
      await page.reload();
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
      assert.equal(await page.locator('[data-role="cut-import"]').count(), 0);
      assert.deepEqual(page.problems, []);
      await closePage(page);
    } finally {
      await browser.close();
    }
  });
});

// The card counts what the library holds of the cut import (its record was
// written before any file went in), says nothing of files imported again
// when none was, and "Run the rest" ends in a job card like any import's:
// finished, with the files already in the library counted as such. A
// damaged record set aside at the start is said once, until dismissed.
for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`the cut import card counts the library and its rest ends in a job card (${size.width})`, { timeout: 180000 }, async () => {
    await withDriver(async (driver) => {
      const browser = await launchBrowser();
      try {
        const files = { 'a.md': '# Apples\n\nApples grow on trees.', 'b.md': '# Bees\n\nBees make honey.', 'c.md': '# Cherries\n\nCherries are red.' };
        const seeded = await driver.cmd('seed-cut-import', { files, files_total: 3, files_done: 0, reimported: 0, in: ['a.md'] });
        const page = await openPage(browser, driver.url, { viewport: size });
        await waitFor(page, () => document.querySelectorAll('[data-role="cut-import"]').length === 1, null, { what: 'the cut import card' });
        assert.equal(await page.textContent('[data-role="cut-message"]'), `The import of ${seeded.path} was cut short when VE MO stopped. ` +
          '1 of its 3 files was imported. Run the rest to import what is missing: files already imported are skipped.');

        // The import of that folder was started on this page and its card
        // says Stopped (the job the server lists is the test's): the rest's
        // card replaces it.
        const stopped = { id: 9001, name: `ingest ${seeded.path}`, status: 'stopped', total_files: 3, current_file: 2, log: ['stopped'], result: { counts: { succeeded: 1 } } };
        const json = (r, body) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
        await page.route('**/api/ingest', (r) => json(r, { ...stopped, status: 'running', result: null }));
        await page.route('**/api/jobs/9001', (r) => json(r, stopped));
        await page.route('**/api/jobs', async (r) => {
          const response = await r.fetch();
          await r.fulfill({ response, json: [...await response.json(), stopped] });
        });
        if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
        await page.click('#nav-add');
        await page.fill('#ingestPath', seeded.path);
        await page.selectOption('#ingestKind', 'file');
        await page.click('#ingestBtn');
        await waitFor(page, () => document.querySelector('#job-cards .job-card[data-job-id="9001"]')?.getAttribute('data-status') === 'stopped', null, { what: 'the stopped card' });
        assert.equal(await page.textContent('#job-cards .job-card[data-job-id="9001"] [data-role="stopped-why"]'), 'The rest of its files were not tried.');

        await page.click('[data-action="run-rest"]');
        await waitFor(page, () => ['done', 'partial', 'failed', 'cancelled', 'stopped'].includes(document.querySelector('#cut-imports-jobs .job-card')?.getAttribute('data-status')), null, { what: 'the job card of the rest' });
        assert.equal(await page.locator('.job-card[data-job-id="9001"]').count(), 0, 'the stopped card is replaced by the rest\'s');
        await page.unroute('**/api/jobs');
        const card = await page.evaluate(() => {
          const c = document.querySelector('#cut-imports-jobs .job-card');
          return { status: c.getAttribute('data-status'), title: c.querySelector('h3').textContent, counts: c.querySelector('[data-role="counts"]')?.textContent,
            errors: Array.from(document.querySelectorAll('#cut-imports-jobs .error-text, #cut-imports-result[data-kind="error"]')).map((n) => n.textContent),
            focused: document.activeElement === c.querySelector('h3') };
        });
        assert.deepEqual(card, { status: 'done', title: `Import from ${seeded.path} — Finished`, counts: '2 imported, 1 was already in the library.', errors: [], focused: true });
        assert.equal(await page.locator('[data-role="cut-import"]').count(), 0);
        const width = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(width[0] <= width[1], `the page is ${width[0]} px wide at ${size.width}`);
        await assertAccessible(page, 'the job card of the rest');
        await shot(page, `import-rest-card-${size.width}`, { fullPage: false });
        // A reload keeps the card and what the rest imported, until it is
        // dismissed.
        await page.reload();
        await waitFor(page, () => document.querySelector('#cut-imports-jobs .job-card')?.getAttribute('data-status') === 'done', null, { what: 'the rest card after a reload' });
        assert.deepEqual(await page.evaluate(() => {
          const c = document.querySelector('#cut-imports-jobs .job-card');
          return { title: c.querySelector('h3').textContent, counts: c.querySelector('[data-role="counts"]')?.textContent, cards: document.querySelectorAll('.job-card').length };
        }), { title: `Import from ${seeded.path} — Finished`, counts: '2 imported, 1 was already in the library.', cards: 1 });
        await assertAccessible(page, 'the job card of the rest after a reload');
        await page.click('#cut-imports-jobs .job-card [data-role="close"]');
        assert.equal(await page.locator('#cut-imports-jobs .job-card').count(), 0);
        const jobsRead = page.waitForEvent('requestfinished', (r) => new URL(r.url()).pathname === '/api/jobs');
        await page.reload();
        await jobsRead;
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.equal(await page.locator('#cut-imports-jobs .job-card').count(), 0, 'a dismissed card stays dismissed');

        // A damaged record: set aside at the next read, said once, dismissed.
        await driver.cmd('seed-cut-import', { damaged: true });
        await page.reload();
        await waitFor(page, () => !!document.getElementById('cut-imports-set-aside'), null, { what: 'the note on the record set aside' });
        assert.match(await page.textContent('[data-role="set-aside-message"]'),
          /^A damaged record of cut-short imports was set aside as \/.*\/imports\.json\.corrupt-copy-[^ ]+; an import cut short before this start may not be offered to run again\./);
        await assertAccessible(page, 'the note on the record set aside');
        await page.click('[data-action="dismiss-set-aside"]');
        await waitFor(page, () => !document.getElementById('cut-imports-set-aside'), null, { what: 'the note to go' });
        assert.equal(sentTo(page, 'POST', '/api/imports/set-aside/dismiss').length, 1);
        await page.reload();
        await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
        assert.equal(await page.locator('#cut-imports-set-aside').count(), 0);
        assert.deepEqual(page.problems, []);
        await closePage(page);
      } finally {
        await browser.close();
      }
    });
  });
}
