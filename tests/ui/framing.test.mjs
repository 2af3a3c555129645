// The page under the server's own headers: a page of another origin cannot
// frame it, and the page itself loads without a console error or a single
// policy violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { driverAndBrowser, openPage, shot, closePage } from './harness.mjs';

const env = driverAndBrowser();

test('a page of another origin cannot frame the page', { timeout: 60000 }, async () => {
  // Another origin on loopback: its own port serves a page that frames ours.
  const framer = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><title>other</title><iframe id="f" src="${env.driver.url}/" width="600" height="400"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
  try {
    const other = `http://127.0.0.1:${framer.address().port}/`;
    const page = await openPage(env.browser, null);
    const refused = page.waitForEvent('console', (m) => /frame-ancestors|X-Frame-Options|Refused to (display|frame)/i.test(m.text()));
    await page.goto(other);
    await refused;
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the iframe exists');
    // A refused frame shows the browser's error document, never the page.
    const title = await frame.evaluate(() => document.title).catch(() => '');
    assert.notEqual(title, 'VE MO');
    const text = await frame.evaluate(() => document.body?.innerText ?? '').catch(() => '');
    assert.doesNotMatch(text, /Work|Settings/);
    await shot(page, 'framing-refused');
    await closePage(page);
  } finally {
    framer.close();
  }
});

test('the page loads under its own headers without errors or policy violations', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, null);
  const resp = await page.goto(env.driver.url + '/');
  assert.equal(resp.status(), 200);
  const headers = resp.headers();
  assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
  assert.equal(headers['x-frame-options'], 'DENY');
  // Whatever the page reads at start has been answered.
  await page.waitForLoadState('networkidle');
  // Nothing but the page's own origin was asked for.
  for (const r of page.sent) assert.equal(new URL(r.url).origin, env.driver.url, r.url);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
