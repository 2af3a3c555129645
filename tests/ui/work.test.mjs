// The Work screen against the real server and answer engine, with the model
// stand-ins scripted by system prompt: a streamed, cited answer and its
// source in the reading pane; questions strictly one at a time; the kept
// history; general-knowledge and Connected AI permission; stop, failure and
// "Try again"; no preference in any request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  driverAndBrowser, withDriver, openPage, shot, waitFor, until, sentTo, ask, turns, turnsEnded, chatBodies,
  localModel, pieces, closePage, assertAccessible,
} from './harness.mjs';

const env = driverAndBrowser();

const VARDAR = 'Where does the Vardar river flow?';
const CITED = 'The Vardar river flows south through Skopje and Veles to the Aegean Sea near Thessaloniki [1].';

// Prompts of the writer (or of the general-knowledge writer) that the
// Ollama stand-in received, in order.
async function writerPrompts(d = env.driver, system = 'careful assistant') {
  return (await d.calls()).ollama_generate.filter((c) => c.system.includes(system)).map((c) => c.prompt);
}

// Keeps every text the turn's status line shows, as it changes.
function recordStatusLines() {
  window.__statusLines = [];
  new MutationObserver(() => {
    for (const s of document.querySelectorAll('#conversation [data-role=status]')) {
      const t = s.textContent;
      if (!s.hidden && t && window.__statusLines[window.__statusLines.length - 1] !== t) window.__statusLines.push(t);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

test('a question streams status and progress, then a cited answer whose source opens in the reading pane', async () => {
  await env.driver.cmd('script', { ollama: localModel({ writer: { text: CITED, pieces: pieces(CITED), piece_delay_ms: 60 } }) });
  const page = await openPage(env.browser, null);
  await page.addInitScript(recordStatusLines);
  await page.goto(env.driver.url);
  await ask(page, VARDAR);
  await waitFor(page, () => document.getElementById('stop').disabled === false, null, { what: 'the answer to start' });
  await turnsEnded(page, 1);
  const [t] = await turns(page);
  assert.equal(t.state, 'done');
  assert.equal(t.kind, 'answer');
  assert.equal(t.answer, CITED);
  // A real model wrote it: no demo note.
  assert.equal(await page.$('#conversation [data-role=simulated-note]'), null);

  const lines = await page.evaluate(() => window.__statusLines);
  assert.ok(lines.includes('writing answer'), `status lines: ${lines.join(' | ')}`);
  assert.ok(lines.some((l) => /^writing your answer — \d+ words so far$/.test(l)), `a progress line among: ${lines.join(' | ')}`);
  const stats = await page.textContent('#conversation [data-role=stats]');
  assert.match(stats, /^\d+ s · \d+ words · [\d.]+ words\/s$/);

  const sources = await page.$$eval('#conversation [data-role=sources] button', (bs) =>
    bs.map((b) => ({ n: b.getAttribute('data-source-n'), cited: b.getAttribute('data-cited'), text: b.textContent })),
  );
  assert.deepEqual(sources, [{ n: '1', cited: 'true', text: '[1] River Notes — The Vardar river' }]);
  await shot(page, 'work-cited-answer');

  await page.click('#conversation [data-role=sources] button[data-source-n="1"]');
  await waitFor(page, () => !document.getElementById('reader').hidden, null, { what: 'the reading pane' });
  assert.equal(await page.textContent('#reader-title'), '[1] River Notes');
  assert.match(await page.textContent('#reader-body'), /^The Vardar river flows south from the Shar mountains/);
  assert.match(await page.textContent('#reader-meta'), /The Vardar river/);
  await shot(page, 'work-reading-pane');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#reader', (r) => r.hidden), true);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a second question waits until the first answer has ended', async () => {
  // The first answer's writer is held until the second question is queued,
  // however long the machine takes to type it.
  const slow = 'First answer: the Vardar reaches the Aegean Sea [1].';
  await env.driver.cmd('script', { ollama: localModel({ writer: { text: slow, pieces: pieces(slow), hold: true } }) });
  const page = await openPage(env.browser, null);
  // In the page's own order: each chat request sent, each answer stream ended.
  await page.addInitScript(() => {
    window.__chatOrder = [];
    const fetch0 = window.fetch;
    window.fetch = function (input, init) {
      if (String(input).endsWith('/api/chat')) window.__chatOrder.push(`sent ${JSON.parse(init.body).message}`);
      return fetch0.call(this, input, init);
    };
    const read0 = ReadableStreamDefaultReader.prototype.read;
    ReadableStreamDefaultReader.prototype.read = function () {
      return read0.call(this).then((r) => {
        if (r.done) window.__chatOrder.push('ended');
        return r;
      });
    };
  });
  await page.goto(env.driver.url);
  await ask(page, VARDAR);
  await waitFor(page, () => !document.getElementById('stop').disabled, null, { what: 'the first answer to start' });
  await ask(page, 'Does the Vardar river flow through Veles?');
  assert.equal(await page.textContent('#queue-line'), '1 question waits until the current answer ends.');
  assert.equal(sentTo(page, 'POST', '/api/chat').length, 1, 'the second question is not sent yet');
  await shot(page, 'work-queued');
  await env.driver.cmd('release');
  await turnsEnded(page, 2);
  assert.equal(sentTo(page, 'POST', '/api/chat').length, 2);
  assert.deepEqual(await page.evaluate(() => window.__chatOrder), [`sent ${VARDAR}`, 'ended', 'sent Does the Vardar river flow through Veles?', 'ended']);
  assert.equal(await page.textContent('#queue-line'), '');
  // The server saw them in that order.
  const prompts = await writerPrompts();
  const last = prompts.slice(-2);
  assert.match(last[0], /Vardar river flow/);
  assert.match(last[1], /Veles\?/);
  await closePage(page);
});

test('the history sent is the last 6 kept entries; commands, permission requests and "!" questions are not kept', async () => {
  await env.driver.cmd('script', { ollama: localModel({ writer: CITED }) });
  const page = await openPage(env.browser, env.driver.url);
  const questions = [
    VARDAR,
    'Does the Vardar river flow through Skopje?',
    'Does the Vardar river flow through Veles?',
    'Does the Vardar river reach the Aegean Sea?',
    'Does the Vardar river flow near Thessaloniki?',
  ];
  for (let i = 0; i < questions.length; i++) {
    await ask(page, questions[i]);
    await turnsEnded(page, i + 1);
  }
  // A command: sent without history, answered as a command, not kept.
  await ask(page, '!help');
  await turnsEnded(page, 6);
  // A question that gets a request for permission, not kept either.
  await env.driver.cmd('script', { ollama: localModel({ affirm: false, writer: CITED }) });
  await ask(page, 'What colour is the tomato compost heap in winter?');
  await turnsEnded(page, 7);
  await env.driver.cmd('script', { ollama: localModel({ writer: CITED }) });
  await ask(page, 'Does the Vardar river flow south from the Shar mountains?');
  await turnsEnded(page, 8);

  const all = await turns(page);
  assert.deepEqual(all.map((t) => t.kind), ['answer', 'answer', 'answer', 'answer', 'answer', 'command', 'permission', 'answer']);
  const bodies = chatBodies(page);
  const kept = [];
  for (let i = 0; i < bodies.length; i++) {
    const b = bodies[i];
    if (b.message.startsWith('!')) {
      assert.deepEqual(b.history, [], `${b.message} is sent without history`);
    } else {
      assert.deepEqual(b.history, kept.slice(-6), `history of request ${i + 1}`);
    }
    assert.ok(b.history.length <= 6);
    if (all[i].kind === 'answer') kept.push({ role: 'user', text: b.message }, { role: 'assistant', text: all[i].answer.slice(0, 500) });
  }
  assert.ok(!JSON.stringify(bodies[7].history).includes('!help'));
  assert.ok(!JSON.stringify(bodies[7].history).includes('tomato'));
  await shot(page, 'work-history');
  await closePage(page);
});

test('an answer that ran out of time is not kept in the history', async () => {
  await withDriver(async (own) => {
    const slow = 'A slow answer [1] that takes longer than its budget.';
    await own.cmd('script', { ollama: localModel({ writer: { text: slow, pieces: pieces(slow), piece_delay_ms: 600 } }) });
    const page = await openPage(env.browser, own.url);
    await ask(page, VARDAR);
    await turnsEnded(page, 1);
    assert.equal((await turns(page))[0].kind, 'timeout');
    const keep = await page.$('#conversation [data-permission=timeout] [data-action=keep-waiting]');
    assert.ok(keep, 'the time-out offers to keep waiting');
    await shot(page, 'work-timeout');
    await own.cmd('script', { ollama: localModel({ writer: CITED }) });
    await ask(page, 'Does the Vardar river flow through Veles?');
    await turnsEnded(page, 2);
    assert.deepEqual(chatBodies(page)[1].history, []);
    await closePage(page);
  }, ['--answer-budget-ms=1500']);
});

test('general knowledge is used only after the person allows it', async () => {
  // Without the judge's affirmation nothing is admitted as evidence.
  const generalText = 'Tomatoes are usually red when ripe.';
  await env.driver.cmd('script', { ollama: localModel({ affirm: false, writer: CITED, general: generalText }) });
  const page = await openPage(env.browser, env.driver.url);
  await ask(page, 'What colour are ripe tomatoes?');
  await turnsEnded(page, 1);
  assert.equal((await turns(page))[0].kind, 'permission');
  // One voice: VE MO says once that it found nothing and offers the choice,
  // never switching to "I".
  const said = await page.textContent('#conversation article.turn');
  assert.doesNotMatch(said, /\bI\b/, said);
  assert.equal(said.match(/did not find|found nothing|could not find/g)?.length, 1, said);
  const general = 'If you are not confident';
  assert.equal((await writerPrompts(env.driver, general)).length, 0, 'no general answer was written before the permission');
  await shot(page, 'work-general-permission');
  await page.click('#conversation [data-permission=general] [data-action=allow-general]');
  await turnsEnded(page, 2);
  const [first, second] = chatBodies(page);
  assert.equal(first.allow_general, false);
  assert.equal(second.allow_general, true);
  assert.equal(second.message, first.message);
  const t = (await turns(page))[1];
  assert.equal(t.kind, 'answer');
  assert.match(t.answer, /Tomatoes are usually red when ripe/);
  assert.equal((await writerPrompts(env.driver, general)).length, 1, 'the general answer was written after the permission');
  await closePage(page);
});

test('Connected AI: the exact preview is shown, nothing leaves before approval, the token is sent back', async () => {
  await withDriver(async (own) => {
    await own.cmd('connected', { key: own.openai_key, model: 'gpt-4o' });
    const remote = 'Connected answer: the Vardar flows to the Aegean Sea [1].';
    await own.cmd('script', { ollama: localModel({ writer: CITED }), openai: [{ match: 'Vardar', text: remote }] });
    const page = await openPage(env.browser, null);
    let previewReply = null;
    page.on('response', async (r) => {
    if (new URL(r.url()).pathname !== '/api/chat' || previewReply) return;
    const text = await r.text().catch(() => '');
    const final = text.split('\n\n').find((b) => b.startsWith('data: ') && b.includes('"type":"final"'));
    if (final) previewReply = JSON.parse(final.slice(6)).reply;
    });
    await page.goto(own.url);
    await waitFor(page, () => !document.getElementById('answerConnected').disabled, null, { what: 'Connected AI to be offered' });
    assert.equal(await page.isHidden('#openConnectedSettings'), true, 'no set-up offer once Connected AI is set up');
    await page.click('#answerConnected');
    assert.equal(await page.getAttribute('#answerConnected', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#answerLocal', 'aria-pressed'), 'false');
    await ask(page, VARDAR);
    await turnsEnded(page, 1);
    assert.equal((await turns(page))[0].kind, 'permission');
    await until(() => previewReply, { what: 'the preview reply' });
    const preview = previewReply.connected_preview;
    assert.ok(preview.approval_token, 'the preview carries a token');
    const shown = await page.evaluate(() => ({
    question: document.querySelector('[data-role=preview-question]').textContent,
    passages: Array.from(document.querySelectorAll('[data-role=preview-passage]')).map((p) => p.textContent),
    whiteSpace: getComputedStyle(document.querySelector('[data-role=preview-question]')).whiteSpace,
    }));
    assert.equal(shown.question, preview.question);
    assert.deepEqual(shown.passages, preview.passages.map((p) => p.text));
    assert.match(shown.whiteSpace, /pre/, 'the preview keeps its white space');
    let seen = await own.calls();
    assert.equal(seen.openai_requests, 0, 'nothing reached OpenAI before the approval');
    await shot(page, 'work-connected-preview');

    await page.click('#conversation [data-permission=connected] [data-action=approve-connected]');
    await turnsEnded(page, 2);
    const approved = chatBodies(page)[1];
    assert.equal(approved.use_connected, true);
    assert.equal(approved.allow_connected, true);
    assert.equal(approved.approval_token, preview.approval_token);
    const t = (await turns(page))[1];
    assert.equal(t.kind, 'answer');
    assert.equal(t.answer, remote);
    seen = await own.calls();
    assert.equal(seen.openai_responses.length, 1);
    for (const p of preview.passages) assert.ok(seen.openai_responses[0].input.includes(p.text), 'the approved passages were sent');
    await shot(page, 'work-connected-answer');

    // A preview whose approval is gone (the key was set again) is refused
    // with a 409 whose text the page shows.
    await ask(page, VARDAR);
    await turnsEnded(page, 3);
    await own.cmd('connected', { key: own.openai_key, model: 'gpt-4o' });
    await page.click('#conversation article.turn:nth-of-type(3) [data-action=approve-connected]');
    await turnsEnded(page, 4);
    const refused = (await turns(page))[3];
    assert.equal(refused.state, 'failed');
    assert.equal(
    await page.textContent('#conversation article.turn:nth-of-type(4) [data-role=failure-detail]'),
    'Review the exact Connected AI request first. The preview expires after ten minutes and can be used once.',
    );
    assert.equal((await own.calls()).openai_responses.length, 1, 'the refused approval sent nothing');
    await shot(page, 'work-connected-refused');
    await closePage(page);
  });
});

test('stop shows what arrived with a stop mark; a failure offers Try again', async () => {
  const slow = 'This answer is written slowly, word by word, so that it can be stopped [1].';
  await env.driver.cmd('script', { ollama: localModel({ writer: { text: slow, pieces: pieces(slow), piece_delay_ms: 500 } }) });
  const page = await openPage(env.browser, env.driver.url);
  await ask(page, VARDAR);
  await waitFor(page, () => /writing/.test(document.querySelector('#conversation [data-role=status]')?.textContent ?? ''), null, {
    what: 'the writer to start',
  });
  await page.click('#stop');
  await turnsEnded(page, 1);
  let [t] = await turns(page);
  assert.equal(t.state, 'stopped');
  assert.match(t.stream, /■ Stopped$/);
  assert.equal(await page.$eval('#stop', (b) => b.disabled), true);
  await shot(page, 'work-stopped');

  // The connection fails: the failure text and Try again, which asks again.
  await env.driver.cmd('script', { ollama: localModel({ writer: CITED }) });
  await page.route('**/api/chat', (route) => route.abort('connectionreset'));
  await ask(page, VARDAR);
  await turnsEnded(page, 2);
  t = (await turns(page))[1];
  assert.equal(t.state, 'failed');
  assert.equal(
    await page.textContent('#conversation article.turn:nth-of-type(2) [data-role=failure-text]'),
    'VE MO could not finish this answer. Your library, settings, and sources were not changed.',
  );
  await shot(page, 'work-failed');
  await page.unroute('**/api/chat');
  await page.click('#conversation article.turn:nth-of-type(2) [data-action=retry]');
  await turnsEnded(page, 3);
  t = (await turns(page))[2];
  assert.equal(t.kind, 'answer');
  assert.equal(t.answer, CITED);
  await closePage(page);
});

test('no preference value reaches the server', async () => {
  const prefs = {
    'vemo-theme': 'fern-haze-night',
    'vemo-ui-scale': '110',
    'vemo-theme-colour': JSON.stringify({ 'fern-haze-night': '#7a39c4' }),
    'vemo-nav': 'side',
    'vemo-content-width': '1234',
    'vemo-tooltips-v1': 'off',
    'vemo-guide-v1': JSON.stringify(['guide-notice-q7x']),
    'vemo-zu-guide-intro-v1': 'seen',
    'vemo-first-run-v1': JSON.stringify({ answered: true, marker_q7x: true }),
    'vemo-thoughts': 'off',
    'vemo-how-pane': 'off',
    'vemo-source-pane-width-v1': '777',
    'vemo-zu-panel-width-v1': '555',
    'vemo-import-profile': 'thorough',
    'vemo-import-connection-scope': 'collection',
    'vemo-import-connection-category': 'contradiction',
  };
  await env.driver.cmd('script', { ollama: localModel({ writer: CITED }) });
  const page = await openPage(env.browser, null, { storage: prefs });
  await page.goto(env.driver.url);
  await ask(page, VARDAR);
  await turnsEnded(page, 1);
  await page.click('#conversation [data-role=sources] button');
  await page.click('#nav-add');
  await page.click('[data-import-profile=quick]');
  await page.click('#nav-settings');
  await waitFor(page, () => document.querySelectorAll('#settings-fields input').length > 0);
  await page.click('#saveSet');
  await waitFor(page, () => document.getElementById('settings-result').textContent !== '');
  await page.selectOption('#themeChoice', 'classic');
  const sent = page.sent.filter((r) => new URL(r.url).origin === env.driver.url);
  assert.ok(sent.some((r) => r.body), 'requests with bodies were sent');
  const values = ['#7a39c4', '7a39c4', '1234', 'guide-notice-q7x', 'marker_q7x', '777', '555', 'thorough', 'contradiction', 'fern-haze', 'classic'];
  // Whole words only: a loopback port such as 45559 must not read as 555.
  const word = (v) => new RegExp(`(?<![0-9A-Za-z])${v.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![0-9A-Za-z])`);
  for (const r of sent) {
    const where = `${r.method} ${r.url} ${r.body ?? ''}`;
    for (const v of values) assert.ok(!word(v).test(where), `${v} was sent: ${where.slice(0, 200)}`);
  }
  await closePage(page);
});

test('a route that answers with the page is reported as a failure, never read as data', async () => {
  // What the server's catch-all answers for a route it does not have: the
  // page itself, as HTML with status 200.
  const page = await openPage(env.browser, null);
  await page.route('**/api/policy', async (route) => route.fulfill({ response: await route.fetch({ url: env.driver.url + '/' }) }));
  await page.goto(env.driver.url);
  await waitFor(page, () => document.getElementById('answer-style-result').textContent !== '', null, { what: 'the answer style result' });
  assert.equal(await page.$eval('#answerStyleBtn', (s) => s.disabled), true);
  assert.equal(
    await page.textContent('#answer-style-result'),
    'Answer style cannot be changed now: This part of VE MO is not available in this version.',
  );
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Each quick action on Work, pressed from the keyboard in a narrow window:
// the screen it opens, the field that takes the focus, and the text put in
// that field (nothing is saved or sent by the press itself).
test('the quick actions open their screen part and focus its first field, at 360 px', async () => {
  const page = await openPage(env.browser, env.driver.url, { viewport: { width: 360, height: 740 } });
  const writes = [];
  page.on('request', (r) => { if (r.method() !== 'GET') writes.push(`${r.method()} ${new URL(r.url()).pathname}`); });
  // In a narrow window the screens sit behind the menu button.
  const toWork = async () => {
    if (!(await page.isVisible('#nav-chat'))) await page.click('#menuBtn');
    await page.click('#nav-chat');
  };
  const rules = (await (await page.request.get(env.driver.url + '/api/policy')).json()).synthesis_rules ?? [];
  const group = await page.evaluate(() => {
    const g = document.getElementById('quickActions');
    return { fits: g.scrollWidth <= g.clientWidth && document.documentElement.scrollWidth <= window.innerWidth,
      texts: [...g.querySelectorAll('button')].map((b) => `${b.getAttribute('data-action')}=${b.textContent}`) };
  });
  assert.ok(group.fits, 'the group fits the window');
  assert.deepEqual(group.texts, ['add-instruction=Add instruction', 'add-topic-instruction=Add topic instruction',
    'build-working-knowledge=Build Working Knowledge', 'compare-sources=Compare sources',
    'propose-answer-rule=Propose answer rule', 'review-instructions=Review instructions']);
  // [action, screen shown, focused element, its value afterwards (null: not checked)]
  const cases = [
    ['add-instruction', 'learning', 'pol-synthesis_rules', [...rules, ''].join('\n')],
    ['add-topic-instruction', 'learning', 'pol-synthesis_rules', [...rules, 'For answers about '].join('\n')],
    ['build-working-knowledge', 'learning', 'wkTopic', null],
    ['compare-sources', 'chat', 'vemo-question', 'Compare '],
    ['propose-answer-rule', 'learning', 'pol-top_k', null],
    ['review-instructions', 'learning', 'lessons-title', null],
  ];
  for (const [action, screen, focused, value] of cases) {
    await toWork();
    await page.focus(`#quickActions button[data-action=${action}]`);
    await page.keyboard.press('Enter');
    const at = await waitFor(page, ([id, v]) => {
      const a = document.activeElement;
      if (a?.id !== id || (v !== null && a.value !== v)) return null;
      return { screen: document.documentElement.getAttribute('data-screen'), visible: a.matches(':focus-visible'),
        inView: a.getBoundingClientRect().bottom > 0 && a.getBoundingClientRect().top < window.innerHeight,
        caretAtEnd: v === null || a.selectionStart === a.value.length };
    }, [focused, value], { what: `${action}: focus on #${focused}` });
    assert.deepEqual(at, { screen, visible: true, inView: true, caretAtEnd: true }, action);
  }
  // A rulebook that arrives after the press: the starter line goes after
  // its rules, not under the drawing of the form.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/policy', async (route) => {
    const served = await route.fetch();
    const body = await served.json();
    await held;
    await route.fulfill({ response: served, json: { ...body, synthesis_rules: [...rules, 'Keep answers short.'] } });
  });
  await toWork();
  await page.click('#quickActions button[data-action=add-topic-instruction]');
  await waitFor(page, () => document.activeElement?.id === 'pol-synthesis_rules', null, { what: 'the writing rules focused' });
  release();
  await waitFor(page, (v) => document.getElementById('pol-synthesis_rules').value === v,
    [...rules, 'Keep answers short.', 'For answers about '].join('\n'), { what: 'the starter after the late rulebook' });
  await page.unroute('**/api/policy');
  assert.deepEqual(writes, [], 'a quick action saves and sends nothing');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Three sources titled README: two files in different folders and an
// upload. Each is told apart by the part of its origin that differs, in the
// answer's source list, in the reading pane and in the library.
const READMES = [
  { origin: '/home/ana/projects/heron/README', title: 'README', text: 'Herons nest in the alder trees by the Treska river every March.' },
  { origin: '/home/ana/projects/stork/README', title: 'README', text: 'Storks nest on the chimneys by the Treska river every March.' },
  { origin: 'upload://upload-stable/birds/readme.md', display_origin: 'upload://upload-stable/birds/README.md', title: 'README', text: 'Herons and storks nest by the Treska river in March.' },
];
const WHERE = {
  '/home/ana/projects/heron/README': { hint: '…/heron', label: 'On this computer:', place: '/home/ana/projects/heron/README' },
  '/home/ana/projects/stork/README': { hint: '…/stork', label: 'On this computer:', place: '/home/ana/projects/stork/README' },
  'upload://upload-stable/birds/README.md': { hint: 'birds/README.md', label: 'Uploaded file:', place: 'birds/README.md' },
};

test('sources of one title are told apart in the source list, the reading pane and the library', async () => {
  await withDriver(async (own) => {
    await own.cmd('seed-sources', READMES);
    const answer = 'Herons and storks nest by the Treska river in March [1] [2] [3].';
    await own.cmd('script', { ollama: localModel({ writer: answer }) });
    const page = await openPage(env.browser, own.url);
    await ask(page, 'When do herons and storks nest by the Treska river?');
    await turnsEnded(page, 1);
    const listed = await page.$$eval('#conversation [data-role=sources] button', (bs) =>
      bs.map((b) => ({ n: b.getAttribute('data-source-n'), text: b.textContent, hint: b.querySelector('[data-role=origin-hint]')?.textContent ?? '' })));
    const readmes = listed.filter((s) => s.text.includes('README'));
    assert.equal(readmes.length, 3, JSON.stringify(listed));
    assert.deepEqual(readmes.map((s) => s.hint).sort(), [' (birds/README.md)', ' (…/heron)', ' (…/stork)']);
    assert.equal(new Set(readmes.map((s) => s.text)).size, 3, 'three different lines');
    for (const s of listed.filter((x) => !x.text.includes('README'))) assert.equal(s.hint, '', `a unique title has no hint: ${s.text}`);
    assert.ok(listed.every((s) => !s.text.includes('upload://')));
    for (const w of [360, 390, 1280]) {
      await page.setViewportSize({ width: w, height: 800 });
      await shot(page, `work-same-titles-${w}`);
    }
    await page.setViewportSize({ width: 1280, height: 860 });

    // Each opens in the reading pane with its hint beside the title and
    // where it is, once the document's details have been read too.
    for (const s of readmes) {
      const details = page.waitForResponse((r) => /\/api\/docs\/[^/]+\/links$/.test(new URL(r.url()).pathname));
      await page.click(`#conversation [data-role=sources] button[data-source-n="${s.n}"]`);
      await details;
      // The answer's handler has run by the next frame.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      const want = Object.values(WHERE).find((w) => s.hint === ` (${w.hint})`);
      assert.equal(await page.textContent('#reader-title'), `[${s.n}] README (${want.hint})`);
      assert.equal(await page.textContent('#reader-where-label'), want.label);
      assert.equal(await page.textContent('#reader-where-text'), want.place);
      assert.doesNotMatch(await page.textContent('#reader'), /upload:\/\//);
      if (s === readmes[0]) {
        await assertAccessible(page, 'the reading pane of a README');
        await shot(page, 'work-same-titles-reader');
      }
      await page.keyboard.press('Escape');
    }

    // The library lists where each is, and its source pane says so.
    await page.click('#nav-kb');
    await page.fill('#docSearch', 'README');
    await waitFor(page, () => document.querySelectorAll('#kb-rows [data-role=where]').length === 3, null, { what: 'the three READMEs' });
    assert.deepEqual((await page.$$eval('#kb-rows [data-role=where]', (ns) => ns.map((n) => n.textContent))).sort(),
      Object.values(WHERE).map((w) => w.place).sort());
    // Their titles and checkboxes are named apart, as the source list names
    // them; a title of its own keeps its plain name.
    const names = async (role, name) => (await Promise.all((await page.getByRole(role, { name }).all()).map((n) => n.evaluate((e) => e.getAttribute('aria-label') || e.textContent)))).sort();
    const hinted = Object.values(WHERE).map((w) => `README (${w.hint})`).sort();
    assert.deepEqual(await names('button', /^README/), hinted);
    assert.deepEqual(await names('checkbox', /^Select README/), hinted.map((n) => `Select ${n}`));
    for (const title of hinted) assert.equal(await page.getByRole('button', { name: title, exact: true }).count(), 1, title);
    await page.click('#kb-rows tr:has([data-role=where]:text-is("birds/README.md")) [data-open-doc]');
    await waitFor(page, () => !document.getElementById('reader').hidden, null, { what: 'the source pane' });
    assert.equal(await page.textContent('#reader-title'), 'README (birds/README.md)');
    assert.equal(await page.textContent('#reader-where-text'), 'birds/README.md');
    await page.keyboard.press('Escape');

    // The suggested connections of one README name the other two apart.
    await own.cmd('seed-sources', [{ origin: READMES[0].origin, title: 'README', related: [READMES[1].origin, READMES[2].origin] }]);
    await page.click('#kb-rows tr:has([data-role=where]:text-is("/home/ana/projects/heron/README")) [data-open-doc]');
    await waitFor(page, () => document.querySelectorAll('#reader [data-edge=related]').length === 2, null, { what: 'the related sources' });
    assert.deepEqual(await page.$$eval('#reader [data-edge=related] > span', (ls) => ls.map((l) => l.textContent)),
      ['README — …/stork (90 %)', 'README — birds/README.md (90 %)']);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });
});
