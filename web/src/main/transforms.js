// Transforms: the rewrites a dictation or a selection can go through, as the back end lists them,
// each model transform with the reason it cannot run now, and a try-out that runs one on a text.
import { button, el, invoke, statusLine } from '../shared/index.js';
import { keyLabel } from '../shared/keys.js';

// The reasons come from a check that asks the model servers; the list shows without them first.
async function markReadiness(list) {
  let reasons;
  try {
    reasons = await invoke('transform_readiness');
  } catch {
    return;
  }
  if (!reasons || typeof reasons !== 'object') return;
  for (const item of list.querySelectorAll('li[data-id]')) {
    const reason = reasons[item.dataset.id];
    item.querySelector('.reason')?.remove();
    if (typeof reason === 'string') item.querySelector('.name').after(el('span', { class: 'reason entry-meta' }, reason));
  }
}

function tryOut() {
  const status = statusLine();
  const choice = el('select', { 'aria-label': 'Transform to try' });
  const input = el('textarea', { rows: 3, placeholder: 'Text to transform', 'aria-label': 'Text to transform' });
  const output = el('output', { class: 'result', 'aria-label': 'Transformed text' });
  const run = button('Try', async () => {
    run.disabled = true;
    output.textContent = '';
    status.clear();
    try {
      const text = await invoke('apply_transform', { transformId: choice.value, text: input.value });
      output.textContent = typeof text === 'string' ? text : '';
    } catch (err) {
      status.fail(err);
    } finally {
      run.disabled = false;
    }
  });
  const node = el('div', { class: 'tryout settings-section' }, el('h3', {}, 'Try a transform'), choice, input, el('div', { class: 'toolbar' }, run), output, status.node);
  return {
    node,
    offer(rows) {
      const kept = choice.value;
      choice.replaceChildren(...rows.map((t) => el('option', { value: t.id }, t.name ?? t.id)));
      if (rows.some((t) => t.id === kept)) choice.value = kept;
      run.disabled = rows.length === 0;
    },
  };
}

export function transformsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'rows transforms' });
  const trial = tryOut();

  async function load() {
    try {
      const items = await invoke('list_transforms');
      status.clear();
      const rows = Array.isArray(items) ? items : [];
      list.replaceChildren(
        ...rows.map((t) =>
          el(
            'li',
            { class: 'row', 'data-id': String(t.id ?? '') },
            el('span', { class: 'name' }, t.name ?? t.id ?? ''),
            t.hotkey ? el('kbd', {}, keyLabel(t.hotkey)) : null,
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
      trial.offer(rows);
      markReadiness(list);
    } catch (err) {
      list.replaceChildren();
      trial.offer([]);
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
  return {
    node: el('section', { class: 'screen transforms-screen' }, status.node, list, el('div', { class: 'toolbar' }, reset), trial.node),
    refresh: load,
  };
}
