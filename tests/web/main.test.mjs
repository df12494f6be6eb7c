import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { calls, emit, launch, openHostPage, openPage, resetCalls, serve, snapshot, startHost, waitForCalls } from './harness.mjs';

let browser;
let server;
before(async () => {
  server = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const SETTINGS = {
  schema_version: 31,
  general: { launch_at_login: false, show_in_dock: true, interface_language: null, sounds: { theme: 'hush', volume: 0.5, start: true, stop: true, error: true } },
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

// The back end as far as the main window needs it: settings merged as update_settings does,
// history rows searched and paged, notes kept in the page.
function backEnd({ settings, rows, failHistory }) {
  const tree = structuredClone(settings);
  const merge = (into, patch) => {
    for (const [k, v] of Object.entries(patch)) {
      if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object') merge(into[k], v);
      else into[k] = v;
    }
  };
  let entries = rows;
  let notes = [{ id: 1, created_at: '', updated_at: '', day: '2026-12-01', body: 'first note' }];
  window.__answers = {
    get_settings: () => tree,
    update_settings: ({ patch }) => (merge(tree, patch), tree),
    set_launch_at_login: ({ enabled }) => ((tree.general.launch_at_login = enabled), tree),
    set_hud_placement: ({ placement }) => ((tree.theme.hud_position = placement), tree),
    validate_hotkey: ({ combo }) => {
      if (!combo.includes('+')) throw 'a shortcut needs at least one modifier, such as ⌥ or ⌃ — a bare key would fire while you type';
      if (combo.toLowerCase() === 'cmd+space') throw `${combo} is reserved — macOS uses this for Spotlight`;
      return null;
    },
    set_hotkey: ({ combo, role }) => ((tree.hotkeys[role === 'hands_free' ? 'secondary' : 'primary'].combo = combo), tree),
    set_named_hotkey: ({ name, combo }) => ((tree.hotkeys[name] = combo), tree),
    reset_section: ({ section }) => ((tree[section] = { hud_position: 'bottom_center' }), tree),
    export_settings: '/root/settings-export.json',
    import_settings: () => {
      throw 'this settings file comes from a newer version of Vorbellix';
    },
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
    list_notes: () => notes,
    create_note: () => {
      const n = { id: notes.length + 1, created_at: '', updated_at: '', day: '2026-12-02', body: '' };
      notes = [n, ...notes];
      return n;
    },
    save_note: ({ id, body }) => {
      notes.find((n) => n.id === id).body = body;
      return null;
    },
    delete_note: ({ id }) => ((notes = notes.filter((n) => n.id !== id)), null),
    choose_and_import_dictionary_csv: ({ replacements }) => {
      tree.dictionary[replacements ? 'replacements' : 'terms'].push(replacements ? { from: 'asap', to: 'as soon as possible' } : { term: 'Kubernetes', variants: [] });
      return { added: 1, skipped: [3], settings: tree };
    },
    insights: {
      total_dictations: 12, total_words: 3456, average_wpm: 142, streak_weeks: 3,
      words_per_day: [{ day: '2026-12-01', words: 100 }, { day: '2026-12-02', words: 50 }],
      top_apps: [{ app_bundle_id: 'org.gnome.TextEditor', app_name: 'Text Editor', words: 900, dictations: 4 }],
      latency_p50_ms: 420, latency_p95_ms: 1300, spend_this_month: [{ provider: 'openai', usd: 0.25 }], spend_this_month_total: 0.25,
    },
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

test('notes are listed, created, saved as typed and deleted', async () => {
  const page = await open();
  await tab(page, 'notes');
  await page.waitForSelector('.note');
  assert.equal(await page.locator('.note textarea').inputValue(), 'first note');
  await page.click('text=New note');
  await page.waitForSelector('.note[data-id="2"]');
  await page.fill('.note[data-id="2"] textarea', 'groceries');
  await page.locator('.note[data-id="1"] textarea').focus();
  assert.deepEqual((await waitForCalls(page, 'save_note')).at(-1).args, { id: 2, body: 'groceries' });
  await page.click('.note[data-id="1"] >> text=Delete');
  await page.locator('.note[data-id="1"]').waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'delete_note'))[0].args, { id: 1 });
  await page.close();
});

test('the dictionary edits terms and replacements and imports CSV files', async () => {
  const page = await open();
  await tab(page, 'dictionary');
  await page.waitForSelector('.terms .term');
  const cases = [
    { name: 'shows stored rows', act: async () => {}, terms: ['Vorbellix'], replacements: ['btw'] },
    { name: 'adds a term', act: async () => { await page.fill('[aria-label="New term"]', 'Debian'); await page.fill('[aria-label="Heard as"]', 'debby an, deb ian'); await page.click('text=Add term'); },
      terms: ['Vorbellix', 'Debian'], patch: { dictionary: { terms: [{ term: 'Vorbellix', variants: ['vorbelix'] }, { term: 'Debian', variants: ['debby an', 'deb ian'] }] } } },
    { name: 'removes a replacement', act: () => page.click('[aria-label="Remove btw"]'), replacements: [], patch: { dictionary: { replacements: [] } } },
    { name: 'imports terms', act: () => page.click('text=Import terms from CSV…'), terms: ['Vorbellix', 'Debian', 'Kubernetes'], status: 'Imported 1 rows, skipped 1' },
    { name: 'refuses an empty term', act: async () => { await page.fill('[aria-label="New term"]', ' '); await page.click('text=Add term'); }, status: 'Type the term first' },
  ];
  for (const c of cases) {
    await resetCalls(page);
    await c.act();
    if (c.patch) assert.deepEqual((await waitForCalls(page, 'update_settings'))[0].args, { patch: c.patch }, c.name);
    if (c.terms) await page.waitForFunction((t) => JSON.stringify([...document.querySelectorAll('.terms .term')].map((n) => n.textContent)) === JSON.stringify(t), c.terms);
    if (c.replacements) await page.waitForFunction((t) => JSON.stringify([...document.querySelectorAll('.replacements .from')].map((n) => n.textContent)) === JSON.stringify(t), c.replacements);
    if (c.status) {
      await page.waitForFunction((t) => document.querySelector('.dictionary .status').textContent === t, c.status);
    }
  }
  await snapshot(page, 'main-dictionary');
  await page.close();
});

test('screens whose commands are not built show what the command answers', async () => {
  const page = await open();
  const cases = [
    { name: 'snippets save', screen: 'snippets', act: async () => { await page.fill('[aria-label="Trigger"]', 'sig'); await page.fill('[aria-label="Snippet text"]', 'Best, Ana'); await page.click('text=Add snippet'); },
      sel: '.snippets-screen > .status', text: 'save_snippet is not available in this build yet', check: async () => assert.deepEqual(await texts(page, '.snippets .trigger'), ['my address']) },
    { name: 'transforms list', screen: 'transforms', act: async () => {}, sel: '.transforms-screen > .status', text: 'list_transforms is not available in this build yet' },
  ];
  for (const c of cases) {
    await tab(page, c.screen);
    await c.act();
    await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [c.sel, c.text]);
    await c.check?.();
  }
  await page.close();
});

test('insights show the statistics the back end computes', async () => {
  const page = await open();
  await tab(page, 'insights');
  await page.waitForSelector('.tile');
  const tiles = Object.fromEntries(await page.locator('.tile').evaluateAll((ns) => ns.map((n) => [n.querySelector('.tile-label').textContent, n.querySelector('.tile-value').textContent])));
  assert.equal(tiles['Dictations'], '12');
  assert.equal(tiles['Words per minute'], '142');
  assert.equal(await page.locator('.chart-bar').count(), 2);
  assert.deepEqual(await texts(page, '.apps td:first-child'), ['Text Editor']);
  assert.equal(await page.locator('.insights .empty').count(), 0);
  // Nothing dictated yet: the zeros and a word on how the screen fills.
  await page.evaluate(() => (window.__answers.insights = { total_dictations: 0, total_words: 0, average_wpm: null, streak_weeks: 0, words_per_day: [], top_apps: [] }));
  await tab(page, 'insights');
  await page.waitForSelector('.insights .empty');
  assert.equal(await page.locator('.tile-value').first().textContent(), '0');
  assert.equal(await page.locator('.chart-bar').count(), 0);
  await page.close();
});

test('settings change through their commands and validate shortcuts first', async () => {
  const page = await open();
  await tab(page, 'settings');
  await page.waitForSelector('#section-general');
  await snapshot(page, 'main-settings');
  const cases = [
    { name: 'switch with its own command', act: () => page.check('#setting-general-launch_at_login'), call: ['set_launch_at_login', { enabled: true }] },
    { name: 'number through a patch', act: async () => { await page.fill('#setting-general-sounds-volume', '0.8'); await page.press('#setting-general-sounds-volume', 'Tab'); }, call: ['update_settings', { patch: { general: { sounds: { volume: 0.8 } } } }] },
    { name: 'bar position choice', act: () => page.selectOption('#setting-theme-hud_position', 'bottom_left'), call: ['set_hud_placement', { placement: 'bottom_left' }] },
    { name: 'valid dictation shortcut', act: async () => { await page.fill('#setting-hotkeys-primary-combo', 'Ctrl+Opt+D'); await page.press('#setting-hotkeys-primary-combo', 'Tab'); },
      call: ['set_hotkey', { combo: 'Ctrl+Opt+D', role: 'primary' }], validated: { combo: 'Ctrl+Opt+D', role: 'primary' } },
    { name: 'hands-free shortcut', act: async () => { await page.fill('#setting-hotkeys-secondary-combo', 'Ctrl+Opt+H'); await page.press('#setting-hotkeys-secondary-combo', 'Tab'); },
      call: ['set_hotkey', { combo: 'Ctrl+Opt+H', role: 'hands_free' }] },
    { name: 'reserved shortcut refused', act: async () => { await page.fill('#setting-hotkeys-cancel', 'Cmd+Space'); await page.press('#setting-hotkeys-cancel', 'Tab'); },
      error: ['#setting-hotkeys-cancel', 'Cmd+Space is reserved — macOS uses this for Spotlight'], none: 'set_named_hotkey' },
    { name: 'bare key refused', act: async () => { await page.fill('#setting-hotkeys-primary-combo', 'K'); await page.press('#setting-hotkeys-primary-combo', 'Tab'); },
      error: ['#setting-hotkeys-primary-combo', 'a shortcut needs at least one modifier, such as ⌥ or ⌃ — a bare key would fire while you type'], none: 'set_hotkey' },
    { name: 'named shortcut cleared', act: async () => { await page.fill('#setting-hotkeys-scratchpad', ''); await page.press('#setting-hotkeys-scratchpad', 'Tab'); },
      call: ['set_named_hotkey', { name: 'scratchpad', combo: '' }], none: 'validate_hotkey' },
    { name: 'export', act: () => page.click('text=Export settings…'), status: '/root/settings-export.json' },
    { name: 'import refused', act: () => page.click('text=Import settings…'), status: 'this settings file comes from a newer version of Vorbellix' },
    { name: 'reset a section', act: () => page.click('[aria-label="Reset Theme"]'), call: ['reset_section', { section: 'theme' }] },
  ];
  for (const c of cases) {
    await resetCalls(page);
    await c.act();
    if (c.call) assert.deepEqual((await waitForCalls(page, c.call[0])).at(-1).args, c.call[1], c.name);
    if (c.validated) assert.deepEqual((await calls(page, 'validate_hotkey')).at(-1).args, c.validated, c.name);
    if (c.error) {
      await page.waitForFunction(([id, t]) => document.querySelector(id)?.parentElement.querySelector('.status').textContent === t, c.error);
    }
    if (c.status) await page.waitForFunction((t) => document.querySelector('.settings > .status').textContent === t, c.status);
    if (c.none) {
      if (c.error) await waitForCalls(page, 'validate_hotkey');
      assert.equal((await calls(page, c.none)).length, 0, c.name);
    }
  }
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('on the real back end, history lists, searches and deletes the stored dictations and takes a new one', async () => {
  const host = await startHost();
  try {
    await host.seedHistory([
      { raw_text: 'first words', created_at: '2026-12-01T09:00:00+00:00', app_bundle_id: 'org.gnome.TextEditor', language: 'en' },
      { raw_text: 'second try', polished_text: 'Second try.', created_at: '2026-12-01T10:00:00+00:00' },
    ]);
    const page = await openHostPage(browser, server, host, 'index.html');
    const expectTexts = (t) => page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.entry-text')].map((n) => n.textContent)) === JSON.stringify(want), t);
    await expectTexts(['Second try.', 'first words']);
    await page.fill('input[type=search]', 'first');
    await page.press('input[type=search]', 'Enter');
    await expectTexts(['first words']);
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
