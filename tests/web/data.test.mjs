import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { openMainWindow, startHost, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

function fileIn(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = fileIn(path, name);
      if (found) return found;
    }
  }
  return null;
}

const statusOf = (page, screen) => page.waitForFunction((sel) => {
  const node = document.querySelector(sel);
  return node && node.textContent !== '' ? { cls: node.className, text: node.textContent } : null;
}, `${screen} > .status`).then((h) => h.jsonValue());

async function clickAndSay(page, screen, buttonText) {
  await page.evaluate((sel) => {
    const node = document.querySelector(sel);
    node.className = 'status';
    node.textContent = '';
  }, `${screen} > .status`);
  await page.click(`${screen} button:text-is("${buttonText}")`);
  return statusOf(page, screen);
}

test('on the real back end, the Settings page exports the tree and imports it back, old files brought forward and bad ones refused', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const dir = join(home, 'moved');
    mkdirSync(dir, { recursive: true });
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=settings]');
    await page.waitForSelector('.settings #setting-audio-vad_enabled');
    const settingsFile = fileIn(home, 'settings.json');
    assert.ok(settingsFile, 'the back end saved settings.json');

    // Export: the file is what settings.json holds, and the answer names it.
    const exported = join(dir, 'mine.json');
    writeFileSync(exported, 'an older export');
    await host.dialogs({ save: exported });
    assert.deepEqual(await clickAndSay(page, '.settings', 'Export settings…'), { cls: 'status ok', text: exported });
    assert.equal(readFileSync(exported, 'utf8'), readFileSync(settingsFile, 'utf8'));
    const before = JSON.parse(readFileSync(exported, 'utf8'));

    // A change, then the export imported again: the page shows the tree from the file.
    const vad = '.settings #setting-audio-vad_enabled';
    const vadWas = await page.isChecked(vad);
    await page.click(vad);
    await page.waitForFunction(([sel, was]) => document.querySelector(sel).checked !== was, [vad, vadWas]);
    await host.caughtUp();
    assert.equal((await host.call('get_settings')).audio.vad_enabled, !vadWas);
    await host.dialogs({ open: [exported] });
    assert.deepEqual(await clickAndSay(page, '.settings', 'Import settings…'), { cls: 'status ok', text: 'Settings imported' });
    assert.equal(await page.isChecked(vad), vadWas);
    assert.deepEqual(JSON.parse(readFileSync(settingsFile, 'utf8')), before);

    // A file of an older schema is brought forward as it is read, and saved at the current one.
    const old = structuredClone(before);
    old.schema_version = 12;
    delete old.hotkeys.hold_threshold_ms;
    old.history.store_audio = false;
    const oldFile = join(dir, 'old.json');
    writeFileSync(oldFile, JSON.stringify(old));
    await host.dialogs({ open: [oldFile] });
    assert.deepEqual(await clickAndSay(page, '.settings', 'Import settings…'), { cls: 'status ok', text: 'Settings imported' });
    const saved = JSON.parse(readFileSync(settingsFile, 'utf8'));
    assert.deepEqual([saved.schema_version, saved.hotkeys.hold_threshold_ms, saved.history.store_audio], [31, 120, true]);

    // Files that are no settings are refused with the reason, and nothing changes.
    const refused = [
      ['array.json', '[1, 2]', 'settings root must be a JSON object, found root'],
      ['newer.json', JSON.stringify({ ...before, schema_version: 32 }), 'settings are from schema version 32, newer than this build understands (31)'],
      ['text.json', 'hello', /^that is not a settings file: ./],
      ['lacking.json', JSON.stringify({ ...before, snippets: undefined }), /^that settings file cannot be read: .*snippets/],
    ];
    const kept = readFileSync(settingsFile, 'utf8');
    for (const [name, text, said] of refused) {
      writeFileSync(join(dir, name), text);
      await host.dialogs({ open: [join(dir, name)] });
      const shown = await clickAndSay(page, '.settings', 'Import settings…');
      assert.equal(shown.cls, 'status error', name);
      if (typeof said === 'string') assert.equal(shown.text, said, name);
      else assert.match(shown.text, said, name);
      assert.equal(readFileSync(settingsFile, 'utf8'), kept, name);
    }

    // A cancelled dialog clears the word of the last try and changes nothing.
    await host.dialogs({ open: [] });
    await page.click('.settings button:text-is("Import settings…")');
    await page.waitForFunction(() => document.querySelector('.settings > .status').textContent === '');
    assert.equal(readFileSync(settingsFile, 'utf8'), kept);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a dictionary CSV with bad rows imports the good ones and names the lines it skipped', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const csv = join(home, 'replacements.csv');
    writeFileSync(csv, '\uFEFFfrom,to\r\nvx,Vorbellix\r\n,orphan\r\n# a comment\r\nteh\r\n"a, b",c\r\nbtw,by the way\r\n');
    const page = await openMainWindow(browser, server, host);
    await page.click('[data-screen=dictionary]');
    await page.waitForSelector('.dictionary');
    await host.dialogs({ open: [csv] });
    const shown = await clickAndSay(page, '.dictionary', 'Import replacements from CSV…');
    assert.equal(shown.cls, 'status ok');
    assert.equal(shown.text, 'Added 3 replacements; skipped lines 3 and 5');
    const rows = await page.$$eval('.replacements .row', (list) => list.map((r) => `${r.querySelector('.from').textContent}>${r.querySelector('.to').textContent}`));
    assert.deepEqual(rows, ['vx>Vorbellix', 'a, b>c', 'btw>by the way']);

    // The same file again adds nothing new; a terms file without bad rows says so.
    await host.dialogs({ open: [csv] });
    assert.equal((await clickAndSay(page, '.dictionary', 'Import replacements from CSV…')).text, 'Added no new replacements; skipped lines 3 and 5');
    const terms = join(home, 'terms.csv');
    writeFileSync(terms, 'term,variants\nKubernetes,cube netties\n');
    await host.dialogs({ open: [terms] });
    assert.equal((await clickAndSay(page, '.dictionary', 'Import terms from CSV…')).text, 'Added 1 term');
    // A file that cannot be read says why.
    await host.dialogs({ open: [join(home, 'gone.csv')] });
    const failed = await clickAndSay(page, '.dictionary', 'Import terms from CSV…');
    assert.equal(failed.cls, 'status error');
    assert.match(failed.text, /^could not read .*gone\.csv: /);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a kept recording is saved to the chosen file, and deleting all local data leaves a meeting being recorded', async () => {
  const host = await startHost();
  try {
    const { home } = await host.home();
    const [id] = await host.seedHistory([{ raw_text: 'with a recording', created_at: '2026-12-01T09:00:00+00:00', audio: 'RIFF-bytes', audio_format: 'wav' }]);
    const page = await openMainWindow(browser, server, host);
    await page.waitForSelector(`.entry[data-id="${id}"] .export-audio`);
    const out = join(home, 'saved.wav');
    await host.dialogs({ save: out });
    await page.click(`.entry[data-id="${id}"] .export-audio`);
    await page.waitForFunction(() => document.querySelector('.history > .status')?.textContent.startsWith('The recording is saved as'));
    assert.equal(readFileSync(out, 'utf8'), 'RIFF-bytes');

    // Two meetings: one finished, one still being recorded.
    await host.call('list_meetings', {});
    const meetings = fileIn(home, 'meetings.sqlite');
    const done = '0195a1b2-0000-7000-8000-0000000000d1';
    const live = '0195a1b2-0000-7000-8000-0000000000d2';
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', meetings], {
      input: `INSERT INTO meetings (id, title, started_at, ended_at, status) VALUES ('${done}', 'Done', 1000, 2000, 'ready'), ('${live}', 'Live', 3000, NULL, 'recording');`,
    });
    const folders = join(fileIn(home, 'settings.json'), '..', 'meetings');
    for (const id of [done, live]) mkdirSync(join(folders, id), { recursive: true });
    await page.click('.history-upkeep > summary');
    await page.click('.delete-local-data');
    await page.click('.delete-local-data');
    await page.waitForFunction(() => document.querySelector('.history > .status')?.textContent === 'Every dictation, note and meeting on this computer was deleted.');
    assert.deepEqual(await host.call('query_history', { limit: 50, offset: 0 }), []);
    assert.deepEqual((await host.call('list_meetings', {})).map((m) => m.id), [live]);
    assert.deepEqual([existsSync(join(folders, done)), existsSync(join(folders, live))], [false, true]);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
