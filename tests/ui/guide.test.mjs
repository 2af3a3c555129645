// The guide panel against the real guide routes: chat replies in English and
// Macedonian, every card kind confirmed and declined, Connected AI and
// one-page previews, task plans and runs followed on the page's clock,
// suggestions, noticing and the learned view, the record and its erasure,
// markup from the server shown as text, the keyboard, contrast, screenshots,
// and the rendering and polling figures (printed, not asserted).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  driverAndBrowser, openPage, shot, waitFor, until, runClock, settled, fetchTimes, sentTo, contrast, localModel, ask, turnsEnded,
  assertAccessible, withDriver, closePage,
} from './harness.mjs';

const env = driverAndBrowser(['--guide-write-deadline-ms=3600000']);
const HOSTILE = '<img src=x onerror=alert(1)>';
const list = JSON.parse(readFileSync(new URL('../../internal/appmanifest/capabilities.json', import.meta.url), 'utf8'));
const pending = JSON.parse(readFileSync(new URL('../../tools/appmanifest/pending.json', import.meta.url), 'utf8'));
let site = '';   // http://docs.test:<port>, the website stand-in as the guard's test network names it
let ids = {};    // collection → id of the seeded source filed on it
const rows = [];
const report = (what, figure, target) => rows.push(`  ${what.padEnd(58)} ${figure.padStart(12)}   (target ${target})`);

// The guide's library, its notes and a Connected AI key, set up once for the
// file by whichever test comes first.
let seeding = null;
function seeded() {
  seeding ??= (async () => {
    ids = (await env.driver.cmd('seed-guide')).ids;
    await env.driver.cmd('seed-learning');
    await env.driver.cmd('connected', { key: env.driver.openai_key, model: '' });
    site = new URL(env.driver.website).origin;
  })();
  return seeding;
}

// Closes a page, and its browser context when the page has one of its own
// (a page of a context shared by the file is closed alone).
async function closeOwn(page) {
  if (page.ownContext === false) await page.close();
  else await page.context().close();
}

// The guide's reply to a question straight from the route, for comparing
// what the page shows with what was sent.
async function routeReply(message) {
  await seeded();
  const res = await fetch(`${env.driver.url}/api/zu/chat`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ message }),
  });
  const text = await res.text();
  const frame = text.split('\n\n').find((b) => b.startsWith('data: ') && b.includes('"final"'));
  return JSON.parse(frame.slice(6)).reply;
}
async function api(method, path, body) {
  await seeded();
  const res = await fetch(`${env.driver.url}${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, type: res.headers.get('Content-Type') || '', text: await res.text() };
}

async function guidePage(options = {}) {
  await seeded();
  const page = await openPage(env.browser, null, options);
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.goto(env.driver.url);
  await page.click('#guideBtn');
  await page.waitForSelector('#guide-panel:not([hidden])');
  return page;
}
// Asks the guide and waits for the reply; answers the last turn's locator.
async function askZu(page, text) {
  const before = await page.locator('#zu-conversation .zu-turn').count();
  await page.fill('#zuQuestion', text);
  await page.press('#zuQuestion', 'Enter');
  await waitFor(page, (n) => {
    const t = document.querySelectorAll('#zu-conversation .zu-turn');
    return t.length > n && t[t.length - 1].getAttribute('data-state') !== 'waiting';
  }, before, { what: `the guide's reply to ${text}` });
  const turn = page.locator('#zu-conversation .zu-turn').nth(before);
  assert.equal(await turn.getAttribute('data-state'), 'done', await turn.textContent());
  return turn;
}
// The console lines of refusals the test provokes on purpose.
const unexpected = (problems, ...statuses) =>
  problems.filter((p) => !statuses.some((s) => p.includes(`the server responded with a status of ${s} `)));
// A picture of one part of the panel (a turn, a section) at full size, for
// reviewing what the panel shows; next to the whole-page screenshots.
async function partShot(locator, name) {
  const dir = process.env.VEMO_UI_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  // The docked panel scrolls inside; for the picture it is let out to its
  // full height.
  const panel = locator.page().locator('#guide-panel');
  const bar = locator.page().locator('#topbar');
  await panel.evaluate((p) => { p.style.position = 'static'; p.style.maxHeight = 'none'; p.style.overflow = 'visible'; });
  await bar.evaluate((b) => { b.style.visibility = 'hidden'; });
  await locator.screenshot({ path: path.join(dir, `${name}.png`) });
  await bar.evaluate((b) => { b.style.visibility = ''; });
  await panel.evaluate((p) => { p.style.position = ''; p.style.maxHeight = ''; p.style.overflow = ''; });
}
const card = (scope, kind) => scope.locator(`[data-role=card][data-kind="${kind}"]`).first();
async function outcomeOf(scope) {
  const o = scope.locator('[data-role=outcome]').last();
  await o.waitFor();
  return o.textContent();
}

test('chat: English, Macedonian in Cyrillic and in Latin letters, every member shown, did-you-mean names and buttons', async () => {
  const page = await guidePage();
  // An English reply with facts and a card; the facts carry their sources.
  const q = 'how many sources are in my library';
  const sent = await routeReply(q);
  const turn = await askZu(page, q);
  assert.equal((await turn.locator('[data-role=answer]').textContent()).trim(), sent.answer.replace(/\n+/g, ''));
  assert.equal(await turn.locator('[data-role=question]').evaluate((n) => n.closest('[lang]').getAttribute('lang')), 'en');
  const facts = await turn.locator('[data-role=facts] li').allTextContents();
  assert.equal(facts.length, sent.facts.length);
  sent.facts.forEach((f, i) => assert.equal(facts[i], `${f.text} — ${f.source}`));
  assert.match(await turn.textContent(), new RegExp(sent.route.slice(0, 40).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  // What it was read from reads as one sentence: never "Read from: read from …".
  assert.match(sent.citation, /^read from /);
  const cited = await turn.locator('p.zu-src').allTextContents();
  assert.ok(cited.includes('R' + sent.citation.slice(1)), cited.join(' | '));
  assert.ok(cited.every((c) => !/^Read from: (read|from)\b/i.test(c)), cited.join(' | '));
  assert.equal(await turn.locator('[data-role=card]').count(), sent.candidates.length);

  // Macedonian, typed in Cyrillic and in Latin letters: the reply's
  // sentences exactly as the server wrote them.
  // A question typed in Latin letters is answered in Latin letters.
  for (const [question, lang] of [['сакам апликацијата на македонски јазик', 'mk'], ['kade e temata', 'mk-Latn']]) {
    const reply = await routeReply(question);
    assert.equal(reply.language, lang);
    const t = await askZu(page, question);
    assert.equal(await t.locator('[data-role=zu-reply]').getAttribute('lang'), lang);
    // The question echoed is read in its own language too.
    assert.equal(await t.locator('[data-role=question]').getAttribute('lang'), lang);
    assert.equal((await t.locator('[data-role=answer]').textContent()).trim(), reply.answer.replace(/\n+/g, ''));
    for (const c of reply.candidates) assert.ok((await t.textContent()).includes(c.label), c.label);
  }
  await shot(page, 'guide-chat-macedonian');
  await partShot(page.locator('#zu-conversation .zu-turn').nth(2), 'guide-part-macedonian-latin');

  // A miss whose near entries have no card shows them as names; one with a
  // card gets its button.
  const names = await routeReply('turn off');
  assert.ok(names.did_you_mean.some((c) => !c.kind));
  const nt = await askZu(page, 'turn off');
  const line = await nt.locator('[data-role=did-you-mean]').textContent();
  for (const c of names.did_you_mean.filter((c) => !c.kind)) {
    assert.ok(line.includes(c.label), c.label);
    assert.equal(await nt.getByRole('button', { name: c.label }).count(), 0, 'a name, not a button');
  }
  const near = await routeReply('how do I change the colour');
  const withCard = near.did_you_mean.find((c) => c.kind);
  assert.ok(withCard);
  const ct = await askZu(page, 'how do I change the colour');
  assert.equal(await ct.getByRole('button', { name: withCard.label, exact: true }).count(), 1);
  await shot(page, 'guide-chat-did-you-mean');
  await partShot(nt, 'guide-part-did-you-mean-names');
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('Macedonian: the library counted in Macedonian; English names inside a Macedonian reply marked as English; no list ids shown', async () => {
  const page = await guidePage();
  // Text runs in Latin letters whose nearest language is not English.
  const unmarked = (turn) => turn.evaluate((t) => {
    const out = [];
    const walker = document.createTreeWalker(t.querySelector('[data-role=zu-reply]'), NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const n = walker.currentNode;
      if (/[A-Za-z]/.test(n.nodeValue) && n.parentElement.closest('[lang]').getAttribute('lang') !== 'en') out.push(n.nodeValue);
    }
    return out;
  });
  const reply = await routeReply('колку извори имам?');
  assert.equal(reply.language, 'mk');
  for (const f of reply.facts) assert.match(f.text + f.source, /[\u0400-\u04FF]/, 'a Macedonian fact');
  const counted = await askZu(page, 'колку извори имам?');
  assert.equal(await counted.locator('[data-role=zu-reply]').getAttribute('lang'), 'mk');
  assert.match(await counted.locator('[data-role=zu-reply] .zu-src').last().textContent(), /^Прочитано од твојата база/);
  assert.deepEqual(await unmarked(counted), []);
  // Typed in Latin letters: the same reply in Latin letters.
  const latin = await askZu(page, 'kolku izvori imam?');
  assert.equal(await latin.locator('[data-role=zu-reply]').getAttribute('lang'), 'mk-Latn');
  assert.match(await latin.locator('[data-role=zu-reply] .zu-src').last().textContent(), /^Prochitano od tvojata baza/);
  assert.doesNotMatch(await latin.locator('[data-role=answer]').textContent(), /[\u0400-\u04FF]/);
  for (const src of await latin.locator('.zu-src').allTextContents()) assert.doesNotMatch(src, /[\u0400-\u04FF]/);
  // Never "Read from: read from …" in any of the three.
  for (const src of await page.locator('.zu-src').allTextContents()) assert.doesNotMatch(src, /^(read from|прочитано од|prochitano od):? (read|from|прочитано|prochitano)(\s|$)/i, src);
  // A Macedonian reply about a control: its English names are marked, and
  // the list's own ids appear nowhere.
  const turn = await askZu(page, 'каде е темата');
  assert.deepEqual(await unmarked(turn), []);
  assert.ok((await turn.locator('[data-role=zu-reply] [lang=en]').count()) > 0);
  assert.doesNotMatch(await turn.textContent(), /\bentry [a-z_]+\//);
  await assertAccessible(page, 'a Macedonian reply with English names marked');
  await shot(page, 'guide-macedonian-library');
  await closeOwn(page);
});

test('cards: open and ask confirmed and declined, a refusal, a write paragraph', async () => {
  const page = await guidePage();
  // Open, declined: recorded, nothing moves.
  let turn = await askZu(page, 'How do I add a website?');
  await card(turn, 'open').locator('[data-role=decline]').click();
  assert.match(await outcomeOf(card(turn, 'open')), /^You declined\. Nothing was opened/);
  assert.equal(await page.getAttribute('html', 'data-screen'), 'chat');
  // Open, confirmed: Add sources, the control in view and focused.
  turn = await askZu(page, 'How do I add a website?');
  await card(turn, 'open').locator('[data-role=confirm]').click();
  await waitFor(page, () => document.activeElement && document.activeElement.id === 'chooseWebsite', null, { what: 'the website control focused' });
  assert.equal(await page.getAttribute('html', 'data-screen'), 'add');
  assert.match(await outcomeOf(card(turn, 'open')), /^VE MO opens Add sources\./);
  await page.evaluate(() => { document.documentElement.setAttribute('data-test-mark', ''); });

  // Ask, confirmed: the question is in the Work box, unsent, with focus.
  turn = await askZu(page, 'tooltips');
  const askCard = card(turn, 'ask');
  await askCard.locator('[data-role=confirm]').click();
  await waitFor(page, () => document.activeElement && document.activeElement.id === 'vemo-question', null, { what: 'the Work box focused' });
  assert.equal(await page.inputValue('#vemo-question'), 'tooltips');
  assert.equal(sentTo(page, 'POST', '/api/chat').length, 0, 'the question was not sent');
  assert.match(await outcomeOf(askCard), /unsent\. Nothing was asked/);
  // Ask, declined.
  turn = await askZu(page, 'tooltips');
  await card(turn, 'ask').locator('[data-role=decline]').click();
  assert.match(await outcomeOf(card(turn, 'ask')), /^You declined\./);

  // A refusal: the collection the chosen card names is gone before the
  // press. The card says so and can be pressed again.
  turn = await askZu(page, 'file my sources');
  await turn.locator('[data-role=option]', { hasText: '"Rivers"' }).click();
  const rivers = turn.locator('[data-role=card][data-kind=file]');
  const del = await api('DELETE', `/api/docs/${ids.Rivers}`);
  assert.equal(del.status, 200, del.text);
  await rivers.locator('[data-role=confirm]').click();
  const refused = await outcomeOf(rivers);
  assert.match(refused, /^ZU did not do it\. "Rivers" is not one of your collections, and I will not make a new one\..* Nothing was changed\.$/);
  assert.equal(await rivers.locator('[data-role=confirm]').isEnabled(), true, 'enabled again');
  await partShot(rivers, 'guide-part-refusal');
  // The other option files the two unfiled sources.
  await turn.locator('[data-role=option]', { hasText: '"Gardens"' }).click();
  await turn.locator('[data-role=card][data-kind=file] [data-role=confirm]').click();
  assert.match(await outcomeOf(turn.locator('[data-role=card][data-kind=file]')), /^2 sources are now on the "Gardens" collection\./);

  // Write: the paragraph as a quotation, then the outcome and its route.
  await env.driver.cmd('script', { ollama: [{ match: 'paragraph', text: 'Your library holds <b>four</b> sources on two collections.' }] });
  turn = await askZu(page, 'how many sources are in my library');
  const write = card(turn, 'write');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/zu/act'));
  await write.locator('[data-role=confirm]').click();
  const outcome = await (await answered).json();
  await write.locator('[data-role=summary]').waitFor();
  assert.equal(await write.locator('[data-role=summary]').textContent(), outcome.summary);
  assert.equal(await write.locator('blockquote b').count(), 0);
  assert.equal(await write.locator('[data-role=outcome] p').first().textContent(), outcome.outcome);
  assert.equal(await write.locator('[data-role=outcome] .zu-route').textContent(), outcome.route);
  await env.driver.cmd('script', { ollama: [] });
  await shot(page, 'guide-cards');
  await partShot(write, 'guide-part-write-paragraph');
  assert.deepEqual(unexpected(page.problems, 409), []);
  await closeOwn(page);
});

test('Connected AI: the preview sent is exactly what reaches the stand-in; a declined one sends nothing', async () => {
  const page = await guidePage();
  const q = 'how many sources are in my library';
  let turn = await askZu(page, q);
  const connected = card(turn, 'connected');
  await connected.locator('[data-role=confirm]').click();
  const preview = connected.locator('[data-role=connected-preview]');
  await preview.waitFor();
  const shownLines = await preview.locator('[data-role=material] li').allTextContents();
  const dd = await preview.locator('dd').allTextContents();
  assert.equal(dd[1], q);
  assert.ok(shownLines.length > 0);
  await shot(page, 'guide-connected-preview');
  await partShot(preview, 'guide-part-connected-preview');
  const before = (await env.driver.calls()).openai_responses.length;
  await preview.locator('[data-role=send]').click();
  const out = await outcomeOf(preview);
  assert.match(out, /^The request you approved went once to OpenAI /);
  const calls = (await env.driver.calls()).openai_responses;
  assert.equal(calls.length, before + 1);
  const call = calls.at(-1);
  assert.equal(call.instructions, dd[dd.length - 2], 'the instruction shown');
  assert.ok(call.input.includes(q));
  for (const l of shownLines) assert.ok(call.input.includes(l), `the line shown: ${l}`);

  // Declined from the preview: recorded, nothing sent.
  turn = await askZu(page, q);
  await card(turn, 'connected').locator('[data-role=confirm]').click();
  const p2 = card(turn, 'connected').locator('[data-role=connected-preview]');
  await p2.locator('[data-role=decline]').click();
  assert.match(await outcomeOf(p2), /^You declined/);
  // Declined on the card itself.
  turn = await askZu(page, q);
  await card(turn, 'connected').locator('[data-role=decline]').click();
  assert.match(await outcomeOf(card(turn, 'connected')), /^You declined/);
  assert.equal((await env.driver.calls()).openai_responses.length, before + 1);

  // A task's show-request step ends with the request written out; its own
  // Send sends it once.
  turn = await askZu(page, 'ask the model about floods online');
  await turn.locator('[data-role=task-plan] [data-role=confirm]').click();
  const runPreview = turn.locator('[data-role=run] [data-role=connected-preview]');
  await runPreview.waitFor({ timeout: 120000 });
  assert.equal(await turn.locator('[data-role=run]').getAttribute('data-state'), 'done');
  const runLines = await runPreview.locator('[data-role=material] li').allTextContents();
  await runPreview.locator('[data-role=send]').click();
  assert.match(await outcomeOf(runPreview), /^The request you approved went once to OpenAI /);
  const sentNow = (await env.driver.calls()).openai_responses;
  assert.equal(sentNow.length, before + 2);
  for (const l of runLines) assert.ok(sentNow.at(-1).input.includes(l), `the line shown: ${l}`);
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('fetch: the address first, one read after Read, a refused read; markup of the page shown as text', async () => {
  const page = await guidePage();
  assert.equal(await page.isHidden('#zu-read-off'), true);
  let turn = await askZu(page, `fetch ${site}/notes/markup`);
  await card(turn, 'fetch').locator('[data-role=confirm]').click();
  const preview = turn.locator('[data-role=fetch-preview]');
  await preview.waitFor();
  assert.equal(await preview.locator('dd').first().textContent(), `${site}/notes/markup`);
  await shot(page, 'guide-fetch-preview');
  await preview.locator('[data-role=read]').click();
  const read = await outcomeOf(preview.locator('[data-role=preview-result]'));
  assert.match(read, /^Read "Markup <b> notes" once, from /);
  const shown = await preview.locator('[data-role=facts]').textContent();
  assert.ok(shown.includes('Write <b>bold</b> and <img src=x onerror=alert(1)> as text.'), shown);
  assert.equal(await page.locator('#guide-panel b, #guide-panel img').count(), 0);
  assert.equal(await page.isVisible('#zu-read-off'), true, 'marked: something was read off this computer');
  await partShot(preview, 'guide-part-fetch-read');

  // A page the guard lets through but that is not there: the read fails.
  turn = await askZu(page, `fetch ${site}/no-such-page`);
  await card(turn, 'fetch').locator('[data-role=confirm]').click();
  await turn.locator('[data-role=read]').click();
  const failed = await outcomeOf(turn.locator('[data-role=preview-result]'));
  assert.match(failed, /^ZU did not read it\. I could not read that page: .*Nothing was stored\.$/);
  assert.equal(failed.match(/Nothing was stored\./g).length, 1);
  // Declined on the card.
  turn = await askZu(page, `fetch ${site}/guide/`);
  await card(turn, 'fetch').locator('[data-role=decline]').click();
  assert.match(await outcomeOf(card(turn, 'fetch')), /^You declined\. Nothing was fetched/);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(unexpected(page.problems, 502), []);
  await closeOwn(page);
});

test('a title and a passage with markup are shown literally in the reply, its cards and the record', async () => {
  const page = await guidePage();
  const turn = await askZu(page, 'draft a note on compost');
  const draft = card(turn, 'draft');
  const shown = await draft.textContent();
  assert.ok(shown.includes(HOSTILE), shown);
  await draft.locator('[data-role=confirm]').click();
  await outcomeOf(draft);
  await page.click('#zu-record-section > summary');
  await waitFor(page, () => document.querySelectorAll('#zuRecords li').length > 0, null, { what: 'the record' });
  assert.ok((await page.textContent('#zuRecords')).includes(HOSTILE));
  assert.equal(await page.locator('#guide-panel img, #guide-panel b').count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('suggestions: Not now three times backs a kind off; Dismiss all puts the rest aside', async () => {
  // Every read of the suggestions draws the list anew, and so detaches the
  // cards drawn before: the page reads them at its start, when the guide
  // opens, when their section opens, and when a job it saw running ends.
  // So the page opens once no job runs, and the cards are acted on once
  // each read it sent has been drawn.
  await seeded();
  await until(async () => !JSON.parse((await api('GET', '/api/jobs')).text).some((j) => j.status === 'running'),
    { what: 'the jobs of earlier tests ended' });
  const page = await guidePage();
  await page.click('#zu-suggest-section > summary');
  await page.waitForSelector('#zuNotices [data-role=suggestion]');
  const draws = () => page.evaluate(() => Number(document.getElementById('zuNotices').getAttribute('data-draws')));
  const reads = () => sentTo(page, 'GET', '/api/zu/suggestions').length;
  await until(async () => reads() > 0 && (await draws()) === reads(), { what: 'every read of the suggestions drawn' });
  const first = await page.getAttribute('#zuNotices [data-role=suggestion]', 'data-kind');
  const item = await page.locator('#zuNotices [data-role=suggestion]').first().textContent();
  assert.match(item, /What I read · .+ — /);
  // A suggestion's card acts through the act route like any other card.
  // The card itself, not "the last card with a confirm": suggestions read
  // again meanwhile (an earlier test's import ending) may add cards after it.
  const open = await page.locator('#zuNotices [data-role=suggestion]').filter({ has: page.locator('[data-role=confirm]') }).last().elementHandle();
  const acted = page.waitForResponse((r) => r.url().endsWith('/api/zu/act'));
  await (await open.$('[data-role=confirm]')).click();
  const outcome = await (await acted).json();
  const shown = await open.waitForSelector('[data-role=outcome]');
  assert.equal(await shown.textContent(), outcome.outcome + outcome.route);
  await shot(page, 'guide-suggestions');
  await partShot(page.locator('#zu-suggest-section'), 'guide-part-suggestions');
  for (let i = 0; i < 3; i++) {
    const before = await draws();
    await page.click(`#zuNotices [data-role=suggestion][data-kind="${first}"] [data-role=not-now]`);
    await until(async () => (await draws()) > before, { what: 'the list drawn again' });
  }
  assert.equal(await page.locator(`#zuNotices [data-role=suggestion][data-kind="${first}"]`).count(), 0);
  assert.match(await page.textContent('#zuNotices [data-role=backed-off]'), /put them aside three times/);
  const kinds = await page.$$eval('#zuNotices [data-role=suggestion]', (n) => n.map((x) => x.getAttribute('data-kind')));
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/zu/suggestions/dismiss'));
  await page.click('#zuDismissAll');
  await answered;
  const bodies = sentTo(page, 'POST', '/api/zu/suggestions/dismiss').map((r) => JSON.parse(r.body));
  assert.deepEqual(bodies.at(-1), { kinds });
  assert.deepEqual(bodies.slice(0, 3), [{ kind: first }, { kind: first }, { kind: first }]);
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('tasks: a plan confirmed and followed 600 ms then every 900 ms to its end; a stopped import; a locked plan', async () => {
  await seeded();
  const page = await openPage(env.browser, null, { clock: true });
  await page.goto(env.driver.url);
  await settled(page);
  await page.click('#guideBtn');
  await settled(page);
  // The writer's reply is held until the page has read the running run
  // twice, so that the reads are seen on their clock however slowly the
  // machine runs.
  await env.driver.cmd('script', { ollama: [{ match: 'paragraph', text: 'Floods were tamed after 1962.', hold: true }] });
  await page.fill('#zuQuestion', 'ask the model about floods');
  await page.press('#zuQuestion', 'Enter');
  await page.waitForSelector('[data-role=task-plan]');
  const plan = page.locator('[data-role=task-plan]').last();
  assert.equal(await plan.locator('[data-role=steps] li').count(), 2);
  await plan.locator('[data-role=confirm]').click();
  await page.waitForSelector('[data-role=run]');
  await settled(page);
  const confirmedAt = (await fetchTimes(page, 'POST', '/api/zu/task')).at(-1);
  const runReads = () => page.evaluate(() => window.__vemoFetches.filter((f) => /^\/api\/zu\/task\/zu-task-/.test(f.path) && f.method === 'GET').map((f) => f.at));
  await runClock(page, 600, 150);
  await runClock(page, 900, 150);
  assert.equal((await runReads()).length, 2, 'the running run is read at 600 ms and 900 ms after');
  assert.equal(await page.getAttribute('[data-role=run] [data-role=stop]', 'hidden'), null, 'the run still runs');
  await env.driver.cmd('release');
  await until(async () => {
    if ((await page.getAttribute('[data-role=run] [data-role=stop]', 'hidden')) !== null) return true;
    await runClock(page, 900, 150);
    return false;
  }, { what: 'the run to end', every: 1 });
  const times = await runReads();
  assert.ok(times.length >= 3, `read ${times.length} times`);
  assert.equal(times[0] - confirmedAt, 600);
  for (let i = 1; i < times.length; i++) assert.equal(times[i] - times[i - 1], 900);
  const run = page.locator('[data-role=run]').last();
  assert.equal(await run.getAttribute('data-state'), 'done');
  assert.deepEqual(await run.locator('[data-role=run-steps] li').evaluateAll((n) => n.map((x) => x.getAttribute('data-state'))), ['done', 'done']);
  // Its progress in words: how it ended, each step done.
  assert.match(await run.locator('.zu-label').first().textContent(), / — finished$/);
  for (const line of await run.locator('[data-role=run-steps] li').allTextContents()) assert.match(line, /^[^—]+ — done(: |$)/, line);
  assert.equal(await run.locator('[data-role=summary]').textContent(), 'Floods were tamed after 1962.');
  assert.match(await outcomeOf(run), /^Completed: Get what your base holds about floods\./);
  await shot(page, 'guide-task-done');
  await partShot(plan, 'guide-part-task-done');

  // An import that never gets its page, stopped by the person.
  await page.fill('#zuQuestion', `import ${site}/slow/`);
  await page.press('#zuQuestion', 'Enter');
  await waitFor(page, () => document.querySelectorAll('[data-role=task-plan]').length === 2, null, { what: 'the import plan' });
  await page.locator('[data-role=task-plan]').last().locator('[data-role=confirm]').click();
  await waitFor(page, () => document.querySelectorAll('[data-role=run]').length === 2, null, { what: 'the import run' });
  await settled(page);
  await runClock(page, 600, 150);
  const importRun = page.locator('[data-role=run]').last();
  assert.equal(await importRun.getAttribute('data-state'), 'running');
  // While it runs: which step of how many, never a state or stage id.
  assert.match(await importRun.locator('.zu-label').first().textContent(), / — step 1 of \d+$/);
  for (const line of await importRun.locator('[data-role=run-steps] li').allTextContents()) assert.doesNotMatch(line, /_|— (running|pending)\b/, line);
  await importRun.locator('[data-role=stop]').click();
  await settled(page);
  await until(async () => {
    if ((await importRun.getAttribute('data-state')) !== 'running') return true;
    await runClock(page, 900, 150);
    return false;
  }, { what: 'the import to stop', every: 1 });
  assert.equal(await importRun.getAttribute('data-state'), 'stopped');
  assert.match(await importRun.locator('.zu-label').first().textContent(), / — stopped$/);
  assert.match(await outcomeOf(importRun), /^You stopped this task\./);
  await shot(page, 'guide-task-stopped');
  await partShot(page.locator('[data-role=task-plan]').last(), 'guide-part-task-stopped');

  // A whole site before any page import was completed: locked, with why.
  await page.fill('#zuQuestion', `import the whole site ${site}/guide/`);
  await page.press('#zuQuestion', 'Enter');
  await waitFor(page, () => document.querySelectorAll('[data-role=task-plan]').length === 3, null, { what: 'the site plan' });
  const locked = page.locator('[data-role=task-plan]').last();
  assert.ok((await locked.locator('[data-role=locked]').textContent()).length > 10);
  assert.equal(await locked.locator('[data-role=confirm]').count(), 0, 'no Confirm on a locked plan');
  await partShot(locked, 'guide-part-task-locked');
  await env.driver.cmd('script', { ollama: [] });
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('suggestions are read again when an import ends', async () => {
  const page = await guidePage();
  await page.click('#nav-add');
  await page.click('#chooseWebsite');
  await page.fill('#seed', `${site}/guide/`);
  await page.selectOption('#crawlScope', 'path');
  await page.selectOption('#depth', '1');
  const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/crawl');
  await page.click('#crawlBtn');
  await started;
  const before = sentTo(page, 'GET', '/api/zu/suggestions').length;
  await until(() => sentTo(page, 'GET', '/api/zu/suggestions').length > before, { what: 'the suggestions read again after the import' });
  const jobs = JSON.parse((await api('GET', '/api/jobs')).text);
  assert.ok(jobs.some((j) => j.status === 'done' || j.status === 'partial'), JSON.stringify(jobs));
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('a document task followed to its end, and the documents ZU wrote listed', async (t) => {
  const probe = await api('GET', '/api/zu/documents');
  if (probe.status !== 200 || !/application\/json/.test(probe.type)) {
    t.skip('GET /api/zu/documents and the document tasks are not on this branch yet');
    return;
  }
  const page = await guidePage();
  const turn = await askZu(page, 'make a deadline table for the embankment survey');
  const plan = turn.locator('[data-role=task-plan]');
  await plan.locator('[data-role=confirm]').click();
  const run = turn.locator('[data-role=run]');
  await waitFor(page, () => { const r = document.querySelector('[data-role=run]'); return r && r.getAttribute('data-state') !== 'running'; }, null, { what: 'the document run' });
  assert.equal(await run.getAttribute('data-state'), 'done', await run.textContent());
  const doc = run.locator('[data-role=document]');
  assert.match(await doc.textContent(), /vemo-deadlines-/);
  await page.click('#zu-documents-section > summary');
  await waitFor(page, () => document.querySelectorAll('#zu-documents li').length > 0, null, { what: 'the documents list' });
  assert.match(await page.textContent('#zu-documents-note'), /^1 document ZU has written into /);
  await shot(page, 'guide-document');
  await closeOwn(page);
});

test('noticing on: screen, question and answer lines in the view; a kind forgotten after two presses', async () => {
  await env.driver.cmd('script', { ollama: localModel({ writer: 'The Vardar flows south from the Shar mountains [1].' }) });
  const page = await guidePage();
  await page.click('#zu-learned-section > summary');
  await page.click('#zuLearnSwitch');
  await waitFor(page, () => document.getElementById('zuLearnSwitch').getAttribute('aria-checked') === 'true', null, { what: 'noticing on' });
  await page.click('#nav-kb');
  await page.click('#nav-chat');
  await ask(page, 'Where does the Vardar river flow?');
  await turnsEnded(page, 1);
  await page.click('#conversation [data-source-n="1"]');
  await page.waitForSelector('#reader:not([hidden])');
  await page.click('#srcClose');
  const events = () => sentTo(page, 'POST', '/api/zu/learning/event').map((r) => JSON.parse(r.body));
  await until(() => events().length >= 4, { what: 'four noticed lines sent' });
  assert.deepEqual(events().map((e) => e.kind), ['screen', 'screen', 'answer', 'citation']);
  assert.deepEqual(events()[0], { kind: 'screen', what: 'Knowledge base', detail: 'opened from the menu' });
  assert.equal(events()[3].what, 'River Notes');
  // Reopening the section reads the view again.
  await page.click('#zu-learned-section > summary');
  await page.click('#zu-learned-section > summary');
  await waitFor(page, () => document.querySelectorAll('#zuLearned [data-role=learned-kind]').length >= 3, null, { what: 'the learned kinds' });
  const view = await page.textContent('#zuLearned');
  assert.ok(view.includes('Knowledge base — opened from the menu'), view);
  await shot(page, 'guide-learned');
  await partShot(page.locator('#zu-learned-section'), 'guide-part-learned');
  const screenKind = page.locator('#zuLearned [data-role=learned-kind][data-kind=screen]');
  await screenKind.locator('[data-role=forget]').click();
  assert.equal(await screenKind.locator('[data-role=forget]').getAttribute('data-armed'), 'true', 'armed, not yet gone');
  assert.equal(sentTo(page, 'DELETE', '/api/zu/learning').length, 0);
  await screenKind.locator('[data-role=forget]').click();
  await waitFor(page, () => !document.querySelector('#zuLearned [data-role=learned-kind][data-kind=screen]'), null, { what: 'the screen lines forgotten' });
  assert.equal(new URL(sentTo(page, 'DELETE', '/api/zu/learning')[0].url).search, '?kind=screen');
  // Off again: nothing more is sent.
  await page.click('#zuLearnSwitch');
  await waitFor(page, () => document.getElementById('zuLearnSwitch').getAttribute('aria-checked') === 'false', null, { what: 'noticing off' });
  const n = events().length;
  await page.click('#nav-kb');
  await page.click('#nav-chat');
  assert.equal(events().length, n);
  await env.driver.cmd('script', { ollama: [] });
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('export, then import the same file: nothing new, the plan and the outcome', async (t) => {
  const probe = await api('POST', '/api/zu/import', {});
  if (probe.status === 404 || probe.status === 405 || /text\/html/.test(probe.type)) {
    t.skip('POST /api/zu/export and /api/zu/import are not on this branch yet');
    return;
  }
  const page = await guidePage();
  await page.click('#zu-learned-section > summary');
  await page.click('#exportZuLearned');
  await waitFor(page, () => document.getElementById('zuImportPath').value.endsWith('.json'), null, { what: 'the path in the import box' });
  assert.match(await page.textContent('#zu-export-result'), /^Wrote zu-base-/);
  const read = page.waitForResponse((r) => r.url().endsWith('/api/zu/import'));
  await page.click('#zuImportRead');
  const planned = (await (await read).json()).plan;
  await page.waitForSelector('#zu-import-plan:not([hidden])');
  const plan = await page.textContent('#zu-import-plan-body');
  assert.match(plan, /Fingerprint sha256:[0-9a-f]{12} checked/);
  // Nothing new: every noticed line is here already, and of the record's
  // lines at most the export's own line (closed after the copy) differs.
  assert.equal(planned.events_new, 0);
  assert.ok(planned.records_new <= 1 && planned.records_duplicate >= planned.records - 1, JSON.stringify(planned));
  for (const line of [...planned.changes, ...planned.unchanged, planned.confirm]) assert.ok(plan.includes(line), line);
  await shot(page, 'guide-import-plan');
  await page.click('#importZuLearned');
  await waitFor(page, () => document.getElementById('zu-import-result').textContent !== '', null, { what: 'the import outcome' });
  assert.equal(await page.isHidden('#zu-import-plan'), true);
  await closeOwn(page);
});

test('the record as a list, and Erase everything only on the second press', async () => {
  const page = await guidePage();
  await page.click('#zu-record-section > summary');
  await waitFor(page, () => document.querySelectorAll('#zuRecords li').length > 0, null, { what: 'the record' });
  await shot(page, 'guide-record');
  await partShot(page.locator('#zu-record-section'), 'guide-part-record');
  await page.click('#eraseZuRecord');
  assert.equal(await page.getAttribute('#eraseZuRecord', 'data-armed'), 'true');
  assert.equal(sentTo(page, 'DELETE', '/api/zu/record').length, 0);
  await page.click('#eraseZuRecord');
  await waitFor(page, () => document.querySelectorAll('#zuRecords li').length === 0, null, { what: 'the record empty' });
  assert.match(await page.textContent('#zu-record-result'), /^Everything ZU recorded is gone/);
  assert.equal(await page.textContent('#zu-record-note'), 'ZU has recorded nothing yet.');
  const record = JSON.parse((await api('GET', '/api/zu/record')).text);
  assert.deepEqual(record.records, []);
  assert.deepEqual(page.problems, []);
  await closeOwn(page);
});

test('notices: at most 30 kept; the introduction once; docked from 1,200 pixels, floating below', async () => {
  await seeded();
  const many = JSON.stringify(Array.from({ length: 40 }, (_, i) => ({ text: `notice ${i}` })));
  const page = await openPage(env.browser, null, { viewport: { width: 1200, height: 800 }, storage: { 'vemo-guide-v1': many } });
  await page.goto(env.driver.url);
  await page.click('#guideBtn');
  assert.equal(await page.isVisible('#guide-intro'), true);
  assert.deepEqual((await page.locator('#guide-notices li').allTextContents()).slice(0, 2), ['notice 10', 'notice 11']);
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('guide-panel')).position), 'fixed', 'docked');
  const turn = await askZu(page, 'How do I add a website?');
  await card(turn, 'open').locator('[data-role=decline]').click();
  await outcomeOf(card(turn, 'open'));
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('vemo-guide-v1')));
  assert.equal(kept.length, 30);
  assert.match(kept.at(-1).text, /^You declined/);
  await page.setViewportSize({ width: 1199, height: 800 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('guide-panel')).position), 'fixed');
  await shot(page, 'guide-floating', { fullPage: false });
  await page.reload();
  await page.click('#guideBtn');
  assert.equal(await page.isHidden('#guide-intro'), true, 'the introduction is shown once');
  await closeOwn(page);
});

test('keyboard: every card, confirm, switch and the import box are reached with Tab; Escape goes back to the guide button', async () => {
  const page = await guidePage();
  await askZu(page, 'How do I add a website?');
  await askZu(page, 'ask the model about floods');
  for (const s of ['#zu-suggest-section', '#zu-learned-section', '#zu-record-section']) await page.evaluate((s) => { document.querySelector(s).open = true; }, s);
  await page.waitForSelector('#zuNotices [data-role=suggestion]');
  await page.focus('#closeGuide');
  const seen = [];
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press('Tab');
    const where = await page.evaluate(() => {
      const a = document.activeElement;
      if (!document.getElementById('guide-panel').contains(a)) return null;
      return a.id || `${a.getAttribute('data-role') || a.nodeName}:${a.closest('[data-role=card],[data-role=task-plan],[data-role=suggestion]')?.getAttribute('data-role') || ''}`;
    });
    if (where === null) break;
    seen.push(where);
  }
  for (const want of ['zuQuestion', 'zuSend', 'clearGuide', 'confirm:card', 'decline:card', 'confirm:task-plan', 'decline:task-plan',
    'confirm:suggestion', 'not-now:suggestion', 'zuDismissAll', 'zuLearnSwitch', 'eraseZuLearned', 'exportZuLearned', 'zuImportPath', 'zuImportRead', 'eraseZuRecord']) {
    assert.ok(seen.includes(want), `${want} is reached with Tab: ${seen.join(', ')}`);
  }
  // A task's Stop is reached too.
  await env.driver.cmd('script', { ollama: [{ match: 'paragraph', text: 'later', hold: true }] });
  await page.locator('[data-role=task-plan] [data-role=confirm]').last().click();
  await page.waitForSelector('[data-role=run] [data-role=stop]');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-role')), 'stop', 'Stop has focus while the run runs');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.querySelector('[data-role=run]').getAttribute('data-state') === 'stopped', null, { what: 'stopped by the keyboard' });
  await env.driver.cmd('script', { ollama: [] });
  await page.focus('#zuImportPath');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#guide-panel'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'guideBtn');
  await closeOwn(page);
});

// The colour of a node's text and of the first ground behind it that is not
// transparent.
function colours(sel) {
  return Array.from(document.querySelectorAll(sel)).filter((n) => n.offsetParent !== null && n.textContent.trim()).map((n) => {
    let g = n, bg = 'rgba(0, 0, 0, 0)';
    while (g && (bg = getComputedStyle(g).backgroundColor).match(/rgba\(.*,\s*0\)$/)) g = g.parentElement;
    return { what: `${n.nodeName}.${n.className} ${n.textContent.trim().slice(0, 30)}`, fg: getComputedStyle(n).color, bg };
  });
}
test('contrast of the panel\'s texts and buttons is at least 4.5:1 in the three themes', async () => {
  await seeded();
  const results = [];
  for (const theme of ['classic', 'fern-haze', 'fern-haze-night']) {
    const page = await openPage(env.browser, null, { storage: { 'vemo-theme': theme } });
    await page.goto(env.driver.url);
    await page.click('#guideBtn');
    const turn = await askZu(page, `fetch ${site}/guide/`);
    await askZu(page, 'ask the model about floods');
    await card(turn, 'fetch').locator('[data-role=decline]').click();
    await outcomeOf(card(turn, 'fetch'));
    await page.evaluate(() => { for (const d of document.querySelectorAll('#guide-panel details')) d.open = true; });
    await page.waitForSelector('#zuNotices [data-role=suggestion]');
    await page.click('#eraseZuLearned');   // the armed state
    const pairs = await page.evaluate(colours, '#guide-panel p, #guide-panel li, #guide-panel button, #guide-panel summary, #guide-panel label, #guide-panel h2, #guide-panel h3, #guide-panel h4, #guide-panel dt, #guide-panel dd, #guide-panel blockquote, #guide-panel span');
    assert.ok(pairs.length > 40, `${pairs.length} texts`);
    let worst = Infinity;
    for (const p of pairs) {
      const c = contrast(p.fg, p.bg);
      worst = Math.min(worst, c);
      assert.ok(c >= 4.5, `${theme}: ${p.what} ${p.fg} on ${p.bg} is ${c.toFixed(2)}:1`);
    }
    results.push(`${theme} ${worst.toFixed(2)}:1 over ${pairs.length} texts`);
    await shot(page, `guide-theme-${theme}`);
    await closeOwn(page);
  }
  console.log(`guide contrast, lowest: ${results.join('; ')}`);
});

test('every card target of the capability list finds its element on the page', async () => {
  const page = await openPage(env.browser, env.driver.url);
  const notBuilt = new Set(Object.keys(pending.controls).map((id) => `#${id}`));
  const selectors = [...new Set(list.entries.map((e) => e.selector).filter((s) => s && !notBuilt.has(s)))];
  assert.ok(selectors.length > 100, `${selectors.length} selectors`);
  const missing = await page.evaluate((sels) => sels.filter((s) => !document.querySelector(s)), selectors);
  assert.deepEqual(missing, []);
  await closeOwn(page);
});

test('benchmarks: a reply of 12 facts and 8 cards; the learned view at half and full size; 600 polls of a run', async () => {
  const page = await guidePage();
  const reply = {
    answer: 'Here is what your base holds.\n- one\n- two', route: 'r', stage: 's', language: 'en',
    facts: Array.from({ length: 12 }, (_, i) => ({ text: `Fact ${i} with some words in it`, source: `from your library, ${i} sources` })),
    candidates: Array.from({ length: 8 }, (_, i) => ({ kind: 'open', label: `Open screen ${i}`, screen: 'kb', screen_label: 'Knowledge base', confirm: 'Choose this.', effect: 'Opens it.', why: 'because' })),
  };
  const replyMs = await page.evaluate((r) => {
    const host = document.getElementById('zu-conversation'), times = [];
    for (let i = 0; i < 30; i++) {
      const t0 = performance.now();
      const node = window.vemoZuReply(r, 'q');
      host.appendChild(node);
      void node.offsetHeight;
      times.push(performance.now() - t0);
      node.remove();
    }
    return times.sort((a, b) => a - b)[15];
  }, reply);
  report('a reply of 12 facts and 8 cards, drawn and laid out', `${replyMs.toFixed(2)} ms`, '≤ 50 ms');
  const learned = (n) => ({
    recording: true, total: 8 * n, where: 'here', kinds: Array.from({ length: 8 }, (_, k) => ({
      kind: `k${k}`, label: `Kind ${k}`, means: 'means', count: n, events: Array.from({ length: n }, (_, i) => ({ what: `line ${i} of kind ${k}`, detail: 'detail' })),
    })),
  });
  // The section open, so that the view is laid out; the two sizes drawn in
  // turns after a warm-up, each figure the median of its draws.
  await page.evaluate(() => { document.getElementById('zu-learned-section').open = true; });
  const viewMs = await page.evaluate((vs) => {
    const times = { 25: [], 50: [] };
    for (let round = 0; round < 26; round++) {
      for (const [n, v] of vs) {
        const t0 = performance.now();
        window.vemoZuLearned(v);
        void document.getElementById('zuLearned').offsetHeight;
        if (round >= 5) times[n].push(performance.now() - t0);
      }
    }
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return { 25: median(times[25]), 50: median(times[50]) };
  }, [[25, learned(25)], [50, learned(50)]]);
  for (const n of [25, 50]) report(`the learned view, 8 kinds of ${n} lines`, `${viewMs[n].toFixed(2)} ms`, n === 50 ? '≤ 100 ms' : 'half of full');
  report('learned view: full / half', `${(viewMs[50] / viewMs[25]).toFixed(2)}×`, '≈ 2× (linear)');
  await closeOwn(page);

  // 600 reads of a run that keeps running: the panel's nodes stay those of
  // its steps.
  const clocked = await openPage(env.browser, null, { clock: true });
  await clocked.goto(env.driver.url);
  await settled(clocked);
  await clocked.click('#guideBtn');
  await settled(clocked);
  // The model's reply is held until the run is stopped, and this driver gives
  // the model step an hour, so the run keeps running however long a busy
  // machine takes over the 600 reads.
  await env.driver.cmd('script', { ollama: [{ match: 'paragraph', text: 'late', hold: true }] });
  await clocked.fill('#zuQuestion', 'ask the model about floods');
  await clocked.press('#zuQuestion', 'Enter');
  await clocked.waitForSelector('[data-role=task-plan] [data-role=confirm]');
  await clocked.click('[data-role=task-plan] [data-role=confirm]');
  await clocked.waitForSelector('[data-role=run]');
  await settled(clocked);
  await runClock(clocked, 600, 600);
  await runClock(clocked, 900 * 9, 900);
  const count = () => clocked.evaluate(() => document.getElementById('guide-panel').getElementsByTagName('*').length);
  // The page's heap after a collection, through the browser's protocol.
  const cdp = await clocked.context().newCDPSession(clocked);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  const nodes10 = await count();
  const heap10 = await heap();
  await runClock(clocked, 900 * 590, 900);
  const polls = await clocked.evaluate(() => window.__vemoFetches.filter((f) => /^\/api\/zu\/task\/zu-task-/.test(f.path) && f.method === 'GET').length);
  const nodes600 = await count();
  const heap600 = await heap();
  assert.equal(await clocked.getAttribute('[data-role=run]', 'data-state'), 'running', await clocked.textContent('[data-role=run]'));
  assert.ok(polls >= 600, `${polls} reads`);
  assert.equal(nodes600, nodes10, 'no growth of the panel over 600 reads');
  report('panel nodes after 10 and after 600 reads of a run', `${nodes10} / ${nodes600}`, 'equal');
  report('JS heap after 10 and after 600 reads', `${(heap10 / 1048576).toFixed(1)} / ${(heap600 / 1048576).toFixed(1)} MB`, 'flat');
  await clocked.click('[data-role=run] [data-role=stop]');
  await settled(clocked);
  await env.driver.cmd('script', { ollama: [] });
  await closeOwn(clocked);
  console.log(`guide benchmarks (load: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores)\n${rows.join('\n')}`);
});

test('the recently added list names sources of one title apart, as the source list does', async () => {
  await withDriver(async (own) => {
    await own.cmd('seed-sources', [
      { origin: '/home/ana/src/mawk/README', title: 'README', text: 'The mawk program reads text a line at a time.' },
      { origin: '/home/ana/src/gawk/README', title: 'README', text: 'The gawk program reads text a line at a time.' },
    ]);
    const page = await openPage(env.browser, own.url);
    await page.click('#guideBtn');
    await page.waitForSelector('#guide-panel:not([hidden])');
    const turn = await askZu(page, 'what was added most recently');
    const facts = await turn.locator('[data-role=facts] li').allTextContents();
    const readmes = facts.filter((f) => f.startsWith('README'));
    assert.equal(readmes.length, 2, facts.join(' | '));
    assert.deepEqual(readmes.map((f) => f.replace(/ — added .*$/, '')).sort(), ['README (…/gawk)', 'README (…/mawk)']);
    // A title of its own keeps its plain name.
    for (const f of facts.filter((x) => !x.startsWith('README'))) assert.doesNotMatch(f, /^[^—]+\(/, f);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });
});

// Macedonian typed in Latin letters: the reply card's own words ("Why:",
// "Not now") are Macedonian in the person's letters, never English, and the
// runs the server names as English carry lang="en" while the Macedonian
// around them does not. A question typed with diacritics gets them back.
for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`Latin-letter Macedonian: the card's words in Macedonian, English runs marked (${viewport.width})`, async () => {
    await seeded();
    const page = await openPage(env.browser, null, { viewport });
    await page.goto(env.driver.url);
    if (!(await page.isVisible('#guideBtn'))) await page.click('#menuBtn');
    await page.click('#guideBtn');
    await page.waitForSelector('#guide-panel:not([hidden])');
    const cases = [
      { question: 'sredi gi izvorite shto gi imam', why: 'Zoshto: ', spelled: 'prochitav', notSpelled: 'pročitav' },
      { question: 'sredi gi izvorite što gi imam', why: 'Zošto: ', spelled: 'pročitav', notSpelled: 'prochitav' },
    ];
    for (const c of cases) {
      const reply = await routeReply(c.question);
      assert.equal(reply.language, 'mk-Latn', c.question);
      const sent = reply.candidates.find((k) => k.why);
      assert.ok(sent, 'a card that says why');
      assert.ok(sent.why.includes(c.spelled), sent.why);
      const turn = await askZu(page, c.question);
      const box = turn.locator('[data-role=zu-reply]');
      assert.equal(await box.getAttribute('lang'), 'mk-Latn');
      const card = turn.locator(`[data-role=card][data-kind="${sent.kind}"]`).first();
      const said = await card.locator('p.muted').allTextContents();
      assert.ok(said.includes(c.why + sent.why), said.join(' | '));
      assert.ok(said.every((s) => !s.includes(c.notSpelled)), said.join(' | '));
      assert.equal((await card.locator('[data-role=decline]').textContent()).trim(), 'Ne sega');
      assert.doesNotMatch(await turn.textContent(), /Why:|Not now/);
      // Every English run the server named and the reply shows is inside an
      // element marked English, and only those runs are.
      const shown = await box.textContent();
      const marked = await box.locator('[lang=en]').allTextContents();
      for (const run of reply.english) {
        if (shown.includes(run)) assert.ok(marked.includes(run), `${run} in ${marked.join(' | ')}`);
      }
      for (const m of marked) assert.ok(reply.english.includes(m), `${m} marked English`);
      assert.ok(marked.length > 0);
    }
    await assertAccessible(page, `a Latin-letter Macedonian reply at ${viewport.width}`);
    await closeOwn(page);
  });
}
