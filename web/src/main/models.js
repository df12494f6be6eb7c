// Models and Languages: the local models of the catalog (download with progress, cancel, delete,
// the active speech model, free space, the free clean-up model offer), and how each dictation
// language is routed to a local speech engine (signals, the routing plan, pins, adding a language).
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { callOnce, pendingCall } from './long-calls.js';
import { settingsStore } from './settings-store.js';

// What each catalog engine is to the user: the speech engines by name, the text models by their use.
const ENGINE_LABELS = {
  Whisper: 'Speech · Whisper',
  Parakeet: 'Speech · Parakeet',
  Qwen: 'Speech · Qwen3-ASR',
  Llama: 'Text · clean-up and notes',
};
export const engineLabel = (engine) => ENGINE_LABELS[engine] ?? engine;

// A catalog model this build cannot load (its files need a runtime it does not link) is shown, but
// never offered for download or use.
export const runsHere = (m) => m.runs_here !== false;
export const NOT_HERE = 'Not available on this system';

// The state a model row shows; the same words on every list of models.
export function modelState(m) {
  if (!runsHere(m)) return NOT_HERE;
  if (m.active) return m.downloaded ? 'In use' : 'Chosen, not downloaded';
  return m.downloaded ? 'Downloaded' : 'Not downloaded';
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return 'unknown';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return i === 0 ? `${v} bytes` : `${v.toFixed(1)} ${units[i]}`;
}

// Listeners of one screen, let go together when it goes.
function listeners() {
  const offs = [];
  return {
    on(event, fn) {
      offs.push(listen(event, fn));
    },
    dispose() {
      for (const off of offs) off();
    },
  };
}

export const requestDownload = (id) => callOnce(`download_model:${id}`, () => invoke('download_model', { modelId: id }));

// The running download_model call of this page for the model, or null.
export const pendingDownload = (id) => pendingCall(`download_model:${id}`)?.call ?? null;

// Says on `status` how a download that did not finish ended: the downloader's answer to its user's
// cancel is no failure.
export function downloadStopped(status, err) {
  if (messageOf(err) === 'cancelled') status.ok('Download cancelled');
  else status.fail(err);
}

// Waits for a download's answer: `status` says how it ended, and `refresh` reads the list again.
export async function settleDownload(model, call, { progress, status, refresh }) {
  try {
    await call;
    status.ok(`${model.name} is downloaded`);
  } catch (err) {
    downloadStopped(status, err);
  }
  progress.delete(model.id);
  await refresh();
}

// Downloads a catalog model with its progress shown from the start: `progress` (by model id) gets
// its first entry, `paint` shows it, `status` drops how an earlier action ended and says how this
// one ended, and `refresh` reads the list again.
export async function downloadModel(model, { progress, paint, status, refresh }) {
  progress.set(model.id, { downloaded: 0, total: model.size_bytes });
  status.clear();
  paint();
  await settleDownload(model, requestDownload(model.id), { progress, status, refresh });
}

export function modelsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'rows models' });
  const space = el('p', { class: 'free-space' });
  const offer = el('div', { class: 'offer', hidden: true });
  const events = listeners();
  let models = [];
  let downloading = null;
  const progress = new Map(); // model id -> {downloaded, total}

  // Progress events seen; an answer asked for before the newest one does not undo it.
  let progressSeen = 0;
  // Models whose download this screen saw end. Events and answers travel apart, so the last progress
  // event of a download can come after its answer; it must not show the download as running again.
  const ended = new Set();

  async function refresh() {
    const seen = progressSeen;
    try {
      const [listed, running] = await Promise.all([invoke('list_models'), invoke('downloading_model')]);
      models = listed;
      if (running) ended.delete(running);
      if (seen === progressSeen) downloading = running;
      const free = await invoke('available_disk_space');
      space.textContent = `Free space: ${formatBytes(free)}`;
      paint();
      follow(running);
    } catch (err) {
      status.fail(err);
    }
  }

  // Downloads this screen waits on, by model id.
  const followed = new Set();

  // A download that an earlier screen of this page started: this one tells how it ends.
  function follow(id) {
    const call = id ? pendingDownload(id) : null;
    const model = models.find((m) => m.id === id);
    if (!call || !model || followed.has(id)) return;
    followed.add(id);
    settleDownload(model, call, { progress, status, refresh: () => endOf(id) }).finally(() => followed.delete(id));
  }

  // Called once a download's answer came, before the list is read again.
  function endOf(id) {
    ended.add(id);
    return refresh();
  }

  async function download(model) {
    downloading = model.id;
    ended.delete(model.id);
    followed.add(model.id);
    await downloadModel(model, { progress, paint, status, refresh: () => endOf(model.id) });
    followed.delete(model.id);
  }

  async function act(run, done) {
    try {
      const answer = await run();
      status.ok(done(answer));
    } catch (err) {
      status.fail(err);
    }
    await refresh();
  }

  function paint() {
    // A cloud engine chosen for dictation leaves the chosen local speech model unused.
    const cloud = String(settingsStore.get()?.stt?.active_provider ?? '').startsWith('cloud.');
    list.replaceChildren(
      ...models.map((m) => {
        const speech = ['Whisper', 'Parakeet', 'Qwen'].includes(m.engine);
        const p = progress.get(m.id);
        const running = downloading === m.id;
        const here = runsHere(m);
        return el(
          'li',
          { class: `row model${here ? '' : ' unavailable'}`, 'data-model': m.id },
          el('span', { class: 'model-name' }, m.name),
          el('span', { class: 'model-engine' }, engineLabel(m.engine)),
          el('span', { class: 'model-size' }, formatBytes(m.size_bytes)),
          el('span', { class: 'model-state' }, modelState(speech && cloud ? { ...m, active: false } : m)),
          el('span', { class: 'model-best' }, m.best_for),
          running ? el('progress', { max: String(p?.total ?? m.size_bytes), value: String(p?.downloaded ?? 0) }) : null,
          running ? button('Cancel', () => act(() => invoke('cancel_download'), () => 'Download cancelled'), { 'aria-label': `Cancel ${m.name}` }) : null,
          here && !m.downloaded && !running
            ? button('Download', () => download(m), { 'aria-label': `Download ${m.name}`, disabled: downloading !== null })
            : null,
          here && speech && m.downloaded && !m.active
            ? button('Use', () => act(() => settingsStore.run('set_active_model', { modelId: m.id }), () => `Dictation now uses ${m.name}`), {
                'aria-label': `Use ${m.name}`,
              })
            : null,
          m.downloaded
            ? button('Delete', () => act(() => invoke('delete_model', { modelId: m.id }), (freed) => `${formatBytes(freed)} freed`), {
                class: 'danger',
                'aria-label': `Delete ${m.name}`,
              })
            : null,
        );
      }),
    );
  }

  function showOffer() {
    const free = models.find((m) => m.engine === 'Llama' && !m.downloaded && runsHere(m));
    if (!free) return;
    offer.hidden = false;
    offer.replaceChildren(
      el('p', {}, `The clean-up model you chose is not running. ${free.name} runs on this computer for free.`),
      button(`Download ${free.name}`, () => {
        offer.hidden = true;
        download(free);
      }),
      button('Not now', () => (offer.hidden = true)),
    );
  }

  events.on('model://progress', ({ payload }) => {
    if (!payload || typeof payload.model_id !== 'string' || ended.has(payload.model_id)) return;
    progressSeen += 1;
    downloading = payload.model_id;
    progress.set(payload.model_id, { downloaded: payload.downloaded_bytes, total: payload.total_bytes });
    const bar = list.querySelector(`[data-model="${CSS.escape(payload.model_id)}"] progress`);
    if (bar) {
      bar.max = payload.total_bytes;
      bar.value = payload.downloaded_bytes;
    } else {
      paint();
    }
  });
  events.on('polish://free-model-offer', async () => {
    await refresh();
    showOffer();
  });

  refresh().then(async () => {
    try {
      if (await invoke('take_free_model_offer')) showOffer();
    } catch (err) {
      status.fail(err);
    }
  });
  return {
    node: el('section', { class: 'screen models-screen' }, offer, space, status.node, list),
    refresh,
    dispose: () => events.dispose(),
  };
}

const ENGINE_NAMES = {
  'qwen-q8': 'Qwen3-ASR',
  'qwen-q5': 'Qwen3-ASR (compact)',
  ultra: 'Parakeet Ultra',
  whisper: 'Whisper',
};

export function languagesScreen() {
  const status = statusLine();
  const signals = el('dl', { class: 'signals' });
  const effective = el('p', { class: 'effective' });
  const routes = el('ul', { class: 'rows routes' });
  const bundle = el('ul', { class: 'rows bundle' });
  const notes = el('p', { class: 'plan-notes' });
  const routing = el('div', { class: 'routing-switch' });
  let generation = 0;

  async function run(command, args) {
    try {
      await settingsStore.run(command, args);
      status.clear();
      return true;
    } catch (err) {
      status.fail(err);
      return false;
    }
  }

  function signal(name, value) {
    const text = Array.isArray(value) ? value.join(', ') || 'none' : value ?? 'none';
    return [el('dt', {}, name), el('dd', { 'data-signal': name.toLowerCase() }, text)];
  }

  function choiceNote(c) {
    if (!runnable.has(c.model_id)) return ' (not available on this system)';
    return c.installed ? '' : ' (not downloaded)';
  }

  function noEngine(r) {
    return runnable.has(r.automatic.model_id) ? `${r.automatic.model_name} is not downloaded` : 'No engine that runs on this system';
  }

  // Routing helps only when one of the engines it picks from runs here.
  function routable() {
    return plan !== null && plan.routes.some((r) => runnable.has(r.automatic.model_id) || r.choices.some((c) => runnable.has(c.model_id)));
  }

  function routeRow(r) {
    const pick = el('select', { 'aria-label': `Engine for ${r.language}` });
    pick.append(el('option', { value: '' }, `Automatic (${r.automatic.model_name}${runnable.has(r.automatic.model_id) ? '' : ', not available on this system'})`));
    for (const c of r.choices) pick.append(el('option', { value: c.engine }, `${ENGINE_NAMES[c.engine] ?? c.engine}${choiceNote(c)}`));
    if (r.chosen && ![...pick.options].some((o) => o.value === r.chosen)) pick.append(el('option', { value: r.chosen }, r.chosen));
    pick.value = r.chosen ?? '';
    pick.addEventListener('change', () => run('set_engine_override', { language: r.language, engine: pick.value || null }));
    const gave = r.gave_way
      ? el('span', { class: 'gave-way' }, `${r.gave_way.engine.model_name} gave way to the ${r.gave_way.text_model_mb} MB clean-up model`)
      : null;
    return el(
      'li',
      { class: 'row route', 'data-language': r.language },
      el('span', { class: 'route-language' }, r.language),
      el('span', { class: 'route-engine' }, r.engine ? r.engine.model_name : noEngine(r)),
      pick,
      gave,
    );
  }

  // The models the plan needs, fetched one after another by one command; `runnable` holds the
  // catalog ids this build can run (the plan lists a model by its engine, whether it runs or not).
  let plan = null;
  let runnable = new Set();
  let fetching = false;
  const progress = new Map(); // model id -> {downloaded, total}
  const events = listeners();

  function fetchable(b) {
    return !b.downloaded && runnable.has(b.model_id);
  }

  function bundleState(b) {
    if (!runnable.has(b.model_id)) return NOT_HERE;
    if (b.downloaded) return 'Downloaded';
    const p = progress.get(b.model_id);
    if (p) return `Downloading: ${formatBytes(p.downloaded)} of ${formatBytes(p.total)}`;
    return `${formatBytes(b.remaining_bytes)} to download`;
  }

  function paintBundle() {
    if (!plan) return;
    bundle.replaceChildren(
      ...plan.bundle.map((b) => {
        const p = progress.get(b.model_id);
        return el(
          'li',
          { class: `row bundle-model${runnable.has(b.model_id) ? '' : ' unavailable'}`, 'data-model': b.model_id },
          el('span', { class: 'bundle-name' }, b.name),
          el('span', { class: 'bundle-languages' }, b.languages.join(', ')),
          el('span', { class: 'bundle-state' }, bundleState(b)),
          fetching && p ? el('progress', { max: String(p.total), value: String(p.downloaded) }) : null,
        );
      }),
    );
    const wanted = plan.bundle.filter(fetchable);
    const needed = wanted.reduce((sum, b) => sum + b.remaining_bytes, 0);
    fetchBundle.hidden = fetching || wanted.length === 0;
    fetchBundle.textContent = wanted.length === 1 ? `Download ${wanted[0].name} (${formatBytes(needed)})` : `Download these models (${formatBytes(needed)})`;
    cancelBundle.hidden = !fetching;
  }

  async function downloadBundle() {
    const ids = plan.bundle.filter(fetchable).map((b) => b.model_id);
    if (ids.length === 0) return;
    const done = ids.length === 1 ? `${plan.bundle.find((b) => b.model_id === ids[0]).name} is downloaded` : 'The models are downloaded';
    progress.clear();
    await settleBundle(callOnce('download_bundle', () => invoke('download_bundle', { modelIds: ids }), done), done);
  }

  // Waits for the bundle download's answer; a screen made while one runs follows it from its start.
  async function settleBundle(call, done) {
    fetching = true;
    paintBundle();
    try {
      await call;
      status.ok(done);
    } catch (err) {
      downloadStopped(status, err);
    }
    fetching = false;
    progress.clear();
    await refresh();
  }

  const fetchBundle = button('Download these models', downloadBundle, { class: 'download-bundle', hidden: true });
  const cancelBundle = button('Cancel', () => invoke('cancel_download').catch((err) => status.fail(err)), {
    class: 'cancel-bundle',
    'aria-label': 'Cancel the downloads',
    hidden: true,
  });

  events.on('model://progress', ({ payload }) => {
    if (!fetching || !payload || typeof payload.model_id !== 'string') return;
    progress.set(payload.model_id, { downloaded: payload.downloaded_bytes, total: payload.total_bytes });
    paintBundle();
  });

  async function refresh() {
    const mine = ++generation;
    try {
      const [sig, langs, answer, listed] = await Promise.all([
        invoke('language_signals'),
        invoke('effective_languages'),
        invoke('routing_plan', {}),
        invoke('list_models'),
      ]);
      if (mine !== generation) return;
      signals.replaceChildren(
        ...signal('Pinned', sig.pinned),
        ...signal('History', sig.history),
        ...signal('System', sig.system),
        ...signal('Keyboard', sig.keyboard),
      );
      effective.textContent = `Dictation listens for: ${langs.join(', ')}`;
      plan = answer;
      runnable = new Set(listed.filter(runsHere).map((m) => m.id));
      routes.replaceChildren(...answer.routes.map(routeRow));
      paintBundle();
      const needed = plan.bundle.filter(fetchable).reduce((sum, b) => sum + b.remaining_bytes, 0);
      const tight = typeof plan.free_bytes === 'number' && needed > 0 && plan.free_bytes < needed + plan.margin_bytes;
      notes.textContent = [
        plan.low_memory ? 'This computer has little memory: smaller models are chosen.' : '',
        tight ? `Not enough free space: ${formatBytes(plan.free_bytes)} free, ${formatBytes(needed + plan.margin_bytes)} needed.` : '',
      ]
        .filter(Boolean)
        .join(' ');
      paintRouting();
    } catch (err) {
      if (mine === generation) status.fail(err);
    }
  }

  function paintRouting() {
    const provider = settingsStore.get()?.stt?.active_provider;
    if (!routable()) {
      routing.replaceChildren(
        el(
          'p',
          { class: provider === 'local.auto' ? 'routing-note warning' : 'routing-note' },
          provider === 'local.auto'
            ? 'None of the engines that routing picks from runs on this system, so dictation has no speech model. Choose one in Settings → Speech.'
            : 'None of the engines that routing picks from runs on this system; dictation keeps the speech model chosen in Settings → Speech.',
        ),
      );
      return;
    }
    routing.replaceChildren(
      provider === 'local.auto'
        ? el('p', {}, 'Each language goes to the engine that suits it best.')
        : button('Route each language to its best engine', () => run('use_routing', {}), { class: 'use-routing' }),
    );
  }

  const language = el('input', { placeholder: 'Language code, such as de or pt-BR', 'aria-label': 'Language to add', class: 'wide' });
  const add = el(
    'form',
    {
      class: 'add-row',
      onsubmit: async (e) => {
        e.preventDefault();
        if (language.value.trim() === '') return status.fail('Type a language code first');
        if (await run('add_language', { language: language.value.trim() })) language.value = '';
      },
    },
    language,
    el('button', { type: 'submit' }, 'Add language'),
  );

  const unsubscribe = settingsStore.subscribe((tree, err) => (err ? status.fail(err) : refresh()));
  refresh();
  const running = pendingCall('download_bundle');
  if (running) settleBundle(running.call, running.about);
  return {
    node: el(
      'section',
      { class: 'screen languages-screen' },
      signals,
      effective,
      routing,
      status.node,
      add,
      el('h3', {}, 'Routes'),
      routes,
      el('h3', {}, 'Models these languages need'),
      bundle,
      el('div', { class: 'bundle-actions' }, fetchBundle, cancelBundle),
      notes,
    ),
    refresh,
    dispose: () => {
      unsubscribe();
      events.dispose();
    },
  };
}
