// The source pane of the Knowledge base over the real routes: the links
// view with a current and an outdated suggestion, the filing edit through
// PUT /api/docs/{id}/metadata, the connections plan and a connection note
// drafted locally and through Connected AI's preview and approval, and the
// working-notes line that counts the notes by review state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, waitFor, sentTo, closePage } from './harness.mjs';

const env = driverAndBrowser();
let ids = null;

async function openSource(title) {
  if (!ids) {
    ids = await env.driver.cmd('seed-edges');
    await env.driver.cmd('seed-learning');
  }
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-kb');
  await page.click(`#kb-rows button:text-is("${title}")`);
  await page.waitForSelector('#srcSaveFiling');
  return page;
}
const text = (page, sel) => page.$eval(sel, (n) => n.textContent);

test('the pane shows suggestions with their outdated reason, and the filing is edited', { timeout: 60000 }, async () => {
  const page = await openSource('River Notes');
  await shot(page, 'kb-source-links');
  assert.equal(await text(page, '[data-edge=related]'), 'Garden Journal (82 %)');
  assert.equal(await page.getAttribute('[data-edge=related]', 'data-outdated'), 'false');
  assert.equal(await text(page, '[data-edge=contradicts] [data-role=outdated]'), 'Outdated: A source has changed since this suggestion was created.');
  assert.match(await text(page, '#reader-details'), /The Vardar from the Shar mountains to the Aegean, and its floods\./);
  assert.match(await text(page, '[data-role=citing-notes]'), /Vardar floods \(candidate\)/);

  await page.fill('#srcCollection', '  Rivers ');
  await page.fill('#srcPerspective', 'Geography');
  await page.fill('#srcTags', 'water, <b>floods</b>, water');
  await page.click('#srcSaveFiling');
  await waitFor(page, () => document.getElementById('src-filing-result').textContent === 'Filing saved.', null, { what: 'the filing saved' });
  assert.deepEqual(JSON.parse(sentTo(page, 'PUT', `/api/docs/${ids.river}/metadata`)[0].body),
    { collection: '  Rivers ', perspective: 'Geography', tags: ['water', '<b>floods</b>', 'water'] });
  // The pane shows the record as stored: trimmed, tags normalised.
  assert.equal(await page.inputValue('#srcCollection'), 'Rivers');
  assert.equal(await page.inputValue('#srcTags'), (await page.evaluate((id) => fetch(`/api/library?q=River`).then((r) => r.json()).then((p) => p.documents.find((d) => d.doc_id === id).tags.join(', ')), ids.river)));
  await waitFor(page, () => [...document.querySelectorAll('#kb-rows tr')].some((tr) => tr.textContent.includes('Rivers')), null, { what: 'the list redrawn' });
  await shot(page, 'kb-source-filing');

  // A refusal is the server's text.
  await page.evaluate(() => { document.getElementById('srcCollection').value = ''; });
  await page.route('**/metadata', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'manifest persistence is unhealthy: <disk full>' }));
  await page.click('#srcSaveFiling');
  await waitFor(page, () => document.getElementById('src-filing-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await text(page, '#src-filing-result'), 'manifest persistence is unhealthy: <disk full>');
  await closePage(page);
});

test('connections: a plan, a local note, and a Connected AI note only after approval', { timeout: 120000 }, async () => {
  const page = await openSource('Garden Journal');
  await page.click('#srcConnections');
  await page.waitForSelector('[data-role=conn-suggestions] input[data-conn-doc]');
  assert.ok(await page.$(`input[data-conn-doc="${ids.river}"]:checked`), 'River Notes suggested and kept');
  assert.equal(await page.inputValue('#srcConnTopic'), 'Connections around: Garden Journal');

  await page.click('#srcConnDraft');
  await waitFor(page, () => document.getElementById('src-conn-result').textContent.startsWith('Drafted'), null, { what: 'the local note', timeout: 60000 });
  const local = JSON.parse(sentTo(page, 'POST', `/api/docs/${ids.garden}/connections/draft`)[0].body);
  assert.equal(local.mode, 'local');
  assert.ok(local.related_doc_ids.includes(ids.river));

  const before = (await env.driver.calls()).openai_requests;
  await env.driver.cmd('connected', { key: env.driver.openai_key, model: 'gpt-4o' });
  await page.click('[data-conn-mode=connected]');
  await page.fill('#srcConnTopic', 'Floods and frost');
  const reply = page.waitForResponse((r) => r.url().endsWith('/connections/draft'));
  await page.click('#srcConnDraft');
  const preview = (await (await reply).json()).preview;
  await page.waitForSelector('#reader [data-role=draft-preview]');
  assert.equal((await env.driver.calls()).openai_requests, before, 'nothing leaves before the approval');
  assert.match(await text(page, '#reader [data-role=draft-preview]'), /Topic\s*Floods and frost/);
  assert.equal(await page.$$eval('#reader [data-role=preview-passage]', (s) => s.length), preview.sources.length);
  await shot(page, 'kb-connection-preview');
  await page.click('#reader [data-action=approve-draft]');
  await waitFor(page, () => document.getElementById('src-conn-result').textContent.startsWith('Drafted'), null, { what: 'the connected note', timeout: 60000 });
  const sent = sentTo(page, 'POST', `/api/docs/${ids.garden}/connections/draft`).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.at(-1), { ...sent.at(-2), allow_connected: true, approval_token: preview.approval_token });
  assert.ok((await env.driver.calls()).openai_requests > before);

  // The working-notes line counts the two new candidates.
  await page.click('#srcClose');
  await page.click('#nav-chat');
  await page.click('#nav-kb');
  await waitFor(page, () => document.getElementById('kb-notes').textContent.startsWith('Working notes: 4 waiting for review'), null, { what: 'the notes line' });
  assert.equal(await text(page, '#kb-notes'), 'Working notes: 4 waiting for review, 1 approved, 1 needs source review.');
  await page.click('#kb-notes-review');
  await waitFor(page, () => !document.getElementById('screen-learning').hidden, null, { what: 'Teach VE MO' });
  // It lands on the inbox, not at the top of Teach VE MO: once what Teach
  // reads has come, the inbox heading is in the window, below the sticky
  // header, and has the focus.
  await waitFor(page, () => /\d/.test(document.getElementById('pattern-count').textContent) && document.getElementById('policy-version').textContent !== '',
    null, { what: 'the inbox and the rulebook' });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const landed = await page.evaluate(() => {
    const h = document.getElementById('inbox-title');
    const r = h.getBoundingClientRect(), head = document.getElementById('topbar').getBoundingClientRect().bottom;
    return { text: h.textContent, focused: document.activeElement === h, top: r.top, bottom: r.bottom, head, scrolled: scrollY };
  });
  assert.equal(landed.text, 'Review inbox');
  assert.ok(landed.focused, 'the inbox heading has the focus');
  assert.ok(landed.top >= landed.head - 0.5 && landed.bottom <= await page.evaluate(() => innerHeight), `the inbox heading is in the window: ${JSON.stringify(landed)}`);
  assert.ok(landed.scrolled > 0, 'the page scrolled down to the inbox');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a search-store failure while reading a source is shown as the server says it', { timeout: 60000 }, async () => {
  const page = await openSource('Garden Journal');
  await page.click('#srcClose');
  await env.driver.cmd('qdrant-fail-next', 'scroll');
  await page.click('#kb-rows button:text-is("River Notes")');
  await page.waitForSelector('#reader-error:not([hidden])');
  assert.match(await text(page, '#reader-error'), /^Document details could not be read: read source links: /);
  // The pane still offers what needs no links: the source's own actions.
  assert.ok(await page.$('#srcRemove'));
  const again = page.waitForResponse((r) => r.url().endsWith('/links'));
  await page.click('#srcClose');
  await page.click('#kb-rows button:text-is("River Notes")');
  assert.equal((await again).status(), 200);
  await page.waitForSelector('[data-edge=related]');
  assert.equal(await page.isVisible('#reader-error'), false);
  await closePage(page);
});
