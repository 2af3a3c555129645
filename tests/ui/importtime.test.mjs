// A long import by path says the time it has left, as the server reads it
// from the import's pace (the job's seconds_left), and, when it prepares
// summaries or checks, that Fast is quicker. The import's progress is the
// test's own (its job answers are routed), and the page's clock runs only
// when the test runs it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withDriver, launchBrowser, openPage, closePage, runClock, settled, sentTo, waitFor, until, importChosen } from './harness.mjs';

const env = {};
before(async () => { env.browser = await launchBrowser(); });
after(async () => { await env.browser?.close(); });

for (const [profile, advice] of [['balanced', true], ['quick', false]]) {
  test(`a folder of 10,000 notes says its time left (${profile})`, () => withDriver(async (driver) => {
    const page = await openPage(env.browser, null, { clock: true });
    const job = { id: 4242, name: 'ingest /home/ana/notes', status: 'running', stage: 'indexing', total_files: 10000, current_file: 1, log: [] };
    let filesDone = 0, left = null;
    const now = () => ({ ...job, current_file: filesDone + 1, ...(left === null ? {} : { seconds_left: left }) });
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
    // The server says no time while the pace rests on too little.
    filesDone += 2;
    await runClock(page, 2500, 2500);
    assert.doesNotMatch(await line(), /left/, 'too little seen to say');
    filesDone = 72;
    left = 2758;
    await runClock(page, 2500, 2500);
    const shown = await line();
    assert.match(shown, /^72 of 10000 files done · about 46 minutes left/);
    assert.equal(/Fast, which leaves summaries and checks for later, is quicker/.test(shown), advice, shown);
    await closePage(page);
  }));
}

// The page says the server's time in words, none while the server gives
// none, and no time at all while the import waits on the search index (the
// status counts it held, or its stage says so), whatever the server's
// seconds; the wait is said once on the card. Each step runs the page's
// clock for its seconds with the files done, the held count, the stage and
// the seconds left the test serves, then reads what the card says of the
// time.
const LEFT = / · ([^·]*(left|search index))(?: · |$)/;
const paceCases = [
  ['the seconds in words', 2000, [
    [5, 200, 0, 'indexing', null, null],
    [5, 450, 0, 'indexing', 59, 'less than a minute left'],
    [5, 700, 0, 'indexing', 150, 'about 3 minutes left'],
    [5, 900, 0, 'indexing', 540, 'about 9 minutes left'],
    [5, 1200, 0, 'indexing', null, null],
  ]],
  ['an import the index holds waits instead of a time', 100, [
    [20, 12, 0, 'indexing', 130, 'about 2 minutes left'],
    [10, 12, 1, 'indexing', 130, 'waiting for the search index'],
    [300, 12, 1, 'indexing', null, 'waiting for the search index'],
    [10, 12, 0, 'indexing', null, null],
    [20, 62, 0, 'indexing', 40, 'less than a minute left'],
  ]],
  ['a stage that waits says so', 100, [
    [20, 12, 0, 'indexing', 130, 'about 2 minutes left'],
    [300, 12, 0, 'waiting_for_search_index', 130, 'waiting for the search index'],
  ]],
];
for (const [name, total, steps] of paceCases) {
  test(`time left: ${name}`, () => withDriver(async (driver) => {
    const page = await openPage(env.browser, null, { clock: true });
    const job = { id: 4343, name: 'ingest /home/ana/letters', status: 'running', total_files: total, current_file: 1, log: [] };
    let filesDone = 0, held = 0, stage = 'indexing', left = null;
    const now = () => ({ ...job, stage, current_file: filesDone + 1, ...(left === null ? {} : { seconds_left: left }) });
    const json = (r, body) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    await page.route('**/api/ingest', (r) => json(r, now()));
    await page.route('**/api/jobs', (r) => json(r, [now()]));
    await page.route('**/api/jobs/4343', (r) => json(r, now()));
    await page.route('**/api/status', async (r) => {
      const response = await r.fetch();
      const real = await response.json();
      await r.fulfill({ response, json: { ...real, jobs_held: held, jobs_running: 1 } });
    });
    await page.goto(driver.url);
    await settled(page);
    await page.click('#nav-add');
    await page.fill('#ingestPath', '/home/ana/letters');
    await page.selectOption('#ingestKind', 'file');
    await page.click('#ingestBtn');
    await settled(page);
    const line = () => page.textContent('.job-card[data-job-id="4343"] [data-role=progress]');
    for (const [seconds, done, heldNow, stageNow, leftNow, said] of steps) {
      filesDone = done;
      held = heldNow;
      stage = stageNow;
      left = leftNow;
      await runClock(page, seconds * 1000, 2500);
      const shown = await line();
      assert.equal(shown.match(LEFT)?.[1] ?? null, said, `${done} of ${total} after ${seconds} s more: ${shown}`);
      assert.ok((shown.match(/search index/gi) || []).length <= 1, `the wait is said once: ${shown}`);
    }
    await closePage(page);
  }));
}

// A folder imported by path is counted before it starts: one whose estimate
// with the chosen preparation is a few minutes or less starts at once; a
// large one says how long each preparation takes, from the measured rates,
// and offers Fast, and nothing is imported until a start is pressed. At 390
// and 1280 pixels.
const ESTIMATE_BASIS = 'Estimated from measured imports of small notes; long documents and the local AI on this computer can take longer.';
const ended = (j) => ['done', 'partial', 'failed', 'cancelled', 'stopped'].includes(j.status);
for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`a small folder by path starts at once; a large one says its time before it starts and offers Fast (${viewport.width})`, () => withDriver(async (driver) => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vemo-large-'));
    for (let i = 0; i < 30; i++) writeFileSync(path.join(dir, `note-${String(i).padStart(2, '0')}.md`), `# Note ${i}\n\nKestrels hover, note ${i}.\n`);
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(driver.url);
    if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
    await page.click('#nav-add');
    await page.click('[data-import-profile=balanced]');
    await page.fill('#ingestPath', dir);
    await page.selectOption('#ingestKind', 'dir');
    await page.click('#ingestBtn');
    // The server counted the folder: 30 notes take Balanced under a minute,
    // so the import starts as asked, with no box between.
    await waitFor(page, () => /^Started\./.test(document.getElementById('ingest-result').textContent), null, { what: 'the small import started' });
    assert.ok(await page.isHidden('#large-import'));
    const sent = () => sentTo(page, 'POST', '/api/ingest').map((r) => JSON.parse(r.body));
    assert.deepEqual(sent().map((b) => [!!b.review, b.profile ?? null]), [[true, null], [false, 'balanced']]);
    const small = await until(async () => {
      const jobs = await (await fetch(`${driver.url}/api/jobs`)).json();
      return jobs.find((j) => j.name === `ingest ${dir}` && ended(j));
    }, { what: 'the small import to end' });
    assert.equal(small.status, 'done', JSON.stringify(small));

    // 3,000 notes take Balanced about 5 minutes: large enough to say first,
    // with the box's own way back.
    await page.route('**/api/ingest', (r) => (JSON.parse(r.request().postData() || '{}').review
      ? r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ files: 3000, path: dir }) })
      : r.continue()));
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.equal(await page.textContent('#large-import-text'),
      `3000 files are a large import: with the Balanced preparation it takes about 5 minutes. Fast, which leaves summaries and checks for later, takes under a minute. ${ESTIMATE_BASIS}`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'largeImportStart');
    await page.click('#largeImportCancel');
    assert.equal(await page.textContent('#ingest-result'), 'Nothing was imported.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ingestBtn');
    await page.unroute('**/api/ingest');

    // A folder of 10,000 notes (the count answered here): the default
    // preparation's time in minutes, Fast's beside it.
    await page.route('**/api/ingest', (r) => (JSON.parse(r.request().postData() || '{}').review
      ? r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ files: 10000, path: dir }) })
      : r.continue()));
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.equal(await page.textContent('#large-import-text'),
      `10000 files are a large import: with the Balanced preparation it takes about 18 minutes. Fast, which leaves summaries and checks for later, takes under a minute. ${ESTIMATE_BASIS}`);
    assert.ok(await page.isVisible('#largeImportFast'));
    await page.click('#largeImportFast');
    await waitFor(page, () => /^Started\./.test(document.getElementById('ingest-result').textContent), null, { what: 'the import started' });
    // The small import started first, then this one.
    const started = sent().filter((b) => !b.review);
    assert.equal(started.length, 2);
    assert.equal(started[1].profile, 'quick');
    assert.equal(started[1].summarize, false);
    assert.equal(await page.getAttribute('[data-import-profile=quick]', 'aria-pressed'), 'true');
    // With Fast chosen the same folder takes under a minute: it starts at
    // once.
    await page.click('#ingestBtn');
    await until(() => sent().filter((b) => !b.review).length === 3, { what: 'the Fast import to start at once' });
    assert.ok(await page.isHidden('#large-import'));
    assert.equal(sent().filter((b) => !b.review)[2].profile, 'quick');
    await closePage(page);
  }));
}

// A folder the server could not count to the end (too many files, or too
// slow to list) is at least what was counted: the box says so in the
// server's words, and its times are floors. A folder with nothing there is
// refused in the server's words, and nothing starts.
test('a folder counted in part gives floors, and one with nothing there says so', () => withDriver(async (driver) => {
  const page = await openPage(env.browser, null, { viewport: { width: 1280, height: 800 } });
  let review = null;
  await page.route('**/api/ingest', (r) => (review && JSON.parse(r.request().postData() || '{}').review
    ? r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(review) })
    : r.continue()));
  await page.goto(driver.url);
  await page.click('#nav-add');
  await page.click('[data-import-profile=balanced]');
  await page.selectOption('#ingestKind', 'dir');
  const missing = path.join(mkdtempSync(path.join(os.tmpdir(), 'vemo-none-')), 'nothing-here');
  await page.fill('#ingestPath', missing);
  await page.click('#ingestBtn');
  await waitFor(page, () => document.getElementById('ingest-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await page.textContent('#ingest-result'), `There is no file or folder at ${missing} on this computer.`);
  assert.ok(await page.isHidden('#large-import'));

  const cases = [
    { review: { files: 50000, more: true, files_text: 'more than 50000', path: '/data' },
      text: 'More than 50000 files are a large import: with the Balanced preparation it takes more than 1 hour 29 minutes. Fast, which leaves summaries and checks for later, takes more than 2 minutes.' },
    // Fewer files than a large import, but only what was counted in time.
    { review: { files: 3, more: true, files_text: 'at least 3', path: '/data' },
      text: 'At least 3 files are a large import: with the Balanced preparation it takes a time that cannot be told before it starts. Fast, which leaves summaries and checks for later, takes a time that cannot be told before it starts.' },
  ];
  await page.fill('#ingestPath', '/data');
  for (const c of cases) {
    review = c.review;
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.equal(await page.textContent('#large-import-text'), `${c.text} ${ESTIMATE_BASIS}`);
    await page.click('#largeImportCancel');
  }
  assert.equal(sentTo(page, 'POST', '/api/ingest').filter((r) => !JSON.parse(r.body).review).length, 0, 'nothing started');
  await closePage(page);
}));

// Once this computer has finished an import with a preparation, a large
// import is estimated from the pace it took, and the sentence says so; a
// preparation nothing was recorded for keeps the measured rates. At 390 and
// 1280 pixels.
const OWN_BASIS = 'Estimated from your last imports on this computer.';
for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`a large import is estimated from the pace this computer's imports took (${viewport.width})`, () => withDriver(async (driver) => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vemo-paced-'));
    for (let i = 0; i < 30; i++) writeFileSync(path.join(dir, `heron-${String(i).padStart(2, '0')}.md`), `# Heron ${i}\n\nHerons wade, note ${i}.\n`);
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(driver.url);
    if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
    await page.click('#nav-add');
    await page.click('[data-import-profile=quick]');
    await page.fill('#ingestPath', dir);
    await page.selectOption('#ingestKind', 'dir');

    // Nothing finished yet: the review carries no pace, and Fast's time
    // comes from the measured imports: under a minute, so it starts at once.
    await page.click('#ingestBtn');
    const job = await until(async () => {
      const jobs = await (await fetch(`${driver.url}/api/jobs`)).json();
      return jobs.find((j) => j.name === `ingest ${dir}` && ended(j));
    }, { what: 'the Fast import to end' });
    assert.equal(job.status, 'done', JSON.stringify(job));

    assert.ok(await page.isHidden('#large-import'));

    // The finished import's pace is recorded for Fast alone, and the next
    // review of the folder carries it: the server's review, with the folder
    // counted as ten million files here, so that even this pace is large.
    const reviewed = [];
    await page.route('**/api/ingest', async (r) => {
      if (!JSON.parse(r.request().postData() || '{}').review) { await r.continue(); return; }
      const response = await r.fetch();
      const real = await response.json();
      reviewed.push(real);
      await r.fulfill({ response, json: { ...real, files: 10000000 } });
    });
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.deepEqual(Object.keys(reviewed[0].import_rates || {}), ['quick']);
    const ownFast = await page.textContent('#large-import-text');
    assert.match(ownFast, /^10000000 files are a large import: with the Fast preparation it takes about [^.]+\. /);
    assert.ok(ownFast.endsWith(` ${OWN_BASIS}`), ownFast);
    await page.click('#largeImportCancel');
    await page.click('[data-import-profile=balanced]');
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.match(await page.textContent('#large-import-text'),
      /^10000000 files are a large import: with the Balanced preparation it takes about 297 hours 37 minutes\. Fast, which leaves summaries and checks for later, takes about [^.]+\. /);
    assert.ok((await page.textContent('#large-import-text')).endsWith(
      'The time with Fast is estimated from your last imports; with Balanced, from measured imports of small notes (long documents and the local AI on this computer can take longer).'));
    await page.click('#largeImportCancel');
    await page.unroute('**/api/ingest');

    // 10,000 files at the paces recorded (the review answered here): 100
    // files a minute with Balanced, 2,000 with Fast.
    await page.route('**/api/ingest', (r) => (JSON.parse(r.request().postData() || '{}').review
      ? r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ files: 10000, import_rates: { balanced: 100, quick: 2000 }, path: dir }) })
      : r.continue()));
    await page.click('#ingestBtn');
    await page.waitForSelector('#large-import:not([hidden])');
    assert.equal(await page.textContent('#large-import-text'),
      `10000 files are a large import: with the Balanced preparation it takes about 1 hour 40 minutes. Fast, which leaves summaries and checks for later, takes about 5 minutes. ${OWN_BASIS}`);
    await page.click('#largeImportCancel');
    await closePage(page);
  }));

  // Files chosen on the page are not reviewed by the server: their estimate
  // takes the pace the status says.
  test(`files chosen on the page are estimated from the pace the status says (${viewport.width})`, () => withDriver(async (driver) => {
    const page = await openPage(env.browser, null, { viewport, track: true });
    let statusServed = 0;
    await page.route('**/api/status', async (r) => {
      const response = await r.fetch();
      const real = await response.json();
      await r.fulfill({ response, json: { ...real, import_rates: { balanced: 2 } } });
      statusServed++;
    });
    await page.goto(driver.url);
    await until(() => statusServed > 0, { what: 'the status answered' });
    await settled(page);
    if (await page.isVisible('#menuBtn')) await page.click('#menuBtn');
    await page.click('#nav-add');
    await page.click('[data-import-profile=balanced]');
    const files = Array.from({ length: 30 }, (_, i) => ({ name: `wren-${i}.md`, mimeType: 'text/markdown', buffer: Buffer.from(`# Wren ${i}\n\nWrens sing, note ${i}.\n`) }));
    await importChosen(page, '#filePick', files);
    await page.waitForSelector('#large-import:not([hidden])');
    assert.equal(await page.textContent('#large-import-text'),
      '30 files are a large import: with the Balanced preparation it takes about 15 minutes. Fast, which leaves summaries and checks for later, takes under a minute. ' +
      'The time with Balanced is estimated from your last imports; with Fast, from measured imports of small notes (long documents and the local AI on this computer can take longer).');
    await page.click('#largeImportCancel');
    assert.equal(sentTo(page, 'POST', '/api/upload').length, 0);
    await closePage(page);
  }));
}
