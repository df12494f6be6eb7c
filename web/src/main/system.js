// The Settings parts that reach outside the settings tree: the version and its updates, the
// command-line link, the data folder, the web site's pages and the applications the dictation bar
// stays hidden over. Each is a custom part of a settings group: { node, dispose }.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { settingsStore } from './settings-store.js';

function row(...children) {
  return el('div', { class: 'field' }, ...children);
}

function describeStatus(s) {
  if (!s) return '';
  if (s.error) return `The update check failed: ${s.error}`;
  if (s.needs_macos) return `A newer version is out but needs a newer system (${s.needs_macos}).`;
  if (s.available) return `Version ${s.available} is available.`;
  return 'This is the newest version.';
}

function megabytes(n) {
  return `${(n / 1_000_000).toFixed(1)} MB`;
}

// The running version, a check of the release feed, and the install with its progress.
export function updatePanel() {
  const version = el('span', { class: 'update-current' });
  const said = el('p', { class: 'update-status' });
  const notes = el('p', { class: 'update-notes hint' });
  const progress = el('progress', { class: 'update-progress', max: '1', value: '0', hidden: true });
  const progressText = el('span', { class: 'update-progress-text' });
  const line = statusLine();
  let disposed = false;

  const install = button('Install and restart', async () => {
    install.disabled = true;
    progress.hidden = false;
    line.clear();
    try {
      // A successful install restarts the program and never answers.
      const answer = await invoke('install_update');
      if (typeof answer === 'string' && answer !== '') line.fail(answer);
    } catch (err) {
      line.fail(messageOf(err));
    } finally {
      install.disabled = false;
    }
  }, { class: 'update-install', hidden: true });

  // `checked` is false for the status read without asking the feed: it knows the running version
  // and nothing about newer ones, so it must not say this is the newest.
  function show(s, checked = true) {
    if (!s || disposed) return;
    version.textContent = `Vorbellix ${s.current}`;
    if (!checked) return;
    said.textContent = describeStatus(s);
    notes.textContent = s.available && s.notes ? s.notes : '';
    install.hidden = !s.available;
  }

  const check = button('Check for updates', async () => {
    check.disabled = true;
    said.textContent = 'Checking…';
    try {
      show(await invoke('update_status', { force: true }));
      line.clear();
    } catch (err) {
      said.textContent = '';
      line.fail(messageOf(err));
    } finally {
      check.disabled = false;
    }
  }, { class: 'update-check' });

  const stops = [
    listen('update://status', ({ payload }) => show(payload)),
    listen('update://progress', ({ payload }) => {
      progress.hidden = false;
      const done = Number(payload?.downloaded ?? 0);
      const total = payload?.total;
      if (typeof total === 'number' && total > 0) {
        progress.max = String(total);
        progress.value = String(done);
        progressText.textContent = `${megabytes(done)} of ${megabytes(total)}`;
      } else {
        progress.removeAttribute('value');
        progressText.textContent = `${megabytes(done)} downloaded`;
      }
    }),
  ];
  invoke('update_status', { force: false }).then((s) => show(s, false), (err) => line.fail(messageOf(err)));
  return {
    node: el(
      'div',
      { class: 'update-panel' },
      row(version, el('span', { class: 'control' }, check, install)),
      said,
      notes,
      el('div', { class: 'field' }, progress, progressText),
      line.node,
    ),
    dispose: () => {
      disposed = true;
      for (const stop of stops) stop();
    },
  };
}

// The `vorbellix` command in the shell's path: its state, install and remove. A failure names the
// commands that fix it by hand.
export function cliPanel() {
  const said = el('p', { class: 'cli-state' });
  const line = statusLine();
  const install = button('Install', () => act('install_cli'), { class: 'cli-install' });
  const remove = button('Remove', () => act('remove_cli'), { class: 'cli-remove' });

  function show(s) {
    if (!s) return;
    if (!s.installed) said.textContent = `The vorbellix command is not installed (${s.path}).`;
    else if (s.stale) said.textContent = `${s.path} points at another copy of Vorbellix. Install again to point it here.`;
    else said.textContent = `The vorbellix command is installed at ${s.path}.`;
    install.textContent = s.installed ? 'Install again' : 'Install';
    remove.disabled = !s.installed;
  }

  async function act(command) {
    try {
      show(await invoke(command));
      line.clear();
    } catch (err) {
      line.fail(messageOf(err));
    }
  }

  invoke('cli_status').then(show, (err) => line.fail(messageOf(err)));
  return { node: el('div', { class: 'cli-panel' }, said, el('div', { class: 'toolbar' }, install, remove), line.node) };
}

// Where this profile's files are, shown in the file manager on request.
export function dataFolderPanel() {
  const path = el('code', { class: 'data-folder' });
  const line = statusLine();
  const reveal = button('Show in file manager', async () => {
    try {
      await invoke('reveal_app_data_dir');
      line.clear();
    } catch (err) {
      line.fail(messageOf(err));
    }
  }, { class: 'data-folder-reveal' });
  invoke('app_data_dir').then((p) => (path.textContent = p ?? ''), (err) => line.fail(messageOf(err)));
  return { node: el('div', { class: 'data-folder-panel' }, row(path, el('span', { class: 'control' }, reveal)), line.node) };
}

const SITE_PAGES = [
  ['home', 'Website'],
  ['guide', 'Guide'],
  ['releases', 'Release notes'],
  ['download', 'Download'],
];

export function sitePanel() {
  const line = statusLine();
  const links = SITE_PAGES.map(([page, title]) =>
    button(title, async () => {
      try {
        await invoke('open_site', { page });
        line.clear();
      } catch (err) {
        line.fail(messageOf(err));
      }
    }, { class: 'site-page', 'data-page': page }),
  );
  return { node: el('div', { class: 'site-panel' }, el('div', { class: 'toolbar' }, links), line.node) };
}

// The applications over which the dictation bar stays hidden, chosen from the installed and
// running ones.
export function suppressedAppsPanel() {
  const list = el('ul', { class: 'rows suppressed-apps' });
  const picker = el('select', { class: 'suppressed-pick', 'aria-label': 'Application' });
  const line = statusLine();
  let apps = [];

  const chosen = () => (Array.isArray(settingsStore.get()?.general?.suppressed_apps) ? settingsStore.get().general.suppressed_apps : []);
  const nameOf = (id) => apps.find((a) => a.bundle_id === id)?.name || id;

  async function save(next) {
    try {
      await settingsStore.update({ general: { suppressed_apps: next } });
      line.clear();
    } catch (err) {
      line.fail(messageOf(err));
    }
  }

  function paint() {
    const ids = chosen();
    list.replaceChildren(
      ...ids.map((id) =>
        el('li', { class: 'row suppressed-app', 'data-id': id }, el('div', { class: 'entry-text' }, nameOf(id)),
          button('Remove', () => save(ids.filter((x) => x !== id)), { class: 'suppressed-remove' })),
      ),
    );
    const open = apps.filter((a) => !ids.includes(a.bundle_id));
    picker.replaceChildren(
      el('option', { value: '' }, open.length ? 'Choose an application…' : 'No other applications found'),
      ...open.map((a) => el('option', { value: a.bundle_id }, a.name || a.bundle_id)),
    );
  }

  const add = button('Add', () => {
    if (picker.value) save([...chosen(), picker.value]);
  }, { class: 'suppressed-add' });

  const unsubscribe = settingsStore.subscribe(() => paint());
  invoke('installed_apps').then(
    (answer) => {
      apps = Array.isArray(answer) ? answer : [];
      paint();
    },
    (err) => line.fail(messageOf(err)),
  );
  paint();
  return {
    node: el('div', { class: 'suppressed-panel' }, list, el('div', { class: 'add-row' }, picker, add), line.node),
    dispose: () => unsubscribe(),
  };
}
