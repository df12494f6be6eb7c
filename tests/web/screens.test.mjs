// The main window's screens and the scratchpad against the real back end: what they show is what
// the commands answer, and what they change is what the stores then hold.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { calls, openHostPage, openMainWindow, snapshot, startHost, useBrowser, settledSettings as settled, until } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);
const texts = (page, sel) => page.locator(sel).allTextContents();
const waitTexts = (page, sel, want) =>
  page.waitForFunction(([s, w]) => JSON.stringify([...document.querySelectorAll(s)].map((n) => n.textContent)) === JSON.stringify(w), [sel, want]);
const waitText = (page, sel, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);

// Every call a page made that the back end refused, with its answer.
const refused = (page) => page.evaluate(() => window.__calls.filter((c) => 'ok' in c && !c.ok).map((c) => `${c.command}: ${c.answer}`));

test('on the real back end, the dictionary keeps every term across settings changes made elsewhere and imports CSV files', async () => {
  const host = await startHost();
  try {
    await host.call('update_settings', { patch: { dictionary: { terms: [{ term: 'Vorbellix', variants: ['vorbelix'] }], replacements: [{ from: 'btw', to: 'by the way' }] } } });
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'dictionary');
    await waitTexts(page, '.terms .term', ['Vorbellix']);

    await page.fill('[aria-label="New term"]', 'Debian');
    await page.fill('[aria-label="Heard as"]', 'debby an, deb ian');
    await page.click('text=Add term');
    await waitTexts(page, '.terms .term', ['Vorbellix', 'Debian']);

    // Another window changes a setting: "settings://changed" says so, and the next term joins the
    // whole list, not a list of one.
    const before = host.events('settings://changed').length;
    await host.call('set_privacy_mode', { enabled: true }, 'hud');
    await until(() => host.events('settings://changed').length !== before, 'the other window\'s "settings://changed"');
    await page.fill('[aria-label="New term"]', 'Kubernetes');
    await page.click('text=Add term');
    await waitTexts(page, '.terms .term', ['Vorbellix', 'Debian', 'Kubernetes']);
    let stored = await settled(host, (s) => s.dictionary.terms.length === 3);
    assert.deepEqual(stored.dictionary.terms[1], { term: 'Debian', variants: ['debby an', 'deb ian'] });
    assert.equal(stored.privacy.privacy_mode, true);

    await page.click('[aria-label="Remove btw"]');
    await page.waitForSelector('.replacements .empty');
    stored = await settled(host, (s) => s.dictionary.replacements.length === 0);

    // A CSV file of replacements through the file dialog; a cancelled dialog changes nothing.
    const { home } = await host.home();
    const csv = join(home, 'replacements.csv');
    writeFileSync(csv, 'asap,as soon as possible\nonly one column\n');
    await host.dialogs({ open: [csv] });
    await page.click('text=Import replacements from CSV…');
    await page.waitForFunction(() => document.querySelector('.dictionary > .status').textContent === 'Added 1 replacement; skipped line 2');
    await waitTexts(page, '.replacements .from', ['asap']);
    await page.click('text=Import terms from CSV…');
    await page.waitForFunction(() => document.querySelector('.dictionary > .status').textContent === '');
    assert.equal((await host.call('get_settings')).dictionary.terms.length, 3);
    await snapshot(page, 'main-dictionary');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, notes are created, saved as typed, listed again and deleted', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'notes');
    await page.waitForSelector('.notes-screen .empty:not([hidden])');
    await page.click('text=New note');
    await page.waitForSelector('.note textarea');
    const id = await page.locator('.note').getAttribute('data-id');
    assert.match(id, /^\d+$/);
    await page.fill('.note textarea', 'groceries: milk, eggs');
    await page.locator('.note textarea').blur();
    await waitText(page, '.notes-screen > .status', 'Saved');
    const listed = await host.call('list_notes', {});
    assert.deepEqual(listed.map((n) => [String(n.id), n.body]), [[id, 'groceries: milk, eggs']]);
    // The note's day is today's, as the back end dates it.
    assert.equal(await page.locator('.note .entry-meta').textContent(), listed[0].day);

    // Dictated text for this window lands where the user is typing, and is saved like typing.
    await page.locator('.note textarea').focus();
    await page.locator('.note textarea').evaluate((t) => t.setSelectionRange(t.value.length, t.value.length));
    await host.emit('pipeline://insert', ', bread');
    await page.waitForFunction(() => document.querySelector('.note textarea').value === 'groceries: milk, eggs, bread');
    await page.locator('.note textarea').blur();
    await until(async () => (await host.call('list_notes', {}))[0].body === 'groceries: milk, eggs, bread', 'the saved note').catch(() => {});
    assert.equal((await host.call('list_notes', {}))[0].body, 'groceries: milk, eggs, bread');
    await page.fill('.note textarea', 'groceries: milk, eggs');
    await page.locator('.note textarea').blur();
    await waitText(page, '.notes-screen > .status', 'Saved');

    // A second look lists it from the store.
    await tab(page, 'history');
    await tab(page, 'notes');
    await page.waitForFunction(() => document.querySelector('.note textarea')?.value === 'groceries: milk, eggs');
    await page.click('.note >> text=Delete');
    await page.waitForSelector('.note', { state: 'detached' });
    assert.deepEqual(await host.call('list_notes', {}), []);
    assert.deepEqual(await refused(page), []);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the scratchpad starts its note, saves it, and opens it again', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'scratchpad.html');
    await page.waitForSelector('textarea:not([disabled])');
    const id = (await host.call('get_settings')).scratchpad.last_note_id;
    assert.equal(typeof id, 'number');
    await page.fill('textarea', 'call the plumber');
    await page.locator('textarea').blur();
    await until(async () => (await host.call('get_note', { id }))?.body === 'call the plumber', 'the saved note').catch(() => {});
    assert.equal((await host.call('get_note', { id })).body, 'call the plumber');

    // (The panel's frame comes from the shell's window operations, which the page host does not
    // have: the scripted-bridge test covers saving it.)
    await page.close();

    const again = await openHostPage(browser, server, host, 'scratchpad.html');
    await again.waitForFunction(() => document.querySelector('textarea:not([disabled])')?.value === 'call the plumber');
    assert.equal((await host.call('get_settings')).scratchpad.last_note_id, id);
    assert.deepEqual(await refused(again), []);
    assert.deepEqual(again.pageErrors, []);
    await again.close();
  } finally {
    await host.close();
  }
});

test('on the real back end, insights show the statistics of the stored dictations and say what is not known', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    const tiles = () =>
      page.locator('.tile').evaluateAll((ns) => Object.fromEntries(ns.map((n) => [n.querySelector('.tile-label').textContent, n.querySelector('.tile-value').textContent])));
    // Nothing dictated: zeros, and the values that need dictations read as not known yet.
    await tab(page, 'insights');
    await page.waitForSelector('.insights .empty');
    assert.deepEqual(await tiles(), {
      Dictations: '0', Words: '0', 'Words per minute': '—', 'Weeks in a row': '0', 'Typical wait (ms)': '—', 'Slow wait (ms)': '—',
    });

    const now = new Date().toISOString();
    await host.seedHistory([
      { raw_text: 'one two three four', created_at: now, app_bundle_id: 'org.example.NoSuchApp', latency_ms: { recording: 3000, stt: 200, inject: 20 } },
      { raw_text: 'five six', created_at: now, cost_usd: 0.25 },
    ]);
    await tab(page, 'history');
    await tab(page, 'insights');
    await page.waitForSelector('.chart-bar');
    const shown = await tiles();
    assert.equal(shown.Dictations, '2');
    assert.equal(shown.Words, '6');
    assert.equal(shown['Typical wait (ms)'], '220');
    // An application without a display name is shown by its id; a cost without a provider under
    // the back end's own name for it.
    assert.deepEqual(await texts(page, '.apps td:first-child'), ['org.example.NoSuchApp']);
    assert.equal(await page.locator('.spend').textContent(), 'Spent this month: $0.25 (unknown $0.25)');
    const text = await page.locator('.insights').textContent();
    assert.doesNotMatch(text, /null|undefined|NaN/);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, settings are grouped choices that change through their commands', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host, { width: 1000, height: 900 });
    await tab(page, 'settings');
    await page.waitForSelector('#group-dictation [data-shortcut="primary"]');
    await snapshot(page, 'main-settings');
    // Internal state is no field.
    const paths = await page.locator('.settings [data-path]').evaluateAll((ns) => ns.map((n) => n.dataset.path));
    for (const hidden of ['general.onboarding_completed', 'scratchpad', 'theme.hud_x', 'polish.free_model_offered', 'schema_version', 'account', 'sync'])
      assert.ok(!paths.some((p) => p.startsWith(hidden)), `${hidden} is not a field`);
    assert.equal(await page.locator('[data-shortcut="primary"] .shortcut-keys').textContent(), 'Alt+Space');
    assert.equal(await page.locator('[data-shortcut="paste_last"] .shortcut-keys').textContent(), 'Super+Ctrl+V');

    const rows = [
      { name: 'a switch with its own command', act: () => page.click('#setting-privacy-privacy_mode'), check: (s) => s.privacy.privacy_mode === true },
      { name: 'a switch through a patch', act: () => page.click('#setting-general-sounds-start'), check: (s) => s.general.sounds.start === false },
      { name: 'a slider', act: () => page.locator('#setting-general-sounds-volume').evaluate((n) => { n.value = '0.8'; n.dispatchEvent(new Event('change')); }), check: (s) => Math.abs(s.general.sounds.volume - 0.8) < 1e-6 },
      { name: 'the hold threshold', act: () => page.locator('#setting-hotkeys-hold_threshold_ms').evaluate((n) => { n.value = '400'; n.dispatchEvent(new Event('change')); }), check: (s) => s.hotkeys.hold_threshold_ms === 400 },
      { name: 'the bar position', act: () => page.selectOption('#setting-theme-hud_position', 'bottom_left'), check: (s) => s.theme.hud_position === 'bottom_left' },
      { name: 'the spoken language', act: () => page.selectOption('#setting-stt-language', 'de'), check: (s) => s.stt.language === 'de' },
      { name: 'language detection again', act: () => page.selectOption('#setting-stt-language', ''), check: (s) => s.stt.language === null },
      { name: 'a number', act: async () => { await page.fill('#setting-history-retention_days', '30'); await page.press('#setting-history-retention_days', 'Tab'); }, check: (s) => s.history.retention_days === 30 },
      { name: 'the insertion method', act: () => page.selectOption('#setting-injection-strategy', 'keystroke'), check: (s) => s.injection.strategy === 'keystroke' },
      { name: 'a group reset', act: () => page.click('[aria-label="Reset Inserting text"]'), check: (s) => s.injection.strategy === 'clipboard' },
      { name: 'the double-tap lock', act: () => page.click('#setting-hotkeys-double_tap_lock'), check: (s) => s.hotkeys.double_tap_lock === true },
      { name: 'hiding from screen sharing', act: () => page.click('#setting-privacy-hide_from_screen_share'), check: (s) => s.privacy.hide_from_screen_share === true },
      { name: 'the taskbar entry', act: () => page.click('#setting-general-show_in_dock'), check: (s) => s.general.show_in_dock === false },
      { name: 'the interface language', act: () => page.selectOption('#setting-general-interface_language', 'de'), check: (s) => s.general.interface_language === 'de' },
      { name: 'the system language again', act: () => page.selectOption('#setting-general-interface_language', ''), check: (s) => s.general.interface_language === null },
    ];
    for (const row of rows) {
      await row.act();
      await settled(host, row.check, row.name);
    }
    // Start at login changes the login item first: stored when that worked, else its error shows.
    await page.click('#setting-general-launch_at_login');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'set_launch_at_login' && 'ok' in c));
    const login = await page.evaluate(() => window.__calls.find((c) => c.command === 'set_launch_at_login'));
    if (login.ok) await settled(host, (s) => s.general.launch_at_login === false, 'start at login');
    else await waitText(page, '[data-path="general.launch_at_login"] .status', login.answer);
    await page.click('.preview-sounds');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'preview_sounds' && c.ok));

    // The screen follows a change made elsewhere.
    await host.call('set_hud_placement', { placement: 'bottom_right' }, 'hud');
    await page.waitForFunction(() => document.querySelector('#setting-theme-hud_position').value === 'bottom_right');
    await page.waitForFunction(() => document.querySelector('#setting-injection-strategy').value === 'clipboard');

    // A named shortcut refused by the check keeps its keys and shows why.
    const cancel = page.locator('[data-shortcut="cancel"]');
    await cancel.locator('.shortcut-change').click();
    await page.keyboard.down('Alt');
    await page.keyboard.press('Space');
    await page.keyboard.up('Alt');
    await page.waitForFunction(() => document.querySelector('[data-shortcut="cancel"] .shortcut-message').textContent !== '');
    assert.match(await cancel.locator('.shortcut-message').textContent(), /Alt\+Space is already used/);
    // While it listened the shortcuts were paused, so a bound combination reached the page; the
    // pause ended with the listening.
    const capturing = () => host.events('shortcuts://capturing').map((e) => e.payload.capturing);
    await until(() => capturing().length === 2, 'the pause and the resume');
    assert.deepEqual(capturing(), [true, false]);
    // Leaving the window ends the listening and the pause with it.
    await cancel.locator('.shortcut-change').click();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => capturing().length === 4, 'the second pause and its resume');
    assert.deepEqual(capturing(), [true, false, true, false]);
    assert.equal(await cancel.locator('.shortcut-keys').textContent(), 'Esc');
    assert.equal((await host.call('get_settings')).hotkeys.cancel, 'Escape');
    // Here no keyboard tap runs: the back end says so and nothing is stored that did not register.
    await page.click('[aria-label="Remove Undo the last clean-up"]');
    await waitText(page, '[data-shortcut="undo_edit"] .shortcut-message', 'The keyboard shortcut service is not running.');
    assert.equal(await page.locator('[data-shortcut="undo_edit"] .shortcut-keys').textContent(), 'Alt+Shift+Z');
    assert.equal((await host.call('get_settings')).hotkeys.undo_edit, 'Opt+Shift+Z');
    // The meeting shortcuts are changed here like the others; outside a meeting the mark shortcut
    // is only stored, to be bound when a meeting starts.
    assert.equal(await page.locator('[data-shortcut="notetaker"] .shortcut-keys').textContent(), 'Alt+Shift+N');
    const mark = page.locator('[data-shortcut="mark"]');
    assert.equal(await mark.locator('.shortcut-keys').textContent(), 'Alt+Shift+M');
    await mark.locator('.shortcut-change').click();
    await page.keyboard.down('Alt');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyJ');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Alt');
    await settled(host, (s) => /^(Alt|Opt)\+Shift\+J$/.test(s.hotkeys.mark), 'the mark shortcut');
    await waitText(page, '[data-shortcut="mark"] .shortcut-keys', 'Alt+Shift+J');

    // Export through the save dialog, and an import the dialog cancels.
    const { home } = await host.home();
    await host.dialogs({ save: join(home, 'settings-export.json') });
    await page.click('text=Export settings…');
    await waitText(page, '.settings > .status', join(home, 'settings-export.json'));
    await page.click('text=Import settings…');
    await waitText(page, '.settings > .status', '');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a shortcut control pauses and resumes the shortcuts in that order when the pause is slow to arrive', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'settings');
    const cancel = page.locator('[data-shortcut="cancel"]');
    await cancel.locator('.shortcut-change').waitFor();
    // The pause's call is held on its way until the control has stopped listening, as a busy
    // machine may hold it; the resume is told meanwhile.
    let release;
    const held = new Promise((ok) => (release = ok));
    let first = true;
    await page.route((url) => decodeURIComponent(url.pathname).endsWith('/event|emit'), async (route) => {
      if (first) {
        first = false;
        await held;
      }
      await route.continue();
    });
    await cancel.locator('.shortcut-change').click();
    await page.waitForSelector('[data-shortcut="cancel"] .shortcut-picker.listening');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.waitForSelector('[data-shortcut="cancel"] .shortcut-picker:not(.listening)');
    release();
    const capturing = () => host.events('shortcuts://capturing').map((e) => e.payload.capturing);
    await until(() => capturing().length === 2, 'the pause and the resume');
    assert.deepEqual(capturing(), [true, false]);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Escape leaves a listening shortcut control without changing anything; with a modifier it is a
// combination like another.
test('on the real back end, Escape alone leaves a shortcut control, Escape with a modifier binds', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'settings');
    const mark = page.locator('[data-shortcut="mark"]');
    await mark.locator('.shortcut-change').click();
    await page.waitForSelector('[data-shortcut="mark"] .shortcut-picker.listening');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-shortcut="mark"] .shortcut-picker:not(.listening)');
    assert.equal(await mark.locator('.shortcut-keys').textContent(), 'Alt+Shift+M');
    assert.equal(await mark.locator('.shortcut-message').textContent(), '');
    const capturing = () => host.events('shortcuts://capturing').map((e) => e.payload.capturing);
    await until(() => capturing().length === 2, 'the pause and the resume');
    assert.deepEqual(capturing(), [true, false]);
    assert.deepEqual(await calls(page, 'validate_hotkey'), []);

    await mark.locator('.shortcut-change').click();
    await page.keyboard.down('Control');
    await page.keyboard.press('Escape');
    await page.keyboard.up('Control');
    await settled(host, (s) => s.hotkeys.mark === 'Ctrl+Escape', 'the mark shortcut');
    await waitText(page, '[data-shortcut="mark"] .shortcut-keys', 'Ctrl+Esc');

    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, snippets are added with a pressed shortcut, switched off and removed', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'snippets');
    await page.waitForSelector('.snippets .empty');
    await page.fill('[aria-label="Trigger"]', 'my address');
    await page.fill('[aria-label="Snippet text"]', '1 Main Street');
    await page.click('[aria-label="Change the snippet shortcut"]');
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyS');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await page.click('text=Add snippet');
    await waitTexts(page, '.snippets .trigger', ['my address']);
    assert.equal(await page.locator('.snippets .snippet-shortcut').textContent(), 'Ctrl+Alt+S');
    let stored = await settled(host, (s) => s.snippets.items.length === 1);
    assert.deepEqual([stored.snippets.items[0].trigger, stored.snippets.items[0].body, stored.snippets.items[0].hotkey], ['my address', '1 Main Street', 'Ctrl+Alt+S']);

    // A trigger the back end refuses is shown in its words.
    await page.fill('[aria-label="Trigger"]', 'my address');
    await page.fill('[aria-label="Snippet text"]', 'again');
    await page.click('text=Add snippet');
    await page.waitForFunction(() => document.querySelector('.snippets-screen > .status').textContent !== '');
    const refusal = (await refused(page)).find((r) => r.startsWith('save_snippet: '));
    assert.equal(await page.locator('.snippets-screen > .status').textContent(), refusal.slice('save_snippet: '.length));

    await page.click('[aria-label="Expand snippets"]');
    stored = await settled(host, (s) => s.snippets.enabled === false);
    await page.click('[aria-label="Remove my address"]');
    await page.waitForSelector('.snippets .empty');
    await settled(host, (s) => s.snippets.items.length === 0);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
