import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { artifactDir, openMainWindow, snapshot, startHost, useBrowser } from './harness.mjs';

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
    const docx = readFileSync(join(out, 'plan.docx'));
    // The first local header: version 20, names in UTF-8 (no data descriptor), stored, 1980-01-01, no extra field.
    assert.equal(docx.subarray(0, 14).toString('hex'), '504b030414000008000000002100');
    assert.equal(docx.readUInt16LE(28), 0);
    assert.equal(docx.subarray(30, 49).toString('latin1'), '[Content_Types].xml');
    if (artifactDir) {
      mkdirSync(artifactDir, { recursive: true });
      copyFileSync(join(out, 'plan.docx'), join(artifactDir, 'meeting-export.docx'));
    }
    // A Word reader opens it: the title and the first heading, in their styles.
    const read = execFileSync('/usr/bin/python3', ['-c', 'import docx,sys\nfor p in docx.Document(sys.argv[1]).paragraphs[:2]: print(p.style.name + "|" + p.text)', join(out, 'plan.docx')], { encoding: 'utf8' });
    assert.equal(read, 'Title|Plan 2026/27: kickoff\nHeading 1|Meeting Info\n');

    // Saving over it again replaces it whole; a FIFO in its place is refused with the fix, and a
    // Word export then goes to the Markdown beside it.
    writeFileSync(join(out, 'old.txt'), 'old');
    await page.selectOption('.meeting-export .export-format', 'txt');
    await host.dialogs({ save: join(out, 'old.txt') });
    await page.click('.meeting-export .export-save');
    await page.waitForFunction((want) => document.querySelector('.meeting-export .status')?.textContent === want, `Saved to ${join(out, 'old.txt')}`);
    assert.match(readFileSync(join(out, 'old.txt'), 'utf8'), /^Plan 2026\/27: kickoff\n/);
    execFileSync('mkfifo', [join(out, 'pipe.md')]);
    await page.selectOption('.meeting-export .export-format', 'md');
    await host.dialogs({ save: join(out, 'pipe.md') });
    await page.click('.meeting-export .export-save');
    await page.waitForFunction(
      (want) => document.querySelector('.meeting-export .status.error')?.textContent === want,
      `${join(out, 'pipe.md')} is not a regular file; save under another name`,
    );
    assert.deepEqual(readdirSync(out).sort(), ['old.txt', 'pipe.md', 'plan.docx']);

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
    await page.waitForFunction(() => document.querySelector('.meeting-export .status.error')?.textContent === 'No such file or directory');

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

    // A cancelled save leaves no earlier attempt's outcome on screen.
    await host.dialogs({ save: null });
    await page.click('.project-save-markdown');
    await page.waitForFunction(() => [...document.querySelectorAll('.status')].every((n) => !n.textContent.startsWith('Saved to')));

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
