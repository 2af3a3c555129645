// The page at every window width from 360 pixels, at each interface size
// and in each theme: no sideways scrolling on any screen, the header on one
// row with every control inside the window or in its menu, the screens
// reachable through the menu on a narrow window, the work column kept at its
// reading width where the window allows (side panes and the guide give way
// first, the panes to a button that opens them over the work); stacked table
// rows naming their columns; the question box in view after ten turns, a
// queued question listed and taken back, and a person who scrolled up left
// where they are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, sentTo, ask, turnsEnded, closePage } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);
const WIDTHS = [360, 390, 768, 1024, 1280];
const SIZES = ['90', '100', '150'];
const THEMES = ['fern-haze', 'fern-haze-night', 'classic'];
const SCREENS = ['chat', 'kb', 'add', 'learning', 'settings'];

// What the window shows of the current screen.
function measureLayout() {
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
  const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
  const header = [...document.querySelectorAll('#topbar button')].filter(shown)
    .map((b) => { const r = b.getBoundingClientRect(); return { id: b.id, left: r.left, right: r.right, bottom: r.bottom }; });
  return {
    width: window.innerWidth,
    height: window.innerHeight,
    scrollWidth: document.documentElement.scrollWidth,
    main: document.getElementById('main').getBoundingClientRect().width,
    topbar: document.getElementById('topbar').getBoundingClientRect().height,
    rem,
    header,
    menu: shown(document.getElementById('menuBtn')),
    navFolded: !shown(document.getElementById('nav')),
    actionsFolded: !shown(document.getElementById('header-actions')),
  };
}

// Changes the interface size and the theme through the page's own Settings
// controls, as a person does, without loading the page again.
async function look(page, size, theme) {
  await page.evaluate(([size, theme]) => {
    for (const [id, v] of [['uiScaleChoice', size], ['themeChoice', theme]]) {
      const s = document.getElementById(id);
      s.value = v;
      s.dispatchEvent(new Event('change'));
    }
  }, [size, theme]);
}

const HEADER_ACTIONS = ['guideBtn', 'nav-layout-btn', 'tourBtn', 'tooltipBtn', 'shutdownHeader'];

test('every width, size and theme: no sideways scrolling, the header on one row and reachable, the work column kept', { timeout: 420000 }, async () => {
  for (const width of WIDTHS) {
    const page = await openPage(env.browser, null, { viewport: { width, height: 844 } });
    await page.goto(env.driver.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown', null, { what: 'the status' });
    for (const size of SIZES) {
      for (const theme of THEMES) {
        const what = `${width} px, size ${size}, ${theme}`;
        await look(page, size, theme);
        for (const screen of SCREENS) {
          await page.evaluate((s) => document.getElementById(`nav-${s}`).click(), screen);
          const m = await page.evaluate(measureLayout);
          assert.ok(m.scrollWidth <= m.width, `${what}, ${screen}: the page is ${m.scrollWidth} px wide`);
          for (const b of m.header) assert.ok(b.left >= 0 && b.right <= m.width + 0.5, `${what}: #${b.id} at ${b.left}–${b.right}`);
          // About 35rem of reading width, or all the window leaves.
          assert.ok(m.main >= Math.min(35 * m.rem, m.width - 3 * m.rem) - 1, `${what}, ${screen}: the work column is ${m.main} px`);
        }
        const m = await page.evaluate(measureLayout);
        // One row of header (two would be over 5rem), and the menu button
        // exactly when something is folded behind it.
        assert.ok(m.topbar <= 4 * m.rem, `${what}: the header is ${m.topbar} px high`);
        assert.equal(m.menu, m.navFolded || m.actionsFolded, `${what}: the menu button (${JSON.stringify(m)})`);
        assert.equal(m.navFolded, width < 720, `${what}: the screens folded`);
        if (theme === 'fern-haze') await shot(page, `layout-${width}-${size}`, { fullPage: false });
        if (theme !== 'fern-haze') continue;
        // Every header button reachable: shown in the window, or in the
        // opened menu, which Escape closes again.
        if (m.menu) {
          await page.click('#menuBtn');
          const open = await page.evaluate(measureLayout);
          for (const id of HEADER_ACTIONS) {
            const b = open.header.find((x) => x.id === id);
            assert.ok(b && b.left >= 0 && b.right <= open.width + 0.5 && b.bottom <= open.height, `${what}, menu open: #${id} ${JSON.stringify(b)}`);
          }
          if (m.navFolded) {
            await page.click('#nav-kb');
            assert.equal(await page.isVisible('#screen-kb'), true);
            assert.equal(await page.getAttribute('#menuBtn', 'aria-expanded'), 'false', 'a screen chosen closes the menu');
          } else {
            await page.keyboard.press('Escape');
          }
        } else {
          for (const id of HEADER_ACTIONS) assert.ok(m.header.some((x) => x.id === id), `${what}: #${id} in the header`);
        }
        // The how-to pane is beside the work or behind its button, which
        // opens it over the work inside the window.
        await page.evaluate(() => document.getElementById('nav-chat').click());
        const pane = await page.evaluate(() => ({
          inPlace: getComputedStyle(document.getElementById('how-pane')).display !== 'none',
          opener: !document.getElementById('howPaneOpen').hidden && document.getElementById('howPaneOpen').getClientRects().length > 0,
        }));
        assert.ok(pane.inPlace !== pane.opener, `${what}: the how-to pane ${JSON.stringify(pane)}`);
        if (pane.opener) {
          await page.click('#howPaneOpen');
          const r = await page.$eval('#how-pane', (p) => { const b = p.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, position: getComputedStyle(p).position }; });
          assert.ok(r.position === 'fixed' && r.left >= 0 && r.right <= width + 0.5, `${what}: the pane over the work ${JSON.stringify(r)}`);
          if (size === '100') await shot(page, `layout-pane-over-${width}`, { fullPage: false });
          await page.keyboard.press('Escape');
          assert.equal(await page.evaluate(() => document.activeElement.id), 'howPaneOpen', 'Escape closes the pane and returns to its button');
          assert.equal(await page.$eval('#how-pane', (p) => getComputedStyle(p).display), 'none');
        }
        // The guide opened: docked only where the work column keeps its width.
        if (m.actionsFolded) await page.click('#menuBtn');
        await page.click('#guideBtn');
        const g = await page.evaluate(measureLayout);
        assert.ok(g.scrollWidth <= g.width, `${what}, guide open: the page is ${g.scrollWidth} px wide`);
        assert.ok(g.main >= Math.min(35 * g.rem, g.width - 3 * g.rem) - 1, `${what}, guide open: the work column is ${g.main} px`);
        await page.keyboard.press('Escape');
        assert.equal(await page.isHidden('#guide-panel'), true);
      }
    }
    assert.deepEqual(page.problems, [], `${width} px`);
    await closePage(page);
  }
});

test('a narrow window stacks the tables, each cell named by its column', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null, { viewport: { width: 390, height: 844 } });
  await page.goto(env.driver.url);
  await page.evaluate(() => document.getElementById('nav-kb').click());
  await waitFor(page, () => document.querySelectorAll('#kb-rows tr td[data-label]').length > 0, null, { what: 'the library rows' });
  const cells = await page.$$eval('#kb-rows tr:first-child td', (tds) => tds.map((td) => ({
    label: getComputedStyle(td, '::before').content, display: getComputedStyle(td).display,
  })));
  // Every drawn cell is a stacked block led by its column's name; an empty
  // cell is left out.
  const columns = ['Selected', 'Title', 'Kind', 'Collection', 'Perspective', 'Tags', 'Passages', 'Added'];
  assert.equal(cells.length, columns.length);
  cells.forEach((c, i) => {
    if (c.display === 'none') return;
    assert.equal(c.display, 'block', `${columns[i]} stacked`);
    assert.equal(c.label, `"${columns[i]}: "`);
  });
  assert.ok(cells.filter((c) => c.display === 'block').length >= 5, JSON.stringify(cells));
  // A wide window keeps a table with its heading row and no labels drawn.
  await page.setViewportSize({ width: 1280, height: 844 });
  assert.equal(await page.$eval('#kb-rows td[data-label="Title"]', (td) => getComputedStyle(td, '::before').content), 'none');
  assert.equal(await page.$eval('#kb-rows td', (td) => getComputedStyle(td).display), 'table-cell');
  await closePage(page);
});

// Settings with the local AI's models listed, at the largest text size on a
// phone: the page and every cell of the models table, its column heads
// included, inside the window.
test('Settings at text size 150 with the models listed fits a phone', { timeout: 120000 }, async () => {
  for (const width of [360, 390]) {
    const page = await openPage(env.browser, null, { viewport: { width, height: 844 } });
    await page.goto(env.driver.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown', null, { what: 'the status' });
    await look(page, '150', 'fern-haze');
    await page.evaluate(() => document.getElementById('nav-settings').click());
    await waitFor(page, () => document.querySelectorAll('#models-list tr').length >= 2, null, { what: 'the models listed' });
    const m = await page.evaluate(() => ({
      width: window.innerWidth,
      scrollWidth: document.documentElement.scrollWidth,
      cells: [...document.querySelectorAll('#models-table th, #models-table td')]
        .filter((n) => n.getClientRects().length > 0)
        .map((n) => ({ text: n.textContent.trim().slice(0, 20), right: Math.round(n.getBoundingClientRect().right) })),
    }));
    assert.ok(m.scrollWidth <= m.width, `${width} px at size 150: Settings is ${m.scrollWidth} px wide`);
    const outside = m.cells.filter((c) => c.right > m.width);
    assert.deepEqual(outside, [], `${width} px at size 150: cells past the window`);
    await closePage(page);
  }
});

test('the question box stays in view after ten turns; a queued question is listed and taken back', { timeout: 120000 }, async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    const page = await openPage(env.browser, env.driver.url, { viewport });
    await env.driver.cmd('synthetic', { tokens: 0, answer: 'A paragraph of an answer.\n\nAnd a second one, so that turns take room.\n\n- one\n- two\n- three' });
    for (let i = 1; i <= 10; i++) {
      await ask(page, `turn ${i}`);
      await turnsEnded(page, i);
    }
    const box = await page.evaluate(() => {
      const r = document.getElementById('vemo-question').getBoundingClientRect();
      const last = [...document.querySelectorAll('#conversation .turn')].at(-1).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, h: window.innerHeight, lastTop: last.top };
    });
    assert.ok(box.top >= 0 && box.bottom <= box.h, `${viewport.width} px: the question box at ${box.top}–${box.bottom} of ${box.h}`);
    assert.ok(box.lastTop < box.h, `${viewport.width} px: the last turn came into view (${JSON.stringify(box)})`);
    await shot(page, `layout-ten-turns-${viewport.width}`, { fullPage: false });

    // A held answer, then two more questions: the second is taken back and never sent.
    // The answer ends only when released, so a busy machine cannot end it
    // (and send the queue) while the test still reads the queue.
    await env.driver.cmd('synthetic', { tokens: 6, bytes: 10, hold: true });
    await ask(page, 'slow one');
    await ask(page, 'queued kept');
    await ask(page, 'queued taken back');
    await page.waitForSelector('#queue-list li:nth-child(2)');
    const current = await page.evaluate(() => {
      const r = [...document.querySelectorAll('#conversation .turn')].at(-1).getBoundingClientRect();
      return { top: r.top, box: document.getElementById('ask').getBoundingClientRect().top };
    });
    assert.ok(current.top >= 0 && current.top < current.box, `${viewport.width} px: the current question in view (${JSON.stringify(current)})`);
    assert.deepEqual(await page.$$eval('#queue-list .queued-text', (l) => l.map((x) => x.textContent)), ['queued kept', 'queued taken back']);
    await shot(page, `layout-queue-${viewport.width}`, { fullPage: false });
    await page.click('#queue-list li:nth-child(2) [data-action=take-back]');
    assert.deepEqual(await page.$$eval('#queue-list .queued-text', (l) => l.map((x) => x.textContent)), ['queued kept']);
    assert.equal(await page.inputValue('#vemo-question'), 'queued taken back', 'the question goes back to the box');
    // Scrolled up to read: the queued question, sent once the slow answer
    // ends, leaves the page where the person put it.
    // Where the page was is read before the wheel turns: on a busy machine
    // the scroll has already happened when the wheel call returns.
    const before = await page.evaluate(() => window.scrollY);
    await page.mouse.move(viewport.width / 2, 200);
    await page.mouse.wheel(0, -400);
    await waitFor(page, (w) => window.scrollY < w, before, { what: 'scrolled up' });
    const readingAt = await page.evaluate(() => window.scrollY);
    // The queued question's own answer need not be held.
    await env.driver.cmd('synthetic', { tokens: 0, answer: 'A short answer.' });
    await env.driver.cmd('release');
    await turnsEnded(page, 12, 60000);
    assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - readingAt) < 4, 'the page stays where the person scrolled');
    const asked = sentTo(page, 'POST', '/api/chat').map((r) => JSON.parse(r.body).message);
    assert.deepEqual(asked.slice(-2), ['slow one', 'queued kept']);
    assert.equal(await page.isHidden('#queue-list'), true);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});
