// Permissions: what dictation needs from this computer — the microphone and the global
// shortcuts — the microphone a dictation would open and why, and the state of the shortcuts with
// their hold threshold and double tap. The permission states follow "permissions://changed".
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { settingsStore } from './settings-store.js';

// Why the back end picked the microphone it would open.
export function reasonText(choice) {
  if (!choice) return 'No microphone can be used — connect one and it appears here.';
  switch (choice.reason) {
    case 'explicit':
      return 'The microphone you chose in Settings.';
    case 'built_in':
      return 'The built-in microphone, as you prefer it.';
    case 'system_default':
      return "The system's default input.";
    case 'first_available':
      return 'The first microphone found: no default input is set.';
    case 'explicit_missing':
      return 'The microphone you chose is not connected; this one is used until it is back.';
    default:
      return '';
  }
}

const TRANSPORTS = { built_in: 'built-in', bluetooth: 'Bluetooth', usb: 'USB', continuity: 'phone', virtual: 'virtual', other: 'other' };

// The permissions that apply here: the sound server gives the microphone, the X server the
// keyboard for the shortcuts. Input monitoring is never asked for.
const PERMISSIONS = [
  ['microphone', 'Microphone', 'Dictation can record the microphone.', 'Dictation cannot record the microphone.'],
  ['accessibility', 'Global shortcuts', 'Shortcuts can be read in every application.', 'Shortcuts cannot be read outside Vorbellix.'],
];

function permissionRows(state) {
  return PERMISSIONS.map(([key, title, yes, no]) =>
    el(
      'li',
      { class: 'permission', 'data-permission': key, 'data-granted': state?.[key] === true ? 'true' : 'false' },
      el('span', { class: 'permission-title' }, title),
      el('span', { class: 'permission-state' }, state?.[key] === true ? yes : no),
    ),
  );
}

export function permissionsScreen() {
  const status = statusLine();
  const permissionList = el('ul', { class: 'permissions' });
  const choiceName = el('p', { class: 'mic-choice' });
  const choiceReason = el('p', { class: 'mic-reason' });
  const deviceList = el('ul', { class: 'devices' });
  const shortcutState = el('p', { class: 'shortcut-state' });
  const shortcutReason = el('p', { class: 'shortcut-reason' });
  const hold = el('input', { type: 'number', class: 'hold-threshold', min: '0', max: '1000', step: '10' });
  const doubleTap = el('input', { type: 'checkbox', class: 'double-tap' });

  const run = async (fn) => {
    try {
      await fn();
      status.clear();
    } catch (err) {
      status.fail(messageOf(err));
    }
  };

  async function loadPermissions() {
    permissionList.replaceChildren(...permissionRows(await invoke('check_permissions')));
  }
  async function loadMicrophone() {
    const choice = await invoke('input_device_choice');
    choiceName.textContent = choice ? `${choice.name} (${TRANSPORTS[choice.transport] ?? choice.transport})` : '';
    choiceReason.textContent = reasonText(choice);
    choiceReason.dataset.reason = choice?.reason ?? 'none';
    let devices = [];
    try {
      devices = await invoke('list_input_devices');
    } catch (err) {
      deviceList.replaceChildren(el('li', { class: 'device-error' }, messageOf(err)));
      return;
    }
    deviceList.replaceChildren(
      ...devices.map((d) =>
        el('li', { class: 'device', 'data-id': d.id }, d.name, d.is_default ? el('span', { class: 'device-default' }, ' — default') : null),
      ),
    );
  }
  async function loadShortcuts() {
    const d = await invoke('hotkey_diagnostics');
    shortcutState.textContent = d.ready ? 'Shortcuts are listening.' : 'Shortcuts are off.';
    shortcutState.dataset.ready = String(d.ready === true);
    shortcutReason.textContent = d.reason ?? '';
  }
  function showSettings(tree) {
    const h = tree?.hotkeys;
    if (!h) return;
    if (document.activeElement !== hold) hold.value = String(h.hold_threshold_ms);
    doubleTap.checked = h.double_tap_lock === true;
  }

  hold.addEventListener('change', () =>
    run(async () => {
      const ms = Number(hold.value);
      if (!Number.isInteger(ms) || ms < 0) throw 'The hold threshold is a whole number of milliseconds';
      const tree = await settingsStore.run('set_hold_threshold', { ms });
      // The back end keeps at most a second: show what it kept, even while the field has the focus.
      if (tree?.hotkeys) hold.value = String(tree.hotkeys.hold_threshold_ms);
    }),
  );
  doubleTap.addEventListener('change', () =>
    run(async () => showSettings(await settingsStore.run('set_double_tap_lock', { enabled: doubleTap.checked }))),
  );

  const unsubscribe = settingsStore.subscribe((tree) => showSettings(tree));
  const unlisten = listen('permissions://changed', ({ payload }) => {
    permissionList.replaceChildren(...permissionRows(payload));
    loadShortcuts().catch(() => {});
  });

  const refresh = () =>
    run(async () => {
      await Promise.all([loadPermissions(), loadMicrophone(), loadShortcuts()]);
      showSettings(settingsStore.get() ?? (await settingsStore.load()));
    });
  refresh();

  const node = el(
    'section',
    { class: 'screen permissions-screen' },
    status.node,
    el('h2', {}, 'Permissions'),
    permissionList,
    el(
      'div',
      { class: 'actions' },
      button('Open sound settings', () => run(() => invoke('open_microphone_settings')), { class: 'open-sound' }),
      button('Start shortcuts', () => run(async () => {
        await invoke('request_accessibility');
        await loadShortcuts();
      }), { class: 'start-shortcuts' }),
    ),
    el('h2', {}, 'Microphone'),
    choiceName,
    choiceReason,
    deviceList,
    el('h2', {}, 'Shortcuts'),
    shortcutState,
    shortcutReason,
    el('label', {}, 'Hold threshold (ms) ', hold),
    el('label', {}, doubleTap, ' Double tap locks hands-free'),
  );
  return {
    node,
    refresh,
    dispose() {
      unlisten();
      unsubscribe();
    },
  };
}
