import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { answered, holdAnswers, openMainWindow, snapshot, startHost, until, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const names = (page) => page.$$eval('.projects .project .project-open', (nodes) => nodes.map((n) => n.textContent));

test('on the real back end, projects are made, renamed, archived, restored and deleted on the Projects screen', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="projects"]');
    await page.waitForSelector('.projects-screen .no-projects:not([hidden])');

    // A blank name is refused with the back end's sentence.
    await page.fill('.project-name', '   ');
    await page.click('.create-project');
    await page.waitForFunction(() => document.querySelector('.projects-screen .status').textContent === 'a project needs a name');

    await page.fill('.project-name', '  Launch  ');
    await page.fill('.project-description', 'Spring <b>launch</b>');
    await page.click('.create-project');
    await page.waitForSelector('.projects .project .project-open');
    assert.deepEqual(await names(page), ['Launch']);
    // Text from the back end stays text.
    assert.equal(await page.textContent('.project-about'), 'Spring <b>launch</b>');
    assert.equal(await page.locator('.project-about b').count(), 0);
    assert.equal(await page.textContent('.project-counts'), '0 notes · 0 open · 0 done');

    // A project made by another window's call is listed after "project://changed".
    await host.call('create_project', { name: 'Alpha' });
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 2);
    assert.deepEqual(await names(page), ['Alpha', 'Launch']);

    // Rename and describe.
    const launch = page.locator('.projects .project', { hasText: 'Launch' });
    await launch.locator('.rename').fill('Launch 2');
    await launch.locator('.save-project').click();
    await page.waitForFunction(() => [...document.querySelectorAll('.project-open')].some((n) => n.textContent === 'Launch 2'));

    // Archive hides it until archived projects are shown; restore brings it back.
    await page.locator('.projects .project', { hasText: 'Launch 2' }).locator('.archive-project').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 1);
    await page.check('.show-archived');
    await page.waitForSelector('.projects .project.archived');
    await page.locator('.projects .project.archived .archive-project').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project.archived').length === 0);

    // The project page: counts and empty sections from get_project.
    await page.locator('.projects .project', { hasText: 'Alpha' }).locator('.project-open').click();
    await page.waitForFunction(() => document.querySelector('.project-title')?.textContent === 'Alpha');
    assert.equal(await page.locator('.project-todos li').count(), 0);

    // Delete asks once more.
    const alpha = page.locator('.projects .project', { hasText: 'Alpha' });
    await alpha.locator('.delete-project').click();
    assert.equal(await alpha.locator('.confirm-delete').isVisible(), true);
    await alpha.locator('.confirm-delete').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 1);
    assert.equal(await page.locator('.project-page').count(), 0);
    const listed = await host.call('list_projects', { includeArchived: true });
    assert.deepEqual(listed.map((p) => p.name), ['Launch 2']);

    // A project deleted by another window while its page is open takes its page with it.
    await page.locator('.projects .project', { hasText: 'Launch 2' }).locator('.project-open').click();
    await page.waitForFunction(() => document.querySelector('.project-title')?.textContent === 'Launch 2');
    await host.call('delete_project', { id: listed[0].id });
    await page.waitForSelector('.projects-screen .no-projects:not([hidden])');
    assert.equal(await page.locator('.project-page').count(), 0);
    await snapshot(page, 'projects-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});


test('on the real back end, a list asked for before a deletion does not bring the deleted project back', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="projects"]');
    await host.call('create_project', { name: 'Launch' });
    await page.waitForSelector('.projects .project .project-open');
    await answered(page);
    // The list asked for after the next project is made is answered as it was then, and that answer
    // is held until the deletion of that project has shown.
    const lists = await holdAnswers(page, 'list_projects');
    const pilot = await host.call('create_project', { name: 'Pilot' });
    await until(() => lists.held() === 1, 'the list asked for after "Pilot" was made');
    lists.stop();
    await host.call('delete_project', { id: pilot.id });
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'list_projects').at(-1)?.ok === true);
    lists.release();
    await answered(page);
    assert.deepEqual(await names(page), ['Launch']);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
test('on the real back end, a question on the Ask screen is kept in its thread when no model can answer', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="ask"]');
    await page.waitForSelector('.ask-screen .no-threads:not([hidden])');
    await page.fill('.chat-question', 'What did we <i>decide</i>?');
    await page.click('.chat-send');
    await page.waitForSelector('.chat-view .status.error');
    // The question stays stored; no answer row is written.
    await page.waitForSelector('.chat-threads .chat-thread');
    assert.equal(await page.textContent('.chat-threads .thread-title'), 'What did we <i>decide</i>?');
    assert.equal(await page.textContent('.chat-threads .thread-about'), 'All meetings');
    const rows = await host.call('meeting_chat', {});
    assert.deepEqual(rows.map((r) => [r.role, r.content]), [['user', 'What did we <i>decide</i>?']]);
    await page.waitForFunction(() => document.querySelectorAll('.chat-turns .chat-turn.user').length === 1);
    assert.equal(await page.locator('.chat-turns i').count(), 0);

    // A delta that arrives once the question has its answer is not left under it.
    await host.emit('meeting://chat-delta', { meeting_id: null, project_id: null, text: 'a late piece' });
    assert.ok(await page.isHidden('.chat-turn.growing'));

    await page.click('.chat-clear');
    await page.waitForFunction(() => document.querySelectorAll('.chat-turns .chat-turn.user').length === 0);
    assert.deepEqual(await host.call('meeting_chat', {}), []);
    await snapshot(page, 'ask-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

function meetingsFileIn(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === 'meetings.sqlite') return path;
    if (entry.isDirectory()) {
      const found = meetingsFileIn(path);
      if (found) return found;
    }
  }
  return null;
}

const sq = (s) => (s === null ? 'NULL' : `'${String(s).replaceAll("'", "''")}'`);
const runSql = (file, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], { input: sql }).toString();
const FILED = '0195a1b2-0000-7000-8000-0000000000b1';
const LOOSE = '0195a1b2-0000-7000-8000-0000000000b2';

test('on the real back end, a meeting is filed with the suggested project, and the live quick actions answer in the view', async () => {
  const host = await startHost();
  try {
    const project = await host.call('create_project', { name: 'Team' });
    await host.call('create_project', { name: 'Other' });
    const file = meetingsFileIn((await host.home()).home);
    assert.ok(file, 'the back end made meetings.sqlite');
    const started = Date.UTC(2026, 11, 3, 9);
    const sql = ['BEGIN;'];
    for (const [id, projectId, at] of [[FILED, project.id, started - 86_400_000], [LOOSE, null, started]]) {
      sql.push(`INSERT INTO meetings (id, title, started_at, ended_at, status, project_id) VALUES (${sq(id)}, 'Weekly sync', ${at}, ${at + 60000}, 'ready', ${sq(projectId)});`);
      sql.push(`INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (${sq(id)}, 'Weekly sync', '', '', '');`);
    }
    sql.push(`INSERT INTO todos (meeting_id, title, done, sort) VALUES (${sq(LOOSE)}, 'Send the <b>deck</b>', 0, 0);`);
    sql.push(`INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (${sq(LOOSE)}, 'system', 'Them', 0, 900, 'we moved the launch to the ninth of may');`);
    sql.push('COMMIT;');
    runSql(file, sql.join('\n'));

    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="projects"]');
    await page.locator('.projects .project', { hasText: 'Team' }).locator('.project-open').click();
    await page.waitForSelector(`.project-meetings .project-meeting[data-id="${FILED}"]`);
    // The loose meeting has the title of the project's meeting: it is suggested.
    const loose = page.locator(`.unfiled-meetings .unfiled[data-id="${LOOSE}"]`);
    await page.waitForFunction(() => document.querySelector('.unfiled .suggestion')?.textContent === 'Suggested: Team (same title)');
    assert.equal(await loose.locator('.file-into').inputValue(), project.id);
    await loose.locator('.file-meeting').click();
    await page.waitForSelector(`.project-meetings .project-meeting[data-id="${LOOSE}"]`);
    await page.waitForFunction(() => document.querySelectorAll('.project-todos .todo').length === 1);
    assert.match(await page.textContent('.project-todos .todo'), /^Send the <b>deck<\/b>/);
    assert.equal(await page.locator('.project-todos b').count(), 0);
    assert.deepEqual((await host.call('list_meetings', { projectId: project.id })).map((m) => m.id).sort(), [FILED, LOOSE]);

    // The live view's quick actions ask the back end for the meeting's thread.
    await page.click('.tab[data-screen="meetings"]');
    // The screen is loaded when first opened, and an event sent before it listens is not its to see.
    await page.waitForSelector('.meetings-screen');
    await host.emit('meeting://active', { meeting_id: LOOSE, title: 'Weekly sync', started_at: Date.now(), offset_ms: 0, has_system_audio: true, call_pid: null, mic_muted: false, call_muted: null, call_platform: null, call_can_toggle: false });
    await page.waitForSelector('.live-view:not([hidden]) .quick-missed');
    // No model answers in the page host: the back end's sentence is shown.
    await page.click('.quick-missed');
    await page.waitForSelector('.quick-answer.error');
    assert.notEqual(await page.textContent('.quick-answer.error'), '');
    // The first catch-up covered the lines: the next has nothing new and needs no model.
    await page.click('.quick-missed');
    await page.waitForFunction(() => document.querySelector('.quick-answer')?.textContent === 'Nothing new has been said since your last catch-up.');
    const thread = await host.call('meeting_chat', { meetingId: LOOSE });
    assert.deepEqual(thread.map((m) => [m.role, m.content]), [['user', 'What did I miss?'], ['user', 'What did I miss?'], ['assistant', 'Nothing new has been said since your last catch-up.']]);
    // Mark this moment asks the back end; with no recording running here it marks nothing and
    // says nothing.
    await page.click('.live-view .live-mark');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'mark_meeting' && 'ok' in c));
    const marked = await page.evaluate(() => window.__calls.find((c) => c.command === 'mark_meeting'));
    assert.deepEqual([marked.args, marked.ok, marked.answer], [{ note: null }, true, null]);
    assert.equal(await page.textContent('.live-view .live-mark-status'), '');
    await snapshot(page, 'quick-actions-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
