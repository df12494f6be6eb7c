import assert from 'node:assert/strict';
import { test } from 'node:test';

import { calls, emit, openHostPage, openPage, resetCalls, snapshot, startHost, useBrowser, waitForCalls, until } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

function barAnswers() {
  window.__answers = {
    get_settings: { hotkeys: { primary: { combo: 'Opt+Space', behavior: 'push_to_talk' } } },
    move_hud: null,
    commit_hud_position: null,
    open_main_window: null,
    set_card_open: null,
    set_menu_open: null,
  };
}

// The window of a notice card (look 5), the widest the bar gets besides its menu.
const open = () => openPage(browser, server, 'hud.html', barAnswers, null, { width: 400, height: 66 });

const barView = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('.hud-view');
    const visible = (sel) => {
      const n = view.querySelector(sel);
      return !!n && getComputedStyle(n).display !== 'none';
    };
    return {
      state: view.dataset.state,
      label: view.querySelector('.label').textContent,
      meter: visible('.meter'),
      preparing: visible('.preparing'),
      error: visible('.error') ? view.querySelector('.error-text').textContent : null,
      action: visible('.action') && !view.querySelector('.action').hidden ? view.querySelector('.action').textContent : null,
      note: visible('.note') ? view.querySelector('.note').textContent : null,
      hint: visible('.hint') ? view.querySelector('.hint').textContent : null,
    };
  });

const state = (s, extra = {}) => ['pipeline://state', { session_id: '', state: s, mode_id: null, mode_name: null, ...extra }];

test('a dictation moves the bar through its stages', async () => {
  const page = await open();
  const rows = [
    { name: 'recording with a mode', event: state('recording', { mode_name: 'Email' }), want: { state: 'recording', label: 'Listening · Email', meter: true } },
    { name: 'level while recording', event: ['pipeline://level', { rms: 0.64 }], want: { state: 'recording', meter: true } },
    { name: 'finalizing', event: state('finalizing'), want: { state: 'finalizing', label: 'Transcribing', meter: false } },
    { name: 'transcribing', event: state('transcribing'), want: { label: 'Transcribing', preparing: false } },
    { name: 'model still loading', event: ['pipeline://preparing', true], want: { label: 'Transcribing', preparing: true } },
    { name: 'model ready', event: ['pipeline://preparing', false], want: { preparing: false } },
    { name: 'polishing', event: state('polishing'), want: { label: 'Polishing' } },
    { name: 'translating a selection', event: state('polishing', { mode_id: 'translate' }), want: { label: 'Translating' } },
    { name: 'assistant answering', event: state('polishing', { mode_id: 'assistant' }), want: { label: 'Answering' } },
    { name: 'injecting', event: state('injecting'), want: { label: 'Inserting' } },
    { name: 'idle again', event: state('idle'), want: { state: 'idle', label: '', meter: false, preparing: false } },
  ];
  for (const row of rows) {
    await emit(page, ...row.event);
    const view = await barView(page);
    for (const [key, value] of Object.entries(row.want)) assert.equal(view[key], value, `${row.name}: ${key}`);
    if (row.name === 'level while recording') {
      const scale = await page.evaluate(() => document.querySelector('.meter-bar:last-child').style.transform);
      assert.equal(scale, 'scaleY(0.8)', row.name);
      await snapshot(page, 'hud-recording');
    }
  }
  assert.deepEqual(page.pageErrors, []);
});

test('errors show their message as text and their button where it leads somewhere', async () => {
  const rows = [
    { name: 'settings action', error: { code: 'model', message: 'No model is chosen — pick one in Settings', action: 'Open Settings to download one' }, action: 'Open Settings to download one', command: 'open_main_window' },
    { name: 'microphone action', error: { code: 'audio', message: 'the microphone did not open', action: 'Check microphone access in System Settings' }, action: 'Check microphone access in System Settings', command: 'open_microphone_settings' },
    { name: 'accessibility action', error: { code: 'inject', message: 'Copied to clipboard — paste failed: denied', action: 'Grant Accessibility in System Settings' }, action: 'Grant Accessibility in System Settings', command: 'request_accessibility' },
    { name: 'no action', error: { code: 'stt', message: '<b>server</b> said no', action: null }, action: null },
    { name: 'action without a place to go', error: { code: 'polish', message: 'Polish timed out — the raw transcript was inserted', action: 'Press the Polish shortcut to try again' }, action: null },
  ];
  const page = await open();
  for (const row of rows) {
    await emit(page, ...state('recording'));
    await emit(page, 'pipeline://error', { session_id: null, ...row.error });
    const view = await barView(page);
    assert.equal(view.error, row.error.message, row.name);
    assert.equal(view.action, row.action, row.name);
    assert.equal(view.label === '' || view.meter === false, true, row.name);
    assert.equal(await page.locator('.error b').count(), 0, `${row.name}: message is text`);
    if (row.name === 'settings action') await snapshot(page, 'hud-error');
    if (row.command) {
      await page.click('.action');
      await waitForCalls(page, row.command);
      assert.equal((await barView(page)).error, null, `${row.name}: cleared by its button`);
    }
    // The next dictation starts on a clean bar.
    if (!row.command) {
      await emit(page, ...state('recording'));
      assert.equal((await barView(page)).error, null, `${row.name}: cleared by the next dictation`);
    }
  }
  await page.close();
});

test('language notes read as sentences', async () => {
  const rows = [
    { name: 'heard', note: { kind: 'heard', language: 'de' }, text: 'Heard de — not one of your languages' },
    { name: 'fallback', note: { kind: 'fallback', language: 'ja', engine: 'Whisper', best: 'Qwen3-ASR', best_model_id: 'qwen3-asr-1.7b', best_size_bytes: 1 }, text: 'Qwen3-ASR would transcribe ja better than Whisper' },
    { name: 'gave way', note: { kind: 'gave_way', language: 'fr', engine: 'Parakeet Ultra', text_model_mb: 2048 }, text: 'Parakeet Ultra stood back for fr: the local text model needs 2048 MB' },
    { name: 'unknown kind', note: { kind: 'other', language: 'fr' }, text: null },
  ];
  const page = await open();
  for (const row of rows) {
    await emit(page, ...state('recording'));
    await emit(page, 'pipeline://language-note', row.note);
    assert.equal((await barView(page)).note, row.text, row.name);
  }
  await page.close();
});

test('hovering an idle bar names the dictation shortcut', async () => {
  const page = await open();
  await waitForCalls(page, 'get_settings');
  await page.waitForFunction(() => document.querySelector('.hint').textContent !== '');
  const rows = [
    { name: 'pointer over the bar', hover: true, hint: 'Hold Alt+Space to dictate' },
    { name: 'pointer gone', hover: false, hint: null },
  ];
  for (const row of rows) {
    await emit(page, 'hud://hover', row.hover);
    assert.equal((await barView(page)).hint, row.hint, row.name);
  }
  await page.close();
});

test('dragging the bar moves it by the pointer and stores the spot once', async () => {
  const rows = [
    { name: 'drag', moves: [[10, 5], [3, 2]], dx: 13, dy: 7, commits: 1 },
    { name: 'drag up and left', moves: [[-4, -6]], dx: -4, dy: -6, commits: 1 },
    { name: 'click without moving', moves: [], dx: 0, dy: 0, commits: 0 },
  ];
  const page = await open();
  for (const row of rows) {
    await resetCalls(page);
    const box = await page.locator('.hud-view').boundingBox();
    let x = box.x + 20;
    let y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const [dx, dy] of row.moves) {
      x += dx;
      y += dy;
      await page.mouse.move(x, y);
    }
    await page.mouse.up();
    if (row.commits) await waitForCalls(page, 'commit_hud_position');
    const moves = await calls(page, 'move_hud');
    const sum = moves.reduce((s, c) => ({ dx: s.dx + c.args.dx, dy: s.dy + c.args.dy }), { dx: 0, dy: 0 });
    assert.deepEqual(sum, { dx: row.dx, dy: row.dy }, row.name);
    assert.equal((await calls(page, 'commit_hud_position')).length, row.commits, row.name);
    // The spot is stored after the last move.
    const order = (await calls(page)).map((c) => c.command).filter((c) => c === 'move_hud' || c === 'commit_hud_position');
    if (row.commits) assert.equal(order.at(-1), 'commit_hud_position', row.name);
  }
  await page.close();
});

// Waits until the shell's "hud" window has the size of one of the bar's looks.
async function barSize(host, want, ms = 30000) {
  let w;
  try {
    return await until(async () => {
      w = await host.window('hud');
      return `${w.width}x${w.height}` === want && w;
    }, `the bar's size ${want}`, { limit: ms });
  } catch {
    assert.fail(`the bar is ${w.width}x${w.height}, not ${want}`);
  }
}

test('on the real back end, an error grows the bar to its message for a few seconds, and hovering shows the shortcut', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 320, height: 104 });
    await page.waitForFunction(() => document.querySelector('.hint').textContent === 'Hold Alt+Space to dictate');
    // A failed dictation as the back end runs it: the error, the bar put back to its plain look as
    // the dictation ends, then the idle state.
    const plainBar = () => host.call('set_menu_open', { open: false, dictating: false });
    await host.emit('pipeline://state', { session_id: '', state: 'recording', mode_id: null, mode_name: null });
    await host.emit('pipeline://error', { session_id: null, code: 'model', message: 'No speech model is downloaded', action: 'Open Settings to download one' });
    await plainBar();
    await host.emit('pipeline://state', { session_id: '', state: 'idle', mode_id: null, mode_name: null });
    await barSize(host, '320x104');
    // The hover watch puts it back once more; the page grows it again.
    await plainBar();
    await barSize(host, '320x104', 2000);
    assert.equal((await barView(page)).error, 'No speech model is downloaded');
    assert.equal((await barView(page)).action, 'Open Settings to download one');
    await snapshot(page, 'hud-error-grown');
    // Then back to the plain bar.
    await barSize(host, '48x14', 8000);
    assert.equal((await barView(page)).error, null, 'the message goes with the large bar');
    const grown = await page.evaluate(() => window.__calls.filter((c) => c.command === 'set_card_open'));
    assert.ok(grown.length >= 1 && grown.every((c) => c.ok && c.args.open === false));

    // Hover: the back end's "hud://hover" shows the shortcut on the idle bar.
    await host.call('update_settings', { patch: { hotkeys: { primary: { combo: 'Cmd+Ctrl+D', behavior: 'push_to_talk' } } } });
    await page.waitForFunction(() => document.querySelector('.hint').textContent === 'Hold Super+Ctrl+D to dictate');
    await host.emit('hud://hover', true);
    assert.equal((await barView(page)).hint, 'Hold Super+Ctrl+D to dictate');
    await host.emit('hud://hover', false);
    assert.equal((await barView(page)).hint, null);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Whether each part of the error view lies inside the bar and shows all of its text.
const errorFits = (page) =>
  page.evaluate(() => {
    const bar = document.querySelector('.hud-view').getBoundingClientRect();
    const fits = (sel) => {
      const n = document.querySelector(sel);
      const r = n.getBoundingClientRect();
      return {
        inside: r.left >= bar.left - 0.5 && r.right <= bar.right + 0.5 && r.top >= bar.top - 0.5 && r.bottom <= bar.bottom + 0.5,
        whole: n.scrollWidth <= n.clientWidth + 1 && n.scrollHeight <= n.clientHeight + 1,
      };
    };
    return { message: fits('.error-text'), action: fits('.action') };
  });

test('on the real back end, a failed paste shows its whole message and its whole button in the grown bar', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 320, height: 104 });
    await page.waitForFunction(() => document.querySelector('.hint').textContent !== '');
    const rows = [
      {
        name: 'a paste the window never took',
        message: 'Copied to clipboard \u2014 paste failed: the paste was never confirmed by gedit: it did not take the text from the clipboard',
        action: 'Turn on assistive technologies in Settings \u2192 Accessibility',
      },
      {
        name: 'a short message with a long button',
        message: 'Copied to clipboard \u2014 paste failed',
        action: 'Turn on assistive technologies in Settings \u2192 Accessibility',
      },
    ];
    for (const row of rows) {
      await host.emit('pipeline://error', { session_id: null, code: 'inject', message: row.message, action: row.action });
      await barSize(host, '320x104');
      const view = await barView(page);
      assert.equal(view.error, row.message, row.name);
      assert.equal(view.action, row.action, row.name);
      assert.deepEqual(await errorFits(page), { message: { inside: true, whole: true }, action: { inside: true, whole: true } }, row.name);
      if (row.name === 'a paste the window never took') await snapshot(page, 'hud-paste-error');
    }
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the bar follows the pipeline events, drags by the pointer and its button opens the main window', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 320, height: 104 });
    await page.waitForFunction(() => document.querySelector('.hint').textContent !== '');
    const rows = [
      { event: state('recording', { mode_name: 'Email' }), want: { state: 'recording', label: 'Listening · Email', meter: true } },
      { event: ['pipeline://level', { rms: 0.25 }], want: { meter: true } },
      { event: state('transcribing'), want: { label: 'Transcribing' } },
      { event: ['pipeline://preparing', true], want: { preparing: true } },
      { event: ['pipeline://preparing', false], want: { preparing: false } },
      { event: state('injecting'), want: { label: 'Inserting' } },
      { event: ['pipeline://language-note', { kind: 'heard', language: 'de' }], want: { note: 'Heard de — not one of your languages' } },
      { event: state('idle'), want: { state: 'idle', label: '' } },
    ];
    for (const row of rows) {
      await host.emit(...row.event);
      const view = await barView(page);
      for (const [key, value] of Object.entries(row.want)) assert.equal(view[key], value, `${row.event[0]}: ${key}`);
    }
    // The bar told the back end once that a dictation's bar was drawn.
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'bar_shown' && c.ok));
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'bar_shown').length), 1);

    // A drag moves the panel and stores where it was dropped.
    const box = await page.locator('.hud-view').boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 50, box.y + 10);
    await page.mouse.up();
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'commit_hud_position' && 'ok' in c));
    const drag = await page.evaluate(() => window.__calls.filter((c) => c.command === 'move_hud' || c.command === 'commit_hud_position').map((c) => [c.command, c.ok]));
    assert.ok(drag.every(([, ok]) => ok), JSON.stringify(drag));
    const theme = (await host.call('get_settings')).theme;
    assert.equal(typeof theme.hud_x, 'number');
    assert.equal(typeof theme.hud_y, 'number');

    // The error's button: a settings action opens the main window.
    await host.emit('pipeline://error', { session_id: null, code: 'model', message: 'No speech model is downloaded', action: 'Open Settings to download one' });
    await page.click('.action');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'open_main_window' && c.ok));
    assert.equal((await host.window('main')).visible, true);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('a recorded meeting shows its clock and its muted microphone on the idle bar', async () => {
  const page = await open();
  const meetingView = () =>
    page.evaluate(() => {
      const n = document.querySelector('.hud-view .meeting');
      return { shown: getComputedStyle(n).display !== 'none', text: n.textContent };
    });
  const now = await page.evaluate(() => Date.now());
  const active = (extra = {}) => ({
    meeting_id: '0195a1b2-0000-7000-8000-00000000000a', title: 'Weekly sync', started_at: now - 65_000, offset_ms: 0,
    has_system_audio: true, call_pid: null, mic_muted: false, call_muted: null, call_platform: null, call_can_toggle: false, ...extra,
  });
  const rows = [
    { name: 'recording', payload: active(), shown: true, text: /^Recording 1:0[5-7]$/ },
    { name: 'muted', payload: active({ mic_muted: true }), shown: true, text: /^Recording 1:0[5-7] · Muted$/ },
    { name: 'resumed past an hour', payload: active({ offset_ms: 3_600_000 }), shown: true, text: /^Recording 1:01:0[5-7]$/ },
    { name: 'stopped', payload: null, shown: false, text: /^$/ },
  ];
  for (const row of rows) {
    await emit(page, 'meeting://active', row.payload);
    const view = await meetingView();
    assert.equal(view.shown, row.shown, row.name);
    assert.match(view.text, row.text, row.name);
    if (row.name === 'muted') await snapshot(page, 'hud-meeting-muted');
  }
  // A dictation takes the bar over while the meeting records.
  await emit(page, 'meeting://active', active());
  await emit(page, ...state('recording'));
  assert.equal((await meetingView()).shown, false);
  await emit(page, ...state('idle'));
  assert.equal((await meetingView()).shown, true);
  assert.deepEqual(page.pageErrors, []);
});
