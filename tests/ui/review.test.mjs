// What follows an import on the Add sources screen, over the real routes:
// the preparation's choice buttons remembered in this browser; the estimate
// before a large upload; a duplicate's card with keep copy and filing the
// existing source; filing suggestions; hiding the running work; and an
// Obsidian vault previewed, narrowed by a skip rule, applied, and then
// already up to date.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { driverAndBrowser, openPage, shot, waitFor, until, sentTo, importChosen, closePage } from './harness.mjs';

const env = driverAndBrowser();
const tmp = mkdtempSync(path.join(os.tmpdir(), 'vemo-review-'));
process.on('exit', () => rmSync(tmp, { recursive: true, force: true }));

async function openAdd(options) {
  const page = await openPage(env.browser, env.driver.url, options);
  await page.click('#nav-add');
  return page;
}
const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
async function endedCards(page, n) {
  await waitFor(page, (k) => {
    const cs = [...document.querySelectorAll('#job-cards .job-card')];
    return cs.length >= k && cs.every((c) => !['running', ''].includes(c.getAttribute('data-status')));
  }, n, { what: `${n} finished job cards`, timeout: 60000 });
}
async function libraryTitles(q) {
  const res = await fetch(`${env.driver.url}/api/library?q=${encodeURIComponent(q)}&page_size=100`);
  return (await res.json()).documents.map((d) => d.title).sort();
}
// The text fields of every form the page uploads, recorded as it sends them
// (the browser does not hand a multipart body with files to the test).
async function recordForms(page) {
  await page.evaluate(() => {
    const send = XMLHttpRequest.prototype.send;
    window.__forms = [];
    XMLHttpRequest.prototype.send = function (body) {
      if (body instanceof FormData) window.__forms.push(Object.fromEntries([...body.entries()].filter(([, v]) => typeof v === 'string')));
      return send.call(this, body);
    };
  });
}
const forms = (page) => page.evaluate(() => window.__forms);

test('choice buttons are remembered here and sent with the import; a large upload is estimated first', { timeout: 90000 }, async () => {
  const page = await openAdd();
  // This computer's Balanced imports went at 2 files a minute (the status
  // says so from the reload below on): 26 files take it 13 minutes.
  let statusServed = 0;
  await page.route('**/api/status', async (r) => {
    const response = await r.fetch();
    const real = await response.json();
    await r.fulfill({ response, json: { ...real, import_rates: { balanced: 2 } } });
    statusServed++;
  });
  assert.equal(await page.getAttribute('[data-import-profile=balanced]', 'aria-pressed'), 'true');
  await page.click('[data-import-scope=collection]');
  await page.click('[data-import-category=agreement]');
  await page.click('[data-import-mode=mixed]');
  assert.equal(await page.evaluate(() => localStorage.getItem('vemo-import-connection-scope')), 'collection');
  await page.reload();
  await until(() => statusServed > 0, { what: 'the status answered' });
  await page.click('#nav-add');
  assert.equal(await page.getAttribute('[data-import-scope=collection]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-import-category=agreement]', 'aria-pressed'), 'true');
  // The review mode has no storage key: it starts again at this computer.
  assert.equal(await page.getAttribute('[data-import-mode=local]', 'aria-pressed'), 'true');

  // 26 files: the estimate with the page's own figures and this computer's
  // pace, nothing sent until started.
  const figures = await page.evaluate(() => document.documentElement.innerHTML.match(/const LARGE_IMPORT_MINUTES=(\d+);[\s\S]*?const IMPORT_FILES_PER_MINUTE=\{quick:(\d+),balanced:(\d+),thorough:(\d+)\};/).slice(1).map(Number));
  assert.deepEqual(figures, [5, 20800, 560, 540]);
  const files = Array.from({ length: 26 }, (_, i) => ({ name: `many-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`Note number ${i} about kestrels.\n`) }));
  await importChosen(page, '#filePick', files);
  await page.waitForSelector('#large-import:not([hidden])');
  assert.equal(await text(page, '#large-import-text'), '26 files are a large import: with the Balanced preparation it takes about 13 minutes. Fast, which leaves summaries and checks for later, takes under a minute. ' +
    'The time with Balanced is estimated from your last imports; with Fast, from measured imports of small notes (long documents and the local AI on this computer can take longer).');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'largeImportStart');
  await shot(page, 'add-large-import');
  await page.click('#largeImportCancel');
  assert.equal(sentTo(page, 'POST', '/api/upload').length, 0);
  assert.equal(await text(page, '#upload-status'), 'Nothing was imported.');
  // Start with Fast: the preparation becomes Fast and the upload starts.
  await importChosen(page, '#filePick', files);
  await page.waitForSelector('#large-import:not([hidden])');
  await recordForms(page);
  await page.click('#largeImportFast');
  assert.equal(await page.getAttribute('[data-import-profile=quick]', 'aria-pressed'), 'true');
  await endedCards(page, 1);
  const [form] = await forms(page);
  assert.equal(form.profile, 'quick');
  // Fast promises that summaries and checks can follow later: it asks for neither now.
  assert.equal(form.summarize, 'false');
  assert.equal(form.analyze, 'false');
  assert.equal(form.connection_scope, 'collection');
  assert.equal(form.connection_category, 'agreement');
  assert.equal(form.enrichment_mode, 'local');
  assert.match(await text(page, '#job-cards .job-card [data-role=counts]'), /^26 imported/);

  // Hiding the running work keeps the cards, only out of sight.
  await page.click('#jobsToggle');
  assert.equal(await page.getAttribute('#jobsToggle', 'aria-expanded'), 'false');
  assert.equal(await page.isVisible('#job-cards'), false);
  await page.click('#jobsToggle');
  assert.equal(await page.isVisible('#job-cards .job-card'), true);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a duplicate: keep a copy, file the existing source; filing suggestions', { timeout: 120000 }, async () => {
  const page = await openAdd();
  const same = 'Kestrels hover over the meadow before they stoop.\n\nThey nest in old crow nests and on ledges.\n';
  await page.fill('#ingCollection', 'Birds');
  await importChosen(page, '#filePick', [{ name: 'kestrels.md', mimeType: 'text/markdown', buffer: Buffer.from(same) }]);
  await endedCards(page, 1);
  await page.fill('#ingCollection', 'Raptors');
  await importChosen(page, '#filePick', [{ name: 'kestrels again.md', mimeType: 'text/markdown', buffer: Buffer.from(same) }]);
  await endedCards(page, 2);
  const dup = '#job-cards .job-card:first-child [data-role=duplicate]';
  await page.waitForSelector(dup);
  assert.match(await text(page, dup), /^kestrels again\.md has the same content as “kestrels” in Birds; it was not imported again\./);
  assert.deepEqual(await page.$$eval(`${dup} button`, (b) => b.map((x) => x.getAttribute('data-action'))), ['skip', 'edit_existing', 'keep_copy']);
  await shot(page, 'add-duplicate');

  // Keep a copy: the same file again with the duplicate action; two documents.
  await recordForms(page);
  await page.fill('#ingCollection', '');
  await page.click(`${dup} [data-action=keep_copy]`);
  await endedCards(page, 3);
  const [again] = await forms(page);
  assert.equal(again.duplicate_action, 'keep_copy');
  assert.equal(again.collection, 'Raptors');
  assert.equal(again.duplicate_of, await page.getAttribute(dup, 'data-duplicate-of'));
  assert.equal((await libraryTitles('kestrels')).length, 2);

  // File the existing source as the second import asked.
  const second = '#job-cards .job-card:nth-child(2) [data-role=duplicate]';
  await page.click(`${second} [data-action=edit_existing]`);
  assert.equal(await page.inputValue(`${second} input[id^=dup-coll]`), 'Raptors');
  await page.click(`${second} button[type=submit]`);
  await waitFor(page, (s) => document.querySelector(s + ' .result')?.textContent.includes('is filed in Raptors'), second, { what: 'the filing' });
  const put = sentTo(page, 'PUT', `/api/docs/${await page.getAttribute(second, 'data-duplicate-of')}/metadata`);
  assert.deepEqual(JSON.parse(put[0].body), { collection: 'Raptors', perspective: '' });
  // Skip only dismisses the warning.
  await page.click(`${second} [data-action=skip]`);
  assert.equal(await page.$(second), null);

  // Filing suggestions for the first import: whatever the suggester offers is drawn and applied as chosen.
  const first = '#job-cards .job-card:last-child';
  await page.click(`${first} [data-action=filing]`);
  await waitFor(page, (s) => document.querySelector(s + ' [data-role=filing]') || /No filing to suggest/.test(document.querySelector(s).textContent), first, { what: 'the suggestions' });
  const page1 = await (await fetch(`${env.driver.url}/api/jobs/${await page.getAttribute(first, 'data-job-id')}/filing`)).json();
  assert.equal(await page.$$eval(`${first} [data-suggestion]`, (l) => l.length), page1.sources.length);
  if (page1.sources.length) {
    await page.click(`${first} [data-action=apply-filing]`);
    await waitFor(page, (s) => / filed, /.test(document.querySelector(s).textContent), first, { what: 'the filing applied' });
    assert.ok(JSON.parse(sentTo(page, 'POST', '/api/docs/filing')[0].body).apply.length > 0);
  } else {
    assert.match(await text(page, first), /No filing to suggest for the 1 sources looked at\./);
  }
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('an Obsidian vault: preview, a skip rule, apply, then already up to date', { timeout: 120000 }, async () => {
  const vault = path.join(tmp, 'Field Vault');
  mkdirSync(path.join(vault, '.obsidian'), { recursive: true });
  mkdirSync(path.join(vault, 'Drafts'), { recursive: true });
  writeFileSync(path.join(vault, 'Owls.md'), '# Owls\n\nBarn owls hunt by ear over rough grass.\n');
  writeFileSync(path.join(vault, 'Swifts.md'), '# Swifts\n\nSwifts sleep on the wing <b>high</b> above the town.\n');
  writeFileSync(path.join(vault, 'Drafts', 'Half.md'), '# Half\n\nA draft about waders.\n');

  const page = await openAdd();
  await page.click('#obsidianImport');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'obsidianPath');
  await page.fill('#obsidianPath', vault);
  await page.click('#obsidianPreviewBtn');
  await page.waitForSelector('[data-role=vault-new]');
  assert.match(await text(page, '[data-role=vault-counts]'), /^3 notes read, 3 new, 0 changed/);
  assert.deepEqual(await page.$$eval('[data-role=vault-new] li', (l) => l.map((x) => x.textContent)), ['Drafts/Half.md', 'Owls.md', 'Swifts.md']);
  assert.equal(await page.isEnabled('#obsidianApplyBtn'), true);

  // A skip rule, previewed again: the draft is left out.
  await page.fill('#obsidianSkipPatterns', 'Drafts/');
  await page.click('#obsidianSkipApplyBtn');
  await waitFor(page, () => /1 skipped by a rule/.test(document.querySelector('[data-role=vault-counts]')?.textContent), null, { what: 'the preview with the rule' });
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/obsidian/preview').at(-1).body).exclusions, ['Drafts/']);
  assert.deepEqual(await page.$$eval('[data-role=vault-new] li', (l) => l.map((x) => x.textContent)), ['Owls.md', 'Swifts.md']);
  const token = (await (await fetch(`${env.driver.url}/api/obsidian/preview`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: vault, exclusions: ['Drafts/'] }) })).json()).token;
  await shot(page, 'add-vault-preview');

  await page.click('#obsidianApplyBtn');
  await endedCards(page, 1);
  const refresh = JSON.parse(sentTo(page, 'POST', '/api/obsidian/refresh')[0].body);
  assert.equal(refresh.preview_token, token);
  assert.deepEqual(refresh.exclusions, ['Drafts/']);
  assert.equal(await text(page, '[data-role=vault-summary]'), 'Vault Field Vault: 2 added, 0 updated, 0 removed, 0 unchanged, 1 skipped by a rule.');
  assert.deepEqual((await libraryTitles('')).filter((t) => /Owls|Swifts|Half/.test(t)), ['Owls', 'Swifts']);

  await page.click('#obsidianPreviewBtn');
  await waitFor(page, () => document.getElementById('obsidian-result').textContent === 'The library is already up to date with this vault.', null, { what: 'up to date' });
  assert.equal(await page.isEnabled('#obsidianApplyBtn'), false);
  assert.equal(await page.inputValue('#obsidianSkipPatterns'), 'drafts', 'the applied rule is kept for this vault, as the server normalises it');
  await shot(page, 'add-vault-up-to-date');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a website import through the crawl network: the section only, followed to its result', { timeout: 90000 }, async () => {
  const page = await openAdd();
  await page.click('#chooseWebsite');
  await page.fill('#seed', env.driver.website);
  await page.selectOption('#crawlScope', 'path');
  await page.selectOption('#depth', '1');
  await page.click('#crawlBtn');
  await endedCards(page, 1);
  assert.match(await text(page, '#job-cards .job-card h3'), /^Website import from http:\/\/docs\.test(:\d+)?\/guide\/ — Finished$/);
  assert.match(await text(page, '#job-cards .job-card [data-role=counts]'), /^3 imported/);
  assert.deepEqual((await libraryTitles('Heron')), ['Heron calls', 'Heron guide', 'Heron nests']);
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/crawl')[0].body).max_depth, 1);
  await shot(page, 'add-website-imported');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a connected import offers its Connected AI review: preview first, then the approved draft', { timeout: 120000 }, async () => {
  await env.driver.cmd('connected', { key: env.driver.openai_key, model: 'gpt-4o' });
  const page = await openAdd();
  await page.click('[data-import-mode=connected]');
  await importChosen(page, '#filePick', [{ name: 'plovers.md', mimeType: 'text/markdown', buffer: Buffer.from('# Plovers\n\nRinged plovers nest on open shingle above the tide line.\n') }]);
  await endedCards(page, 1);
  const card = '#job-cards .job-card:first-child';
  await page.waitForSelector(`${card} [data-action=review_connected]`);
  const before = (await env.driver.calls()).openai_requests;
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/working-notes/draft'));
  await page.click(`${card} [data-action=review_connected]`);
  const preview = (await (await reply).json()).preview;
  await page.waitForSelector(`${card} [data-role=draft-preview]`);
  assert.equal((await env.driver.calls()).openai_requests, before, 'nothing leaves before the approval');
  const asked = JSON.parse(sentTo(page, 'POST', '/api/working-notes/draft')[0].body);
  assert.equal(asked.import_job_id, Number(await page.getAttribute(card, 'data-job-id')));
  assert.equal(asked.mode, 'connected');
  assert.equal(preview.import_job_id, asked.import_job_id);
  await shot(page, 'add-import-review-preview');
  await page.click(`${card} [data-action=approve-draft]`);
  await waitFor(page, (c) => /Drafted/.test(document.querySelector(c).textContent), card, { what: 'the review drafted', timeout: 60000 });
  assert.ok((await env.driver.calls()).openai_requests > before);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('an analysed local import while a working note waits ends with the review inbox, opened from its card', { timeout: 90000 }, async () => {
  await env.driver.cmd('seed-learning');
  const page = await openAdd();
  await page.click('[data-import-mode=local]');
  await importChosen(page, '#filePick', [{ name: 'curlews.md', mimeType: 'text/markdown', buffer: Buffer.from('# Curlews\n\nCurlews probe the mud with long curved bills.\n') }]);
  await endedCards(page, 1);
  const card = '#job-cards .job-card:first-child';
  await page.waitForSelector(`${card} [data-action=review_inbox]`);
  const id = Number(await page.getAttribute(card, 'data-job-id'));
  const job = (await (await fetch(`${env.driver.url}/api/jobs`)).json()).find((j) => j.id === id);
  assert.equal(job.result.next_action, 'review_inbox');
  await page.click(`${card} [data-action=review_inbox]`);
  assert.equal(await page.isVisible('#reviewPatterns'), true);
  assert.equal(await page.isVisible('#job-cards'), false, 'the Add sources screen is left');
  // It lands on the inbox: its heading has the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'inbox-title');
  await waitFor(page, () => document.querySelector('#reviewPatterns')?.textContent.trim().length > 0, null, { what: 'the inbox drawn' });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('keyboard walk through Add sources', { timeout: 60000 }, async () => {
  const page = await openAdd();
  await page.focus('#ingCollection');
  for (let i = 0; i < 20 && (await page.evaluate(() => document.activeElement.getAttribute('data-import-profile'))) !== 'quick'; i++) await page.keyboard.press('Shift+Tab');
  const reached = [];
  for (let i = 0; i < 40 && reached.at(-1) !== 'jobsToggle'; i++) {
    if (i) await page.keyboard.press('Tab');
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      const attr = ['data-import-profile', 'data-import-mode', 'data-import-scope', 'data-import-category'].find((a) => e.hasAttribute(a));
      return { id: e.id || (attr ? `${attr}=${e.getAttribute(attr)}` : e.tagName), outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
    });
    reached.push(f.id);
    assert.ok(f.outline, `${f.id} shows its focus`);
  }
  for (const id of ['data-import-profile=quick', 'data-import-mode=connected', 'data-import-scope=all', 'data-import-category=contradiction', 'ingCollection',
    'importEvidenceBasis', 'chooseFiles', 'obsidianImport', 'drop-zone', 'ingestPath', 'ingestBtn', 'jobsToggle']) {
    assert.ok(reached.includes(id), `${id} reached by Tab: ${reached.join(' ')}`);
  }
  // A choice by keyboard, and the vault card opened and used by keyboard.
  await page.focus('[data-import-scope=all]');
  await page.keyboard.press('Space');
  assert.equal(await page.getAttribute('[data-import-scope=all]', 'aria-pressed'), 'true');
  await page.focus('#obsidianImport');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'obsidianPath');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.getElementById('obsidian-result').textContent === 'Type the folder of the vault first.', null, { what: 'the preview refused' });
  await closePage(page);
});
