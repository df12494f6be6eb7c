import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { answered, calls, holdAnswers, openMainWindow, openPage, snapshot, startHost, until, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

function findMeetingsFile(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === 'meetings.sqlite') return path;
    if (entry.isDirectory()) {
      const found = findMeetingsFile(path);
      if (found) return found;
    }
  }
  return null;
}

const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;
const sqlite = (file, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], { input: sql }).toString();

const ID = '0195a1b2-0000-7000-8000-0000000000a1';
const OTHER = '0195a1b2-0000-7000-8000-0000000000a2';

// Two stopped meetings written beside the running back end; the first with lines, items and a mark.
function seed(file) {
  const sql = ['BEGIN;'];
  const meeting = (id, title, started) => {
    sql.push(`INSERT INTO meetings (id, title, started_at, ended_at, status, notes) VALUES (${quote(id)}, ${quote(title)}, ${started}, ${started + 60000}, 'ready', '');`);
    sql.push(`INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (${quote(id)}, ${quote(title)}, '', '', '');`);
  };
  meeting(ID, 'Planning', Date.UTC(2026, 11, 3, 9));
  meeting(OTHER, 'Retro', Date.UTC(2026, 11, 2, 9));
  const line = (id, speaker, start, text) =>
    sql.push(`INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (${quote(id)}, ${speaker === 'You' ? "'mic'" : "'system'"}, ${quote(speaker)}, ${start}, ${start + 900}, ${quote(text)});`);
  line(ID, 'You', 0, 'we ship on friday');
  line(ID, 'Them', 1000, 'sounds good to me');
  line(ID, 'Them', 2000, 'I will write the notes');
  sql.push(`INSERT INTO todos (meeting_id, title, done, sort) VALUES (${quote(ID)}, 'Send the deck', 0, 0);`);
  sql.push(`INSERT INTO todos (meeting_id, title, done, sort) VALUES (${quote(OTHER)}, 'Book the room', 0, 0);`);
  sql.push('COMMIT;');
  sqlite(file, sql.join('\n'));
}

async function openMeetingsOn(host) {
  await host.call('list_meetings', {});
  const file = findMeetingsFile((await host.home()).home);
  assert.ok(file, 'the back end made meetings.sqlite');
  seed(file);
  const page = await openMainWindow(browser, server, host);
  await page.click('[data-screen=meetings]');
  await page.waitForSelector(`.meetings-screen .meeting[data-id="${ID}"]`);
  return { page, file };
}

const lineTexts = (page) => page.$$eval('.meeting-page .meeting-line .line-text', (n) => n.map((x) => x.textContent));
const speakers = (page) => page.$$eval('.meeting-page .meeting-line .line-speaker', (n) => n.map((x) => x.textContent));

test('on the real back end, a meeting page edits its title, notes, lines and speakers and keeps the first wording', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-line').length === 3);
    assert.equal(await page.inputValue('.meeting-page-title'), 'Planning');

    await page.fill('.meeting-page-title', '  Planning for Q1  ');
    await page.press('.meeting-page-title', 'Enter');
    await page.fill('.meeting-notes', 'Agenda:\n- ship\n');
    await page.locator('.meeting-notes').blur();
    await page.waitForFunction(() => document.querySelector('.meeting-page-title').value === 'Planning for Q1');

    // A line edited twice keeps its first wording; the page shows it under the line.
    const first = page.locator('.meeting-page .meeting-line').first();
    for (const text of ['we ship on Friday', ' we ship on Friday morning ']) {
      await first.locator('button[aria-label="Edit line"]').click();
      await first.locator('input.editing').fill(text);
      await first.locator('input.editing').press('Enter');
    }
    await page.waitForFunction(() => document.querySelector('.meeting-page .meeting-line .line-text')?.textContent === 'we ship on Friday morning');
    assert.equal(await page.textContent('.meeting-page .meeting-line .first-wording'), 'First wording: we ship on friday');
    assert.deepEqual(await lineTexts(page), ['we ship on Friday morning', 'sounds good to me', 'I will write the notes']);

    // Renaming a speaker renames every line of that speaker; a blank name is refused as the back end words it.
    const them = page.locator('.meeting-page .meeting-line').nth(1);
    await them.locator('button[aria-label="Edit speaker Them"]').click();
    await them.locator('input.editing').fill('   ');
    await them.locator('input.editing').press('Enter');
    await page.waitForFunction(() => document.querySelector('.meeting-page .status')?.textContent === 'a speaker needs a name');
    await them.locator('button[aria-label="Edit speaker Them"]').click();
    await them.locator('input.editing').fill('Ana');
    await them.locator('input.editing').press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('.meeting-page .line-speaker')].map((n) => n.textContent).join() === 'You,Ana,Ana');

    const stored = await host.call('get_meeting', { id: ID });
    assert.equal(stored.meeting.title, 'Planning for Q1');
    assert.equal(stored.meeting.notes, 'Agenda:\n- ship\n');
    assert.equal(stored.segments[0].text, 'we ship on Friday morning');
    assert.equal(stored.segments[0].original_text, 'we ship on friday');
    assert.deepEqual(stored.segments.map((s) => s.speaker), ['You', 'Ana', 'Ana']);
    assert.deepEqual(await speakers(page), ['You', 'Ana', 'Ana']);
    await snapshot(page, 'meeting-page');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, action items, open items across meetings, marks and delete', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    // Open items of every meeting, and a way to each meeting.
    await page.click('.open-todos-panel summary');
    await page.waitForFunction(() => [...document.querySelectorAll('.open-todo .todo-title')].map((n) => n.textContent).sort().join() === 'Book the room,Send the deck');

    await page.click(`.open-todo[data-meeting="${ID}"] .open-meeting`);
    await page.waitForSelector('.meeting-page .meeting-todo');
    await page.fill('.meeting-page input[aria-label="New action item"]', '***');
    await page.press('.meeting-page input[aria-label="New action item"]', 'Enter');
    await page.waitForFunction(() => /a letter or a digit/.test(document.querySelector('.meeting-page .status')?.textContent ?? ''));
    await page.fill('.meeting-page input[aria-label="New action item"]', 'Write the notes');
    await page.press('.meeting-page input[aria-label="New action item"]', 'Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('.meeting-page .todo-title')].map((n) => n.textContent).join() === 'Send the deck,Write the notes');
    await page.check('.meeting-page .meeting-todo input[aria-label="Send the deck"]');
    await page.waitForSelector('.meeting-page .meeting-todo.done');
    await page.click('.meeting-page button[aria-label="Delete Write the notes"]');
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-todo').length === 1);
    assert.deepEqual((await host.call('open_meeting_todos', {})).map((t) => t.title), ['Book the room']);

    // A mark made by the back end shows among the marks, not among the lines, and can be removed.
    await host.call('add_meeting_mark', { meetingId: ID, atMs: 1500, note: 'decision here' });
    await page.waitForFunction(() => document.querySelector('.meeting-page .meeting-mark .mark-note')?.textContent === 'decision here');
    assert.equal(await page.locator('.meeting-page .meeting-line').count(), 3);
    await page.click('.meeting-page .remove-mark');
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-mark').length === 0);

    // Delete asks once more, then the meeting is gone from the list.
    await page.click('.meeting-page .delete');
    assert.equal(await page.textContent('.meeting-page .delete'), 'Delete for good?');
    await page.click('.meeting-page .delete');
    await page.waitForSelector('.meeting-page', { state: 'detached' });
    await page.waitForFunction((id) => !document.querySelector(`.meetings-screen .meeting[data-id="${id}"]`) && document.querySelectorAll('.meetings-screen .meeting').length === 1, ID);
    await assert.rejects(host.call('get_meeting', { id: ID }), /does not exist/);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, an item ticked among the open items counts as done in its meeting\'s row', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    const rowSays = (id, text) =>
      page.waitForFunction(
        ([id, text]) => document.querySelector(`.meetings-screen .meeting[data-id="${id}"] .entry-meta`)?.textContent.includes(text),
        [id, text],
      );
    await rowSays(OTHER, '0/1 action items done');
    await page.click('.open-todos-panel summary');
    await page.check('.open-todo input[aria-label="Book the room"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.open-todo .todo-title')].map((n) => n.textContent).join() === 'Send the deck');
    await rowSays(OTHER, '1/1 action items done');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a read of the meeting that a change made here overtook does not put the old meeting back', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForSelector('.meeting-page .meeting-todo');
    await answered(page);
    // The reads a change made elsewhere asks for are answered with the meeting as it was then, and
    // those answers are held until the item ticked here after them has shown.
    const reads = await holdAnswers(page, 'get_meeting');
    const before = (await calls(page, 'get_meeting')).length;
    await host.call('add_meeting_mark', { meetingId: ID, atMs: 1500, note: 'decision here' });
    await page.pageHost.caughtUp();
    const asked = (await calls(page, 'get_meeting')).length - before;
    assert.ok(asked >= 1, 'the announced meeting was read');
    await until(() => reads.held() === asked, 'the reads of the announced meeting');
    reads.stop();
    await page.check('.meeting-page .meeting-todo input[aria-label="Send the deck"]');
    await page.waitForSelector('.meeting-page .meeting-todo.done');
    reads.release();
    await answered(page);
    assert.equal(await page.locator('.meeting-page .meeting-todo.done').count(), 1);
    assert.equal(await page.isChecked('.meeting-page .meeting-todo input[aria-label="Send the deck"]'), true);
    assert.equal(await page.textContent('.meeting-page .meeting-mark .mark-note'), 'decision here');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a scripted live sequence shows lines by speaker, the preview with its settled part and the notices', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    // The page host has no microphone: the start is refused in the back end's words.
    await page.click('.start-notes');
    await page.waitForFunction(() => (document.querySelector('.record-status')?.textContent ?? '') !== '');
    assert.ok(await page.isHidden('.live-view'));

    // The rest as a recording meeting sends it.
    await host.emit('meeting://active', { meeting_id: OTHER, title: 'Retro', started_at: Date.now(), offset_ms: 0, has_system_audio: true, call_pid: null, mic_muted: false, call_muted: null, call_platform: null, call_can_toggle: false });
    await page.waitForSelector('.live-view:not([hidden])');
    assert.ok(await page.isVisible('.stop-notes'));
    assert.ok(await page.isHidden('.start-notes'));
    const seg = (id, speaker, source, start, text) => ({ id, meeting_id: OTHER, source, speaker, start_ms: start, end_ms: start + 900, text, original_text: null });
    await host.emit('meeting://preview', { meeting_id: OTHER, source: 'system', start_ms: 0, end_ms: 800, text: 'hello every', stable: '' });
    await host.emit('meeting://preview', { meeting_id: OTHER, source: 'system', start_ms: 0, end_ms: 1300, text: 'hello everyone here', stable: 'hello everyone' });
    assert.equal(await page.textContent('.live-preview .preview-stable'), 'hello everyone');
    assert.equal(await page.textContent('.live-preview .preview-tail'), ' here');
    await host.emit('meeting://line', seg(101, 'Them', 'system', 0, 'hello everyone here'));
    await host.emit('meeting://preview', { meeting_id: OTHER, source: 'system', start_ms: 0, end_ms: 1500, text: '', stable: '' });
    await host.emit('meeting://line', seg(102, 'Them', 'system', 1500, 'shall we start'));
    await host.emit('meeting://line', seg(103, 'You', 'mic', 3000, 'yes let us start'));
    await host.emit('meeting://line', seg(104, 'You', 'mic', 4000, 'echo of them'));
    await host.emit('meeting://line-removed', { meeting_id: OTHER, id: 104 });
    await host.emit('meeting://line', { ...seg(105, 'Ana', 'system', 6000, 'me first'), meeting_id: ID });
    await host.emit('meeting://notice', { kind: 'levels', mic: 0.4, system: 0.7, meeting_id: OTHER });
    await host.emit('meeting://notice', { kind: 'system_silent', meeting_id: OTHER });
    await host.emit('meeting://notice', { kind: 'transcription_failed', message: 'model whisper-small is not downloaded', meeting_id: OTHER });
    const groups = await page.$$eval('.live-group', (gs) => gs.map((g) => `${g.querySelector('.live-speaker').textContent}: ${[...g.querySelectorAll('.live-line')].map((l) => l.lastChild.textContent.trim()).join(' / ')}`));
    assert.deepEqual(groups, ['Them: hello everyone here / shall we start', 'You: yes let us start']);
    assert.equal(await page.locator('.live-preview').count(), 0, 'the stored line cleared the preview');
    assert.deepEqual(await page.$$eval('.live-notice', (n) => n.map((x) => x.className.split(' ')[1])), ['system_silent', 'transcription_failed']);
    assert.match(await page.textContent('.live-notice.transcription_failed'), /model whisper-small is not downloaded$/);
    assert.equal(await page.$eval('.live-view meter[aria-label="Other side"]', (m) => m.value), 0.7);
    await snapshot(page, 'meeting-live');

    // Stop: nothing records in the back end, so it answers null and the view closes.
    await page.click('.stop-notes');
    await page.waitForSelector('.live-view', { state: 'hidden' });
    assert.ok(await page.isVisible('.start-notes'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the notice of no sound from the other side goes once the other side is heard', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    await host.emit('meeting://active', { meeting_id: OTHER, title: 'Retro', started_at: Date.now(), offset_ms: 0, has_system_audio: true, call_pid: null, mic_muted: false, call_muted: null, call_platform: null, call_can_toggle: false });
    await page.waitForSelector('.live-view:not([hidden])');
    const seg = (id, source, speaker) => ({ id, meeting_id: OTHER, source, speaker, start_ms: id * 1000, end_ms: id * 1000 + 900, text: 'words', original_text: null });
    const levels = (system, meeting_id = OTHER) => ['meeting://notice', { kind: 'levels', mic: 0.4, system, meeting_id }];
    const silent = ['meeting://notice', { kind: 'system_silent', meeting_id: OTHER }];
    const shown = () => page.$$eval('.live-notice', (n) => n.map((x) => x.className.split(' ')[1]));
    await host.emit('meeting://notice', { kind: 'transcription_failed', message: 'model whisper-small is not downloaded', meeting_id: OTHER });
    // Each row: what comes after the notice, and whether the notice is still up after it.
    const rows = [
      { name: 'the other side still silent', events: [silent, levels(0)], up: true },
      { name: 'only the microphone heard', events: [['meeting://line', seg(1, 'mic', 'You')]], up: true },
      { name: 'another meeting heard from its other side', events: [levels(0.6, ID), ['meeting://line', { ...seg(2, 'system', 'Them'), meeting_id: ID }]], up: true },
      { name: 'the other side level rises', events: [levels(0.3)], up: false },
      { name: 'silent again, then a line of the other side', events: [silent, ['meeting://line', seg(3, 'system', 'Them')]], up: false },
    ];
    for (const r of rows) {
      for (const e of r.events) await host.emit(...e);
      assert.deepEqual(await shown(), r.up ? ['transcription_failed', 'system_silent'] : ['transcription_failed'], r.name);
    }
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('a start that the back end accepts shows the live view at once, and the stopped notice stays', async () => {
  // A started meeting needs a microphone the page host does not have: a scripted bridge answers.
  const page = await openPage(browser, server, 'index.html', () => {
    window.__answers = {
      list_meetings: () => [],
      open_meeting_todos: () => [],
      start_meeting: () => ({ id: 'm1', title: '', started_at: 1, status: 'recording' }),
      stop_meeting: () => 'm1',
    };
  });
  await page.click('[data-screen=meetings]');
  await page.click('.start-notes');
  await page.waitForSelector('.live-view:not([hidden])');
  assert.equal(await page.textContent('.live-title'), 'Untitled meeting');
  await page.click('.stop-notes');
  await page.evaluate(() => window.__VORBELLIX__.dispatch('meeting://notice', { kind: 'stopped', reason: 'call_ended', meeting_id: 'm1' }));
  await page.waitForSelector('.live-notice.stopped');
  assert.equal(await page.textContent('.live-notice.stopped'), 'The call ended.');
  assert.ok(await page.isVisible('.live-view'), 'a stop the back end is still carrying out leaves the view until the meeting is no longer active');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('on the real back end, a stopped meeting offers transcribing again, shows the refining mark and the speaker models', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-line').length === 3);
    await page.waitForFunction(() => /voice model/.test(document.querySelector('.meeting-page .speaker-models')?.textContent ?? ''));
    assert.equal(
      await page.textContent('.meeting-page .speaker-models'),
      'Live speaker labels need their voice model (Settings → Notetaker). Speaker refinement after a meeting needs its models (Settings → Notetaker).',
    );
    assert.equal(await page.isHidden('.meeting-page .refining'), true);
    await host.emit('meeting://refining', ID);
    await page.waitForSelector('.meeting-page .refining:not([hidden])');
    await host.emit('meeting://refining', null);
    await page.waitForSelector('.meeting-page .refining[hidden]', { state: 'attached' });
    // Re-processing and resuming read the meeting's audio; this one kept none, so neither is offered.
    assert.ok(await page.isHidden('.meeting-page .retranscribe'));
    assert.ok(await page.isHidden('.meeting-page .resume'));
    // With its recorded microphone in the meeting's folder, both are.
    const folder = join(dirname(findMeetingsFile((await host.home()).home)), 'meetings', ID);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'mic.pcm'), Buffer.alloc(32000));
    await page.click('.meeting-page .back');
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForSelector('.meeting-page .retranscribe:not([hidden])');
    assert.ok(await page.isVisible('.meeting-page .resume'));
    // Finished with its audio kept, the spools are joined into audio.wav: still both.
    rmSync(join(folder, 'mic.pcm'));
    writeFileSync(join(folder, 'audio.wav'), Buffer.alloc(44 + 64000));
    await page.click('.meeting-page .back');
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-line').length === 3);
    assert.ok(await page.isVisible('.meeting-page .retranscribe'));
    assert.ok(await page.isVisible('.meeting-page .resume'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a meeting has its own chat page with its own thread', async () => {
  const host = await startHost();
  try {
    const { page } = await openMeetingsOn(host);
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForFunction(() => document.querySelectorAll('.meeting-page .meeting-line').length === 3);
    await page.click('.meeting-page .meeting-ask-open');
    await page.waitForSelector('.meeting-page .meeting-ask:not([hidden]) .chat-view');
    assert.ok(await page.isHidden('.meeting-page .meeting-content'));
    assert.equal(await page.textContent('.meeting-ask h3'), 'Ask about Planning');
    await page.fill('.meeting-ask .chat-question', 'Who writes the notes?');
    await page.click('.meeting-ask .chat-send');
    // No model can answer here: the question is kept in this meeting's thread, and only there.
    await page.waitForSelector('.meeting-ask .chat-view .status.error');
    await page.waitForFunction(() => document.querySelectorAll('.meeting-ask .chat-turn.user').length === 1);
    const mine = await host.call('meeting_chat', { meetingId: ID });
    assert.deepEqual(mine.map((r) => [r.role, r.content]), [['user', 'Who writes the notes?']]);
    assert.deepEqual(await host.call('meeting_chat', { meetingId: OTHER }), []);
    assert.deepEqual(await host.call('meeting_chat', {}), []);
    await snapshot(page, 'meeting-chat');
    await page.click('.meeting-ask-back');
    await page.waitForSelector('.meeting-page .meeting-content:not([hidden])');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// An answer still being written cannot be held open on the real back end: a scripted bridge holds
// the question's answer while the deltas arrive.
test('a streamed answer grows while its question is asked, and a delta after the answer is dropped', async () => {
  const page = await openPage(browser, server, 'index.html', () => {
    let release;
    window.__release = () => release?.();
    window.__answers = {
      get_settings: () => ({ schema_version: 31, general: { onboarding_completed: true } }),
      query_history: () => [],
      chat_threads: () => [],
      meeting_chat: () => [],
      ask_meetings: () => new Promise((ok) => (release = () => ok(null))),
    };
  });
  await page.click('.tab[data-screen="ask"]');
  await page.fill('.chat-question', 'What did we decide?');
  await page.click('.chat-send');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'ask_meetings'));
  const delta = (text, meeting_id = null) => page.evaluate(([t, m]) => window.__VORBELLIX__.dispatch('meeting://chat-delta', { meeting_id: m, project_id: null, text: t }), [text, meeting_id]);
  await delta('It is <b>growing</b>');
  assert.equal(await page.textContent('.chat-turn.growing'), 'It is <b>growing</b>');
  await delta('not this thread', 'other');
  assert.equal(await page.textContent('.chat-turn.growing'), 'It is <b>growing</b>');
  await page.evaluate(() => window.__release());
  await page.waitForSelector('.chat-turn.growing', { state: 'hidden' });
  await delta('It is growing, the last piece');
  assert.ok(await page.isHidden('.chat-turn.growing'));
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
