// The settings tree as the main window knows it: read through get_settings, changed through the
// commands that answer the whole tree, read again on "settings://changed". That event only says
// that something changed (its payload names a section, it is not the tree), so the store asks
// get_settings. Only the answer of the newest read counts: the read that follows the last change
// is the one that shows it. While a command is changing the tree, reads do not count either: one
// asked before the command ran would put the old value back on the page (a box the user just ticked
// unticked until the next answer). The command's answer is shown instead, and a read that was dropped
// for it is asked again once the command has answered, so a change made elsewhere meanwhile is not lost.
// Two commands on their way at once show neither answer: the first one's tree lacks the second change
// (and would untick its box) and they may answer in either order; the tree is read once both answered.
import { invoke, listen } from '../shared/bridge.js';

const subscribers = new Set();
let current = null;
let loadError = null;
let reads = 0;
let newest = null;
let changing = 0;
let missed = false;
let overlapped = false;

// A settings tree, as opposed to another answer of a command that usually answers one.
const SECTIONS = ['general', 'hotkeys', 'audio', 'stt', 'polish', 'injection', 'dictionary', 'theme', 'history', 'privacy', 'scratchpad'];
const isTree = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && SECTIONS.some((k) => typeof v[k] === 'object' && v[k] !== null);

function publish(tree) {
  current = tree;
  loadError = null;
  for (const fn of [...subscribers]) fn(current, null);
}

async function read(mine) {
  try {
    const tree = await invoke('get_settings');
    if (changing > 0) missed = true;
    else if (mine === reads && isTree(tree)) publish(tree);
  } catch (err) {
    if (changing > 0) missed = true;
    if (mine !== reads || changing > 0) return;
    loadError = err;
    for (const fn of [...subscribers]) fn(current, err);
  }
}

export const settingsStore = {
  get: () => current,
  error: () => loadError,
  // The tree of the newest read: a read that another one overtook answers with the newer one's
  // tree, never with the tree from before both (none at all at start-up).
  load() {
    const mine = ++reads;
    // A read asked while a command runs may answer after the command's end has moved `reads` on, and
    // would then count for nothing: the end asks again instead.
    if (changing > 0) missed = true;
    // A command that overtook the read leaves `newest` at this read: its tree is then the current one.
    const answer = read(mine).then(() => (mine === reads || newest === answer ? current : newest));
    newest = answer;
    return answer;
  },
  // Runs a command that answers the whole settings tree and takes that answer as the new tree.
  async run(command, args) {
    reads += 1;
    if (changing > 0) overlapped = true;
    changing += 1;
    try {
      const tree = await invoke(command, args);
      if (isTree(tree) && !overlapped) publish(tree);
      return tree;
    } finally {
      changing -= 1;
      reads += 1;
      if (changing === 0 && (missed || overlapped)) {
        missed = false;
        overlapped = false;
        this.load();
      }
    }
  },
  update(patch) {
    return this.run('update_settings', { patch });
  },
  subscribe(fn) {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};

listen('settings://changed', () => settingsStore.load());
