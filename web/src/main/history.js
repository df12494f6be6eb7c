// History: one page of dictations at a time, searched by the back end, with the kept recording
// played from the sorec scheme.
import { button, debounce, el, invoke, messageOf, statusLine } from '../shared/index.js';

export const PAGE_SIZE = 50;

function when(created_at) {
  const d = new Date(created_at);
  return Number.isNaN(d.getTime()) ? String(created_at ?? '') : d.toLocaleString();
}

// The back end copies the row's own raw or polished text; the text shown serves when it cannot.
async function copyVariant(entry, polished, text, status) {
  try {
    await invoke('copy_history_variant', { id: entry.id, polished });
    status.ok(polished ? 'Copied the polished text' : 'Copied the raw text');
  } catch {
    await copy(text, status);
  }
}

async function copy(text, status) {
  try {
    await invoke('copy_text', { text });
    status.ok('Copied');
  } catch (err) {
    // The page's own clipboard serves while the back end's copy is unavailable.
    try {
      await navigator.clipboard.writeText(text);
      status.ok('Copied');
    } catch {
      status.fail(err);
    }
  }
}

function row(entry, status, onDelete) {
  const text = entry.polished_text ?? entry.raw_text ?? '';
  const body = el('p', { class: 'entry-text' }, text);
  const player = el('div', { class: 'player' });
  const meta = [when(entry.created_at), entry.app_bundle_id, entry.language].filter(Boolean).join(' · ');
  const actions = el(
    'div',
    { class: 'entry-actions' },
    button('Copy', () => {
      const polished = entry.polished_text != null && body.dataset.raw !== '1';
      copyVariant(entry, polished, body.textContent, status);
    }),
    entry.polished_text && entry.polished_text !== entry.raw_text
      ? button('Show raw', (e) => {
          const raw = body.dataset.raw === '1';
          body.dataset.raw = raw ? '0' : '1';
          body.textContent = raw ? entry.polished_text : entry.raw_text;
          e.target.textContent = raw ? 'Show raw' : 'Show polished';
        })
      : null,
    entry.has_audio
      ? button('Play', () => {
          if (player.firstChild) return;
          const audio = el('audio', { controls: true, preload: 'auto', src: `sorec://localhost/${encodeURIComponent(entry.id)}` });
          player.append(audio);
          audio.play?.().catch(() => {});
        })
      : null,
    entry.has_audio
      ? button('Save recording…', async () => {
          try {
            const path = await invoke('export_history_audio', { id: entry.id });
            if (typeof path === 'string') status.ok(`The recording is saved as ${path}`);
          } catch (err) {
            status.fail(err);
          }
        }, { class: 'export-audio' })
      : null,
    button('Delete', async (e) => {
      e.target.disabled = true;
      try {
        await invoke('delete_history_entry', { id: entry.id });
        onDelete();
      } catch (err) {
        e.target.disabled = false;
        status.fail(err);
      }
    }, { class: 'danger' }),
  );
  return el('li', { class: 'entry', 'data-id': String(entry.id) }, el('div', { class: 'entry-meta' }, meta), body, player, actions);
}

export function historyScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'entries' });
  const empty = el('p', { class: 'empty' });
  const more = button('Load more', () => loadPage(false), { class: 'more' });
  const search = el('input', { type: 'search', placeholder: 'Search dictations', 'aria-label': 'Search dictations' });
  let offset = 0;
  let query = '';
  let generation = 0;

  async function loadPage(fresh) {
    const mine = fresh ? ++generation : generation;
    if (fresh) offset = 0;
    more.disabled = true;
    try {
      const args = { limit: PAGE_SIZE, offset };
      if (query !== '') args.search = query;
      const rows = await invoke('query_history', args);
      if (mine !== generation) return;
      const page = Array.isArray(rows) ? rows : [];
      if (fresh) {
        list.replaceChildren();
        status.clear();
      }
      for (const entry of page) {
        const node = row(entry, status, () => {
          node.remove();
          offset = Math.max(0, offset - 1);
          showEmpty();
        });
        list.append(node);
      }
      offset += page.length;
      more.hidden = page.length < PAGE_SIZE;
      showEmpty();
    } catch (err) {
      if (mine !== generation) return;
      if (fresh) list.replaceChildren();
      more.hidden = true;
      empty.hidden = true;
      status.fail(err);
    } finally {
      more.disabled = false;
    }
  }

  function showEmpty() {
    const none = list.children.length === 0;
    empty.hidden = !none;
    empty.textContent = query === '' ? 'No dictations yet. Hold your shortcut and speak.' : `Nothing matches “${query}”.`;
  }

  const searchNow = debounce(() => {
    query = search.value.trim();
    loadPage(true);
  }, 200);
  search.addEventListener('input', () => searchNow());
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') searchNow.flush();
  });

  const upkeep = historyUpkeep(status, () => loadPage(true));
  const node = el('section', { class: 'screen history' }, el('div', { class: 'toolbar' }, search), upkeep.node, status.node, list, empty, more);
  loadPage(true);
  return {
    node,
    refresh: () => {
      upkeep.refresh();
      loadPage(true);
    },
  };
}

// A button that asks once more before it acts: the first press turns it into the question.
function confirmed(text, question, act, attrs = {}) {
  const node = button(text, async () => {
    if (node.dataset.asking !== '1') {
      node.dataset.asking = '1';
      node.textContent = question;
      return;
    }
    node.dataset.asking = '0';
    node.textContent = text;
    node.disabled = true;
    try {
      await act();
    } finally {
      node.disabled = false;
    }
  }, attrs);
  node.addEventListener('blur', () => {
    node.dataset.asking = '0';
    node.textContent = text;
  });
  return node;
}

// Upkeep of the whole history: the space the kept recordings take, deleting them, deleting what is
// past the retention period now, and emptying the history.
function historyUpkeep(status, reload) {
  const stats = el('span', { class: 'audio-stats' });

  async function refresh() {
    try {
      const s = await invoke('history_audio_stats');
      stats.textContent = s.entries === 0 ? 'No recordings are kept.' : `${s.entries} kept ${s.entries === 1 ? 'recording' : 'recordings'}, ${(s.bytes / 1_000_000).toFixed(1)} MB.`;
    } catch (err) {
      stats.textContent = '';
      status.fail(err);
    }
  }

  // The list is reloaded before the command's word is shown: a fresh list clears the status line, and
  // the word said first was wiped a moment after it appeared.
  async function run(command, said) {
    let shown;
    try {
      const answer = await invoke(command);
      shown = () => status.ok(said(answer));
    } catch (err) {
      shown = () => status.fail(err);
    }
    await refresh();
    await reload();
    shown();
  }

  refresh();
  const node = el(
    'details',
    { class: 'history-upkeep' },
    el('summary', {}, 'Recordings and clean-up'),
    el(
      'div',
      { class: 'toolbar' },
      stats,
      confirmed('Delete the recordings', 'Delete every kept recording?', () => run('clear_history_audio', (n) => `The recordings of ${n} ${n === 1 ? 'dictation were' : 'dictations were'} deleted.`), { class: 'clear-audio danger' }),
      button('Delete old dictations now', () => run('purge_history', (n) => (n === 0 ? 'No dictation is past the time it is kept.' : `${n} old ${n === 1 ? 'dictation was' : 'dictations were'} deleted.`)), { class: 'purge-history' }),
      confirmed('Clear the history', 'Delete every dictation?', () => run('clear_history', () => 'The history is empty.'), { class: 'clear-history danger' }),
      confirmed('Delete all local data', 'Delete every dictation, note and meeting on this computer?', () => run('delete_local_data', () => 'Every dictation, note and meeting on this computer was deleted.'), { class: 'delete-local-data danger' }),
    ),
  );
  return { node, refresh };
}
