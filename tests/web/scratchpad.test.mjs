import assert from 'node:assert/strict';
import { test } from 'node:test';

import { calls, openPage, snapshot, useBrowser, waitForCalls } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

function panel({ lastNoteId, notes, scale }) {
  const tree = { scratchpad: { geometry: { x: 320, y: 220, width: 492, height: 412 }, last_note_id: lastNoteId } };
  const kept = new Map(notes.map((n) => [n.id, n]));
  window.__answers = {
    get_settings: () => tree,
    update_settings: ({ patch }) => (Object.assign(tree.scratchpad, patch.scratchpad), tree),
    get_note: ({ id }) => kept.get(id) ?? null,
    // As the back end does: the new id, remembered as the scratchpad's note.
    create_note: () => {
      const n = { id: 40, created_at: '', updated_at: '', day: '2026-12-02', body: '' };
      kept.set(n.id, n);
      tree.scratchpad.last_note_id = n.id;
      return n.id;
    },
    save_note: () => null,
    save_scratchpad_geometry: null,
    'window|outer_position': { x: 200 * scale, y: 100 * scale },
    'window|outer_size': { width: 500 * scale, height: 400 * scale },
    'window|scale_factor': scale,
  };
}

test('the scratchpad opens its note, or starts one and remembers it', async () => {
  const rows = [
    { name: 'remembered note', arg: { lastNoteId: 5, notes: [{ id: 5, body: 'call the plumber' }] }, body: 'call the plumber', created: 0 },
    { name: 'no note yet', arg: { lastNoteId: null, notes: [] }, body: '', created: 1 },
    { name: 'remembered note deleted', arg: { lastNoteId: 9, notes: [] }, body: '', created: 1 },
  ];
  for (const row of rows) {
    const page = await openPage(browser, server, 'scratchpad.html', panel, { scale: 1, ...row.arg });
    await page.waitForSelector('textarea:not([disabled])');
    assert.equal(await page.locator('textarea').inputValue(), row.body, row.name);
    assert.equal((await calls(page, 'create_note')).length, row.created, row.name);
    assert.equal((await calls(page, 'update_settings')).length, 0, `${row.name}: create_note remembers the note itself`);
    if (row.name === 'remembered note') await snapshot(page, 'scratchpad');
    await page.close();
  }
});

test('typing saves the note and resizing saves the frame in logical points', async () => {
  const page = await openPage(browser, server, 'scratchpad.html', panel, { scale: 2, lastNoteId: 5, notes: [{ id: 5, body: '' }] });
  await page.waitForSelector('textarea:not([disabled])');
  await page.fill('textarea', 'milk, eggs');
  await page.locator('textarea').blur();
  assert.deepEqual((await waitForCalls(page, 'save_note')).at(-1).args, { id: 5, body: 'milk, eggs' });
  await page.setViewportSize({ width: 700, height: 500 });
  assert.deepEqual((await waitForCalls(page, 'save_scratchpad_geometry'))[0].args, { geometry: { x: 200, y: 100, width: 500, height: 400 } });
  await page.close();
});
