// The Settings screen against the real routes: settings saved to the
// configuration, the Connected AI card that never shows the key, the
// two-click confirmation windows (8 s; Restart 6 s) under Playwright's
// clock, a restart that reloads the page on the new server cycle, and
// turning off with the three final statements and "not confirmed" after 48 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, withDriver, openPage, shot, waitFor, until, sentTo, runClock, localModel, pieces, closePage } from './harness.mjs';
import { settled, fetchTimes } from './harness.mjs';

const env = driverAndBrowser();

async function openSettings(url, options = {}) {
  const page = await openPage(env.browser, null, options);
  await page.goto(url);
  await page.click('#nav-settings');
  await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0, null, { what: 'the settings form' });
  return page;
}

test('saved settings are written and read back after a reload', { timeout: 60000 }, async () => {
  const page = await openSettings(env.driver.url);
  const before = await page.inputValue('#setting-crawl_max_pages');
  const next = String(Number(before) + 7);
  await page.fill('#setting-crawl_max_pages', next);
  await page.fill('#setting-gen_model', 'llama3.2:3b');
  await page.click('#saveSet');
  await waitFor(page, () => document.getElementById('settings-result').textContent !== '', null, { what: 'the save result' });
  assert.equal(await page.textContent('#settings-result'), 'Saved. Restart VE MO to use the new settings.');
  const [put] = sentTo(page, 'PUT', '/api/settings');
  const body = JSON.parse(put.body);
  assert.equal(body.crawl_max_pages, Number(next), 'numbers are sent as numbers');
  assert.equal(body.gen_model, 'llama3.2:3b');
  await shot(page, 'settings-saved');

  await page.reload();
  await page.click('#nav-settings');
  await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0);
  assert.equal(await page.inputValue('#setting-crawl_max_pages'), next);
  assert.equal(await page.inputValue('#setting-gen_model'), 'llama3.2:3b');
  await closePage(page);
});

test('the Connected AI card never shows the key', { timeout: 60000 }, async () => {
  const key = env.driver.openai_key;
  const page = await openSettings(env.driver.url);
  const answers = [];
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/connected-ai')) answers.push(await r.text().catch(() => ''));
  });
  await page.fill('#connected-key', key);
  await page.fill('#connected-model', 'gpt-4o');
  await page.check('#connected-remember');
  await page.click('#connected-save');
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'true', null, {
    what: 'the key to be set up',
  });
  // The key went to the server once, in the session request's body.
  const puts = sentTo(page, 'PUT', '/api/connected-ai/session');
  assert.equal(puts.length, 1);
  assert.equal(JSON.parse(puts[0].body).key, key);

  const shown = () =>
    page.evaluate((key) => {
      const inputs = Array.from(document.querySelectorAll('input, textarea, select')).map((i) => i.value);
      return document.documentElement.outerHTML.includes(key) || document.body.innerText.includes(key) || inputs.some((v) => v.includes(key));
    }, key);
  assert.equal(await shown(), false, 'the key is not in the page after saving');
  assert.equal(await page.inputValue('#connected-key'), '', 'the key box is cleared');
  await page.click('#connected-models-btn');
  await waitFor(page, () => !document.getElementById('connected-models').hidden, null, { what: 'the model list' });
  await shot(page, 'connected-card');
  // Remembered: a new visit still shows the card without the key.
  await page.reload();
  await page.click('#nav-settings');
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'true');
  assert.equal(await shown(), false, 'the key is not in the page after a reload');
  assert.match(await page.textContent('#connected-state'), /gpt-4o/);
  for (const a of answers) assert.ok(!a.includes(key), 'no answer of the server carries the key');
  assert.ok(answers.length >= 3);
  // Forget it again (two presses) so that other tests start without a key.
  await page.click('#connected-clear');
  await page.click('#connected-clear');
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'false');
  await closePage(page);
});

// The armed state of a control: [armed, label].
const armed = (page, sel) => page.$eval(sel, (b) => [b.getAttribute('data-armed') === 'true', b.textContent]);

test('a destructive control acts only on a second press within 8 s, each with its own timer', { timeout: 60000 }, async () => {
  const page = await openSettings(env.driver.url, { clock: true });
  await waitFor(page, () => document.querySelectorAll('#models-list tr[data-model] [data-action=delete]').length >= 2, null, {
    what: 'two installed models',
  });
  const names = await page.$$eval('#models-list tr[data-model]', (rows) => rows.map((r) => r.getAttribute('data-model')));
  const del = (name) => `#models-list tr[data-model="${name}"] [data-action=delete]`;
  const [a, b] = names;

  await page.click(del(a));
  const [isArmed, label] = await armed(page, del(a));
  assert.ok(isArmed);
  assert.match(label, /Press again/);
  await shot(page, 'confirm-armed');
  await page.clock.runFor(4000);
  await page.click(del(b));
  await page.clock.runFor(3900); // a: 7.9 s, b: 3.9 s
  assert.deepEqual([(await armed(page, del(a)))[0], (await armed(page, del(b)))[0]], [true, true]);
  await page.clock.runFor(200); // a: 8.1 s
  assert.deepEqual([(await armed(page, del(a)))[0], (await armed(page, del(b)))[0]], [false, true], 'a disarmed, b still armed');
  assert.equal((await armed(page, del(a)))[1], 'Remove', 'the label is back');
  await page.clock.runFor(4000); // b: 8.1 s
  assert.equal((await armed(page, del(b)))[0], false);
  assert.equal(sentTo(page, 'POST', '/api/models/delete').length, 0, 'nothing was removed by lapsed windows');

  // A first press after the window arms again; a second within it acts.
  await page.click(del(b));
  await page.clock.runFor(7900);
  const done = page.waitForEvent('requestfinished', (r) => new URL(r.url()).pathname === '/api/models/delete');
  await page.click(del(b));
  await done;
  const sent = sentTo(page, 'POST', '/api/models/delete');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { name: b });
  await closePage(page);
});

test('Restart is armed for 6 s; a second press restarts and the page reloads on the new cycle', { timeout: 90000 }, async () => {
  await withDriver(async (own) => {
    const page = await openSettings(own.url, { clock: true });
    await waitFor(page, () => /cycle 1/.test(document.getElementById('version-line').textContent), null, { what: 'the version' });
    await page.click('#restartApp');
    assert.deepEqual(await armed(page, '#restartApp'), [true, 'Press again to restart']);
    await page.clock.runFor(5900);
    assert.equal((await armed(page, '#restartApp'))[0], true);
    await page.clock.runFor(200);
    assert.equal((await armed(page, '#restartApp'))[0], false, 'disarmed after 6 s');
    assert.equal(sentTo(page, 'POST', '/api/restart').length, 0);

    // Real time from here: the restart and the polling run as they would.
    await page.clock.resume();
    let loads = 0;
    page.on('load', () => loads++);
    await page.click('#restartApp');
    await page.click('#restartApp');
    // From the second press on, the header says what is happening, not the
    // last status read.
    assert.equal(await page.textContent('#status-text'), 'Restarting…');
    await until(() => loads > 0, { what: 'the page to reload' });
    await waitFor(page, () => /cycle 2/.test(document.getElementById('version-line')?.textContent ?? ''), null, {
    what: 'the new cycle',
    timeout: 30000,
    }).catch(async () => {
    // The version line is on Settings; after a reload the page opens on Work.
    await page.click('#nav-settings');
    await waitFor(page, () => /cycle 2/.test(document.getElementById('version-line').textContent), null, { what: 'the new cycle' });
    });
    assert.equal(sentTo(page, 'POST', '/api/restart').length, 1);
    const hooks = (await own.calls()).hooks.map((h) => h.hook);
    assert.deepEqual(hooks, ['Restart']);
    await shot(page, 'restarted');
    await closePage(page);
  });
});

test('each model button is named by its model', { timeout: 60000 }, async () => {
  const page = await openSettings(env.driver.url);
  await waitFor(page, () => document.querySelectorAll('#models-list tr[data-model]').length > 0 &&
    document.querySelectorAll('#models-catalog [data-action=pull]').length > 0, null, { what: 'the models and suggestions' });
  const buttons = await page.$$eval('#models-list button, #models-catalog button', (bs) => bs.map((b) => ({
    action: b.getAttribute('data-action'), text: b.textContent, name: b.getAttribute('aria-label'),
    model: b.closest('[data-model]')?.getAttribute('data-model') ?? b.closest('[data-catalog-model]')?.getAttribute('data-catalog-model'),
  })));
  const named = buttons.filter((b) => ['pull', 'load', 'unload', 'delete'].includes(b.action));
  assert.ok(named.some((b) => b.action === 'pull'));
  for (const b of named) assert.equal(b.name, `${b.text} ${b.model}`);
  await closePage(page);
});

test('which models are in memory is said in one place, the models table, not also by the About card', { timeout: 60000 }, async () => {
  const page = await openSettings(env.driver.url);
  await waitFor(page, () => document.querySelector('#models-list tr[data-model] [data-action=load]'), null, { what: 'a model to load' });
  const model = await page.$eval('#models-list tr[data-model] [data-action=load]', (b) => b.closest('tr').getAttribute('data-model'));
  await page.click(`#models-list tr[data-model="${model}"] [data-action=load]`);
  await page.waitForSelector(`#models-list tr[data-model="${model}"] [data-action=unload]`);
  // A status read after the load: the About card says the local AI answers
  // and leaves the models to the table.
  await page.click('#status-btn');
  await waitFor(page, () => /is answering/.test(document.getElementById('about-local-ai').textContent), null, { what: 'the About card' });
  const about = await page.textContent('#about-local-ai');
  const names = await page.$$eval('#models-list tr[data-model]', (rows) => rows.map((r) => r.getAttribute('data-model')));
  for (const n of names) assert.ok(!about.includes(n), about);
  assert.match(about, /Local AI models/);
  assert.match(await page.textContent(`#models-list tr[data-model="${model}"]`), /loaded/);
  await page.click(`#models-list tr[data-model="${model}"] [data-action=unload]`);
  await page.waitForSelector(`#models-list tr[data-model="${model}"] [data-action=load]`);
  await closePage(page);
});

// The page's timers the tests step through (its own constants).
const PROBE_EVERY = 450;
const WATCH_EVERY = 1500;

// Turns off through the power button and lets the page's clock run from
// probe to probe, each step waiting for the probe it started, until the view
// settles.
async function turnOff(page) {
  await page.click('#shutdownHeader');
  await shot(page, 'turn-off-panel');
  await page.click('#shutdownNow');
  await waitFor(page, () => !document.getElementById('off-view').hidden, null, { what: 'the turned-off view' });
  await settled(page);
  for (let i = 0; i < 200; i++) {
    const state = await page.getAttribute('#off-view', 'data-state');
    if (state !== 'probing') return state;
    await runClock(page, PROBE_EVERY, PROBE_EVERY);
  }
  throw new Error('the turned-off view never settled');
}

const QDRANT = [
  ['stopped', 'The search index (Qdrant) was stopped too.'],
  ['separate_running', 'The search index (Qdrant) was started separately and is still running.'],
  ['not_stopped', 'The search index (Qdrant) is still running; VE MO could not stop it.'],
];
for (const [qdrant, statement] of QDRANT) {
  test(`turning off states the search index: ${qdrant}`, { timeout: 120000 }, async () => {
    await withDriver(async (own) => {
      await own.cmd('qdrant-stop', qdrant);
      const page = await openPage(env.browser, null, { clock: true });
      await page.goto(own.url);
      await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready');
      const start = await page.evaluate(() => Date.now());
      const state = await turnOff(page);
      assert.equal(state, 'off');
      assert.equal(await page.textContent('#off-title'), 'VE MO is off');
      assert.equal(await page.textContent('#off-qdrant'), statement);
      assert.equal(await page.getAttribute('#off-view', 'data-qdrant'), qdrant);
      // Said once the server stopped answering, long before the bound for
      // a server that never stops.
      const elapsed = (await page.evaluate(() => Date.now())) - start;
      assert.ok(elapsed < 18000, `off soon after the server stopped (after ${elapsed} ms)`);
      const hooks = (await own.calls()).hooks.map((h) => h.hook);
      assert.deepEqual(hooks, ['ShutdownQdrant', 'RequestShutdown']);
      await shot(page, `turned-off-${qdrant}`);
      await closePage(page);
    });
  });
}

test('turning off says VE MO is off once the server stops answering, and not while it answers', { timeout: 120000 }, async () => {
  await withDriver(async (own) => {
    // The shutdown is asked for, but the server keeps answering until the
    // test stops it.
    await own.cmd('shutdown-hangs', true);
    const page = await openPage(env.browser, null, { clock: true });
    await page.goto(own.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready');
    await page.click('#shutdownHeader');
    await page.click('#shutdownNow');
    await waitFor(page, () => !document.getElementById('off-view').hidden, null, { what: 'the turned-off view' });
    await settled(page);
    // The launcher was asked to stop (after the answer went out).
    const hooks = async () => (await own.calls()).hooks.map((h) => h.hook);
    await until(async () => (await hooks()).includes('RequestShutdown'), { what: 'the shutdown request' });
    assert.deepEqual(await hooks(), ['ShutdownQdrant', 'RequestShutdown']);
    // While it answers, twenty probes later, it is not said to be off.
    const probes = async () => (await fetchTimes(page, 'GET', '/api/status')).length;
    const before = await probes();
    await runClock(page, 20 * PROBE_EVERY, PROBE_EVERY);
    assert.ok((await probes()) - before >= 19, 'the page keeps asking whether VE MO answers');
    assert.equal(await page.getAttribute('#off-view', 'data-state'), 'probing');
    assert.equal(await page.textContent('#off-title'), 'Turning VE MO off…');
    // The server stops answering: the next probes meet nothing, and the
    // page says so within three of them.
    await own.cmd('stop-serving');
    const stopped = await page.evaluate(() => Date.now());
    for (let i = 0; i < 3 && (await page.getAttribute('#off-view', 'data-state')) === 'probing'; i++) await runClock(page, PROBE_EVERY, PROBE_EVERY);
    assert.equal(await page.getAttribute('#off-view', 'data-state'), 'off', `off within three probes (${(await page.evaluate(() => Date.now())) - stopped} ms on the page's clock)`);
    assert.equal(await page.textContent('#off-title'), 'VE MO is off');
    await closePage(page);
  });
});

test('a server that keeps answering after turning off is reported as not confirmed after 48 s', { timeout: 180000 }, async () => {
  await withDriver(async (own) => {
    await own.cmd('shutdown-hangs', true);
    const page = await openPage(env.browser, null, { clock: true });
    await page.goto(own.url);
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready');
    const start = await page.evaluate(() => Date.now());
    const state = await turnOff(page);
    assert.equal(state, 'unconfirmed');
    const elapsed = (await page.evaluate(() => Date.now())) - start;
    assert.ok(elapsed >= 48000 && elapsed < 49000, `unconfirmed at 48 s (after ${elapsed} ms)`);
    assert.match(await page.textContent('#off-detail'), /not confirmed/);
    assert.equal(await page.textContent('#off-qdrant'), '');
    await shot(page, 'turned-off-unconfirmed');
    await closePage(page);
  });
});

test('turning off while an answer runs shows the server\'s refusal', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  const slow = 'The Vardar river flows south to the Aegean Sea [1].';
  await env.driver.cmd('script', { ollama: localModel({ writer: { text: slow, pieces: pieces(slow), piece_delay_ms: 400 } }) });
  await page.fill('#vemo-question', 'Where does the Vardar river flow?');
  await page.press('#vemo-question', 'Enter');
  await waitFor(page, () => !document.getElementById('stop').disabled, null, { what: 'the answer to start' });
  await page.click('#shutdownHeader');
  await page.click('#shutdownNow');
  await waitFor(page, () => !document.getElementById('shutdown-error').hidden, null, { what: 'the refusal' });
  assert.equal(await page.textContent('#shutdown-error'), 'Wait for the current answer or import to finish, then turn VE MO off.');
  assert.equal(await page.$eval('#off-view', (v) => v.hidden), true);
  await shot(page, 'turn-off-refused');
  await env.driver.cmd('script', { ollama: [] });
  await closePage(page);
});

// Starts a backup with the button and returns the time on the page's clock
// at which its job is watched from (the start's answer), with a function
// giving the times of the watch's polls since then.
async function startBackup(page) {
  await page.click('#backupNow');
  await until(() => sentTo(page, 'POST', '/api/backup').length === 1, { what: 'the backup to start' });
  await settled(page);
  const start = await page.evaluate(() => Date.now());
  const polls = async () => (await fetchTimes(page, 'GET', '/api/jobs')).filter((t) => t > start);
  return { start, polls };
}

// The watch's next poll is due `every` ms after the last: none comes
// before, exactly one at that time.
async function nextPollDue(polls, page, from, every) {
  const before = await polls();
  await runClock(page, every - 1, every - 1);
  assert.deepEqual(await polls(), before, `no poll before ${every} ms`);
  await runClock(page, 1, 1);
  assert.deepEqual(await polls(), [...before, from + every], `one poll at ${every} ms`);
}

test('a backup is watched every 1.5 s to its end', { timeout: 120000 }, async () => {
  await withDriver(async (own) => {
    const page = await openSettings(own.url, { clock: true });
    await waitFor(page, () => document.getElementById('backup-last').textContent !== '', null, { what: 'the backup status' });
    assert.equal(await page.textContent('#backup-last'), 'No backup has been made yet.');
    assert.match(await page.textContent('#backup-where'), /^Backups are written to \/.+\/backups\.$/);
    assert.equal(await page.isVisible('#backup-restore'), false);
    const { start, polls } = await startBackup(page);
    await nextPollDue(polls, page, start, WATCH_EVERY);
    for (let i = 0; i < 40 && !/finished/.test(await page.textContent('#backup-status')); i++) {
      await runClock(page, WATCH_EVERY, WATCH_EVERY);
    }
    // When it says finished, it names the archive, and so does the card.
    const done = await page.evaluate(() => ({ status: document.getElementById('backup-status').textContent,
      where: document.getElementById('backup-where').textContent, last: document.getElementById('backup-last').textContent }));
    assert.match(done.last, /^Last backup: /);
    // The page names the archive and the command that restores it.
    const where = done.where;
    const archive = /^Newest backup: (\/.+\/backups\/vemo-backup-\d{8}-\d{6}\.tar\.gz)\.$/.exec(where);
    assert.ok(archive, where);
    assert.equal(done.status, `Backup finished: ${archive[1]}.`);
    assert.equal(await page.isVisible('#backup-restore'), true);
    const command = await page.textContent('#backup-restore-command');
    assert.ok(command.endsWith(' -restore ' + archive[1]) || command.endsWith(" -restore '" + archive[1] + "'"), command);
    // The stamp in the person's local time, not as the server wrote it.
    const stamp = await page.evaluate(() => fetch('/api/backup/status').then((r) => r.json()).then((b) => b.last_backup));
    const shown = await page.textContent('#backup-last');
    assert.ok(!shown.includes(stamp), shown);
    assert.doesNotMatch(shown, /\d{4}-\d\d-\d\dT/);
    const local = await page.evaluate((iso) => { const d = new Date(iso); return { year: d.getFullYear(), minute: String(d.getMinutes()).padStart(2, '0') }; }, stamp);
    assert.match(shown, new RegExp(`${local.year}.*:${local.minute}`));
    assert.equal(await page.$eval('#backupNow', (b) => b.disabled), false);
    await shot(page, 'backup-finished');
    await closePage(page);
  });
});

test('a backup still running after 180 s is left to run and said so', { timeout: 180000 }, async () => {
  await withDriver(async (own) => {
    await own.cmd('snapshots-stall', true);
    const page = await openSettings(own.url, { clock: true });
    await waitFor(page, () => document.getElementById('backup-last').textContent !== '', null, { what: 'the backup status' });
    const { start, polls } = await startBackup(page);
    // Each poll of a running job schedules the next 1.5 s after it.
    await nextPollDue(polls, page, start, WATCH_EVERY);
    await nextPollDue(polls, page, start + WATCH_EVERY, WATCH_EVERY);
    for (let i = 0; i < 200 && !/still running/.test(await page.textContent('#backup-status')); i++) {
      await runClock(page, WATCH_EVERY, WATCH_EVERY);
    }
    assert.equal(await page.textContent('#backup-status'), 'The backup is still running; check again later.');
    const elapsed = (await page.evaluate(() => Date.now())) - start;
    assert.ok(elapsed >= 180000 && elapsed <= 183000, `gave up after ${elapsed} ms`);
    // A second backup while the first runs is refused with the server's text.
    await page.click('#backupNow');
    await waitFor(page, () => document.getElementById('backup-status').getAttribute('data-kind') === 'error', null, {
    what: 'the refusal',
    });
    assert.equal(await page.textContent('#backup-status'), 'A backup is already running; wait for it to finish.');
    await shot(page, 'backup-refused');
    await closePage(page);
  });
});
