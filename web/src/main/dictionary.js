// Dictionary: the terms dictation must spell right (with the misheard forms that stand for them)
// and the fixed replacements, kept in the settings' "dictionary" section; rows also come in from
// CSV files through the back end's file dialog.
import { button, el, invoke, listen, statusLine } from '../shared/index.js';
import { settingsStore } from './settings-store.js';

function splitVariants(text) {
  return text
    .split(',')
    .map((v) => v.trim())
    .filter((v) => v !== '');
}

// What a CSV import did: the rows it added (a row for an entry already there only updates it) and
// the lines of the file it could not use, so they can be mended.
const MAX_LINES_NAMED = 10;
function importSaid(answer, asReplacements) {
  const added = Number(answer.added ?? 0);
  const [one, many] = asReplacements ? ['replacement', 'replacements'] : ['term', 'terms'];
  const head = added === 0 ? `Added no new ${many}` : `Added ${added} ${added === 1 ? one : many}`;
  const lines = Array.isArray(answer.skipped) ? answer.skipped : [];
  if (lines.length === 0) return head;
  if (lines.length === 1) return `${head}; skipped line ${lines[0]}`;
  const named = lines.slice(0, Math.min(lines.length - 1, MAX_LINES_NAMED));
  const rest = lines.length - named.length;
  return `${head}; skipped lines ${named.join(', ')} and ${rest === 1 ? lines.at(-1) : `${rest} more`}`;
}

export function dictionaryScreen() {
  const status = statusLine();
  const terms = el('ul', { class: 'rows terms' });
  const replacements = el('ul', { class: 'rows replacements' });
  const enabled = el('input', { type: 'checkbox', 'aria-label': 'Use the dictionary' });

  const dictionary = () => settingsStore.get()?.dictionary ?? { terms: [], replacements: [] };

  async function save(change) {
    try {
      await settingsStore.update({ dictionary: change });
      status.clear();
    } catch (err) {
      status.fail(err);
    }
  }

  function paint() {
    const d = dictionary();
    enabled.checked = d.enabled !== false;
    terms.replaceChildren(
      ...(d.terms ?? []).map((t, i) =>
        el(
          'li',
          { class: 'row' },
          el('span', { class: 'term' }, t.term),
          el('span', { class: 'variants' }, (t.variants ?? []).join(', ')),
          button('Remove', () => save({ terms: d.terms.filter((_, j) => j !== i) }), { class: 'danger', 'aria-label': `Remove ${t.term}` }),
        ),
      ),
    );
    replacements.replaceChildren(
      ...(d.replacements ?? []).map((r, i) =>
        el(
          'li',
          { class: 'row' },
          el('span', { class: 'from' }, r.from),
          el('span', { class: 'arrow', 'aria-hidden': 'true' }, '→'),
          el('span', { class: 'to' }, r.to),
          button('Remove', () => save({ replacements: d.replacements.filter((_, j) => j !== i) }), { class: 'danger', 'aria-label': `Remove ${r.from}` }),
        ),
      ),
    );
    if ((d.terms ?? []).length === 0) terms.append(el('li', { class: 'empty' }, 'No terms yet.'));
    if ((d.replacements ?? []).length === 0) replacements.append(el('li', { class: 'empty' }, 'No replacements yet.'));
  }

  enabled.addEventListener('change', () => save({ enabled: enabled.checked }));

  const termInput = el('input', { placeholder: 'Term, as it should be written', 'aria-label': 'New term', class: 'wide' });
  const variantInput = el('input', { placeholder: 'Heard as (comma separated)', 'aria-label': 'Heard as', class: 'wide' });
  const termForm = el(
    'form',
    {
      class: 'add-row',
      onsubmit: (e) => {
        e.preventDefault();
        const term = termInput.value.trim();
        if (term === '') return status.fail('Type the term first');
        save({ terms: [...(dictionary().terms ?? []), { term, variants: splitVariants(variantInput.value) }] }).then(() => {
          termInput.value = '';
          variantInput.value = '';
        });
      },
    },
    termInput,
    variantInput,
    el('button', { type: 'submit' }, 'Add term'),
  );

  const fromInput = el('input', { placeholder: 'When I say', 'aria-label': 'Replace', class: 'wide' });
  const toInput = el('input', { placeholder: 'Write', 'aria-label': 'With', class: 'wide' });
  const replacementForm = el(
    'form',
    {
      class: 'add-row',
      onsubmit: (e) => {
        e.preventDefault();
        const from = fromInput.value.trim();
        if (from === '') return status.fail('Type what to replace first');
        save({ replacements: [...(dictionary().replacements ?? []), { from, to: toInput.value }] }).then(() => {
          fromInput.value = '';
          toInput.value = '';
        });
      },
    },
    fromInput,
    toInput,
    el('button', { type: 'submit' }, 'Add replacement'),
  );

  async function importCsv(asReplacements) {
    try {
      const answer = await invoke('choose_and_import_dictionary_csv', { replacements: asReplacements });
      if (answer === null || answer === undefined) return status.clear();
      if (answer.settings) await settingsStore.load();
      status.ok(importSaid(answer, asReplacements));
    } catch (err) {
      status.fail(err);
    }
  }

  // Corrections learned from the user's own edits, offered until accepted or dismissed.
  const suggestions = el('ul', { class: 'rows suggestions' });
  let suggestionReads = 0;
  async function loadSuggestions() {
    const mine = ++suggestionReads;
    try {
      const list = await invoke('dictionary_suggestions');
      if (mine !== suggestionReads) return;
      const rows = Array.isArray(list) ? list : [];
      suggestions.replaceChildren(
        ...rows.map((g) =>
          el(
            'li',
            { class: 'row suggestion', 'data-from': g.from },
            el('span', { class: 'from' }, g.from),
            el('span', { class: 'arrow', 'aria-hidden': 'true' }, '→'),
            el('span', { class: 'to' }, g.to),
            el('span', { class: 'entry-meta' }, `corrected ${g.seen} ${g.seen === 1 ? 'time' : 'times'}`),
            button('Add as replacement', () => decide('accept_dictionary_suggestion', { from: g.from, to: g.to, asTerm: false }), { 'aria-label': `Replace ${g.from} with ${g.to}` }),
            button('Add as term', () => decide('accept_dictionary_suggestion', { from: g.from, to: g.to, asTerm: true }), { 'aria-label': `Add ${g.to} as a term` }),
            button('Dismiss', () => decide('dismiss_dictionary_suggestion', { from: g.from, to: g.to }), { 'aria-label': `Dismiss ${g.from}` }),
          ),
        ),
      );
      if (rows.length === 0) suggestions.append(el('li', { class: 'empty' }, 'No suggestions: corrections you make to dictated text show up here.'));
    } catch (err) {
      if (mine === suggestionReads) status.fail(err);
    }
  }
  async function decide(command, args) {
    try {
      if (command === 'accept_dictionary_suggestion') await settingsStore.run(command, args);
      else await invoke(command, args);
      status.clear();
    } catch (err) {
      status.fail(err);
    }
    await loadSuggestions();
  }
  const offSuggestions = listen('dictionary://suggestions', () => loadSuggestions());
  loadSuggestions();

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : paint()));
  if (settingsStore.get()) paint();

  const node = el(
    'section',
    { class: 'screen dictionary' },
    el('label', { class: 'switch' }, enabled, 'Use the dictionary'),
    status.node,
    el('h2', {}, 'Terms'),
    termForm,
    terms,
    el('h2', {}, 'Replacements'),
    replacementForm,
    replacements,
    el('h2', {}, 'Suggestions'),
    suggestions,
    el(
      'div',
      { class: 'toolbar' },
      button('Import terms from CSV…', () => importCsv(false)),
      button('Import replacements from CSV…', () => importCsv(true)),
    ),
  );
  return {
    node,
    dispose: () => {
      unsubscribe();
      offSuggestions();
    },
  };
}
