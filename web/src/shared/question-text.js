// The texts of a recording meeting's question ("meeting://prompt"): what it says and the answers it
// offers. Kept free of the page so its cases read as a table.

const ANSWER_LABELS = {
  keep: 'Keep going',
  extend: '30 more minutes',
  stop: 'Stop notes',
  dismiss: 'Dismiss',
};

function languageName(code) {
  try {
    return new Intl.DisplayNames(['en'], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// The question's text and its answers (each {choice, label}); null for no question or an unknown kind.
export function questionView(prompt, now = Date.now()) {
  if (!prompt || typeof prompt !== 'object') return null;
  const left = (deadline) => Math.max(0, Math.ceil((Number(deadline) - now) / 1000));
  const answers = (...choices) => choices.map((choice) => ({ choice, label: ANSWER_LABELS[choice] }));
  switch (prompt.kind) {
    case 'ending_soon':
      return {
        text: `The notes stop in ${plural(prompt.minutes_left, 'minute', 'minutes')}: the meeting reaches its longest length.`,
        answers: answers('extend', 'stop', 'dismiss'),
      };
    case 'still_going':
      return {
        text: `It has been quiet for a while. Is the meeting still going? The notes stop in ${plural(left(prompt.deadline_ms), 'second', 'seconds')} without an answer.`,
        answers: answers('keep', 'stop'),
      };
    case 'still_taking_notes':
      return {
        text: `Still taking notes? ${plural(prompt.hours, 'hour', 'hours')} so far.`,
        answers: answers('keep', 'stop', 'dismiss'),
      };
    case 'language':
      return {
        text: `This meeting sounds like ${languageName(prompt.language)}. Its lines may come out better with that language chosen in the speech settings.`,
        answers: answers('dismiss'),
      };
    default:
      return null;
  }
}
