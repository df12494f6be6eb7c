// Transforms: the rewrites a dictation or a selection can go through, as the back end lists them.
import { button, el, invoke, statusLine } from '../shared/index.js';

export function transformsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'rows transforms' });

  async function load() {
    try {
      const items = await invoke('list_transforms');
      status.clear();
      const rows = Array.isArray(items) ? items : [];
      list.replaceChildren(
        ...rows.map((t) =>
          el(
            'li',
            { class: 'row' },
            el('span', { class: 'name' }, t.name ?? t.id ?? ''),
            t.hotkey ? el('kbd', {}, t.hotkey) : null,
            button('Remove', async () => {
              try {
                await invoke('delete_transform', { id: t.id });
                load();
              } catch (err) {
                status.fail(err);
              }
            }, { class: 'danger', 'aria-label': `Remove ${t.name ?? t.id}` }),
          ),
        ),
      );
      if (rows.length === 0) list.append(el('li', { class: 'empty' }, 'No transforms.'));
    } catch (err) {
      list.replaceChildren();
      status.fail(err);
    }
  }

  const reset = button('Restore the built-in transforms', async () => {
    try {
      await invoke('reset_transforms');
      load();
    } catch (err) {
      status.fail(err);
    }
  });

  load();
  return { node: el('section', { class: 'screen transforms-screen' }, status.node, list, el('div', { class: 'toolbar' }, reset)), refresh: load };
}
