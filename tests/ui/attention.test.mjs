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
      // refused connections (more of them on a slow machine); the browser logs
      // each. Those are the only failures allowed until the page reloads.
      const refused = [];
      page.on('requestfailed', (req) => {
        if (req.failure()?.errorText === 'net::ERR_CONNECTION_REFUSED') refused.push(`${req.method()} ${new URL(req.url()).pathname}`);
      });
      const reloaded = page.waitForEvent('load', { timeout: 60000 });
      await page.keyboard.press('Enter');
      // The new cycle answers and the page reloads itself.
      await reloaded;
      const whileRestarting = page.problems.splice(0);
      assert.deepEqual(whileRestarting.filter((p) => p !== 'console: Failed to load resource: net::ERR_CONNECTION_REFUSED'), []);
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
