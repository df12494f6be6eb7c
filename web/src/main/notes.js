// Notes: the plain notes kept beside the history, edited in place and saved as the user types.
import { button, debounce, el, invoke, statusLine } from '../shared/index.js';

function noteRow(note, status, onDelete) {
  const editor = el('textarea', { class: 'note-body', 'aria-label': `Note of ${note.day}`, rows: '4' });
  editor.value = note.body ?? '';
  const save = debounce(async () => {
    try {
      await invoke('save_note', { id: note.id, body: editor.value });
      status.ok('Saved');
    } catch (err) {
      status.fail(err);
    }
  }, 400);
  editor.addEventListener('input', () => save());
  editor.addEventListener('blur', () => save.flush());
  return el(
    'li',
    { class: 'note', 'data-id': String(note.id) },
    el('div', { class: 'entry-meta' }, note.day ?? ''),
    editor,
    el('div', { class: 'entry-actions' }, button('Delete', async () => {
      try {
        await invoke('delete_note', { id: note.id });
        onDelete();
      } catch (err) {
        status.fail(err);
      }
    }, { class: 'danger' })),
  );
}

export function notesScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'notes' });
  const empty = el('p', { class: 'empty', hidden: true }, 'No notes yet.');

  function add(note, first) {
    const node = noteRow(note, status, () => {
      node.remove();
      empty.hidden = list.children.length !== 0;
    });
    if (first) list.prepend(node);
    else list.append(node);
    return node;
  }

  async function load() {
    try {
      const notes = await invoke('list_notes', {});
      list.replaceChildren();
      for (const n of Array.isArray(notes) ? notes : []) add(n, false);
      empty.hidden = list.children.length !== 0;
    } catch (err) {
      status.fail(err);
    }
  }

  const create = button('New note', async () => {
    try {
      // create_note answers the new note's id; the note itself (with its day) comes from get_note.
      const id = await invoke('create_note', {});
      const note = (await invoke('get_note', { id })) ?? { id, day: '', body: '' };
      add(note, true).querySelector('textarea')?.focus();
      empty.hidden = true;
    } catch (err) {
      status.fail(err);
    }
  });

  load();
  return { node: el('section', { class: 'screen notes-screen' }, el('div', { class: 'toolbar' }, create), status.node, list, empty), refresh: load };
}
