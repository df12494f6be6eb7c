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

  // A list of snippets from a JSON file (an array of snippets, or {"snippets": [...]}) takes the
  // place of the current list; the file is read here and its snippets go to the back end as they are.
  const file = el('input', { type: 'file', accept: '.json,application/json', 'aria-label': 'Snippets file', class: 'snippets-file', hidden: true });
  file.addEventListener('change', async () => {
    const chosen = file.files?.[0];
    file.value = '';
    if (!chosen) return;
    let snippets;
    try {
      const parsed = JSON.parse(await chosen.text());
      snippets = Array.isArray(parsed) ? parsed : parsed?.snippets;
      if (!Array.isArray(snippets)) throw new Error('no list of snippets');
    } catch {
      return status.fail(`${chosen.name} is not a snippets file: it must hold a JSON list of snippets`);
    }
    snippets = snippets.map((sn) => ({ id: sn?.id ?? newId(), ...sn }));
    if (await run('import_snippets', { snippets })) status.ok(`Imported ${snippets.length} ${snippets.length === 1 ? 'snippet' : 'snippets'}; they replace the earlier list`);
  });
  const importButton = button('Import snippets…', () => file.click(), { class: 'snippets-import' });

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : paint()));
  if (settingsStore.get()) paint();
  return {
    node: el('section', { class: 'screen snippets-screen' }, el('label', { class: 'switch' }, enabled, 'Expand snippets'), status.node, form, el('div', { class: 'toolbar' }, importButton, file), list),
    dispose: () => {
      unsubscribe();
      hotkey.dispose();
    },
  };
}
