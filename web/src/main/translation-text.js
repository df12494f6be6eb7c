// The texts of live translation: the languages it translates into and what its state line says.
// Kept free of the page so its cases read as a table.

// The languages the back end translates into, in its order.
export const TRANSLATION_TARGETS = [
  ['ar', 'Arabic'], ['bn', 'Bengali'], ['cs', 'Czech'], ['da', 'Danish'], ['de', 'German'], ['en', 'English'],
  ['es', 'Spanish'], ['fr', 'French'], ['hi', 'Hindi'], ['it', 'Italian'], ['ja', 'Japanese'], ['ko', 'Korean'],
  ['mr', 'Marathi'], ['nl', 'Dutch'], ['pl', 'Polish'], ['pt', 'Portuguese'], ['ru', 'Russian'], ['sv', 'Swedish'],
  ['tr', 'Turkish'], ['uk', 'Ukrainian'], ['ur', 'Urdu'], ['zh-Hans', 'Chinese (Simplified)'], ['zh-Hant', 'Chinese (Traditional)'],
];

const REASONS = {
  no_model: 'No assistant model can translate: choose one in the Notetaker settings.',
  offline: 'The assistant model cannot be reached.',
  deadline: 'The assistant model answers too slowly to translate live.',
  failed: 'The assistant model failed to translate.',
};

// What the state line says for a "meeting://translation-state" payload.
export function translationStateText(state) {
  if (!state || state.phase === 'idle') return '';
  const model = state.engine?.model ? ` with ${state.engine.model}` : '';
  switch (state.phase) {
    case 'switching':
      return `Translating${model}…`;
    case 'active':
      return `Translated${model}.`;
    case 'unavailable':
      return `Translation stopped. ${REASONS[state.reason] ?? ''}`.trim();
    default:
      return '';
  }
}
