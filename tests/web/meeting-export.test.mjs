import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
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

const ID = '0195a1b2-0000-7000-8000-0000000000b1';

// One stopped meeting with a title that a file name cannot carry as it is, two lines and an item.
function seed(file) {
  const started = Date.UTC(2026, 11, 3, 9);
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', file], {
    input: [
      'BEGIN;',
      `INSERT INTO meetings (id, title, started_at, ended_at, status, notes) VALUES ('${ID}', 'Plan 2026/27: kickoff', ${started}, ${started + 600000}, 'ready', '');`,
      `INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES ('${ID}', 'Plan', '', '', '');`,
      `INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES ('${ID}', 'mic', 'You', 0, 1500, 'we ship on friday');`,
      `INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES ('${ID}', 'system', 'Them', 5000, 6500, 'sounds good');`,
      `INSERT INTO todos (meeting_id, title, done, sort) VALUES ('${ID}', 'Send the deck', 0, 0);`,
      'COMMIT;',
    ].join('\n'),
  });
}

test('on the real back end, a meeting exports through the save dialog and copies as Markdown', async () => {
  const host = await startHost();
  try {
    await host.call('list_meetings', {});
    const { home } = await host.home();
    seed(findMeetingsFile(home));
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=meetings]');
    await page.click(`.meetings-screen .meeting[data-id="${ID}"]`);
    await page.waitForSelector('.meeting-page .meeting-export');
    const status = () => page.textContent('.meeting-export .status');

    // Word, saved where the dialog says: the path is shown and the file is a ZIP package.
    const out = join(home, 'exports');
    mkdirSync(out, { recursive: true });
    await page.selectOption('.meeting-export .export-format', 'docx');
    await host.dialogs({ save: join(out, 'plan.docx') });
    await page.click('.meeting-export .export-save');
    await page.waitForFunction((want) => document.querySelector('.meeting-export .status')?.textContent === want, `Saved to ${join(out, 'plan.docx')}`);
    assert.equal(readFileSync(join(out, 'plan.docx')).subarray(0, 4).toString('latin1'), 'PK\u0003\u0004');

    // Subtitles take neither content nor timestamps; a cancel says nothing and writes nothing.
    await page.selectOption('.meeting-export .export-format', 'srt');
    assert.equal(await page.isDisabled('.meeting-export .export-content'), true);
    assert.equal(await page.isDisabled('.meeting-export .export-timestamps'), true);
    await host.dialogs({ save: null });
    await page.click('.meeting-export .export-save');
    await page.waitForFunction(() => document.querySelector('.meeting-export .status')?.textContent === '');
    assert.equal(existsSync(join(out, 'plan.srt')), false);

    // Plain text, transcript only, without speakers, to a folder that is not there: the back end's error.
    await page.selectOption('.meeting-export .export-format', 'md');
    await page.selectOption('.meeting-export .export-content', 'transcript');
    await page.uncheck('.meeting-export .export-speakers');
    await host.dialogs({ save: join(home, 'missing', 'plan.md') });
    await page.click('.meeting-export .export-save');
    await page.waitForFunction(() => document.querySelector('.meeting-export .status.error')?.textContent === 'No such file or directory (os error 2)');

    // Copying: the chosen content, and the whole meeting.
    await page.click('.meeting-export .export-copy');
    await page.waitForFunction(() => document.querySelector('.meeting-export .status')?.textContent === 'Copied as Markdown');
    await page.click('.meeting-export .export-copy-all');
    await page.waitForFunction(() => document.querySelector('.meeting-export .status')?.textContent === 'Copied the whole meeting as Markdown');
    const chosen = await host.call('meeting_export_markdown', { id: ID, content: 'transcript', timestamps: true, speakers: false, untitled: 'Untitled meeting' });
    assert.match(chosen, /\n## Transcript\n\n\[00:00\] we ship on friday\n\[00:05\] sounds good\n$/);
    const whole = await host.call('meeting_markdown', { id: ID, untitled: 'Untitled meeting' });
    assert.match(whole, /^# Plan 2026\/27: kickoff\n/);
    assert.match(whole, /\n## To-dos\n\n- \[ \] Send the deck\n/);
    assert.ok(await status());
    await snapshot(page, 'meeting-export');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a project page saves and copies the project as Markdown', async () => {
  const host = await startHost();
  try {
    const made = await host.call('create_project', { name: 'Apollo/Q3', description: 'Rockets' });
    await host.call('list_meetings', {});
    const { home } = await host.home();
    const file = findMeetingsFile(home);
    seed(file);
    await host.call('set_meeting_project', { meetingId: ID, projectId: made.id });
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="projects"]');
    await page.locator('.projects .project', { hasText: 'Apollo/Q3' }).locator('.project-open').click();
    await page.waitForFunction(() => document.querySelector('.project-title')?.textContent === 'Apollo/Q3');

    const target = join(home, 'apollo.md');
    await host.dialogs({ save: target });
    await page.click('.project-save-markdown');
    await page.waitForFunction((want) => [...document.querySelectorAll('.status')].some((n) => n.textContent === want), `Saved to ${target}`);
    const saved = readFileSync(target, 'utf8');
    assert.match(saved, /^# Apollo\/Q3\n\nRockets\n\n## Open action items\n\n- \[ \] Send the deck — Plan 2026\/27: kickoff\n/);
    assert.match(saved, /\n---\n\n# Plan 2026\/27: kickoff\n/);

    await host.dialogs({ save: null });
    await page.click('.project-copy-markdown');
    await page.waitForFunction(() => [...document.querySelectorAll('.status')].some((n) => n.textContent === 'Copied the project as Markdown'));
    assert.equal(await host.call('project_markdown', { id: made.id, untitled: 'Untitled meeting' }), saved);
    await snapshot(page, 'project-export');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
