import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openHostPage, snapshot, startHost, useBrowser } from './harness.mjs';
import { countdownText, reminderCard } from '../../web/src/hud/reminder.js';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const event = (extra = {}) => ({
  id: 'ev1@1767225600000', title: 'Weekly sync', start_ms: 1767225600000, end_ms: 1767229200000, all_day: false,
  calendar: 'Work', location: null, conference_url: null, attendees: [], attendee_emails: [], self_status: null,
  source: 'google', account: 'me@example.com', calendar_id: 'google:me@example.com:primary', color: null,
  series_key: 'google:ev1', recurring: false, project_id: null, project_via: null, ...extra,
});

test('the card reads its title, link and countdown from the reminder', () => {
  const rows = [
    { name: 'five minutes away', payload: { event: event(), starts_in_s: 290 }, at: 0, want: ['Weekly sync', false, 'in 5 min'] },
    { name: 'a link makes it joinable', payload: { event: event({ conference_url: 'https://meet.google.com/abc-defg-hij' }), starts_in_s: 30 }, at: 0, want: ['Weekly sync', true, 'in 30 s'] },
    { name: 'counting down', payload: { event: event(), starts_in_s: 30 }, at: 30_000, want: ['Weekly sync', false, 'starting now'] },
    { name: 'started a while ago', payload: { event: event(), starts_in_s: -100 }, at: 0, want: ['Weekly sync', false, 'started 1 min ago'] },
    { name: 'just started', payload: { event: event(), starts_in_s: -5 }, at: 0, want: ['Weekly sync', false, 'started 5 s ago'] },
    { name: 'a blank title', payload: { event: event({ title: '  ' }), starts_in_s: 60 }, at: 0, want: ['Untitled meeting', false, 'in 1 min'] },
    { name: 'a title that looks like markup', payload: { event: event({ title: '<img src=x onerror=alert(1)>' }), starts_in_s: 61 }, at: 0, want: ['<img src=x onerror=alert(1)>', false, 'in 2 min'] },
  ];
  for (const r of rows) {
    const card = reminderCard(r.payload, 0);
    assert.deepEqual([card.title, card.joinable, countdownText(card, r.at)], r.want, r.name);
  }
  assert.equal(reminderCard({ starts_in_s: 10 }, 0), null);
  assert.equal(reminderCard(null, 0), null);
});

test('on the real back end, a reminder opens the card on the bar and closing it lowers the card', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    const cardView = () =>
      page.evaluate(() => {
        const view = document.querySelector('.hud-view');
        const shown = (sel) => getComputedStyle(view.querySelector(sel)).display !== 'none' && !view.querySelector(sel).hidden;
        return {
          open: view.classList.contains('has-card') && shown('.card'),
          title: view.querySelector('.card-title').textContent,
          when: view.querySelector('.card-when').textContent,
          join: shown('.card-join'),
          markup: view.querySelector('.card-title').children.length,
        };
      });
    await host.emit('meeting://reminder', { event: event({ title: '<b>Weekly</b> sync', conference_url: 'https://meet.google.com/abc-defg-hij' }), starts_in_s: 290 });
    await page.waitForFunction(() => document.querySelector('.hud-view').classList.contains('has-card'));
    assert.deepEqual(await cardView(), { open: true, title: '<b>Weekly</b> sync', when: 'in 5 min', join: true, markup: 0 });
    await snapshot(page, 'hud-reminder-card');
    // Join reaches the back end with the reminder's event; joined, the reminder has done its work and
    // the card goes.
    await page.click('.card-join');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'join_meeting' && 'ok' in c));
    const joined = await page.evaluate(() => window.__calls.find((c) => c.command === 'join_meeting'));
    assert.equal(joined.ok, true, String(joined.answer));
    assert.equal(joined.args.event.title, '<b>Weekly</b> sync');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'close_hud_card' && c.ok));
    assert.equal((await cardView()).open, false);
    // A reminder without a link offers its notes in place of joining, and its close button lowers the card.
    await host.emit('meeting://reminder', { event: event(), starts_in_s: 45 });
    await page.waitForFunction(() => document.querySelector('.hud-view').classList.contains('has-card'));
    const plain = await cardView();
    assert.equal(plain.join, true);
    assert.equal(await page.textContent('.card-join'), 'Take notes');
    assert.match(plain.when, /^in (45|44) s$/);
    await page.click('.card-close');
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'close_hud_card' && c.ok).length === 2);
    const closed = (await page.evaluate(() => window.__calls)).filter((c) => c.command === 'close_hud_card');
    assert.deepEqual(closed.map((c) => c.answer), [null, null]);
    assert.equal((await cardView()).open, false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// The user joins the reminded meeting and the call starts: the bar must then offer to take its notes,
// whether the call came after Join or while the reminder still showed.
test('on the real back end, a detected call takes the card over from a reminder', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    const cardView = () =>
      page.evaluate(() => {
        const view = document.querySelector('.hud-view');
        return {
          open: view.classList.contains('has-card'),
          title: view.querySelector('.card-title').textContent,
          button: view.querySelector('.card-join').hidden ? null : view.querySelector('.card-join').textContent,
        };
      });
    const link = 'https://meet.google.com/abc-defg-hij';
    const call = { platform: 'google_meet', app_name: 'Chromium', bundle_id: 'org.chromium.chromium', pid: 4242,
                   url: link, meeting_code: 'abc-defg-hij', title: null };
    const rows = [
      { name: 'the call comes after Join', join: true },
      { name: 'the call comes while the reminder shows', join: false },
    ];
    for (const r of rows) {
      await host.emit('meeting://reminder', { event: event({ conference_url: link }), starts_in_s: 60 });
      await page.waitForFunction(() => document.querySelector('.card-title').textContent === 'Weekly sync');
      if (r.join) {
        const before = await page.evaluate(() => window.__calls.filter((c) => c.command === 'join_meeting').length);
        await page.click('.card-join');
        await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'join_meeting' && 'ok' in c).length > n, before);
      }
      await host.emit('meeting://call', call);
      await page.waitForFunction(() => document.querySelector('.card-title').textContent === 'Call in Chromium');
      assert.deepEqual(await cardView(), { open: true, title: 'Call in Chromium', button: 'Take notes' }, r.name);
      // The call ends: a reminder that was not acted on shows again.
      await host.emit('meeting://call', null);
      if (r.join) {
        await page.waitForFunction(() => !document.querySelector('.hud-view').classList.contains('has-card'));
      } else {
        await page.waitForFunction(() => document.querySelector('.card-title').textContent === 'Weekly sync');
        assert.deepEqual(await cardView(), { open: true, title: 'Weekly sync', button: 'Join' }, r.name);
        await page.click('.card-close');
        await page.waitForFunction(() => !document.querySelector('.hud-view').classList.contains('has-card'));
      }
    }
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a refused join stays on the reminder card while its countdown runs', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    await page.clock.install();
    // A plain-http link is shown as joinable, and the back end refuses to open it.
    await host.emit('meeting://reminder', { event: event({ conference_url: 'http://meet.google.com/abc-defg-hij' }), starts_in_s: 120 });
    await page.waitForFunction(() => document.querySelector('.card-title').textContent === 'Weekly sync');
    await page.click('.card-join');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'join_meeting' && 'ok' in c));
    const refusal = 'that link is not a meeting link Vorbellix opens';
    await page.waitForFunction((t) => document.querySelector('.card-when').textContent === t, refusal);
    await page.clock.runFor(3000);
    assert.equal(await page.textContent('.card-when'), refusal);
    assert.equal(await page.evaluate(() => document.querySelector('.hud-view').classList.contains('has-card')), true);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// A meeting held in a room has no link to join; its reminder takes its notes for the event. The page
// host has no microphone, so the back end's start goes as far as the audio and its refusal stays on
// the card.
test('on the real back end, the reminder of a meeting without a link takes its notes', async () => {
  const host = await startHost();
  try {
    await host.account({ user: { id: 'u1', email: 'ada@example.com', name: 'Ada', providers: ['google'], email_news: false }, device_id: 'dev-a', routes: [] });
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    await host.emit('meeting://reminder', { event: event({ title: 'Room 4 planning' }), starts_in_s: 60 });
    await page.waitForFunction(() => document.querySelector('.card-title').textContent === 'Room 4 planning');
    assert.equal(await page.textContent('.card-join'), 'Take notes');
    await page.click('.card-join');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'join_meeting' && 'ok' in c));
    const call = await page.evaluate(() => window.__calls.find((c) => c.command === 'join_meeting'));
    assert.equal(call.args.takeNotes, true);
    assert.equal(call.args.event.title, 'Room 4 planning');
    assert.equal(call.answer, 'audio error: no audio input is available');
    await page.waitForFunction((t) => document.querySelector('.card-when').textContent === t, call.answer);
    assert.equal(await page.evaluate(() => document.querySelector('.hud-view').classList.contains('has-card')), true);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
