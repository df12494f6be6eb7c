// Settings: every section of the settings tree as a form. A change goes to the back end as the
// command that owns the field (the table below) or as an update_settings patch; the tree the back
// end answers is what the form shows next.
import { button, el, invoke, messageOf, statusLine } from '../shared/index.js';
import { settingsStore } from './settings-store.js';

const NAMED_SHORTCUTS = [
  'cancel', 'repolish_last', 'scratchpad', 'paste_last', 'undo_edit', 'command_mode',
  'notetaker', 'assistant', 'mark', 'translate', 'translate_selection',
];

// Sections put back to their factory values by reset_section.
const RESETTABLE = new Set(['general', 'stt', 'audio', 'polish', 'dictionary', 'injection', 'theme', 'history', 'privacy']);

// Sections edited on screens of their own, or owned by the account: shown, not edited here.
const READ_ONLY = new Set(['account', 'sync', 'modes', 'transforms', 'snippets']);

// Fields whose change has a command of its own: path -> (value) => [command, args].
const FIELD_COMMANDS = {
  'general.launch_at_login': (v) => ['set_launch_at_login', { enabled: v }],
  'general.show_in_dock': (v) => ['set_show_in_dock', { enabled: v }],
  'general.interface_language': (v) => ['set_interface_language', { language: v }],
  'privacy.privacy_mode': (v) => ['set_privacy_mode', { enabled: v }],
  'privacy.hide_from_screen_share': (v) => ['set_hide_from_screen_share', { enabled: v }],
  'theme.hud_position': (v) => ['set_hud_placement', { placement: v }],
  'hotkeys.hold_threshold_ms': (v) => ['set_hold_threshold', { ms: v }],
  'hotkeys.double_tap_lock': (v) => ['set_double_tap_lock', { enabled: v }],
};

const CHOICES = {
  'theme.hud_position': ['bottom_center', 'bottom_left', 'bottom_right'],
  'hotkeys.primary.behavior': ['push_to_talk', 'toggle'],
  'hotkeys.secondary.behavior': ['push_to_talk', 'toggle'],
};

export function shortcutTarget(path) {
  if (path === 'hotkeys.primary.combo') return { role: 'primary', set: (combo) => ['set_hotkey', { combo, role: 'primary' }] };
  if (path === 'hotkeys.secondary.combo') return { role: 'hands_free', set: (combo) => ['set_hotkey', { combo, role: 'hands_free' }] };
  const [section, name, rest] = path.split('.');
  if (section === 'hotkeys' && rest === undefined && NAMED_SHORTCUTS.includes(name))
    return { role: null, named: true, set: (combo) => ['set_named_hotkey', { name, combo }] };
  return null;
}

const titleOf = (key) => key.replaceAll('_', ' ').replace(/^./, (c) => c.toUpperCase());

function patchFor(path, value) {
  const keys = path.split('.');
  const patch = {};
  let at = patch;
  keys.slice(0, -1).forEach((k) => {
    at[k] = {};
    at = at[k];
  });
  at[keys[keys.length - 1]] = value;
  return patch;
}

export function settingsScreen() {
  const status = statusLine();
  const form = el('div', { class: 'settings-form' });

  async function apply(path, value, fieldStatus) {
    const command = FIELD_COMMANDS[path];
    try {
      if (command) await settingsStore.run(...command(value));
      else await settingsStore.update(patchFor(path, value));
      fieldStatus.clear();
    } catch (err) {
      fieldStatus.fail(err);
      paint();
    }
  }

  async function applyShortcut(path, target, combo, fieldStatus) {
    const blank = combo.trim() === '';
    try {
      if (!(blank && target.named)) {
        const args = { combo };
        if (target.role) args.role = target.role;
        await invoke('validate_hotkey', args);
      }
      await settingsStore.run(...target.set(combo));
      fieldStatus.clear();
    } catch (err) {
      fieldStatus.fail(err);
    }
  }

  function field(path, key, value) {
    const fieldStatus = statusLine();
    const id = `setting-${path.replaceAll('.', '-')}`;
    const shortcut = shortcutTarget(path);
    let input;
    if (shortcut) {
      input = el('input', { id, class: 'shortcut', value: value ?? '', spellcheck: 'false' });
      input.addEventListener('change', () => applyShortcut(path, shortcut, input.value, fieldStatus));
    } else if (CHOICES[path]) {
      input = el('select', { id }, CHOICES[path].map((c) => el('option', { value: c }, titleOf(c))));
      input.value = CHOICES[path].includes(value) ? value : CHOICES[path][0];
      input.addEventListener('change', () => apply(path, input.value, fieldStatus));
    } else if (typeof value === 'boolean') {
      input = el('input', { id, type: 'checkbox', checked: value });
      input.addEventListener('change', () => apply(path, input.checked, fieldStatus));
    } else if (typeof value === 'number') {
      input = el('input', { id, type: 'number', value: String(value), step: 'any' });
      input.addEventListener('change', () => {
        const n = Number(input.value);
        if (input.value.trim() === '' || !Number.isFinite(n)) return fieldStatus.fail('Type a number');
        apply(path, n, fieldStatus);
      });
    } else {
      // Text, or an optional value left unset (null): an empty field stands for unset.
      input = el('input', { id, value: value ?? '', placeholder: value === null ? 'not set' : '' });
      input.addEventListener('change', () => apply(path, input.value === '' && value === null ? null : input.value, fieldStatus));
    }
    return el('div', { class: 'field' }, el('label', { for: id }, titleOf(key)), input, fieldStatus.node);
  }

  function group(path, key, value, readOnly) {
    const rows = [];
    for (const [k, v] of Object.entries(value)) {
      const p = `${path}.${k}`;
      if (Array.isArray(v)) rows.push(el('div', { class: 'field' }, el('span', { class: 'label' }, titleOf(k)), el('span', { class: 'count' }, `${v.length} ${v.length === 1 ? 'item' : 'items'}`)));
      else if (v && typeof v === 'object') rows.push(group(p, k, v, readOnly));
      else if (readOnly) rows.push(el('div', { class: 'field' }, el('span', { class: 'label' }, titleOf(k)), el('span', { class: 'value' }, v === null ? 'not set' : String(v))));
      else rows.push(field(p, k, v));
    }
    return el('fieldset', { class: 'group', 'data-path': path }, el('legend', {}, titleOf(key)), rows);
  }

  function section(key, value) {
    const readOnly = READ_ONLY.has(key);
    const body = Array.isArray(value)
      ? el('p', { class: 'count' }, `${value.length} ${value.length === 1 ? 'item' : 'items'}`)
      : value && typeof value === 'object'
        ? group(key, key, value, readOnly)
        : el('p', {}, String(value));
    const sectionStatus = statusLine();
    const reset = RESETTABLE.has(key)
      ? button('Reset to defaults', async () => {
          try {
            await settingsStore.run('reset_section', { section: key });
          } catch (err) {
            sectionStatus.fail(err);
          }
        }, { class: 'reset', 'aria-label': `Reset ${titleOf(key)}` })
      : null;
    return el('section', { class: 'settings-section', id: `section-${key}` }, el('h2', {}, titleOf(key), reset), sectionStatus.node, body);
  }

  function paint() {
    const tree = settingsStore.get();
    if (!tree) return;
    // The form is drawn again from each answered tree; the field the user is in stays focused.
    const focused = form.contains(document.activeElement) ? document.activeElement.id : '';
    form.replaceChildren(
      ...Object.entries(tree)
        .filter(([k]) => k !== 'schema_version' && k !== 'extra')
        .map(([k, v]) => section(k, v)),
    );
    if (focused) document.getElementById(focused)?.focus();
  }

  async function transfer(command, done) {
    try {
      const answer = await invoke(command);
      if (answer === null || answer === undefined || answer === '') return status.clear();
      if (command === 'import_settings') await settingsStore.load();
      status.ok(typeof answer === 'string' ? answer : done);
    } catch (err) {
      status.fail(messageOf(err));
    }
  }

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : paint()));
  if (settingsStore.get()) paint();
  else if (settingsStore.error()) status.fail(settingsStore.error());

  const toolbar = el(
    'div',
    { class: 'toolbar' },
    button('Import settings…', () => transfer('import_settings', 'Settings imported')),
    button('Export settings…', () => transfer('export_settings', 'Settings exported')),
  );
  return { node: el('section', { class: 'screen settings' }, toolbar, status.node, form), dispose: unsubscribe };
}
