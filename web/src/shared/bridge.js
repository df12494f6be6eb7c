// The pages' one way to the back end.
//
// A command call is a POST of its JSON arguments to ipc://localhost/<name>; the shell answers with
// the command's JSON value, or with a failure status whose body is the message string, which
// becomes the promise's rejection. Operations of the shell and its plugins travel the same way,
// under names of the form "<group>|<operation>" (such as "event|listen").
//
// Events: the shell delivers each event by calling globalThis.__VORBELLIX__.dispatch(name, payload)
// in every web view. The page registers with the shell once per event name, when its first
// handler arrives, and ends that registration when its last handler leaves.

const IPC_BASE = 'ipc://localhost/';

export function createBridge(scope = globalThis) {
  async function invoke(command, args = {}) {
    let response;
    try {
      response = await scope.fetch(IPC_BASE + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (err) {
      throw String(err?.message ?? err);
    }
    const type = response.headers.get('Content-Type') ?? '';
    const body = await response.text();
    if (!response.ok) throw body;
    if (type.includes('application/json')) return body === '' ? null : JSON.parse(body);
    return body;
  }

  // event name -> { handlers: Set, registration: Promise<shell listener id or null> }
  const listeners = new Map();

  function listen(event, handler) {
    let entry = listeners.get(event);
    if (!entry) {
      entry = {
        handlers: new Set(),
        registration: invoke('event|listen', { event }).catch((err) => {
          console.error(`listen ${event}: ${err}`);
          return null;
        }),
      };
      listeners.set(event, entry);
    }
    // A wrapper per call, so the same function listening twice needs two unlistens.
    const slot = { handler };
    entry.handlers.add(slot);
    let live = true;
    return function unlisten() {
      if (!live) return;
      live = false;
      entry.handlers.delete(slot);
      if (entry.handlers.size > 0 || listeners.get(event) !== entry) return;
      listeners.delete(event);
      entry.registration.then((id) => {
        if (id !== null) invoke('event|unlisten', { event, id }).catch(() => {});
      });
    };
  }

  function dispatch(event, payload) {
    const entry = listeners.get(event);
    if (!entry) return;
    for (const slot of [...entry.handlers]) {
      try {
        slot.handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }

  return { invoke, listen, dispatch };
}

const bridge = createBridge();
if (typeof globalThis.window !== 'undefined') {
  Object.defineProperty(globalThis, '__VORBELLIX__', {
    value: Object.freeze({ dispatch: bridge.dispatch }),
    configurable: false,
    writable: false,
  });
}

export const invoke = bridge.invoke;
export const listen = bridge.listen;
