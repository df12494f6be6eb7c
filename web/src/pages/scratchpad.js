import { debounce, el, invoke, messageOf, mount, statusLine } from '../shared/index.js';
import { dragRegion, readGeometry } from '../window/window.js';

// The scratchpad keeps one note, a row of the notes, whose id the settings remember; typing
// saves it, and moving or resizing the panel saves its frame in logical points.
const status = statusLine();
const editor = el('textarea', { class: 'scratchpad-note', 'aria-label': 'Scratchpad note', placeholder: 'Dictate or type a note…', disabled: true });
mount('scratchpad-root', el('div', { class: 'scratchpad-view' }, dragRegion(el('h1', {}, 'Scratchpad')), editor, status.node));

let noteId = null;

async function openNote() {
  try {
    const settings = await invoke('get_settings');
    const last = settings?.scratchpad?.last_note_id ?? null;
    let note = null;
    if (last !== null) note = await invoke('get_note', { id: last }).catch(() => null);
    if (!note) {
      // create_note answers the new id and remembers it as the scratchpad's note itself.
      const id = await invoke('create_note', {});
      note = (await invoke('get_note', { id })) ?? { id, body: '' };
    }
    noteId = note.id;
    editor.value = note.body ?? '';
    editor.disabled = false;
    status.clear();
  } catch (err) {
    status.fail(err);
  }
}

const saveNote = debounce(async () => {
  if (noteId === null) return;
  try {
    await invoke('save_note', { id: noteId, body: editor.value });
    status.clear();
  } catch (err) {
    status.fail(err);
  }
}, 400);
editor.addEventListener('input', () => saveNote());
editor.addEventListener('blur', () => saveNote.flush());

export function geometryOf({ position, size, scale }) {
  const s = Number(scale) > 0 ? Number(scale) : 1;
  return { x: position.x / s, y: position.y / s, width: size.width / s, height: size.height / s };
}

let lastSaved = '';
const saveGeometry = debounce(async () => {
  try {
    const geometry = geometryOf(await readGeometry());
    const key = JSON.stringify(geometry);
    if (key === lastSaved) return;
    await invoke('save_scratchpad_geometry', { geometry });
    lastSaved = key;
  } catch (err) {
    console.error(`save_scratchpad_geometry: ${messageOf(err)}`);
  }
}, 500);
window.addEventListener('resize', () => saveGeometry());
// A move changes no page size; the panel's frame is read again when the pointer leaves it.
document.addEventListener('mouseleave', () => saveGeometry());

openNote();
