// Calendars: whether this computer's own calendars are read, the Google and Outlook accounts
// connected to the notetaker with each one's last failure, every calendar with its colour and a
// switch that hides it, and the meetings of the coming hours with their links and projects.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { settingsStore } from './settings-store.js';

function when(ms, allDay) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return allDay ? `${d.toLocaleDateString()} · all day` : d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

function swatch(color) {
  const node = el('span', { class: 'calendar-colour', 'aria-hidden': 'true' });
  if (typeof color === 'string' && /^#[0-9a-fA-F]{6}$/.test(color)) node.style.background = color;
  else node.classList.add('no-colour');
  return node;
}

export function calendarsScreen() {
  const status = statusLine();
  const desktopSwitch = el('input', { type: 'checkbox', role: 'switch', class: 'desktop-calendar' });
  const desktopNote = el('p', { class: 'hint desktop-note' });
  const googleList = el('ul', { class: 'entries accounts google-accounts' });
  const outlookList = el('ul', { class: 'entries accounts outlook-accounts' });
  const googleConnect = el('div', { class: 'connect google-connect' });
  const outlookConnect = el('div', { class: 'connect outlook-connect' });
  const calendarList = el('ul', { class: 'entries calendars' });
  const noCalendars = el('p', { class: 'empty no-calendars' }, 'No calendars yet.');
  const eventList = el('ul', { class: 'entries calendar-events' });
  const noEvents = el('p', { class: 'empty no-events' }, 'No meetings in the coming two days.');
  const clientId = el('input', { type: 'text', class: 'client-id', placeholder: 'Client ID', 'aria-label': 'Google client ID' });
  const clientSecret = el('input', { type: 'password', class: 'client-secret', placeholder: 'Client secret', 'aria-label': 'Google client secret' });
  let sources = null;
  let disposed = false;
  let generation = 0;
  // The desktop switch is not painted while its own change is on its way (the access request, then
  // the stored choice): a refresh answered meanwhile holds the settings from before the change and
  // would flip the switch back. The change leaves it as stored, or puts it back when it failed.
  let switching = 0;

  const run = async (fn) => {
    try {
      await fn();
      return true;
    } catch (err) {
      if (!disposed) status.fail(messageOf(err));
      return false;
    }
  };

  function errorOf(account) {
    const pair = (sources?.errors ?? []).find(([name]) => name === account);
    return pair ? pair[1] : null;
  }

  function accountRow(kind, account) {
    const error = errorOf(account);
    return el(
      'li',
      { class: 'entry account', 'data-account': account, 'data-kind': kind },
      el('div', { class: 'entry-text account-name' }, account),
      error ? el('div', { class: 'entry-meta account-error' }, error) : null,
      el(
        'div',
        { class: 'entry-actions' },
        button('Disconnect', async (ev) => {
          ev.target.disabled = true;
          const ok = await run(() => settingsStore.run(`${kind}_calendar_disconnect`, { account }));
          ev.target.disabled = false;
          if (ok) {
            status.ok(`${account} is disconnected.`);
            await loadSources(false);
            await loadEvents();
          }
        }, { class: 'disconnect' }),
      ),
    );
  }

  function connectButton(label, command, args, cls, connected = () => {}) {
    return button(label, async (ev) => {
      ev.target.disabled = true;
      status.ok('Finish the sign-in in your browser…');
      const ok = await run(() => settingsStore.run(command, args()));
      ev.target.disabled = false;
      if (ok) {
        connected();
        status.ok('The account is connected.');
        await loadSources(false);
        await loadEvents();
      }
    }, { class: cls });
  }

  function showConnect() {
    if (!sources) return;
    if (sources.builtin_client) {
      googleConnect.replaceChildren(connectButton('Connect a Google account', 'google_calendar_connect', () => ({}), 'connect-google'));
    } else {
      clientSecret.placeholder = sources.secret_known ? 'Client secret (kept from before)' : 'Client secret';
      googleConnect.replaceChildren(
        el('p', { class: 'hint' }, 'This build has no Google client of its own: make an OAuth client (desktop app) in the Google Cloud console and give its ID and secret.'),
        el('div', { class: 'client-fields' }, clientId, clientSecret),
        el(
          'div',
          { class: 'toolbar' },
          button('Open the Google Cloud console', () => run(() => invoke('google_open_console')), { class: 'open-console' }),
          connectButton('Connect a Google account', 'google_calendar_connect', () => ({
            clientId: clientId.value.trim() || null,
            clientSecret: clientSecret.value.trim() || null,
          }), 'connect-google', () => {
            // The back end keeps the secret; the form is left empty for the next account.
            clientId.value = '';
            clientSecret.value = '';
          }),
        ),
      );
    }
    outlookConnect.replaceChildren(
      sources.outlook_client
        ? connectButton('Connect an Outlook account', 'outlook_calendar_connect', () => ({}), 'connect-outlook')
        : el('p', { class: 'hint no-outlook' }, 'This build has no Microsoft client, so Outlook accounts cannot be connected.'),
    );
  }

  function showAccounts(tree) {
    const n = tree?.notetaker ?? {};
    if (switching === 0) desktopSwitch.checked = n.calendar === true;
    googleList.replaceChildren(...(n.google_calendars ?? []).map((a) => accountRow('google', a)));
    outlookList.replaceChildren(...(n.outlook_calendars ?? []).map((a) => accountRow('outlook', a)));
  }

  function calendarRow(c) {
    const shown = el('input', { type: 'checkbox', class: 'calendar-shown', checked: c.hidden !== true, 'aria-label': `Show ${c.title || 'Untitled calendar'}` });
    shown.addEventListener('change', async () => {
      shown.disabled = true;
      const ok = await run(() => settingsStore.run('set_calendar_hidden', { id: c.id, hidden: !shown.checked }));
      shown.disabled = false;
      if (!ok) {
        shown.checked = !shown.checked;
        return;
      }
      await loadSources(false);
      await loadEvents();
    });
    return el(
      'li',
      { class: 'entry calendar', 'data-id': c.id, 'data-hidden': c.hidden ? 'true' : 'false' },
      swatch(c.color),
      el('label', { class: 'calendar-label' }, shown, el('span', { class: 'entry-text calendar-title' }, c.title || 'Untitled calendar')),
      el('span', { class: 'entry-meta calendar-account' }, c.account || c.source),
    );
  }

  function showCalendars() {
    const list = sources?.calendars ?? [];
    calendarList.replaceChildren(...list.map(calendarRow));
    noCalendars.hidden = list.length !== 0;
    showAccounts(settingsStore.get());
    showConnect();
  }

  function eventRow(e) {
    const facts = [when(e.start_ms, e.all_day), e.calendar, e.location].filter(Boolean);
    return el(
      'li',
      { class: 'entry calendar-event', 'data-id': e.id },
      swatch(e.color),
      el('div', { class: 'entry-text event-title' }, e.title || 'Untitled event'),
      el('div', { class: 'entry-meta event-when' }, facts.join(' · ')),
      e.conference_url ? el('div', { class: 'entry-meta event-link' }, e.conference_url) : null,
      e.project_id ? el('div', { class: 'entry-meta event-project', 'data-via': e.project_via ?? '' }, `Project: ${e.project_id}`) : null,
    );
  }

  async function loadSources(fresh) {
    const mine = ++generation;
    await run(async () => {
      const answer = await invoke('calendar_sources', fresh ? { fresh: true } : {});
      if (disposed || mine !== generation) return;
      sources = answer;
      showCalendars();
    });
  }

  async function loadEvents() {
    await run(async () => {
      const events = await invoke('calendar_events', {});
      if (disposed) return;
      eventList.replaceChildren(...(Array.isArray(events) ? events : []).map(eventRow));
      noEvents.hidden = eventList.children.length !== 0;
    });
  }

  desktopSwitch.addEventListener('change', async () => {
    const on = desktopSwitch.checked;
    desktopNote.textContent = '';
    switching += 1;
    let ok = false;
    try {
      if (on) {
        try {
          const granted = await invoke('request_calendar_access');
          if (granted !== true) desktopNote.textContent = 'Access to this computer’s calendars was refused.';
        } catch (err) {
          desktopNote.textContent = messageOf(err);
        }
      }
      ok = await run(() => settingsStore.update({ notetaker: { calendar: on } }));
    } finally {
      switching -= 1;
    }
    if (disposed) return;
    if (!ok) desktopSwitch.checked = !on;
    await loadSources(false);
    await loadEvents();
  });

  const refresh = button('Refresh', async (ev) => {
    ev.target.disabled = true;
    status.clear();
    await loadSources(true);
    await loadEvents();
    ev.target.disabled = false;
  }, { class: 'refresh-calendars' });

  const systemSettings = button('Calendar access settings', async () => {
    try {
      await invoke('calendar_open_system_settings');
      desktopNote.textContent = '';
    } catch (err) {
      desktopNote.textContent = messageOf(err);
    }
  }, { class: 'calendar-system-settings' });

  const unsubscribe = settingsStore.subscribe((tree) => {
    if (!disposed) showAccounts(tree);
  });
  const unlisten = listen('settings://changed', () => {
    if (!disposed) loadSources(false);
  });

  const node = el(
    'section',
    { class: 'calendars-screen' },
    el('h1', {}, 'Calendars'),
    el('div', { class: 'toolbar' }, refresh),
    status.node,
    el('h2', {}, 'This computer'),
    el('label', { class: 'switch-row' }, desktopSwitch, 'Read the calendars of this computer (Evolution Data Server)'),
    el('div', { class: 'toolbar' }, systemSettings),
    desktopNote,
    el('h2', {}, 'Google'),
    googleList,
    googleConnect,
    el('h2', {}, 'Outlook'),
    outlookList,
    outlookConnect,
    el('h2', {}, 'Calendars'),
    calendarList,
    noCalendars,
    el('h2', {}, 'Coming meetings'),
    eventList,
    noEvents,
  );

  showAccounts(settingsStore.get());
  settingsStore.load().then((tree) => {
    if (!disposed) showAccounts(tree);
  });
  loadSources(false);
  loadEvents();

  return {
    node,
    dispose() {
      disposed = true;
      unsubscribe();
      unlisten();
    },
  };
}
