// The transform readiness and try-out on the Transforms screen, and the copy of a history row's raw
// or polished text, against the application's real back end (the page host).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answered, holdAnswers, openHostPage, openMainWindow, settled, snapshot, startHost, until, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);
const textOf = (page, sel, want) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [sel, want]);
const answersOf = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.answer), command);

test('on the real back end, model transforms show why they cannot run and a transform can be tried on a text', async () => {
  const host = await startHost();
  try {
    // A clean-up provider this build does not know: every model transform without its own model
    // names it; a rules transform needs no model.
    await host.call('update_settings', { patch: { polish: { provider: 'acme', model: 'm1' } } });
    await host.call('save_transform', {
      transform: { id: 'shout', name: 'Shout', description: '', kind: 'rules', system: '', steps: [{ op: 'case', mode: 'upper' }], model: 'auto', hotkey: null, builtin: false, needs_spoken_code: false },
    });
    const reasons = await host.call('transform_readiness');
    assert.equal(reasons.shout, undefined);
    assert.equal(reasons.clean, 'acme is not a provider this build knows');

    const page = await openMainWindow(browser, server, host);
    await tab(page, 'transforms');
    await textOf(page, '.transforms li[data-id="clean"] .reason', 'acme is not a provider this build knows');
    assert.equal(await page.locator('.transforms li[data-id="shout"] .reason').count(), 0);

    const cases = [
      { name: 'a rules transform runs on the text', id: 'shout', text: 'quiet words', output: 'QUIET WORDS', status: '' },
      { name: 'a blank text', id: 'shout', text: '  \n ', output: '', status: 'there is nothing to transform' },
      { name: 'a model transform whose model cannot answer', id: 'clean', text: 'um hello', output: '', status: 'the model did not return anything usable' },
    ];
    for (const c of cases) {
      await page.selectOption('[aria-label="Transform to try"]', c.id);
      await page.fill('[aria-label="Text to transform"]', c.text);
      await page.click('.tryout button');
      await page.waitForFunction(() => !document.querySelector('.tryout button').disabled);
      await textOf(page, '.tryout output', c.output);
      await textOf(page, '.tryout .status', c.status);
    }

    // Removing a transform and restoring the built-in ones go through the store.
    await page.click('[aria-label="Remove Shout"]');
    await page.waitForSelector('.transforms li[data-id="shout"]', { state: 'detached' });
    assert.ok(!(await host.call('get_settings')).transforms.items.some((t) => t.id === 'shout'));
    await page.click('.transforms li[data-id="clean"] button.danger');
    await page.waitForSelector('.transforms li[data-id="clean"]', { state: 'detached' });
    await page.click('text=Restore the built-in transforms');
    await page.waitForSelector('.transforms li[data-id="clean"]');
    assert.ok((await host.call('get_settings')).transforms.items.some((t) => t.id === 'clean'));
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a history row copies its polished or its raw text', async () => {
  const host = await startHost();
  try {
    await host.seedHistory([{ raw_text: 'um second try', polished_text: 'Second try.', created_at: '2026-12-01T10:00:00+00:00' }]);
    const page = await openMainWindow(browser, server, host);
    await page.waitForSelector('.entry');
    const row = page.locator('.entry').first();
    await row.locator('text=Copy').click();
    await textOf(page, '.history .status', 'Copied the polished text');
    await row.locator('text=Show raw').click();
    await row.locator('text=Copy').click();
    await textOf(page, '.history .status', 'Copied the raw text');
    assert.deepEqual(await answersOf(page, 'copy_history_variant'), ['Second try.', 'um second try']);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a rules transform is built step by step with its preview, saved, changed and run on every dictation', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host, { width: 1000, height: 900 });
    await tab(page, 'transforms');
    await page.waitForSelector('.transforms li[data-id="clean"]');
    await page.fill('.transform-name', 'Shout');
    await page.selectOption('.transform-editor [aria-label="Step to add"]', 'case');
    await page.click('.transform-add-step');
    await page.selectOption('[aria-label="Step 1: case"]', 'upper');
    await page.fill('.transform-sample', 'um quiet words');
    await textOf(page, '.transform-preview', 'UM QUIET WORDS');
    // A step that cannot run is named by the back end's check, and the preview waits for it.
    await page.selectOption('.transform-editor [aria-label="Step to add"]', 'replace');
    await page.click('.transform-add-step');
    await textOf(page, '.transform-rules .status', 'step 2 has nothing to find');
    await page.fill('[aria-label="Step 2: find"]', 'UM ');
    await textOf(page, '.transform-preview', 'QUIET WORDS');
    await snapshot(page, 'transform-editor');
    await page.click('.transform-save');
    await textOf(page, '.transform-editor > .status', 'Shout is saved');
    const saved = (await settled(host, (s) => s.transforms.items.some((t) => t.name === 'Shout'))).transforms.items.find((t) => t.name === 'Shout');
    assert.equal(saved.kind, 'rules');
    assert.deepEqual(saved.steps, [{ op: 'case', mode: 'upper' }, { op: 'replace', find: 'UM ', with: '', regex: false, case_insensitive: false }]);
    assert.equal(saved.builtin, false);

    // Changed in place: the same id, one step fewer.
    await page.waitForSelector(`.transforms li[data-id="${saved.id}"]`);
    await page.click('[aria-label="Change Shout"]');
    await page.click('[aria-label="Remove step 2"]');
    await page.click('.transform-save');
    await settled(host, (s) => s.transforms.items.find((t) => t.id === saved.id)?.steps.length === 1);
    assert.equal((await host.call('get_settings')).transforms.items.filter((t) => t.name === 'Shout').length, 1);

    // Which transforms run on every dictation.
    await page.waitForSelector(`.auto-apply option[value="${saved.id}"]`, { state: 'attached' });
    await page.selectOption('.auto-apply', saved.id);
    await settled(host, (s) => s.transforms.auto_apply === saved.id);
    await page.check('[aria-label="Also run Bullet points on every dictation"]');
    await settled(host, (s) => s.transforms.also_apply.includes('bullets'));
    await page.selectOption('.auto-apply', '');
    await settled(host, (s) => s.transforms.auto_apply === null);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a list read answered while a ticked box is being stored leaves the box ticked', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'transforms');
    const box = '[aria-label="Also run Bullet points on every dictation"]';
    await page.waitForSelector(`.auto-apply option[value="bullets"]`, { state: 'attached' });
    await answered(page);
    // The list read after the choice below comes back while the box ticked after it is on its way.
    const read = await holdAnswers(page, 'list_transforms');
    await page.selectOption('.auto-apply', 'bullets');
    await until(() => read.held() === 1, 'the list read after the choice');
    read.stop();
    const tick = await holdAnswers(page, 'set_also_apply');
    await page.check(box);
    await until(() => tick.held() === 1, 'the tick on its way');
    read.release();
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'list_transforms').every((c) => 'ok' in c));
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
    assert.equal(await page.isChecked(box), true, 'the box stays ticked while it is stored');
    tick.release();
    await settled(host, (s) => s.transforms.also_apply.includes('bullets') && s.transforms.auto_apply === 'bullets');
    await answered(page);
    assert.equal(await page.isChecked(box), true);
    assert.equal(await page.inputValue('.auto-apply'), 'bullets');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the history is kept up: old dictations purged, recordings counted, everything cleared', async () => {
  const host = await startHost();
  try {
    await host.seedHistory([
      { raw_text: 'from long ago', created_at: '2020-01-01T10:00:00+00:00' },
      { raw_text: 'from today' },
    ]);
    const page = await openMainWindow(browser, server, host);
    await page.waitForSelector('.entry');
    await page.click('.history-upkeep > summary');
    await textOf(page, '.audio-stats', 'No recordings are kept.');
    await page.click('.purge-history');
    await textOf(page, '.history > .status', '1 old dictation was deleted.');
    await page.waitForFunction(() => document.querySelectorAll('.entry').length === 1);
    // The list reloaded after the purge and the word still stands.
    await answered(page);
    assert.equal(await page.textContent('.history > .status'), '1 old dictation was deleted.');
    // Emptying asks once more first.
    await page.click('.clear-history');
    assert.equal(await page.textContent('.clear-history'), 'Delete every dictation?');
    assert.equal((await host.call('query_history', { limit: 10, offset: 0 })).length, 1);
    await page.click('.clear-history');
    await textOf(page, '.history > .status', 'The history is empty.');
    await page.waitForFunction(() => document.querySelectorAll('.entry').length === 0);
    assert.deepEqual(await host.call('query_history', { limit: 10, offset: 0 }), []);
    await page.click('.clear-audio');
    await page.click('.clear-audio');
    await textOf(page, '.history > .status', 'The recordings of 0 dictations were deleted.');
    await snapshot(page, 'history-upkeep');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the dictionary shows its suggestions and snippets come in from a file', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host, { width: 1000, height: 800 });
    await tab(page, 'dictionary');
    await page.waitForSelector('.suggestions .empty');
    // The placeholders are read whole.
    const cut = await page.$$eval('.dictionary input.wide', (ns) => ns.filter((n) => n.scrollWidth > n.clientWidth).map((n) => n.placeholder));
    assert.deepEqual(cut, []);
    await snapshot(page, 'dictionary');

    await tab(page, 'snippets');
    const snippets = [{ id: 's1', trigger: 'my address', body: '1 Main Street', hotkey: null }];
    await page.setInputFiles('.snippets-file', { name: 'snippets.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(snippets)) });
    await textOf(page, '.snippets-screen > .status', 'Imported 1 snippet; they replace the earlier list');
    const items = (await settled(host, (s) => s.snippets.items.length === 1)).snippets.items;
    assert.equal(items[0].trigger, 'my address');
    await page.setInputFiles('.snippets-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not json') });
    await textOf(page, '.snippets-screen > .status', 'notes.txt is not a snippets file: it must hold a JSON list of snippets');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
