import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { openMainWindow, snapshot, startHost, useBrowser } from './harness.mjs';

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
// Each item as "owner: task", read from the item's own two parts.
const itemsOf = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.meeting-summary .summary-item')].map((n) => {
      const owner = n.querySelector('.todo-owner')?.textContent;
      const task = n.querySelector('.todo-task').textContent;
      return owner ? `${owner}: ${task}` : task;
    }),
  );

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
    // The button goes once the restored meeting's answer is drawn, which may come after the text.
    await page.waitForSelector('.meeting-summary .summary-restore', { state: 'hidden' });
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
    // A summary written afterwards (as Transcribe again writes one) takes the failure's place.
    await host.call('restore_meeting_summary', { id: ID, summary: 'The notes at last.', template: 'notes', todos: [] });
    await page.waitForFunction(() => document.querySelector('.meeting-summary .summary-text').textContent === 'The notes at last.');
    assert.equal(await page.textContent('.meeting-summary .status'), '');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// A summary as a model writes it, with what a model's answer must never do on the page.
const MARKDOWN = [
  '# Decisions',
  '',
  'We **ship** on *Friday*.',
  '',
  '## Next steps',
  '',
  '- Write the *release* notes',
  '- Tell support',
  '',
  '1. first',
  '2. second',
  '',
  '<script>window.__ran = true</script>',
  '<img src=x onerror="window.__ran = true">',
  '[the plan](javascript:window.__ran=true)',
].join('\n');

test('on the real back end, a summary shows as formatted text and nothing of the model answer runs', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    seed(findMeetingsFile((await host.home()).home));
    await host.call('restore_meeting_summary', { id: ID, summary: MARKDOWN, template: 'notes', todos: [{ title: 'Book the room', owner: 'Ben' }, { title: 'Send the invite' }] });
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=meetings]');
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForSelector('.meeting-summary .summary-text h1');
    const shape = await page.evaluate(() => {
      const box = document.querySelector('.meeting-summary .summary-text');
      return {
        h1: box.querySelector('h1')?.textContent,
        h2: box.querySelector('h2')?.textContent,
        strong: box.querySelector('strong')?.textContent,
        em: [...box.querySelectorAll('em')].map((n) => n.textContent),
        bullets: [...box.querySelectorAll('ul > li')].map((n) => n.textContent),
        numbered: [...box.querySelectorAll('ol > li')].map((n) => n.textContent),
        active: box.querySelectorAll('script, img, a, [onerror], iframe').length,
        text: box.textContent,
      };
    });
    assert.equal(shape.h1, 'Decisions');
    assert.equal(shape.h2, 'Next steps');
    assert.equal(shape.strong, 'ship');
    assert.deepEqual(shape.em, ['Friday', 'release']);
    assert.deepEqual(shape.bullets, ['Write the release notes', 'Tell support']);
    assert.deepEqual(shape.numbered, ['first', 'second']);
    assert.equal(shape.active, 0);
    // The markup the model sent stays visible as the text it is.
    assert.match(shape.text, /<script>window.__ran = true<\/script>/);
    assert.equal(await page.evaluate(() => window.__ran ?? false), false);
    assert.deepEqual(await itemsOf(page), ['Ben: Book the room', 'Send the invite']);
    await snapshot(page, 'meeting-summary-markdown');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
