import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { holdAnswers, openMainWindow, snapshot, startHost, useBrowser, until } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

test('on the real back end, chosen files import with progress, the meetings made and the failures', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const dir = join(home, 'to-import');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'team_sync.srt'), '1\n00:00:01,000 --> 00:00:02,000\nAna: hello\n\n2\n00:00:03,000 --> 00:00:04,000\nBo: hi\n');
    writeFileSync(join(dir, 'plan.md'), 'Launch plan for spring.\n');
    writeFileSync(join(dir, 'empty.txt'), '   \n');
    writeFileSync(join(dir, 'deck.pages'), 'x');

    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=import]');
    await page.waitForSelector('.import-screen');
    assert.equal(await page.isDisabled('.import-start'), true);

    // The dialog's files, described with name, size and kind.
    await host.dialogs({ open: [join(dir, 'team_sync.srt'), join(dir, 'plan.md')] });
    await page.click('.import-choose');
    await page.waitForSelector('.import-file:nth-child(2)');
    // Typed paths are described the same way; one that cannot be imported is shown as such.
    await page.fill('.import-paths', `${join(dir, 'empty.txt')}\n${join(dir, 'deck.pages')}`);
    await page.click('.import-add-paths');
    await page.waitForSelector('.import-file:nth-child(4)');
    const shown = await page.$$eval('.import-file', (rows) =>
      rows.map((r) => [r.querySelector('.import-name').textContent, r.querySelector('.import-size').textContent, r.querySelector('.import-kind').textContent]),
    );
    assert.deepEqual(shown, [
      ['team_sync.srt', '83 B', 'Transcript'],
      ['plan.md', '24 B', 'Document'],
      ['empty.txt', '4 B', 'Document'],
      ['deck.pages', '1 B', '—'],
    ]);
    assert.equal(await page.textContent('.import-file.unsupported .import-progress'), 'Cannot be imported');

    // Combined with a title, no summaries: the two readable files go into one meeting.
    await page.check('.import-combine');
    await page.fill('.import-title', 'Spring kickoff');
    await page.uncheck('.import-summarize');
    await page.click('.import-start');
    await page.waitForSelector('.import-results .import-made');
    assert.equal(await page.textContent('.import-made h3'), '1 meeting imported');
    assert.equal(await page.textContent('.import-failed h3'), '1 file could not be imported');
    assert.equal(await page.textContent('.import-failure .import-reason'), 'the file has no text');
    const progress = await page.$$eval('.import-file .import-progress', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(progress, ['Imported', 'Imported', 'Failed: the file has no text', 'Cannot be imported']);

    // The progress went out as events, and the meeting is in the store with both files.
    await until(() => host.events('notetaker://import').length >= 8, 'the eight import reports').catch(() => {});
    const stages = host.events('notetaker://import').map((e) => `${e.payload.path.split('/').pop()}:${e.payload.stage}`);
    assert.deepEqual(stages, [
      'team_sync.srt:reading', 'team_sync.srt:summarizing', 'plan.md:reading', 'plan.md:summarizing',
      'empty.txt:reading', 'empty.txt:failed', 'team_sync.srt:done', 'plan.md:done',
    ]);
    const id = await page.getAttribute('.import-meeting', 'data-id');
    const meeting = await host.call('get_meeting', { id });
    assert.equal(meeting.meeting.title, 'Spring kickoff');
    assert.equal(meeting.meeting.notes, '## plan\n\nLaunch plan for spring.');
    assert.deepEqual(meeting.segments.map((s) => `${s.speaker}: ${s.text}`), ['Ana: hello', 'Bo: hi']);
    await snapshot(page, 'import-done');

    // A cancelled dialog adds nothing.
    await host.dialogs({ open: [] });
    await page.click('.import-choose');
    await page.click('.import-clear');
    await page.waitForSelector('.no-import-files:not([hidden])');

    // An import whose only file fails shows that failure and nothing in place of the meetings.
    await host.dialogs({ open: [join(dir, 'empty.txt')] });
    await page.click('.import-choose');
    await page.waitForSelector('.import-file[data-path$="empty.txt"]');
    await page.click('.import-start');
    await page.waitForSelector('.import-results .import-failed');
    assert.equal(await page.locator('.import-results .import-made').count(), 0);
    assert.equal(await page.textContent('.import-results'), '1 file could not be importedempty.txtthe file has no text');
    await page.click('.import-clear');

    // A Granola export through the one-file dialog; a cancel says nothing.
    writeFileSync(join(dir, 'granola.csv'), 'document_title,notes\nWeekly,agenda\nRetro,\n');
    await host.dialogs({ open: [join(dir, 'granola.csv')] });
    await page.click('.import-from-granola');
    await page.waitForFunction(() => document.querySelector('.import-other + .status')?.textContent === '2 meetings imported');
    await host.dialogs({ open: [] });
    await page.click('.import-from-otter');
    await page.waitForFunction(() => document.querySelector('.import-other + .status')?.textContent === '');
    const listed = await host.call('list_meetings', {});
    assert.equal(listed.filter((m) => m.import_source === 'granola').length, 2);
  } finally {
    await host.close();
  }
});

// Recordings take minutes to import: its user may look at another screen meanwhile. The answer is
// held until the Import screen was made again, which then has to show the files and how they ended.
test('on the real back end, an import that ends after the import screen was left and shown again shows its results', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const dir = join(home, 'to-import-later');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'plan.md'), 'Launch plan for spring.\n');
    writeFileSync(join(dir, 'empty.txt'), '   \n');

    const page = await openMainWindow(browser, server, host);
    const held = await holdAnswers(page, 'import_files');
    await page.click('[data-screen=import]');
    await page.fill('.import-paths', `${join(dir, 'plan.md')}\n${join(dir, 'empty.txt')}`);
    await page.click('.import-add-paths');
    await page.waitForSelector('.import-file:nth-child(2)');
    await page.uncheck('.import-summarize');
    await page.click('.import-start');
    await until(() => held.held() === 1, 'the held import_files');
    await page.click('[data-screen=history]');
    await page.click('[data-screen=import]');
    await page.waitForSelector('.import-screen .import-file:nth-child(2)');
    assert.equal(await page.isDisabled('.import-start'), true);
    held.release();
    await page.waitForSelector('.import-screen .import-results .import-made');
    assert.equal(await page.textContent('.import-made h3'), '1 meeting imported');
    assert.equal(await page.textContent('.import-failure .import-reason'), 'the file has no text');
    assert.deepEqual(await page.$$eval('.import-file .import-progress', (cells) => cells.map((c) => c.textContent)), ['Imported', 'Failed: the file has no text']);
    assert.equal(await page.isDisabled('.import-start'), false);
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'import_files').length), 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Another application's export may hold many meetings; its user may look at another screen while it
// imports. The count the answer brings shows on the Import screen made again.
test('on the real back end, the count of an export import that ends after the screen was left and shown again is shown', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const dir = join(home, 'export-later');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'granola.csv'), 'document_title,notes\nWeekly,agenda\nRetro,\n');

    const page = await openMainWindow(browser, server, host);
    const held = await holdAnswers(page, 'import_meetings');
    await page.click('[data-screen=import]');
    await host.dialogs({ open: [join(dir, 'granola.csv')] });
    await page.click('.import-from-granola');
    await until(() => held.held() === 1, 'the held import_meetings');
    await page.click('[data-screen=history]');
    await page.click('[data-screen=import]');
    await page.waitForFunction(() => document.querySelector('.import-screen .import-other + .status')?.textContent === 'Importing…');
    held.release();
    await page.waitForFunction(() => document.querySelector('.import-screen .import-other + .status')?.textContent === '2 meetings imported');
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'import_meetings').length), 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
