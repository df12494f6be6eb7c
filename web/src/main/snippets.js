// Snippets: short spoken triggers that expand into longer text, kept in the settings.
import { button, el, statusLine } from '../shared/index.js';
import { keyLabel } from '../shared/keys.js';
import { shortcutPicker } from '../shared/shortcut-picker.js';
import { settingsStore } from './settings-store.js';

function newId() {
  return globalThis.crypto?.randomUUID?.() ?? `snippet-${Date.now().toString(36)}`;
}

export function snippetsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'rows snippets' });
  const enabled = el('input', { type: 'checkbox', 'aria-label': 'Expand snippets' });

  async function run(command, args) {
    try {
      await settingsStore.run(command, args);
      status.clear();
      return true;
    } catch (err) {
      status.fail(err);
      return false;
    }
  }

  function paint() {
    const s = settingsStore.get()?.snippets ?? { enabled: true, items: [] };
    enabled.checked = s.enabled !== false;
    list.replaceChildren(
      ...(s.items ?? []).map((item) =>
        el(
          'li',
          { class: 'row' },
          el('span', { class: 'trigger' }, item.trigger),
          el('span', { class: 'body' }, item.body),
          item.hotkey ? el('kbd', { class: 'snippet-shortcut' }, keyLabel(item.hotkey)) : null,
          button('Remove', () => run('delete_snippet', { id: item.id }), { class: 'danger', 'aria-label': `Remove ${item.trigger}` }),
        ),
      ),
    );
    if ((s.items ?? []).length === 0) list.append(el('li', { class: 'empty' }, 'No snippets yet.'));
  }

  enabled.addEventListener('change', () => run('set_snippets_enabled', { enabled: enabled.checked }));

  const trigger = el('input', { placeholder: 'When I say', 'aria-label': 'Trigger' });
  const body = el('textarea', { placeholder: 'Insert this text', 'aria-label': 'Snippet text', rows: '2' });
  // An optional shortcut, pressed; save_snippet checks it with the others.
  let picked = '';
  const hotkey = shortcutPicker({ value: '', label: 'the snippet shortcut', clearable: true, onPick: async (combo) => (picked = combo) });
  const form = el(
    'form',
    {
      class: 'add-row',
      onsubmit: async (e) => {
        e.preventDefault();
        if (trigger.value.trim() === '') return status.fail('Type the trigger first');
        const snippet = { id: newId(), trigger: trigger.value.trim(), body: body.value, hotkey: picked || null };
        if (await run('save_snippet', { snippet })) {
          trigger.value = '';
          body.value = '';
          picked = '';
          hotkey.set('');
        }
      },
    },
    trigger,
    body,
    el('span', { class: 'snippet-shortcut-pick' }, 'Shortcut (optional): ', hotkey.node),
    el('button', { type: 'submit' }, 'Add snippet'),
  );

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : paint()));
  if (settingsStore.get()) paint();
  return {
    node: el('section', { class: 'screen snippets-screen' }, el('label', { class: 'switch' }, enabled, 'Expand snippets'), status.node, form, list),
    dispose: () => {
      unsubscribe();
      hotkey.dispose();
    },
  };
}
