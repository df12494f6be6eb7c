import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answered, calls, openMainWindow, openPage, snapshot, startHost, useBrowser, waitForCalls } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const USER = { id: 'u1', email: 'ada@example.com', name: 'Ada', providers: ['google'], email_news: false };
const DEVICES = {
  devices: [
    { id: 'dev-a', name: 'Work laptop', platform: 'linux', app_version: '1.4.1' },
    { id: 'dev-b', name: 'Old phone', platform: 'ios', last_seen_at: '2025-01-02T03:04:05Z' },
  ],
};
const USAGE = {
  week_start: '2025-03-10',
  week_reset_at: '2025-03-17T00:00:00Z',
  words: 1234,
  meetings: 3,
  history_weeks: [{ week_start: '2025-03-03', words: 900, meetings: 1 }],
};
const entry = (id, state, email) => ({ id, userId: state === 'signedIn' ? `user-${id}` : null, email, name: null, avatarUrl: null, state, addedAt: '2025-01-01T00:00:00Z' });

const route = (method, path, ...replies) => ({ method, path, replies });
const json = (value, status = 200) => ({ status, json: value });

const textIs = (page, selector, want) =>
  page.waitForFunction(([sel, w]) => document.querySelector(sel)?.textContent === w, [selector, want]);

async function accountPage(host) {
  const page = await openMainWindow(browser, server, host);
  await page.click('.tab[data-screen="account"]');
  return page;
}

test('the account screen edits the record at the account service', async () => {
  const host = await startHost();
  try {
    await host.account({
      user: USER,
      device_id: 'dev-a',
      routes: [
        route('PATCH', '/me', json({ ...USER, name: 'Ada Lovelace' }), json({ ...USER, name: 'Ada Lovelace', email_news: true })),
        route('GET', '/me/devices', json(DEVICES), json({ devices: [DEVICES.devices[0]] })),
        route('DELETE', '/me/devices/dev-b', { status: 204, text: '' }),
        route('GET', '/usage/week', json(USAGE)),
        route('POST', '/me/export', json({ queued: true })),
        route('DELETE', '/me', json({ delete_at: '2025-04-09T00:00:00Z' })),
        route('POST', '/me/undelete', json({ delete_at: null })),
      ],
      profiles: [entry('local', 'signedIn', 'ada@example.com'), entry('p2', 'signedOut', 'old@example.com')],
    });
    const page = await accountPage(host);
    await page.waitForSelector('.account-email');
    assert.equal(await page.textContent('.account-email'), 'ada@example.com');
    assert.equal(await page.inputValue('.account-name'), 'Ada');

    // The name: too long is refused here without a request; a good one is sent trimmed.
    await page.fill('.account-name', 'x'.repeat(101));
    await page.click('.account-save-name');
    await page.waitForSelector('.account-section .status.error');
    assert.match(await page.textContent('.account-section .status.error'), /A name is 1 to 100 characters\./);
    await page.fill('.account-name', '  Ada Lovelace ');
    await page.click('.account-save-name');
    await page.waitForFunction(() => document.querySelector('.account-name')?.value === 'Ada Lovelace');
    // The command's own notice repaints the screen before it answers: the answer's word still shows.
    await page.waitForSelector('.account-section .status.ok >> text=Name saved.');
    // The save's "account://changed" repaints the section: the box is ticked once that has come, or
    // the repaint puts a fresh, unticked box in its place under the click.
    await answered(page);
    await page.check('.account-news');
    await page.waitForFunction(() => document.querySelector('.account-news')?.checked && !document.querySelector('.account-news').disabled);

    // Devices, with this computer marked and another signed out.
    await page.waitForSelector('.account-device[data-id="dev-b"] .account-revoke');
    assert.equal(await page.textContent('.account-device[data-id="dev-a"]'), 'Work laptoplinux · Vorbellix 1.4.1This computer');
    await page.click('.account-device[data-id="dev-b"] .account-revoke');
    await page.waitForFunction(() => !document.querySelector('.account-device[data-id="dev-b"]'));

    // This week's usage as the service counts it.
    await page.waitForSelector('.account-words');
    assert.equal(await page.textContent('.account-words'), '1234');
    assert.equal(await page.textContent('.account-meetings'), '3');
    assert.match(await page.textContent('.account-weeks'), /2025-03-03: 900 words, 1 meetings/);

    await page.click('.account-export');
    await page.waitForSelector('text=The export was asked for');

    // Deletion needs the e-mail typed again; then it can be undone.
    await page.fill('.account-confirm', 'eve@example.com');
    await page.click('.account-delete');
    await page.waitForSelector('text=The e-mail does not match the account.');
    await page.fill('.account-confirm', ' ADA@example.com ');
    await page.click('.account-delete');
    await page.waitForSelector('.account-deleting');
    await page.waitForSelector('text=The account deletion is scheduled.');
    await snapshot(page, 'account-deleting');
    await page.click('.account-undelete');
    await page.waitForSelector('.account-confirm');

    const sent = await host.accountRequests();
    const bodies = (method, path) => sent.filter((r) => r.method === method && r.path === path).map((r) => (r.body ? JSON.parse(r.body) : null));
    assert.deepEqual(bodies('PATCH', '/me'), [{ name: 'Ada Lovelace' }, { email_news: true }]);
    assert.deepEqual(bodies('DELETE', '/me'), [{ confirm_email: 'ADA@example.com' }]);
    assert.equal(bodies('DELETE', '/me/devices/dev-b').length, 1);
    assert.equal(bodies('POST', '/me/undelete').length, 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('profiles are listed, removed and follow profiles://changed', async () => {
  const host = await startHost();
  try {
    await host.account({
      user: USER,
      routes: [route('GET', '/me/devices', json([])), route('GET', '/usage/week', { status: 503, text: 'down' })],
      profiles: [entry('local', 'signedIn', 'ada@example.com'), entry('p2', 'signedOut', 'old@example.com'), entry('p3', 'signedOut', 'third@example.com')],
    });
    const page = await accountPage(host);
    await page.waitForSelector('.account-profile[data-id="p3"]');
    assert.equal(await page.textContent('.account-profile[data-id="local"] .entry-actions'), 'RunningRemove');
    // A failure is shown by its message.
    await page.waitForSelector('text=The account server could not do this right now — try again later.');

    await page.click('.account-profile[data-id="p2"] .profile-remove');
    await page.waitForFunction(() => !document.querySelector('.account-profile[data-id="p2"]'));
    const { app_dir: appDir } = await host.home();
    const { readFileSync, existsSync } = await import('node:fs');
    const index = JSON.parse(readFileSync(`${appDir}/profiles.json`, 'utf8'));
    assert.deepEqual(index.profiles.map((p) => p.id), ['local', 'p3']);
    assert.equal(existsSync(`${appDir}/profiles/p2`), false);

    // The list follows the back end's notice.
    await host.emit('profiles://changed', { active: 'local', profiles: [{ ...entry('local', 'signedIn', 'ada@example.com'), active: true }], max: 5 });
    await page.waitForFunction(() => document.querySelectorAll('.account-profile').length === 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('the account view follows account://changed and shows signed-out and switched-off states', async () => {
  const host = await startHost();
  try {
    await host.account({ user: USER, routes: [route('GET', '/me/devices', json([])), route('GET', '/usage/week', json(USAGE))] });
    const page = await accountPage(host);
    await page.waitForSelector('.account-email');
    const view = (await host.call('account_state'));
    await host.emit('account://changed', { ...view, status: { state: 'signed_out' } });
    await page.waitForSelector('.account-signed-out');
    await host.emit('account://changed', { ...view, enabled: false, status: { state: 'signed_out' } });
    await page.waitForSelector('.account-off');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a signed-out user signs in with the device code, cancels, signs in again, signs out and adds an account', async () => {
  const host = await startHost();
  try {
    const code = (user_code) => json({ device_code: `dc-${user_code}`, user_code, verification_url: 'http://127.0.0.1:9/activate', expires_in: 600, interval: 1 });
    await host.account({
      routes: [
        route('POST', '/device/start', code('WXYZ-1234'), code('KLMN-5678'), code('PQRS-9012'), code('DENY-0000')),
        route('GET', '/device/poll', json({ status: 'pending' })),
        route('GET', '/me', json(USER)),
        route('GET', '/me/devices', json(DEVICES)),
        route('GET', '/usage/week', json(USAGE)),
        route('POST', '/auth/logout', { status: 204, text: '' }),
      ],
      // The running profile, not yet tied to an account: the approved sign-in lands in it.
      profiles: [entry('local', 'signedOut', null)],
    });
    // Meetings say they need the account, with a button that starts the sign-in.
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="meetings"]');
    await page.waitForSelector('.meetings-need-sign-in:not([hidden])');
    await snapshot(page, 'meetings-need-sign-in');
    await page.click('.meetings-sign-in');
    await page.waitForSelector('.tab[data-screen="account"][aria-current="page"]');
    await textIs(page, '.account-user-code', 'WXYZ-1234');
    assert.equal(await page.textContent('.account-verification-url'), 'http://127.0.0.1:9/activate');
    await snapshot(page, 'account-signing-in');
    await page.click('.account-reopen-sign-in');
    await page.click('.account-cancel-sign-in');
    await page.waitForSelector('.account-signed-out');

    // Again from the Account screen; the browser approves this time. The line the start left goes
    // once the sign-in has ended.
    const signLine = '.account-section:has(.account-sign-in, .account-sign-out) .status';
    await page.click('.account-sign-in');
    await textIs(page, '.account-user-code', 'KLMN-5678');
    await host.account({ routes: [route('GET', '/device/poll', json({ status: 'approved', access_token: 'h.eyJleHAiOjQxMDI0NDQ4MDB9.s', refresh_token: 'r', user: USER }))] });
    await textIs(page, '.account-signed-in', 'Signed in as ada@example.com.');
    await page.waitForSelector('.account-email');
    await textIs(page, signLine, '');
    await snapshot(page, 'account-signed-in');
    const polled = (await host.accountRequests()).filter((r) => r.path === '/device/poll').length;
    assert.ok(polled >= 2, `polled ${polled} times`);

    // Another account on this computer: its code shows here.
    await page.click('.account-add');
    await textIs(page, '.account-user-code', 'PQRS-9012');
    assert.match(await page.textContent('.account-verification-url'), /switch=1/);
    await page.click('.account-cancel-sign-in');

    await page.click('.tab[data-screen="history"]');
    await page.click('.tab[data-screen="account"]');
    await page.click('.account-sign-out');
    await page.waitForSelector('.account-signed-out');
    assert.equal((await host.accountRequests()).filter((r) => r.method === 'POST' && r.path === '/auth/logout').length, 1);

    // Refused in the browser: the line says so.
    await host.account({ routes: [route('GET', '/device/poll', json({ status: 'denied' }))] });
    await page.click('.account-sign-in');
    await textIs(page, signLine, 'The sign-in was refused in the browser.');
    await page.waitForSelector('.account-signed-out');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// States the back end cannot be brought into here: a photo chosen in the desktop's dialog, and a
// switch whose answer comes just before the application restarts.
test('a picked photo and a profile switch', async () => {
  const view = (avatar) => ({ enabled: true, status: { state: 'signed_in', user: USER }, role: null, avatar, usage: null });
  const page = await openPage(browser, server, 'index.html', (v) => {
    window.__answers = {
      get_settings: () => ({ schema_version: 31 }),
      query_history: () => [],
      account_state: () => v.initials,
      account_devices: () => [],
      account_usage_week: () => ({ week_start: 'a', week_reset_at: 'b', words: 0, meetings: 0, history_weeks: [] }),
      account_pick_avatar: () => v.photo,
      profiles_list: () => ({ active: 'local', profiles: [{ id: 'local', state: 'signedIn', email: 'ada@example.com', active: true }, { id: 'p2', state: 'signedOut', email: 'b@example.com', active: false }], max: 5 }),
      profiles_switch: () => null,
      profiles_remove: () => {
        throw JSON.stringify({ code: 'busy', message: 'Finish the dictation or the meeting first.' });
      },
    };
  }, { initials: view({ kind: 'initials' }), photo: view({ kind: 'file', path: '/x/avatar.png', modified: 1 }) });
  await page.click('.tab[data-screen="account"]');
  await page.waitForSelector('.account-photo');
  assert.equal(await page.textContent('.account-photo'), 'No photo: your initials are shown.');
  await page.click('.account-pick-photo');
  await page.waitForSelector('text=A photo is set.');
  await page.click('.account-profile[data-id="p2"] .profile-switch');
  await page.waitForSelector('text=Vorbellix restarts as that profile.');
  assert.deepEqual((await calls(page, 'profiles_switch')).map((c) => c.args), [{ id: 'p2' }]);
  await page.click('.account-profile[data-id="p2"] .profile-remove');
  await page.waitForSelector('text=Finish the dictation or the meeting first.');
  await waitForCalls(page, 'profiles_remove');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
