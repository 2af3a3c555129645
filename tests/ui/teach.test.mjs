// The Teach VE MO screen against the real rulebook, proposal, instruction,
// working-note and draft routes: a learning store seeded by the driver with
// proposals, instructions and notes in every review state; rulebook saves,
// versions viewed and restored, the answer style changed in place; decisions
// on proposals; the review inbox; the Working Knowledge builder locally and
// through Connected AI's preview and approval; a keyboard walk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, withDriver, openPage, shot, waitFor, until, sentTo, closePage, assertAccessible } from './harness.mjs';

const env = driverAndBrowser();
let seeded = null;

async function openTeach() {
  if (!seeded) seeded = await env.driver.cmd('seed-learning');
  const page = await openPage(env.browser, env.driver.url);
  await page.click('#nav-learning');
  await waitFor(page, () => /version \d+/.test(document.getElementById('policy-version').textContent) &&
    document.querySelectorAll('#pattern-list [data-pattern-id]').length > 0, null, { what: 'the Teach screen' });
  return page;
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const policyVersion = async (page) => Number((await text(page, '#policy-version')).match(/version (\d+)/)[1]);
const policy = (page) => page.evaluate(() => fetch('/api/policy').then((r) => r.json()));
const note = (topic) => `#pattern-list li[data-pattern-id]:has([data-role=topic]:text-is("${topic}"))`;
// The inbox entry of a note, found in the page by its topic.
const noteText = (topic) => `[...document.querySelectorAll('#pattern-list li[data-pattern-id]')].find((li) => li.querySelector('[data-role=topic]').textContent === ${JSON.stringify(topic)})`;
const noteStatus = (page, topic) => page.evaluate(`${noteText(topic)}?.querySelector('[data-role=status]').textContent`);
// Console lines of the refusals a test provokes on purpose; anything else is a fault.
const unexpected = (page, status) => page.problems.filter((p) => !p.includes(`the server responded with a status of ${status}`));

test('rulebook: the phrase filters are told in words, as the box is typed', { timeout: 60000 }, async () => {
  const page = await openTeach();
  const words = () => page.$$eval('#pol-phrase_filters-words li', (ls) => ls.map((l) => l.textContent));
  const filters = (await policy(page)).phrase_filters;
  assert.deepEqual(filters['from the web'], { source_type: 'web' });
  const shown = await words();
  assert.ok(shown.includes('\u201cfrom the web\u201d \u2192 only web pages'), JSON.stringify(shown));
  assert.ok(shown.includes('\u201cin the books\u201d \u2192 only books and files'), JSON.stringify(shown));
  assert.equal(shown.length, Object.keys(filters).length);
  // Nothing of the box's own notation is in the help or in the words.
  const help = await text(page, '#pol-phrase_filters-help');
  for (const line of [help, ...shown]) assert.doesNotMatch(line, /[{}"]|source_type/, line);
  await page.fill('#pol-phrase_filters', '{"in my garden notes": {"collection": "Gardens", "source_type": "book"}, "anything": {}}');
  assert.deepEqual(await words(), [
    '\u201cin my garden notes\u201d \u2192 only sources in the collection \u201cGardens\u201d that are also books and files',
    '\u201canything\u201d \u2192 the whole library',
  ]);
  await page.fill('#pol-phrase_filters', '{"from the web": ');
  assert.match((await words()).join(' '), /cannot be read/);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('rulebook: save a new version, view and restore one, change the answer style in place', { timeout: 90000 }, async () => {
  const page = await openTeach();
  const start = await policyVersion(page);
  const oldTopK = (await policy(page)).top_k;

  // A refusal is the server's text; nothing new is saved.
  await page.fill('#pol-top_k', '0');
  await page.click('#savePolicy');
  await waitFor(page, () => document.getElementById('policy-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await text(page, '#policy-result'), 'policy top_k must be positive');
  assert.equal(await policyVersion(page), start);

  await page.fill('#pol-top_k', '7');
  await page.fill('#pol-synthesis_rules', 'Quote the source.\nKeep it short.');
  await page.click('#savePolicy');
  await waitFor(page, (v) => document.getElementById('policy-result').textContent === `Saved as version ${v}.`, start + 1, { what: 'the save' });
  const put = sentTo(page, 'PUT', '/api/policy').map((r) => JSON.parse(r.body)).at(-1);
  assert.equal(put.top_k, 7);
  assert.deepEqual(put.synthesis_rules, ['Quote the source.', 'Keep it short.']);
  assert.equal(put.evidence_mode, (await policy(page)).evidence_mode, 'keys the form does not show go back unchanged');
  await waitFor(page, (v) => !!document.querySelector(`#policy-versions li[data-version="${v}"]`), start + 1, { what: 'the new version listed' });
  assert.match(await text(page, `#policy-versions li[data-version="${start + 1}"]`), /\(in force\)/);
  assert.equal(await page.$(`#policy-versions li[data-version="${start + 1}"] [data-version-restore]`), null, 'the version in force offers no restore');

  await page.click(`[data-version-view="${start}"]`);
  await waitFor(page, () => !document.getElementById('policy-version-view').hidden, null, { what: 'the version view' });
  assert.match(await text(page, '[data-role=version-text]'), new RegExp(`Passages per answer: ${oldTopK}\\n`));

  // Restoring needs a second press; the restored content is saved as a new version.
  const restore = `[data-version-restore="${start}"]`;
  await page.click(restore);
  assert.equal(await text(page, restore), `Press again to restore version ${start}`);
  assert.equal(sentTo(page, 'POST', '/api/policy/rollback').length, 0);
  await shot(page, 'teach-restore-armed');
  await page.click(restore);
  await waitFor(page, (v) => document.getElementById('policy-result').textContent === `Version ${v} restored as version ${v + 2}.`, start, { what: 'the restore' });
  assert.deepEqual(JSON.parse(sentTo(page, 'POST', '/api/policy/rollback')[0].body), { version: start });
  assert.equal((await policy(page)).top_k, oldTopK);
  assert.equal(await page.inputValue('#pol-top_k'), String(oldTopK));

  // The answer style changes the rulebook in force without a new version. The
  // list of versions is read again after a restore, so count it once it shows the restored one.
  await waitFor(page, (v) => !!document.querySelector(`#policy-versions li[data-version="${v}"]`), start + 2, { what: 'the restored version listed' });
  const versionsBefore = await page.$$eval('#policy-versions li[data-version]', (l) => l.length);
  await page.click('[data-evidence-mode="strict"]');
  await waitFor(page, () => document.querySelector('[data-evidence-mode="strict"]').getAttribute('aria-pressed') === 'true', null, { what: 'the answer style' });
  assert.deepEqual(JSON.parse(sentTo(page, 'PATCH', '/api/policy/evidence-mode')[0].body), { evidence_mode: 'strict' });
  assert.match(await text(page, '#evidence-copy'), /^Sources only: answer only when your original documents support it/);
  const now = await policy(page);
  assert.equal(now.evidence_mode, 'strict');
  assert.equal(now.version, start + 2);
  await page.click('#nav-learning');
  assert.equal(await page.$$eval('#policy-versions li[data-version]', (l) => l.length), versionsBefore);
  await page.click('[data-evidence-mode="guided"]');
  await waitFor(page, () => document.querySelector('[data-evidence-mode="guided"]').getAttribute('aria-pressed') === 'true', null, { what: 'guided again' });
  await shot(page, 'teach-rulebook');
  // The refused rulebook is the sender's fault: a 400, never a 500.
  assert.deepEqual(unexpected(page, 400), []);
  await closePage(page);
});

test('proposals, instructions and the review inbox', { timeout: 90000 }, async () => {
  const page = await openTeach();
  const proposal = (summary) => `#proposal-list li[data-proposal-id]:has(p:text-is("${summary}"))`;
  await waitFor(page, () => document.querySelectorAll('#proposal-list [data-proposal-id]').length === 3, null, { what: 'three proposals' });
  await shot(page, 'teach-inbox');

  // An approved instruction proposal becomes an instruction.
  await page.click(`${proposal('Add instruction: answer gardening questions with the month.')} [data-action=approve]`);
  await waitFor(page, () => [...document.querySelectorAll('#lesson-list p')].some((p) => p.textContent === 'Answer gardening questions with the month.'), null, { what: 'the new instruction' });
  // Declining takes two presses and leaves the rulebook alone.
  const decline = `${proposal('Use nine passages per answer.')} [data-action=decline]`;
  await page.click(decline);
  assert.equal(await text(page, decline), 'Press again to decline');
  await page.click(decline);
  await waitFor(page, () => document.getElementById('proposal-result').textContent === 'Declined: Use nine passages per answer.', null, { what: 'the decline' });
  assert.notEqual((await policy(page)).top_k, 9);
  // An approved note proposal is an approved note in the inbox.
  await page.click(`${proposal('Working knowledge: river towns')} [data-action=approve]`);
  await waitFor(page, () => [...document.querySelectorAll('#pattern-list [data-role=topic]')].some((h) => h.textContent === 'River towns'), null, { what: 'the approved note' });
  assert.equal(await text(page, `${note('River towns')} [data-role=status]`), 'approved');
  await waitFor(page, () => document.querySelectorAll('#proposal-list [data-proposal-id]').length === 0, null, { what: 'no proposal left' });

  // Instruction text is text; removal takes two presses.
  const units = '#lesson-list li:has(p:text-is("Name <b>units</b> as the source writes them."))';
  assert.equal(await page.$$eval('#lesson-list b', (b) => b.length), 0);
  await page.click(`${units} button`);
  await page.click(`${units} button`);
  await waitFor(page, () => document.getElementById('lesson-result').textContent.startsWith('Instruction removed'), null, { what: 'the removal' });
  await until(async () => (await page.$(units)) === null, { what: 'the instruction gone' });

  // A note is drawn through the answer renderer: bold marked, markup as text.
  const floods = note('Vardar floods');
  assert.equal(await page.$eval(`${floods} strong`, (s) => s.textContent), 'embankments');
  assert.equal(await page.$$eval('#pattern-list img', (i) => i.length), 0);
  assert.match(await text(page, floods), /<img src=x onerror=alert\(1\)> stays text\./);
  // The stale note says why and offers only removal.
  const stale = note('Seedling dates');
  assert.equal(await text(page, `${stale} [data-role=stale]`), 'Needs source review: A source of this note changed since it was drafted.');
  assert.deepEqual(await page.$$eval(`${stale} button`, (b) => b.map((x) => x.getAttribute('data-action'))), ['remove']);

  // Edit, approve, pause and resume a candidate.
  await page.click(`${floods} [data-action=edit]`);
  await page.fill(`${floods} input[name=review_note]`, 'Checked against the notes.');
  await page.fill(`${floods} input[name=tags]`, 'rivers, floods');
  await page.click(`${floods} button[type=submit]`);
  await waitFor(page, () => document.getElementById('pattern-result').textContent === 'Saved: Vardar floods.', null, { what: 'the edit' });
  const put = JSON.parse(sentTo(page, 'PUT', '/api/patterns/' + (await page.$eval(floods, (l) => l.getAttribute('data-pattern-id')))).at(-1).body);
  assert.deepEqual(put.tags, ['rivers', 'floods']);
  assert.equal(put.review_note, 'Checked against the notes.');
  await until(async () => (await page.evaluate(`${noteText('Vardar floods')}?.textContent`))?.includes('Your note: Checked against the notes.'), { what: 'the edited note drawn' });
  for (const [action, status] of [['validate', 'approved'], ['pause', 'paused'], ['resume', 'approved']]) {
    await page.click(`${floods} [data-action=${action}]`);
    await until(async () => (await noteStatus(page, 'Vardar floods')) === status, { what: `${action} → ${status}` });
  }
  // Removing a candidate that named no source version says its rejection is not remembered.
  const rhythm = note('Garden rhythm');
  await page.click(`${rhythm} [data-action=remove]`);
  assert.equal(await text(page, `${rhythm} [data-action=remove]`), 'Press again to remove');
  await page.click(`${rhythm} [data-action=remove]`);
  await waitFor(page, () => document.getElementById('pattern-result').textContent.startsWith('Removed. This rejection will not be remembered'), null, { what: 'the removal message' });
  await shot(page, 'teach-notes-reviewed');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

async function chooseSource(page, query, title) {
  await page.fill('#wkSourceSearch', query);
  const box = `#wk-results li:has(label:text-is("${title}")) input`;
  await page.waitForSelector(box);
  await page.check(box);
}

test('the builder drafts locally and through Connected AI after approval', { timeout: 120000 }, async () => {
  const page = await openTeach();
  const before = (await env.driver.calls()).openai_requests;

  // Local: one request, a candidate in the inbox, nothing sent out.
  await page.fill('#wkTopic', 'Where the Vardar flows');
  await chooseSource(page, 'River', 'River Notes');
  assert.equal(await text(page, '#wk-chosen'), '1 source chosen: River Notes');
  await page.click('#wkCreate');
  await waitFor(page, () => document.getElementById('wk-result').textContent.startsWith('Drafted'), null, { what: 'the local draft', timeout: 60000 });
  const local = JSON.parse(sentTo(page, 'POST', '/api/working-notes/draft')[0].body);
  assert.equal(local.mode, 'local');
  assert.deepEqual(local.doc_ids, [seeded.river]);
  await waitFor(page, () => [...document.querySelectorAll('#pattern-list [data-role=topic]')].some((h) => h.textContent === 'Where the Vardar flows'), null, { what: 'the local candidate' });
  assert.equal(await text(page, `${note('Where the Vardar flows')} [data-role=status]`), 'waiting for review');
  assert.equal((await env.driver.calls()).openai_requests, before);

  // Connected AI: a preview first, nothing sent; approval sends the same body with the token.
  await env.driver.cmd('connected', { key: env.driver.openai_key, model: 'gpt-4o' });
  await page.click('[data-wk-mode="connected"]');
  await page.fill('#wkTopic', 'Gardens and rivers');
  await page.selectOption('#wkEvidenceBasis', 'sources_general');
  await chooseSource(page, 'Garden', 'Garden Journal');
  const previewReply = page.waitForResponse((r) => r.url().endsWith('/api/working-notes/draft'));
  await page.click('#wkCreate');
  const preview = (await (await previewReply).json()).preview;
  await page.waitForSelector('[data-role=draft-preview]');
  assert.equal((await env.driver.calls()).openai_requests, before, 'nothing leaves before the approval');
  const shown = await text(page, '[data-role=draft-preview]');
  assert.match(shown, /What would be sent to OpenAI/);
  assert.match(shown, /Topic\s*Gardens and rivers/);
  assert.match(shown, /sources and general context/);
  assert.deepEqual(await page.$$eval('[data-role=draft-preview] [data-role=preview-passage]', (s) => s.map((x) => x.textContent)),
    preview.sources.map((s) => s.text || s.excerpt));
  await shot(page, 'teach-builder-preview');
  await page.click('[data-action=approve-draft]');
  await waitFor(page, () => document.getElementById('wk-result').textContent.startsWith('Drafted'), null, { what: 'the connected draft', timeout: 60000 });
  const sent = sentTo(page, 'POST', '/api/working-notes/draft').map((r) => JSON.parse(r.body));
  assert.equal(sent.length, 3);
  assert.deepEqual(sent[2], { ...sent[1], allow_connected: true, approval_token: preview.approval_token });
  assert.equal(sent[1].allow_connected, false);
  assert.ok((await env.driver.calls()).openai_requests > before);

  // A preview approved after Settings changed the model is refused with 409, shown as its text.
  await page.fill('#wkTopic', 'Gardens again');
  await page.click('#wkCreate');
  await page.waitForSelector('[data-role=draft-preview]');
  const sentOut = (await env.driver.calls()).openai_requests;
  await env.driver.cmd('connected', { key: env.driver.openai_key, model: 'gpt-4.1-mini' });
  await page.click('[data-action=approve-draft]');
  await waitFor(page, () => document.getElementById('wk-result').getAttribute('data-kind') === 'error', null, { what: 'the refusal' });
  assert.equal(await text(page, '#wk-result'), 'Review the exact Connected AI request first. The preview expires after ten minutes and can be used once.');
  assert.equal((await env.driver.calls()).openai_requests, sentOut);
  await shot(page, 'teach-builder-refused');
  assert.deepEqual(unexpected(page, 409), []);
  await closePage(page);
});

test('the review inbox shows 20 notes a page with their count, and names each button by its note', { timeout: 120000 }, async () => {
  await withDriver(async (own) => {
    await own.cmd('seed-learning');
    await own.cmd('seed-notes', { count: 41, prefix: 'Town' });
    const page = await openPage(env.browser, own.url);
    await page.click('#nav-learning');
    await waitFor(page, () => document.querySelectorAll('#pattern-list [data-pattern-id]').length > 0, null, { what: 'the inbox' });
    const view = () => page.evaluate(() => ({
      count: document.getElementById('pattern-count').textContent,
      page: document.getElementById('pattern-page').textContent,
      topics: [...document.querySelectorAll('#pattern-list [data-pattern-id] [data-role=topic]')].map((t) => t.textContent),
      prev: document.getElementById('pattern-prev').disabled,
      next: document.getElementById('pattern-next').disabled,
    }));
    // 45 notes: the 4 seeded (one candidate), 41 more waiting.
    const first = await view();
    assert.equal(first.count, '45 notes, 43 waiting for review; showing 1–20.');
    assert.equal(first.page, 'Page 1 of 3');
    assert.equal(first.topics.length, 20);
    assert.deepEqual([first.prev, first.next], [true, false]);
    // The builder below the inbox is a few Tab presses away, not hundreds.
    await page.focus('#pattern-next');
    let presses = 0;
    while (presses < 10 && (await page.evaluate(() => !document.getElementById('workingKnowledgeBuilder').contains(document.activeElement)))) {
      await page.keyboard.press('Tab');
      presses++;
    }
    assert.ok(presses < 10, 'the builder follows the inbox');

    await page.click('#pattern-next');
    const second = await view();
    assert.equal(second.count, '45 notes, 43 waiting for review; showing 21–40.');
    assert.equal(second.page, 'Page 2 of 3');
    assert.equal(second.topics.filter((t) => first.topics.includes(t)).length, 0, 'another 20 notes');
    await page.click('#pattern-next');
    const third = await view();
    assert.equal(third.topics.length, 5);
    assert.deepEqual([third.prev, third.next], [false, true]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pattern-prev', 'focus leaves the disabled button');
    const all = new Set([...first.topics, ...second.topics, ...third.topics]);
    assert.equal(all.size, 45, 'every note on one of the pages');

    // Each button is named by the note it acts on, also while armed.
    await page.click('#pattern-prev');
    const names = await page.$$eval('#pattern-list [data-pattern-id]', (lis) => lis.flatMap((li) => {
      const topic = li.querySelector('[data-role=topic]').textContent;
      return [...li.querySelectorAll(':scope > .row button')].map((b) => ({ topic, text: b.textContent, name: b.getAttribute('aria-label') }));
    }));
    assert.ok(names.length >= 40);
    for (const b of names) assert.equal(b.name, `${b.text}: ${b.topic}`);
    const remove = '#pattern-list [data-pattern-id]:first-child [data-action=remove]';
    const topic = await page.textContent('#pattern-list [data-pattern-id]:first-child [data-role=topic]');
    await page.click(remove);
    assert.equal(await page.getAttribute(remove, 'aria-label'), `Press again to remove: ${topic}`);

    // A decision keeps the page shown.
    const pause = '#pattern-list [data-pattern-id]:nth-child(2) [data-action=pause]';
    const paused = await page.textContent('#pattern-list [data-pattern-id]:nth-child(2) [data-role=topic]');
    await page.click(pause);
    await waitFor(page, (t) => document.getElementById('pattern-result').textContent === `Paused: ${t}.`, paused, { what: 'the pause' });
    await waitFor(page, () => /^45 notes, 42 waiting/.test(document.getElementById('pattern-count').textContent), null, { what: 'the inbox read again' });
    assert.equal((await view()).page, 'Page 2 of 3');
    await assertAccessible(page, 'the review inbox');
    for (const w of [360, 390, 1280]) {
      await page.setViewportSize({ width: w, height: 800 });
      await page.$eval('#reviewPatterns', (c) => window.scrollTo(0, c.getBoundingClientRect().top + window.scrollY - 80));
      await shot(page, `teach-inbox-${w}`, { fullPage: false });
    }
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });
});

// A removal confirmed after the thing went (an earlier press, another
// window) is what was asked: the page says it is removed, never an error,
// and draws the list without it.
test('a removal of an instruction or a note that is gone already is no error', { timeout: 120000 }, async () => {
  await withDriver(async (own) => {
    await own.cmd('seed-learning');
    const page = await openPage(env.browser, own.url);
    await page.click('#nav-learning');
    await waitFor(page, () => document.querySelectorAll('#pattern-list [data-pattern-id]').length > 0 &&
      document.querySelectorAll('#lesson-list [data-lesson-id]').length > 0, null, { what: 'the Teach screen' });
    const flood = '#lesson-list li:has(p:text-is("Give the year of every flood you mention."))';
    const tomato = note('Tomato spacing');
    const cases = [
      { what: 'an instruction', button: `${flood} button`, item: flood, result: '#lesson-result',
        id: () => page.getAttribute(flood, 'data-lesson-id'), route: '/api/lessons/',
        said: 'Instruction already removed: Give the year of every flood you mention.' },
      { what: 'a note', button: `${tomato} [data-action=remove]`, item: tomato, result: '#pattern-result',
        id: () => page.getAttribute(tomato, 'data-pattern-id'), route: '/api/patterns/',
        said: 'Already removed: Tomato spacing.' },
    ];
    for (const c of cases) {
      const id = await c.id();
      await page.click(c.button);
      // Gone before the second press confirms.
      const first = await page.evaluate(([route, id]) => fetch(route + encodeURIComponent(id), { method: 'DELETE', headers: { 'Content-Type': 'application/json' } }).then((r) => r.status), [c.route, id]);
      assert.equal(first, 200, c.what);
      await page.click(c.button);
      await waitFor(page, ([sel, said]) => document.querySelector(sel).textContent === said, [c.result, c.said], { what: `${c.what}: the words` });
      assert.equal(await page.getAttribute(c.result, 'data-kind'), null, `${c.what}: not an error`);
      await until(async () => (await page.$(c.item)) === null, { what: `${c.what}: drawn without it` });
      // The test's removal and the page's own.
      assert.equal(sentTo(page, 'DELETE', c.route + id).length, 2, `${c.what}: the page's own removal was sent`);
    }
    assert.deepEqual(unexpected(page, 404), []);
    await closePage(page);
  });
});

test('keyboard walk through Teach VE MO', { timeout: 60000 }, async () => {
  const page = await openTeach();
  // Focus shown after a key press: start in a field and go back to the first choice.
  await page.focus('#pol-top_k');
  for (let i = 0; i < 8 && (await page.evaluate(() => document.activeElement.getAttribute('data-evidence-mode'))) !== 'strict'; i++) {
    await page.keyboard.press('Shift+Tab');
  }
  const reached = [];
  for (let i = 0; i < 80 && reached.at(-1) !== 'wkCreate'; i++) {
    if (i) await page.keyboard.press('Tab');
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.id || e.getAttribute('data-evidence-mode') || e.getAttribute('data-action') || e.getAttribute('data-wk-mode') || e.tagName, outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
    });
    reached.push(f.id);
    assert.ok(f.outline, `${f.id} shows its focus`);
  }
  for (const id of ['strict', 'guided', 'open', 'pol-top_k', 'savePolicy', 'validate', 'remove', 'wkTopic', 'wkCategory', 'wkTags', 'wkEvidenceBasis', 'connected', 'wkSourceSearch', 'wkCreate']) {
    assert.ok(reached.includes(id), `${id} reached by Tab: ${reached.join(' ')}`);
  }
  // A choice button and the save work from the keyboard.
  await page.focus('[data-wk-mode="connected"]');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('[data-wk-mode="connected"]', 'aria-pressed'), 'true');
  await page.focus('#pol-top_k');
  await page.keyboard.press('Enter');
  await waitFor(page, () => /^Saved as version/.test(document.getElementById('policy-result').textContent), null, { what: 'a save by Enter' });
  await closePage(page);
});
