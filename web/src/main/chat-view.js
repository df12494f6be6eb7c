// One chat thread about a meeting, a project or all meetings: its stored turns, the answer that
// grows from "meeting://chat-delta" while the model writes, a question box and the thread's clear.
// Every text from the back end enters the page as text, never as markup.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { openMeeting } from '../shared/navigate.js';

// An answer's meeting links, written [title](meeting:<id>), become links that open the meeting; the
// rest of the answer stays text.
const MEETING_LINK = /\[([^\]\n]+)\]\(meeting:([^)\s]+)\)/g;
function answerParts(text) {
  const parts = [];
  let at = 0;
  for (const m of text.matchAll(MEETING_LINK)) {
    if (m.index > at) parts.push(text.slice(at, m.index));
    const id = m[2];
    parts.push(
      el('a', {
        class: 'meeting-link',
        href: '#',
        'data-meeting': id,
        onclick: (e) => {
          e.preventDefault();
          openMeeting(id);
        },
      }, m[1]),
    );
    at = m.index + m[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

function sameThread(payload, thread) {
  return (payload?.meeting_id ?? null) === (thread.meetingId ?? null) && (payload?.project_id ?? null) === (thread.projectId ?? null);
}

function threadArgs(thread) {
  const args = {};
  if (thread.meetingId) args.meetingId = thread.meetingId;
  else if (thread.projectId) args.projectId = thread.projectId;
  return args;
}

export function chatView(thread, { windowed = false, onChange } = {}) {
  const status = statusLine();
  const turns = el('ol', { class: 'chat-turns', 'aria-live': 'polite' });
  const growing = el('li', { class: 'chat-turn assistant growing', hidden: true });
  const question = el('textarea', { class: 'chat-question', rows: '2', 'aria-label': 'Your question', placeholder: 'Ask about your meetings' });
  const since = el('input', { type: 'date', class: 'chat-since', 'aria-label': 'From' });
  const until = el('input', { type: 'date', class: 'chat-until', 'aria-label': 'Until' });
  let disposed = false;
  let asking = 0;

  function turn(m) {
    const user = m.role === 'user';
    const content = typeof m.content === 'string' ? m.content : '';
    return el('li', { class: `chat-turn ${user ? 'user' : 'assistant'}`, 'data-id': String(m.id ?? '') }, ...(user ? [content] : answerParts(content)));
  }

  async function load() {
    try {
      const rows = await invoke('meeting_chat', threadArgs(thread));
      if (disposed) return;
      turns.replaceChildren(...rows.map(turn), growing);
    } catch (err) {
      if (!disposed) status.fail(err);
    }
  }

  function dayStart(value) {
    if (!value) return undefined;
    const [y, m, d] = value.split('-').map(Number);
    return new Date(y, m - 1, d).getTime();
  }

  async function send() {
    const text = question.value.trim();
    if (!text) return;
    status.clear();
    const args = { question: text, ...threadArgs(thread) };
    if (windowed) {
      const from = dayStart(since.value);
      const to = dayStart(until.value);
      if (from !== undefined) args.since = from;
      if (to !== undefined) args.until = to + 86_400_000;
    }
    question.value = '';
    turns.insertBefore(el('li', { class: 'chat-turn user pending' }, text), growing);
    growing.textContent = '';
    growing.hidden = false;
    asking += 1;
    sendButton.disabled = true;
    try {
      await invoke('ask_meetings', args);
    } catch (err) {
      if (!disposed) status.fail(messageOf(err));
    } finally {
      asking -= 1;
      if (!disposed) {
        sendButton.disabled = asking > 0;
        growing.hidden = true;
        await load();
        onChange?.();
      }
    }
  }

  const sendButton = button('Ask', send, { class: 'chat-send' });
  const clear = button(
    'Clear this chat',
    async () => {
      try {
        await invoke('clear_meeting_chat', threadArgs(thread));
        await load();
        onChange?.();
      } catch (err) {
        status.fail(err);
      }
    },
    { class: 'chat-clear' },
  );
  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  });

  // Deltas belong to a question being answered: one that arrives after the answer (events and answers
  // travel apart) would stay under the finished answer as a stray fragment.
  const stop = listen('meeting://chat-delta', ({ payload }) => {
    if (asking === 0 || !sameThread(payload, thread) || typeof payload.text !== 'string') return;
    growing.hidden = false;
    growing.textContent = payload.text;
  });

  const node = el(
    'section',
    { class: 'chat-view' },
    turns,
    windowed ? el('div', { class: 'chat-window' }, el('label', {}, 'From ', since), el('label', {}, 'Until ', until)) : null,
    el('div', { class: 'chat-compose' }, question, sendButton),
    clear,
    status.node,
  );
  turns.append(growing);
  load();
  return {
    node,
    reload: load,
    dispose() {
      disposed = true;
      stop();
    },
  };
}
