// Settings: the choices a user makes, grouped by what they decide, each with the control that fits
// its value. A change goes to the back end through the command that owns the field (the ones that
// must also take effect in the system) or as an update_settings patch; the tree the back end
// answers is what the screen shows next. Internal state (ids, the bar's and the scratchpad's
// geometry, offer flags, the first-run flag) is kept by the back end and never shown as a field.
import { button, el, invoke, messageOf, statusLine } from '../shared/index.js';
import { shortcutPicker } from '../shared/shortcut-picker.js';
import { dictationShortcuts, microphoneChoice, setShortcut, speechModelChoice } from './choices.js';
import { settingsStore } from './settings-store.js';
import { cliPanel, dataFolderPanel, sitePanel, suppressedAppsPanel, updatePanel } from './system.js';
import { aiPanel, cloudProvidersPanel, speakerModelsPanel, speechProviderPanel, writingSamplesPanel } from './ai.js';

const SOUND_THEMES = ['hush', 'deep', 'glass', 'flow', 'quiet', 'wood', 'felt'];
const INTERFACE_LANGUAGES = [
  ['', 'Same as the system'], ['en', 'English'], ['de', 'Deutsch'], ['es', 'Español'], ['fr', 'Français'], ['it', 'Italiano'],
  ['nl', 'Nederlands'], ['pl', 'Polski'], ['pt', 'Português'], ['tr', 'Türkçe'], ['ru', 'Русский'], ['uk', 'Українська'],
  ['ar', 'العربية'], ['ja', '日本語'], ['ko', '한국어'], ['zh', '中文'],
];

const TRANSLATE_LANGUAGES = [
  ['en', 'English'], ['de', 'German'], ['es', 'Spanish'], ['fr', 'French'], ['it', 'Italian'], ['nl', 'Dutch'], ['pl', 'Polish'],
  ['pt', 'Portuguese'], ['tr', 'Turkish'], ['ru', 'Russian'], ['uk', 'Ukrainian'], ['ar', 'Arabic'], ['ja', 'Japanese'], ['ko', 'Korean'], ['zh', 'Chinese'],
];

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
  'stt.language': (v) => ['set_language', { language: v }],
  'hotkeys.translate_to': (v) => ['set_translate_language', { code: v }],
};

// The shortcuts besides the two dictation ones, in the order a user meets them.
const NAMED_SHORTCUTS = [
  ['cancel', 'Cancel the dictation'],
  ['paste_last', 'Paste the last dictation again'],
  ['repolish_last', 'Clean up the selection again'],
  ['undo_edit', 'Undo the last clean-up'],
  ['command_mode', 'Edit the selection by voice'],
  ['assistant', 'Ask the assistant'],
  ['translate', 'Dictate and translate'],
  ['translate_selection', 'Translate the selection'],
  ['scratchpad', 'Show or hide the scratchpad'],
  ['notetaker', 'Start or stop taking meeting notes'],
  ['mark', 'Mark this moment of the meeting'],
];

const toggle = (path, label, hint) => ({ kind: 'toggle', path, label, hint });
const slider = (path, label, min, max, step, unit, hint) => ({ kind: 'slider', path, label, min, max, step, unit, hint });
const choice = (path, label, options, hint) => ({ kind: 'choice', path, label, options, hint });
const number = (path, label, min, unit, hint) => ({ kind: 'number', path, label, min, unit, hint });

// Each group: what it decides, its fields, and the settings section "Reset" puts back, if any.
export const GROUPS = [
  {
    key: 'dictation',
    title: 'Dictation',
    text: 'How you start a dictation and how it is heard.',
    parts: [
      { kind: 'custom', make: dictationShortcuts },
      slider('hotkeys.hold_threshold_ms', 'Hold at least this long for hold-to-dictate', 0, 1000, 10, 'ms', 'A shorter press counts as a tap.'),
      toggle('hotkeys.double_tap_lock', 'Double-tap to keep dictating hands-free'),
      choice('stt.language', 'Spoken language', null, 'Automatic detection follows the languages you speak.'),
      choice('hotkeys.translate_to', 'Dictate and translate into', TRANSLATE_LANGUAGES, 'The language the translate shortcut writes in.'),
    ],
  },
  {
    key: 'microphone',
    title: 'Microphone and recording',
    reset: 'audio',
    parts: [
      { kind: 'custom', make: microphoneChoice },
      toggle('audio.prefer_built_in_mic', 'Prefer the built-in microphone', 'Passed over while a laptop lid is closed.'),
      toggle('audio.vad_enabled', 'Detect when you stop speaking'),
      slider('audio.vad_sensitivity', 'Speech detection sensitivity', 0, 1, 0.05, '', null),
      slider('audio.silence_timeout_ms', 'Stop after this much silence', 500, 10000, 100, 'ms'),
      number('audio.max_recording_s', 'Longest recording', 1, 's'),
      slider('audio.min_recording_ms', 'Discard recordings shorter than', 0, 2000, 50, 'ms'),
    ],
  },
  {
    key: 'speech',
    title: 'Speech',
    text: 'What turns speech into text: a model on this computer or a cloud service. The Models screen has every model.',
    parts: [{ kind: 'custom', make: speechProviderPanel }, { kind: 'custom', make: speechModelChoice }],
  },
  {
    key: 'ai',
    title: 'AI',
    text: 'A language model can tidy up what you said before it is inserted, and writes the notes of your meetings.',
    parts: [
      toggle('polish.enabled', 'Clean up dictations with a language model'),
      toggle('general.smart_formatting', 'Format spoken lists, numbers and punctuation'),
      toggle('general.backtrack', 'Take back words when you correct yourself'),
      number('polish.timeout_ms', 'Wait for the clean-up at most', 0, 'ms'),
      choice('polish.on_timeout', 'When the clean-up takes too long', [['use_raw', 'Insert the text as heard'], ['show_error', 'Insert it and say so']]),
      { kind: 'custom', make: aiPanel },
      { kind: 'custom', make: writingSamplesPanel },
    ],
  },
  {
    key: 'cloud',
    title: 'Cloud providers',
    text: 'Your API keys for the cloud services, kept in the system keyring and shown only masked, and the command-line agents that use your own subscription.',
    parts: [{ kind: 'custom', make: cloudProvidersPanel }],
  },
  {
    key: 'inserting',
    title: 'Inserting text',
    reset: 'injection',
    parts: [
      choice('injection.strategy', 'Insert text by', [['clipboard', 'Pasting from the clipboard'], ['ax', 'The accessibility interface'], ['keystroke', 'Typing it key by key']]),
      toggle('injection.restore_clipboard', 'Put the clipboard back afterwards'),
      toggle('injection.trailing_space', 'Add a space after the text'),
      toggle('injection.spoken_send', 'Press Enter when you say “send”'),
      slider('injection.paste_delay_ms', 'Wait before pasting', 0, 500, 10, 'ms'),
      toggle('general.mute_while_dictating', 'Mute other sound while dictating'),
    ],
  },
  {
    key: 'shortcuts',
    title: 'Other shortcuts',
    text: 'Press Change, then press the keys. Remove leaves the action without a shortcut.',
    parts: NAMED_SHORTCUTS.map(([name, label]) => ({ kind: 'shortcut', name, label })),
  },
  {
    key: 'sounds',
    title: 'Sounds',
    parts: [
      choice('general.sounds.theme', 'Sound theme', SOUND_THEMES.map((t) => [t, t[0].toUpperCase() + t.slice(1)])),
      { kind: 'custom', make: soundPreview },
      slider('general.sounds.volume', 'Volume', 0, 1, 0.05, ''),
      toggle('general.sounds.start', 'Play a sound when a dictation starts'),
      toggle('general.sounds.stop', 'Play a sound when it stops'),
      toggle('general.sounds.error', 'Play a sound when something fails'),
    ],
  },
  {
    key: 'bar',
    title: 'Dictation bar',
    parts: [choice('theme.hud_position', 'Where the bar sits', [['bottom_center', 'Bottom centre'], ['bottom_left', 'Bottom left'], ['bottom_right', 'Bottom right']], 'Dragging the bar puts it where you drop it; choosing here puts it back.')],
  },
  {
    key: 'startup',
    title: 'Start-up and window',
    parts: [
      toggle('general.launch_at_login', 'Start Vorbellix when you log in'),
      toggle('general.show_in_dock', 'Show Vorbellix in the taskbar'),
      toggle('general.check_for_updates', 'Check for updates'),
      choice('general.interface_language', 'Language of menus and messages', INTERFACE_LANGUAGES),
    ],
  },
  {
    key: 'suppressed',
    title: 'Hide the bar over',
    text: 'The dictation bar stays out of sight while one of these applications is in front.',
    parts: [{ kind: 'custom', make: suppressedAppsPanel }],
  },
  {
    key: 'updates',
    title: 'Version and updates',
    parts: [{ kind: 'custom', make: updatePanel }],
  },
  {
    key: 'commandline',
    title: 'Command line',
    text: 'The vorbellix command starts and steers Vorbellix from a terminal.',
    parts: [{ kind: 'custom', make: cliPanel }],
  },
  {
    key: 'data',
    title: 'Data folder',
    text: 'Where this profile keeps its settings, history and models.',
    parts: [{ kind: 'custom', make: dataFolderPanel }, { kind: 'custom', make: sitePanel }],
  },
  {
    key: 'notetaker',
    title: 'Notetaker',
    text: 'Calls on this computer and what Vorbellix does inside them.',
    parts: [
      toggle('notetaker.detect_calls', 'Notice calls', 'A card on the bar offers to take notes; nothing is recorded until you say so.'),
      toggle('notetaker.stop_when_call_ends', 'Stop the notes when the call ends'),
      toggle('notetaker.speaker_names', 'Name the speakers the call window shows'),
      toggle('notetaker.consent_chat', "Post the consent message into the call's chat"),
      { kind: 'custom', make: speakerModelsPanel },
    ],
  },
  {
    key: 'privacy',
    title: 'History and privacy',
    parts: [
      toggle('history.enabled', 'Keep a history of dictations'),
      number('history.retention_days', 'Keep dictations for', 0, 'days', '0 keeps them for good.'),
      toggle('history.store_audio', 'Keep the recording of each dictation'),
      toggle('dictionary.learn_from_edits', 'Learn from the corrections you make'),
      toggle('privacy.privacy_mode', 'Privacy mode', 'Nothing is kept or learned while it is on.'),
      toggle('privacy.hide_from_screen_share', 'Hide the windows from screen sharing', 'An X11 session cannot keep windows out of a recording; this takes effect where the desktop allows it.'),
      toggle('privacy.redact_history_in_logs', 'Keep dictated text out of the log'),
      toggle('privacy.telemetry', 'Send anonymous usage statistics'),
    ],
  },
];

function valueAt(tree, path) {
  return path.split('.').reduce((at, k) => (at && typeof at === 'object' ? at[k] : undefined), tree);
}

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

// Plays the chosen theme's start and stop sounds.
function soundPreview() {
  const status = statusLine();
  const play = button('Play the sounds', async () => {
    try {
      await invoke('preview_sounds', { theme: settingsStore.get()?.general?.sounds?.theme ?? 'hush' });
      status.clear();
    } catch (err) {
      status.fail(err);
    }
  }, { class: 'preview-sounds' });
  return { node: el('div', { class: 'field' }, el('span', { class: 'label' }), el('span', {}, play, status.node)) };
}

// The spoken-language list: detection, the user's own languages first, then the common ones.
function languageOptions(tree) {
  const mine = Array.isArray(tree?.stt?.languages) ? tree.stt.languages : [];
  const common = ['en', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl', 'ru', 'uk', 'tr', 'ja', 'ko', 'zh', 'ar'];
  const names = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames(['en'], { type: 'language' }) : null;
  const name = (code) => {
    try {
      return names?.of(code) ?? code;
    } catch {
      return code;
    }
  };
  const codes = [...new Set([...mine, ...common, tree?.stt?.language].filter((c) => typeof c === 'string' && c !== ''))];
  return [['', 'Detect automatically'], ...codes.map((c) => [c, name(c)])];
}

export function settingsScreen() {
  const status = statusLine();
  const form = el('div', { class: 'settings-form' });
  const parts = [];
  const painters = [];

  async function apply(path, value, fieldStatus) {
    const command = FIELD_COMMANDS[path];
    try {
      // The notetaker's settings go through their own command, which also follows call detection.
      if (path.startsWith('notetaker.')) await settingsStore.run('set_notetaker_settings', { patch: { [path.slice('notetaker.'.length)]: value } });
      else if (command) {
        const answer = await settingsStore.run(...command(value));
        // set_language answers nothing: the tree is read again.
        if (answer === null) await settingsStore.load();
      } else await settingsStore.update(patchFor(path, value));
      fieldStatus.clear();
    } catch (err) {
      fieldStatus.fail(err);
      paintAll();
    }
  }

  function field(f) {
    const fieldStatus = statusLine();
    const id = `setting-${f.path.replaceAll('.', '-')}`;
    let input;
    let paint;
    let shown = null;
    if (f.kind === 'toggle') {
      input = el('input', { id, type: 'checkbox', role: 'switch' });
      input.addEventListener('change', () => apply(f.path, input.checked, fieldStatus));
      paint = (v) => (input.checked = v === true);
    } else if (f.kind === 'slider') {
      input = el('input', { id, type: 'range', min: String(f.min), max: String(f.max), step: String(f.step) });
      shown = el('output', { for: id, class: 'slider-value' });
      const say = () => (shown.textContent = f.unit === 'ms' ? `${input.value} ms` : f.unit ? `${input.value} ${f.unit}` : `${Math.round(Number(input.value) * 100)}%`);
      input.addEventListener('input', say);
      input.addEventListener('change', () => apply(f.path, Number(input.value), fieldStatus));
      paint = (v) => {
        input.value = String(typeof v === 'number' ? v : f.min);
        say();
      };
    } else if (f.kind === 'number') {
      input = el('input', { id, type: 'number', min: String(f.min), step: '1', class: 'number' });
      shown = f.unit ? el('span', { class: 'unit' }, f.unit) : null;
      input.addEventListener('change', () => {
        const n = Number(input.value);
        if (input.value.trim() === '' || !Number.isInteger(n) || n < f.min) return fieldStatus.fail(`Type a whole number of at least ${f.min}`);
        apply(f.path, n, fieldStatus);
      });
      paint = (v) => (input.value = v === null || v === undefined ? '' : String(v));
    } else {
      input = el('select', { id });
      input.addEventListener('change', () => apply(f.path, input.value === '' && (f.path === 'stt.language' || f.path === 'general.interface_language') ? null : input.value, fieldStatus));
      paint = (v, tree) => {
        const options = f.options ?? languageOptions(tree);
        input.replaceChildren(...options.map(([value, text]) => el('option', { value }, text)));
        if (v !== null && v !== undefined && v !== '' && !options.some(([value]) => value === v)) input.append(el('option', { value: v }, v));
        input.value = v ?? '';
      };
    }
    painters.push((tree) => {
      if (document.activeElement !== input || f.kind !== 'number') paint(valueAt(tree, f.path), tree);
    });
    return el(
      'div',
      { class: `field ${f.kind}`, 'data-path': f.path },
      el('label', { for: id }, f.label),
      el('span', { class: 'control' }, input, shown),
      f.hint ? el('p', { class: 'hint' }, f.hint) : null,
      fieldStatus.node,
    );
  }

  function namedShortcut(f) {
    const picker = shortcutPicker({
      value: settingsStore.get()?.hotkeys?.[f.name] ?? '',
      label: f.label,
      clearable: true,
      onPick: (combo) => setShortcut({ named: true, name: f.name }, combo),
    });
    parts.push(picker);
    painters.push((tree) => picker.set(tree?.hotkeys?.[f.name] ?? ''));
    return el('div', { class: 'field shortcut', 'data-shortcut': f.name }, el('span', { class: 'label' }, f.label), picker.node);
  }

  function group(g) {
    const groupStatus = statusLine();
    const rows = g.parts.map((f) => {
      if (f.kind === 'custom') {
        const part = f.make();
        parts.push(part);
        return part.node;
      }
      if (f.kind === 'shortcut') return namedShortcut(f);
      return field(f);
    });
    const reset = g.reset
      ? button('Reset to defaults', async () => {
          try {
            await settingsStore.run('reset_section', { section: g.reset });
            groupStatus.clear();
          } catch (err) {
            groupStatus.fail(err);
          }
        }, { class: 'reset', 'aria-label': `Reset ${g.title}` })
      : null;
    return el(
      'section',
      { class: 'settings-group', id: `group-${g.key}` },
      el('h2', {}, g.title, reset),
      g.text ? el('p', { class: 'group-text' }, g.text) : null,
      groupStatus.node,
      rows,
    );
  }

  function paintAll() {
    const tree = settingsStore.get();
    if (tree) for (const p of painters) p(tree);
  }

  form.replaceChildren(...GROUPS.map(group));
  paintAll();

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

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : paintAll()));
  if (!settingsStore.get() && settingsStore.error()) status.fail(settingsStore.error());

  const jump = el('nav', { class: 'settings-jump' }, GROUPS.map((g) => el('a', { href: `#group-${g.key}` }, g.title)));
  const toolbar = el(
    'div',
    { class: 'toolbar' },
    button('Import settings…', () => transfer('import_settings', 'Settings imported')),
    button('Export settings…', () => transfer('export_settings', 'Settings exported')),
  );
  return {
    node: el('section', { class: 'screen settings' }, jump, toolbar, status.node, form),
    dispose: () => {
      unsubscribe();
      for (const p of parts) p.dispose?.();
    },
  };
}
