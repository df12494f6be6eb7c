// Meetings: the stored meetings newest first, a page at a time by start time, with a project
// filter, and the search over titles, notes, summaries and transcripts. The list follows the
// meeting events of the back end. Start notes and Stop notes record a meeting; while one records,
// its live view shows above the list; a meeting opens on its own page.
import { button, debounce, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { liveView } from './meeting-live.js';
import { meetingPage, openTodosPanel } from './meeting-page.js';
import { accountMessage } from './account.js';
import { navigate } from '../shared/navigate.js';
import { meetingTitle } from './meeting-export.js';

export const PAGE_SIZE = 50;

function when(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString();
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function meetingRow(item) {
  const facts = [
    when(item.started_at),
    plural(item.words ?? 0, 'word', 'words'),
    item.todos_total ? `${item.todos_done ?? 0}/${item.todos_total} action items done` : null,
    plural(item.speakers ?? 0, 'speaker', 'speakers'),
    item.project_name,
  ].filter(Boolean);
  return el(
    'li',
    { class: 'entry meeting', 'data-id': String(item.id) },
    el('div', { class: 'entry-text meeting-title' }, meetingTitle(item.title)),
    el('div', { class: 'entry-meta' }, facts.join(' · ')),
  );
}

function hitRow(hit) {
  const facts = [when(hit.started_at), hit.project_name].filter(Boolean);
  return el(
    'li',
    { class: 'entry meeting-hit', 'data-id': String(hit.meeting_id) },
    el('div', { class: 'entry-text meeting-title' }, meetingTitle(hit.title)),
    el('div', { class: 'entry-meta' }, facts.join(' · ')),
    hit.snippet ? el('p', { class: 'snippet' }, hit.snippet) : null,
  );
}

export function meetingsScreen() {
  const status = statusLine();
  const list = el('ul', { class: 'entries meetings' });
  const empty = el('p', { class: 'empty' });
  const more = button('Earlier meetings', () => loadPage(false), { class: 'more' });
  const search = el('input', { type: 'search', placeholder: 'Search meetings', 'aria-label': 'Search meetings' });
  const projects = el('select', { 'aria-label': 'Project' }, el('option', { value: '' }, 'All projects'));
  const live = liveView();
  // The list's counts of done items follow a tick in the panel: storing it sends no meeting event.
  const todos = openTodosPanel({ onOpen: (id) => openMeeting(id), onChange: () => loadPage(true) });
  // Its own line, apart from the list's status: a refused start says why without hiding the list.
  const recordStatus = el('p', { class: 'record-status', role: 'status' });
  const start = button('Start notes', () => startNotes(), { class: 'start-notes primary' });
  const stop = button('Stop notes', () => stopNotes(), { class: 'stop-notes', hidden: true });
  // While a meeting records: mute (in the call when its button can be reached) and the consent message.
  const mute = button('Mute', () => toggleMic(), { class: 'toggle-mic', hidden: true });
  const consent = button('Post consent message', () => postConsent(), { class: 'post-consent', hidden: true });
  const home = el('div', { class: 'meetings-home' });
  let opened = null;
  const known = new Map();
  let query = '';
  let oldest = null;
  let generation = 0;

  function learnProjects(items) {
    for (const item of items) {
      if (!item.project_id || known.has(item.project_id)) continue;
      known.set(item.project_id, item.project_name ?? item.project_id);
      projects.append(el('option', { value: item.project_id }, item.project_name ?? item.project_id));
    }
  }

  function showEmpty() {
    empty.hidden = list.children.length !== 0;
    empty.textContent = query === '' ? 'No meetings yet.' : `No meeting matches “${query}”.`;
  }

  function failed(err) {
    list.replaceChildren();
    more.hidden = true;
    empty.hidden = true;
    status.fail(err);
  }

  async function loadPage(fresh) {
    const mine = fresh ? ++generation : generation;
    const project = projects.value || undefined;
    if (query !== '') {
      try {
        const hits = await invoke('search_meetings', { query, projectId: project });
        if (mine !== generation) return;
        status.clear();
        list.replaceChildren(...(Array.isArray(hits) ? hits : []).map(hitRow));
        more.hidden = true;
        showEmpty();
      } catch (err) {
        if (mine === generation) failed(err);
      }
      return;
    }
    if (fresh) oldest = null;
    more.disabled = true;
    try {
      const args = { limit: PAGE_SIZE, projectId: project };
      if (oldest !== null) args.until = oldest;
      const items = await invoke('list_meetings', args);
      if (mine !== generation) return;
      const page = Array.isArray(items) ? items : [];
      if (fresh) {
        list.replaceChildren();
        status.clear();
      }
      learnProjects(page);
      // A meeting that was recording before this page opened shows live too.
      const running = fresh && live.meetingId === null ? page.find((item) => item.status === 'recording') : undefined;
      if (running) {
        recording({ meeting_id: running.id, title: running.title });
        invoke('get_meeting', { id: running.id })
          .then((detail) => live.seed(detail.segments))
          .catch(() => {});
      }
      for (const item of page) list.append(meetingRow(item));
      if (page.length) oldest = page[page.length - 1].started_at;
      more.hidden = page.length < PAGE_SIZE;
      showEmpty();
    } catch (err) {
      if (mine === generation) failed(err);
    } finally {
      more.disabled = false;
    }
  }

  function recording(state) {
    if (state) recordStatus.textContent = '';
    live.show(state);
    start.hidden = !!state;
    stop.hidden = !state;
    showCallControls(state);
  }

  function showCallControls(state) {
    mute.hidden = !state;
    mute.textContent = state?.mic_muted ? 'Unmute' : 'Mute';
    mute.setAttribute('aria-pressed', state?.mic_muted ? 'true' : 'false');
    mute.title = state?.call_can_toggle ? 'Mutes you in the call too' : 'Mutes your microphone in these notes';
    consent.hidden = !(state && (state.call_pid !== null && state.call_pid !== undefined));
  }

  async function toggleMic() {
    mute.disabled = true;
    try {
      const state = await invoke('toggle_meeting_mic');
      showCallControls(state);
    } catch (err) {
      recordStatus.textContent = messageOf(err);
    } finally {
      mute.disabled = false;
    }
  }

  async function postConsent() {
    consent.disabled = true;
    recordStatus.textContent = 'Posting the consent message…';
    try {
      await invoke('post_consent_message');
      recordStatus.textContent = 'The consent message was posted in the call.';
    } catch (err) {
      recordStatus.textContent = messageOf(err);
    } finally {
      consent.disabled = false;
    }
  }

  async function startNotes() {
    start.disabled = true;
    try {
      const meeting = await invoke('start_meeting', { request: {} });
      recordStatus.textContent = '';
      if (meeting) recording(meeting);
    } catch (err) {
      recordStatus.textContent = messageOf(err);
      // The notes need an account: the refusal comes with the way to one.
      if (/^Sign in to Vorbellix/.test(messageOf(err))) signIn.node.hidden = false;
    } finally {
      start.disabled = false;
    }
  }

  async function stopNotes() {
    try {
      const id = await invoke('stop_meeting', {});
      recordStatus.textContent = '';
      if (id === null) recording(null);
    } catch (err) {
      recordStatus.textContent = messageOf(err);
    }
  }

  function openMeeting(id) {
    if (opened) {
      opened.node.remove();
      opened.dispose();
    }
    opened = meetingPage(id, {
      onClose: () => closeMeeting(),
      onDeleted: () => {
        closeMeeting();
        todos.refresh();
      },
    });
    home.hidden = true;
    node.append(opened.node);
  }

  function closeMeeting() {
    if (opened) {
      opened.node.remove();
      opened.dispose();
      opened = null;
    }
    home.hidden = false;
    loadPage(true);
    todos.refresh();
  }

  list.addEventListener('click', (e) => {
    const row = e.target.closest('[data-id]');
    if (row) openMeeting(row.dataset.id);
  });

  const searchNow = debounce(() => {
    query = search.value.trim();
    loadPage(true);
  }, 200);
  search.addEventListener('input', () => searchNow());
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') searchNow.flush();
  });
  projects.addEventListener('change', () => loadPage(true));

  // A burst of transcript lines refreshes once.
  const refreshSoon = debounce(() => loadPage(true), 300);
  const stops = [
    listen('meeting://meeting', () => refreshSoon()),
    listen('meeting://line', () => refreshSoon()),
    listen('meeting://active', ({ payload: state }) => recording(state)),
  ];

  const signIn = signInOffer();
  home.append(el('div', { class: 'toolbar' }, search, projects), status.node, list, empty, more, todos.node);
  const node = el(
    'section',
    { class: 'screen meetings-screen' },
    signIn.node,
    el('div', { class: 'toolbar record' }, start, stop, mute, consent),
    recordStatus,
    live.node,
    home,
  );
  loadPage(true);
  return {
    node,
    refresh: () => loadPage(true),
    openMeeting,
    dispose: () => {
      for (const unlisten of stops) unlisten();
      signIn.dispose();
      live.dispose();
      if (opened) opened.dispose();
    },
  };
}

// Meeting notes need a signed-in account while accounts are on: said before the user tries, with a
// button that starts the sign-in and shows it on the Account screen.
function signInOffer() {
  // Not the screen's .status line: the list's own status stays the first a reader or a test finds.
  const line = el('p', { class: 'sign-in-status', role: 'status' });
  const go = button('Sign in', async () => {
    go.disabled = true;
    try {
      await invoke('account_sign_in');
      navigate('account');
    } catch (err) {
      line.textContent = accountMessage(err);
    } finally {
      go.disabled = false;
    }
  }, { class: 'meetings-sign-in primary' });
  const node = el('div', { class: 'notice meetings-need-sign-in', hidden: true }, el('p', {}, 'Meeting notes need a Vorbellix account. Sign in to take notes.'), go, line);
  const paint = (view) => {
    if (view && typeof view === 'object') node.hidden = !(view.enabled && !['signed_in', 'signing_in'].includes(view.status?.state));
  };
  invoke('account_state').then(paint, () => {});
  const off = listen('account://changed', ({ payload }) => paint(payload));
  return { node, dispose: off };
}
