// A long import by path says the time it has left, from the rate the page
// sees it go at, and, when it prepares summaries or checks, that Fast is
// quicker. The import's progress is the test's own (its job answers are
// routed), and the page's clock runs only when the test runs it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withDriver, launchBrowser, openPage, closePage, runClock, settled } from './harness.mjs';

const env = {};
before(async () => { env.browser = await launchBrowser(); });
after(async () => { await env.browser?.close(); });

for (const [profile, advice] of [['balanced', true], ['quick', false]]) {
  test(`a folder of 10,000 notes says its time left (${profile})`, () => withDriver(async (driver) => {
    const page = await openPage(env.browser, null, { clock: true });
    const job = { id: 4242, name: 'ingest /home/ana/notes', status: 'running', stage: 'indexing', total_files: 10000, current_file: 1, log: [] };
    let filesDone = 0;
    const now = () => ({ ...job, current_file: filesDone + 1 });
    await page.route('**/api/ingest', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(now()) }));
    await page.route('**/api/jobs', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([now()]) }));
    await page.route('**/api/jobs/4242', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(now()) }));
    await page.goto(driver.url);
    await settled(page);
    await page.click('#nav-add');
    await page.click(`[data-import-profile=${profile}]`);
    await page.fill('#ingestPath', '/home/ana/notes');
    await page.selectOption('#ingestKind', 'dir');
    await page.click('#ingestBtn');
    await settled(page);
    const line = () => page.textContent('.job-card[data-job-id="4242"] [data-role=progress]');
    // Four files a second, as a folder of notes goes with summaries queued.
    filesDone += 2;
    await runClock(page, 2500, 2500);
    assert.doesNotMatch(await line(), /left/, 'too little seen to say');
    for (let i = 0; i < 7; i++) {
      filesDone += 10;
      await runClock(page, 2500, 2500);
    }
    // 72 files in 20 s; 9,928 left at 3.6 a second: about 46 minutes.
    const shown = await line();
    assert.match(shown, /^72 of 10000 files done · about 46 minutes left/);
    assert.equal(/Fast, which leaves summaries and checks for later, is quicker/.test(shown), advice, shown);
    await closePage(page);
  }));
}
