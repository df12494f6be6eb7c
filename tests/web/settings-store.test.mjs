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

test('the answers of two changes on their way at once are not shown: the tree is read once both answered', async () => {
  // The hold threshold is on its way when the box is ticked; the back end took the threshold first,
  // so its answer has no tick. Each row: the order the two answers come back in.
  const before = { hotkeys: { hold_threshold_ms: 400, double_tap_lock: false } };
  const after = { hotkeys: { hold_threshold_ms: 400, double_tap_lock: true } };
  for (const order of [['set_hold_threshold', 'set_double_tap_lock'], ['set_double_tap_lock', 'set_hold_threshold']]) {
    const shown = [];
    const unsubscribe = settingsStore.subscribe((t) => shown.push(t?.hotkeys));
    const runs = [settingsStore.run('set_hold_threshold', { ms: 400 }), settingsStore.run('set_double_tap_lock', { enabled: true })];
    await settle();
    for (const command of order) {
      take(command).answer(command === 'set_hold_threshold' ? before : after);
      await settle();
    }
    await Promise.all(runs);
    assert.deepEqual(shown, [], `${order.join(' then ')}: an answer was shown`);
    take('get_settings').answer(after);
    await settle();
    assert.deepEqual(shown, [after.hotkeys], order.join(' then '));
    assert.deepEqual(settingsStore.get(), after);
    assert.deepEqual(pending, []);
    unsubscribe();
  }
});
