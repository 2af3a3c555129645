// Answers are never rendered as HTML: headings, lists, bold and code are
// the only marks, every tag or stray marker shows as text, and an empty
// answer shows "(no reply)". The server streams the answers through its real
// chat route; the engine behind it is the driver's synthetic one, which
// sends exactly the answer a case needs (the real engine rewrites answers
// through its citation checks).
//
// Also the rendering benchmark (printed, not asserted): a 1 MB answer, and
// 10,000 streamed token events of 10 bytes, each at a quarter and at full
// size, from the question sent to the answer drawn and from the last byte
// received to the answer drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driverAndBrowser, openPage, shot, ask, turnsEnded, waitFor, closePage } from './harness.mjs';

const env = driverAndBrowser(['--synthetic-engine']);

// The shape of an element's content: elements as tag[children], text as
// JSON strings.
function shapeOf(sel) {
  const shape = (n) =>
    n.nodeType === 3 ? JSON.stringify(n.textContent) : `${n.tagName.toLowerCase()}[${Array.from(n.childNodes).map(shape).join(',')}]`;
  const nodes = Array.from(document.querySelectorAll(sel));
  const last = nodes[nodes.length - 1];
  return Array.from(last.childNodes).map(shape).join(',');
}

const CASES = [
  ['a script tag', '<script>window.__pwned = 1</script>', 'p["<script>window.__pwned = 1</script>"]'],
  ['an image with a handler', '<img src=x onerror="window.__pwned = 2">', 'p["<img src=x onerror=\\"window.__pwned = 2\\">"]'],
  ['a b tag next to bold', '<b>not bold</b> and **bold**', 'p["<b>not bold</b> and ",strong["bold"]]'],
  ['headings one to three, not four', '# One\n## Two\n### Three\n#### Four', 'h2["One"],h3["Two"],h4["Three"],p["#### Four"]'],
  ['lists', '- a\n* b\n+ c\n1. d\n2) e\nplain', 'ul[li["a"],li["b"],li["c"]],ol[li["d"],li["e"]],p["plain"]'],
  ['a blank line ends a list', '- a\n\n- b', 'ul[li["a"]],ul[li["b"]]'],
  ['bold and code inside a line', 'Use `ls -la` and **very** `x` **', 'p["Use ",code["ls -la"]," and ",strong["very"]," ",code["x"]," **"]'],
  ['stray markers', 'stray ` tick and ** star', 'p["stray ` tick and ** star"]'],
  ['markers in a heading and an item', '## **Big** `h`\n- **x** y', 'h3[strong["Big"]," ",code["h"]],ul[li[strong["x"]," y"]]'],
  ['no space after the marker', '-nospace\n#nospace\n1.nospace', 'p["-nospace"],p["#nospace"],p["1.nospace"]'],
  ['HTML entities stay as typed', '&lt;b&gt; &amp; &#60;', 'p["&lt;b&gt; &amp; &#60;"]'],
  ['an empty answer', '', 'p["(no reply)"]'],
  ['only white space', '  \n\n \t', 'p["(no reply)"]'],
];

test('answers are rendered as text with only headings, lists, bold and code marked', { timeout: 120000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  for (let i = 0; i < CASES.length; i++) {
    const [name, answer, want] = CASES[i];
    await env.driver.cmd('synthetic', { tokens: 0, answer });
    await ask(page, `render case ${i + 1}`);
    await turnsEnded(page, i + 1);
    const got = await page.evaluate(shapeOf, '#conversation [data-role=answer]');
    assert.equal(got, want, name);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no script of an answer ran');
  assert.equal(await page.$$eval('#conversation [data-role=answer] :is(script, img, b, iframe)', (els) => els.length), 0);
  await shot(page, 'render-cases');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('streamed tokens are shown as they arrive, then replaced by the rendered answer', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await env.driver.cmd('synthetic', { tokens: 3, bytes: 10, delay_ms: 700, answer: '**done**' });
  // Recorded in the page as the DOM changes, not by polling from node, which
  // on a slow machine can miss the 700 ms the first token stands alone: the
  // text node that first showed the first token alone, in a waiting turn.
  await page.evaluate(() => {
    window.__firstText = null;
    const seen = () => {
      const t = document.querySelector('#conversation article.turn');
      const s = t && t.querySelector('[data-role=stream]');
      if (!window.__firstText && s && t.getAttribute('data-state') === 'waiting' && s.textContent === 'abcde ghij') {
        window.__firstText = s.firstChild;
      }
    };
    new MutationObserver(seen).observe(document.getElementById('conversation'), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
  });
  await ask(page, 'stream three tokens');
  // The first token is shown while the answer is still being received.
  await waitFor(page, () => window.__firstText !== null, null, { what: 'the first token alone' });
  // What is shown is never rebuilt: the next token goes into the same text.
  await waitFor(page, () => /^abcde ghijbcdef hijk/.test(document.querySelector('#conversation [data-role=stream]').textContent), null, {
    what: 'the second token appended',
  });
  assert.equal(
    await page.evaluate(() => {
      const s = document.querySelector('#conversation [data-role=stream]');
      return s.firstChild === window.__firstText && window.__firstText.isConnected && window.__firstText.data.startsWith('abcde ghij');
    }),
    true,
    'the first token\'s text node is kept and appended to',
  );
  await waitFor(page, () => /active now/.test(document.querySelector('#conversation [data-role=life]').textContent), null, {
    what: 'the sign of life',
  });
  await shot(page, 'render-streaming');
  await turnsEnded(page, 1);
  const shape = await page.evaluate(shapeOf, '#conversation [data-role=answer]');
  assert.equal(shape, 'p[strong["done"]]');
  assert.equal(await page.$eval('#conversation [data-role=stream]', (s) => s.hidden), true);
  await closePage(page);
});

// In the page: when the chat request started, when its last body chunk was
// read, the time the page spent on the chunks it read (from a chunk handed
// to the page until the page asks for the next one: decoding, splitting and
// appending), and the first frame drawn after the answer became visible.
function timeAnswers() {
  window.__bench = {};
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    if (String(input).endsWith('/api/chat')) window.__bench = { start: performance.now() };
    return fetch0.call(this, input, init);
  };
  const read0 = ReadableStreamDefaultReader.prototype.read;
  let handed = 0;
  ReadableStreamDefaultReader.prototype.read = function () {
    if (handed) {
      window.__bench.handling = (window.__bench.handling || 0) + (performance.now() - handed);
      handed = 0;
    }
    return read0.call(this).then((r) => {
      if (!r.done) {
        window.__bench.lastChunk = performance.now();
        window.__bench.chunks = (window.__bench.chunks || 0) + 1;
        handed = performance.now();
      }
      return r;
    });
  };
  new MutationObserver((records) => {
    for (const r of records) {
      const t = r.target;
      if (t.getAttribute?.('data-role') === 'answer' && !t.hidden && !window.__bench.shown) {
        window.__bench.rendered = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => (window.__bench.shown = performance.now())));
      }
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
}

test('citation markers open their sources; a marker of an unlisted source stays text', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  await env.driver.cmd('synthetic', { tokens: 0, sources: 3, answer: 'Kestrels hover [1] and stoop [2].\n- nests [3] [7]\n`[2]` in code\n**bold [1]**' });
  await ask(page, 'cite');
  await turnsEnded(page, 1);
  const answer = '#conversation [data-role=answer]';
  assert.equal(await page.evaluate(shapeOf, answer),
    'p["Kestrels hover ",button["[1]"]," and stoop ",button["[2]"],"."],ul[li["nests ",button["[3]"]," [7]"]],p[code["[2]"]," in code"],p[strong["bold ",button["[1]"]]]');
  assert.equal(await page.getAttribute(`${answer} button[data-cite="2"]`, 'aria-label'), 'Source 2: Source 2');
  // By mouse: source 2 in the reading pane.
  await page.click(`${answer} p:first-child button[data-cite="2"]`);
  await page.waitForSelector('#reader:not([hidden])');
  assert.equal(await page.textContent('#reader-title'), '[2] Source 2');
  assert.match(await page.textContent('#reader-body'), /^Passage 2 of the synthetic answer/);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#reader'), true);
  // By keyboard: Tab reaches the marker, Enter opens it.
  await page.focus(`${answer} p:first-child button[data-cite="1"]`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-cite')), '2');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#reader:not([hidden])');
  assert.equal(await page.textContent('#reader-title'), '[2] Source 2');
  await page.keyboard.press('Escape');
  // Each source shows the start of its passage, cut on a word.
  const passages = await page.$$eval('#conversation [data-role=sources] [data-role=passage]', (l) => l.map((p) => p.textContent));
  assert.equal(passages.length, 3);
  for (const [i, p] of passages.entries()) {
    assert.match(p, new RegExp(`^Passage ${i + 1} of the synthetic answer`));
    const full = `Passage ${i + 1} of the synthetic answer, long enough to be cut on a word: ${'w'.repeat(40)} and more words follow here until the end of the passage. `.repeat(2).trim();
    const kept = p.slice(0, -1);
    assert.ok(p.endsWith('…') && p.length <= 181 && full.startsWith(kept), p);
    assert.match(full.slice(kept.length), /^[\s,.]/, `cut inside a word: ${p}`);
  }
  await shot(page, 'render-citations');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// A long answer of every kind of line, about bytes long.
function longAnswer(bytes) {
  const block = [
    '## A heading of the long answer',
    'A paragraph with **bold words** and `some code` that runs on for a while, as answers do [1].',
    '- a bulleted item with **bold** text [2]',
    '- another item with `code` in it',
    '1. a numbered item',
    '2) and another one',
    '',
  ].join('\n');
  return block.repeat(Math.ceil(bytes / (block.length + 1))).slice(0, bytes);
}

// The same answer with `markers` citation markers spread over its lines.
function citedAnswer(bytes, markers) {
  const lines = longAnswer(bytes).replace(/ \[\d\]/g, '').split('\n');
  const body = lines.map((l, i) => i).filter((i) => lines[i] && !lines[i].startsWith('#'));
  const step = Math.max(1, Math.floor(body.length / markers));
  for (let k = 0; k < markers && k * step < body.length; k++) lines[body[k * step]] += ` [${(k % 2) + 1}]`;
  return lines.join('\n');
}

async function measure(page, n, plan) {
  await env.driver.cmd('synthetic', plan);
  await ask(page, `benchmark ${n}`);
  await turnsEnded(page, n, 120000);
  const b = await waitFor(page, () => window.__bench.shown && window.__bench, null, { what: 'the answer to be drawn' });
  const shownChars = await page.evaluate(() => {
    const all = document.querySelectorAll('#conversation [data-role=answer]');
    return all[all.length - 1].textContent.length;
  });
  const cites = await page.evaluate(() => {
    const all = document.querySelectorAll('#conversation [data-role=answer]');
    return all[all.length - 1].querySelectorAll('button.cite').length;
  });
  return { total: b.shown - b.start, afterLast: b.shown - b.lastChunk, handling: b.handling || 0, chunks: b.chunks, shownChars, cites };
}

test('a question is shown in the language it was typed in', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  const cases = [['Каде тече реката Вардар?', 'mk'], ['Where does the Vardar flow?', 'en'], ['Где течёт река Вардар?', 'ru']];
  for (const [i, [question]] of cases.entries()) {
    await env.driver.cmd('synthetic', { tokens: 0, answer: 'South.' });
    await ask(page, question);
    await turnsEnded(page, i + 1);
  }
  const got = await page.$$eval('#conversation [data-role=question]', (qs) => qs.map((q) => [q.textContent, q.closest('[lang]').getAttribute('lang')]));
  assert.deepEqual(got, cases);
  await closePage(page);
});

test('status lines speak of words and seconds, never of tokens', { timeout: 60000 }, async () => {
  const page = await openPage(env.browser, env.driver.url);
  // The engine's own lines, as the answer engine writes them, each shown
  // for 800 ms before the next; then two pieces of text.
  const cases = [
    { engine: 'LLM read 240 tokens (≈180 words) in 3s · wrote 50 tokens (≈38 words) at 12.5 tok/s (≈9.5 words/s)',
      shown: 'Read about 180 words in 3 s; wrote about 38 words at 9.5 words/s.' },
    { engine: 'Drafting: 120 tokens so far', shown: 'Writing the answer…' },
    { engine: 'Checking the citations', shown: 'Checking the citations' },
  ];
  await env.driver.cmd('synthetic', { progress: cases.map((c) => c.engine), tokens: 2, bytes: 12, delay_ms: 800 });
  // Every text the status line takes, noted in the page as it changes.
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const s = document.querySelector('#conversation [data-role=status]');
      if (s && s.textContent && window.__seen.at(-1) !== s.textContent) window.__seen.push(s.textContent);
    }).observe(document.getElementById('conversation'), { subtree: true, childList: true, characterData: true });
  });
  await ask(page, 'progress lines');
  await turnsEnded(page, 1);
  const seen = await page.evaluate(() => window.__seen);
  for (const c of cases) assert.ok(seen.includes(c.shown), `${c.engine} is shown as ${c.shown} (seen ${JSON.stringify(seen)})`);
  assert.ok(seen.every((l) => !/tok/i.test(l)), JSON.stringify(seen));
  // The line under the answer: seconds, words and words per second.
  const stats = await page.textContent('#conversation [data-role=stats]');
  assert.match(stats, /^\d+ s · \d+ words? · \d+\.\d words\/s$/);
  await closePage(page);
});

test('rendering benchmark: a 1 MB answer and 10,000 token events', { timeout: 300000 }, async () => {
  const rows = [];
  const page = await openPage(env.browser, null);
  await page.addInitScript(timeAnswers);
  await page.goto(env.driver.url);
  let n = 0;
  for (const size of [256 * 1024, 1024 * 1024]) {
    const answer = longAnswer(size);
    const m = await measure(page, ++n, { tokens: 0, answer });
    assert.ok(m.shownChars > size * 0.7, 'the whole answer is shown');
    rows.push({ what: `answer of ${size / 1024} KB`, ...m });
  }
  // The same sizes with citation controls: 5,000 markers at full size.
  for (const size of [256 * 1024, 1024 * 1024]) {
    const markers = size === 1024 * 1024 ? 5000 : 1250;
    const m = await measure(page, ++n, { tokens: 0, sources: 2, answer: citedAnswer(size, markers) });
    assert.equal(m.cites, markers, 'every marker is a control');
    rows.push({ what: `${size / 1024} KB, ${markers} citations`, ...m });
  }
  for (const tokens of [2500, 10000]) {
    const m = await measure(page, ++n, { tokens, bytes: 10, sources: 2 });
    assert.equal(m.shownChars, tokens * 10, 'every token is shown');
    rows.push({ what: `${tokens} token events of 10 bytes`, ...m });
  }
  await shot(page, 'render-benchmark', { fullPage: false });
  await closePage(page);
  console.log('rendering benchmark: question sent to answer drawn; last byte received to answer drawn; the page\'s own time on the streamed chunks');
  for (const r of rows) {
    console.log(
      `  ${r.what.padEnd(32)} ${r.total.toFixed(0).padStart(6)} ms total  ${r.afterLast.toFixed(0).padStart(6)} ms after the last event  ` +
        `${r.handling.toFixed(0).padStart(5)} ms on ${r.chunks} chunks`,
    );
  }
  const growth = (a, b, k) => (rows[b][k] / rows[a][k]).toFixed(2);
  console.log(`  growth from 1/4 to full size: answer x${growth(0, 1, 'total')}; with citations x${growth(2, 3, 'total')}; tokens x${growth(4, 5, 'total')} in total, x${growth(4, 5, 'handling')} in the page's chunk handling`);
});
