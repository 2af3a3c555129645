// Remembered look: theme, interface size and main colour from local
// storage, applied before the first paint; the main colour moved until it
// reads at 4.5:1, with its notice; contrast of the rendered text, controls
// and main colour in the three themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, contrast, parseRGB, closePage } from './harness.mjs';

const env = driverAndBrowser();

// Records every change of the root element's look (theme, size, colour
// variables) together with whether the body existed yet: a change after the
// body exists would repaint what was already drawn.
function watchRootChanges() {
  // The root element is made by the parser after this runs: look it up at
  // each call.
  const log = [];
  window.__rootChanges = log;
  const watched = /^(data-theme|data-ui-scale|data-colour-adjusted)$/;
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (this === document.documentElement && watched.test(name) && this.getAttribute(name) !== String(value)) {
      log.push({ what: name, value: String(value), body: !!document.body });
    }
    return setAttribute.call(this, name, value);
  };
  const setProperty = CSSStyleDeclaration.prototype.setProperty;
  CSSStyleDeclaration.prototype.setProperty = function (name, value, prio) {
    if (document.documentElement && this === document.documentElement.style && this.getPropertyValue(name) !== String(value)) {
      log.push({ what: name, value: String(value), body: !!document.body });
    }
    return setProperty.call(this, name, value, prio ?? "");
  };
  const removeProperty = CSSStyleDeclaration.prototype.removeProperty;
  CSSStyleDeclaration.prototype.removeProperty = function (name) {
    if (document.documentElement && this === document.documentElement.style && this.getPropertyValue(name) !== '') log.push({ what: name, value: '', body: !!document.body });
    return removeProperty.call(this, name);
  };
}

async function look(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const cs = getComputedStyle(root);
    return {
      theme: root.getAttribute('data-theme'),
      scale: root.getAttribute('data-ui-scale'),
      adjusted: root.getAttribute('data-colour-adjusted'),
      primary: cs.getPropertyValue('--primary').trim(),
      background: getComputedStyle(document.body).backgroundColor,
    };
  });
}

async function openWith(storage, colorScheme = 'light') {
  const page = await openPage(env.browser, null, { storage, colorScheme });
  await page.addInitScript(watchRootChanges);
  await page.goto(env.driver.url);
  await waitFor(page, () => document.getElementById('status-btn')?.getAttribute('data-status') !== 'unknown', null, {
    what: 'the first status refresh',
  });
  return page;
}

test('the stored theme and size are drawn from the first paint', { timeout: 120000 }, async () => {
  const cases = [
    { name: 'nothing stored, light system', storage: {}, want: { theme: 'fern-haze', scale: '100' } },
    { name: 'nothing stored, dark system', storage: {}, scheme: 'dark', want: { theme: 'fern-haze-night', scale: '100' } },
    { name: 'classic', storage: { 'vemo-theme': 'classic' }, want: { theme: 'classic', scale: '100' } },
    { name: 'night at 125', storage: { 'vemo-theme': 'fern-haze-night', 'vemo-ui-scale': '125' }, want: { theme: 'fern-haze-night', scale: '125' } },
    { name: 'garbage theme', storage: { 'vemo-theme': '<neon>' }, scheme: 'dark', want: { theme: 'fern-haze', scale: '100' } },
    { name: 'size 175', storage: { 'vemo-ui-scale': '175' }, want: { theme: 'fern-haze', scale: '100' } },
    { name: 'size 90', storage: { 'vemo-ui-scale': '90' }, want: { theme: 'fern-haze', scale: '90' } },
  ];
  const backgrounds = {};
  for (const c of cases) {
    const page = await openWith(c.storage, c.scheme);
    const got = await look(page);
    assert.equal(got.theme, c.want.theme, c.name);
    assert.equal(got.scale, c.want.scale, c.name);
    // The size really scales the page: the root font follows it.
    const scaleVar = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-scale').trim());
    assert.equal(Number(scaleVar), Number(c.want.scale) / 100, `${c.name}: --ui-scale`);
    // One theme, one look: the same theme always draws the same ground.
    backgrounds[got.theme] ??= got.background;
    assert.equal(got.background, backgrounds[got.theme], `${c.name}: ground of ${got.theme}`);
    const changes = await page.evaluate(() => window.__rootChanges);
    if (c.want.theme !== 'fern-haze') {
      // The markup's own theme is Fern Haze: any other is set by the script.
      assert.ok(changes.some((ch) => ch.what === 'data-theme' && !ch.body), `${c.name}: the theme is set before the body`);
    }
    const late = changes.filter((ch) => ch.body);
    assert.deepEqual(late, [], `${c.name}: the look changed after the body was drawn`);
    await shot(page, `look-${c.name.replace(/[^a-z0-9]+/gi, '-')}`);
    await closePage(page);
  }
  assert.equal(new Set(Object.values(backgrounds)).size, 3, 'the three themes draw three grounds');
});

test('a main colour is used as given when readable and moved until readable otherwise', { timeout: 120000 }, async () => {
  const cases = [
    { name: 'readable blue on Fern Haze', theme: 'fern-haze', colour: '#1d4f91', adjusted: false },
    { name: 'yellow on Fern Haze', theme: 'fern-haze', colour: '#ffee00', adjusted: true },
    { name: 'pale pink on Classic', theme: 'classic', colour: '#ffc0cb', adjusted: true },
    { name: 'dark navy at night', theme: 'fern-haze-night', colour: '#101840', adjusted: true },
  ];
  for (const c of cases) {
    const page = await openWith({ 'vemo-theme': c.theme, 'vemo-theme-colour': JSON.stringify({ [c.theme]: c.colour }) });
    const got = await look(page);
    assert.equal(got.adjusted, String(c.adjusted), c.name);
    const primary = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--primary)';
      document.body.appendChild(probe);
      const v = getComputedStyle(probe).color;
      probe.remove();
      return v;
    });
    const hex = '#' + [parseRGB(primary).r, parseRGB(primary).g, parseRGB(primary).b].map((v) => v.toString(16).padStart(2, '0')).join('');
    if (c.adjusted) assert.notEqual(hex, c.colour, `${c.name}: moved`);
    else assert.equal(hex, c.colour, `${c.name}: kept`);
    // The primary and its steps against every ground and the button text.
    const pairs = await page.evaluate(() => {
      const root = document.documentElement;
      const resolve = (v) => {
        const probe = document.createElement('span');
        probe.style.color = `var(${v})`;
        document.body.appendChild(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      };
      const fg = ['--primary', '--primary-hover', '--primary-focus'];
      const grounds = ['--bg', '--surface', '--surface-2', '--on-primary'];
      const out = [];
      for (const f of fg) for (const g of grounds) out.push([f, g, resolve(f), resolve(g)]);
      return out;
    });
    for (const [f, g, a, b] of pairs) {
      assert.ok(contrast(a, b) >= 4.5, `${c.name}: ${f} ${a} on ${g} ${b} is ${contrast(a, b).toFixed(2)}:1`);
    }
    // The settings card says whether the colour was adjusted.
    await page.click('#nav-settings');
    const notice = await page.$eval('#colour-notice', (n) => (n.hidden ? '' : n.textContent));
    if (c.adjusted) assert.match(notice, /adjusted for readability/, c.name);
    else assert.equal(notice, '', c.name);
    const late = (await page.evaluate(() => window.__rootChanges)).filter((ch) => ch.body && /^--primary|^--soft/.test(ch.what));
    assert.deepEqual(late, [], `${c.name}: the colour changed after the body was drawn`);
    await shot(page, `colour-${c.name.replace(/[^a-z0-9]+/gi, '-')}`);
    await closePage(page);
  }
});

test('choosing a colour in Settings saves it for the theme; reset removes it', { timeout: 60000 }, async () => {
  const page = await openWith({ 'vemo-theme': 'classic' });
  await page.click('#nav-settings');
  await page.$eval('#themeColour', (i) => {
    i.value = '#ffee00';
    i.dispatchEvent(new Event('change', { bubbles: true }));
  });
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('vemo-theme-colour')));
  assert.deepEqual(saved, { classic: '#ffee00' });
  assert.equal(await page.$eval('#colour-notice', (n) => n.hidden), false);
  await page.click('#resetThemeColour');
  assert.equal(await page.evaluate(() => localStorage.getItem('vemo-theme-colour')), null);
  assert.equal(await page.$eval('#colour-notice', (n) => n.hidden), true);
  assert.equal((await look(page)).adjusted, 'false');
  await closePage(page);
});

// Every element with text of its own, and every enabled control: its text
// colour against the first opaque ground behind it.
function renderedPairs() {
  const out = [];
  const ground = (e) => {
    for (let n = e; n; n = n.parentElement) {
      const bg = getComputedStyle(n).backgroundColor;
      const m = bg.match(/rgba?\(([^)]+)\)/);
      if (m) {
        const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
        if (parts.length < 4 || parts[3] > 0.5) return bg;
      }
    }
    return getComputedStyle(document.documentElement).backgroundColor;
  };
  const visible = (e) => e.getClientRects().length > 0 && !e.closest('[hidden]') && getComputedStyle(e).visibility !== 'hidden';
  for (const e of document.querySelectorAll('body *')) {
    if (!visible(e) || e.closest('[aria-hidden=true]')) continue;
    if (e.disabled || e.closest('[disabled]')) continue;
    const ownText = Array.from(e.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
    const control = /^(BUTTON|INPUT|SELECT|TEXTAREA)$/.test(e.tagName) && e.type !== 'color' && e.type !== 'checkbox';
    if (!ownText && !control) continue;
    out.push({ what: e.id || `${e.tagName.toLowerCase()}.${e.className}`, fg: getComputedStyle(e).color, bg: ground(e) });
  }
  return out;
}

test('text and controls reach 4.5:1 in the three themes and with an adjusted colour', { timeout: 180000 }, async () => {
  const looks = [
    { name: 'classic', storage: { 'vemo-theme': 'classic' } },
    { name: 'fern-haze', storage: { 'vemo-theme': 'fern-haze' } },
    { name: 'fern-haze-night', storage: { 'vemo-theme': 'fern-haze-night' } },
    { name: 'fern-haze with yellow', storage: { 'vemo-theme': 'fern-haze', 'vemo-theme-colour': '{"fern-haze":"#ffee00"}' } },
    { name: 'night with navy', storage: { 'vemo-theme': 'fern-haze-night', 'vemo-theme-colour': '{"fern-haze-night":"#101840"}' } },
  ];
  const report = [];
  await env.driver.cmd('seed-learning');
  for (const l of looks) {
    const page = await openWith(l.storage);
    const failures = [];
    let checked = 0;
    for (const screen of ['chat', 'kb', 'add', 'learning', 'settings']) {
      await page.click(`#nav-${screen}`);
      if (screen === 'kb') {
        await waitFor(page, () => document.querySelectorAll('#kb-rows tr[data-doc-id]').length > 0, null, { what: 'the library rows' });
        await page.check('#kb-rows input[data-doc-id]');
        await page.click('#bulkRemove');
      }
      if (screen === 'add') await page.click('#obsidianImport');
      if (screen === 'learning') {
        // Every review state, a stale note's reason, an armed decline and a pressed choice.
        await waitFor(page, () => document.querySelectorAll('#pattern-list [data-status=stale]').length > 0 &&
          document.querySelectorAll('#proposal-list [data-action=decline]').length > 0, null, { what: 'the Teach screen' });
        await page.click('#proposal-list [data-action=decline]');
      }
      if (screen === 'settings') {
        await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0, null, { what: 'the settings form' });
      }
      for (const p of await page.evaluate(renderedPairs)) {
        checked++;
        const ratio = contrast(p.fg, p.bg);
        if (ratio < 4.5) failures.push(`${screen} ${p.what}: ${p.fg} on ${p.bg} = ${ratio.toFixed(2)}:1`);
      }
    }
    report.push(`${l.name}: ${checked} text and control colours checked`);
    assert.deepEqual(failures, [], `${l.name}: below 4.5:1`);
    await closePage(page);
  }
  console.log(report.join('\n'));
});
