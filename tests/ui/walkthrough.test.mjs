// The walkthrough: offered once (the answer kept in this browser), opened
// from Walkthrough at the top on every screen, each step of the screen's
// table in the order of the capability list with its control (or what
// stands for it) in the window, at 390 and 1280 pixels; Escape ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { driverAndBrowser, openPage, shot, ask, turnsEnded, assertAccessible, closePage } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);
const list = JSON.parse(readFileSync(new URL('../../internal/appmanifest/capabilities.json', import.meta.url), 'utf8'));
const STEPS = {};
for (const e of list.entries) if (e.kind === 'tour_step') (STEPS[e.screen] ??= []).push(e);
const SCREENS = ['chat', 'kb', 'add', 'learning', 'settings'];

test('the offer: shown on a first visit, dismissed and kept dismissed after a reload; started from it', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await page.waitForSelector('#tourOffer:not([hidden])');
  await page.click('#tourOfferDismiss');
  assert.equal(await page.isHidden('#tourOffer'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tourBtn', 'the walkthrough stays at hand');
  await page.reload();
  await page.waitForSelector('#status-btn:not([data-status=unknown])');
  assert.equal(await page.isHidden('#tourOffer'), true);
  await closePage(page);

  const second = await openPage(env.browser, env.driver.url);
  await second.click('#tourOfferStart');
  await second.waitForSelector('#tour:not([hidden])');
  assert.equal(await second.textContent('#tour-title'), STEPS.chat[0].name);
  await second.reload();
  assert.equal(await second.isHidden('#tourOffer'), true, 'a started walkthrough counts as the answer');
  await closePage(second);
});

// A step is left out where its control is not shown: the menu button on a
// wide window, the header's buttons folded into the menu on a narrow one, a
// citation before the first answer.
const NARROW = 720;
function expectedSteps(screen, width, answered) {
  return STEPS[screen].filter((e) => {
    if (e.selector === '#menuBtn') return width < NARROW;
    if (e.selector === '#tourBtn' || e.selector === '#guideBtn') return width >= NARROW;
    if (e.selector === '#conversation') return answered;
    return true;
  });
}
// What a step points at where the capability list names an area or a
// control of more than one form: a citation in the conversation, a title in
// the library's table, a side pane or the button it is folded behind.
const FORMS = {
  '#conversation': ['#conversation button.cite'],
  '#kb-table': ['#kb-rows button[data-open-doc]'],
  '#how-pane': ['#how-pane', '#pane-open', '#thoughts-pane', '#thoughtGlyph'],
};

// The highlighted control, where it is and whether anything covers it: the
// card keeps clear of the control (of its first half window when it is
// taller), and the middle of that part is the control's own, not the sticky
// header's, the question box's or the card's.
function tourState() {
  const t = document.querySelector('.tour-target');
  const card = document.getElementById('tour').getBoundingClientRect();
  const out = {
    title: document.getElementById('tour-title').textContent, text: document.getElementById('tour-text').textContent,
    count: document.getElementById('tour-count').textContent, focus: document.activeElement.id,
    screen: document.documentElement.getAttribute('data-screen'), targets: document.querySelectorAll('.tour-target').length,
    cardInWindow: card.top >= 0 && card.bottom <= innerHeight + 0.5,
    next: (() => { const b = document.getElementById('tourNext').getBoundingClientRect(); return b.height > 0 && b.top >= card.top && b.bottom <= card.bottom + 0.5; })(),
    place: document.getElementById('tour').getAttribute('data-place'),
  };
  // The title and the first line of the text can be read: inside the window
  // and inside the card's scrolling body, not scrolled or clipped out of it.
  const body = document.getElementById('tour-body').getBoundingClientRect();
  const seen = (r) => !!r && r.height > 0 && r.top >= Math.max(0, body.top) - 0.5 && r.bottom <= Math.min(innerHeight, body.bottom) + 0.5;
  const range = document.createRange();
  const text = document.getElementById('tour-text');
  if (text.firstChild) range.setStart(text.firstChild, 0), range.setEnd(text.firstChild, 1);
  out.titleSeen = seen(document.getElementById('tour-title').getBoundingClientRect());
  out.firstLineSeen = !!text.firstChild && seen(range.getClientRects()[0]);
  if (!t) return out;
  const r = t.getBoundingClientRect();
  const top = Math.max(0, r.top), bottom = Math.min(innerHeight, r.bottom, top + innerHeight / 2);
  out.inView = bottom > top && r.right > 0 && r.left < innerWidth;
  out.cardClear = card.bottom <= top + 0.5 || card.top >= bottom - 0.5 || card.right <= r.left || card.left >= r.right;
  const x = Math.min(innerWidth - 1, Math.max(0, (Math.max(0, r.left) + Math.min(innerWidth, r.right)) / 2));
  const hit = document.elementFromPoint(x, (top + bottom) / 2);
  out.uncovered = !!hit && (t.contains(hit) || hit.contains(t));
  out.hit = hit ? (hit.id || hit.tagName) : 'nothing';
  return out;
}

async function walkScreen(page, screen, width, answered, what, { cardOnly = false } = {}) {
  await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), screen);
  const want = expectedSteps(screen, width, answered);
  // The walkthrough leaves out a step whose control is not on the page when
  // it starts, and some controls come with a request (the library's titles):
  // it starts once every control it should point at is there.
  await page.waitForFunction((all) => all.every((forms) => forms.some((f) => document.querySelector(f))),
    want.map((step) => FORMS[step.selector] ?? [step.selector]));
  // On a narrow window the header's buttons are in its menu.
  if (width < NARROW) await page.click('#menuBtn');
  await page.click('#tourBtn');
  await page.waitForSelector('#tour:not([hidden])');
  for (const [i, step] of want.entries()) {
    const forms = FORMS[step.selector] ?? [step.selector];
    const got = await page.evaluate(tourState);
    got.own = await page.evaluate((forms) => {
      const t = document.querySelector('.tour-target');
      return !!t && forms.some((f) => t.matches(f));
    }, forms);
    const where = `${what}, ${screen}, step ${i + 1} "${step.name}"`;
    assert.ok(got.titleSeen && got.firstLineSeen, `${where}: the card's title and first line can be read (title ${got.titleSeen}, first line ${got.firstLineSeen})`);
    if (got.place === 'window') {
      // The card took the window: "Show it" folds it to its buttons, and
      // the control is seen clear of it.
      await page.click('#tourShow');
      Object.assign(got, await page.evaluate(tourState), { title: got.title, text: got.text, focus: got.focus });
    }
    assert.equal(got.title, step.name, where);
    assert.equal(got.text, step.does, where);
    assert.equal(got.count, `Step ${i + 1} of ${want.length}`, where);
    assert.equal(got.focus, 'tour-title', where);
    assert.equal(got.targets, 1, `${where}: one control is marked`);
    assert.ok(got.own, `${where}: it points at its own control (${step.selector})`);
    assert.ok(got.inView, `${where}: its control is in the window`);
    assert.ok(got.cardClear, `${where}: the card covers its control`);
    if (!cardOnly) assert.ok(got.uncovered, `${where}: its control is covered by ${got.hit}`);
    assert.ok(got.cardInWindow && got.next, `${where}: the card and its Next button are in the window`);
    assert.equal(got.screen, screen, `${where}: the walkthrough stays on its screen`);
    if (i === 0) await shot(page, `walkthrough-${screen}-${what.replace(/[^0-9a-z]+/g, '-')}`, { fullPage: false });
    // By keyboard: Next, then Enter.
    await page.focus('#tourNext');
    await page.keyboard.press('Enter');
  }
  assert.equal(await page.isHidden('#tour'), true, `${what}, ${screen}: Done ends the walkthrough`);
  assert.equal(await page.$('.tour-target'), null);
}

test('every step points at its own control, in view and uncovered, at 360, 390 and 1280 pixels; the rest are left out; Escape ends it', { timeout: 300000 }, async () => {
  assert.equal(Object.values(STEPS).flat().length, 30);
  for (const [width, height] of [[360, 780], [390, 844], [1280, 800]]) {
    const what = `${width} px`;
    const page = await openPage(env.browser, null, { viewport: { width, height }, storage: { 'vemo-tour-v1': 'dismissed' } });
    await page.goto(env.driver.url);
    await page.waitForSelector('#status-btn:not([data-status=unknown])', { state: 'attached' });
    // Before the first answer there is no citation to open.
    await walkScreen(page, 'chat', width, false, `${what}, no answer yet`);
    await env.driver.cmd('synthetic', { tokens: 0, sources: 2, answer: 'Kestrels hover [1] and stoop [2].' });
    await ask(page, 'kestrels');
    await turnsEnded(page, 1);
    for (const screen of SCREENS) await walkScreen(page, screen, width, true, what);
    if (width === 390) {
      await page.evaluate(() => document.getElementById('nav-chat').click());
      await page.click('#menuBtn');
      await page.click('#tourBtn');
      await assertAccessible(page, `${what}: the walkthrough open`);
      await page.keyboard.press('Escape');
    }
    // Escape ends it midway and gives focus back.
    await page.evaluate(() => document.getElementById('nav-add').click());
    if (width < NARROW) {
      await page.focus('#menuBtn');
      await page.keyboard.press('Enter');
    }
    await page.focus('#tourBtn');
    await page.keyboard.press('Enter');
    await page.click('#tourNext');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#tour'), true);
    // Back to where it was opened: the menu button when the menu closed
    // behind the walkthrough.
    assert.equal(await page.evaluate(() => document.activeElement.id), width < NARROW ? 'menuBtn' : 'tourBtn');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});

test('at interface size 150 on phones and a wide window each card can be read and stands clear of its control', { timeout: 240000 }, async () => {
  for (const [width, height] of [[360, 780], [390, 844], [1280, 800]]) {
    const page = await openPage(env.browser, null, { viewport: { width, height }, storage: { 'vemo-tour-v1': 'dismissed', 'vemo-ui-scale': '150' } });
    await page.goto(env.driver.url);
    await page.waitForSelector('#status-btn:not([data-status=unknown])', { state: 'attached' });
    await env.driver.cmd('synthetic', { tokens: 0, sources: 2, answer: 'Kestrels hover [1] and stoop [2].' });
    await ask(page, 'kestrels');
    await turnsEnded(page, 1);
    for (const screen of SCREENS) await walkScreen(page, screen, width, true, `${width} px at size 150`);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});
