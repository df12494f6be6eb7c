// One meeting: its title and notes, its transcript lines (each editable, an edited line showing
// its first wording), speaker renaming, its action items, its marks, and resuming or deleting it.
// Everything is read with get_meeting and written through the meeting commands; the page follows
// the line events of the back end for its meeting.
import { button, el, invoke, listen, statusLine } from '../shared/index.js';
import { meetingExportBlock } from './meeting-export.js';
import { meetingSummaryBlock } from './meeting-summary.js';
import { chatView } from './chat-view.js';
import { navigate } from '../shared/navigate.js';

const MARK_SPEAKER = 'Vorbellix';
export const isMark = (line) => line.speaker === MARK_SPEAKER && line.text.startsWith('⚑');

function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// A text that becomes an input while it is edited; Enter or leaving the field saves, Escape cancels.
// `after` runs once the edit is over (a redraw held back while it lasted).
function editable(text, save, attrs = {}, after = () => {}) {
  const shown = el('span', { class: 'editable-text', ...attrs }, text);
  const edit = button('Edit', () => begin(), { class: 'edit', 'aria-label': attrs['aria-label'] ? `Edit ${attrs['aria-label']}` : 'Edit' });
  const node = el('span', { class: 'editable' }, shown, edit);
  function begin() {
    const input = el('input', { type: 'text', value: shown.textContent, class: 'editing' });
    let done = false;
    const finish = async (keep) => {
      if (done) return;
      done = true;
      if (keep && input.value !== shown.textContent) await save(input.value);
      input.replaceWith(shown);
      edit.hidden = false;
      after();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') finish(true);
      if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(true));
    shown.replaceWith(input);
    edit.hidden = true;
    input.focus();
    input.select();
  }
  return node;
}

export function meetingPage(id, { onClose = () => {}, onDeleted = () => {} } = {}) {
  const status = statusLine();
  const title = el('input', { type: 'text', class: 'meeting-page-title', 'aria-label': 'Title' });
  const facts = el('p', { class: 'entry-meta meeting-facts' });
  const notes = el('textarea', { class: 'meeting-notes', rows: '5', 'aria-label': 'Notes', placeholder: 'Notes' });
  const lines = el('ol', { class: 'meeting-lines' });
  const marks = el('ul', { class: 'meeting-marks' });
  const todos = el('ul', { class: 'meeting-todos' });
  const newTodo = el('input', { type: 'text', placeholder: 'New action item', 'aria-label': 'New action item' });
  const resume = button('Resume notes', () => act('resume_meeting', { id }, 'Recording again.'), { class: 'resume' });
  const remove = button('Delete meeting', () => askDelete(), { class: 'delete danger' });
  const back = button('All meetings', () => onClose(), { class: 'back' });
  const retranscribe = button('Transcribe again', () => act('retranscribe_meeting', { id }, 'Transcribed again.'), { class: 'retranscribe' });
  const refiningMark = el('span', { class: 'refining', role: 'status', hidden: true }, 'Telling the speakers apart…');
  const speakerModels = el('p', { class: 'speaker-models entry-meta' });
  let meeting = null;
  let segments = [];

  // The page follows the meeting through reads of it, asked after each change made here and on each
  // "meeting://meeting". Their answers can come back in any order: only the newest read paints. A read
  // answered while a change made here is on its way may show the meeting from before that change (a
  // box just ticked unticked again): it is dropped, and the meeting read again once the change answered.
  let reads = 0;
  let changing = 0;
  let missed = false;

  async function act(command, args, ok) {
    changing += 1;
    let answer;
    let failed = false;
    try {
      answer = await invoke(command, args);
    } catch (err) {
      failed = true;
      status.fail(err);
    }
    changing -= 1;
    if (!failed) {
      if (ok) status.ok(ok);
      else status.clear();
    }
    if (!failed || (changing === 0 && missed)) await load();
    return failed ? undefined : answer;
  }

  let confirming = false;
  async function askDelete() {
    if (!confirming) {
      confirming = true;
      remove.textContent = 'Delete for good?';
      return;
    }
    try {
      await invoke('delete_meeting', { id });
      onDeleted(id);
    } catch (err) {
      status.fail(err);
    } finally {
      confirming = false;
      remove.textContent = 'Delete meeting';
    }
  }

  // A redraw while a line is being edited would take the field away under the user: it waits.
  let editing = false;
  let heldBack = false;
  const edited = () => {
    editing = false;
    if (heldBack) drawLines();
  };

  function lineRow(line) {
    const speaker = editable(
      line.speaker,
      (to) => act('rename_meeting_speaker', { meetingId: id, from: line.speaker, to }),
      { class: 'editable-text line-speaker', 'aria-label': `speaker ${line.speaker}` },
      edited,
    );
    const text = editable(
      line.text,
      (t) => act('edit_meeting_line', { id: line.id, text: t }),
      { class: 'editable-text line-text', 'aria-label': 'line' },
      edited,
    );
    for (const part of [speaker, text]) part.querySelector('.edit').addEventListener('click', () => (editing = true), { capture: true });
    return el(
      'li',
      { class: 'meeting-line', 'data-id': String(line.id), 'data-source': line.source },
      el('span', { class: 'line-time' }, clock(line.start_ms)),
      ' ',
      speaker,
      ' ',
      text,
      line.original_text !== null && line.original_text !== undefined
        ? el('p', { class: 'first-wording' }, 'First wording: ', el('span', {}, line.original_text))
        : null,
    );
  }

  function markRow(line) {
    return el(
      'li',
      { class: 'meeting-mark', 'data-id': String(line.id) },
      el('span', { class: 'line-time' }, clock(line.start_ms)),
      ' ',
      el('span', { class: 'mark-note' }, line.text.replace(/^\u2691\s*/u, '') || 'Mark'),
      ' ',
      button('Remove', () => act('remove_meeting_mark', { id: line.id }), { class: 'remove-mark', 'aria-label': 'Remove mark' }),
    );
  }

  function todoRow(todo) {
    const box = el('input', { type: 'checkbox', checked: todo.done, 'aria-label': todo.title });
    box.addEventListener('change', () => act('set_meeting_todo_done', { id: todo.id, done: box.checked }));
    return el(
      'li',
      { class: `meeting-todo${todo.done ? ' done' : ''}`, 'data-id': String(todo.id) },
      el('label', {}, box, ' ', el('span', { class: 'todo-title' }, todo.title)),
      todo.owner ? el('span', { class: 'todo-owner' }, ` ${todo.owner}`) : null,
      ' ',
      button('Delete', () => act('delete_meeting_todo', { id: todo.id }), { class: 'delete-todo', 'aria-label': `Delete ${todo.title}` }),
    );
  }

  function drawLines() {
    heldBack = editing;
    if (editing) return;
    segments.sort((a, b) => a.start_ms - b.start_ms || a.id - b.id);
    lines.replaceChildren(...segments.filter((l) => !isMark(l)).map(lineRow));
    marks.replaceChildren(...segments.filter(isMark).map(markRow));
  }

  function draw(detail) {
    meeting = detail.meeting;
    segments = [...(detail.segments ?? [])];
    if (document.activeElement !== title) title.value = meeting.title ?? '';
    if (document.activeElement !== notes) notes.value = meeting.notes ?? '';
    const when = new Date(meeting.started_at);
    facts.textContent = [
      Number.isNaN(when.getTime()) ? null : when.toLocaleString(),
      meeting.status === 'recording' ? 'Recording' : null,
      detail.project ? detail.project.name : null,
    ]
      .filter(Boolean)
      .join(' · ');
    // Both work from the meeting's recorded audio.
    resume.hidden = meeting.status === 'recording' || detail.has_audio !== true;
    retranscribe.hidden = meeting.status === 'recording' || detail.has_audio !== true;
    drawLines();
    todos.replaceChildren(...(detail.todos ?? []).map(todoRow));
  }

  async function load() {
    const mine = ++reads;
    if (changing === 0) missed = false;
    try {
      const detail = await invoke('get_meeting', { id });
      if (changing > 0) missed = true;
      else if (mine === reads) draw(detail);
    } catch (err) {
      if (mine === reads) status.fail(err);
    }
  }

  title.addEventListener('change', () => act('set_meeting_title', { id, title: title.value }));
  title.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') title.blur();
  });
  notes.addEventListener('change', () => act('set_meeting_notes', { id, notes: notes.value }));
  newTodo.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    const answer = await act('add_meeting_todo', { meetingId: id, title: newTodo.value });
    if (answer !== undefined) newTodo.value = '';
  });

  const stops = [
    listen('meeting://line', ({ payload: line }) => {
      if (!line || line.meeting_id !== id) return;
      segments = segments.filter((s) => s.id !== line.id).concat([line]);
      drawLines();
    }),
    listen('meeting://line-removed', ({ payload: p }) => {
      if (!p || p.meeting_id !== id) return;
      segments = segments.filter((s) => s.id !== p.id);
      drawLines();
    }),
    listen('meeting://meeting', ({ payload: m }) => {
      if (m && m.id === id) load();
    }),
    listen('meeting://refining', ({ payload: refining }) => {
      refiningMark.hidden = refining !== id;
    }),
  ];
  invoke('meeting_refining')
    .then((refining) => (refiningMark.hidden = refining !== id))
    .catch(() => {});
  Promise.all([invoke('voice_model_ready'), invoke('refine_models_ready')])
    .then(([live, refine]) => {
      speakerModels.textContent = [
        live ? 'Live speaker labels are ready.' : 'Live speaker labels need their voice model (Settings → Notetaker).',
        refine ? 'Speaker refinement after a meeting is ready.' : 'Speaker refinement after a meeting needs its models (Settings → Notetaker).',
      ].join(' ');
      getModels.hidden = live && refine;
    })
    .catch(() => {});

  const getModels = button('Get the speaker models', () => navigate('settings', 'group-notetaker'), { class: 'get-speaker-models', hidden: true });

  // Asking about this meeting: its own chat thread, on a page of its own.
  let chat = null;
  const content = el('div', { class: 'meeting-content' });
  const askPage = el('div', { class: 'meeting-ask', hidden: true });
  const ask = button('Ask about this meeting', () => {
    chat ??= chatView({ meetingId: id });
    askPage.replaceChildren(el('div', { class: 'toolbar' }, button('Back to the meeting', () => showAsk(false), { class: 'meeting-ask-back' })), el('h3', {}, `Ask about ${meeting?.title || 'this meeting'}`), chat.node);
    showAsk(true);
  }, { class: 'meeting-ask-open' });
  function showAsk(on) {
    askPage.hidden = !on;
    content.hidden = on;
  }

  const summary = meetingSummaryBlock(id);
  const exporter = meetingExportBlock(id);
  content.append(
    el('div', { class: 'toolbar' }, back, ask, resume, retranscribe, remove),
    status.node,
    refiningMark,
    title,
    facts,
    notes,
    el('h3', {}, 'Summary'),
    summary.node,
    el('h3', {}, 'Action items'),
    todos,
    newTodo,
    el('h3', {}, 'Marks'),
    marks,
    el('h3', {}, 'Transcript'),
    speakerModels,
    getModels,
    lines,
    el('h3', {}, 'Export'),
    exporter.node,
  );
  const node = el('section', { class: 'meeting-page', 'data-id': id }, content, askPage);
  load();
  return {
    node,
    reload: load,
    dispose: () => {
      for (const stop of stops) stop();
      summary.dispose();
      chat?.dispose();
    },
  };
}

// The open action items of every meeting, newest meeting first as the back end gives them.
// `onChange` runs once an item ticked here is stored, so that what counts items follows.
export function openTodosPanel({ onOpen = () => {}, onChange = () => {} } = {}) {
  const status = statusLine();
  const list = el('ul', { class: 'open-todos' });
  const empty = el('p', { class: 'empty' }, 'No open action items.');
  async function load() {
    try {
      const items = await invoke('open_meeting_todos', {});
      status.clear();
      list.replaceChildren(
        ...(Array.isArray(items) ? items : []).map((todo) => {
          const box = el('input', { type: 'checkbox', 'aria-label': todo.title });
          box.addEventListener('change', async () => {
            try {
              await invoke('set_meeting_todo_done', { id: todo.id, done: box.checked });
              onChange();
              await load();
            } catch (err) {
              status.fail(err);
            }
          });
          return el(
            'li',
            { class: 'open-todo', 'data-id': String(todo.id), 'data-meeting': todo.meeting_id },
            el('label', {}, box, ' ', el('span', { class: 'todo-title' }, todo.title)),
            ' ',
            button('Open meeting', () => onOpen(todo.meeting_id), { class: 'open-meeting' }),
          );
        }),
      );
      empty.hidden = list.children.length !== 0;
    } catch (err) {
      status.fail(err);
    }
  }
  load();
  return { node: el('details', { class: 'open-todos-panel' }, el('summary', {}, 'Open action items'), status.node, list, empty), refresh: load };
}
