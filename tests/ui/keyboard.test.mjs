// The page by keyboard: a Tab walk of every screen at 390 and 1280 pixels
// where every focused control is in view, neither under the sticky header or
// question box nor under anything drawn over it; layers over a narrow window
// cover it whole and leave the page beneath inert; a press-twice button
// disarmed by Escape, by leaving it and by another screen; focus moved to a
// heading or a harmless control, never to a hidden or destructive one; hints
// clear of the control they explain and its neighbours; a guide card on a
// narrow window closing the guide over the screen it opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, waitFor, until, ask, turnsEnded, sentTo, settled, shot, closePage, assertAccessible } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);
const SCREENS = ['chat', 'kb', 'add', 'learning', 'settings'];

let seeding = null;
function seeded() {
  seeding ??= (async () => {
    await env.driver.cmd('seed-docs', { count: 12, prefix: 'Field record' });
    await env.driver.cmd('seed-learning');
  })();
  return seeding;
}

async function ready(page) {
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown', null, { what: 'the status' });
}
// A page of the given window, loaded and past its first status, the
// walkthrough's offer answered unless storage says otherwise.
async function readyPage(viewport, { storage = {}, track = false } = {}) {
  const page = await openPage(env.browser, null, { viewport, track, storage: { 'vemo-tour-v1': 'dismissed', ...storage } });
  await page.goto(env.driver.url);
  await ready(page);
  return page;
}

// Where the focused element is and whether a person sees it: inside the
// window, below the sticky header (unless it is in the header), above the
// question box when it comes before it, and the topmost thing drawn at its
// centre and at the middle of its top and bottom edges.
function focusSeen() {
  const a = document.activeElement;
  if (!a || a === document.body) return { name: 'nothing', ok: false, why: 'focus on the body' };
  const r = a.getClientRects()[0];
  const name = `${a.tagName.toLowerCase()}#${a.id} "${(a.getAttribute('aria-label') || a.textContent || a.value || '').trim().slice(0, 40)}"`;
  if (!r) return { name, ok: false, why: 'not drawn' };
  const why = [];
  const W = window.innerWidth, H = window.innerHeight;
  if (r.top < -0.5 || r.bottom > H + 0.5 || r.left < -0.5 || r.right > W + 0.5) why.push(`outside the window (${Math.round(r.left)},${Math.round(r.top)})–(${Math.round(r.right)},${Math.round(r.bottom)})`);
  const layer = a.closest('#topbar, .skip, #reader, #guide-panel, #tour, #shutdown-panel, .pane.over');
  const head = document.getElementById('topbar').getBoundingClientRect().bottom;
  if (!layer && r.top < head - 0.5) why.push(`under the header (${Math.round(r.top)} < ${Math.round(head)})`);
  const ask = document.getElementById('ask');
  if (!layer && ask.getClientRects().length && !ask.contains(a) && (ask.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_PRECEDING)) {
    const top = ask.getBoundingClientRect().top;
    if (r.bottom > top + 0.5) why.push(`under the question box (${Math.round(r.bottom)} > ${Math.round(top)})`);
  }
  const x = Math.min(W - 1, Math.max(0, (r.left + r.right) / 2));
  for (const y of [(r.top + r.bottom) / 2, r.top + 1.5, r.bottom - 1.5]) {
    if (y < 0 || y >= H) continue;
    const hit = document.elementFromPoint(x, y);
    const ok = hit && (hit === a || a.contains(hit) || (hit.control && hit.control === a) || (hit.closest('label') && hit.closest('label').control === a));
    if (!ok) { why.push(`covered at y ${Math.round(y)} by ${hit ? `${hit.tagName.toLowerCase()}#${hit.id}.${hit.className}` : 'nothing'}`); break; }
  }
  return { name, ok: why.length === 0, why: why.join('; ') };
}

// Presses Tab from the top of the page (its first control, the skip link)
// until focus comes back round (or max presses), checking each stop.
async function tabWalk(page, max = 260) {
  await page.evaluate(() => { window.scrollTo(0, 0); document.querySelector('.skip').focus(); });
  const stops = [];
  let first = null;
  for (let i = 0; i < max; i++) {
    if (i) await page.keyboard.press('Tab');
    // Past the last control focus leaves the page (the body) before it
    // comes round again.
    const key = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return 'body';
      if (!a.__walkId) a.__walkId = String(Math.random());
      return a.__walkId;
    });
    if (key === first || (key === 'body' && first)) break;
    first ??= key;
    stops.push(await page.evaluate(focusSeen));
  }
  return stops;
}

async function workWithAnswers(page) {
  await env.driver.cmd('synthetic', { tokens: 0, sources: 3, answer: 'Kestrels hover [1] and stoop [2].\n\n- nests [3]\n- more [1]\n\nA longer paragraph so that the turn takes room on a phone, with one more citation [2].' });
  for (let i = 1; i <= 3; i++) {
    await ask(page, `kestrels ${i}`);
    await turnsEnded(page, i);
  }
}

test('a Tab walk of every screen at 390 and 1280: each focused control in view and uncovered', { timeout: 300000 }, async () => {
  await seeded();
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    const page = await readyPage(viewport, { track: true });
    await workWithAnswers(page);
    const bad = [];
    let total = 0;
    for (const screen of SCREENS) {
      await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), screen);
      await settled(page);
      const stops = await tabWalk(page);
      total += stops.length;
      assert.ok(stops.length >= 8, `${viewport.width} px, ${screen}: only ${stops.length} Tab stops`);
      for (const s of stops) if (!s.ok) bad.push(`${viewport.width} px, ${screen}: ${s.name}: ${s.why}`);
    }
    assert.deepEqual(bad, [], `${bad.length} of ${total} stops not seen`);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});

test('the answer area keeps at least half the window; the question box grows to about a third', { timeout: 120000 }, async () => {
  const cases = [
    { width: 360, height: 780, size: '150' }, { width: 390, height: 844, size: '150' }, { width: 360, height: 780, size: '100' },
    { width: 768, height: 800, size: '150' }, { width: 1280, height: 800, size: '150' }, { width: 1280, height: 800, size: '100' },
  ];
  for (const c of cases) {
    const what = `${c.width}×${c.height}, size ${c.size}`;
    const page = await readyPage({ width: c.width, height: c.height }, { storage: { 'vemo-ui-scale': c.size } });
    await workWithAnswers(page);
    const measure = () => page.evaluate(() => {
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      const head = document.getElementById('topbar').getBoundingClientRect();
      const box = document.getElementById('ask').getBoundingClientRect();
      const q = document.getElementById('vemo-question').getBoundingClientRect();
      return { rem, head: head.bottom, headH: head.height, boxTop: box.top, boxBottom: box.bottom, q: q.height, h: window.innerHeight };
    });
    const m = await measure();
    // The box is in the window, stuck at its bottom once the conversation is longer.
    assert.ok(m.boxBottom <= m.h + 0.5, `${what}: the question box ends at ${m.boxBottom} of ${m.h}`);
    const answers = m.boxTop - m.head;
    assert.ok(answers >= m.h / 2, `${what}: ${Math.round(answers)} px of ${m.h} left for the answers (${JSON.stringify(m)})`);
    // The header is one row at every size from 768 px, also with a long
    // status line (cut short, its whole text still the button's name).
    if (c.width >= 768) {
      assert.ok(m.headH <= 4 * m.rem, `${what}: the header is ${m.headH} px high`);
      const long = await page.evaluate(() => {
        document.getElementById('status-text').textContent = 'Busy: importing 225 files, now reading the documentation of the third package';
        return { h: document.getElementById('topbar').getBoundingClientRect().height, w: document.documentElement.scrollWidth };
      });
      assert.ok(long.h <= 4 * m.rem && long.w <= c.width, `${what}: with a long status the header is ${JSON.stringify(long)}`);
    }
    await shot(page, `keyboard-question-box-${c.width}-${c.size}`, { fullPage: false });
    // Two lines, growing with what is typed up to about a third.
    const line = await page.$eval('#vemo-question', (t) => parseFloat(getComputedStyle(t).lineHeight));
    await page.fill('#vemo-question', 'one\ntwo\nthree\nfour');
    const four = (await measure()).q;
    assert.ok(four >= 4 * line && four > m.q, `${what}: four lines in ${four} px (two in ${m.q})`);
    await page.fill('#vemo-question', Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n'));
    const long = await measure();
    assert.ok(long.q <= long.h / 3 + 1, `${what}: forty lines in ${long.q} px of ${long.h}`);
    assert.ok(long.boxTop - long.head >= long.h * 0.35, `${what}: ${long.boxTop - long.head} px left with a long question`);
    await page.press('#vemo-question', 'Enter');
    await turnsEnded(page, 4);
    assert.ok(Math.abs((await measure()).q - m.q) < 1, `${what}: the sent question's box is back to two lines`);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});

async function focusStaysIn(page, selector, what) {
  for (const back of [false, true]) {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
      const inside = await page.evaluate((sel) => {
        const a = document.activeElement;
        // Past its last control focus leaves the page (the body, the
        // browser's own controls) and comes back to the layer's first.
        return { inside: !!a && (a === document.body || !!a.closest(sel)), name: `${a.tagName}#${a.id}` };
      }, selector);
      assert.ok(inside.inside, `${what}: Tab ${back ? 'back' : ''} ${i + 1} left the layer for ${inside.name}`);
    }
  }
}
// The layer's box and whether the page beside it is inert.
const coverage = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, w: window.innerWidth, h: window.innerHeight,
    mainInert: !!document.getElementById('main').closest('[inert]'), headerInert: !!document.getElementById('topbar').closest('[inert]') };
}, selector);

test('on a narrow window a layer covers the window and the page beneath is inert; on a wide one the page stays usable', { timeout: 120000 }, async () => {
  await seeded();
  const page = await readyPage({ width: 390, height: 844 });
  const layers = [
    { what: 'the guide', sel: '#guide-panel', open: async () => { await page.click('#menuBtn'); await page.click('#guideBtn'); }, back: 'menuBtn' },
    { what: 'the how-to pane', sel: '#how-pane', open: () => page.click('#howPaneOpen'), back: 'howPaneOpen' },
    { what: 'the reading pane', sel: '#reader', open: async () => {
      await page.click('#menuBtn'); await page.click('#nav-kb');
      await page.click('#kb-rows button.linkish');
    }, back: null },
  ];
  for (const l of layers) {
    await l.open();
    await page.waitForSelector(`${l.sel}:not([hidden])`);
    const c = await coverage(page, l.sel);
    assert.ok(c.left <= 0.5 && c.right >= c.w - 0.5 && c.top <= 0.5 && c.bottom >= c.h - 0.5, `${l.what} covers the window: ${JSON.stringify(c)}`);
    assert.ok(c.mainInert && c.headerInert, `${l.what}: the page beneath is inert ${JSON.stringify(c)}`);
    await focusStaysIn(page, l.sel, l.what);
    await assertAccessible(page, `390 px, ${l.what} open`);
    await shot(page, `keyboard-layer-${l.sel.slice(1)}-390`, { fullPage: false });
    await page.keyboard.press('Escape');
    const after = await page.evaluate(() => ({ id: document.activeElement.id, inert: document.querySelectorAll('[inert]').length }));
    assert.equal(after.inert, 0, `${l.what} closed: nothing inert`);
    if (l.back) assert.equal(after.id, l.back, `${l.what} closed: focus back on its opener`);
    else assert.equal(await page.evaluate(() => document.activeElement.closest('#kb-rows') !== null), true, `${l.what} closed: focus back on the source's title`);
  }
  // Wide: the reading pane and the guide sit beside the work, which stays usable.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('#kb-rows button.linkish');
  await page.waitForSelector('#reader:not([hidden])');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0, '1280 px, reading pane open: nothing inert');
  await page.keyboard.press('Escape');
  await page.click('#guideBtn');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0, '1280 px, guide docked: nothing inert');
  // Narrowed with the guide open: it becomes a layer over the window.
  await page.setViewportSize({ width: 390, height: 844 });
  await waitFor(page, () => !!document.getElementById('main').closest('[inert]'), null, { what: 'the page inert under the guide' });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('Escape, leaving the button or another screen disarms a press-twice button: Enter, Escape, Enter changes nothing', { timeout: 120000 }, async () => {
  await seeded();
  const page = await readyPage({ width: 1280, height: 800 });
  const buttons = [
    { id: 'clearBtn', screen: 'kb', route: ['POST', '/api/docs/clear'] },
    { id: 'restartApp', screen: 'settings', route: ['POST', '/api/restart'] },
    { id: 'eraseZuRecord', screen: null, route: ['DELETE', '/api/zu/record'] },
  ];
  const armed = (id) => page.$eval(`#${id}`, (b) => ({ armed: b.getAttribute('data-armed') === 'true', text: b.textContent, focused: document.activeElement === b }));
  for (const b of buttons) {
    if (b.screen) await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), b.screen);
    else {
      await page.click('#guideBtn');
      await page.evaluate(() => { document.getElementById('zu-record-section').open = true; });
    }
    await page.focus(`#${b.id}`);
    const idle = await armed(b.id);
    await page.keyboard.press('Enter');
    assert.equal((await armed(b.id)).armed, true, `${b.id}: Enter arms it`);
    await page.keyboard.press('Escape');
    assert.deepEqual(await armed(b.id), { ...idle, focused: true }, `${b.id}: Escape disarms it and leaves focus there`);
    await page.keyboard.press('Enter');
    assert.equal((await armed(b.id)).armed, true, `${b.id}: the next Enter only arms it again`);
    // Leaving the button disarms it.
    await page.keyboard.press('Tab');
    assert.equal((await armed(b.id)).armed, false, `${b.id}: Tab away disarms it`);
    await page.focus(`#${b.id}`);
    await page.keyboard.press('Enter');
    if (b.screen) {
      // Another screen disarms it, so that coming back finds it at rest.
      await page.evaluate(() => document.getElementById('nav-chat').click());
      await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), b.screen);
    } else {
      await page.keyboard.press('Escape');
      // A second Escape closes the guide as before.
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#guide-panel'), true, 'the guide closes on the next Escape');
    }
    assert.equal((await armed(b.id)).armed, false, `${b.id}: disarmed`);
    assert.deepEqual(sentTo(page, ...b.route), [], `${b.id}: nothing was sent`);
  }
  // Two presses in a row still act.
  await page.evaluate(() => document.getElementById('nav-kb').click());
  await page.focus('#clearBtn');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await until(() => sentTo(page, 'POST', '/api/docs/clear').length === 1, { what: 'the library cleared on two presses' });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('focus goes to a heading or a harmless control, never to a hidden or destructive one', { timeout: 120000 }, async () => {
  // "No thanks" on the walkthrough's offer, with the Walkthrough button
  // folded into the menu.
  for (const width of [390, 1280]) {
    const page = await openPage(env.browser, null, { viewport: { width, height: 844 } });
    await page.goto(env.driver.url);
    await ready(page);
    await page.waitForSelector('#tourOfferDismiss');
    await page.focus('#tourOfferDismiss');
    await page.keyboard.press('Enter');
    const f = await page.evaluate(() => { const a = document.activeElement; return { id: a.id, drawn: a.getClientRects().length > 0 }; });
    assert.ok(f.drawn && f.id !== '', `${width} px, "No thanks": focus on #${f.id}`);
    assert.equal(f.id, width < 720 ? 'menuBtn' : 'tourBtn');
    await closePage(page);
  }
  // The Settings index: each link moves to its section's heading, so that
  // Enter pressed again does nothing.
  const page = await readyPage({ width: 1280, height: 800 });
  await page.click('#nav-settings');
  const links = await page.$$eval('#settings-index a', (as) => as.map((a) => a.getAttribute('href')));
  assert.ok(links.includes('#settings-resource') && links.includes('#settings-about') && links.includes('#settings-models'));
  for (const href of links) {
    await page.focus(`#settings-index a[href="${href}"]`);
    await page.keyboard.press('Enter');
    const f = await page.evaluate(focusSeen);
    const tag = await page.evaluate(() => `${document.activeElement.tagName}:${document.activeElement.closest('.card')?.id}`);
    assert.equal(tag, `H2:${href.slice(1)}`, `${href}: focus on the section's heading`);
    assert.ok(f.ok, `${href}: the heading in view: ${f.why}`);
    await page.keyboard.press('Enter');
  }
  assert.deepEqual(sentTo(page, 'POST', '/api/restart'), [], 'Enter on the heading restarts nothing');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// The hint's box against the boxes of the controls it must leave clear;
// null while no hint is shown.
function hintClear(ids) {
  const tip = document.getElementById('tooltip');
  if (tip.hidden) return null;
  const t = tip.getBoundingClientRect();
  const over = ids.filter((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return r.width && t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top;
  });
  return { over, inside: t.top >= 0 && t.bottom <= window.innerHeight };
}
// The hint shown after focus (null when none came within the wait: a few
// seconds where a hint may rightly stay away, a generous bound where one
// must come, so that a loaded machine never counts a late hint as none).
async function hintOf(page, ids, what, timeout = 4000) {
  try {
    return await waitFor(page, hintClear, ids, { what, timeout });
  } catch (e) {
    if (/timed out/.test(e.message)) return null;
    throw e;
  }
}

// Focuses a control whose hint must come and gives that hint. A layout that
// moves under a shown hint takes it away (the guide drawing what it loaded,
// an answer settling), and it stays away while focus stays; so where none
// came within a few seconds, focus leaves and comes back, as a person's
// would, until the bound.
async function focusedHint(page, selector, ids, what, timeout = 30000) {
  const until = Date.now() + timeout;
  for (let slice = 3000; ; slice *= 2) {
    await page.evaluate(() => document.activeElement?.blur());
    await page.focus(selector);
    const h = await hintOf(page, ids, what, Math.max(1, Math.min(slice, until - Date.now())));
    if (h || Date.now() >= until) return h;
  }
}

test('a hint never covers the control it explains or its neighbours', { timeout: 120000 }, async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    const page = await readyPage(viewport);
    await workWithAnswers(page);
    const cases = [
      { focus: '#vemo-question', clear: ['vemo-question', 'send', 'stop'], room: true },
      { focus: '#answerLocal', clear: ['answerLocal', 'answerConnected', 'vemo-question'] },
    ];
    for (const c of cases) {
      let h;
      if (c.room) {
        h = await focusedHint(page, c.focus, c.clear, `the hint of ${c.focus}`);
      } else {
        await page.evaluate(() => document.activeElement?.blur());
        await page.focus(c.focus);
        h = await hintOf(page, c.clear, `the hint of ${c.focus}`);
      }
      // Shown where it fits clear of them, or not at all; above the
      // question box there is always room.
      if (c.room) assert.ok(h, `${viewport.width} px, ${c.focus}: the hint is shown`);
      if (h) assert.deepEqual(h.over, [], `${viewport.width} px, ${c.focus}: the hint covers ${h.over}`);
    }
    // Typing and Enter take the hint away at once, and no new one appears
    // over Ask and Stop while focus stays in the box.
    assert.ok(await focusedHint(page, '#vemo-question', [], 'the hint'), `${viewport.width} px: the hint is shown`);
    await page.keyboard.type('kestrels again');
    assert.equal(await page.isHidden('#tooltip'), true, `${viewport.width} px: typing hides the hint`);
    await page.keyboard.press('Enter');
    await turnsEnded(page, 4);
    await page.waitForTimeout(900);
    const after = await page.evaluate(hintClear, ['vemo-question', 'send', 'stop']);
    assert.ok(!after || after.over.length === 0, `${viewport.width} px, after Enter: ${JSON.stringify(after)}`);
    // The guide's question box: its hint leaves "Ask ZU" and the box clear.
    if (viewport.width < 720) await page.click('#menuBtn');
    await page.click('#guideBtn');
    const g = await focusedHint(page, '#zuQuestion', ['zuQuestion', 'zuSend', 'clearGuide'], 'the guide hint');
    assert.ok(g, `${viewport.width} px: the guide's hint is shown`);
    assert.deepEqual(g.over, [], `${viewport.width} px: the guide's hint covers ${g.over}`);
    await page.keyboard.press('Escape');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});

test('a guide card on a narrow window closes the guide and focuses what it opens, in view', { timeout: 120000 }, async () => {
  const page = await openPage(env.browser, null, { viewport: { width: 390, height: 844 }, storage: { 'vemo-tour-v1': 'dismissed' } });
  const card = { kind: 'open', label: 'Find a source', screen: 'kb', screen_label: 'Knowledge base', confirm: 'Open the search.', effect: 'Opens the Knowledge base search.', why: 'You asked where to find a source.' };
  await page.route('**/api/zu/chat', (route) => route.fulfill({
    status: 200, contentType: 'text/event-stream',
    body: `data: ${JSON.stringify({ type: 'final', reply: { answer: 'The Knowledge base lists your sources.', candidates: [card] } })}\n\n`,
  }));
  await page.route('**/api/zu/act', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ applied: true, screen: 'kb', target: '#docSearch', outcome: 'Opened the Knowledge base search.', route: 'Knowledge base' }),
  }));
  await page.goto(env.driver.url);
  await ready(page);
  await page.click('#menuBtn');
  await page.click('#guideBtn');
  await page.fill('#zuQuestion', 'where do I find a source');
  await page.press('#zuQuestion', 'Enter');
  await page.waitForSelector('#zu-conversation [data-role=card] [data-role=confirm]');
  await page.focus('#zu-conversation [data-role=card] [data-role=confirm]');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.activeElement.id === 'docSearch', null, { what: 'the search focused' });
  assert.equal(await page.isHidden('#guide-panel'), true, 'the guide closed');
  assert.equal(await page.isVisible('#screen-kb'), true);
  const f = await page.evaluate(focusSeen);
  assert.ok(f.ok, `the search in view: ${f.why}`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0);
  await closePage(page);
});
