// The shortcut control: shows a combination with the keyboard's names and takes a new one by
// pressing it.
import { invoke } from './bridge.js';
import { comboOf, keyLabel, keyOfCode, MODIFIER_CODES } from './keys.js';
import { el } from './page.js';

// While a control listens the application's shortcuts are paused: the keyboard grabs would take a
// combination that is already bound away from the page and fire its action instead. One control
// listens at a time; leaving the window ends the listening, so the shortcuts never stay paused
// behind the user's back.
export const CAPTURE_EVENT = 'shortcuts://capturing';
let listeningStop = null;
// The pauses and resumes reach the back end one after another, in the order they were told: two
// calls on their way at once may be taken in either order, and a resume taken before its pause
// would leave the shortcuts paused once the control stopped listening.
let told = Promise.resolve();

function tellCapturing(capturing) {
  told = told
    .then(() => invoke('event|emit', { event: CAPTURE_EVENT, payload: { capturing } }))
    .catch((err) => console.error(`${CAPTURE_EVENT}: ${err}`));
}

if (typeof window !== 'undefined') {
  window.addEventListener('blur', () => listeningStop?.());
  window.addEventListener('pagehide', () => listeningStop?.());
}

// A control that shows a shortcut and takes a new one by pressing it. `onPick(combo)` receives the
// stored text and may reject with a message, which is shown; `clearable` adds a way to remove it.
// Escape alone stops the listening as Cancel does (a bare key is no shortcut); Escape with a
// modifier is a combination like any other.
export function shortcutPicker({ value, label, onPick, clearable = false }) {
  let current = value ?? '';
  const shown = el('kbd', { class: 'shortcut-keys' });
  const change = el('button', { type: 'button', class: 'shortcut-change', 'aria-label': `Change ${label}` }, 'Change');
  const cancel = el('button', { type: 'button', class: 'shortcut-cancel', hidden: true }, 'Cancel');
  const clear = clearable ? el('button', { type: 'button', class: 'shortcut-clear', 'aria-label': `Remove ${label}` }, 'Remove') : null;
  const message = el('span', { class: 'shortcut-message', role: 'status' });
  const node = el('span', { class: 'shortcut-picker', 'data-combo': current }, shown, change, cancel, clear, message);
  let listening = false;
  let held = new Set();
  let peak = { mods: new Set(), key: null };

  function paint() {
    node.dataset.combo = current;
    node.classList.toggle('listening', listening);
    shown.textContent = listening ? 'Press the keys…' : keyLabel(current) || 'Not set';
    change.hidden = listening;
    cancel.hidden = !listening;
    if (clear) clear.hidden = listening || current === '';
  }

  async function pick(combo) {
    message.textContent = '';
    message.className = 'shortcut-message';
    try {
      await onPick(combo);
      current = combo;
    } catch (err) {
      message.className = 'shortcut-message error';
      message.textContent = typeof err === 'string' ? err : String(err?.message ?? err);
    }
    paint();
  }

  function stop() {
    if (listening && listeningStop === stop) {
      listeningStop = null;
      tellCapturing(false);
    }
    listening = false;
    document.removeEventListener('keydown', down, true);
    document.removeEventListener('keyup', up, true);
    paint();
  }

  function down(e) {
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat) return;
    if (e.code === 'Escape' && held.size === 0) {
      stop();
      return;
    }
    const mod = MODIFIER_CODES[e.code] ?? (e.key === 'AltGraph' ? 'AltGr' : null);
    if (mod) held.add(mod);
    else {
      const key = keyOfCode(e.code);
      if (!key) {
        message.className = 'shortcut-message error';
        message.textContent = `${e.key} cannot be part of a shortcut`;
        return;
      }
      held.add(`key:${key}`);
      peak = { mods: new Set([...held].filter((k) => !k.startsWith('key:'))), key };
      return;
    }
    if (!peak.key) peak = { mods: new Set([...held].filter((k) => !k.startsWith('key:'))), key: null };
  }

  // The combination is what was down when the first key came up again.
  function up(e) {
    e.preventDefault();
    e.stopPropagation();
    if (held.size === 0) return;
    const combo = comboOf(peak.mods, peak.key);
    held = new Set();
    peak = { mods: new Set(), key: null };
    stop();
    if (combo !== '') pick(combo);
  }

  change.addEventListener('click', () => {
    if (listeningStop && listeningStop !== stop) listeningStop();
    listeningStop = stop;
    tellCapturing(true);
    listening = true;
    held = new Set();
    peak = { mods: new Set(), key: null };
    message.textContent = '';
    document.addEventListener('keydown', down, true);
    document.addEventListener('keyup', up, true);
    paint();
    change.blur();
  });
  cancel.addEventListener('click', stop);
  clear?.addEventListener('click', () => pick(''));
  paint();
  return {
    node,
    set(combo) {
      if (listening) return;
      current = combo ?? '';
      paint();
    },
    dispose: stop,
  };
}
