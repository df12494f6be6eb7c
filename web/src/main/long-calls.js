// The calls of this page that run for minutes (downloads, pulls, imports) and have not answered
// yet, by key, each with what its screen needs to tell about it (`about`). Only a call's answer
// tells how it ended, so a screen made while one runs (its user went to another screen and came
// back) follows the same call rather than losing the outcome, and does not offer to start it again.
const pendingCalls = new Map();

// The running call under `key`, or a new one from `start()`.
export function callOnce(key, start, about = null) {
  let entry = pendingCalls.get(key);
  if (!entry) {
    entry = { call: start(), about };
    pendingCalls.set(key, entry);
    const forget = () => pendingCalls.delete(key);
    entry.call.then(forget, forget);
  }
  return entry.call;
}

// The running call under `key` as { call, about }, or null.
export const pendingCall = (key) => pendingCalls.get(key) ?? null;
