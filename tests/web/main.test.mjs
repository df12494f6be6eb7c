import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  calls,
  emit,
  openHostPage,
  openMainWindow,
  openPage,
  resetCalls,
  snapshot,
  startHost,
  useBrowser,
  waitForCalls,
} from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const SETTINGS = {
  schema_version: 31,
  general: { onboarding_completed: true, launch_at_login: false, show_in_dock: true, interface_language: null, sounds: { theme: 'hush', volume: 0.5, start: true, stop: true, error: true } },
  hotkeys: {
    primary: { combo: 'Opt+Space', behavior: 'push_to_talk' },
    secondary: { combo: 'Opt+Shift+Space', behavior: 'toggle' },
    cancel: 'Escape', scratchpad: 'Opt+S', paste_last: '', hold_threshold_ms: 250, double_tap_lock: true,
  },
  dictionary: { enabled: true, terms: [{ term: 'Vorbellix', variants: ['vorbelix'] }], replacements: [{ from: 'btw', to: 'by the way' }], learn_from_edits: true },
  theme: { hud_position: 'bottom_center' },
  privacy: { telemetry: false, privacy_mode: false },
  snippets: { enabled: true, items: [{ id: 's1', trigger: 'my address', body: '1 Main Street', hotkey: null }] },
  transforms: { items: [{ id: 't1', name: 'Formal' }] },
};

function entry(id, text, extra = {}) {
  return { id, created_at: '2026-12-01T10:00:00+00:00', mode_id: null, app_bundle_id: 'org.gnome.TextEditor', language: 'en', raw_text: text, polished_text: null, has_audio: false, ...extra };
}

// The states the real back end cannot be brought into here (sixty rows to page through, a failing
// history database): settings merged as update_settings does, history rows searched and paged.
function backEnd({ settings, rows, failHistory }) {
  const tree = structuredClone(settings);
  const merge = (into, patch) => {
    for (const [k, v] of Object.entries(patch)) {
      if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object') merge(into[k], v);
      else into[k] = v;
    }
  };
  let entries = rows;
  window.__answers = {
    get_settings: () => tree,
    update_settings: ({ patch }) => (merge(tree, patch), tree),
    query_history: ({ search, limit = 50, offset = 0 }) => {
      if (failHistory) throw 'history database error: disk I/O error';
      const hits = entries.filter((e) => !search || (e.polished_text ?? e.raw_text).includes(search));
      return hits.slice(offset, offset + limit);
    },
    delete_history_entry: ({ id }) => {
      entries = entries.filter((e) => e.id !== id);
      return null;
    },
    copy_text: null,
  };
}

const open = (arg = {}) => openPage(browser, server, 'index.html', backEnd, { settings: SETTINGS, rows: [], ...arg });
const texts = (page, sel) => page.locator(sel).allTextContents();
const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);

test('history shows the first page, searches, pages on and shows its empty and error states', async () => {
  const rows = Array.from({ length: 60 }, (_, i) => entry(60 - i, i === 0 ? 'meeting <b>notes</b> for Friday' : `dictation number ${60 - i}`));
  const page = await open({ rows });
  await page.waitForSelector('.entry');
  const cases = [
    { name: 'first page', act: async () => {}, count: 50, more: true, first: 'meeting <b>notes</b> for Friday' },
    { name: 'next page', act: () => page.click('.more'), count: 60, more: false, lastCall: { limit: 50, offset: 50 } },
    { name: 'search', act: async () => { await page.fill('input[type=search]', 'number 7'); await page.press('input[type=search]', 'Enter'); }, count: 1, more: false, first: 'dictation number 7', lastCall: { limit: 50, offset: 0, search: 'number 7' } },
    { name: 'search without hits', act: async () => { await page.fill('input[type=search]', 'zebra'); await page.press('input[type=search]', 'Enter'); }, count: 0, empty: 'Nothing matches “zebra”.' },
  ];
  for (const c of cases) {
    await resetCalls(page);
    await c.act();
    await page.waitForFunction((n) => document.querySelectorAll('.entry').length === n && !document.querySelector('.more').disabled, c.count);
    if (c.first) assert.equal((await texts(page, '.entry-text'))[0], c.first, c.name);
    if (c.more !== undefined) assert.equal(await page.locator('.more').isVisible(), c.more, c.name);
    if (c.lastCall) assert.deepEqual((await calls(page, 'query_history')).at(-1).args, c.lastCall, c.name);
    if (c.empty) assert.equal(await page.locator('.history .empty').textContent(), c.empty, c.name);
    if (c.name === 'first page') {
      assert.equal(await page.locator('.entry-text b').count(), 0, 'row text is text');
      await snapshot(page, 'main-history');
    }
  }
  await page.close();

  const states = [
    { name: 'no history yet', arg: { rows: [] }, text: 'No dictations yet. Hold your shortcut and speak.', sel: '.history .empty' },
    { name: 'history unavailable', arg: { failHistory: true }, text: 'history database error: disk I/O error', sel: '.history .status.error' },
  ];
  for (const s of states) {
    const p = await open(s.arg);
    await p.waitForSelector(`${s.sel}:not(:empty)`);
    assert.equal(await p.locator(s.sel).textContent(), s.text, s.name);
    await p.close();
  }
});

test('a history row copies, plays its recording, switches text and deletes', async () => {
  const rows = [entry(7, 'kept recording', { has_audio: true, polished_text: 'Kept recording.' }), entry(6, 'no audio')];
  const page = await open({ rows });
  await page.waitForSelector('.entry');
  const row = page.locator('.entry[data-id="7"]');
  const cases = [
    { name: 'copy', act: () => row.locator('text=Copy').click(), call: ['copy_text', { text: 'Kept recording.' }] },
    { name: 'raw text', act: () => row.locator('text=Show raw').click(), check: async () => assert.equal(await row.locator('.entry-text').textContent(), 'kept recording') },
    { name: 'play', act: () => row.locator('text=Play').click(), check: async () => assert.equal(await row.locator('audio').getAttribute('src'), 'sorec://localhost/7') },
    { name: 'no play button without audio', act: async () => {}, check: async () => assert.equal(await page.locator('.entry[data-id="6"] >> text=Play').count(), 0) },
    { name: 'delete', act: () => row.locator('text=Delete').click(), call: ['delete_history_entry', { id: 7 }], check: async () => { await row.waitFor({ state: 'detached' }); } },
  ];
  for (const c of cases) {
    await c.act();
    if (c.call) assert.deepEqual((await waitForCalls(page, c.call[0])).at(-1).args, c.call[1], c.name);
    await c.check?.();
  }
  // A finished dictation shows up without a reload.
  await page.evaluate(() => window.__answers.query_history = () => [{ id: 9, created_at: '', raw_text: 'just dictated', polished_text: null, has_audio: false }]);
  await emit(page, 'pipeline://result', { session_id: '', raw: 'just dictated', polished: null, latency_ms: 10, injected_ok: true });
  await page.waitForSelector('.entry[data-id="9"]');
  await page.close();
});

test('on the real back end, history lists, searches and deletes the stored dictations and takes a new one', async () => {
  const host = await startHost();
  try {
    await host.seedHistory([
      { raw_text: 'first words', created_at: '2026-12-01T09:00:00+00:00', app_bundle_id: 'org.gnome.TextEditor', language: 'en' },
      { raw_text: 'second try', polished_text: 'Second try.', created_at: '2026-12-01T10:00:00+00:00' },
    ]);
    const page = await openMainWindow(browser, server, host);
    const expectTexts = (t) => page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.entry-text')].map((n) => n.textContent)) === JSON.stringify(want), t);
    await expectTexts(['Second try.', 'first words']);
    await page.fill('input[type=search]', 'first');
    await page.press('input[type=search]', 'Enter');
    await expectTexts(['first words']);
    // Copy hands the row to the clipboard command.
    await page.click('.entry >> text=Copy');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'copy_history_variant' && 'ok' in c));
    const copied = await page.evaluate(() => window.__calls.find((c) => c.command === 'copy_history_variant'));
    assert.deepEqual([copied.args.polished, copied.ok, copied.answer], [false, true, 'first words']);
    await page.click('.entry >> text=Delete');
    await page.waitForSelector('.history .empty:not([hidden])');
    const left = await host.call('query_history', { limit: 50, offset: 0 });
    assert.deepEqual(left.map((e) => e.polished_text ?? e.raw_text), ['Second try.']);
    await page.fill('input[type=search]', '');
    await page.press('input[type=search]', 'Enter');
    await expectTexts(['Second try.']);
    // A finished dictation lands in the list without a reload.
    await host.seedHistory([{ raw_text: 'just dictated' }]);
    await host.emit('pipeline://result', { session_id: 's', raw: 'just dictated', polished: null, latency_ms: 10, injected_ok: true });
    await expectTexts(['just dictated', 'Second try.']);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the window is told the system theme at start and whenever it changes', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'index.html', undefined, (p) => p.emulateMedia({ colorScheme: 'light' }));
    const told = async (n) => (await waitForCalls(page, 'set_window_appearance', n)).map((c) => c.args.dark);
    assert.deepEqual(await told(1), [false]);
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await told(2), [false, true]);
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'set_window_appearance').every((c) => c.ok));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('a screen comes the first time it is shown: the newest ask wins, a named meeting opens, and one that cannot load says so', async () => {
  const page = await open();
  await page.waitForSelector('.history');
  // Settings asked for first, its code held back; Notes asked for after it shows and stays.
  let release;
  const gate = new Promise((ok) => (release = ok));
  let served;
  const settingsServed = new Promise((ok) => (served = ok));
  await page.route('**/assets/settings-*.js', async (route) => {
    await gate;
    await route.continue();
    served();
  });
  await tab(page, 'settings');
  await tab(page, 'notes');
  await page.waitForSelector('.content .notes-screen');
  release();
  await settingsServed;
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 200)));
  assert.equal(await page.locator('.content > *').count(), 1);
  assert.equal(await page.locator('.content .settings').count(), 0);
  assert.equal(await page.getAttribute('.tab[aria-current="page"]', 'data-screen'), 'notes');

  // The notetaker opened on one meeting, before the Meetings screen was ever shown.
  await page.evaluate(() => {
    window.__answers.get_meeting = ({ id }) => ({ id, title: 'Budget review', started_at: '2026-12-01T10:00:00+00:00', ended_at: null, notes: '' });
  });
  await emit(page, 'notetaker://open', 'm-7');
  await page.waitForSelector('.content .meetings-screen');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'get_meeting' && c.args.id === 'm-7'));
  assert.equal(await page.getAttribute('.tab[aria-current="page"]', 'data-screen'), 'meetings');

  // A screen whose code cannot be fetched says so in its place; the others still come.
  await page.route('**/assets/feedback-*.js', (route) => route.abort());
  await tab(page, 'feedback');
  await page.waitForSelector('.content > .status.error');
  assert.match(await page.textContent('.content > .status.error'), /^The Feedback screen could not be loaded: /);
  await tab(page, 'notes');
  await page.waitForSelector('.content .notes-screen');
  await page.close();
});
