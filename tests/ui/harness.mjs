// What every browser test file shares: the driver process (the real server
// over the service stand-ins, see driver.cpp), Debian's chromium through
// playwright-core, pages that record what the page sent and every console
// error or policy violation, and screenshots in the build folder.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const driverPath = process.env.VEMO_UI_DRIVER;
const shotsDir = process.env.VEMO_UI_SCREENSHOTS;

// Starts vemo-ui-driver and waits for its ready line. The returned object
// sends commands (one JSON answer each, in order) and stops the process.
export async function startDriver(args = []) {
  if (!driverPath) throw new Error('VEMO_UI_DRIVER is not set (run the browser tests through ctest)');
  const child = spawn(driverPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let exited = null;
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w.resolve(JSON.parse(line));
  });
  child.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const w of waiting.splice(0)) w.reject(new Error(`the driver exited (${code ?? signal})`));
  });
  const next = () =>
    new Promise((resolve, reject) => {
      if (exited) reject(new Error(`the driver exited (${exited.code ?? exited.signal})`));
      else waiting.push({ resolve, reject });
    });
  const ready = await next();
  return {
    ...ready,
    async cmd(name, arg = null) {
      const answer = next();
      child.stdin.write(`${name} ${JSON.stringify(arg)}\n`);
      const got = await answer;
      if (!got.ok) throw new Error(`driver ${name}: ${got.error}`);
      return got;
    },
    calls() {
      return this.cmd('calls');
    },
    async stop() {
      if (exited) return;
      const done = new Promise((resolve) => child.on('exit', resolve));
      child.stdin.end('quit\n');
      await done;
    },
  };
}

// One driver and one browser for a test file: started before its tests,
// stopped after them. The returned object holds them as driver and browser.
export function driverAndBrowser(args = []) {
  const env = {};
  before(async () => {
    env.driver = await startDriver(args);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.driver?.stop();
  });
  return env;
}

// Runs fn with a driver of its own (a fresh server cycle, hooks record and
// first-run record), stopped afterwards.
export async function withDriver(fn, args = []) {
  const own = await startDriver(args);
  try {
    return await fn(own);
  } finally {
    await own.stop();
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
}

// A fresh page. options.storage: local-storage entries set before any
// script of the page runs; options.colorScheme: "light" or "dark";
// options.clock: install Playwright's clock, paused, before the page loads,
// and count the page's fetches (fetchTimes, settled); options.track: only
// count the fetches, so that settled() can wait for them.
// The page records the JSON bodies it sent (page.sent), and every console
// error, page error and policy violation (page.problems).
// A page with the clock has a browser context of its own (the clock belongs
// to the context). The others are pages of one context per browser, which
// is much cheaper than a context each: such a page starts with empty local
// storage (cleared at its first load, before any script of the page runs),
// and closePage closes just the page. So two of them open at once share
// their local storage.
const sharedContexts = new WeakMap();
function sharedContext(browser) {
  if (!sharedContexts.has(browser)) sharedContexts.set(browser, browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: 'light' }));
  return sharedContexts.get(browser);
}
export async function closePage(page) {
  // A route handler may still be at work when the page closes (a read the
  // page had just sent, such as the status read of a page that reloaded);
  // once the test's server stops, its fetch fails. The routes are taken off
  // first, and what such a handler meets after that is of no interest.
  if (!page.isClosed()) await page.unrouteAll({ behavior: 'ignoreErrors' });
  if (page.ownContext) await page.context().close();
  else await page.close();
}
export async function openPage(browser, url, options = {}) {
  const viewport = options.viewport ?? { width: 1280, height: 860 };
  const colorScheme = options.colorScheme ?? 'light';
  let page;
  if (options.clock) {
    page = await (await browser.newContext({ viewport, colorScheme })).newPage();
  } else {
    page = await (await sharedContext(browser)).newPage();
    await page.setViewportSize(viewport);
    if (colorScheme !== 'light') await page.emulateMedia({ colorScheme });
    await page.addInitScript(() => {
      // sessionStorage belongs to this page alone: the first load of each
      // origin in it starts from empty local storage.
      if (sessionStorage.getItem('vemo-test-page')) return;
      sessionStorage.setItem('vemo-test-page', '1');
      localStorage.clear();
    });
  }
  page.ownContext = !!options.clock;
  page.sent = [];
  page.problems = [];
  page.inflight = new Set();
  page.on('request', (req) => {
    const body = req.postData();
    page.sent.push({ method: req.method(), url: req.url(), body, at: Date.now() });
    page.inflight.add(req);
  });
  page.on('requestfinished', (req) => page.inflight.delete(req));
  page.on('requestfailed', (req) => page.inflight.delete(req));
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.storage) {
    await page.addInitScript((entries) => {
      // Only on the first load: a reload keeps what the page saved since.
      if (sessionStorage.getItem('vemo-test-seeded')) return;
      sessionStorage.setItem('vemo-test-seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.clock || options.track) {
    // Every fetch the page starts is noted with the page's clock at that
    // moment, and counted as pending until it and the reading of its body
    // have ended. __vemoIdle() resolves once nothing is pending on a later
    // task (a message, which the clock does not hold back), so that the
    // page's own handlers of the last answer have run by then.
    await page.addInitScript(() => {
      const original = window.fetch;
      const readText = Response.prototype.text;
      const waiters = [];
      window.__vemoFetches = [];
      window.__vemoPending = 0;
      window.__vemoIdle = () =>
        new Promise((resolve) => {
          const check = () => {
            if (window.__vemoPending !== 0) return void waiters.push(check);
            const channel = new MessageChannel();
            channel.port1.onmessage = () => (window.__vemoPending === 0 ? resolve() : waiters.push(check));
            channel.port2.postMessage(null);
          };
          check();
        });
      const track = (promise) => {
        window.__vemoPending++;
        const done = () => {
          if (--window.__vemoPending === 0) for (const w of waiters.splice(0)) w();
        };
        promise.then(done, done);
        return promise;
      };
      window.fetch = function (input, init) {
        const url = new URL(typeof input === 'string' ? input : input.url, location.href);
        window.__vemoFetches.push({ method: (init && init.method) || 'GET', path: url.pathname, at: Date.now() });
        return track(original.apply(this, arguments));
      };
      Response.prototype.text = function () {
        return track(readText.apply(this, arguments));
      };
    });
  }
  if (options.clock) {
    // Paused: time moves only when the test moves it, however slowly the
    // machine runs.
    // The clock runs from its install until it is paused, and pauseAt
    // cannot go back, so the pause is set a second past the clock as it
    // stands, read on the page. Should the machine take longer than that
    // between the reading and the pause, the refused pause has already
    // stopped the clock, and a second reading holds still.
    await page.clock.install({ time: Date.now() });
    for (let attempt = 1; ; attempt++) {
      const now = await page.evaluate(() => Date.now());
      try {
        await page.clock.pauseAt(now + 1000);
        break;
      } catch (err) {
        if (attempt > 1 || !/fast-forward to the past/.test(err.message)) throw err;
      }
    }
  }
  if (url) await page.goto(url);
  return page;
}

// Lets ms pass on the page's clock in steps of step ms; after each step it
// waits until the page has handled the answers of the requests it made, so
// that what the page does with an answer is scheduled at the time it would
// be. A step should end where the page's next timer is due: timers due
// within one step fire before the answers of the requests they start.
export async function runClock(page, ms, step = 150) {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    await settled(page);
  }
}

// Waits until every fetch the page started (on a page opened with the
// clock or the track option) has ended and the page's handlers of its answer have run.
export async function settled(page, timeout = 120000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out waiting for the page\'s requests to end')), timeout);
  });
  try {
    await Promise.race([page.evaluate(() => window.__vemoIdle()), late]);
  } finally {
    clearTimeout(timer);
  }
}

// The times on the page's clock at which the page started fetches of a
// path (method and path exact), in order; on a page opened with the clock
// option.
export function fetchTimes(page, method, pathname) {
  return page.evaluate(
    ([method, pathname]) => window.__vemoFetches.filter((f) => f.method === method && f.path === pathname).map((f) => f.at),
    [method, pathname],
  );
}

// Bodies of the requests the page sent to a path (method and path exact).
export function sentTo(page, method, pathname) {
  return page.sent.filter((r) => r.method === method && new URL(r.url).pathname === pathname);
}

// Saves a screenshot of the whole page (or of the window, when fullPage is
// false) as <build>/ui-screenshots/<name>.png.
export async function shot(page, name, { fullPage = true } = {}) {
  if (!shotsDir) return;
  mkdirSync(shotsDir, { recursive: true });
  // Transitions under way (a progress bar growing) end first.
  await until(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')), {
    timeout: 5000,
    what: 'transitions to end',
  }).catch(() => {});
  // A whole-page picture is taken from the top, where the sticky header is.
  if (fullPage) await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage });
}

// Relative luminance and contrast ratio of two CSS colours as the browser
// computed them ("rgb(r, g, b)" or "rgba(...)"), per WCAG 2.
export function parseRGB(css) {
  const m = css.match(/rgba?\(([^)]+)\)/);
  if (!m) throw new Error(`not an rgb colour: ${css}`);
  const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
  return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
}
function luminance({ r, g, b }) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
export function contrast(a, b) {
  const la = luminance(typeof a === 'string' ? parseRGB(a) : a);
  const lb = luminance(typeof b === 'string' ? parseRGB(b) : b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// Waits until fn(arg), evaluated in the page, returns a truthy value, and
// returns it. Polled from node, so that it works under Playwright's clock.
// The bounds of these waits only catch a page that never gets there: they
// are far above what a loaded machine takes, and a test file has no time
// limit of its own below CTest's (tests/ui/CMakeLists.txt).
export async function waitFor(page, fn, arg, { timeout = 120000, what = 'a page condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}

// Waits until check() (run in node, every `every` ms) returns a truthy value.
export async function until(check, { timeout = 120000, what = 'a condition', every = 40 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// Types a question on the Work screen and sends it with Enter.
export async function ask(page, text) {
  await page.fill('#vemo-question', text);
  await page.press('#vemo-question', 'Enter');
}

// The conversation's turns: their state, kind, question and shown texts.
export function turns(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#conversation article.turn')).map((t) => ({
      state: t.getAttribute('data-state'),
      kind: t.getAttribute('data-kind'),
      question: t.querySelector('[data-role=question]')?.textContent ?? '',
      answer: t.querySelector('[data-role=answer]')?.hidden ? '' : t.querySelector('[data-role=answer]')?.textContent ?? '',
      stream: t.querySelector('[data-role=stream]')?.textContent ?? '',
    })),
  );
}

// Waits until n turns have ended (any state but "waiting").
export function turnsEnded(page, n, timeout = 120000) {
  return waitFor(
    page,
    (n) => {
      const all = Array.from(document.querySelectorAll('#conversation article.turn'));
      return all.length >= n && all.slice(0, n).every((t) => t.getAttribute('data-state') !== 'waiting');
    },
    n,
    { timeout, what: `${n} answers to end` },
  );
}

// The decoded JSON bodies of the chat requests the page sent, in order.
export function chatBodies(page) {
  return sentTo(page, 'POST', '/api/chat').map((r) => JSON.parse(r.body));
}

// The local model's replies, by system prompt, for the real answer engine
// over the seeded library: the follow-up and search-query helpers suggest
// nothing (the question is searched as typed); the retrieval judge affirms
// the passages found (unless affirm is false, when nothing is admitted as
// evidence); the writer answers with writer (a text, or a reply rule's
// fields: text, pieces, piece_delay_ms); the general-knowledge writer with
// general.
export function localModel({ affirm = true, writer = '', general = '' } = {}) {
  const rule = (match, r) => ({ match, ...(typeof r === 'string' ? { text: r } : r) });
  const rules = [
    rule('You rewrite follow-up questions', ''),
    rule('You improve search queries', ''),
    rule('careful assistant that answers from provided sources', writer),
    rule('If you are not confident, say so.', general),
  ];
  if (affirm) rules.unshift(rule('You judge retrieval quality', '{"sufficient": true, "better_query": ""}'));
  return rules;
}

// A text's words as streamed pieces, each with the space before it.
export function pieces(text) {
  return text.split(' ').map((w, i) => (i ? ' ' : '') + w);
}

// The accessibility check: axe-core (tests/ui/node_modules) run inside the
// page. Answers the violations of impact "critical" or "serious" as
// "rule: target" lines; the page's own policy does not apply to a script the
// test evaluates, so nothing on the page is loosened for it.
let axeSource = null;
export async function axeViolations(page) {
  if (!axeSource) {
    const { readFileSync } = await import('node:fs');
    const { createRequire } = await import('node:module');
    axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  }
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
  });
  return found;
}

// Fails with every critical or serious violation of the page as it is now.
export async function assertAccessible(page, what) {
  const found = await axeViolations(page);
  if (found.length) throw new Error(`${what}: ${found.length} accessibility violations\n  ${found.join('\n  ')}`);
}

// Chooses files (input "#filePick") or a folder ("#folderPick") on Add
// sources and starts their import from the button the page then offers.
export async function importChosen(page, input, files) {
  await page.setInputFiles(input, files);
  await page.click(input === '#folderPick' ? '#startImportFolder' : '#startImport');
}
