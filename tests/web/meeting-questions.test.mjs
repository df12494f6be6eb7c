import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openHostPage, openMainWindow, snapshot, startHost, useBrowser } from './harness.mjs';
import { questionView } from '../../web/src/shared/question-text.js';
import { translationStateText } from '../../web/src/main/translation-text.js';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const ID = '0195a1b2-0000-7000-8000-0000000000b1';
const active = (id = ID) => ({
  meeting_id: id,
  title: 'Live sync',
  started_at: Date.now(),
  offset_ms: 0,
  has_system_audio: true,
  call_pid: null,
  mic_muted: false,
  call_muted: null,
  call_platform: null,
  call_can_toggle: false,
});

// The main window on the Meetings screen with a meeting recording, once `ready` shows in its live view.
// The screen is loaded when first opened, and an event sent before it listens is not its to see.
async function openLiveView(host, ready = '.live-view:not([hidden])') {
  const page = await openMainWindow(browser, server, host);
  await page.click('[data-screen=meetings]');
  await page.waitForSelector('.meetings-screen');
  await host.emit('meeting://active', active());
  await page.waitForSelector(ready);
  return page;
}

test('each kind of question has its text and answers; an unknown kind none', () => {
  const now = 1_000_000;
  const cases = [
    [{ kind: 'ending_soon', minutes_left: 1 }, /stop in 1 minute:/, ['extend', 'stop', 'dismiss']],
    [{ kind: 'ending_soon', minutes_left: 8 }, /stop in 8 minutes/, ['extend', 'stop', 'dismiss']],
    [{ kind: 'still_going', deadline_ms: now + 29_500 }, /still going\? The notes stop in 30 seconds/, ['keep', 'stop']],
    [{ kind: 'still_going', deadline_ms: now - 5 }, /in 0 seconds/, ['keep', 'stop']],
    [{ kind: 'still_taking_notes', hours: 2, deadline_ms: now }, /Still taking notes\? 2 hours so far/, ['keep', 'stop', 'dismiss']],
    [{ kind: 'language', language: 'eo' }, /sounds like Esperanto/, ['dismiss']],
  ];
  for (const [prompt, text, choices] of cases) {
    const view = questionView({ id: 1, meeting_id: ID, ...prompt }, now);
    assert.match(view.text, text);
    assert.deepEqual(view.answers.map((a) => a.choice), choices);
  }
  assert.equal(questionView({ id: 1, kind: 'later' }), null);
  assert.equal(questionView(null), null);
  assert.equal(translationStateText({ phase: 'unavailable', reason: 'no_model', engine: null }), 'Translation stopped. No assistant model can translate: choose one in the Notetaker settings.');
  assert.equal(translationStateText({ phase: 'active', engine: { kind: 'assistant', model: 'Gemma 4', on_device: true } }), 'Translated with Gemma 4.');
  assert.equal(translationStateText({ phase: 'idle' }), '');
});

test('on the real back end, the bar shows a question and an answer to a question it no longer holds says so', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'hud.html', { width: 600, height: 66 });
    // Nothing is pending when the bar opens.
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'meeting_prompt' && 'ok' in c));
    assert.equal((await page.evaluate(() => window.__calls.find((c) => c.command === 'meeting_prompt'))).answer, null);
    await host.emit('meeting://prompt', { id: 41, meeting_id: ID, kind: 'still_taking_notes', hours: 1, deadline_ms: Date.now() + 30000 });
    await page.waitForFunction(() => document.querySelector('.hud-view').classList.contains('has-question'));
    assert.equal(await page.textContent('.hud-view .question-text'), 'Still taking notes? 1 hour so far.');
    assert.deepEqual(await page.$$eval('.hud-view .question-answers button', (b) => b.map((x) => x.textContent)), ['Keep going', 'Stop notes', 'Dismiss']);
    await snapshot(page, 'hud-question');
    // The real back end holds no question 41: its refusal is shown and the question goes.
    await page.click('.hud-view .answer-keep');
    await page.waitForFunction(() => document.querySelector('.hud-view .question-error')?.textContent === 'that question was already answered');
    const call = await page.evaluate(() => window.__calls.find((c) => c.command === 'answer_meeting_prompt'));
    assert.deepEqual(call.args, { id: 41, choice: 'keep' });
    // The back end withdrawing the question clears it.
    await host.emit('meeting://prompt', { id: 42, meeting_id: ID, kind: 'ending_soon', minutes_left: 5 });
    await page.waitForFunction(() => document.querySelector('.hud-view .question-text')?.textContent.includes('5 minutes'));
    await host.emit('meeting://prompt', null);
    await page.waitForFunction(() => !document.querySelector('.hud-view').classList.contains('has-question'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the live view shows its meeting question, translated lines and the refusals of a stopped worker', async () => {
  const host = await startHost();
  try {
    const page = await openLiveView(host);
    for (const [id, start, text] of [
      [1, 0, 'we ship on friday'],
      [2, 1500, 'sounds good'],
    ])
      await host.emit('meeting://line', { id, meeting_id: ID, source: 'mic', speaker: 'You', start_ms: start, end_ms: start + 900, text, original_text: null });
    await page.waitForFunction(() => document.querySelectorAll('.live-view .live-line').length === 2);

    // Another meeting's question is not this view's; its own is.
    await host.emit('meeting://prompt', { id: 7, meeting_id: 'other', kind: 'ending_soon', minutes_left: 3 });
    await host.emit('meeting://prompt', { id: 8, meeting_id: ID, kind: 'still_going', deadline_ms: Date.now() + 30000 });
    await page.waitForSelector('.live-view .meeting-question:not([hidden])');
    assert.match(await page.textContent('.live-view .question-text'), /still going/);

    // Choosing a language reaches the back end, which has no worker for this meeting.
    await page.selectOption('.live-view .translation-target', 'de');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-state')?.textContent === 'Translation works while the meeting records');
    const chosen = await page.evaluate(() => window.__calls.find((c) => c.command === 'set_live_translation_target'));
    assert.deepEqual(chosen.args, { meetingId: '0195a1b2-0000-7000-8000-0000000000b1', target: 'de' });

    // The worker's events, as a recording meeting's worker sends them.
    await host.emit('meeting://translation-state', { meeting_id: ID, target: 'de', engine: { kind: 'assistant', model: 'Gemma 4', on_device: true }, phase: 'active', reason: null });
    await host.emit('meeting://translation', { meeting_id: ID, key: { source: 'mic', start_ms: 0 }, status: 'translated', text: 'wir liefern am Freitag', source_language: 'en' });
    await host.emit('meeting://translation', { meeting_id: ID, key: { source: 'mic', start_ms: 1500 }, status: 'failed', text: null, source_language: null });
    await page.waitForSelector('.live-view .line-translation.failed');
    assert.equal(await page.textContent('.live-view .line-translation.translated'), 'wir liefern am Freitag');
    assert.equal(await page.textContent('.live-view .translation-state'), 'Translated with Gemma 4.');
    await snapshot(page, 'live-translation');
    await page.click('.live-view .retry-translation');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'retry_line_translation' && 'ok' in c));
    const retry = await page.evaluate(() => window.__calls.find((c) => c.command === 'retry_line_translation'));
    assert.deepEqual(retry.args, { meetingId: ID, source: 'mic', startMs: 1500 });
    assert.equal(retry.answer, 'Translation works while the meeting records');
    // Translation off: the lines show as they were said.
    await host.emit('meeting://translation-state', { meeting_id: ID, target: null, engine: null, phase: 'idle', reason: null });
    await page.waitForFunction(() => document.querySelectorAll('.live-view .line-translation').length === 0);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('a translation that stops leaves no line waiting, and a new language drops the old one', async () => {
  const host = await startHost();
  try {
    const page = await openLiveView(host);
    const texts = ['we ship on friday', 'the second mat goes by the door', 'then we are done'];
    for (const [i, text] of texts.entries())
      await host.emit('meeting://line', { id: i + 1, meeting_id: ID, source: 'system', speaker: 'Them', start_ms: i * 1500, end_ms: i * 1500 + 900, text, original_text: null });
    await page.waitForFunction(() => document.querySelectorAll('.live-view .live-line').length === 3);
    const shown = () => page.$$eval('.live-view .line-translation', (n) => n.map((x) => x.textContent));
    const update = (start_ms, status, text = null) =>
      host.emit('meeting://translation', { meeting_id: ID, key: { source: 'system', start_ms }, status, text, source_language: null });
    const state = (target, phase, reason = null) =>
      host.emit('meeting://translation-state', { meeting_id: ID, target, engine: { kind: 'assistant', model: 'notes-test', on_device: true }, phase, reason });

    await state('de', 'switching');
    await update(0, 'translated', 'wir liefern am Freitag');
    await update(1500, 'failed');
    await update(3000, 'pending');
    await page.waitForFunction(() => document.querySelectorAll('.live-view .line-translation').length === 3);
    // The worker gives up (the model is too slow): it answers none of the waiting lines and takes no retry.
    await state('de', 'unavailable', 'deadline');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-state')?.textContent.startsWith('Translation stopped.'));
    assert.deepEqual(await shown(), ['wir liefern am Freitag']);

    // French: the German line is no translation into French.
    await state('fr', 'switching');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-state')?.textContent.startsWith('Translating'));
    assert.deepEqual(await shown(), []);
    await update(3000, 'translated', 'puis nous avons fini');
    await page.waitForFunction(() => document.querySelectorAll('.live-view .line-translation').length === 1);
    assert.deepEqual(await shown(), ['puis nous avons fini']);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// A translation that stopped or was switched off elsewhere leaves the list on Original: its language
// is a choice again, and choosing it asks the worker once more. A choice the back end refuses puts
// the list back to what runs.
test('after translation stops, the language list shows Original and the stopped language can be chosen again', async () => {
  const host = await startHost();
  try {
    const page = await openLiveView(host);
    const state = (target, phase, reason = null) =>
      host.emit('meeting://translation-state', { meeting_id: ID, target, engine: { kind: 'assistant', model: 'notes-test', on_device: true }, phase, reason });
    const picked = () => page.inputValue('.live-view .translation-target');
    await host.emit('meeting://line', { id: 1, meeting_id: ID, source: 'system', speaker: 'Them', start_ms: 0, end_ms: 900, text: 'we ship on friday', original_text: null });
    await page.waitForSelector('.live-view .live-line');

    await state('de', 'active');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-target').value === 'de');
    await host.emit('meeting://translation', { meeting_id: ID, key: { source: 'system', start_ms: 0 }, status: 'translated', text: 'wir liefern am Freitag', source_language: 'en' });
    await page.waitForSelector('.live-view .line-translation.translated');
    await state('de', 'unavailable', 'failed');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-state')?.textContent.startsWith('Translation stopped.'));
    assert.equal(await picked(), '');
    // What was translated before it stopped stays, in its language.
    assert.equal(await page.getAttribute('.live-view .line-translation.translated', 'lang'), 'de');

    // German again reaches the back end (which holds no worker for this meeting and refuses).
    await page.selectOption('.live-view .translation-target', 'de');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'set_live_translation_target' && 'ok' in c));
    assert.deepEqual((await page.evaluate(() => window.__calls.find((c) => c.command === 'set_live_translation_target'))).args, { meetingId: ID, target: 'de' });
    await page.waitForFunction(() => document.querySelector('.live-view .translation-state')?.textContent === 'Translation works while the meeting records');
    assert.equal(await picked(), '');

    // Switched off elsewhere: Original.
    await state('fr', 'active');
    await page.waitForFunction(() => document.querySelector('.live-view .translation-target').value === 'fr');
    await host.emit('meeting://translation-state', { meeting_id: ID, target: null, engine: null, phase: 'idle', reason: null });
    await page.waitForFunction(() => document.querySelector('.live-view .translation-target').value === '');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('an answer growing in the meeting thread from its page is not shown under the live quick actions', async () => {
  const host = await startHost();
  try {
    const page = await openLiveView(host, '.live-view:not([hidden]) .quick-missed');
    // A question asked on the meeting's page streams in the same thread; the live view asked nothing.
    await host.emit('meeting://chat-delta', { meeting_id: ID, project_id: null, text: 'The mat goes by the door' });
    // A line sent after it: once the view shows the line, it has seen the delta too.
    await host.emit('meeting://line', { id: 1, meeting_id: ID, source: 'system', speaker: 'Them', start_ms: 0, end_ms: 900, text: 'where does the mat go', original_text: null });
    await page.waitForSelector('.live-view .live-line');
    assert.equal(await page.textContent('.live-view .quick-answer'), '');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
