// The page's smaller controls: the getting-started steps and where each
// opens, who answers (this computer or Connected AI, and the way to set
// Connected AI up), the interface size put back, the setup's retry (a
// restart, which starts the setup again), the settings form's choices and
// units, and the narrow window's status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, waitFor, until, withDriver, sentTo, shot, closePage } from './harness.mjs';

const env = driverAndBrowser();

async function ready(page) {
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') !== 'unknown', null, { what: 'the status' });
}
const steps = (page) => page.$$eval('#getting-started li', (l) => l.map((li) => li.querySelector('.step-state').textContent));

test('getting started: the steps done are marked, each step opens where it is done, the card leaves when all are done', { timeout: 90000 }, async () => {
  const page = await openPage(env.browser, null, { storage: { 'vemo-first-run-v1': '{"answered":true}' } });
  await page.goto(env.driver.url);
  await ready(page);
  await page.click('#nav-add');
  // The library holds sources and a question was answered: two of four.
  assert.deepEqual(await steps(page), ['Done', 'Done', 'To do', 'To do']);
  assert.equal(await page.textContent('#getting-started-count'), '2 of 4 done');
  await shot(page, 'controls-getting-started', { fullPage: false });

  await page.click('#progressStep1Action');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chooseFiles');

  // The second step puts the suggested question in the box on Work.
  await page.click('#progressStep2Action');
  assert.equal(await page.isVisible('#screen-chat'), true);
  const suggested = await page.textContent('#startFirstQuestion');
  assert.ok(suggested.length > 0, 'a suggested question');
  assert.equal(await page.inputValue('#vemo-question'), suggested);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'vemo-question');

  // The third opens the rulebook; saving it is teaching VE MO.
  await page.click('#nav-add');
  await page.click('#progressStep3Action');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pol-synthesis_rules');
  await waitFor(page, () => /version/.test(document.getElementById('policy-version').textContent), null, { what: 'the rulebook' });
  await page.click('#savePolicy');
  await waitFor(page, () => /^Saved as version/.test(document.getElementById('policy-result').textContent), null, { what: 'the save' });
  await page.click('#nav-add');
  assert.deepEqual(await steps(page), ['Done', 'Done', 'Done', 'To do']);

  // The fourth opens the proposals.
  await page.click('#progressStep4Action');
  assert.equal(await page.isVisible('#teach-proposals'), true);
  const top = await page.$eval('#teach-proposals', (n) => n.getBoundingClientRect().top);
  // In the window and below the sticky header, not under it.
  const header = await page.$eval('#topbar', (n) => n.getBoundingClientRect().bottom);
  assert.ok(top >= header - 0.5 && top < 400, `the proposals at ${top}, the header's bottom at ${header}`);
  assert.deepEqual(page.problems, []);
  await closePage(page);

  // Everything done: no card; an empty answer of the status hides it too.
  const done = await openPage(env.browser, null, { storage: { 'vemo-first-run-v1': '{"answered":true,"taught":true,"reviewed":true}' } });
  await done.goto(env.driver.url);
  await ready(done);
  await done.click('#nav-add');
  assert.equal(await done.isHidden('#getting-started'), true);
  await closePage(done);
});

test('who answers: this computer until Connected AI is set up, and the way to set it up', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await ready(page);
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'false', null, { what: 'the Connected AI state' });
  assert.equal(await page.getAttribute('#answerLocal', 'aria-pressed'), 'true');
  assert.equal(await page.isDisabled('#answerConnected'), true);
  // Pressing a disabled choice changes nothing.
  await page.click('#answerConnected', { force: true });
  assert.equal(await page.getAttribute('#answerConnected', 'aria-pressed'), 'false');
  await page.click('#openConnectedSettings');
  assert.equal(await page.isVisible('#screen-settings'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'connected-key');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the interface size goes back to 100 % and stays there after a reload', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null, { storage: { 'vemo-ui-scale': '150' } });
  await page.goto(env.driver.url);
  await ready(page);
  assert.equal(await page.getAttribute('html', 'data-ui-scale'), '150');
  await page.click('#nav-settings');
  await page.click('#resetUiScale');
  assert.equal(await page.getAttribute('html', 'data-ui-scale'), '100');
  assert.equal(await page.inputValue('#uiScaleChoice'), '100');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '16px');
  await page.reload();
  await ready(page);
  assert.equal(await page.getAttribute('html', 'data-ui-scale'), '100');
  await closePage(page);
});

test('the settings form: fixed choices as a select, numbers with their units, every key sent back', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await ready(page);
  await page.click('#nav-settings');
  await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0, null, { what: 'the settings form' });
  const form = await page.evaluate(() => ({
    mode: { tag: document.getElementById('setting-import_mode').tagName, options: [...document.querySelectorAll('#setting-import_mode option')].map((o) => o.value) },
    units: Object.fromEntries(['chunk_tokens', 'crawl_delay_ms', 'gen_threads', 'import_pace_factor'].map((k) => {
      const input = document.getElementById(`setting-${k}`);
      return [k, { type: input.type, unit: document.getElementById(`setting-${k}-unit`)?.textContent ?? '', step: input.step, described: input.getAttribute('aria-describedby') }];
    })),
    groups: [...document.querySelectorAll('#settings-fields legend')].map((l) => l.textContent),
  }));
  assert.deepEqual(form.mode, { tag: 'SELECT', options: ['auto', 'full', 'fast', ''] });
  assert.deepEqual(form.units.chunk_tokens, { type: 'number', unit: 'tokens', step: '1', described: 'setting-chunk_tokens-unit' });
  assert.equal(form.units.crawl_delay_ms.unit, 'ms');
  assert.equal(form.units.gen_threads.unit, 'threads');
  assert.equal(form.units.import_pace_factor.step, '0.1');
  assert.equal(form.groups[0], 'Models', 'the everyday settings first');
  // A save sends all twenty keys, the select's choice among them.
  const before = await (await fetch(`${env.driver.url}/api/settings`)).json();
  await page.selectOption('#setting-import_mode', 'fast');
  await page.click('#saveSet');
  await waitFor(page, () => /^Saved/.test(document.getElementById('settings-result').textContent), null, { what: 'the save' });
  const sent = JSON.parse(sentTo(page, 'PUT', '/api/settings').at(-1).body);
  assert.deepEqual(Object.keys(sent), Object.keys(before));
  assert.equal(sent.import_mode, 'fast');
  assert.equal(sent.chunk_tokens, before.chunk_tokens);
  // Put back what the other tests read.
  await fetch(`${env.driver.url}/api/settings`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(before) });
  await closePage(page);
});

test('the setup that needs attention offers its retry: a restart, after which the page comes back', { timeout: 90000 }, async () => {
  await withDriver(async (own) => {
    await own.cmd('first-run', { op: 'models', names: ['qwen2.5:3b'] });
    await own.cmd('first-run', { op: 'fail-model', name: 'qwen2.5:3b' });
    await own.cmd('first-run', { op: 'finish' });
    const page = await openPage(env.browser, own.url);
    await waitFor(page, () => document.getElementById('first-run').getAttribute('data-state') === 'trouble', null, { what: 'the trouble bar' });
    assert.equal(await page.isVisible('#firstRunRetry'), true);
    let loads = 0;
    page.on('load', () => loads++);
    // The run that is stopping may still answer the page's first looks:
    // the page reloads only once another run answers.
    const stopping = await (await fetch(`${own.url}/api/status`)).json();
    assert.ok(stopping.instance, 'the status names its run');
    let staleAnswers = 0;
    const stale = (route) => { staleAnswers++; return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stopping) }); };
    await page.route('**/api/status', stale);
    await page.click('#firstRunRetry');
    await until(() => staleAnswers >= 3, { what: 'the stopping run\'s answers' });
    assert.equal(loads, 0, 'no reload on an answer of the run that was stopping');
    await page.unroute('**/api/status', stale);
    await until(() => loads > 0, { what: 'the page to reload after the restart' });
    const next = await (await fetch(`${own.url}/api/status`)).json();
    assert.notEqual(next.instance, stopping.instance, 'the restart is another run');
    assert.equal(sentTo(page, 'POST', '/api/restart').length, 1);
    assert.deepEqual((await own.calls()).hooks.map((h) => h.hook), ['Restart']);
    await closePage(page);
  });
});

test('a narrow window: the status as a dot and a word, named in full; pressing it checks again', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null, { viewport: { width: 390, height: 844 } });
  await page.goto(env.driver.url);
  await ready(page);
  assert.equal(await page.isVisible('#statusBar'), false);
  assert.equal(await page.isVisible('#mobileStatus'), true);
  const state = await page.getAttribute('#status-btn', 'data-status');
  assert.equal(await page.getAttribute('#mobileStatus', 'data-status'), state);
  assert.equal(await page.getAttribute('#mobileStatus', 'aria-label'), `Status: ${await page.textContent('#status-text')}`);
  const asked = sentTo(page, 'GET', '/api/status').length;
  await page.click('#mobileStatus');
  await until(() => sentTo(page, 'GET', '/api/status').length > asked, { what: 'a status check' });
  // The guide opened from the folded menu: closing it puts focus on a
  // button the person can see (the menu's, once the menu has folded again).
  await page.click('#menuBtn');
  await page.click('#guideBtn');
  await waitFor(page, () => document.activeElement && document.activeElement.id === 'zuQuestion', null, { what: 'the guide focused' });
  await page.evaluate(() => document.getElementById('header-actions').classList.remove('open'));
  await page.keyboard.press('Escape');
  const focused = await page.evaluate(() => {
    const el = document.activeElement;
    return { id: el ? el.id : '', seen: !!el && el !== document.body && el.getClientRects().length > 0 };
  });
  assert.equal(focused.seen, true, `focus went to a hidden element (#${focused.id})`);
  assert.equal(focused.id, 'menuBtn');
  await page.setViewportSize({ width: 1280, height: 844 });
  assert.equal(await page.isVisible('#statusBar'), true);
  assert.equal(await page.isVisible('#mobileStatus'), false);
  await closePage(page);
});
