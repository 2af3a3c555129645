// The walkthrough: offered once (the answer kept in this browser), opened
// from Walkthrough at the top on every screen, each step of the screen's
// table in the order of the capability list with its control (or what
// stands for it) in the window, at 390 and 1280 pixels; Escape ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { driverAndBrowser, openPage, shot, waitFor, assertAccessible, closePage } from './harness.mjs';

const env = driverAndBrowser();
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

test('every step of every screen in order, its control in view, at 390 and 1280 pixels; Escape ends it', { timeout: 240000 }, async () => {
  assert.equal(Object.values(STEPS).flat().length, 30);
  for (const width of [390, 1280]) {
    const page = await openPage(env.browser, null, { viewport: { width, height: width === 390 ? 844 : 800 }, storage: { 'vemo-tour-v1': 'dismissed' } });
    await page.goto(env.driver.url);
    for (const screen of SCREENS) {
      await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), screen);
      // On a narrow window the header's buttons are in its menu.
      if (width === 390) await page.click('#menuBtn');
      await page.click('#tourBtn');
      await page.waitForSelector('#tour:not([hidden])');
      for (const [i, step] of STEPS[screen].entries()) {
        const got = await page.evaluate(() => {
          const t = document.querySelector('.tour-target');
          const r = t.getBoundingClientRect();
          const card = document.getElementById('tour').getBoundingClientRect();
          return {
            title: document.getElementById('tour-title').textContent, text: document.getElementById('tour-text').textContent,
            count: document.getElementById('tour-count').textContent, focus: document.activeElement.id,
            inView: r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth,
            // The card never covers the control's middle.
            covered: (() => { const y = Math.max(0, Math.min(innerHeight - 1, r.top + Math.min(r.height, innerHeight) / 2)); return y >= card.top && y <= card.bottom && r.left < card.right && r.right > card.left; })(),
            screen: document.documentElement.getAttribute('data-screen'),
          };
        });
        const what = `${width} px, ${screen}, step ${i + 1} "${step.name}"`;
        assert.equal(got.title, step.name, what);
        assert.equal(got.text, step.does, what);
        assert.equal(got.count, `Step ${i + 1} of ${STEPS[screen].length}`, what);
        assert.equal(got.focus, 'tour-title', what);
        assert.ok(got.inView, `${what}: its control is in the window`);
        assert.ok(!got.covered, `${what}: the card covers its control`);
        assert.equal(got.screen, screen, `${what}: the walkthrough stays on its screen`);
        if (i === 0 && screen === 'chat') await assertAccessible(page, `${what}: the walkthrough open`);
        if (i === 0) await shot(page, `walkthrough-${screen}-${width}`, { fullPage: false });
        // By keyboard: Next, then Enter.
        await page.focus('#tourNext');
        await page.keyboard.press('Enter');
      }
      assert.equal(await page.isHidden('#tour'), true, `${width} px, ${screen}: Done ends the walkthrough`);
      assert.equal(await page.$('.tour-target'), null);
    }
    // Escape ends it midway and gives focus back.
    await page.evaluate(() => document.getElementById('nav-add').click());
    if (width === 390) {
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
    assert.equal(await page.evaluate(() => document.activeElement.id), width === 390 ? 'menuBtn' : 'tourBtn');
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});
