// The shell: the five screens, one shown at a time; a keyboard walk through
// Work and Settings (every control reached, with a visible focus, and
// usable); Escape closes the panels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, until, sentTo, closePage } from './harness.mjs';

const env = driverAndBrowser();

const SCREENS = [
  ['chat', 'Work'],
  ['kb', 'Knowledge base'],
  ['add', 'Add sources'],
  ['learning', 'Teach VE MO'],
  ['settings', 'Settings'],
];

async function shownScreens(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('[data-screen-panel]'))
      .filter((s) => !s.hidden && s.getClientRects().length > 0)
      .map((s) => s.getAttribute('data-screen-panel')),
  );
}

test('each navigation button shows its screen and only that one', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await waitFor(page, () => document.getElementById('status-btn')?.getAttribute('data-status') === 'ready', null, {
    what: 'the first status refresh',
  });
  assert.deepEqual(await shownScreens(page), ['chat'], 'the page opens on Work');
  // Back and forth, so that leaving a screen is checked too.
  for (const [id, label] of [...SCREENS.slice(1), SCREENS[0]]) {
    await page.getByRole('button', { name: label, exact: true }).click();
    assert.deepEqual(await shownScreens(page), [id], label);
    const current = await page.$$eval('#nav [aria-current=page]', (els) => els.map((e) => e.getAttribute('data-screen')));
    assert.deepEqual(current, [id], `${label} is marked as the current screen`);
    const heading = await page.$eval(`#screen-${id} h1`, (h) => h.textContent);
    assert.equal(heading, label);
    await shot(page, `screen-${id}`);
  }
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Every control a person can use in the visible page (enabled, rendered,
// not inside a hidden panel), each tagged with a number for the walk.
function visibleControls() {
  const sel = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
  const controls = Array.from(document.querySelectorAll(sel))
    .filter((e) => !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')
    .filter((e) => !e.closest('[hidden]'));
  return controls.map((e, i) => {
    e.dataset.walk = String(i);
    return `${i} ${e.id || e.tagName.toLowerCase() + ':' + (e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 40)}`;
  });
}

// How an element's focus would be drawn: its outline and ring.
function focusLook(e) {
  const cs = getComputedStyle(e);
  const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0 ? `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}` : '';
  const ring = cs.boxShadow && cs.boxShadow !== 'none' ? cs.boxShadow : '';
  return `${outline}|${ring}`;
}

// Tabs through the whole page once (until focus comes back to the first
// element reached), recording each focused control with how its focus is
// drawn; then compares that with the same control unfocused: a visible
// focus is an outline or ring that the unfocused control lacks.
async function tabWalk(page, controls, limit = 250) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.scrollTo(0, 0);
  });
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const f = await page.evaluate(`(() => {
      const e = document.activeElement;
      if (!e || e === document.body || e.dataset.walk === undefined) return null;
      return { walk: e.dataset.walk, look: (${focusLook.toString()})(e) };
    })()`);
    if (!f) continue;
    if (seen.length && f.walk === seen[0].walk) break;
    seen.push(f);
  }
  await page.evaluate(() => document.activeElement?.blur());
  for (const s of seen) {
    s.name = controls[Number(s.walk)];
    const plain = await page.evaluate(`(${focusLook.toString()})(document.querySelector('[data-walk="${s.walk}"]'))`);
    s.visible = s.look !== '|' && s.look !== plain;
  }
  return seen;
}

for (const [id, label] of [SCREENS[0], SCREENS[4]]) {
  test(`a keyboard walk reaches every control of ${label} with a visible focus`, { timeout: 120000 }, async () => {
    const page = await openPage(env.browser, env.driver.url);
    await page.getByRole('button', { name: label, exact: true }).click();
    if (id === 'settings') {
      await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0, null, {
        what: 'the settings form',
      });
      await waitFor(page, () => document.querySelectorAll('#models-list tr').length > 0, null, { what: 'the models' });
    }
    const controls = await page.evaluate(visibleControls);
    const walk = await tabWalk(page, controls);
    const reached = new Set(walk.map((w) => w.name));
    if (process.env.VEMO_UI_DEBUG) console.log(id, controls.length, walk.length, walk.map((w) => w.name).join(" "));
    const missing = controls.filter((c) => !reached.has(c));
    assert.deepEqual(missing, [], `controls the Tab key never reaches on ${label}`);
    const unmarked = walk.filter((w) => !w.visible).map((w) => w.name);
    assert.deepEqual(unmarked, [], `controls focused without a visible focus on ${label}`);
    await page.keyboard.press('Shift+Tab');
    await shot(page, `keyboard-${id}`);
    await closePage(page);
  });
}

test('the keyboard alone asks a question and changes a setting', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await page.focus('#vemo-question');
  await page.keyboard.type('Where does the Vardar river flow?');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.querySelector('#conversation article.turn')?.getAttribute('data-state') === 'done', null, {
    what: 'the answer',
  });
  assert.equal(sentTo(page, 'POST', '/api/chat').length, 1);

  await page.focus('#nav-settings');
  await page.keyboard.press('Enter');
  await page.focus('#themeChoice');
  const before = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  await page.keyboard.press('ArrowDown');
  const afterTheme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  assert.notEqual(afterTheme, before, 'the theme follows the select changed by the keyboard');
  await closePage(page);
});

test('Escape closes the open panel and gives the focus back', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  const panels = [
    { opener: '#guideBtn', panel: '#guide-panel' },
    { opener: '#shutdownHeader', panel: '#shutdown-panel' },
  ];
  for (const { opener, panel } of panels) {
    await page.focus(opener);
    await page.keyboard.press('Enter');
    await waitFor(page, (p) => !document.querySelector(p).hidden, panel, { what: `${panel} to open` });
    await shot(page, `panel-${panel.slice(1)}`);
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval(panel, (p) => p.hidden), true, `${panel} closes with Escape`);
    assert.equal(await page.evaluate(() => '#' + document.activeElement.id), opener, `focus returns to ${opener}`);
  }
  // Closing the turn-off panel must not have turned anything off.
  assert.equal(sentTo(page, 'POST', '/api/shutdown').length, 0);

  // With the menu laid out as "none", the screens open from a button, as a
  // panel that Escape closes too; the layout is remembered.
  for (let i = 0; i < 4 && (await page.getAttribute('html', 'data-nav')) !== 'none'; i++) await page.click('#nav-layout-btn');
  assert.equal(await page.getAttribute('html', 'data-nav'), 'none');
  assert.equal(await page.evaluate(() => localStorage.getItem('vemo-nav')), 'none');
  assert.equal(await page.isVisible('#nav-settings'), false, 'no menu until it is opened');
  await page.focus('#menuBtn');
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#nav-settings'), true);
  await shot(page, 'panel-nav-menu');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#nav-settings'), false, 'the menu closes with Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menuBtn');
  await closePage(page);
});

test('a request the server does not answer within 8 s is reported as a failure', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null, { clock: true });
  await page.goto(env.driver.url);
  await page.click('#nav-settings');
  await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0, null, { what: 'the settings form' });
  // The settings save reaches a server that never answers.
  await page.route('**/api/settings', (route) => (route.request().method() === 'PUT' ? undefined : route.continue()));
  await page.click('#saveSet');
  await until(() => sentTo(page, 'PUT', '/api/settings').length === 1, { what: 'the save request' });
  await page.clock.runFor(7900);
  assert.equal(await page.textContent('#settings-result'), '');
  await page.clock.runFor(200);
  await waitFor(page, () => document.getElementById('settings-result').textContent !== '', null, { what: 'the failure' });
  assert.equal(await page.textContent('#settings-result'), 'VE MO did not answer within 8 seconds.');
  assert.equal(await page.$eval('#saveSet', (b) => b.disabled), false, 'the form can be sent again');
  await closePage(page);
});

test('a hint shows 700 ms after the pointer arrives and hides 110 ms after it leaves; the switch turns hints off', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null, { clock: true });
  await page.goto(env.driver.url);
  const tipShown = () => page.$eval('#tooltip', (t) => !t.hidden);
  await page.hover('#shutdownHeader');
  await page.clock.runFor(690);
  assert.equal(await tipShown(), false);
  await page.clock.runFor(20);
  assert.equal(await tipShown(), true);
  assert.equal(await page.textContent('#tooltip'), await page.getAttribute('#shutdownHeader', 'data-tip'));
  await shot(page, 'tooltip');
  await page.mouse.move(640, 700);
  await page.clock.runFor(100);
  assert.equal(await tipShown(), true, 'still shown 100 ms after leaving');
  await page.clock.runFor(20);
  assert.equal(await tipShown(), false);

  await page.click('#tooltipBtn');
  assert.equal(await page.getAttribute('#tooltipBtn', 'aria-pressed'), 'false');
  assert.equal(await page.evaluate(() => localStorage.getItem('vemo-tooltips-v1')), 'off');
  await page.hover('#shutdownHeader');
  await page.clock.runFor(2000);
  assert.equal(await tipShown(), false, 'no hints once switched off');
  await closePage(page);
});
