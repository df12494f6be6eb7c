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

  const node = el('section', { class: 'screen history' }, el('div', { class: 'toolbar' }, search), status.node, list, empty, more);
  loadPage(true);
  return { node, refresh: () => loadPage(true) };
}
