// The language models behind clean-up and meeting notes (Settings → AI), the keys of the cloud
// services (Settings → Cloud providers), the speech engine with its cloud keys (Settings → Speech)
// and the notetaker's speaker models. Each is a custom part of a settings group: { node, dispose }.
// Keys are typed into password fields and go straight to the back end, which keeps them in the
// Secret Service; the page only ever shows the masked form the back end answers.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { callOnce, pendingCall } from './long-calls.js';
import { downloadModel, formatBytes, modelState, pendingDownload, runsHere, settleDownload } from './models.js';
import { settingsStore } from './settings-store.js';

// The providers that take an API key of the user's own, by their ids in the provider list.
const KEY_PROVIDERS = new Set(['openrouter', 'openai', 'anthropic', 'groq', 'gemini']);

const STAND_IN = {
  not_downloaded: 'the chosen model is not downloaded',
  no_key: 'the chosen provider has no API key',
  not_on_this_mac: 'the chosen model does not run on this computer',
};

function kindOf(p) {
  if (p.via_subscription) return `Your ${p.display_name} subscription, through ${p.tool}`;
  if (p.remote) return 'Hosted by Vorbellix';
  if (p.local) return 'On this computer';
  return 'Cloud service, your API key';
}

// The panels of the page that show whether a provider has a key (clean-up providers, cloud
// providers, the speech engine): a key stored or removed in one of them draws the others again.
const keyWatchers = new Set();
function watchKeys(load) {
  keyWatchers.add(load);
  return () => keyWatchers.delete(load);
}
function keysChanged(own) {
  for (const load of [...keyWatchers]) if (load !== own) load();
}

function testedText(answer) {
  return typeof answer === 'number' ? `It answered in ${answer} ms.` : 'It answered.';
}

// Listeners and a generation counter shared by a part's loads: an answer asked for before the
// newest load started is dropped.
function loads() {
  let generation = 0;
  const offs = [];
  return {
    next: () => ++generation,
    current: (mine) => mine === generation,
    on(event, fn) {
      offs.push(listen(event, fn));
    },
    dispose() {
      generation += 1;
      for (const off of offs) off();
    },
  };
}

// ---- Settings → AI ------------------------------------------------------------------------------

export function aiPanel() {
  const status = statusLine();
  const inUse = el('p', { class: 'ai-in-use' });
  const list = el('ul', { class: 'rows ai-providers' });
  const detail = el('div', { class: 'ai-detail' });
  const notes = el('select', { id: 'ai-notes-provider', 'aria-label': 'Meeting notes use' });
  const notesStatus = statusLine();
  const own = loads();
  let providers = [];
  let modelsFor = null;
  let models = [];
  let modelsNote = '';
  let ollama = null;
  let pull = null; // {model, status, completed, total}
  let localCatalog = [];
  const localProgress = new Map();

  const polish = () => settingsStore.get()?.polish ?? {};

  async function choose(args, done) {
    try {
      await settingsStore.run('set_polish', args);
      status.ok(done);
    } catch (err) {
      status.fail(err);
    }
    await refresh();
  }

  async function test(p) {
    status.ok(`Testing ${p.display_name}…`);
    try {
      status.ok(`${p.display_name}: ${testedText(await invoke('test_ai_provider', { providerId: p.id }))}`);
    } catch (err) {
      status.fail(err);
    }
  }

  function providerRow(p) {
    const current = polish().provider === p.id;
    return el(
      'li',
      { class: `row ai-provider${current ? ' current' : ''}${p.unavailable ? ' blocked' : ''}`, 'data-provider': p.id },
      el('span', { class: 'provider-name' }, p.display_name),
      el('span', { class: 'provider-kind' }, kindOf(p)),
      el('span', { class: 'provider-state' }, current ? 'In use' : p.unavailable ?? 'Ready'),
      current ? null : button('Use', () => choose({ provider: p.id }, `Clean-up now uses ${p.display_name}`), { 'aria-label': `Use ${p.display_name}`, class: 'provider-use' }),
      KEY_PROVIDERS.has(p.id) && p.has_key ? button('Test', () => test(p), { 'aria-label': `Test ${p.display_name}` }) : null,
    );
  }

  function paintInUse(answer) {
    const p = polish();
    const row = providers.find((r) => r.id === p.provider);
    const name = row?.display_name ?? p.provider;
    const parts = [p.enabled === false ? 'Clean-up by a language model is off.' : `Clean-up uses ${name}, model ${p.model || 'not chosen'}.`];
    if (answer?.stand_in) parts.push(`${answer.stand_in.model} stands in: ${STAND_IN[answer.stand_in.reason] ?? answer.stand_in.reason}.`);
    if (answer?.blocked && row?.unavailable) parts.push(row.unavailable);
    if (answer?.remote_fallback && !answer.signed_in) parts.push(`Signed out: ${answer.remote_fallback} on this computer takes over.`);
    inUse.textContent = parts.join(' ');
    inUse.classList.toggle('error', Boolean(answer?.blocked));
  }

  // The chosen provider's models: its own list, the local catalog, or Ollama's server.
  function paintDetail() {
    const p = polish();
    const id = p.provider;
    if (id === 'local.llama') return detail.replaceChildren(localModels());
    if (id === 'ollama') return detail.replaceChildren(ollamaPart());
    detail.replaceChildren(modelPicker(id));
  }

  function modelPicker(id) {
    const p = polish();
    const select = el('select', { id: 'ai-model', 'aria-label': 'Model' });
    const ids = models.map((m) => m.id);
    select.replaceChildren(...models.map((m) => el('option', { value: m.id }, m.display_name && m.display_name !== m.id ? `${m.display_name} (${m.id})` : m.id)));
    if (p.model && !ids.includes(p.model)) select.append(el('option', { value: p.model }, `${p.model} (not in the list)`));
    select.value = p.model ?? '';
    select.addEventListener('change', () => choose({ model: select.value }, `Clean-up now uses ${select.value}`));
    const again = button('Refresh the list', () => loadModels(id, true), { class: 'ai-refresh-models' });
    const pair = `${id}/${p.model}`;
    const favourite = (p.favourite_models ?? []).includes(pair);
    const star = p.model
      ? button(favourite ? '★ Favourite' : '☆ Mark as favourite', async () => {
          try {
            await settingsStore.run('toggle_favourite_model', { provider: id, model: p.model });
            status.clear();
          } catch (err) {
            status.fail(err);
          }
          paintDetail();
        }, { class: 'ai-favourite', 'aria-pressed': favourite ? 'true' : 'false' })
      : null;
    return el(
      'div',
      { class: 'field choice' },
      el('label', { for: 'ai-model' }, 'Model'),
      el('span', { class: 'control' }, select, again, star),
      modelsNote ? el('p', { class: 'hint ai-models-note' }, modelsNote) : null,
    );
  }

  function localModels() {
    const rows = localCatalog.map((m) => {
      const p = localProgress.get(m.id);
      const here = runsHere(m);
      const current = polish().provider === 'local.llama' && polish().model === m.id;
      return el(
        'li',
        { class: `row model local-model${current ? ' current' : ''}`, 'data-model': m.id },
        el('span', { class: 'model-name' }, m.name),
        el('span', { class: 'model-size' }, formatBytes(m.size_bytes)),
        el('span', { class: 'model-best' }, m.best_for),
        el('span', { class: 'model-state' }, current && m.downloaded ? 'In use' : modelState({ ...m, active: current })),
        p ? el('progress', { max: String(p.total), value: String(p.downloaded), 'aria-label': `Downloading ${m.name}` }) : null,
        p ? button('Cancel', () => invoke('cancel_download').catch((err) => status.fail(err)), { 'aria-label': `Cancel ${m.name}` }) : null,
        here && !m.downloaded && !p ? button('Download', () => downloadLocal(m), { 'aria-label': `Download ${m.name}` }) : null,
        here && !current ? button('Use', () => choose({ provider: 'local.llama', model: m.id }, `Clean-up now uses ${m.name}`), { 'aria-label': `Use ${m.name}` }) : null,
      );
    });
    return el('div', { class: 'local-models' }, el('h3', {}, 'Models on this computer'), el('ul', { class: 'rows' }, rows));
  }

  // Local model downloads this section waits on, by model id.
  const followedLocal = new Set();

  async function downloadLocal(m) {
    followedLocal.add(m.id);
    await downloadModel(m, { progress: localProgress, paint: paintDetail, status, refresh });
    followedLocal.delete(m.id);
  }

  // Downloads of local models that an earlier screen of this page started: this section shows their
  // progress and tells how they end.
  function followLocal() {
    for (const m of localCatalog) {
      const call = pendingDownload(m.id);
      if (!call || followedLocal.has(m.id)) continue;
      followedLocal.add(m.id);
      if (!localProgress.has(m.id)) localProgress.set(m.id, { downloaded: 0, total: m.size_bytes });
      settleDownload(m, call, { progress: localProgress, status, refresh }).finally(() => followedLocal.delete(m.id));
    }
  }

  // Kept across redraws: a settings change arriving while the name is typed does not wipe it.
  const pullName = el('input', { type: 'text', placeholder: 'Model name, such as llama3.2', 'aria-label': 'Ollama model to pull', class: 'ollama-pull-name' });

  // Waits for a pull's answer; a section made while one runs follows it (its progress comes in
  // "ollama://progress").
  async function settlePull(call, model) {
    paintDetail();
    try {
      await call;
      pullName.value = '';
      status.ok(`${model} is pulled`);
    } catch (err) {
      status.fail(err);
    }
    pull = null;
    await loadOllama();
  }

  function ollamaPart() {
    const state = !ollama
      ? 'Looking for Ollama…'
      : ollama.running
        ? `Ollama is running with ${ollama.models.length} ${ollama.models.length === 1 ? 'model' : 'models'}.`
        : ollama.installed
          ? 'Ollama is installed but not running.'
          : 'Ollama is not installed on this computer.';
    const current = polish().model;
    const rows = (ollama?.models ?? []).map((name) =>
      el(
        'li',
        { class: `row ollama-model${current === name ? ' current' : ''}`, 'data-model': name },
        el('span', { class: 'model-name' }, name),
        el('span', { class: 'model-state' }, current === name ? 'In use' : ''),
        current === name ? null : button('Use', () => choose({ provider: 'ollama', model: name }, `Clean-up now uses ${name}`), { 'aria-label': `Use ${name}` }),
      ),
    );
    const name = pullName;
    const form = el(
      'form',
      {
        class: 'add-row ollama-pull',
        onsubmit: async (e) => {
          e.preventDefault();
          if (name.value.trim() === '') return status.fail('Type the name of an Ollama model first');
          const model = name.value.trim();
          pull = { model, status: 'starting', completed: null, total: null };
          await settlePull(callOnce('pull_ollama_model', () => invoke('pull_ollama_model', { model: name.value }), model), model);
        },
      },
      name,
      el('button', { type: 'submit', disabled: pull !== null }, 'Pull'),
    );
    const progress = pull
      ? el(
          'div',
          { class: 'ollama-progress' },
          el('span', {}, `${pull.model}: ${pull.status}`),
          typeof pull.total === 'number' && pull.total > 0 ? el('progress', { max: String(pull.total), value: String(pull.completed ?? 0) }) : null,
        )
      : null;
    return el(
      'div',
      { class: 'ollama-part' },
      el('p', { class: 'ollama-state' }, state),
      ollama?.installed && !ollama.running ? button('Start Ollama', startOllama, { class: 'ollama-start' }) : null,
      el('ul', { class: 'rows ollama-models' }, rows),
      form,
      progress,
    );
  }

  // The server answers a moment after it was started: its state is asked again until it does (ten
  // seconds at most).
  async function startOllama() {
    try {
      await invoke('start_ollama');
      status.ok('Ollama is starting');
    } catch (err) {
      status.fail(err);
      await loadOllama();
      return;
    }
    for (let tries = 0; tries < 20; tries += 1) {
      await loadOllama();
      if (ollama?.running) return status.clear();
      await new Promise((done) => setTimeout(done, 500));
    }
    status.fail('Ollama was started but does not answer yet');
  }

  async function loadOllama() {
    try {
      ollama = await invoke('ollama_status');
    } catch (err) {
      status.fail(err);
    }
    if (polish().provider === 'ollama') paintDetail();
  }

  async function loadModels(id, refreshList = false) {
    const mine = own.next();
    modelsNote = '';
    try {
      if (refreshList) {
        const cached = await invoke('llm_catalog', { providerId: id, refresh: true });
        if (!own.current(mine)) return;
        models = Array.isArray(cached?.models) ? cached.models : [];
        if (cached?.stale) modelsNote = 'The provider did not answer: this is the list saved earlier.';
      } else {
        const listed = await invoke('list_llm_models', { providerId: id });
        if (!own.current(mine)) return;
        models = Array.isArray(listed) ? listed : [];
      }
    } catch (err) {
      if (!own.current(mine)) return;
      models = [];
      modelsNote = `The models cannot be listed: ${messageOf(err)}`;
    }
    modelsFor = id;
    if (polish().provider === id) paintDetail();
  }

  function paintNotes() {
    const chosen = settingsStore.get()?.notetaker?.summary_provider ?? '';
    notes.replaceChildren(
      el('option', { value: '' }, 'The clean-up model'),
      ...providers.map((p) => el('option', { value: p.id }, p.unavailable ? `${p.display_name} (${p.unavailable})` : p.display_name)),
    );
    if (chosen && !providers.some((p) => p.id === chosen)) notes.append(el('option', { value: chosen }, chosen));
    notes.value = chosen;
  }

  notes.addEventListener('change', async () => {
    try {
      await settingsStore.run('set_notetaker_settings', { patch: { summary_provider: notes.value || null, summary_model: null } });
      notesStatus.clear();
    } catch (err) {
      notesStatus.fail(err);
      paintNotes();
    }
  });

  async function refresh() {
    try {
      const [listed, answer, catalog] = await Promise.all([invoke('list_llm_providers'), invoke('polish_in_use'), invoke('list_models')]);
      providers = Array.isArray(listed) ? listed : [];
      localCatalog = (Array.isArray(catalog) ? catalog : []).filter((m) => m.engine === 'Llama');
      followLocal();
      list.replaceChildren(...providers.map(providerRow));
      paintInUse(answer);
      paintNotes();
      const id = polish().provider;
      if (id === 'ollama') loadOllama();
      else if (id !== 'local.llama' && modelsFor !== id) loadModels(id);
      paintDetail();
    } catch (err) {
      status.fail(err);
    }
  }

  own.on('ollama://progress', ({ payload }) => {
    if (!pull || payload?.model !== pull.model) return;
    pull = { ...pull, status: payload.status, completed: payload.completed, total: payload.total };
    paintDetail();
  });
  own.on('model://progress', ({ payload }) => {
    if (!localProgress.has(payload?.model_id)) return;
    localProgress.set(payload.model_id, { downloaded: payload.downloaded_bytes, total: payload.total_bytes });
    paintDetail();
  });
  let lastProvider = polish().provider;
  const unsubscribe = settingsStore.subscribe((tree) => {
    if (tree?.polish?.provider !== lastProvider) {
      lastProvider = tree?.polish?.provider;
      refresh();
    } else paintNotes();
  });
  const unwatchKeys = watchKeys(refresh);
  refresh();
  const pulling = pendingCall('pull_ollama_model');
  if (pulling) {
    pull = { model: pulling.about, status: 'pulling', completed: null, total: null };
    settlePull(pulling.call, pulling.about);
  }

  return {
    node: el(
      'div',
      { class: 'ai-panel' },
      inUse,
      status.node,
      el('h3', {}, 'Clean-up provider'),
      list,
      detail,
      el('div', { class: 'field choice' }, el('label', { for: 'ai-notes-provider' }, 'Meeting notes use'), notes, notesStatus.node),
    ),
    dispose: () => {
      own.dispose();
      unsubscribe();
      unwatchKeys();
    },
  };
}

// Samples of the user's own writing, which the clean-up model matches in tone.
export function writingSamplesPanel() {
  const line = statusLine();
  const box = el('textarea', { id: 'ai-writing-samples', rows: 3, placeholder: 'Paste a few paragraphs you wrote yourself', 'aria-label': 'Writing samples', class: 'writing-samples' });
  const paint = () => {
    if (document.activeElement !== box) box.value = settingsStore.get()?.transforms?.writing_samples ?? '';
  };
  box.addEventListener('change', async () => {
    try {
      await settingsStore.run('set_writing_samples', { samples: box.value });
      line.ok('Saved');
    } catch (err) {
      line.fail(err);
    }
  });
  const unsubscribe = settingsStore.subscribe(paint);
  paint();
  return {
    node: el('div', { class: 'field choice' }, el('label', { for: 'ai-writing-samples' }, 'Your writing, for the clean-up to match'), box, line.node),
    dispose: unsubscribe,
  };
}

// The command-line coding agents, signed in with the user's own subscription of their service.
function agentsPart() {
  const status = statusLine();
  const list = el('ul', { class: 'rows ai-agents' });

  function stateOf(t) {
    if (!t.installed) return `${t.tool_name} is not installed`;
    if (t.signing_in) return 'Signing in: finish in the browser, then check again';
    if (t.signed_in) return t.account ? `Signed in (${t.account})` : 'Signed in';
    if (t.with_key) return 'Signed in with an API key';
    return 'Not signed in';
  }

  async function act(command, t, done) {
    try {
      const answer = await invoke(command, { id: t.id });
      status.ok(typeof answer === 'string' && answer !== '' ? answer : done);
    } catch (err) {
      status.fail(err);
    }
    await load(command !== 'subscription_setup');
  }

  function row(t) {
    return el(
      'li',
      { class: 'row ai-agent', 'data-agent': t.id },
      el('span', { class: 'agent-name' }, `${t.tool_name} (${t.display_name})`),
      el('span', { class: 'agent-state' }, stateOf(t)),
      !t.installed ? button('How to install', () => act('subscription_setup', t, `The ${t.tool_name} set-up page is open in the browser`), { 'aria-label': `Set up ${t.tool_name}` }) : null,
      t.installed && !t.signed_in && !t.signing_in
        ? button('Sign in', () => act('subscription_sign_in', t, `Finish signing in to ${t.display_name} in the browser`), { 'aria-label': `Sign in to ${t.tool_name}` })
        : null,
      t.signed_in || t.with_key ? button('Sign out', () => act('subscription_sign_out', t, `${t.tool_name} is signed out`), { 'aria-label': `Sign out of ${t.tool_name}` }) : null,
    );
  }

  async function load(force = false) {
    try {
      const tools = await invoke('subscription_status', { force });
      list.replaceChildren(...(Array.isArray(tools) ? tools : []).map(row));
    } catch (err) {
      status.fail(err);
    }
  }

  load();
  return el(
    'div',
    { class: 'ai-agents-part' },
    el('h3', {}, 'Command-line agents'),
    el('p', { class: 'hint' }, 'Claude Code, Codex CLI and Gemini CLI can clean up with your own subscription of their service.'),
    list,
    button('Check again', () => load(true), { class: 'ai-agents-check' }),
    status.node,
  );
}

// ---- Settings → Cloud providers -----------------------------------------------------------------

// One provider's key: what is stored (masked), a field to paste a new one, save, remove and test.
// `line`, when given, outlives the form, so what a save or removal answered still shows once the
// form is drawn again for the new key state.
function keyForm(entry, { onSaved, save, remove, test, line = statusLine() }) {
  const field = entry.fields.find((f) => f.id === 'api_key') ?? entry.fields[0];
  const input = el('input', {
    type: 'password',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: field.placeholder || 'API key',
    'aria-label': `${entry.name} API key`,
    class: 'key-input',
  });
  // A test changes nothing stored: the form stays, with its answer shown.
  const run = async (fn, done, { changes = true } = {}) => {
    try {
      const answer = await fn();
      if (changes) input.value = '';
      line.ok(done(answer));
      if (changes) {
        onSaved?.();
        keysChanged(onSaved);
      }
    } catch (err) {
      line.fail(err);
    }
  };
  const form = el(
    'form',
    {
      class: 'add-row key-form',
      onsubmit: (e) => {
        e.preventDefault();
        run(() => save(input.value), () => `The ${entry.name} key is stored`);
      },
    },
    input,
    el('button', { type: 'submit' }, 'Save key'),
  );
  return el(
    'div',
    { class: 'key-provider', 'data-key-provider': entry.id },
    el('span', { class: 'key-masked' }, field.masked ? `Key ${field.masked}` : 'No key stored'),
    form,
    field.set ? button('Remove', () => run(remove, () => `The ${entry.name} key is removed`), { class: 'danger', 'aria-label': `Remove the ${entry.name} key` }) : null,
    field.set && test ? button('Test', () => run(test, testedText, { changes: false }), { 'aria-label': `Test ${entry.name}` }) : null,
    line.node,
  );
}

export function cloudProvidersPanel() {
  const status = statusLine();
  const list = el('ul', { class: 'rows cloud-providers' });
  // Each provider's answer line outlives the rows drawn again after a save or removal.
  const lines = new Map();
  const lineOf = (id) => {
    if (!lines.has(id)) lines.set(id, statusLine());
    return lines.get(id);
  };

  async function load() {
    try {
      const entries = await invoke('list_ai_providers');
      list.replaceChildren(
        ...(Array.isArray(entries) ? entries : []).map((entry) =>
          el(
            'li',
            { class: `row cloud-provider${entry.added ? ' added' : ''}`, 'data-provider': entry.id },
            el('span', { class: 'provider-name' }, entry.name),
            el('span', { class: 'provider-uses' }, [entry.text ? 'clean-up and notes' : null, entry.speech ? 'speech' : null].filter(Boolean).join(', ')),
            keyForm(entry, {
              line: lineOf(entry.id),
              onSaved: load,
              save: (key) => invoke('save_ai_provider', { providerId: entry.id, fields: { api_key: key } }),
              remove: () => invoke('remove_ai_provider', { providerId: entry.id }),
              test: () => invoke('test_ai_provider', { providerId: entry.id }),
            }),
            entry.console_url ? el('span', { class: 'hint key-page' }, `Keys are made at ${entry.console_url}`) : null,
          ),
        ),
      );
    } catch (err) {
      status.fail(err);
    }
  }

  const unwatchKeys = watchKeys(load);
  load();
  // The agents' own messages (not installed, not signed in) send the user here.
  return {
    node: el('div', { class: 'cloud-providers-panel' }, status.node, list, agentsPart()),
    refresh: load,
    dispose: unwatchKeys,
  };
}

// ---- Settings → Speech --------------------------------------------------------------------------

export function speechProviderPanel() {
  const status = statusLine();
  const select = el('select', { id: 'speech-provider', 'aria-label': 'Speech engine' });
  const fallback = el('select', { id: 'speech-fallback', 'aria-label': 'Fallback engine' });
  const fallbackOn = el('input', { id: 'speech-fallback-on', type: 'checkbox', role: 'switch' });
  const keyPart = el('div', { class: 'speech-key' });
  let providers = [];
  let keys = [];
  const keyLine = statusLine();
  let keyDrawn = null;

  const stt = () => settingsStore.get()?.stt ?? {};
  const label = (p) => (p.requires_api_key && !p.has_key ? `${p.display_name} (needs an API key)` : p.display_name);

  function paint() {
    const s = stt();
    for (const [node, value] of [
      [select, s.active_provider],
      [fallback, s.fallback_provider],
    ]) {
      node.replaceChildren(...providers.map((p) => el('option', { value: p.id }, label(p))));
      if (value && !providers.some((p) => p.id === value)) node.append(el('option', { value }, value));
      node.value = value ?? '';
    }
    fallbackOn.checked = s.fallback_on_error === true;
    const chosen = providers.find((p) => p.id === s.active_provider);
    const entry = chosen?.requires_api_key ? keys.find((k) => `cloud.${k.id}` === chosen.id) : null;
    // Drawn again only when the provider or its key changed: a key being typed is not wiped by a
    // settings change that arrives meanwhile.
    const drawn = JSON.stringify([chosen?.id ?? null, entry?.fields ?? null]);
    if (drawn === keyDrawn) return;
    if (chosen?.id !== JSON.parse(keyDrawn ?? '[null]')[0]) keyLine.clear();
    keyDrawn = drawn;
    keyPart.replaceChildren(
      entry
        ? keyForm(entry, {
            line: keyLine,
            onSaved: load,
            save: (key) => invoke('set_api_key', { providerId: chosen.id, key }),
            remove: () => invoke('remove_api_key', { providerId: chosen.id }),
            test: () => invoke('health_check', { providerId: chosen.id }),
          })
        : el('p', { class: 'hint' }, chosen?.runs_locally ? 'Speech is transcribed on this computer; nothing is sent anywhere.' : ''),
    );
  }

  async function set(args) {
    try {
      await settingsStore.run('set_stt_provider', args);
      status.clear();
    } catch (err) {
      status.fail(err);
    }
    await load();
  }

  async function load() {
    try {
      const [listed, entries] = await Promise.all([invoke('list_stt_providers'), invoke('list_ai_providers')]);
      providers = Array.isArray(listed) ? listed : [];
      keys = Array.isArray(entries) ? entries : [];
      paint();
    } catch (err) {
      status.fail(err);
    }
  }

  select.addEventListener('change', () => set({ provider: select.value }));
  fallback.addEventListener('change', () => set({ fallback: fallback.value }));
  fallbackOn.addEventListener('change', () => set({ fallbackOnError: fallbackOn.checked }));
  const unsubscribe = settingsStore.subscribe(() => paint());
  const unwatchKeys = watchKeys(load);
  load();
  return {
    node: el(
      'div',
      { class: 'speech-provider-panel' },
      el('div', { class: 'field choice' }, el('label', { for: 'speech-provider' }, 'Speech engine'), select),
      keyPart,
      el('div', { class: 'field choice' }, el('label', { for: 'speech-fallback' }, 'When it fails, use'), fallback),
      el('div', { class: 'field toggle' }, el('label', { for: 'speech-fallback-on' }, 'Fall back when the engine fails'), fallbackOn),
      status.node,
    ),
    dispose: () => {
      unsubscribe();
      unwatchKeys();
    },
  };
}

// ---- Settings → Notetaker: the speaker models ----------------------------------------------------

export function speakerModelsPanel() {
  const status = statusLine();
  const list = el('ul', { class: 'rows speaker-models' });
  const ROWS = [
    { key: 'voice', title: 'Live speaker labels', ready: 'voice_model_ready', download: 'download_voice_model', what: 'the voice model' },
    { key: 'refine', title: 'Speaker refinement after a meeting', ready: 'refine_models_ready', download: 'download_refine_models', what: 'the segmentation and voice models' },
  ];
  // A download runs as long as this page's call for it has not answered, whichever panel made it.
  const busy = (r) => pendingCall(r.download) !== null;

  async function load() {
    try {
      const ready = await Promise.all(ROWS.map((r) => invoke(r.ready)));
      list.replaceChildren(
        ...ROWS.map((r, i) =>
          el(
            'li',
            { class: 'row speaker-model', 'data-speaker-model': r.key },
            el('span', {}, r.title),
            el('span', { class: 'model-state' }, busy(r) ? 'Downloading…' : ready[i] ? 'Ready' : `Needs ${r.what}`),
            !ready[i] && !busy(r) ? button('Download', () => download(r), { 'aria-label': `Download ${r.what}` }) : null,
          ),
        ),
      );
    } catch (err) {
      status.fail(err);
    }
  }

  const download = (r) => settle(r, callOnce(r.download, () => invoke(r.download)));

  // Waits for a download's answer; a panel made while one runs follows it.
  async function settle(r, call) {
    await load();
    try {
      await call;
      status.ok(`${r.title}: ready`);
    } catch (err) {
      status.fail(err);
    }
    await load();
  }

  const running = ROWS.filter((r) => busy(r));
  for (const r of running) settle(r, pendingCall(r.download).call);
  if (running.length === 0) load();
  return { node: el('div', { class: 'speaker-models-panel' }, el('h3', {}, 'Speaker models'), list, status.node) };
}
