// The transform readiness and try-out on the Transforms screen, and the copy of a history row's raw
// or polished text, against the application's real back end (the page host).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openHostPage, openMainWindow, startHost, useBrowser } from './harness.mjs';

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
