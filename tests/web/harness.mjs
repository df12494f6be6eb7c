// Page tests: the built pages served from 127.0.0.1 to Debian's Chromium, with a scripted bridge
// in place of the shell. The fake answers each command from a table the test installs in the page
// (a value, or a function of the arguments that returns one or throws the message string), records
// every call, and delivers events the way the shell does, through __VORBELLIX__.dispatch.
import { createReadStream, existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';

// The driver is one of the web front end's own development packages.
const { chromium } = createRequire(new URL('../../web/package.json', import.meta.url))('playwright-core');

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

export function launch() {
  const args = ['--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.VX_CHROMIUM ?? '/usr/bin/chromium', headless: true, args });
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
