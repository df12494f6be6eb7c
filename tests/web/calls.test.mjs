import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openHostPage, openMainWindow, snapshot, startHost, useBrowser } from './harness.mjs';
import { callCard, projectLine } from '../../web/src/hud/call.js';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const call = (extra = {}) => ({
  platform: 'google_meet', app_name: 'Chromium', bundle_id: 'org.chromium.chromium', pid: 4242,
  url: 'https://meet.google.com/abc-defg-hij', meeting_code: 'abc-defg-hij', title: null, ...extra,
});

test('the call card reads its texts from the detected call', () => {
  const rows = [
    { name: 'a titled call', payload: call({ title: 'Weekly sync' }), want: ['Weekly sync', 'Call in Chromium'] },
    { name: 'no title', payload: call(), want: ['Call in Chromium', 'Take notes of this call?'] },
    { name: 'blank names', payload: call({ title: '  ', app_name: ' ' }), want: ['Call in a call app', 'Take notes of this call?'] },
    { name: 'markup stays text', payload: call({ title: '<img src=x onerror=alert(1)>' }), want: ['<img src=x onerror=alert(1)>', 'Call in Chromium'] },
  ];
  for (const r of rows) {
    const card = callCard(r.payload);
    assert.deepEqual([card.title, card.detail], r.want, r.name);
  }
  assert.equal(callCard(null), null);
  assert.equal(callCard({ pid: 1 }), null);
  assert.equal(projectLine(callCard(call()), 'Acme'), 'Notes go to Acme');
  assert.equal(projectLine(callCard(call()), null), 'Take notes of this call?');
});

test('on the real back end, a detected call opens the card, asks for its project and takes notes from it', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    const cardView = () =>
      page.evaluate(() => {
        const view = document.querySelector('.hud-view');
        return {
          open: view.classList.contains('has-card') && view.classList.contains('call-card'),
          title: view.querySelector('.card-title').textContent,
          when: view.querySelector('.card-when').textContent,
          button: view.querySelector('.card-join').textContent,
          markup: view.querySelector('.card-title').children.length,
        };
      });
    await host.emit('meeting://call', call({ title: '<b>Weekly</b> sync' }));
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'hud_card_project' && 'ok' in c));
    assert.deepEqual(await cardView(), { open: true, title: '<b>Weekly</b> sync', when: 'Call in Chromium', button: 'Take notes', markup: 0 });
    const project = (await page.evaluate(() => window.__calls)).find((c) => c.command === 'hud_card_project');
    assert.deepEqual([project.ok, project.answer], [true, null]);
    await snapshot(page, 'hud-call-card');
    // Take notes asks the back end to start for the call; whatever it answers is shown or closes the card.
    await page.click('.card-join');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'start_meeting_for_call' && 'ok' in c));
    const started = (await page.evaluate(() => window.__calls)).find((c) => c.command === 'start_meeting_for_call');
    const after = await cardView();
    if (started.ok) assert.equal(after.open, false);
    else assert.equal(after.when, started.answer);
    // The call ending closes its card on the back end too.
    await host.emit('meeting://call', call());
    await page.waitForFunction(() => document.querySelector('.hud-view').classList.contains('call-card'));
    await host.emit('meeting://call', null);
    await page.waitForFunction(() => !document.querySelector('.hud-view').classList.contains('has-card'));
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'close_hud_card' && c.ok));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the call card shows its title and line whole in the window of its look', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 400, height: 66 });
    // Each text is cut when it is wider (or taller) than its box, or reaches past the window.
    const cut = () =>
      page.evaluate(() => {
        const out = [];
        for (const sel of ['.card-title', '.card-when', '.card-join', '.card-close']) {
          const n = document.querySelector(sel);
          const r = n.getBoundingClientRect();
          if (n.scrollWidth > n.clientWidth || n.scrollHeight > n.clientHeight || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push(sel);
        }
        return out;
      });
    const rows = [
      { name: 'a browser tab with no title of its own', payload: call(), title: 'Call in Chromium', when: 'Take notes of this call?' },
      { name: 'a titled call', payload: call({ title: 'Weekly design sync', app_name: 'Google Chrome' }), title: 'Weekly design sync', when: 'Call in Google Chrome' },
      { name: 'a native app', payload: call({ platform: 'teams', app_name: 'Microsoft Teams', url: null, meeting_code: null }), title: 'Call in Microsoft Teams', when: 'Take notes of this call?' },
    ];
    for (const r of rows) {
      await host.emit('meeting://call', r.payload);
      await page.waitForFunction((t) => document.querySelector('.card-title').textContent === t, r.title);
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'hud_card_project').every((c) => 'ok' in c));
      assert.equal(await page.textContent('.card-when'), r.when, r.name);
      assert.deepEqual(await cut(), [], r.name);
    }
    await snapshot(page, 'hud-call-card-untitled');
    await host.emit('meeting://call', null);
    await page.waitForFunction(() => !document.querySelector('.hud-view').classList.contains('has-card'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the Notetaker settings change through their command and the notetaker opens on request', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await host.emit('notetaker://open', null);
    await page.waitForSelector('.meetings-screen');
    await page.click('[data-screen=settings]');
    const toggle = '[data-path="notetaker.stop_when_call_ends"] input';
    await page.waitForSelector(toggle);
    const before = await page.isChecked(toggle);
    await page.click(toggle);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'set_notetaker_settings' && 'ok' in c));
    const changed = (await page.evaluate(() => window.__calls)).find((c) => c.command === 'set_notetaker_settings');
    assert.equal(changed.ok, true);
    assert.deepEqual(changed.args.patch, { stop_when_call_ends: !before });
    const tree = await host.call('get_settings', {});
    assert.equal((typeof tree === 'string' ? JSON.parse(tree) : tree).notetaker.stop_when_call_ends, !before);
    // A patch of the wrong type is refused and changes nothing.
    const refused = await host.call('set_notetaker_settings', { patch: { max_minutes: 'long' } }).catch((err) => err);
    assert.match(String(refused), /^invalid settings: /);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the mute and consent buttons of a running meeting answer what the back end says', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=meetings]');
    await page.waitForSelector('.meetings-screen');
    // A state the back end cannot be brought into without a call: a meeting recording a call.
    await host.emit('meeting://active', {
      meeting_id: 'm1', title: 'Weekly sync', started_at: Date.now(), offset_ms: 0, has_system_audio: false, call_pid: 4242,
      mic_muted: false, call_muted: null, call_platform: 'zoom', call_can_toggle: true,
    });
    await page.waitForFunction(() => !document.querySelector('.toggle-mic').hidden && !document.querySelector('.post-consent').hidden);
    assert.equal(await page.textContent('.toggle-mic'), 'Mute');
    await page.click('.toggle-mic');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'toggle_meeting_mic' && 'ok' in c));
    await page.waitForFunction(() => document.querySelector('.record-status').textContent !== '');
    assert.equal(await page.textContent('.record-status'), 'no meeting is being recorded');
    await page.click('.post-consent');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'post_consent_message' && 'ok' in c));
    await page.waitForFunction(() => document.querySelector('.record-status').textContent === 'no meeting is being recorded');
    await snapshot(page, 'meeting-call-controls');
    await host.emit('meeting://active', null);
    await page.waitForFunction(() => document.querySelector('.toggle-mic').hidden && document.querySelector('.post-consent').hidden);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
