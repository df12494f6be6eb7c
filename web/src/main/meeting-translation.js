// Live translation in the live view: the language picker (`set_live_translation_target`), the
// translator's condition ("meeting://translation-state") and each line's translation
// ("meeting://translation"), with a retry for a line whose translation failed.
import { el, invoke, listen, messageOf } from '../shared/index.js';
import { TRANSLATION_TARGETS, translationStateText } from './translation-text.js';

const keyOf = (source, start) => `${source}:${start}`;

export function translationPicker({ meetingId, onChange }) {
  const translations = new Map();
  const stateText = el('span', { class: 'translation-state', role: 'status' });
  let select = makeList();
  const node = el('div', { class: 'live-translation' }, el('label', {}, 'Translate into ', select), stateText);
  let shown = false;
  // The language the worker last reported, so that a new one drops the old one's lines.
  let target = null;
  // The language the list shows while no choice is on its way: the one being translated into, or
  // Original once translation is off or has stopped. A stopped language then is a choice again, and
  // choosing it asks the worker to try it anew.
  let running = '';

  function makeList() {
    const list = el(
      'select',
      { class: 'translation-target', 'aria-label': 'Translate into' },
      el('option', { value: '' }, 'Original'),
      ...TRANSLATION_TARGETS.map(([code, name]) => el('option', { value: code }, name)),
    );
    list.addEventListener('change', () => choose(list.value));
    return list;
  }

  // The list set to `value` by the page. WebKitGTK's list remembers the option its user chose last
  // and sends no change when that one is chosen again after the page showed another; a fresh list
  // remembers nothing, so the user's next choice always arrives.
  function showChoice(value) {
    if (select.value === value) return;
    const fresh = makeList();
    fresh.value = value;
    const focused = document.activeElement === select;
    select.replaceWith(fresh);
    select = fresh;
    if (focused) fresh.focus();
  }

  const showRunning = () => {
    showChoice(running);
    shown = running !== '' || translations.size > 0;
  };

  async function choose(value) {
    const id = meetingId();
    if (!id) return;
    shown = value !== '';
    if (!shown) translations.clear();
    onChange();
    try {
      await invoke('set_live_translation_target', { meetingId: id, target: value === '' ? null : value });
    } catch (err) {
      // Refused: nothing changed, and the list says so.
      stateText.textContent = messageOf(err);
      showRunning();
      onChange();
    }
  }

  const stops = [
    listen('meeting://translation-state', ({ payload: s }) => {
      if (!s || s.meeting_id !== meetingId()) return;
      stateText.textContent = translationStateText(s);
      running = s.target !== null && s.phase !== 'unavailable' ? s.target : '';
      showChoice(running);
      // Another language: what was translated before is no translation into this one.
      if (target !== null && s.target !== target) translations.clear();
      target = s.target;
      // A worker that stops forgets every line it had not answered: none of them will be
      // translated or retried, so none is left showing "Translating…" or a retry.
      if (s.phase === 'unavailable')
        for (const [key, u] of translations) if (u.status !== 'translated') translations.delete(key);
      if (s.target === null && s.phase === 'idle') {
        shown = false;
        translations.clear();
      } else shown = true;
      onChange();
    }),
    listen('meeting://translation', ({ payload: u }) => {
      if (!u || u.meeting_id !== meetingId() || !u.key) return;
      translations.set(keyOf(u.key.source, u.key.start_ms), u);
      onChange();
    }),
  ];

  return {
    node,
    // The translation under one line, or nothing.
    lineNode(line) {
      if (!shown) return null;
      const u = translations.get(keyOf(line.source, line.start_ms));
      if (!u) return null;
      if (u.status === 'translated') return el('span', { class: 'line-translation translated', lang: target || undefined }, u.text ?? '');
      if (u.status === 'pending') return el('span', { class: 'line-translation pending' }, 'Translating…');
      const retry = el('button', { type: 'button', class: 'retry-translation' }, 'Retry');
      retry.addEventListener('click', async () => {
        try {
          await invoke('retry_line_translation', { meetingId: meetingId(), source: line.source, startMs: line.start_ms });
        } catch (err) {
          stateText.textContent = messageOf(err);
        }
      });
      return el('span', { class: 'line-translation failed' }, 'Not translated. ', retry);
    },
    reset() {
      translations.clear();
      shown = false;
      target = null;
      running = '';
      showChoice('');
      stateText.textContent = '';
    },
    dispose() {
      for (const stop of stops) stop();
    },
  };
}
