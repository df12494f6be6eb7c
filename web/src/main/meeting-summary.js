// The summary block of a meeting's page: the summary and its action items with the template they
// were written with, a new summary in another template, and, once a new summary has replaced the
// one shown, putting the previous summary and its items back.
import { button, el, invoke, listen, statusLine } from '../shared/index.js';
import { markdownNodes } from '../shared/markdown.js';

export const SUMMARY_TEMPLATES = [
  ['notes', 'Meeting notes'],
  ['status', 'Status meeting'],
  ['oneOnOne', 'One-on-one'],
  ['interview', 'Interview'],
  ['lecture', 'Lecture'],
  ['customer', 'Customer call'],
  ['brainstorm', 'Brainstorm'],
  ['memo', 'Memo'],
];

function summaryOf(detail) {
  const m = detail?.meeting ?? {};
  return {
    summary: m.summary ?? null,
    template: m.summary_template ?? null,
    todos: (detail?.todos ?? []).map((t) => ({ title: t.title, owner: t.owner ?? null })),
  };
}

const sameSummary = (a, b) => a.summary === b.summary && JSON.stringify(a.todos) === JSON.stringify(b.todos);

// `meetingId` names the meeting; the block loads it and follows its "meeting://meeting" events.
export function meetingSummaryBlock(meetingId) {
  const status = statusLine();
  const text = el('div', { class: 'summary-text' });
  const items = el('ul', { class: 'summary-items' });
  const detailLine = el('p', { class: 'summary-detail' });
  const template = el(
    'select',
    { class: 'summary-template', 'aria-label': 'Summary template' },
    ...SUMMARY_TEMPLATES.map(([id, label]) => el('option', { value: id }, label)),
  );
  const write = button('Write a new summary', () => writeNew(), { class: 'summary-write' });
  const putBack = button('Put back the previous summary', () => restore(), { class: 'summary-restore', hidden: true });
  let shown = null;
  let previous = null;

  function render(detail) {
    const next = summaryOf(detail);
    // A new summary replacing the one on screen can be undone until the block goes away.
    if (shown && shown.summary !== null && !sameSummary(shown, next)) previous = shown;
    // A summary written since (Transcribe again, another device) answers an earlier failure here.
    if (shown && !sameSummary(shown, next)) status.clear();
    shown = next;
    if (next.summary === null || next.summary.trim() === '') text.textContent = 'No summary yet.';
    else text.replaceChildren(...markdownNodes(next.summary));
    text.classList.toggle('empty', next.summary === null);
    // The task first, who owns it beside it.
    items.replaceChildren(
      ...next.todos.map((t) =>
        el('li', { class: 'summary-item' }, el('span', { class: 'todo-task' }, t.title), t.owner ? el('span', { class: 'todo-owner' }, t.owner) : null),
      ),
    );
    template.value = next.template ?? 'notes';
    detailLine.textContent = detail?.meeting?.detail ?? '';
    putBack.hidden = previous === null;
  }

  async function load() {
    try {
      render(await invoke('get_meeting', { id: meetingId }));
    } catch (err) {
      status.fail(err);
    }
  }

  async function writeNew() {
    write.disabled = true;
    status.clear();
    try {
      await invoke('summarize_meeting', { id: meetingId, template: template.value });
      await load();
    } catch (err) {
      status.fail(err);
    } finally {
      write.disabled = false;
    }
  }

  async function restore() {
    if (!previous) return;
    const back = previous;
    putBack.disabled = true;
    try {
      await invoke('restore_meeting_summary', { id: meetingId, summary: back.summary, template: back.template, todos: back.todos });
      previous = null;
      shown = null;
      await load();
    } catch (err) {
      status.fail(err);
    } finally {
      putBack.disabled = false;
    }
  }

  const stop = listen('meeting://meeting', ({ payload }) => {
    if (payload?.id === meetingId) load();
  });
  const node = el(
    'section',
    { class: 'meeting-summary', 'data-id': meetingId },
    el('div', { class: 'toolbar' }, template, write, putBack),
    status.node,
    detailLine,
    text,
    items,
  );
  load();
  return { node, refresh: load, dispose: () => stop() };
}
