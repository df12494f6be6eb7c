import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { emit, openMainWindow, openPage, snapshot, startHost, useBrowser, waitForCalls, calls } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const USER = { id: 'u1', email: 'ada@example.com', name: 'Ada', providers: ['google'], email_news: false };
const route = (method, path, ...replies) => ({ method, path, replies });
const json = (value, status = 200) => ({ status, json: value });

async function syncPage(host) {
  const page = await openMainWindow(browser, server, host);
  await page.click('.tab[data-screen="sync"]');
  return page;
}

test('signed out, the sync screen shows sync off and names the fix', async () => {
  const host = await startHost();
  try {
    const page = await syncPage(host);
    await page.waitForSelector('.sync-state');
    assert.equal(await page.textContent('.sync-state'), 'Off');
    assert.equal(await page.textContent('.sync-pending'), '0');
    await page.waitForSelector('.sync-unavailable');
    assert.equal(await page.textContent('.sync-unavailable'), 'Sign in to Vorbellix first.');
    await snapshot(page, 'sync-signed-out');
  } finally {
    await host.close();
  }
});

// After a sign-out with sync on in the settings, sync waits for an account: syncing now or erasing the
// server's copy cannot be done without one, turning sync off on this computer can.
test('signed out while sync is on, the sync screen offers only turning sync off', async () => {
  const host = await startHost();
  try {
    await host.call('update_settings', { patch: { sync: { enabled: true } } });
    await host.account({ user: USER, device_id: 'dev-a', routes: [route('POST', '/auth/logout', json({}))] });
    const page = await syncPage(host);
    await page.waitForSelector('.sync-state');
    await host.call('account_sign_out', { everywhere: true });
    await page.waitForSelector('.sync-signed-out');
    assert.equal(await page.textContent('.sync-state'), 'Paused');
    assert.equal(await page.textContent('.sync-failure'), 'Sign in to Vorbellix to sync.');
    assert.deepEqual(await page.$$eval('.sync-actions button', (bs) => bs.map((b) => b.textContent)), ['Turn sync off']);
    assert.equal(await page.locator('.sync-now, .sync-erase').count(), 0);
    await page.click('.sync-disable');
    await page.waitForSelector('.sync-unavailable');
    assert.equal(await page.textContent('.sync-state'), 'Off');
    assert.equal(await page.textContent('.sync-unavailable'), 'Sign in to Vorbellix first.');
    assert.deepEqual((await calls(page, 'sync_disable'))[0].args, { erase: false });
    assert.equal((await host.call('get_settings', {})).sync.enabled, false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('the recovery kit is printed from the main window into the file the save dialog names', async () => {
  const host = await startHost();
  try {
    const home = await host.home();
    const target = join(typeof home === 'string' ? home : home.home, 'kit.pdf');
    await host.dialogs({ save: target });
    assert.equal(await host.call('sync_print_recovery', { pdfName: 'Recovery kit.pdf' }), true);
    const pdf = await readFile(target);
    assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
    assert.ok(pdf.toString().trimEnd().endsWith('%%EOF'));
    // A cancelled dialog is no failure.
    assert.equal(await host.call('sync_print_recovery', { pdfName: 'again' }), false);
  } finally {
    await host.close();
  }
});

test('signed in, a sync server that cannot be reached is named on the screen', async () => {
  const host = await startHost();
  try {
    await host.account({ user: USER, device_id: 'dev-a', routes: [] });
    // The account service then moves to a port on 127.0.0.1 where nothing listens.
    await host.call('update_settings', { patch: { account: { api_base_url: 'http://127.0.0.1:9' } } });
    const page = await syncPage(host);
    await page.waitForSelector('.sync-unavailable');
    assert.equal(await page.textContent('.sync-unavailable'),
      'Vorbellix could not reach the sync server \u2014 check the connection and try again.');
  } finally {
    await host.close();
  }
});

// Turning on needs an account without sync at a sync service: a fake bridge stands in.
test('an account without sync offers the recovery code, its kit and a passphrase', async () => {
  const off = { state: 'off', error_code: null, last_sync_at: null, bytes_used: null, bytes_limit: null, record_count: null, pending: 0, enabled: false };
  const page = await openPage(browser, server, 'index.html', (s) => {
    window.__answers = {
      sync_status: s,
      get_settings: null,
      sync_account_has_sync: false,
      sync_recovery_code: 'ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345',
      sync_print_recovery: true,
      sync_enable: ({ passphrase }) => {
        if (passphrase.length < 8) throw '{"code":"weak_passphrase","message":"Use a passphrase of at least 8 characters."}';
        // As the engine answers: the status taken before the sync setting was switched on.
        return { ...s, state: 'enabling', enabled: false };
      },
    };
  }, off);
  await page.click('.tab[data-screen="sync"]');
  await page.waitForSelector('.sync-code');
  assert.equal(await page.textContent('.sync-code'), 'ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345');
  // The code reads in a fixed-width face; printed, the page holds the kit and not the window around it.
  const look = () => page.evaluate(() => ({
    code: getComputedStyle(document.querySelector('.sync-code')).fontFamily,
    sidebar: getComputedStyle(document.querySelector('.sidebar')).display,
  }));
  assert.deepEqual(await look(), { code: 'monospace', sidebar: 'flex' });
  await page.emulateMedia({ media: 'print' });
  assert.deepEqual(await look(), { code: 'monospace', sidebar: 'none' });
  await page.emulateMedia({ media: 'screen' });
  await page.click('.sync-print');
  await waitForCalls(page, 'sync_print_recovery');
  assert.deepEqual((await calls(page, 'sync_print_recovery'))[0].args, { pdfName: 'Vorbellix recovery kit' });
  await page.waitForSelector('.sync-passphrase');
  await page.fill('.sync-passphrase', 'short');
  await page.click('.sync-enable');
  await page.waitForSelector('.status.error');
  assert.equal(await page.textContent('.status.error'), 'Use a passphrase of at least 8 characters.');
  await page.fill('.sync-passphrase', 'long enough');
  await page.click('.sync-enable');
  await page.waitForSelector('.sync-now');
  assert.equal(await page.textContent('.sync-state'), 'Turning on\u2026');
  await snapshot(page, 'sync-turn-on');
});

// A running sync with usage cannot be reached without a sync service: a fake bridge stands in.
test('a running sync shows its status, follows "sync://state" and offers sync now and turning off', async () => {
  const idle = { state: 'idle', error_code: null, last_sync_at: '2026-03-01T11:00:00.000Z', bytes_used: 2500000, bytes_limit: 100000000, record_count: 42, pending: 0, enabled: true };
  const page = await openPage(browser, server, 'index.html', (s) => {
    window.__answers = {
      sync_status: s,
      sync_now: { ...s, pending: 0 },
      get_settings: null,
      sync_disable: { ...s, state: 'off', enabled: false, bytes_used: null, bytes_limit: null, record_count: null, last_sync_at: null },
      sync_account_has_sync: true,
    };
  }, idle);
  await page.click('.tab[data-screen="sync"]');
  await page.waitForSelector('.sync-now');
  assert.equal(await page.textContent('.sync-state'), 'Up to date');
  assert.equal(await page.textContent('.sync-usage'), '2.5 MB of 100.0 MB, 42 records');
  await emit(page, 'sync://state', { ...idle, state: 'error', error_code: 'offline', pending: 3 });
  await page.waitForSelector('.sync-failure');
  assert.equal(await page.textContent('.sync-failure'), 'The sync server could not be reached.');
  assert.equal(await page.textContent('.sync-pending'), '3');
  await page.click('.sync-now');
  await waitForCalls(page, 'sync_now');
  await page.check('.sync-erase');
  await page.click('.sync-disable');
  await waitForCalls(page, 'sync_disable');
  assert.deepEqual((await calls(page, 'sync_disable'))[0].args, { erase: true });
  await page.waitForSelector('.sync-join');
  assert.equal(await page.textContent('.sync-state'), 'Off');
});

// Joining cannot be reached without a second device at a sync service: a fake bridge stands in.
test('joining the account\'s sync with the passphrase leaves the screen offering sync now', async () => {
  const off = { state: 'off', error_code: null, last_sync_at: null, bytes_used: null, bytes_limit: null, record_count: null, pending: 0, enabled: false };
  const page = await openPage(browser, server, 'index.html', (s) => {
    window.__answers = {
      sync_status: s,
      get_settings: null,
      sync_account_has_sync: true,
      // As the engine answers: the status taken before the sync setting was switched on.
      sync_join: () => ({ ...s, state: 'joining', enabled: false }),
    };
  }, off);
  await page.click('.tab[data-screen="sync"]');
  await page.waitForSelector('.sync-join');
  await page.fill('.sync-passphrase', 'correct horse');
  await page.click('.sync-join');
  await page.waitForSelector('.sync-now');
  assert.deepEqual((await calls(page, 'sync_join'))[0].args, { passphrase: 'correct horse', recoveryCode: '' });
  assert.equal(await page.textContent('.sync-state'), 'Joining\u2026');
  assert.equal(await page.locator('.sync-join').count(), 0);
});
