// The choices a new user makes first, shared by the first-run introduction and the Settings
// screens: the microphone, the speech model and the dictation shortcuts.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { keyLabel } from '../shared/keys.js';
import { shortcutPicker } from '../shared/shortcut-picker.js';
import { callOnce, pendingCall } from './long-calls.js';
import { downloadStopped, formatBytes, modelState, pendingDownload, requestDownload, runsHere } from './models.js';
import { settingsStore } from './settings-store.js';

const SPEECH_ENGINES = new Set(['Whisper', 'Parakeet', 'Qwen']);

// The microphone dictation records from: the list of input devices, or the system's default one.
export function microphoneChoice() {
  const status = statusLine();
  const select = el('select', { id: 'choice-microphone', 'aria-label': 'Microphone', disabled: true });
  let devices = [];

  function paint() {
    const chosen = settingsStore.get()?.audio?.input_device ?? null;
    const fallback = devices.find((d) => d.is_default);
    select.replaceChildren(
      el('option', { value: '' }, fallback ? `System default (${fallback.name})` : 'System default'),
      ...devices.map((d) => el('option', { value: d.id }, d.name)),
    );
    // A chosen microphone that is not plugged in stays chosen and says so.
    if (chosen !== null && !devices.some((d) => d.id === chosen)) select.append(el('option', { value: chosen }, `${chosen} (not connected)`));
    select.value = chosen ?? '';
  }

  async function load() {
    try {
      const listed = await invoke('list_input_devices');
      devices = Array.isArray(listed) ? listed : [];
      select.disabled = false;
      paint();
      if (devices.length === 0) status.fail('No microphone is connected. Plug one in, then choose it here.');
      else status.clear();
    } catch (err) {
      select.disabled = true;
      paint();
      status.fail(`The microphones cannot be listed: ${messageOf(err)}`);
    }
  }

  select.addEventListener('change', async () => {
    try {
      await settingsStore.update({ audio: { input_device: select.value === '' ? null : select.value } });
      status.clear();
    } catch (err) {
      status.fail(err);
      paint();
    }
  });

  const unsubscribe = settingsStore.subscribe(() => paint());
  load();
  return {
    node: el('div', { class: 'choice microphone-choice' }, el('label', { for: 'choice-microphone' }, 'Microphone'), select, status.node),
    refresh: load,
    dispose: unsubscribe,
  };
}

// The downloads the speech model choice asked for, each followed by making the model the one
// dictation uses, by model id. A choice made again while one runs (the user went a step back in the
// introduction, or left Settings and came back) waits on the same call and tells how it ended.
const toUseKey = (id) => `download_to_use:${id}`;
const downloadToUse = (id) =>
  callOnce(toUseKey(id), () => requestDownload(id).then(() => settingsStore.run('set_active_model', { modelId: id })));

// The speech models of the catalog with their sizes: download one (with its progress), cancel, and
// make a downloaded one the model dictation uses.
export function speechModelChoice() {
  const status = statusLine();
  const list = el('ul', { class: 'rows speech-models' });
  let models = [];
  let downloading = null;
  let inFlight = false; // a download_model call of this page has not answered yet
  const progress = new Map();

  async function load() {
    try {
      const [listed, running] = await Promise.all([invoke('list_models'), invoke('downloading_model')]);
      // The models this computer can run come first; the others are listed so that no choice seems
      // missing, without a way to download them.
      const speech = (Array.isArray(listed) ? listed : []).filter((m) => SPEECH_ENGINES.has(m.engine));
      models = [...speech.filter(runsHere), ...speech.filter((m) => !runsHere(m))];
      if (!inFlight) {
        downloading = running;
        if (running === null) progress.clear();
      }
      paint();
      if (!inFlight && running) follow(running);
    } catch (err) {
      status.fail(err);
    }
  }

  // A download that an earlier choice of this page started: this one tells how it ends.
  function follow(id) {
    const m = models.find((x) => x.id === id);
    const toUse = pendingCall(toUseKey(id))?.call;
    const call = toUse ?? pendingDownload(id);
    if (!m || !call) return;
    settle(m, call, toUse !== undefined);
  }

  async function use(m) {
    try {
      await settingsStore.run('set_active_model', { modelId: m.id });
      status.ok(`Dictation uses ${m.name}`);
    } catch (err) {
      status.fail(err);
    }
    await load();
  }

  async function download(m) {
    downloading = m.id;
    progress.set(m.id, { downloaded: 0, total: m.size_bytes });
    status.clear();
    paint();
    await settle(m, downloadToUse(m.id), true);
  }

  // Waits for a download's answer (and, with `uses`, for the model becoming the one dictation uses).
  async function settle(m, call, uses) {
    inFlight = true;
    try {
      await call;
      status.ok(uses ? `Dictation uses ${m.name}` : `${m.name} is downloaded`);
    } catch (err) {
      downloadStopped(status, err);
    }
    inFlight = false;
    downloading = null;
    progress.delete(m.id);
    await load();
  }

  function row(m) {
    const running = downloading === m.id;
    const p = progress.get(m.id);
    const here = runsHere(m);
    const state = !here || m.active || m.downloaded ? modelState(m) : '';
    return el(
      'li',
      { class: `row speech-model${m.active ? ' active' : ''}${here ? '' : ' unavailable'}`, 'data-model': m.id },
      el('span', { class: 'model-name' }, m.name),
      el('span', { class: 'model-size' }, formatBytes(m.size_bytes)),
      el('span', { class: 'model-best' }, m.best_for),
      el('span', { class: 'model-state' }, state),
      running
        ? el('progress', { max: String(p?.total ?? m.size_bytes), value: String(p?.downloaded ?? 0), 'aria-label': `Downloading ${m.name}` })
        : null,
      running ? el('span', { class: 'model-progress' }, `${formatBytes(p?.downloaded ?? 0)} of ${formatBytes(p?.total ?? m.size_bytes)}`) : null,
      running
        ? button('Cancel', () => invoke('cancel_download').then(load, (err) => status.fail(err)), { 'aria-label': `Cancel ${m.name}` })
        : null,
      here && !m.downloaded && !running ? button('Download', () => download(m), { 'aria-label': `Download ${m.name}`, disabled: downloading !== null }) : null,
      here && m.downloaded && !m.active ? button('Use', () => use(m), { 'aria-label': `Use ${m.name}` }) : null,
    );
  }

  function paint() {
    list.replaceChildren(...models.map(row));
  }

  const off = listen('model://progress', ({ payload }) => {
    if (!payload || typeof payload.model_id !== 'string') return;
    downloading = payload.model_id;
    progress.set(payload.model_id, { downloaded: payload.downloaded_bytes, total: payload.total_bytes });
    const bar = list.querySelector(`[data-model="${CSS.escape(payload.model_id)}"] progress`);
    if (!bar) return paint();
    bar.max = payload.total_bytes;
    bar.value = payload.downloaded_bytes;
    bar.nextElementSibling.textContent = `${formatBytes(payload.downloaded_bytes)} of ${formatBytes(payload.total_bytes)}`;
  });

  load();
  return {
    node: el('div', { class: 'choice speech-model-choice' }, status.node, list),
    // Whether the model dictation would use is on this computer.
    ready: () => models.some((m) => m.active && m.downloaded),
    refresh: load,
    dispose: off,
  };
}

// A shortcut setting: validated first (nothing changes when it is refused), then set through its
// command, whose answer is the new settings tree.
export async function setShortcut(target, combo) {
  if (target.named && combo.trim() === '') return settingsStore.run('set_named_hotkey', { name: target.name, combo });
  const role = target.named ? undefined : target.role;
  await invoke('validate_hotkey', role ? { combo, role } : { combo });
  if (target.named) return settingsStore.run('set_named_hotkey', { name: target.name, combo });
  return settingsStore.run('set_hotkey', { combo, role: target.role });
}

// The two dictation shortcuts, each changed by pressing it.
export function dictationShortcuts() {
  const tree = () => settingsStore.get()?.hotkeys ?? {};
  const rows = [
    { role: 'primary', key: 'primary', title: 'Hold to dictate', hint: 'Hold the keys while you speak; let go to insert the text.' },
    { role: 'hands_free', key: 'secondary', title: 'Hands-free dictation', hint: 'Press once to start and again to stop.' },
  ].map((r) => {
    const picker = shortcutPicker({ value: tree()[r.key]?.combo ?? '', label: r.title, onPick: (combo) => setShortcut({ role: r.role }, combo) });
    return { ...r, picker, node: el('div', { class: 'choice shortcut-row', 'data-shortcut': r.key }, el('span', { class: 'label' }, r.title), picker.node, el('p', { class: 'hint' }, r.hint)) };
  });
  const unsubscribe = settingsStore.subscribe(() => rows.forEach((r) => r.picker.set(tree()[r.key]?.combo ?? '')));
  return {
    node: el('div', { class: 'dictation-shortcuts' }, rows.map((r) => r.node)),
    label: () => keyLabel(tree().primary?.combo ?? ''),
    dispose: () => {
      unsubscribe();
      rows.forEach((r) => r.picker.dispose());
    },
  };
}
