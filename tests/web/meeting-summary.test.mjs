import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { openMainWindow, startHost, useBrowser } from './harness.mjs';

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

const ID = '0195a1b2-0000-7000-8000-0000000000aa';

function seed(file) {
  const sql = `BEGIN;
INSERT INTO meetings (id, title, started_at, ended_at, status, summary, summary_template)
  VALUES ('${ID}', 'Planning', 1764579600000, 1764583200000, 'ready', 'The old notes.', 'memo');
INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES ('${ID}', 'mic', 'You', 0, 900, 'we plan');
INSERT INTO todos (meeting_id, title, owner, done, sort, sync_id) VALUES ('${ID}', 'Old task', 'Anna', 1, 0, '0195a1b2-0000-7000-8000-0000000000ab');
INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES ('${ID}', 'Planning', '', 'The old notes.', 'we plan');
COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], { input: sql });
}

const summaryText = (page) => page.textContent('.meeting-summary .summary-text');
const itemsOf = (page) => page.evaluate(() => [...document.querySelectorAll('.meeting-summary .summary-item')].map((n) => n.textContent));

test('on the real back end, a meeting shows its summary and template, and a summary replaced by a new one can be put back', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    seed(findMeetingsFile((await host.home()).home));
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=meetings]');
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForFunction(() => document.querySelector('.meeting-summary .summary-text')?.textContent === 'The old notes.');
    assert.equal(await page.inputValue('.meeting-summary .summary-template'), 'memo');
    assert.deepEqual(await itemsOf(page), ['Anna: Old task']);
    assert.ok(await page.isHidden('.meeting-summary .summary-restore'));

    // A new summary arrives (as another device or the finishing task would write it).
    await host.call('restore_meeting_summary', { id: ID, summary: 'The new notes.', template: 'status', todos: [{ title: 'New task' }] });
    await page.waitForFunction(() => document.querySelector('.meeting-summary .summary-text').textContent === 'The new notes.');
    assert.equal(await page.inputValue('.meeting-summary .summary-template'), 'status');
    assert.deepEqual(await itemsOf(page), ['New task']);
    await page.click('.meeting-summary .summary-restore');
    await page.waitForFunction(() => document.querySelector('.meeting-summary .summary-text').textContent === 'The old notes.');
    assert.deepEqual(await itemsOf(page), ['Anna: Old task']);
    assert.equal(await page.inputValue('.meeting-summary .summary-template'), 'memo');
    assert.ok(await page.isHidden('.meeting-summary .summary-restore'));
    // The back end has the earlier summary and items again. Done marks pass only between items
    // stored together: the list in between had no done "Old task".
    const detail = await host.call('get_meeting', { id: ID });
    assert.equal(detail.meeting.summary, 'The old notes.');
    assert.equal(detail.meeting.summary_template, 'memo');
    assert.deepEqual(detail.todos.map((t) => [t.title, t.owner, t.done]), [['Old task', 'Anna', false]]);

    // Without a usable model a new summary fails with the back end's sentence; the summary stays.
    await page.selectOption('.meeting-summary .summary-template', 'lecture');
    await page.click('.meeting-summary .summary-write');
    await page.waitForSelector('.meeting-summary .status.error');
    assert.ok((await page.textContent('.meeting-summary .status')).length > 0);
    assert.equal(await summaryText(page), 'The old notes.');
    // The failure's detail comes with the meeting's next reading, after the answer.
    await page.waitForFunction(() => /^summary: /.test(document.querySelector('.meeting-summary .summary-detail').textContent));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
