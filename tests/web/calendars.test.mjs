import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answered, calls, holdAnswers, openMainWindow, openPage, settled, snapshot, startHost, useBrowser, waitForCalls, until } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

async function openCalendars(page) {
  await page.click('.tab[data-screen="calendars"]');
  await page.waitForSelector('.calendars-screen');
  return page;
}

test('on the real back end, the calendars screen shows what an unconnected build has and switches the desktop calendars on', async () => {
  const host = await startHost();
  try {
    const page = await openCalendars(await openMainWindow(browser, server, host));
    await page.waitForSelector('.calendars-screen .no-calendars:not([hidden])');
    await page.waitForSelector('.calendars-screen .no-events:not([hidden])');
    // This build has no client of its own for either provider.
    assert.equal(await page.textContent('.no-outlook'), 'This build has no Microsoft client, so Outlook accounts cannot be connected.');
    await page.waitForSelector('.google-connect .client-id');
    await page.click('.open-console');
    await page.click('.calendar-system-settings');
    await page.waitForFunction(() => document.querySelector('.desktop-note').textContent.startsWith('This computer has no settings page for calendar access'));

    // The headless store refuses access; the switch is still stored.
    await page.check('.desktop-calendar');
    await page.waitForFunction(() => document.querySelector('.desktop-note').textContent === 'Access to this computer’s calendars was refused.');
    await until(async () => (await host.call('get_settings')).notetaker.calendar === true, 'the stored calendar switch');
    assert.equal((await host.call('get_settings')).notetaker.calendar, true);

    // A listed Outlook account shows with its disconnect; a refresh reads the lists again.
    await host.call('update_settings', { patch: { notetaker: { outlook_calendars: ['ann@example.com'] } } });
    await page.waitForSelector('.outlook-accounts .account[data-account="ann@example.com"]');
    await page.click('.refresh-calendars');
    await page.waitForFunction(() => !document.querySelector('.refresh-calendars').disabled);
    assert.equal(await page.locator('.status.error').count(), 0);
    // Hiding a calendar is stored whether or not a source lists it.
    const hidden = await host.call('set_calendar_hidden', { id: 'outlook:ann@example.com:cal-1', hidden: true });
    assert.deepEqual(hidden.notetaker.hidden_calendars, ['outlook:ann@example.com:cal-1']);
    const events = await host.call('calendar_events', { hours: 0 });
    assert.deepEqual(events, []);
    await snapshot(page, 'calendars-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// The switch's change is two calls, the access request and then the stored choice; a change made
// elsewhere while either is on its way has the screen read the settings and the calendars again, and
// those answers hold the switch as it was before.
for (const held of ['request_calendar_access', 'update_settings']) {
  test(`on the real back end, the desktop switch stays on when a refresh answers while its ${held} is on its way`, async () => {
    const host = await startHost();
    try {
      const page = await openCalendars(await openMainWindow(browser, server, host));
      await page.waitForSelector('.calendars-screen .no-calendars:not([hidden])');
      await answered(page);
      const change = await holdAnswers(page, held);
      await page.check('.desktop-calendar');
      await until(() => change.held() === 1, `the switch's ${held} on its way`);
      change.stop();
      const before = (await calls(page, 'calendar_sources')).length;
      await host.call('update_settings', { patch: { notetaker: { outlook_calendars: ['ann@example.com'] } } });
      await page.pageHost.caughtUp();
      await page.waitForFunction(
        (n) => window.__calls.filter((c) => c.command === 'calendar_sources').length > n &&
          window.__calls.filter((c) => c.command === 'calendar_sources' || c.command === 'get_settings').every((c) => 'ok' in c),
        before,
      );
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
      assert.equal(await page.isChecked('.desktop-calendar'), true, 'the switch stays on while its change is on its way');
      change.release();
      await settled(host, (s) => s.notetaker.calendar === true && s.notetaker.outlook_calendars.includes('ann@example.com'));
      await answered(page);
      assert.equal(await page.isChecked('.desktop-calendar'), true);
      await page.waitForSelector('.outlook-accounts .account[data-account="ann@example.com"]');
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await host.close();
    }
  });
}

const SETTINGS = {
  general: { onboarding_completed: true },
  notetaker: { calendar: true, google_calendars: ['g@example.com'], outlook_calendars: ['ann@example.com'], hidden_calendars: ['google:g@example.com:team'] },
};

function backEnd(arg) {
  let settings = arg.settings;
  const withSettings = (fn) => (args) => {
    settings = fn(settings, args);
    return settings;
  };
  window.__answers = {
    get_settings: () => settings,
    query_history: [],
    calendar_sources: {
      calendars: [
        { id: 'macos:home', title: 'Home', source: 'macos', account: 'On this computer', color: '#ff0000', hidden: false },
        { id: 'google:g@example.com:team', title: 'Team', source: 'google', account: 'g@example.com', color: null, hidden: true },
        { id: 'outlook:ann@example.com:cal-1', title: 'Work', source: 'outlook', account: 'ann@example.com', color: '#a1b2c3', hidden: false },
      ],
      errors: [['ann@example.com', 'Microsoft access has expired — connect again (the server answered 400)']],
      secret_known: false,
      builtin_client: arg.builtin,
      outlook_client: true,
    },
    calendar_events: [
      { id: 'outlook:e1@1', title: 'Planning <b>', start_ms: Date.UTC(2026, 11, 17, 9), end_ms: Date.UTC(2026, 11, 17, 10), all_day: false, calendar: 'Work', location: 'Room 4', conference_url: 'https://teams.microsoft.com/l/meetup-join/x', attendees: [], attendee_emails: [], self_status: 'accepted', source: 'outlook', account: 'ann@example.com', calendar_id: 'outlook:ann@example.com:cal-1', color: '#a1b2c3', series_key: 's', recurring: false, project_id: 'launch', project_via: 'series' },
    ],
    set_calendar_hidden: withSettings((s, { id, hidden }) => ({ ...s, notetaker: { ...s.notetaker, hidden_calendars: hidden ? [...s.notetaker.hidden_calendars, id] : s.notetaker.hidden_calendars.filter((x) => x !== id) } })),
    outlook_calendar_disconnect: withSettings((s, { account }) => ({ ...s, notetaker: { ...s.notetaker, outlook_calendars: s.notetaker.outlook_calendars.filter((x) => x !== account) } })),
    outlook_calendar_connect: withSettings((s) => ({ ...s, notetaker: { ...s.notetaker, outlook_calendars: [...s.notetaker.outlook_calendars, 'bob@example.com'] } })),
    // With `connects`, an own client's id and secret connect a second account; the secret is kept.
    google_calendar_connect: ({ clientId, clientSecret }) => {
      if (!arg.connects || !clientId || !clientSecret) throw 'the client secret is needed the first time';
      window.__answers.calendar_sources = { ...window.__answers.calendar_sources, secret_known: true };
      settings = { ...settings, notetaker: { ...settings.notetaker, gmail_client_id: clientId, google_calendars: [...settings.notetaker.google_calendars, 'new@example.com'] } };
      return settings;
    },
    google_open_console: null,
  };
}

test('connected accounts, their failures, every calendar with its colour and switch, and the coming meetings', async () => {
  const page = await openPage(browser, server, 'index.html', backEnd, { settings: SETTINGS, builtin: false });
  await openCalendars(page);
  await page.waitForSelector('.calendars-screen .calendar[data-id="outlook:ann@example.com:cal-1"]');
  assert.equal(await page.textContent('.outlook-accounts .account-error'), 'Microsoft access has expired — connect again (the server answered 400)');
  assert.equal(await page.locator('.google-accounts .account-error').count(), 0);
  assert.deepEqual(await page.locator('.calendar .calendar-title').allTextContents(), ['Home', 'Team', 'Work']);
  assert.equal(await page.isChecked('.calendar[data-id="google:g@example.com:team"] .calendar-shown'), false);
  assert.equal(await page.locator('.calendar[data-id="macos:home"] .calendar-colour').evaluate((n) => n.style.background), 'rgb(255, 0, 0)');
  assert.equal(await page.isChecked('.desktop-calendar'), true);
  await page.waitForSelector('.calendar-event');
  assert.equal(await page.textContent('.calendar-event .event-title'), 'Planning <b>');
  assert.equal(await page.textContent('.calendar-event .event-link'), 'https://teams.microsoft.com/l/meetup-join/x');
  assert.equal(await page.textContent('.calendar-event .event-project'), 'Project: launch');
  await snapshot(page, 'calendars-connected');

  // Hiding, disconnecting, connecting and refreshing each call the back end with what they change.
  await page.uncheck('.calendar[data-id="macos:home"] .calendar-shown');
  assert.deepEqual((await waitForCalls(page, 'set_calendar_hidden')).at(-1).args, { id: 'macos:home', hidden: true });
  const eventsBefore = (await calls(page, 'calendar_events')).length;
  await page.click('.outlook-accounts .account[data-account="ann@example.com"] .disconnect');
  assert.deepEqual((await waitForCalls(page, 'outlook_calendar_disconnect')).at(-1).args, { account: 'ann@example.com' });
  await page.waitForSelector('.outlook-accounts .account[data-account="ann@example.com"]', { state: 'detached' });
  // The account's meetings leave the coming meetings with it.
  await waitForCalls(page, 'calendar_events', eventsBefore + 1);
  await page.click('.connect-outlook');
  await page.waitForSelector('.outlook-accounts .account[data-account="bob@example.com"]');
  await page.click('.open-console');
  await waitForCalls(page, 'google_open_console');
  await page.fill('.client-id', '  my-client.apps.googleusercontent.com ');
  await page.click('.connect-google');
  assert.deepEqual((await waitForCalls(page, 'google_calendar_connect')).at(-1).args, { clientId: 'my-client.apps.googleusercontent.com', clientSecret: null });
  await page.waitForFunction(() => document.querySelector('.calendars-screen .status.error')?.textContent === 'the client secret is needed the first time');
  const before = (await calls(page, 'calendar_sources')).length;
  await page.click('.refresh-calendars');
  const sources = await waitForCalls(page, 'calendar_sources', before + 1);
  assert.deepEqual(sources.at(-1).args, { fresh: true });
  assert.deepEqual(page.pageErrors, []);
  await page.close();

  // A build with its own Google client connects with one button and asks for nothing.
  const builtin = await openPage(browser, server, 'index.html', backEnd, { settings: SETTINGS, builtin: true });
  await openCalendars(builtin);
  await builtin.waitForSelector('.connect-google');
  assert.equal(await builtin.locator('.client-id').count(), 0);
  await builtin.click('.connect-google');
  assert.deepEqual((await waitForCalls(builtin, 'google_calendar_connect')).at(-1).args, {});
  await builtin.close();
});

// The own client's secret is kept by the back end once an account is connected with it: the form
// is left empty for the next account, and says the secret is kept. A failed connect keeps what was
// typed, to be mended.
test('after connecting Google with an own client, its fields are empty and the secret reads as kept', async () => {
  const page = await openPage(browser, server, 'index.html', backEnd, { settings: SETTINGS, builtin: false, connects: true });
  await openCalendars(page);
  await page.waitForSelector('.google-connect .client-id');
  await page.fill('.client-id', 'my-client.apps.googleusercontent.com');
  await page.click('.connect-google');
  await page.waitForFunction(() => document.querySelector('.calendars-screen .status.error')?.textContent === 'the client secret is needed the first time');
  assert.equal(await page.inputValue('.client-id'), 'my-client.apps.googleusercontent.com');
  await page.fill('.client-secret', 'shh-secret');
  await page.click('.connect-google');
  await page.waitForSelector('.google-accounts .account[data-account="new@example.com"]');
  assert.deepEqual((await calls(page, 'google_calendar_connect')).at(-1).args, { clientId: 'my-client.apps.googleusercontent.com', clientSecret: 'shh-secret' });
  assert.equal(await page.textContent('.calendars-screen .status'), 'The account is connected.');
  assert.deepEqual([await page.inputValue('.client-id'), await page.inputValue('.client-secret')], ['', '']);
  assert.equal(await page.getAttribute('.client-secret', 'placeholder'), 'Client secret (kept from before)');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
