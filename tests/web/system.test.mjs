// The Settings parts that reach outside the settings tree (the command-line link, the data folder,
// the applications the bar hides over, the site pages, updates), the Feedback form and the
// Account screen's sign-in, photo and site pages, against the real back end; the update flow,
// which needs a release feed this host does not have, on a scripted bridge.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { calls, emit, openMainWindow, openPage, snapshot, startHost, useBrowser, waitForCalls, settledSettings as settled } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);
const waitText = (page, sel, want) =>
  page.waitForFunction(([s, w]) => (document.querySelector(s)?.textContent ?? '').includes(w), [sel, want]);

test('settings: the command-line link, the data folder and the applications the bar hides over', async () => {
  const host = await startHost();
  try {
    const { home, app_dir: appDir } = await host.home();
    const apps = join(home, '.local/share/applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(join(apps, 'org.example.Editor.desktop'), '[Desktop Entry]\nType=Application\nName=Example Editor\n');
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'settings');

    // The link: not there, installed into the host's scratch folder, then removed.
    const link = join(home, 'usr-local-bin', 'vorbellix');
    await waitText(page, '.cli-state', 'is not installed');
    await page.click('.cli-install');
    await waitText(page, '.cli-state', `is installed at ${link}`);
    assert.ok(lstatSync(link).isSymbolicLink());
    await page.click('.cli-remove');
    await waitText(page, '.cli-state', 'is not installed');
    assert.ok(!existsSync(link));
    // Removing again is refused with the system's own words.
    assert.equal(await host.call('remove_cli').catch((e) => e), `could not remove ${link}: No such file or directory`);

    await waitText(page, '.data-folder', appDir.split('/').pop());
    await page.click('.site-page[data-page="guide"]');

    // An installed application chosen from the list lands in the settings and back on screen.
    await page.waitForSelector('.suppressed-pick option[value="org.example.Editor"]', { state: 'attached' });
    await page.selectOption('.suppressed-pick', 'org.example.Editor');
    await page.click('.suppressed-add');
    await page.waitForSelector('.suppressed-app[data-id="org.example.Editor"]');
    assert.equal(await page.textContent('.suppressed-app[data-id="org.example.Editor"] .entry-text'), 'Example Editor');
    const stored = await settled(host, (s) => s.general.suppressed_apps.includes('org.example.Editor'));
    assert.deepEqual(stored.general.suppressed_apps, ['org.example.Editor']);
    await page.click('.suppressed-app[data-id="org.example.Editor"] .suppressed-remove');
    await settled(host, (s) => s.general.suppressed_apps.length === 0);

    // The version is the running one, without asking the feed.
    await waitText(page, '.update-current', 'Vorbellix ');
    await snapshot(page, 'settings-system');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('the update flow: a check, the install with its progress, and a refusal', async () => {
  const page = await openPage(browser, server, 'index.html', () => {
    window.__answers = {
      get_settings: { general: { onboarding_completed: true, suppressed_apps: [] } },
      update_status: ({ force }) =>
        force
          ? { current: '1.4.1', available: '2.0.0', notes: 'Faster start', error: null, installing: false, needs_macos: null }
          : { current: '1.4.1', available: null, notes: null, error: null, installing: false, needs_macos: null },
      install_update: () => new Promise(() => {}),
      cli_status: { installed: false, path: '/usr/local/bin/vorbellix', stale: false },
      install_cli: () => {
        throw 'could not write /usr/local/bin/vorbellix: Permission denied. By hand: sudo ln -sf /opt/vorbellix/vorbellix-app /usr/local/bin/vorbellix';
      },
      app_data_dir: '/home/ada/.local/share/com.brindlet.vorbellix',
      installed_apps: [],
    };
  });
  await tab(page, 'settings');
  await waitText(page, '.update-current', 'Vorbellix 1.4.1');
  // Read without asking the feed, the status knows nothing of newer releases and claims nothing.
  assert.equal(await page.textContent('.update-status'), '');
  await page.click('.update-check');
  await waitText(page, '.update-status', 'Version 2.0.0 is available.');
  assert.equal(await page.textContent('.update-notes'), 'Faster start');
  await page.click('.update-install');
  await waitForCalls(page, 'install_update');
  await emit(page, 'update://progress', { downloaded: 2_500_000, total: 10_000_000 });
  await waitText(page, '.update-progress-text', '2.5 MB of 10.0 MB');
  await emit(page, 'update://progress', { downloaded: 3_000_000, total: null });
  await waitText(page, '.update-progress-text', '3.0 MB downloaded');
  // The launch check's status arrives by itself.
  await emit(page, 'update://status', { current: '1.4.1', available: null, notes: null, error: 'offline', installing: false, needs_macos: null });
  await waitText(page, '.update-status', 'The update check failed: offline');
  // The link's failure names the command that fixes it by hand.
  await page.click('.cli-install');
  await waitText(page, '.cli-panel .status.error', 'By hand: sudo ln -sf /opt/vorbellix/vorbellix-app /usr/local/bin/vorbellix');
  await snapshot(page, 'settings-update');
  assert.equal((await calls(page, 'update_status')).length, 2);
});

test('feedback goes to the account service with its facts; refusals show their message', async () => {
  const host = await startHost();
  try {
    await host.account({
      user: { id: 'u1', email: 'ada@example.com', name: 'Ada' },
      routes: [
        {
          method: 'POST',
          path: '/feedback',
          replies: [{ status: 201, json: { id: 'f1' } }, { status: 429, json: { reason: 'rate_limited' } }],
        },
      ],
    });
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'feedback');
    await page.selectOption('.feedback-kind', 'idea');
    await page.fill('.feedback-message', '  More languages, please  ');
    await page.fill('.feedback-email', ' ada@example.com ');
    await page.click('.feedback-send');
    await waitText(page, '.feedback-screen .status.ok', 'Thank you');
    const sent = (await host.accountRequests()).filter((r) => r.path === '/feedback');
    assert.equal(sent.length, 1);
    const body = typeof sent[0].body === 'string' ? JSON.parse(sent[0].body) : sent[0].body;
    assert.equal(body.kind, 'idea');
    assert.equal(body.message, 'More languages, please');
    assert.equal(body.email, 'ada@example.com');
    assert.equal(body.platform, 'linux');
    assert.equal(typeof body.os_version, 'string');

    await page.fill('.feedback-message', 'again');
    await page.click('.feedback-send');
    await waitText(page, '.feedback-screen .status.error', 'Too many tries — wait a minute and try again.');
    // A blank message is refused before anything is sent.
    await page.fill('.feedback-message', '   ');
    await page.click('.feedback-send');
    await waitText(page, '.feedback-screen .status.error', 'The message could not be sent as written');
    assert.equal((await host.accountRequests()).filter((r) => r.path === '/feedback').length, 2);
    await snapshot(page, 'feedback');
  } finally {
    await host.close();
  }
});

test('account: the photo, the site pages, a sign-in under way and a refusal from the menu', async () => {
  const host = await startHost();
  try {
    await host.account({
      user: { id: 'u1', email: 'ada@example.com', name: 'Ada' },
      routes: [
        { method: 'GET', path: '/me/devices', replies: [{ json: { devices: [] } }] },
        { method: 'GET', path: '/usage/week', replies: [{ json: { week_start: '2025-03-10', words: 0, meetings: 0, history_weeks: [] } }] },
      ],
    });
    const { home } = await host.home();
    const png = join(home, 'me.png');
    writeFileSync(png, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from('body')]));
    await host.call('account_set_avatar', { path: png });
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'account');
    await page.waitForSelector('img.account-avatar:not([hidden])');
    assert.match(await page.getAttribute('img.account-avatar', 'src'), /^data:image\/png;base64,/);
    await page.click('.account-remove-photo');
    await waitText(page, '.account-section .status.ok', 'Photo removed.');
    assert.equal(await host.call('account_avatar_image'), null);

    await page.click('.account-site-page[data-page="privacy"]');
    assert.equal(await host.call('account_open_site', { page: 'Account' }).catch((e) => e), 'no such account page: Account');

    // The menu's "add account" started a sign-in: its code shows; a refusal shows its message.
    await host.emit('account://open', { section: 'account' });
    await host.emit('profiles://adding', { user_code: 'WDJB-MJHT', verification_url: 'https://example.com/device', expires_at: 1 });
    await waitText(page, '.account-user-code', 'WDJB-MJHT');
    await page.click('.account-reopen-sign-in');
    await host.emit('profiles://refused', { code: 'limit', message: 'this computer already has 5 accounts' });
    await waitText(page, '.account-screen .status.error', 'this computer already has 5 accounts');
    await snapshot(page, 'account-system');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
