// The status refresh every 8 s (under Playwright's clock): the first-run bar
// as the launcher's record steps through its states, the notice that Ollama
// is not answering (never while the setup is preparing), the status
// marked unavailable after a failed poll and back after the next one; and
// the timers beside it, each due at its time and not before: the jobs list
// every 2.5 s while Add sources shows, the backup status with a refresh at
// most once a minute. The search index the launcher watches: its end and
// its start again read at once on the server's event, with the clock held.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, withDriver, openPage, shot, waitFor, until, sentTo, runClock, settled, fetchTimes, closePage } from './harness.mjs';
import { ask, turns, turnsEnded, localModel, assertAccessible } from './harness.mjs';

const CITED = 'The Vardar river flows south through Skopje and Veles to the Aegean Sea near Thessaloniki [1].';

const env = driverAndBrowser();

function bar(page) {
  return page.evaluate(() => {
    const b = document.getElementById('first-run');
    return {
      state: b.getAttribute('data-state'),
      hidden: b.hidden,
      title: document.getElementById('first-run-title').textContent,
      detail: document.getElementById('first-run-detail').textContent,
      percent: document.getElementById('first-run-track').getAttribute('data-percent'),
      fill: document.getElementById('first-run-fill').style.width,
      trackHidden: document.getElementById('first-run-track').hidden,
      ollamaNotice: !document.getElementById('ollama-notice').hidden,
      status: document.getElementById('status-btn').getAttribute('data-status'),
    };
  });
}

// Lets 8 s pass on the page's clock and waits until the refresh it starts
// has been drawn: the page reads the jobs right after drawing the status.
async function nextRefresh(page) {
  const before = sentTo(page, 'GET', '/api/status').length;
  const drawn = page.waitForEvent('request', (r) => new URL(r.url()).pathname === '/api/jobs');
  await page.clock.runFor(8000);
  await drawn;
  assert.equal(sentTo(page, 'GET', '/api/status').length, before + 1, 'one status request per 8 s');
}

test('the first-run bar follows the setup record', { timeout: 120000 }, async () => {
  const page = await openPage(env.browser, null, { clock: true });
  await page.goto(env.driver.url);
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
  assert.equal((await bar(page)).hidden, true, 'no bar before the setup says anything');

  // Each step: the record's change, then what the bar shows at the next refresh.
  const steps = [
    {
      name: 'preparing, nothing to count yet',
      cmds: [['first-run', { op: 'phase', phase: 'Starting the local AI', detail: 'Waiting for Ollama to answer.' }]],
      want: { state: 'preparing', title: 'Starting the local AI', detail: /Waiting for Ollama to answer\./, percent: '8' },
    },
    {
      name: 'preparing while Ollama does not answer: no notice',
      cmds: [['ollama-down', true]],
      want: { state: 'preparing', percent: '8', ollamaNotice: false },
    },
    {
      name: 'two downloads, the first running',
      cmds: [['ollama-down', false], ['first-run', { op: 'models', names: ['bge-m3', 'qwen2.5:3b'] }], ['first-run', { op: 'start', name: 'bge-m3' }]],
      want: { state: 'preparing', detail: /bge-m3/, percent: '0' },
    },
    {
      name: 'one of two done',
      cmds: [['first-run', { op: 'done' }], ['first-run', { op: 'start', name: 'qwen2.5:3b' }]],
      want: { state: 'preparing', detail: /qwen2\.5:3b/, percent: '50' },
    },
    {
      name: 'the second failed and the setup stopped',
      cmds: [['first-run', { op: 'fail-model', name: 'qwen2.5:3b' }], ['first-run', { op: 'fail', phase: 'Model download failed', detail: 'qwen2.5:3b could not be downloaded.' }]],
      want: { state: 'trouble', detail: /qwen2\.5:3b could not be downloaded\..*qwen2\.5:3b/, trackHidden: true },
    },
    {
      name: 'failed setup and Ollama not answering: the notice shows',
      cmds: [['ollama-down', true]],
      want: { state: 'trouble', ollamaNotice: true },
    },
  ];
  for (const s of steps) {
    for (const [name, arg] of s.cmds) await env.driver.cmd(name, arg);
    await nextRefresh(page);
    const got = await bar(page);
    if (got.state === 'preparing') assert.equal(got.fill, `${got.percent}%`, `${s.name}: the bar is filled to its percentage`);
    for (const [k, v] of Object.entries(s.want)) {
      if (v instanceof RegExp) assert.match(got[k], v, `${s.name}: ${k}`);
      else assert.equal(got[k], v, `${s.name}: ${k}`);
    }
    await shot(page, `first-run-${s.name.replace(/[^a-z0-9]+/gi, '-')}`);
  }
  await env.driver.cmd('ollama-down', false);
  await closePage(page);
});

test('a finished setup hides the bar; the Ollama notice shows once setup is not preparing', { timeout: 60000 }, async () => {
  // A record of its own: nothing failed in it before.
  await withDriver(async (own) => {
    const page = await openPage(env.browser, null, { clock: true });
    await page.goto(own.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
    await own.cmd('first-run', { op: 'phase', phase: 'Getting ready', detail: '' });
    await own.cmd('ollama-down', true);
    await nextRefresh(page);
    let got = await bar(page);
    assert.equal(got.state, 'preparing');
    assert.equal(got.ollamaNotice, false, 'no notice while preparing');
    await own.cmd('first-run', { op: 'finish' });
    await nextRefresh(page);
    got = await bar(page);
    assert.equal(got.hidden, true, 'a finished setup shows no bar');
    assert.equal(got.ollamaNotice, true, 'the notice once preparing ended');
    assert.equal(got.status, 'trouble');
    await shot(page, 'ollama-notice');
    await own.cmd('ollama-down', false);
    await nextRefresh(page);
    got = await bar(page);
    assert.equal(got.ollamaNotice, false);
    assert.equal(got.status, 'ready');
    await closePage(page);
  });
});

test('a failed status poll marks the status unavailable until one succeeds', { timeout: 60000 }, async () => {
  await withDriver(async (own) => {
    const page = await openPage(env.browser, null, { clock: true });
    await page.goto(own.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready');
    await page.route('**/api/status', (route) => route.abort('connectionrefused'));
    const failed = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/status');
    await page.clock.runFor(8000);
    await failed;
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'unavailable', null, {
      what: 'the status to be marked unavailable',
    });
    assert.equal(await page.textContent('#status-text'), 'Status unavailable');
    await shot(page, 'status-unavailable');
    // The next refresh is still scheduled, and succeeds.
    await page.unroute('**/api/status');
    await nextRefresh(page);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, {
      what: 'the status to come back',
    });
    await closePage(page);
  });
});

// Opens the page on its own driver with the clock paused, once its first
// status refresh has been handled; returns the page and the time on its
// clock then.
async function openPaused(own) {
  const page = await openPage(env.browser, null, { clock: true });
  await page.goto(own.url);
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
  await settled(page);
  return { page, start: await page.evaluate(() => Date.now()) };
}

test('the jobs list is read every 2.5 s while Add sources shows, and no longer once it is left', { timeout: 60000 }, async () => {
  await withDriver(async (own) => {
    const { page, start } = await openPaused(own);
    const reads = async () => (await fetchTimes(page, 'GET', '/api/jobs')).filter((t) => t >= start);
    const opened = (await reads()).length;
    await page.click('#nav-add');
    await settled(page);
    assert.deepEqual((await reads()).slice(opened), [start], 'read once on opening Add sources');
    const due = [start];
    for (const at of [2500, 5000]) {
      await runClock(page, 2499, 2499);
      assert.deepEqual((await reads()).slice(opened), due, `nothing before ${at} ms`);
      await runClock(page, 1, 1);
      due.push(start + at);
      assert.deepEqual((await reads()).slice(opened), due, `one read at ${at} ms`);
    }
    // Elsewhere only the status refresh reads the jobs (8 s after the last).
    await page.click('#nav-chat');
    await runClock(page, 2999, 2999);
    assert.deepEqual((await reads()).slice(opened), due, 'no read after leaving Add sources');
    await closePage(page);
  });
});

test('the status refresh reads the backup status at most once a minute', { timeout: 60000 }, async () => {
  await withDriver(async (own) => {
    const { page, start } = await openPaused(own);
    const checks = () => fetchTimes(page, 'GET', '/api/backup/status');
    const refreshes = async () => (await fetchTimes(page, 'GET', '/api/status')).filter((t) => t > start);
    assert.deepEqual(await checks(), [start], 'the first refresh reads it');
    // Refreshes every 8 s; the first a minute or more after the last check
    // (at 64 s, then 128 s) reads it again, and only that one.
    for (const at of [64000, 128000]) {
      const last = (await checks()).at(-1);
      await runClock(page, at - 1 - (last - start), 8000);
      assert.deepEqual((await checks()).at(-1), last, `no check before ${at} ms`);
      await runClock(page, 1, 1);
      assert.deepEqual((await checks()).slice(-2), [last, start + at], `one check at ${at} ms`);
    }
    assert.deepEqual(await refreshes(), Array.from({ length: 16 }, (_, i) => start + 8000 * (i + 1)), 'a refresh every 8 s');
    assert.equal((await checks()).length, 3);
    await closePage(page);
  });
});

test('the status line shows the demo services only when the server reports them, and the status whole beside them', { timeout: 90000 }, async () => {
  const read = (page) => page.evaluate(() => {
    const d = document.getElementById('demo-services');
    return { hidden: d.hidden, text: d.textContent, visible: d.getBoundingClientRect().width > 0 };
  });
  // Without the field: nothing is shown.
  const plain = await openPage(env.browser, null);
  await plain.goto(env.driver.url);
  await waitFor(plain, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown');
  assert.deepEqual(await read(plain), { hidden: true, text: '', visible: false });
  // The Settings model table: real models show their sizes.
  const modelRows = async (page) => {
    await page.click('#nav-settings');
    await waitFor(page, () => document.querySelectorAll('#models-list tr[data-model]').length > 0, undefined, { what: 'the model rows' });
    return page.$$eval('#models-list tr[data-model]', (rs) => rs.map((r) => [r.cells[0].textContent, r.cells[1].textContent, r.cells[3].textContent]));
  };
  const real = await modelRows(plain);
  assert.ok(real.some(([, size]) => /GB$/.test(size)), JSON.stringify(real));
  assert.ok(real.every(([name]) => !/simulated/.test(name)), JSON.stringify(real));
  await closePage(plain);

  const banner = "demo services: the model's answers are simulated";
  await withDriver(async (own) => {
    const page = await openPage(env.browser, null);
    await page.goto(own.url);
    await waitFor(page, () => !document.getElementById('demo-services').hidden, undefined, { what: 'the demo line' });
    assert.deepEqual(await read(page), { hidden: false, text: banner, visible: true });
    await shot(page, 'status-demo-services', { fullPage: false });
    // Simulated models are called so, with no size and no memory figure.
    const rows = await modelRows(page);
    for (const [name, size, memory] of rows) {
      assert.match(name, / \(simulated\)$/);
      assert.equal(size, '');
      assert.doesNotMatch(memory, /GB/);
    }
    assert.match(await page.textContent('#models-state'), /simulated by a stand-in/);
    // An answer says that no model wrote it.
    await own.cmd('script', { ollama: localModel({ writer: { text: CITED } }) });
    await page.click('#nav-chat');
    await ask(page, 'Where does the Vardar river flow?');
    await turnsEnded(page, 1);
    assert.equal((await turns(page))[0].answer, CITED);
    assert.match(await page.textContent('#conversation [data-role=simulated-note]'), /^Demo services: no model wrote this\./);
    await closePage(page);

    // The status beside the demo line is read whole at large interface
    // sizes: the demo line gives way, never the status. The demo line is
    // read whole too: shown whole in the header, or folded into its "Demo"
    // button, which opens it whole below the header's row.
    const demoNow = (page) => page.evaluate(() => {
      const d = document.getElementById('demo-services'), b = document.getElementById('demo-fold'), n = document.getElementById('demo-note');
      const top = document.getElementById('topbar');
      const shown = (e) => e.getClientRects().length > 0 && e.getBoundingClientRect().width > 0;
      return { line: shown(d), lineWhole: d.scrollWidth <= d.clientWidth, button: shown(b), expanded: b.getAttribute('aria-expanded'),
               note: shown(n), noteText: n.textContent, noteWhole: n.scrollWidth <= n.clientWidth && n.getBoundingClientRect().right <= window.innerWidth,
               over: top.scrollWidth > top.clientWidth };
    });
    // The narrowest header (390 px at size 150) has no room for the button:
    // the opened menu shows the line whole.
    const sizes = [[1280, 800, '150', true], [1280, 800, '125', null], [1024, 768, '100', null], [390, 844, '100', true], [390, 844, '150', 'menu']];
    for (const [width, height, size, folds] of sizes) {
      const sized = await openPage(env.browser, null, { viewport: { width, height }, storage: { 'vemo-ui-scale': size } });
      await sized.goto(own.url);
      await waitFor(sized, () => !document.getElementById('demo-services').hidden && document.getElementById('status-btn').getAttribute('data-status') === 'ready',
        undefined, { what: 'the demo line and a ready status' });
      const where = `${width} px at size ${size}`;
      if (width > 720) {
        const got = await sized.evaluate(() => {
          const t = document.getElementById('status-text');
          return { text: t.textContent, scroll: t.scrollWidth, client: t.clientWidth };
        });
        assert.equal(got.text, 'Ready', where);
        assert.ok(got.client > 0 && got.scroll <= got.client, `${where}: the status is cut short (${got.scroll} of ${got.client} px)`);
      }
      const demo = await demoNow(sized);
      assert.equal(demo.over, false, `${where}: nothing runs past the header`);
      if (folds === 'menu') {
        assert.deepEqual([demo.line, demo.button, demo.note], [false, false, false], `${where}: ${JSON.stringify(demo)}`);
        await sized.click('#menuBtn');
        const inMenu = await demoNow(sized);
        assert.deepEqual([inMenu.note, inMenu.noteText, inMenu.noteWhole, inMenu.over], [true, banner, true, false], `${where}: ${JSON.stringify(inMenu)}`);
        await shot(sized, 'status-demo-in-menu', { fullPage: false });
        await closePage(sized);
        continue;
      }
      if (folds !== null) assert.equal(demo.button, folds, `${where}: the demo line folds: ${JSON.stringify(demo)}`);
      if (!demo.button) {
        assert.ok(demo.line && demo.lineWhole, `${where}: the demo line is shown whole: ${JSON.stringify(demo)}`);
        await closePage(sized);
        continue;
      }
      // Folded: the line gives way to the button, which opens it whole, by
      // keyboard too, and Escape closes it.
      assert.equal(demo.line, false, `${where}: a cut line stays: ${JSON.stringify(demo)}`);
      assert.deepEqual([demo.expanded, demo.note], ['false', false], where);
      await sized.focus('#demo-fold');
      await sized.keyboard.press('Enter');
      const open = await demoNow(sized);
      assert.deepEqual([open.expanded, open.note, open.noteText, open.noteWhole], ['true', true, banner, true], `${where}: ${JSON.stringify(open)}`);
      assert.equal(open.over, false, `${where}: the opened line runs past the header`);
      if (width === 1280) await shot(sized, 'status-demo-folded-open', { fullPage: false });
      await sized.keyboard.press('Escape');
      assert.deepEqual(Object.values(await sized.evaluate(() => ({ e: document.getElementById('demo-fold').getAttribute('aria-expanded'),
        n: document.getElementById('demo-note').hidden }))), ['false', true], `${where}: Escape closes it`);
      await closePage(sized);
    }
    // A status too long for the header's room is folded into the one-word
    // status button, whose name is the whole line; never cut short.
    await own.cmd('ollama-down', true);
    const long = await openPage(env.browser, null, { viewport: { width: 1280, height: 800 }, storage: { 'vemo-ui-scale': '150' } });
    await long.goto(own.url);
    await waitFor(long, () => document.getElementById('status-btn').getAttribute('data-status') === 'trouble', undefined, { what: 'the trouble status' });
    const folded = await long.evaluate(() => {
      const t = document.getElementById('status-text'), m = document.getElementById('mobileStatus'), w = document.getElementById('mobile-status-text');
      const shown = (n) => n.getClientRects().length > 0;
      return { line: t.textContent, lineShown: shown(t), cut: t.scrollWidth > t.clientWidth, button: shown(m), word: w.textContent,
               wordCut: w.scrollWidth > w.clientWidth, name: m.getAttribute('aria-label'), over: document.getElementById('topbar').scrollWidth > document.getElementById('topbar').clientWidth };
    });
    assert.equal(folded.line, 'Local AI not answering');
    assert.equal(folded.lineShown, false, 'the long line gives way');
    assert.ok(folded.button && folded.word === 'Trouble' && !folded.wordCut, JSON.stringify(folded));
    assert.equal(folded.name, 'Status: Trouble, Local AI not answering');
    assert.equal(folded.over, false, 'nothing runs past the header');
    await closePage(long);
    await own.cmd('ollama-down', false);
  }, ['--demo-services=' + banner]);
});

test('the search index VE MO starts again: the header says so, and once VE MO gave up one press restarts it', { timeout: 90000 }, async () => {
  await withDriver(async (own) => {
    const page = await openPage(env.browser, null);
    // The launcher's word, as GET /api/status carries it in a launcher run.
    let restart = null;
    // A read that meets VE MO restarting (after "Restart VE MO" the page
    // reloads while the server starts again) fails for the page as it would
    // without the route, never in the test's own process.
    await page.route('**/api/status', async (route) => {
      let response, json;
      try {
        response = await route.fetch();
        json = await response.json();
      } catch {
        await route.abort('connectionreset').catch(() => {});
        return;
      }
      if (restart) json.qdrant = { up: false, restart };
      await route.fulfill({ response, json }).catch(() => {});
    });
    await page.goto(own.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready');
    assert.equal(await page.isHidden('#index-restart-offer'), true);

    restart = { state: 'restarting', restarts: 1, limit: 3, message: 'The private search index stopped (killed); VE MO is starting it again (restart 1 of 3).' };
    await page.click('#status-btn');
    await waitFor(page, () => document.getElementById('status-text').textContent === 'Search index stopped — VE MO is starting it again', null, {
      what: 'the header to say the index is started again',
    });
    assert.equal(await page.isHidden('#index-restart-offer'), true, 'no offer while VE MO starts it again');

    const gaveUp = 'The private search index stopped again (killed); VE MO started it 3 times in 10 minutes and does not start it again by itself. Use Settings → Restart VE MO to bring it back.';
    restart = { state: 'gave_up', restarts: 3, limit: 3, message: gaveUp };
    await page.click('#status-btn');
    await waitFor(page, () => !document.getElementById('index-restart-offer').hidden, null, { what: 'the restart offer' });
    assert.equal(await page.textContent('#status-text'), 'Search index stopped — Restart VE MO');
    assert.equal(await page.textContent('#index-restart-offer-text'), gaveUp);
    await shot(page, 'search-index-gave-up');

    // The card is named by its heading, and Restart VE MO, disabled while
    // VE MO restarts, hands focus to it (the request is held here until
    // that is seen).
    assert.equal(await page.getAttribute('#index-restart-offer', 'aria-labelledby'), 'index-restart-offer-title');
    await assertAccessible(page, 'the restart offer');
    let releaseRestart;
    const restartHeld = new Promise((resolve) => { releaseRestart = resolve; });
    await page.route('**/api/restart', async (r) => { await restartHeld; await r.continue(); });
    let loads = 0;
    page.on('load', () => loads++);
    restart = null;
    await page.focus('#indexRestart');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'index-restart-offer-title');
    releaseRestart();
    await until(() => loads > 0, { what: 'the page to reload' });
    assert.equal(sentTo(page, 'POST', '/api/restart').length, 1);
    assert.deepEqual((await own.calls()).hooks.map((h) => h.hook), ['Restart']);
    await closePage(page);
  });
});

test('the search index ending: the header says so at once, well before the next status poll, and that it is back', { timeout: 120000 }, async () => {
  await withDriver(async (own) => {
    for (const width of [390, 1280]) {
      const where = `at ${width}`;
      const page = await openPage(env.browser, null, { clock: true, viewport: { width, height: 844 } });
      await page.goto(own.url);
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, { what: 'the ready status' });
      await settled(page);
      const header = () => page.evaluate(() => ({
        status: document.getElementById('status-btn').getAttribute('data-status'),
        text: document.getElementById('status-text').textContent,
        word: document.getElementById('mobile-status-text').textContent,
        name: document.getElementById('mobileStatus').getAttribute('aria-label'),
        now: Date.now(),
      }));
      const { now: held } = await header();
      const reads = async () => (await fetchTimes(page, 'GET', '/api/status')).length;
      const before = await reads();

      // The page's clock stays where it is: no poll is due, only the
      // server's word can bring the status read.
      await own.cmd('search-index', 'ended');
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'trouble', null, {
        what: `${where}: the header to leave Ready once the index ended`, timeout: 60000,
      });
      let got = await header();
      assert.equal(got.now, held, `${where}: the page's clock did not move`);
      assert.equal(got.text, 'Search index stopped — VE MO is starting it again', where);
      assert.deepEqual([got.word, got.name], ['Trouble', 'Status: Trouble, Search index stopped — VE MO is starting it again'], where);
      assert.equal(await reads(), before + 1, `${where}: one status read, on the server's word`);
      await shot(page, `search-index-ended-${width}`, { fullPage: false });

      await own.cmd('search-index', 'back');
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, {
        what: `${where}: the header to say Ready once the index answers again`, timeout: 60000,
      });
      got = await header();
      assert.equal(got.now, held, `${where}: the page's clock did not move`);
      assert.equal(got.text, 'Ready', where);
      await settled(page);
      assert.equal(await reads(), before + 2, `${where}: one more status read`);
      await closePage(page);
    }
  }, ['--watched-index']);
});
