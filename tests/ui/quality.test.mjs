// What a person meets when something goes wrong: failures as sentences
// (never a route path, a bare status code or the browser's own error text),
// the turn-off panel opening on Cancel, "Forget the key" only with a key
// kept, and the local AI notice with its actions while Ask says why it
// cannot answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, sentTo, closePage } from './harness.mjs';

const env = driverAndBrowser();
const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const NOT_ANSWERING = 'VE MO is not answering. Check that it is still running, then try again.';

function assertNoInternals(got) {
  for (const bad of ['Failed to fetch', '/api/', 'HTTP ', 'TypeError', 'NetworkError']) assert.ok(!got.includes(bad), `"${bad}" shown: ${got}`);
}

test('each failure of a route is a sentence', { timeout: 90000 }, async () => {
  const cases = [
    { name: 'the page instead of data', fail: async (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>VE MO</title>' }), want: 'This part of VE MO is not available in this version.' },
    { name: 'no connection', fail: async (route) => route.abort('connectionrefused'), want: NOT_ANSWERING },
    { name: 'a server error without text', fail: async (route) => route.fulfill({ status: 502, body: '' }), want: 'VE MO could not do this just now. Try again in a moment.' },
    { name: 'a proxy page as the error', fail: async (route) => route.fulfill({ status: 503, contentType: 'text/html', body: '<html><body>503 Service Unavailable</body></html>' }), want: 'VE MO could not do this just now. Try again in a moment.' },
  ];
  for (const c of cases) {
    const page = await openPage(env.browser, null);
    await page.route('**/api/policy', c.fail);
    await page.goto(env.driver.url);
    await waitFor(page, () => document.getElementById('answer-style-result').textContent !== '', null, { what: `${c.name}: the answer style result` });
    const got = await text(page, '#answer-style-result');
    assert.equal(got, `Answer style cannot be changed now: ${c.want}`, c.name);
    assertNoInternals(got);
    await closePage(page);
  }
});

test('a question and the status while VE MO cannot be reached', { timeout: 90000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, { what: 'ready' });
  await page.route('**/api/chat', (route) => route.abort('connectionrefused'));
  await page.fill('#vemo-question', 'Where do kestrels nest?');
  await page.press('#vemo-question', 'Enter');
  await page.waitForSelector('[data-role=failure]');
  assert.equal(await text(page, '[data-role=failure-detail]'), NOT_ANSWERING);
  assertNoInternals(await text(page, '[data-role=failure]'));

  // The status refresh fails: a notice with its action; trying again once
  // VE MO answers takes the notice away. VE MO answers only the reads started
  // after "Try again" is pressed: a refresh the page starts on its own before
  // the click (a loaded machine may take seconds to reach it) must not take
  // the notice away first.
  await page.evaluate(() => document.addEventListener('click', (e) => {
    if (e.target.id === 'statusRetry') window.retryPressed = true;
  }, { capture: true }));
  await page.route('**/api/status', async (route) => {
    const pressed = await page.evaluate(() => window.retryPressed === true).catch(() => false);
    if (pressed) await route.continue();
    else await route.abort('connectionrefused');
  });
  await page.click('#status-btn');
  await page.waitForSelector('#status-notice:not([hidden])');
  assert.equal(await text(page, '#status-text'), 'Status unavailable');
  assertNoInternals(await text(page, '#status-notice'));
  await shot(page, 'quality-status-failed');
  await page.click('#statusRetry');
  await page.waitForSelector('#status-notice', { state: 'hidden' });
  await closePage(page);
});

test('the turn-off panel opens on Cancel: Enter does not turn VE MO off', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#shutdownHeader');
  await page.waitForSelector('#shutdown-panel:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'shutdownCancel');
  await page.keyboard.press('Enter');
  assert.equal(await page.isHidden('#shutdown-panel'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'shutdownHeader', 'focus goes back to where it was');
  assert.equal(sentTo(page, 'POST', '/api/shutdown').length, 0);
  // The destructive choice looks destructive: its text in the danger colour.
  const [color, danger] = await page.evaluate(() => {
    const b = document.getElementById('shutdownNow');
    const probe = document.createElement('span');
    probe.style.color = 'var(--danger)';
    document.body.appendChild(probe);
    return [getComputedStyle(b).color, getComputedStyle(probe).color];
  });
  assert.equal(color, danger);
  await closePage(page);
});

test('"Forget the key" acts only when a key is kept', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-settings');
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'false', null, { what: 'no key' });
  assert.equal(await page.isDisabled('#connected-clear'), true);
  await env.driver.cmd('connected', { key: env.driver.openai_key, model: 'gpt-4o' });
  await page.reload();
  await page.click('#nav-settings');
  await waitFor(page, () => document.getElementById('connected-state').getAttribute('data-configured') === 'true', null, { what: 'a key' });
  assert.equal(await page.isEnabled('#connected-clear'), true);
  await page.click('#connected-clear');
  await page.click('#connected-clear');
  await waitFor(page, () => document.getElementById('connected-clear').disabled, null, { what: 'the key forgotten' });
  await closePage(page);
});

test('the local AI notice: Ask says why, Later hides it, Check again finds it back', { timeout: 90000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, { what: 'ready' });
  await env.driver.cmd('ollama-down', true);
  try {
    await page.click('#status-btn');
    await page.waitForSelector('#ollama-notice:not([hidden])');
    await page.fill('#vemo-question', 'Where do kestrels nest?');
    await page.press('#vemo-question', 'Enter');
    await page.waitForSelector('#ask-note:not([hidden])');
    assert.match(await text(page, '#ask-note'), /^The local AI \(Ollama\) is not answering/);
    assert.equal(await page.inputValue('#vemo-question'), 'Where do kestrels nest?', 'the question stays in the box');
    assert.equal(sentTo(page, 'POST', '/api/chat').length, 0);
    await shot(page, 'quality-local-ai-down');

    await page.click('#runtimeNoticeRetry');
    await waitFor(page, () => document.getElementById('runtime-notice-result').textContent === 'The local AI is still not answering.', null, { what: 'checked again' });
    await page.click('#runtimeNoticeLater');
    assert.equal(await page.isHidden('#ollama-notice'), true);
    await page.click('#status-btn');
    await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'trouble', null, { what: 'refreshed' });
    assert.equal(await page.isHidden('#ollama-notice'), true, 'Later holds while the local AI stays down');
  } finally {
    await env.driver.cmd('ollama-down', false);
  }
  await page.click('#status-btn');
  await waitFor(page, () => document.getElementById('status-btn').getAttribute('data-status') === 'ready', null, { what: 'ready again' });
  assert.equal(await page.isHidden('#ask-note'), true);
  await page.press('#vemo-question', 'Enter');
  await page.waitForSelector('.turn[data-state=done]', { timeout: 60000 });
  assert.equal(sentTo(page, 'POST', '/api/chat').length, 1);
  await closePage(page);
});
