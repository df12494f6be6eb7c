import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge } from '../../web/src/shared/bridge.js';

// A stand-in for the shell's ipc scheme: records each call and answers from `answer`.
function fakeShell(answer) {
  const calls = [];
  const scope = {
    async fetch(url, init) {
      const call = { url, init, command: decodeURIComponent(url.slice('ipc://localhost/'.length)), args: JSON.parse(init.body) };
      calls.push(call);
      const { status = 200, type = 'application/json', body = 'null', error } = (await answer(call)) ?? {};
      if (error) throw error;
      return {
        ok: status >= 200 && status < 300,
        status,
        headers: { get: (name) => (name.toLowerCase() === 'content-type' ? type : null) },
        text: async () => body,
      };
    },
  };
  return { scope, calls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('invoke answers', async (t) => {
  const rows = [
    { name: 'JSON answer', reply: { body: '{"a":1}' }, expected: { a: 1 } },
    { name: 'JSON null answer', reply: { body: 'null' }, expected: null },
    { name: 'empty JSON answer', reply: { body: '' }, expected: null },
    { name: 'plain text answer', reply: { type: 'text/plain', body: 'done' }, expected: 'done' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const { scope, calls } = fakeShell(() => row.reply);
      const { invoke } = createBridge(scope);
      assert.deepEqual(await invoke('get_settings', { profile: 'p' }), row.expected);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].url, 'ipc://localhost/get_settings');
      assert.equal(calls[0].init.method, 'POST');
      assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
      assert.deepEqual(calls[0].args, { profile: 'p' });
    });
  }
});

test('invoke failures reject with the message string', async (t) => {
  const rows = [
    { name: 'failure status', reply: { status: 400, type: 'text/plain', body: 'no such profile' }, expected: 'no such profile' },
    { name: 'refused operation', reply: { status: 403, type: 'text/plain', body: 'operation `window|close` is not allowed in window `main`' },
      expected: 'operation `window|close` is not allowed in window `main`' },
    { name: 'unreachable channel', reply: { error: new TypeError('Load failed') }, expected: 'Load failed' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const { invoke } = createBridge(fakeShell(() => row.reply).scope);
      await assert.rejects(invoke('x'), (err) => err === row.expected);
    });
  }
});

test('shell operation names are escaped into the path', async () => {
  const { scope, calls } = fakeShell(() => ({}));
  await createBridge(scope).invoke('window|start_dragging');
  assert.equal(calls[0].url, 'ipc://localhost/window%7Cstart_dragging');
  assert.deepEqual(calls[0].args, {});
});

test('listen registers once per event and unlistens with the last handler', async () => {
  let nextId = 7;
  const { scope, calls } = fakeShell((call) => (call.command === 'event|listen' ? { body: String(nextId++) } : {}));
  const bridge = createBridge(scope);
  const seen = [];
  const offA = bridge.listen('pipeline://state', (e) => seen.push(['a', e.event, e.payload]));
  const offB = bridge.listen('pipeline://state', () => {
    throw new Error('a failing handler does not stop the others');
  });
  const offC = bridge.listen('pipeline://state', (e) => seen.push(['c', e.payload]));
  await settle();
  assert.deepEqual(calls.map((c) => [c.command, c.args]), [['event|listen', { event: 'pipeline://state' }]]);

  const error = console.error;
  console.error = () => {};
  bridge.dispatch('pipeline://state', 'recording');
  console.error = error;
  bridge.dispatch('settings://changed', {});
  assert.deepEqual(seen, [['a', 'pipeline://state', 'recording'], ['c', 'recording']]);

  offA();
  offA();
  offB();
  await settle();
  assert.equal(calls.length, 1, 'a handler is still listening');
  bridge.dispatch('pipeline://state', 'idle');
  assert.deepEqual(seen.at(-1), ['c', 'idle']);

  offC();
  await settle();
  assert.deepEqual(calls.at(-1).command, 'event|unlisten');
  assert.deepEqual(calls.at(-1).args, { event: 'pipeline://state', id: 7 });
  bridge.dispatch('pipeline://state', 'late');
  assert.equal(seen.length, 3);

  // Listening again after the last unlisten registers anew.
  bridge.listen('pipeline://state', () => {});
  await settle();
  assert.deepEqual(calls.at(-1).args, { event: 'pipeline://state' });
  assert.equal(calls.at(-1).command, 'event|listen');
});

test('a failed registration never sends an unlisten', async () => {
  const { scope, calls } = fakeShell((call) =>
    call.command === 'event|listen' ? { status: 403, type: 'text/plain', body: 'refused' } : {},
  );
  const bridge = createBridge(scope);
  const error = console.error;
  console.error = () => {};
  const off = bridge.listen('x://y', () => {});
  await settle();
  off();
  await settle();
  console.error = error;
  assert.deepEqual(calls.map((c) => c.command), ['event|listen']);
});
