// Page tests: the built pages served from 127.0.0.1 to Debian's Chromium, with a scripted bridge
// in place of the shell. The fake answers each command from a table the test installs in the page
// (a value, or a function of the arguments that returns one or throws the message string), records
// every call, and delivers events the way the shell does, through __VORBELLIX__.dispatch.
import { spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';

// The driver is one of the web front end's own development packages.
export const { chromium } = createRequire(new URL('../../web/package.json', import.meta.url))('playwright-core');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

export const distDir = resolve(process.env.VX_WEB_DIST ?? new URL('../../web/dist', import.meta.url).pathname);
export const artifactDir = process.env.VX_WEB_ARTIFACTS ?? null;

export function serve(root = distDir) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, path === '/' ? 'index.html' : path);
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export function browserOptions() {
  const args = ['--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return { executablePath: process.env.VX_CHROMIUM ?? '/usr/bin/chromium', headless: true, args };
}

export const launch = () => chromium.launch(browserOptions());

// The browser of a test file: the one CTest's run shares (tests/web/browser-server.mjs, whose address
// is in the file VX_BROWSER_SERVER names) when it is up, else one of the file's own. Closing a shared
// one only drops this file's connection and the pages it opened.
async function testBrowser() {
  const shared = process.env.VX_BROWSER_SERVER;
  if (shared && existsSync(shared)) {
    try {
      return await chromium.connect(JSON.parse(readFileSync(shared, 'utf8')).endpoint, { timeout: 30000 });
    } catch (err) {
      console.error(`the shared browser did not answer (${err?.message ?? err}): this file starts its own`);
    }
  }
  return launch();
}

// One page server and one browser for a test file: started (or reached) before its first test and
// handed to `use`, closed after its last. Every page a test opens has a browser context of its own.
export function useBrowser(use) {
  let server;
  let browser;
  before(async () => {
    server = await serve();
    browser = await testBrowser();
    use(browser, server);
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
}

// Runs in the page before its scripts.
function installFakeBridge() {
  const calls = [];
  let nextListener = 1;
  window.__calls = calls;
  window.__answers = window.__answers ?? {};
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, init = {}) => {
    const text = String(url);
    if (!text.startsWith('ipc://localhost/')) return realFetch(url, init);
    const command = decodeURIComponent(text.slice('ipc://localhost/'.length));
    const args = init.body ? JSON.parse(init.body) : {};
    calls.push({ command, args });
    const reply = (status, type, body) => new Response(body, { status, headers: { 'Content-Type': type } });
    if (command === 'event|listen') return reply(200, 'application/json', String(nextListener++));
    if (command === 'event|unlisten') return reply(200, 'application/json', 'null');
    const answer = window.__answers[command];
    if (answer === undefined) return reply(400, 'text/plain', `${command} is not available in this build yet`);
    try {
      const value = typeof answer === 'function' ? await answer(args) : answer;
      return reply(200, 'application/json', JSON.stringify(value ?? null));
    } catch (err) {
      return reply(400, 'text/plain', typeof err === 'string' ? err : String(err?.message ?? err));
    }
  };
}

// Opens one page with the command table that `setup` (a function run in the page with `arg`) puts
// into window.__answers.
export async function openPage(browser, server, file, setup = () => {}, arg = null, viewport = { width: 900, height: 640 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.addInitScript(installFakeBridge);
  await page.addInitScript(setup, arg);
  await page.goto(`http://127.0.0.1:${server.address().port}/${file}`);
  page.pageErrors = errors;
  return page;
}

export const calls = (page, command) => page.evaluate((c) => window.__calls.filter((x) => c === undefined || x.command === c), command);

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__VORBELLIX__.dispatch(e, p), [event, payload]);
}

// Waits until a command has been called `count` times and answers those calls.
export async function waitForCalls(page, command, count = 1) {
  await page.waitForFunction(([c, n]) => window.__calls.filter((x) => x.command === c).length >= n, [command, count]);
  return calls(page, command);
}

export async function snapshot(page, name) {
  if (!artifactDir) return;
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: join(artifactDir, `${name}.png`) });
}

export const resetCalls = (page) => page.evaluate(() => (window.__calls.length = 0));

// Waits for a state outside the page (what the back end stored, the events the host sent): asks
// `check` (sync or async) again until it answers something truthy, and answers that; fails naming
// `what` once `limit` ms have passed. A state of the page itself is waited for in the page
// (page.waitForFunction), which sees it the moment it changes.
export async function until(check, what, { limit = 30000, every = 25 } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= end) throw new Error(`waited ${limit} ms for ${what}, which never came`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// The back end's settings once `check` of them holds.
export const settledSettings = (host, check, what = 'the expected state') =>
  until(async () => {
    const s = await host.call('get_settings');
    return check(s) ? s : null;
  }, `the settings to reach ${what}`);

// Waits until every call a page on the host made has its answer and the page has taken it in, and
// every event the host sent by then has reached the page: the page's state then is the back end's,
// and an action on it is not undone by an answer or a notice still on its way. (The host's events
// travel apart from the answers, so a command's notice can come after its answer.)
export async function answered(page) {
  // A wait that runs out names the calls still without an answer, and what the page host logged.
  const allAnswered = async () => {
    try {
      await page.waitForFunction(() => window.__calls.every((c) => 'ok' in c));
    } catch (err) {
      const waiting = await page
        .evaluate(() => window.__calls.filter((c) => !('ok' in c)).map((c) => (c.at === undefined ? c.command : `${c.command} (made ${Math.round(performance.now() - c.at)} ms ago)`)))
        .catch(() => []);
      const log = page.pageHost ? `\nthe page host's log ends:\n${page.pageHost.log().slice(-6000)}` : '';
      throw new Error(`${err.message}\ncalls without an answer: ${waiting.join(', ') || 'none'}${log}`);
    }
  };
  // The answers' handlers run in tasks after the bridge recorded them: one frame later they have.
  const frame = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
  await allAnswered();
  await frame();
  if (!page.pageHost) return;
  await page.pageHost.caughtUp();
  // What the events asked for in turn.
  await allAnswered();
  await frame();
}

// Holds back the back end's answers to `command` from `page`: each call reaches the back end (which
// answers as things stand then) and its answer reaches the page only on `release()`. `held()` is how
// many are held; after `stop()` (and `release()`) later calls go straight through.
export async function holdAnswers(page, command) {
  const waiting = [];
  let holding = true;
  let released = false;
  await page.route(`**/ipc/*/${encodeURIComponent(command)}`, async (route) => {
    if (!holding) return route.continue();
    const response = await route.fetch();
    if (!released) await new Promise((ok) => waiting.push(ok));
    await route.fulfill({ response });
  });
  return {
    held: () => waiting.length,
    stop: () => (holding = false),
    release() {
      holding = false;
      released = true;
      for (const go of waiting) go();
    },
  };
}

// The settings once `check` of them holds (the name the screens' tests use).
export const settled = settledSettings;

// ---- The real back end ----
// startHost() starts the page host (tests/web/page_host.cpp): the application's headless shell with
// its real commands and stores in a temporary home. Pages opened with openHostPage call it through
// the same ipc:// addresses they call in the shell, and every event it sends reaches them through
// __VORBELLIX__.dispatch, in order.
const WINDOWS = { 'index.html': 'main', 'hud.html': 'hud', 'scratchpad.html': 'scratchpad' };

// `env`: variables the back end starts with beside this process's own.
export async function startHost({ env = {} } = {}) {
  const program = process.env.VX_PAGE_HOST;
  if (!program) throw new Error('VX_PAGE_HOST names no page host program');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env, ASAN_OPTIONS: 'detect_leaks=0' } });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const port = await new Promise((ok, fail) => {
    // The application logs to standard output too; the host's own line is one of them.
    child.stdout.on('data', (d) => {
      log += d;
      const m = /^page-host (\d+)$/m.exec(log);
      if (m) ok(Number(m[1]));
    });
    child.on('exit', (code) => fail(new Error(`the page host ended (${code}) before it served:\n${log}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const pages = new Set();
  let cursor = 0;
  let closed = false;
  const delivered = [];

  const post = async (path, body) => {
    const res = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) });
    const text = await res.text();
    if (!res.ok) throw text;
    return text === '' ? null : JSON.parse(text);
  };

  // One reader of the event board delivers every event to every open page of this host in turn.
  const pump = (async () => {
    while (!closed) {
      let list;
      try {
        list = await (await fetch(`${base}/events?from=${cursor}`)).json();
      } catch {
        if (closed) return;
        await new Promise((r) => setTimeout(r, 50));
        continue;
      }
      for (const { event, payload } of list) {
        for (const page of [...pages]) {
          await page
            .evaluate(([e, p]) => globalThis.__VORBELLIX__?.dispatch(e, JSON.parse(p)), [event, payload])
            .catch(() => {});
        }
        delivered.push({ event, payload: JSON.parse(payload) });
        cursor += 1;
      }
    }
  })();

  const waitDelivered = (count) => until(() => cursor >= count, `event ${count} to reach the pages`, { limit: 60000, every: 10 });

  return {
    base,
    port,
    pages,
    log: () => log,
    // Every event sent so far, as the pages got it.
    events: (name) => delivered.filter((e) => name === undefined || e.event === name),
    // A call as the page in `window` makes it: the answer, or the message string thrown.
    call: (command, args = {}, window = 'main') => post(`/ipc/${window}/${encodeURIComponent(command)}`, args),
    // Waits until every event sent so far has reached the pages.
    caughtUp: async () => {
      const { count } = await post('/drive/sent');
      await waitDelivered(count);
    },
    // Sends an event through the shell and waits until the pages have it.
    emit: async (event, payload = null) => {
      const { index } = await post('/drive/emit', { event, payload });
      await waitDelivered(index + 1);
    },
    // Dictation rows written by the history store; their ids.
    seedHistory: (rows) => post('/drive/history', { rows }),
    home: async () => (await fetch(`${base}/drive/home`)).json(),
    // A fake account service answering `routes`, a signed-in `user` and the `profiles` index.
    account: (setup) => post('/drive/account', setup),
    // What reached the fake account service: [{method, path, body}].
    accountRequests: async () => (await fetch(`${base}/drive/account-requests`)).json(),
    // A fake language-model service answering `routes` (paths under "/<provider id>/v1" and
    // "/ollama/api") that every provider command reaches. Keys are kept in memory.
    llm: (setup) => post('/drive/llm', setup),
    llmRequests: async () => (await fetch(`${base}/drive/llm-requests`)).json(),
    // A window as the shell holds it: { visible, width, height }.
    window: async (label) => (await fetch(`${base}/drive/window?label=${encodeURIComponent(label)}`)).json(),
    // The next file dialogs' answers: { open: [paths] } and/or { save: path or null }.
    dialogs: (answers) => post('/drive/dialogs', answers),
    async close() {
      closed = true;
      for (const page of [...pages]) await page.close().catch(() => {});
      child.stdin.end();
      await new Promise((ok) => (child.exitCode !== null ? ok() : child.on('exit', ok)));
      await pump.catch(() => {});
    },
  };
}

// Runs in the page before its scripts: ipc:// calls go to the host, as the calling window; each is
// recorded with its answer.
function installHostBridge({ base, window: label }) {
  const calls = [];
  window.__calls = calls;
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, init = {}) => {
    const text = String(url);
    if (!text.startsWith('ipc://localhost/')) return realFetch(url, init);
    const command = decodeURIComponent(text.slice('ipc://localhost/'.length));
    const call = { command, args: init.body ? JSON.parse(init.body) : {}, at: performance.now() };
    calls.push(call);
    const res = await realFetch(`${base}/ipc/${label}/${encodeURIComponent(command)}`, { method: 'POST', headers: init.headers, body: init.body });
    const body = await res.clone().text();
    call.ok = res.ok;
    call.answer = res.ok ? (body === '' ? null : JSON.parse(body)) : body;
    return res;
  };
}

// Opens a built page whose calls reach `host`; `setup(page)` runs before the page loads.
export async function openHostPage(browser, server, host, file, viewport = { width: 900, height: 640 }, setup = async () => {}) {
  const page = await browser.newPage({ viewport });
  await setup(page);
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.addInitScript(installHostBridge, { base: host.base, window: WINDOWS[file] ?? 'main' });
  host.pages.add(page);
  page.pageHost = host;
  page.on('close', () => host.pages.delete(page));
  await page.goto(`http://127.0.0.1:${server.address().port}/${file}`);
  page.pageErrors = errors;
  return page;
}

// The main window on a host whose first-run introduction is already finished, for tests of the
// screens behind it (a fresh home opens on the introduction).
export async function openMainWindow(browser, server, host, viewport) {
  await host.call('update_settings', { patch: { general: { onboarding_completed: true } } });
  return openHostPage(browser, server, host, 'index.html', viewport);
}
