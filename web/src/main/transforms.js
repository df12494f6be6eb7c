// Transforms: the rewrites a dictation or a selection can go through, as the back end lists them,
// each model transform with the reason it cannot run now, and a try-out that runs one on a text.
import { button, debounce, el, invoke, statusLine } from '../shared/index.js';
import { keyLabel } from '../shared/keys.js';
import { settingsStore } from './settings-store.js';

// The rule steps a "rules" transform is made of: each op with the fields it takes.
const STEP_OPS = [
  ['replace', 'Replace'],
  ['case', 'Change case'],
  ['wrap', 'Wrap'],
  ['lines', 'Lines'],
  ['trim', 'Trim'],
];
const CASE_MODES = [['upper', 'UPPER CASE'], ['lower', 'lower case'], ['title', 'Title Case'], ['sentence', 'Sentence case']];
const LINES_MODES = [['bullets', 'Bullet points'], ['numbered', 'Numbered lines'], ['join', 'Join into one line'], ['split_on', 'Split on…']];

function freshStep(op) {
  switch (op) {
    case 'replace': return { op, find: '', with: '', regex: false, case_insensitive: false };
    case 'case': return { op, mode: 'sentence' };
    case 'wrap': return { op, prefix: '', suffix: '' };
    case 'lines': return { op, mode: 'bullets' };
    default: return { op: 'trim' };
  }
}

const options = (pairs, value) => {
  const select = el('select', {}, pairs.map(([v, t]) => el('option', { value: v }, t)));
  select.value = value;
  return select;
};

// A new transform, or one of the user's own to change: its name, and either the prompt of a model
// transform or the rule steps, with what the steps make of a sample text as they are edited.
function transformEditor({ onSaved }) {
  const status = statusLine();
  const name = el('input', { type: 'text', placeholder: 'Name, such as Shout', 'aria-label': 'Transform name', class: 'transform-name' });
  const description = el('input', { type: 'text', placeholder: 'What it does (optional)', 'aria-label': 'Transform description', class: 'transform-description' });
  const kind = options([['ai', 'A language model rewrites the text'], ['rules', 'Rules change the text']], 'rules');
  kind.setAttribute('aria-label', 'Transform kind');
  const prompt = el('textarea', { rows: 3, placeholder: 'Instructions for the model', 'aria-label': 'Transform prompt', class: 'transform-prompt' });
  const stepsList = el('ol', { class: 'transform-steps' });
  const addOp = options(STEP_OPS, 'replace');
  addOp.setAttribute('aria-label', 'Step to add');
  const sample = el('textarea', { rows: 2, placeholder: 'Sample text to preview the rules on', 'aria-label': 'Preview text', class: 'transform-sample' });
  const preview = el('output', { class: 'result transform-preview', 'aria-label': 'Preview' });
  const previewStatus = statusLine();
  let steps = [];
  let editing = null; // the transform being changed, or null for a new one
  let previews = 0;

  const runPreview = debounce(async () => {
    const mine = ++previews;
    if (kind.value !== 'rules' || steps.length === 0) {
      preview.textContent = '';
      return previewStatus.clear();
    }
    try {
      const text = await invoke('preview_rules', { steps, text: sample.value });
      if (mine !== previews) return;
      preview.textContent = typeof text === 'string' ? text : '';
      previewStatus.clear();
    } catch (err) {
      if (mine !== previews) return;
      preview.textContent = '';
      previewStatus.fail(err);
    }
  }, 150);

  function field(step, key, label, type = 'text') {
    const input = el('input', { type, 'aria-label': label, placeholder: type === 'text' ? label : undefined });
    if (type === 'checkbox') input.checked = step[key] === true;
    else input.value = step[key] ?? '';
    input.addEventListener(type === 'checkbox' ? 'change' : 'input', () => {
      step[key] = type === 'checkbox' ? input.checked : input.value;
      runPreview();
    });
    return type === 'checkbox' ? el('label', { class: 'step-flag' }, input, label) : input;
  }

  function stepRow(step, i) {
    const parts = [];
    if (step.op === 'replace') {
      parts.push(field(step, 'find', `Step ${i + 1}: find`), field(step, 'with', `Step ${i + 1}: replace with`), field(step, 'regex', 'Pattern', 'checkbox'), field(step, 'case_insensitive', 'Ignore case', 'checkbox'));
    } else if (step.op === 'case') {
      const mode = options(CASE_MODES, step.mode);
      mode.setAttribute('aria-label', `Step ${i + 1}: case`);
      mode.addEventListener('change', () => {
        step.mode = mode.value;
        runPreview();
      });
      parts.push(mode);
    } else if (step.op === 'wrap') {
      parts.push(field(step, 'prefix', `Step ${i + 1}: before`), field(step, 'suffix', `Step ${i + 1}: after`));
    } else if (step.op === 'lines') {
      const splitting = typeof step.mode === 'object';
      const mode = options(LINES_MODES, splitting ? 'split_on' : step.mode);
      mode.setAttribute('aria-label', `Step ${i + 1}: lines`);
      const on = el('input', { type: 'text', 'aria-label': `Step ${i + 1}: split on`, placeholder: 'Split on', value: splitting ? step.mode.split_on : '', hidden: !splitting });
      mode.addEventListener('change', () => {
        step.mode = mode.value === 'split_on' ? { split_on: on.value } : mode.value;
        on.hidden = mode.value !== 'split_on';
        runPreview();
      });
      on.addEventListener('input', () => {
        step.mode = { split_on: on.value };
        runPreview();
      });
      parts.push(mode, on);
    }
    const label = STEP_OPS.find(([op]) => op === step.op)?.[1] ?? step.op;
    return el(
      'li',
      { class: 'row transform-step', 'data-op': step.op },
      el('span', { class: 'step-op' }, label),
      ...parts,
      button('Remove', () => {
        steps.splice(i, 1);
        paintSteps();
      }, { class: 'danger', 'aria-label': `Remove step ${i + 1}` }),
    );
  }

  function paintSteps() {
    const rules = kind.value === 'rules';
    stepsPart.hidden = !rules;
    prompt.hidden = rules;
    stepsList.replaceChildren(...steps.map(stepRow));
    runPreview();
  }

  function load(t) {
    editing = t;
    name.value = t?.name ?? '';
    description.value = t?.description ?? '';
    kind.value = t?.kind ?? 'rules';
    prompt.value = t?.system ?? '';
    steps = structuredClone(t?.steps ?? []);
    title.textContent = t ? `Change ${t.name}` : 'New transform';
    cancel.hidden = !t;
    status.clear();
    paintSteps();
  }

  function slug(text) {
    const base = text.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '') || 'transform';
    return `${base}_${Date.now().toString(36)}`;
  }

  async function save(e) {
    e.preventDefault();
    if (name.value.trim() === '') return status.fail('Give the transform a name first');
    const transform = {
      ...(editing ?? {}),
      id: editing?.id ?? slug(name.value),
      name: name.value.trim(),
      description: description.value.trim(),
      system: prompt.value,
      kind: kind.value,
      steps: kind.value === 'rules' ? steps : editing?.steps ?? [],
      hotkey: editing?.hotkey ?? null,
      model: editing?.model ?? 'auto',
    };
    try {
      await settingsStore.run('save_transform', { transform });
      load(null);
      status.ok(`${transform.name} is saved`);
      onSaved();
    } catch (err) {
      status.fail(err);
    }
  }

  addOp.addEventListener('keydown', (e) => e.key === 'Enter' && e.preventDefault());
  kind.addEventListener('change', paintSteps);
  sample.addEventListener('input', () => runPreview());
  const title = el('h3', {}, 'New transform');
  const cancel = button('Cancel', () => load(null), { hidden: true, class: 'transform-cancel' });
  const stepsPart = el(
    'div',
    { class: 'transform-rules' },
    stepsList,
    el('div', { class: 'add-row' }, addOp, button('Add step', () => {
      steps.push(freshStep(addOp.value));
      paintSteps();
    }, { class: 'transform-add-step' })),
    sample,
    preview,
    previewStatus.node,
  );
  const node = el(
    'form',
    { class: 'transform-editor settings-section', onsubmit: save },
    title,
    el('div', { class: 'add-row' }, name, description, kind),
    prompt,
    stepsPart,
    el('div', { class: 'toolbar' }, el('button', { type: 'submit', class: 'transform-save primary' }, 'Save transform'), cancel),
    status.node,
  );
  paintSteps();
  return { node, edit: load };
}

// The reasons come from a check that asks the model servers; the list shows without them first.
async function markReadiness(list) {
  let reasons;
  try {
    reasons = await invoke('transform_readiness');
  } catch {
    return;
  }
  if (!reasons || typeof reasons !== 'object') return;
  for (const item of list.querySelectorAll('li[data-id]')) {
    const reason = reasons[item.dataset.id];
    item.querySelector('.reason')?.remove();
    if (typeof reason === 'string') item.querySelector('.name').after(el('span', { class: 'reason entry-meta' }, reason));
  }
}

function tryOut() {
  const status = statusLine();
  const choice = el('select', { 'aria-label': 'Transform to try' });
  const input = el('textarea', { rows: 3, placeholder: 'Text to transform', 'aria-label': 'Text to transform' });
  const output = el('output', { class: 'result', 'aria-label': 'Transformed text' });
  const run = button('Try', async () => {
    run.disabled = true;
    output.textContent = '';
    status.clear();
    try {
      const text = await invoke('apply_transform', { transformId: choice.value, text: input.value });
      output.textContent = typeof text === 'string' ? text : '';
    } catch (err) {
      status.fail(err);
    } finally {
      run.disabled = false;
    }
  });
  const node = el('div', { class: 'tryout settings-section' }, el('h3', {}, 'Try a transform'), choice, input, el('div', { class: 'toolbar' }, run), output, status.node);
  return {
    node,
    offer(rows) {
      const kept = choice.value;
      choice.replaceChildren(...rows.map((t) => el('option', { value: t.id }, t.name ?? t.id)));
      if (rows.some((t) => t.id === kept)) choice.value = kept;
      run.disabled = rows.length === 0;
    },
  };
}

export function transformsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'rows transforms' });
  const trial = tryOut();
  const editor = transformEditor({ onSaved: () => load() });
  const auto = el('select', { 'aria-label': 'Transform on every dictation', class: 'auto-apply' });

  // Only the newest read of the list paints, and none answered while a choice made here is on its
  // way: its boxes would show the settings from before that choice (one just ticked unticked again).
  // The choice reads the list again once it has answered.
  let reads = 0;
  let changing = 0;

  async function setting(command, args) {
    changing += 1;
    try {
      await settingsStore.run(command, args);
      status.clear();
    } catch (err) {
      status.fail(err);
    }
    changing -= 1;
    load();
  }
  auto.addEventListener('change', () => setting('set_auto_apply', { transformId: auto.value || null }));

  async function load() {
    const mine = ++reads;
    const current = () => mine === reads && changing === 0;
    try {
      const items = await invoke('list_transforms');
      if (!current()) return;
      status.clear();
      const rows = Array.isArray(items) ? items : [];
      const section = settingsStore.get()?.transforms ?? {};
      const also = new Set(section.also_apply ?? []);
      auto.replaceChildren(el('option', { value: '' }, 'None'), ...rows.map((t) => el('option', { value: t.id }, t.name ?? t.id)));
      auto.value = section.auto_apply ?? '';
      list.replaceChildren(
        ...rows.map((t) =>
          el(
            'li',
            { class: 'row', 'data-id': String(t.id ?? '') },
            el('span', { class: 'name' }, t.name ?? t.id ?? ''),
            t.hotkey ? el('kbd', {}, keyLabel(t.hotkey)) : null,
            el(
              'label',
              { class: 'also-apply' },
              el('input', {
                type: 'checkbox',
                checked: also.has(t.id),
                'aria-label': `Also run ${t.name ?? t.id} on every dictation`,
                onchange: (e) => setting('set_also_apply', { transformId: t.id, enabled: e.target.checked }),
              }),
              'Also on every dictation',
            ),
            t.builtin ? null : button('Change', () => editor.edit(t), { 'aria-label': `Change ${t.name ?? t.id}` }),
            button('Remove', async () => {
              try {
                await invoke('delete_transform', { id: t.id });
                load();
              } catch (err) {
                status.fail(err);
              }
            }, { class: 'danger', 'aria-label': `Remove ${t.name ?? t.id}` }),
          ),
        ),
      );
      if (rows.length === 0) list.append(el('li', { class: 'empty' }, 'No transforms.'));
      trial.offer(rows);
      markReadiness(list);
    } catch (err) {
      if (!current()) return;
      list.replaceChildren();
      trial.offer([]);
      status.fail(err);
    }
  }

  const reset = button('Restore the built-in transforms', async () => {
    try {
      await invoke('reset_transforms');
      load();
    } catch (err) {
      status.fail(err);
    }
  });

  load();
  return {
    node: el(
      'section',
      { class: 'screen transforms-screen' },
      status.node,
      el('div', { class: 'field choice' }, el('label', {}, 'Runs on every dictation'), auto),
      list,
      el('div', { class: 'toolbar' }, reset),
      editor.node,
      trial.node,
    ),
    refresh: load,
  };
}
