// Ask: the chat threads about meetings, newest first, and one open thread; a new question starts
// the thread about all meetings, which may keep to a time window.
import { button, el, invoke, statusLine } from '../shared/index.js';
import { chatView } from './chat-view.js';

export function askScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'entries chat-threads' });
  const empty = el('p', { class: 'empty no-threads' }, 'No questions yet.');
  const open = el('div', { class: 'chat-open' });
  const heading = el('h2', { class: 'chat-heading' });
  let current = null;
  let disposed = false;

  async function refresh() {
    try {
      const threads = await invoke('chat_threads');
      if (disposed) return;
      empty.hidden = threads.length !== 0;
      list.replaceChildren(
        ...threads.map((t) =>
          el(
            'li',
            { class: 'entry chat-thread', 'data-meeting': t.meeting_id ?? '', 'data-project': t.project_id ?? '' },
            button(t.title || 'Untitled chat', () => openThread({ meetingId: t.meeting_id, projectId: t.project_id }, t.about), {
              class: 'entry-text thread-title',
            }),
            el('div', { class: 'entry-meta thread-about' }, t.about ?? 'All meetings'),
          ),
        ),
      );
    } catch (err) {
      if (!disposed) status.fail(err);
    }
  }

  function openThread(thread, about) {
    current?.dispose();
    heading.textContent = about ?? 'All meetings';
    current = chatView(thread, { windowed: !thread.meetingId && !thread.projectId, onChange: refresh });
    open.replaceChildren(heading, current.node);
  }

  openThread({}, null);
  refresh();
  return {
    node: el(
      'section',
      { class: 'ask-screen' },
      el('h1', {}, 'Ask'),
      button('All meetings', () => openThread({}, null), { class: 'general-thread' }),
      list,
      empty,
      open,
      status.node,
    ),
    refresh,
    dispose() {
      disposed = true;
      current?.dispose();
    },
  };
}
