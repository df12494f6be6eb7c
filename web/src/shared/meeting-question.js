// The question a recording meeting puts to the user ("meeting://prompt"), as the bar and the live
// view show it: its text, the answers it offers, and the card that sends the chosen answer.
import { invoke, listen } from './bridge.js';
import { el, messageOf } from './page.js';
import { questionView } from './question-text.js';

export { questionView };

// The question card: shows the pending question (read with `meeting_prompt` when it is made, then
// followed on "meeting://prompt"), sends the answer, and hides once it is answered or withdrawn.
// `accept(prompt)` tells whether this card shows a question (the live view: its meeting's only).
export function questionCard({ accept = () => true, onChange = () => {} } = {}) {
  let prompt = null;
  let ticker = null;
  const text = el('p', { class: 'question-text' });
  const answers = el('div', { class: 'question-answers' });
  const error = el('p', { class: 'question-error', role: 'alert' });
  const node = el('div', { class: 'meeting-question', role: 'group', 'aria-label': 'Question', hidden: true }, text, answers, error);

  function paint() {
    const view = prompt ? questionView(prompt) : null;
    node.hidden = view === null;
    node.dataset.kind = prompt?.kind ?? '';
    text.textContent = view?.text ?? '';
    if (!view) answers.replaceChildren();
    onChange(view !== null);
  }
  function set(next) {
    prompt = next && accept(next) && questionView(next) ? next : null;
    clearInterval(ticker);
    ticker = prompt?.deadline_ms !== undefined ? setInterval(() => (text.textContent = questionView(prompt)?.text ?? ''), 1000) : null;
    error.textContent = '';
    const view = prompt ? questionView(prompt) : null;
    answers.replaceChildren(
      ...(view?.answers ?? []).map((a) =>
        el('button', { type: 'button', class: `answer answer-${a.choice}`, 'data-choice': a.choice, onclick: () => answer(a.choice) }, a.label),
      ),
    );
    paint();
  }
  async function answer(choice) {
    const asked = prompt;
    if (!asked) return;
    try {
      await invoke('answer_meeting_prompt', { id: asked.id, choice });
      if (prompt === asked) set(null);
    } catch (err) {
      // The question went meanwhile (answered elsewhere, or its time ran out): say so and let it go.
      if (prompt === asked) set(null);
      error.textContent = messageOf(err);
      node.hidden = false;
    }
  }

  const stop = listen('meeting://prompt', ({ payload }) => set(payload ?? null));
  invoke('meeting_prompt')
    .then((p) => {
      if (prompt === null && p) set(p);
    })
    .catch(() => {});
  return {
    node,
    get prompt() {
      return prompt;
    },
    dispose() {
      clearInterval(ticker);
      stop();
    },
  };
}
