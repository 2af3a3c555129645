// Browser benchmarks of the Knowledge base and Add sources screens, printed
// and not asserted (the figures depend on the machine): a typed search and
// a page of 100 rows over 10,000 documents; a 100 MB upload through the
// page (throughput, the longest gap between progress reports and between
// frames); a vault preview at its list caps; a job card with 500 log lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { driverAndBrowser, openPage, waitFor, importChosen, closePage } from './harness.mjs';

const env = driverAndBrowser();
const tmp = mkdtempSync(path.join(os.tmpdir(), 'vemo-bench-'));
process.on('exit', () => rmSync(tmp, { recursive: true, force: true }));
const rows = [];
const report = (what, figure, target) => rows.push(`  ${what.padEnd(58)} ${figure.padStart(14)}   (target ${target})`);

// A page whose drawing times include the layout of what was drawn.
async function measuredPage(url) {
  const page = await openPage(env.browser, null);
  await page.addInitScript(() => { window.vemoDrawLayout = true; });
  await page.goto(url);
  return page;
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('10,000 documents: a typed search and a page of 100 rows', { timeout: 180000 }, async () => {
  await env.driver.cmd('seed-docs', { count: 10000, prefix: 'Record' });
  const page = await measuredPage(env.driver.url);
  await page.click('#nav-kb');
  await waitFor(page, () => window.vemoDrawMs.library !== undefined, null, { what: 'the first page', timeout: 60000 });
  const searches = [];
  for (const q of ['Record 09', 'Record 099', 'Record 0999', 'Record 5', 'Record 77']) {
    const before = await page.evaluate(() => window.vemoLibraryDrawnAt);
    await page.fill('#docSearch', q);
    const t = await waitFor(page, (b) => window.vemoLibraryDrawnAt > b && window.vemoLibraryDrawnAt > window.vemoLibraryRequestAt &&
      new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.vemoLibraryRequestAt))), before, { what: `search ${q}` });
    searches.push(t);
  }
  report('typed search: request left to list drawn (median of 5)', `${median(searches).toFixed(1)} ms`, '≤ 300 ms');
  // The cleared search is drawn (after its 200 ms pause) before the pages
  // are turned, so that it cannot take the list back to page 1 between them.
  const searched = await page.evaluate(() => window.vemoLibraryDrawnAt);
  await page.fill('#docSearch', '');
  await waitFor(page, (b) => window.vemoLibraryDrawnAt > b && window.vemoLibraryDrawnAt > window.vemoLibraryRequestAt, searched, { what: 'the cleared search' });
  // The first page of 100 is drawn cold; then ten pages, back and forth.
  const draws = [];
  for (let i = 0; i < 11; i++) {
    const before = await page.evaluate(() => window.vemoLibraryDrawnAt);
    if (i === 0) await page.selectOption('#kb-page-size', '100');
    else await page.click(i % 2 ? '#kb-next' : '#kb-prev');
    await waitFor(page, (b) => window.vemoLibraryDrawnAt > b, before, { what: 'a page of 100' });
    assert.equal(await page.$$eval('#kb-rows tr[data-doc-id]', (r) => r.length), 100);
    draws.push(await page.evaluate(() => window.vemoDrawMs.library));
  }
  report('the first page of 100 rows: script and layout', `${draws[0].toFixed(1)} ms`, '≤ 50 ms');
  report('a page of 100 rows: script and layout (median of 10 more)', `${median(draws.slice(1)).toFixed(1)} ms`, '≤ 50 ms');
  await closePage(page);
});

test('a 100 MB upload through the page', { timeout: 180000 }, async () => {
  const file = path.join(tmp, 'big.bin');
  writeFileSync(file, Buffer.alloc(100 * 1024 * 1024, 7));
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-add');
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await importChosen(page, '#filePick', file);
  await waitFor(page, () => /^Sent\./.test(document.getElementById('upload-status').textContent) ||
    document.getElementById('upload-status').getAttribute('data-kind') === 'error', null, { what: 'the upload', timeout: 120000 });
  const m = await page.evaluate(() => {
    const p = window.vemoUploadProgress || [];
    const first = p[0], last = p[p.length - 1];
    let gap = 0;
    for (let i = 1; i < p.length; i++) gap = Math.max(gap, p[i].at - p[i - 1].at);
    const frames = window.__frames.filter((t) => t >= first.at && t <= last.at);
    let frameGap = 0;
    for (let i = 1; i < frames.length; i++) frameGap = Math.max(frameGap, frames[i] - frames[i - 1]);
    return { mbps: (last.loaded - first.loaded) / 1048576 / ((last.at - first.at) / 1000), reports: p.length, gap, frameGap, total: last.total };
  });
  assert.equal(await page.$eval('#upload-status', (n) => n.getAttribute('data-kind')), null, 'the upload was accepted');
  report('100 MB upload: throughput between the first and last report', `${m.mbps.toFixed(0)} MB/s`, '≥ 100 MB/s');
  report(`100 MB upload: longest gap between ${m.reports} progress reports`, `${m.gap.toFixed(0)} ms`, '≤ 500 ms');
  report('100 MB upload: longest gap between frames while sending', `${m.frameGap.toFixed(0)} ms`, '≤ 100 ms');
  await closePage(page);
});

test('a vault preview at its list caps and a job card with 500 log lines', { timeout: 180000 }, async () => {
  const vault = path.join(tmp, 'Big Vault');
  mkdirSync(path.join(vault, '.obsidian'), { recursive: true });
  for (let f = 0; f < 30; f++) {
    mkdirSync(path.join(vault, `Folder ${f}`));
    for (let n = 0; n < 10; n++) writeFileSync(path.join(vault, `Folder ${f}`, `Note ${n}.md`), `# Note ${f}.${n}\n\nA note about place ${f * 10 + n}.\n`);
    mkdirSync(path.join(vault, `Folder ${f}`, 'node_modules'));
  }
  const page = await measuredPage(env.driver.url);
  await page.click('#nav-add');
  await page.click('#obsidianImport');
  await page.fill('#obsidianPath', vault);
  const draws = [];
  for (let i = 0; i < 3; i++) {
    // Cleared first: two draws can take the same time, so a changed value
    // does not tell a new draw apart.
    await page.evaluate(() => { delete window.vemoDrawMs.vault; });
    await page.click('#obsidianPreviewBtn');
    await waitFor(page, () => window.vemoDrawMs.vault !== undefined, null, { what: 'the preview', timeout: 60000 });
    draws.push(await page.evaluate(() => window.vemoDrawMs.vault));
  }
  assert.equal(await page.$$eval('[data-role=vault-new] li', (l) => l.length), 26, '25 paths and the omitted count');
  report('vault preview of 300 notes in 30 folders (median of 3)', `${median(draws).toFixed(1)} ms`, '≤ 50 ms');

  // A running import whose log has 500 lines.
  const job = { id: 424242, name: 'ingest /bench/notes', status: 'running', stage: 'Reading', current: 250, total: 500, stage_unit: 'files',
    log: Array.from({ length: 500 }, (_, i) => `${String(i).padStart(3, '0')} read /bench/notes/file-${i}.md: 12 passages, summary <b>skipped</b>`) };
  await page.route('**/api/ingest', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(job) }));
  // The list carries the newest lines; the open log reads the job whole.
  await page.route('**/api/jobs', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([{ ...job, log: job.log.slice(-3) }]) }));
  await page.route(`**/api/jobs/${job.id}`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(job) }));
  await page.fill('#ingestPath', '/bench/notes');
  await page.click('#ingestBtn');
  await page.click('#job-cards [data-role=log-toggle]');
  const cards = [];
  for (let i = 0; i < 5; i++) {
    job.log.push(`${500 + i} read another file`);
    job.log.shift();
    await page.evaluate(() => document.getElementById('status-btn').click());
    // The open log is drawn from the job read whole, after the list.
    await waitFor(page, (last) => document.querySelector('#job-cards [data-role=log]').textContent.endsWith(last), job.log[job.log.length - 1], { what: 'the card drawn' });
    cards.push(await page.evaluate(() => window.vemoDrawMs.cards));
  }
  assert.equal((await page.textContent('#job-cards [data-role=log]')).split('\n').length, 500);
  report('job card with 500 log lines, log open (median of 5)', `${median(cards).toFixed(1)} ms`, '≤ 50 ms');
  await closePage(page);
  console.log(`screen benchmarks (load: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores)\n${rows.join('\n')}`);
});
