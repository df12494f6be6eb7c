import assert from 'node:assert/strict';
import { test } from 'node:test';

// The store talks to the shell through the page's own bridge, which calls globalThis.fetch: a scripted
// fetch stands in for the shell, each call held until the test answers it.
const pending = [];
globalThis.fetch = (url, init) =>
  new Promise((resolve) => {
    const command = decodeURIComponent(url.slice('ipc://localhost/'.length));
    pending.push({
      command,
      args: JSON.parse(init.body),
      answer: (value) =>
        resolve({ ok: true, status: 200, headers: { get: () => 'application/json' }, text: async () => JSON.stringify(value) }),
    });
  });
const { settingsStore } = await import('../../web/src/main/settings-store.js');

const tree = (lock) => ({ hotkeys: { double_tap_lock: lock } });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const take = (command) => {
  const at = pending.findIndex((c) => c.command === command);
  assert.ok(at >= 0, `no ${command} call is waiting (waiting: ${pending.map((c) => c.command).join(', ')})`);
  return pending.splice(at, 1)[0];
};

test('a read asked before a change never puts the old value back, and a read dropped for it is asked again', async () => {
  const shown = [];
  settingsStore.subscribe((t) => shown.push(t?.hotkeys.double_tap_lock));
  await settle();
  pending.length = 0; // the event registration

  const first = settingsStore.load();
  await settle();
  take('get_settings').answer(tree(false));
  await first;

  // A "settings://changed" read is on its way when the user ticks the box.
  settingsStore.load();
  await settle();
  const stale = take('get_settings');
  const change = settingsStore.run('set_double_tap_lock', { enabled: true });
  await settle();
  stale.answer(tree(false));
  await settle();
  assert.deepEqual(shown, [false], 'the read from before the change was shown');

  take('set_double_tap_lock').answer(tree(true));
  await change;
  await settle();
  take('get_settings').answer(tree(true));
  await settle();
  assert.deepEqual(shown, [false, true, true]);
  assert.equal(settingsStore.get().hotkeys.double_tap_lock, true);
});
