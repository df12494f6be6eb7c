// The first-run introduction: the microphone, the speech model to download, the dictation shortcut
// and what this computer must allow, one step at a time. Finishing it stores
// general.onboarding_completed, and the main window opens on its screens; the same choices stay in
// Settings.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { keyLabel } from '../shared/keys.js';
import { dictationShortcuts, microphoneChoice, speechModelChoice } from './choices.js';
import { settingsStore } from './settings-store.js';

// What this computer must allow, as the permission commands report it.
function permissionsCheck() {
  const list = el('ul', { class: 'rows permissions-check' });
  const status = statusLine();
  let permissions = null;
  let shortcuts = null;

  function item(key, title, ok, text, action) {
    return el(
      'li',
      { class: `row permission ${ok ? 'granted' : 'missing'}`, 'data-permission': key },
      el('span', { class: 'permission-name' }, title),
      el('span', { class: 'permission-state' }, text),
      !ok && action ? action : null,
    );
  }

  function paint() {
    const rows = [];
    if (permissions) {
      rows.push(
        item('microphone', 'Microphone', permissions.microphone, permissions.microphone ? 'Allowed' : 'Not allowed yet',
          button('Allow', () => ask('request_microphone'), { 'aria-label': 'Allow the microphone' })),
        item('accessibility', 'Inserting text into other applications (accessibility)', permissions.accessibility,
          permissions.accessibility ? 'Allowed' : 'Not allowed yet',
          button('Allow', () => ask('request_accessibility'), { 'aria-label': 'Allow accessibility' })),
      );
    }
    if (shortcuts) {
      rows.push(item('shortcuts', 'Keyboard shortcuts anywhere on the desktop', shortcuts.ready,
        shortcuts.ready ? 'Working' : shortcuts.reason ?? 'Not working yet'));
    }
    list.replaceChildren(...rows);
  }

  async function ask(command) {
    try {
      await invoke(command);
    } catch (err) {
      status.fail(err);
    }
    await load();
  }

  async function load() {
    const problems = [];
    try {
      permissions = await invoke('check_permissions');
    } catch (err) {
      permissions = null;
      problems.push(`The permissions cannot be checked: ${messageOf(err)}`);
    }
    try {
      shortcuts = await invoke('hotkey_diagnostics');
    } catch (err) {
      shortcuts = null;
      problems.push(`The shortcut service cannot be checked: ${messageOf(err)}`);
    }
    if (problems.length) status.fail(problems.join(' '));
    else status.clear();
    paint();
  }

  const off = listen('permissions://changed', ({ payload }) => {
    if (payload && typeof payload === 'object') {
      permissions = payload;
      paint();
    }
  });
  load();
  return { node: el('div', { class: 'choice permissions-choice' }, list, status.node), dispose: off };
}

const STEPS = [
  {
    key: 'welcome',
    title: 'Welcome to Vorbellix',
    text: 'Vorbellix turns what you say into text, in any application. A few choices and you can dictate.',
    make: () => ({ node: el('p', { class: 'hint' }, 'Your speech is transcribed on this computer with a speech model you download now.') }),
  },
  {
    key: 'microphone',
    title: 'Choose your microphone',
    text: 'Dictation records from this microphone. The system default follows whatever you plug in. There is no sound level to watch here: the bar shows it while you dictate.',
    make: microphoneChoice,
  },
  {
    key: 'model',
    title: 'Download a speech model',
    text: 'The speech model turns your recording into text on this computer. Larger models are more accurate and slower.',
    make: speechModelChoice,
  },
  {
    key: 'shortcut',
    title: 'Your dictation shortcut',
    text: 'Press Change, then press the keys you want to use.',
    make: dictationShortcuts,
  },
  {
    key: 'permissions',
    title: 'What this computer must allow',
    text: 'Vorbellix needs the microphone, the accessibility interface to put text where you type, and shortcuts that work in every application.',
    make: permissionsCheck,
  },
  {
    key: 'done',
    title: 'You are ready',
    text: '',
    make: () => {
      const combo = settingsStore.get()?.hotkeys?.primary?.combo;
      const missing = el('p', { class: 'status error', hidden: true }, 'No speech model is downloaded yet, and dictation needs one: go back a few steps, or download one later on the Models screen.');
      // Dictation needs the chosen speech model on this computer.
      invoke('list_models')
        .then((models) => (missing.hidden = Array.isArray(models) && models.some((m) => m.active && m.downloaded && ['Whisper', 'Parakeet', 'Qwen'].includes(m.engine))))
        .catch(() => {});
      return {
        node: el('div', {}, el('p', { class: 'ready-text' }, combo ? `Hold ${keyLabel(combo)} in any application and speak.` : 'Set a dictation shortcut in Settings to start dictating.'), missing),
      };
    },
  },
];

export function onboardingScreen({ onDone }) {
  const status = statusLine();
  const stepNode = el('div', { class: 'onboarding-step' });
  const progressText = el('p', { class: 'onboarding-progress' });
  const back = button('Back', () => go(index - 1), { class: 'onboarding-back' });
  const next = button('Continue', () => go(index + 1), { class: 'onboarding-next primary' });
  const finish = button('Start dictating', complete, { class: 'onboarding-finish primary' });
  let index = 0;
  let part = null;

  function go(i) {
    part?.dispose?.();
    index = Math.max(0, Math.min(STEPS.length - 1, i));
    const step = STEPS[index];
    part = step.make();
    stepNode.dataset.step = step.key;
    stepNode.replaceChildren(...[el('h1', {}, step.title), step.text ? el('p', { class: 'step-text' }, step.text) : null, part.node].filter(Boolean));
    progressText.textContent = `Step ${index + 1} of ${STEPS.length}`;
    back.hidden = index === 0;
    next.hidden = index === STEPS.length - 1;
    finish.hidden = index !== STEPS.length - 1;
    status.clear();
  }

  async function complete() {
    try {
      await settingsStore.update({ general: { onboarding_completed: true } });
      part?.dispose?.();
      onDone();
    } catch (err) {
      status.fail(err);
    }
  }

  go(0);
  return {
    node: el('section', { class: 'screen onboarding' }, progressText, stepNode, status.node, el('div', { class: 'onboarding-nav' }, back, next, finish)),
    // Opens the step named `key` ("model" when a dictation found no speech model).
    show: (key) => go(STEPS.findIndex((s) => s.key === key)),
    dispose: () => part?.dispose?.(),
  };
}
