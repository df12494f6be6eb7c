// Projects: the list with each project's notes and action-item counts (archived ones on request),
// making, renaming, describing, archiving and deleting a project, and one project's page with its
// meetings, open action items, calendar ties and upcoming meetings, the filing of unfiled meetings
// with the suggested project, and the project's chat. It follows "project://changed".
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { copyText, meetingTitle, UNTITLED_MEETING } from './meeting-export.js';
import { chatView } from './chat-view.js';

function day(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

function countsText(p) {
  const notes = p.notes === 1 ? '1 note' : `${p.notes} notes`;
  return `${notes} · ${p.open_todos} open · ${p.done_todos} done`;
}

export function projectsScreen() {
  const status = statusLine();
  const showArchived = el('input', { type: 'checkbox', class: 'show-archived' });
  const list = el('ul', { class: 'entries projects' });
  const empty = el('p', { class: 'empty no-projects' }, 'No projects yet.');
  const name = el('input', { type: 'text', class: 'project-name', placeholder: 'Project name', 'aria-label': 'Project name' });
  const about = el('input', { type: 'text', class: 'project-description', placeholder: 'Description', 'aria-label': 'Description' });
  const pageBox = el('div', { class: 'project-page-box' });
  let openId = null;
  let page = null;
  let disposed = false;

  const run = async (fn) => {
    try {
      return await fn();
    } catch (err) {
      if (!disposed) status.fail(messageOf(err));
      return undefined;
    }
  };

  function row(p) {
    const rename = el('input', { type: 'text', class: 'rename', value: p.name, 'aria-label': 'Name' });
    const describe = el('input', { type: 'text', class: 'describe', value: p.description, 'aria-label': 'Description' });
    const confirm = button('Delete for good', () => run(async () => {
      await invoke('delete_project', { id: p.id });
      if (openId === p.id) closePage();
    }), { class: 'confirm-delete', hidden: true });
    return el(
      'li',
      { class: `entry project${p.archived_at !== null ? ' archived' : ''}`, 'data-id': p.id },
      button(p.name, () => openPage(p.id), { class: 'entry-text project-open' }),
      el('div', { class: 'entry-meta project-counts' }, countsText(p)),
      p.description ? el('div', { class: 'entry-meta project-about' }, p.description) : null,
      el(
        'div',
        { class: 'entry-actions' },
        rename,
        describe,
        button('Save', () => run(() => invoke('update_project', { id: p.id, name: rename.value, description: describe.value })), { class: 'save-project' }),
        button(p.archived_at !== null ? 'Restore' : 'Archive', () => run(() => invoke('set_project_archived', { id: p.id, archived: p.archived_at === null })), {
          class: 'archive-project',
        }),
        button('Delete', (e) => {
          e.currentTarget.hidden = true;
          confirm.hidden = false;
        }, { class: 'delete-project' }),
        confirm,
      ),
    );
  }

  // Each "project://changed" asks for the list again, and the answers can come back in any order:
  // only the newest one paints, or an older list would bring a deleted project back.
  let asked = 0;

  async function refresh() {
    const mine = ++asked;
    // Archived ones are asked for too, so an open project that another window deleted is seen
    // to be gone here, in the same turn that takes it off the list.
    const all = await run(() => invoke('list_projects', { includeArchived: true }));
    if (!all || disposed || mine !== asked) return;
    const projects = showArchived.checked ? all : all.filter((p) => p.archived_at === null);
    empty.hidden = projects.length !== 0;
    list.replaceChildren(...projects.map(row));
    if (openId && !all.some((p) => p.id === openId)) closePage();
    else if (openId) page?.refresh();
  }

  function closePage() {
    page?.dispose();
    page = null;
    openId = null;
    pageBox.replaceChildren();
  }

  function openPage(id) {
    closePage();
    openId = id;
    page = projectPage(id, status);
    pageBox.replaceChildren(page.node);
  }

  showArchived.addEventListener('change', refresh);
  const create = button('Create project', () => run(async () => {
    const made = await invoke('create_project', { name: name.value, description: about.value });
    name.value = '';
    about.value = '';
    status.ok(`Created ${made.name}`);
  }), { class: 'create-project' });

  const stop = listen('project://changed', () => refresh());
  refresh();
  return {
    node: el(
      'section',
      { class: 'projects-screen' },
      el('h1', {}, 'Projects'),
      el('div', { class: 'project-new' }, name, about, create),
      el('label', { class: 'switch-row' }, showArchived, 'Show archived projects'),
      list,
      empty,
      status.node,
      pageBox,
    ),
    refresh,
    dispose() {
      disposed = true;
      stop();
      closePage();
    },
  };
}

function projectPage(id, status) {
  const title = el('h2', { class: 'project-title' });
  const counts = el('p', { class: 'project-page-counts' });
  const meetings = el('ul', { class: 'entries project-meetings' });
  const todos = el('ul', { class: 'entries project-todos' });
  const ties = el('ul', { class: 'entries project-ties' });
  const upcoming = el('ul', { class: 'entries project-upcoming' });
  const unfiled = el('ul', { class: 'entries unfiled-meetings' });
  const chat = chatView({ projectId: id });
  let disposed = false;
  let projects = [];

  const run = async (fn) => {
    try {
      return await fn();
    } catch (err) {
      if (!disposed) status.fail(messageOf(err));
      return undefined;
    }
  };

  function filingRow(m) {
    const choice = el('select', { class: 'file-into', 'aria-label': 'Project' }, ...projects.map((p) => el('option', { value: p.id }, p.name)));
    const hint = el('span', { class: 'entry-meta suggestion' });
    choice.value = id;
    run(async () => {
      const s = await invoke('suggest_project', { title: m.title ?? '', attendees: m.attendees ?? [] });
      if (disposed || !s) return;
      choice.value = s.project.id;
      hint.textContent = s.reason === 'title' ? `Suggested: ${s.project.name} (same title)` : `Suggested: ${s.project.name} (same people)`;
    });
    return el(
      'li',
      { class: 'entry unfiled', 'data-id': m.id },
      el('div', { class: 'entry-text' }, meetingTitle(m.title)),
      hint,
      choice,
      button('File', () => run(() => invoke('set_meeting_project', { meetingId: m.id, projectId: choice.value })), { class: 'file-meeting' }),
    );
  }

  // A refresh is several reads, and the next "project://changed" can start another before one ends:
  // only the newest goes on painting, or two would each add the calendar's meetings.
  let asked = 0;

  async function refresh() {
    const mine = ++asked;
    const current = () => !disposed && mine === asked;
    const detail = await run(() => invoke('get_project', { id }));
    if (!detail || !current()) return;
    const p = detail.project;
    title.textContent = p.name;
    counts.textContent = countsText(p);
    todos.replaceChildren(
      ...detail.todos.filter((t) => !t.done).map((t) => el('li', { class: 'entry todo' }, t.owner ? `${t.owner}: ${t.title}` : t.title, el('span', { class: 'entry-meta' }, ` — ${t.meeting_title || 'Untitled meeting'}`))),
    );
    ties.replaceChildren(
      ...detail.events.map((e) =>
        el(
          'li',
          { class: 'entry tie', 'data-key': e.key, 'data-kind': e.kind },
          el('div', { class: 'entry-text' }, e.title || e.key, e.kind === 'series' ? ' (recurring)' : ''),
          button('Unassign', () => run(() => invoke('unassign_project_event', { kind: e.kind, key: e.key })), { class: 'unassign' }),
        ),
      ),
    );
    upcoming.replaceChildren(...detail.upcoming.map((e) => el('li', { class: 'entry upcoming' }, e.title || 'Untitled meeting', el('span', { class: 'entry-meta' }, ` — ${day(e.start_ms)}`))));
    const filed = await run(() => invoke('list_meetings', { projectId: id }));
    if (!current()) return;
    if (filed) {
      meetings.replaceChildren(
        ...filed.map((m) =>
          el(
            'li',
            { class: 'entry project-meeting', 'data-id': m.id },
            el('div', { class: 'entry-text' }, meetingTitle(m.title)),
            el('span', { class: 'entry-meta' }, day(m.started_at)),
            button('Take out', () => run(() => invoke('set_meeting_project', { meetingId: m.id })), { class: 'unfile-meeting' }),
          ),
        ),
      );
    }
    const listed = await run(() => invoke('list_projects', {}));
    if (!current()) return;
    projects = listed ?? [];
    const all = await run(() => invoke('list_meetings', {}));
    if (!current()) return;
    if (all) unfiled.replaceChildren(...all.filter((m) => m.project_id === null).map(filingRow));
    const events = await run(() => invoke('calendar_events', { hours: 720 }));
    if (!current()) return;
    if (events) {
      const tied = new Set(detail.upcoming.map((e) => e.id));
      upcoming.append(
        ...events
          .filter((e) => !tied.has(e.id))
          .map((e) =>
            el(
              'li',
              { class: 'entry assignable', 'data-id': e.id },
              e.title || 'Untitled meeting',
              el('span', { class: 'entry-meta' }, ` — ${day(e.start_ms)}`),
              button('Assign this meeting', () => run(() => invoke('assign_project_event', { projectId: id, kind: 'occurrence', key: e.id, title: e.title ?? '' })), {
                class: 'assign-occurrence',
              }),
              e.series_key
                ? button('Assign the series', () => run(() => invoke('assign_project_event', { projectId: id, kind: 'series', key: e.series_key, title: e.title ?? '' })), {
                    class: 'assign-series',
                  })
                : null,
            ),
          ),
      );
    }
  }

  // The whole project as one Markdown file, or on the clipboard.
  const markdown = el(
    'div',
    { class: 'project-export' },
    button('Save as Markdown…', () => run(async () => {
      const path = await invoke('save_project_markdown', { id, untitled: UNTITLED_MEETING });
      if (disposed) return;
      if (path === null || path === undefined) status.clear();
      else status.ok(`Saved to ${path}`);
    }), { class: 'project-save-markdown' }),
    ' ',
    button('Copy as Markdown', () => run(async () => {
      await copyText(await invoke('project_markdown', { id, untitled: UNTITLED_MEETING }));
      if (!disposed) status.ok('Copied the project as Markdown');
    }), { class: 'project-copy-markdown' }),
  );

  refresh();
  return {
    node: el(
      'article',
      { class: 'project-page', 'data-id': id },
      title,
      counts,
      markdown,
      el('h3', {}, 'Meetings'),
      meetings,
      el('h3', {}, 'Open action items'),
      todos,
      el('h3', {}, 'Calendar ties'),
      ties,
      el('h3', {}, 'Upcoming meetings'),
      upcoming,
      el('h3', {}, 'File meetings'),
      unfiled,
      el('h3', {}, 'Ask about this project'),
      chat.node,
    ),
    refresh,
    dispose() {
      disposed = true;
      chat.dispose();
    },
  };
}
