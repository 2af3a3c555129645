// The Add sources screen against the real import routes: files chosen,
// a folder chosen and files dropped, each followed on its job card to the
// result and then listed in the library; the upload limits told before
// anything is sent; a server refusal shown as its text; a path import; a
// running import cancelled; the keyboard reaching the drop zone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { driverAndBrowser, openPage, shot, waitFor, until, sentTo, importChosen, closePage, assertAccessible } from './harness.mjs';

const env = driverAndBrowser();
const tmp = mkdtempSync(path.join(os.tmpdir(), 'vemo-add-'));
process.on('exit', () => rmSync(tmp, { recursive: true, force: true }));

async function openAdd() {
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-add');
  return page;
}

// Waits until the newest job card has ended and returns what it shows.
async function endedCard(page, count) {
  await waitFor(page, (n) => {
    const cs = document.querySelectorAll('#job-cards .job-card');
    return cs.length >= n && cs[0].getAttribute('data-status') !== 'running' && cs[0].getAttribute('data-status') !== '';
  }, count, { what: 'the import job to end', timeout: 60000 });
  return page.$eval('#job-cards .job-card', (c) => ({
    status: c.getAttribute('data-status'),
    title: c.querySelector('h3').textContent,
    counts: c.querySelector('[data-role=counts]')?.textContent ?? '',
    log: c.querySelector('[data-role=log]').textContent,
  }));
}

// The library's titles for a search, as the server lists them.
async function libraryTitles(q) {
  const res = await fetch(`${env.driver.url}/api/library?q=${encodeURIComponent(q)}&page_size=100`);
  return (await res.json()).documents.map((d) => d.title).sort();
}

test('files chosen, a folder chosen and files dropped: cards, progress, results, the documents listed', { timeout: 120000 }, async () => {
  const page = await openAdd();
  await page.fill('#ingCollection', 'Trips');
  const lakes = [
    { name: 'ohrid-lake.md', mimeType: 'text/markdown', buffer: Buffer.from('# Lake Ohrid\n\nLake Ohrid is one of the oldest lakes of Europe.\n') },
    { name: 'prespa-lake.txt', mimeType: 'text/plain', buffer: Buffer.from('Lake Prespa lies above Lake Ohrid and feeds it through karst channels.\n') },
  ];
  // Chosen files are listed first: nothing is sent until Import files is
  // pressed, and Cancel sends nothing at all.
  await page.setInputFiles('#filePick', lakes);
  await page.waitForSelector('#import-chosen:not([hidden])');
  assert.equal(await page.textContent('#import-chosen-text'), '2 files chosen, 0.0 MB (ohrid-lake.md, prespa-lake.txt).');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'startImport');
  assert.equal(await page.isHidden('#startImportFolder'), true);
  await page.click('#importChosenCancel');
  assert.equal(await page.textContent('#upload-status'), 'Nothing was imported.');
  assert.equal(sentTo(page, 'POST', '/api/upload').length, 0, 'nothing sent before the import was started');
  await importChosen(page, '#filePick', lakes);
  let card = await endedCard(page, 1);
  assert.equal(card.status, 'done', JSON.stringify(card));
  assert.equal(card.counts, '2 imported.');
  // The preparation went with the files: both are filed in the collection.
  const trips = await (await fetch(`${env.driver.url}/api/library?collection=Trips`)).json();
  assert.equal(trips.total, 2);
  const progress = await page.evaluate(() => window.vemoUploadProgress);
  assert.ok(progress.length >= 1 && progress.at(-1).loaded === progress.at(-1).total, JSON.stringify(progress));
  assert.equal((await libraryTitles('lake')).length, 2);
  await shot(page, 'add-files-imported');

  // A folder: the relative paths the browser gives are sent as the names.
  const folder = path.join(tmp, 'mountains');
  mkdirSync(path.join(folder, 'north'), { recursive: true });
  writeFileSync(path.join(folder, 'korab.md'), '# Korab\n\nKorab is the highest mountain of the country.\n');
  writeFileSync(path.join(folder, 'north', 'shar.txt'), 'The Shar mountains rise north-west of Tetovo.\n');
  await page.setInputFiles('#folderPick', folder);
  await page.waitForSelector('#startImportFolder:not([hidden])');
  assert.match(await page.textContent('#import-chosen-text'), /^The folder \S+: 2 files chosen, /);
  assert.equal(await page.isHidden('#startImport'), true);
  await page.click('#startImportFolder');
  card = await endedCard(page, 2);
  assert.equal(card.counts, '2 imported.');
  const origins = (await (await fetch(`${env.driver.url}/api/library?q=upload&page_size=100`)).json()).documents.map((d) => d.origin);
  assert.ok(origins.some((o) => o.endsWith('mountains/north/shar.txt')), origins.join(' '));
  assert.ok(origins.some((o) => o.endsWith('mountains/korab.md')), origins.join(' '));

  // Dropped files.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['Bitola lies on the Dragor river below Baba mountain.\n'], 'bitola.txt', { type: 'text/plain' }));
    dt.items.add(new File(['Strumica is known for its early vegetables.\n'], 'strumica.txt', { type: 'text/plain' }));
    document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  card = await endedCard(page, 3);
  assert.equal(card.counts, '2 imported.');
  assert.equal(await page.$$eval('#job-cards .job-card', (cs) => cs.length), 3);

  // The log on demand, shown as text.
  await page.click('#job-cards .job-card [data-role=log-toggle]');
  assert.equal(await page.isVisible('#job-cards .job-card [data-role=log]'), true);
  assert.ok(card.log.length > 0);
  // In words a person reads: no engine terms, the count as a sentence.
  assert.match(card.log, /Imported 2\b/, card.log);
  assert.doesNotMatch(card.log, /\bchunks\b|import result:|succeeded/, card.log);
  await shot(page, 'add-three-imports-log');

  await page.click('#nav-kb');
  await page.fill('#docSearch', 'bitola');
  await waitFor(page, () => [...document.querySelectorAll('#kb-rows [data-open-doc]')].some((b) => /bitola/i.test(b.textContent)), null, { what: 'the dropped file in the library' });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the upload limits are told before anything is sent', { timeout: 120000 }, async () => {
  const page = await openAdd();
  const cases = [
    { what: '101 files', make: 'many', want: 'choose no more than 100 files at once' },
    { what: 'a 257 MiB file', make: 'big', want: 'uploaded file exceeds the 256 MB limit: big.bin' },
    { what: 'three 200 MiB files', make: 'total', want: 'upload is too large' },
  ];
  for (const c of cases) {
    await page.evaluate((make) => {
      const dt = new DataTransfer();
      // n MiB as n references to one 1 MiB blob: the browser keeps the
      // parts as references, so nothing of that size is copied.
      const mib = new Blob([new Uint8Array(1024 * 1024)]);
      const sized = (n) => new Blob(Array.from({ length: n }, () => mib));
      if (make === 'many') for (let i = 0; i < 101; i++) dt.items.add(new File(['x'], `f${i}.txt`));
      if (make === 'big') dt.items.add(new File([sized(257)], 'big.bin'));
      if (make === 'total') for (let i = 0; i < 3; i++) dt.items.add(new File([sized(200)], `part${i}.bin`));
      document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, c.make);
    await waitFor(page, (want) => document.getElementById('upload-status').textContent === want, c.want, { what: c.what });
    assert.equal(await page.getAttribute('#upload-status', 'data-kind'), 'error', c.what);
  }
  assert.equal(sentTo(page, 'POST', '/api/upload').length, 0);
  await shot(page, 'add-limit-told');
  await closePage(page);
});

test('a server refusal is shown as its text; a path import runs as a job', { timeout: 90000 }, async () => {
  const page = await openAdd();
  await page.click('#chooseWebsite');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'seed');
  // A private address is refused by the seed check before any connection
  // (the driver's crawl network lets only the website stand-in through).
  await page.fill('#seed', 'http://10.1.2.3/private/');
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/crawl');
  await page.click('#crawlBtn');
  const res = await answer;
  assert.equal(res.status(), 400);
  const text = (await res.text()).trimEnd();
  await waitFor(page, () => document.getElementById('crawl-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await page.textContent('#crawl-result'), text);
  const crawl = JSON.parse(sentTo(page, 'POST', '/api/crawl')[0].body);
  assert.deepEqual([crawl.scope, crawl.max_depth, crawl.max_pages], ['path', 2, 25]);

  const file = path.join(tmp, 'ohrid-churches.md');
  writeFileSync(file, '# Churches of Ohrid\n\nSaint John at Kaneo stands on a cliff above the lake.\n');
  await page.fill('#ingestPath', file);
  await page.click('#ingestBtn');
  const card = await endedCard(page, 1);
  assert.equal(card.status, 'done', JSON.stringify(card));
  assert.equal(card.counts, '1 imported.');
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/ingest')[0].body).dir, false);
  assert.equal((await libraryTitles('kaneo')).length + (await libraryTitles('churches')).length >= 1, true);
  await closePage(page);
});

test('a folder sent as a file is imported as the folder it is, with the preparation chosen; it names the files it refused; Fast sends no summaries', { timeout: 90000 }, async () => {
  const page = await openAdd();
  const dir = path.join(tmp, 'mixed');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'lake.md'), '# Lake Dojran\n\nDojran is a shallow lake shared by two countries.\n');
  writeFileSync(path.join(dir, 'notes.markdown'), '# Notes\n\nThe lake is rich in fish.\n');
  for (let i = 1; i <= 7; i++) writeFileSync(path.join(dir, `table-${i}.csv`), 'a,b\n');
  await page.click('[data-import-profile=quick]');
  await page.fill('#ingestPath', dir);
  await page.click('#ingestBtn');
  const card = await endedCard(page, 1);
  // Partial: the folder holds files of a kind VE MO does not read.
  assert.equal(card.status, 'partial', JSON.stringify(card));
  assert.equal(card.title, `Import from ${dir} — Finished with some issues`);
  assert.equal(card.counts, '2 imported, 7 refused (7 of a kind VE MO does not read).', JSON.stringify(card));
  assert.equal(await page.locator('#job-cards .job-card .error-text').count(), 0);
  const sent = JSON.parse(sentTo(page, 'POST', '/api/ingest')[0].body);
  assert.deepEqual([sent.profile, sent.summarize, sent.analyze, sent.dir], ['quick', false, false, false]);
  const refused = await page.$$eval('#job-cards .job-card:first-child [data-role=refused] li', (l) => l.map((x) => x.textContent));
  assert.deepEqual(refused, [1, 2, 3, 4, 5].map((i) => `table-${i}.csv: unsupported file type ".csv"`).concat(['and 2 more files: see the log.']));
  for (const i of [6, 7]) assert.ok(card.log.includes(`not imported: table-${i}.csv: unsupported file type ".csv"`), card.log);
  await assertAccessible(page, 'a job card naming the files it refused');
  await shot(page, 'add-refused-files');
  await closePage(page);
});

test('a duplicate of one of several sources of a title names that source by its folder', { timeout: 120000 }, async () => {
  const page = await openAdd();
  // Two sources titled "changes", each in its own folder; the library may
  // hold many more of that title.
  const root = path.join(tmp, 'packages');
  for (const f of ['kestrel', 'merlin']) {
    mkdirSync(path.join(root, f), { recursive: true });
    writeFileSync(path.join(root, f, 'changes.txt'), `The ${f} package changed its default colours in this release.\n`);
  }
  await until(async () => {
    const jobs = await (await fetch(`${env.driver.url}/api/jobs`)).json();
    return !jobs.some((j) => j.status === 'running');
  }, { what: 'the earlier imports to end', timeout: 60000, every: 200 });
  await page.selectOption('#ingestKind', 'dir');
  await page.fill('#ingestPath', root);
  await page.click('#ingestBtn');
  assert.equal((await endedCard(page, 1)).counts, '2 imported.');
  // The same text uploaded under another name: the sentence says which of
  // the sources titled "changes" holds it.
  await importChosen(page, '#filePick', [{ name: 'merlin notes.txt', mimeType: 'text/plain',
    buffer: Buffer.from('The merlin package changed its default colours in this release.\n') }]);
  await endedCard(page, 2);
  const dup = '#job-cards .job-card:first-child [data-role=duplicate] p';
  await page.waitForSelector(dup);
  assert.equal(await page.textContent(dup), 'merlin notes.txt has the same content as \u201cchanges\u201d (\u2026/merlin); it was not imported again.');
  await closePage(page);
});

test('a running import is cancelled from its card', { timeout: 90000 }, async () => {
  // Every model call is held until its caller hangs up, so the import is
  // still running when Cancel is pressed, however slowly the machine runs.
  await env.driver.cmd('script', { ollama: [{ match: '', text: 'slow', hold: true }] });
  try {
    const page = await openAdd();
    await importChosen(page, '#filePick', Array.from({ length: 6 }, (_, i) => ({
      name: `slow-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`Slow note ${i} about the Treska canyon and Matka lake.\n`),
    })));
    await waitFor(page, () => document.querySelector('#job-cards .job-card')?.getAttribute('data-status') === 'running', null, { what: 'a running card' });
    await page.click('#job-cards .job-card [data-role=cancel]');
    const card = await endedCard(page, 1);
    assert.equal(card.status, 'cancelled', JSON.stringify(card));
    assert.match(card.title, /Cancelled$/);
    assert.equal(page.sent.filter((r) => r.method === 'POST' && /^\/api\/jobs\/[^/]+\/cancel$/.test(new URL(r.url).pathname)).length, 1);
    await shot(page, 'add-cancelled');
    await closePage(page);
  } finally {
    await env.driver.cmd('script', { ollama: [] });
  }
});

test('a running import says how many files are done of the total, the file it reads and its stage in words', { timeout: 120000 }, async () => {
  // Every model call answers slowly, so each file takes a while.
  await env.driver.cmd('script', { ollama: [{ match: '', text: 'slow', delay_ms: 300 }] });
  try {
    const page = await openAdd();
    // Six notes and a PDF that is none.
    await importChosen(page, '#filePick', [...Array.from({ length: 6 }, (_, i) => ({
      name: `pelister-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`Pelister note ${i} about the Golemo and Malo lakes.\n`),
    })), { name: 'broken.pdf', mimeType: 'application/pdf', buffer: Buffer.from('not a PDF at all') }]);
    // Seen once the second file is read: one of seven done.
    const seen = await waitFor(page, () => {
      const c = document.querySelector('#job-cards .job-card');
      const line = c?.querySelector('[data-role=progress]').textContent ?? '';
      return /^[1-6] of 7 files done/.test(line) && { title: c.querySelector('h3').textContent, line, current: c.querySelector('[data-role=current]').textContent };
    }, null, { what: 'a file of seven done', timeout: 60000 });
    assert.equal(seen.title, 'Upload of 7 files — Running');
    // Files done, then a stage in words with its count in plural units;
    // never a stage id.
    assert.match(seen.line, /^[1-6] of 7 files done · [A-Z][a-z' ]+( \(\d+ of (1 (passage|step|source|part)|\d+ (passages|steps|sources|parts))\))?$/);
    assert.doesNotMatch(seen.line, /_/);
    assert.match(seen.current, /^Reading (pelister-[0-5]\.txt|broken\.pdf)$/);
    for (const w of [360, 390, 1280]) {
      await page.setViewportSize({ width: w, height: 800 });
      await page.$eval('#job-cards .job-card', (c) => c.scrollIntoView());
      await shot(page, `add-import-card-${w}`, { fullPage: false });
    }
    await page.setViewportSize({ width: 1280, height: 860 });
    await assertAccessible(page, 'a running import card');
    const card = await endedCard(page, 1);
    // The result counts what was imported and what was refused, and why.
    assert.equal(card.status, 'partial', JSON.stringify(card));
    assert.equal(card.title, 'Upload of 7 files — Finished with some issues');
    assert.equal(card.counts, '6 imported, 1 refused (1 could not be read).');
    assert.equal(await page.textContent('#job-cards .job-card [data-role=progress]'), '');
    await closePage(page);
  } finally {
    await env.driver.cmd('script', { ollama: [] });
  }
});

test('keyboard: the drop zone is a button that opens the file chooser', { timeout: 60000 }, async () => {
  const page = await openAdd();
  await page.focus('#chooseFolder');
  for (const next of ['chooseWebsite', 'obsidianImport', 'ingGuide', 'drop-zone']) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), next);
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'drop-zone');
  const outline = await page.$eval('#drop-zone', (e) => getComputedStyle(e).outlineStyle);
  assert.notEqual(outline, 'none');
  // Enter and Space on the zone open the chooser of #filePick.
  await page.evaluate(() => {
    window.__picks = 0;
    document.getElementById('filePick').addEventListener('click', () => window.__picks++);
  });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__picks), 2);
  assert.equal(await page.$eval('#filePick', (i) => i.multiple), true);
  await closePage(page);
});

test('the path field of "A file or folder on this computer" has a usable width on a phone', { timeout: 60000 }, async () => {
  for (const size of ['100', '150']) {
    const page = await openPage(env.browser, null, { viewport: { width: 390, height: 844 }, storage: { 'vemo-ui-scale': size } });
    await page.goto(env.driver.url);
    // The screens are in the menu on a phone.
    await page.evaluate(() => document.getElementById('nav-add').click());
    await page.waitForSelector('#ingestPath', { state: 'visible' });
    const got = await page.evaluate(() => {
      const field = document.getElementById('ingestPath');
      const card = field.closest('.card');
      return { field: field.getBoundingClientRect().width, card: card.clientWidth, overflow: card.scrollWidth - card.clientWidth };
    });
    assert.ok(got.field >= 0.6 * got.card, `size ${size}: the path field is ${got.field} px of the card's ${got.card} px`);
    assert.ok(got.overflow <= 0, `size ${size}: the card's row runs over its edge by ${got.overflow} px`);
    await closePage(page);
  }
});

test('same-named files are told apart by their folders: the running card and the duplicate sentence', { timeout: 180000 }, async () => {
  // Every model call answers slowly, so each file takes a few seconds: the
  // running card is on the page long enough to be read on a busy machine
  // (the folder import makes one embedding call per file).
  await env.driver.cmd('script', { ollama: [{ match: '', text: 'slow', delay_ms: 2500 }] });
  try {
    const page = await openAdd();
    const root = path.join(tmp, 'tools');
    const folders = ['mawk', 'gawk', 'nawk'];
    for (const f of folders) {
      mkdirSync(path.join(root, f), { recursive: true });
      writeFileSync(path.join(root, f, 'README.md'), `# README\n\nThe ${f} program reads text a line at a time.\n`);
    }
    // An import of an earlier test may still run on a busy machine, and VE
    // MO takes one import at a time.
    await until(async () => {
      const jobs = await (await fetch(`${env.driver.url}/api/jobs`)).json();
      return !jobs.some((j) => j.status === 'running');
    }, { what: 'the earlier imports to end', timeout: 60000, every: 200 });
    await page.selectOption('#ingestKind', 'dir');
    await page.fill('#ingestPath', root);
    await page.click('#ingestBtn');
    // The file being read is named with its folder.
    // Any card's line: an earlier card of this page may come first.
    const current = await waitFor(page, () => {
      const lines = Array.from(document.querySelectorAll('#job-cards .job-card [data-role=current]'), (e) => e.textContent);
      return lines.find((line) => /README/.test(line)) || false;
    }, null, { what: 'a README being read', timeout: 60000 });
    assert.match(current, /^Reading (mawk|gawk|nawk)\/README\.md$/);
    const done = await endedCard(page, 1);
    assert.equal(done.counts, '3 imported.', JSON.stringify(done));

    // The same README again from another folder: the duplicate sentence
    // names both with the part of their place that tells them apart.
    const copy = path.join(tmp, 'copies', 'mawk-copy');
    mkdirSync(copy, { recursive: true });
    writeFileSync(path.join(copy, 'README.md'), '# README\n\nThe mawk program reads text a line at a time.\n');
    await page.selectOption('#ingestKind', 'file');
    await page.fill('#ingestPath', path.join(copy, 'README.md'));
    await page.click('#ingestBtn');
    await endedCard(page, 2);
    const dup = '#job-cards .job-card:first-child [data-role=duplicate] p';
    await page.waitForSelector(dup);
    assert.equal(await page.textContent(dup), 'README (…/mawk-copy) has the same content as “README” (…/mawk); it was not imported again.');
    await closePage(page);
  } finally {
    await env.driver.cmd('script', { ollama: [] });
  }
});
