import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { openHostPage, openMainWindow, openPage, startHost, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

// The folder the running profile keeps meetings.sqlite in: where the host made it on its first use.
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

// Meetings written beside the running back end, as another connection to the file writes them.
function seedMeetings(file, meetings) {
  const sql = ['BEGIN;'];
  for (const m of meetings) {
    sql.push(`INSERT INTO meetings (id, title, started_at, ended_at, status, project_id) VALUES (${quote(m.id)}, ${quote(m.title)}, ${m.started_at}, ${m.started_at + 60000}, 'ready', ${m.project ? quote(m.project.id) : 'NULL'});`);
    if (m.project) sql.push(`INSERT OR IGNORE INTO projects (id, name, created_at, updated_at) VALUES (${quote(m.project.id)}, ${quote(m.project.name)}, 1, 1);`);
    for (const [i, l] of (m.lines ?? []).entries()) {
      sql.push(`INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (${quote(m.id)}, 'mic', ${quote(l.speaker)}, ${i * 1000}, ${i * 1000 + 900}, ${quote(l.text)});`);
    }
    for (const t of m.todos ?? []) sql.push(`INSERT INTO todos (meeting_id, title, done) VALUES (${quote(m.id)}, ${quote(t.title)}, ${t.done ? 1 : 0});`);
    const transcript = (m.lines ?? []).map((l) => l.text).join('\n');
    sql.push(`INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (${quote(m.id)}, ${quote(m.title)}, '', '', ${quote(transcript)});`);
  }
  sql.push('COMMIT;');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], { input: sql.join('\n') });
}

async function openMeetings(host) {
  const page = await openMainWindow(browser, server, host);
  await page.click('[data-screen=meetings]');
  await page.waitForSelector('.meetings-screen');
  return page;
}

const titles = (page) => page.evaluate(() => [...document.querySelectorAll('.meetings-screen .meeting-title')].map((n) => n.textContent));
const waitTitles = (page, want) =>
  page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('.meetings-screen .meeting-title')].map((n) => n.textContent)) === JSON.stringify(w), want);

test('on the real back end, an empty meetings database shows no meetings and a search finds none', async () => {
  const host = await startHost();
  try {
    const page = await openMeetings(host);
    await page.waitForSelector('.meetings-screen .empty:not([hidden])');
    assert.equal(await page.textContent('.meetings-screen .empty'), 'No meetings yet.');
    await page.fill('.meetings-screen input[type=search]', 'budget "review');
    await page.press('.meetings-screen input[type=search]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.meetings-screen .empty').textContent === 'No meeting matches “budget "review”.');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, many meetings list newest first by pages, filter by project and are found by their words', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    const file = findMeetingsFile((await host.home()).home);
    assert.ok(file, 'the back end made meetings.sqlite');
    const base = Date.UTC(2026, 11, 1, 9);
    const meetings = [];
    for (let i = 0; i < 60; i += 1) {
      meetings.push({ id: `m${String(i).padStart(2, '0')}`, title: `Weekly ${i}`, started_at: base + i * 3600000,
                      project: i % 10 === 0 ? { id: 'p1', name: 'Apollo' } : null });
    }
    meetings[59].lines = [{ speaker: 'You', text: 'the quarterly budget is tight' }, { speaker: 'Them', text: 'agreed' }];
    meetings[59].todos = [{ title: 'Send deck', done: true }, { title: 'Book room', done: false }];
    meetings[3].lines = [{ speaker: 'Them', text: 'we talk about budget again' }];
    // A title of blanks is no title.
    meetings[1].title = '   ';
    seedMeetings(file, meetings);

    const page = await openMeetings(host);
    await page.waitForFunction(() => document.querySelectorAll('.meetings-screen .meeting').length === 50);
    const first = await titles(page);
    assert.equal(first[0], 'Weekly 59');
    assert.equal(first[49], 'Weekly 10');
    const facts = await page.textContent('.meetings-screen .meeting[data-id=m59] .entry-meta');
    assert.match(facts, / · 6 words · 1\/2 action items done · 2 speakers$/);
    await page.click('text=Earlier meetings');
    await page.waitForFunction(() => document.querySelectorAll('.meetings-screen .meeting').length === 60);
    assert.deepEqual((await titles(page)).slice(-2), ['Untitled meeting', 'Weekly 0']);
    assert.ok(await page.isHidden('text=Earlier meetings'));

    await page.selectOption('.meetings-screen select[aria-label="Project"]', 'p1');
    await waitTitles(page, ['Weekly 50', 'Weekly 40', 'Weekly 30', 'Weekly 20', 'Weekly 10', 'Weekly 0']);
    assert.match(await page.textContent('.meetings-screen .meeting[data-id=m50] .entry-meta'), /Apollo$/);
    await page.selectOption('.meetings-screen select[aria-label="Project"]', '');

    const cases = [
      { query: 'budget', want: ['Weekly 59', 'Weekly 3'] },
      { query: '"budget', want: ['Weekly 59', 'Weekly 3'] },
      { query: 'quarterly OR it', want: ['Weekly 59'] },
      { query: 'title:budget*', want: [] },
      { query: 'zzzz', want: [] },
    ];
    for (const c of cases) {
      await page.fill('.meetings-screen input[type=search]', c.query);
      await page.press('.meetings-screen input[type=search]', 'Enter');
      // Hits come best first; which of two transcript hits ranks first is the index's business.
      await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('.meetings-screen .meeting-hit .meeting-title')].map((n) => n.textContent).sort()) === JSON.stringify(w), [...c.want].sort());
      assert.equal(await page.textContent('.meetings-screen .status'), '', c.query);
    }
    // A search past its bound is refused in the back end's words.
    await page.fill('.meetings-screen input[type=search]', Array.from({ length: 17 }, (_, i) => `word${i}`).join(' '));
    await page.press('.meetings-screen input[type=search]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.meetings-screen .status')?.textContent ===
                               'the search has too many words: use at most 16 different words');
    await page.fill('.meetings-screen input[type=search]', 'quarterly');
    await page.press('.meetings-screen input[type=search]', 'Enter');
    await waitTitles(page, ['Weekly 59']);
    assert.match(await page.textContent('.meetings-screen .snippet'), /quarterly budget/);
    assert.equal(await page.$$eval('.meetings-screen .snippet *', (n) => n.length), 0, 'snippets are text');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a line the back end writes refreshes the list', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    const file = findMeetingsFile((await host.home()).home);
    seedMeetings(file, [{ id: 'only', title: 'Standup', started_at: Date.UTC(2026, 11, 2, 9), lines: [{ speaker: 'You', text: 'hello there' }] }]);
    const page = await openMeetings(host);
    await page.waitForFunction(() => /2 words · 1 speaker$/.test(document.querySelector('.meeting[data-id=only] .entry-meta')?.textContent ?? ''));
    // The mark's words are counted; its flag is the user's, no speaker of the meeting.
    await host.call('add_meeting_mark', { meetingId: 'only', atMs: 500, note: 'look here' });
    await page.waitForFunction(() => /5 words · 1 speaker$/.test(document.querySelector('.meeting[data-id=only] .entry-meta')?.textContent ?? ''));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a meetings file that lost a table shows the store error', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    const file = findMeetingsFile((await host.home()).home);
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', file, 'DROP TABLE todos;']);
    const page = await openMeetings(host);
    await page.waitForSelector('.meetings-screen .status.error');
    assert.equal(await page.textContent('.meetings-screen .status'), 'meetings database: no such table: todos');
    assert.ok(await page.isHidden('.meetings-screen .empty'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('a lock that cannot be taken is shown as the back end words it', async () => {
  // The poisoned lock cannot be reached from outside the process: a scripted bridge answers.
  const page = await openPage(browser, server, 'index.html', () => {
    window.__answers = {
      list_meetings: () => {
        throw 'the meetings database is unavailable';
      },
    };
  });
  await page.click('[data-screen=meetings]');
  await page.waitForFunction(() => document.querySelector('.meetings-screen .status')?.textContent === 'the meetings database is unavailable');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('on the real back end, an answer\'s meeting links open the meeting', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    const file = findMeetingsFile((await host.home()).home);
    seedMeetings(file, [{ id: 'm1', title: 'Budget review', started_at: Date.UTC(2026, 11, 1, 9) }]);
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], {
      input: "INSERT INTO chat (meeting_id, role, content, created_at) VALUES (NULL, 'user', 'budget', 1), (NULL, 'assistant', 'See [Budget review](meeting:m1) for it.', 2);",
    });
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=ask]');
    const link = page.locator('.chat-turn.assistant a.meeting-link');
    await link.waitFor();
    assert.equal(await link.textContent(), 'Budget review');
    assert.equal(await page.textContent('.chat-turn.assistant'), 'See Budget review for it.');
    await link.click();
    await page.waitForSelector('.meetings-screen .meeting-page[data-id=m1]');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
