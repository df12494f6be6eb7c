// The settings tree as the main window knows it: read through get_settings, changed through the
// commands that answer the whole tree, refreshed on "settings://changed".
import { invoke, listen } from '../shared/index.js';

const subscribers = new Set();
let current = null;
let loadError = null;

function publish(tree) {
  current = tree;
  loadError = null;
  for (const fn of [...subscribers]) fn(current, null);
}

export const settingsStore = {
  get: () => current,
  error: () => loadError,
  async load() {
    try {
      publish(await invoke('get_settings'));
    } catch (err) {
      loadError = err;
      for (const fn of [...subscribers]) fn(current, err);
    }
    return current;
  },
  // Runs a command that answers the whole settings tree and takes that answer as the new tree.
  async run(command, args) {
    const tree = await invoke(command, args);
    if (tree && typeof tree === 'object' && !Array.isArray(tree)) publish(tree);
    return tree;
  },
  update(patch) {
    return this.run('update_settings', { patch });
  },
  subscribe(fn) {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};

listen('settings://changed', ({ payload }) => {
  if (payload && typeof payload === 'object' && !Array.isArray(payload)) publish(payload);
  else settingsStore.load();
});
