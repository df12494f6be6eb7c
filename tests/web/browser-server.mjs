// One Chromium for all the page tests of a CTest run, instead of one started by each test file.
//   node browser-server.mjs start <file>   starts the browser as a server, writes its address to <file>
//                                          and returns once it listens
//   node browser-server.mjs stop <file>    ends it and removes <file>
// The page tests connect to it (harness.mjs, useBrowser) and open every page in a context of its own,
// so no test sees another's storage. A server whose file is gone (a run stopped before its cleanup)
// ends by itself, and so does one older than a CI run can be.
import { spawn } from 'node:child_process';
import { existsSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { browserOptions, chromium } from './harness.mjs';

const [mode, file] = process.argv.slice(2);
if (!['start', 'stop', 'serve'].includes(mode) || !file) {
  console.error('usage: node browser-server.mjs start|stop <file>');
  process.exit(2);
}

const LIFETIME_MS = 4 * 3600 * 1000;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function serve() {
  const server = await chromium.launchServer(browserOptions());
  const end = async () => {
    await server.close().catch(() => {});
    // The CPU the browser took for the whole run (its processes are this one's children, waited for
    // by now): the figure a change to how the page tests use it is measured by.
    const ticks = readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ').slice(11, 15).map(Number);
    console.log(`browser server: ${(ticks.reduce((a, b) => a + b, 0) / 100).toFixed(1)} s of CPU with its browser`);
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  writeFileSync(`${file}.new`, JSON.stringify({ endpoint: server.wsEndpoint(), pid: process.pid }));
  renameSync(`${file}.new`, file);
  const started = Date.now();
  setInterval(() => {
    if (!existsSync(file) || Date.now() - started > LIFETIME_MS) end();
  }, 2000);
}

async function start() {
  rmSync(file, { force: true });
  // The server outlives this process: its output goes to a log beside the file, never to CTest's
  // pipes, which CTest would otherwise read until the server ends.
  const log = openSync(`${file}.log`, 'w');
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), 'serve', file], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  let exited = null;
  child.on('exit', (code) => (exited = code ?? 'a signal'));
  const end = Date.now() + 120000;
  while (!existsSync(file)) {
    if (exited !== null) throw new Error(`the browser server ended (${exited}) before it listened:\n${readFileSync(`${file}.log`, 'utf8')}`);
    if (Date.now() > end) throw new Error(`the browser server did not listen within two minutes:\n${readFileSync(`${file}.log`, 'utf8')}`);
    await sleep(50);
  }
  child.unref();
  console.log(`browser server ${JSON.parse(readFileSync(file, 'utf8')).endpoint}`);
}

async function stop() {
  if (!existsSync(file)) return;
  const { pid } = JSON.parse(readFileSync(file, 'utf8'));
  rmSync(file, { force: true });
  if (!alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  const end = Date.now() + 20000;
  while (alive(pid) && Date.now() < end) await sleep(50);
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}

await { start, stop, serve }[mode]();
