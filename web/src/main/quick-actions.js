// The two quick actions of a live meeting: catch up on what was said, or three questions to ask
// now. The answer grows from "meeting://chat-delta" of the meeting's thread and is shown as text.
import { button, el, invoke, listen, messageOf } from '../shared/index.js';

const ACTIONS = [
  ['missed', 'What did I miss?', 'Nothing new has been said since your last catch-up.'],
  ['questions', 'Questions to ask', ''],
];

export function quickActions(currentMeeting) {
  const answer = el('p', { class: 'quick-answer', 'aria-live': 'polite' });
  // The meeting's thread is also the one its page asks in: only a quick action's own answer grows here.
  let asking = 0;
  const buttons = ACTIONS.map(([action, label, nothingNew]) =>
    button(
      label,
      async () => {
        const meetingId = currentMeeting();
        if (!meetingId) return;
        for (const b of buttons) b.disabled = true;
        answer.className = 'quick-answer';
        answer.textContent = '';
        asking += 1;
        try {
          const stored = await invoke('meeting_quick_action', { meetingId, action, label, nothingNew });
          answer.textContent = stored.content;
        } catch (err) {
          answer.className = 'quick-answer error';
          answer.textContent = messageOf(err);
        } finally {
          asking -= 1;
          for (const b of buttons) b.disabled = false;
        }
      },
      { class: `quick-action quick-${action}` },
    ),
  );
  const stop = listen('meeting://chat-delta', ({ payload }) => {
    if (asking === 0 || !payload || payload.meeting_id !== currentMeeting() || typeof payload.text !== 'string') return;
    answer.textContent = payload.text;
  });
  return { node: el('div', { class: 'quick-actions' }, ...buttons, answer), dispose: stop };
}
