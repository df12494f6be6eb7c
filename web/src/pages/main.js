import { el, listen, mount } from '../shared/index.js';
import { mark } from '../mark/mark.js';
import { dragRegion } from '../window/window.js';
import { historyScreen } from '../main/history.js';
import { notesScreen } from '../main/notes.js';
import { dictionaryScreen } from '../main/dictionary.js';
import { snippetsScreen } from '../main/snippets.js';
import { transformsScreen } from '../main/transforms.js';
import { insightsScreen } from '../main/insights.js';
import { languagesScreen, modelsScreen } from '../main/models.js';
import { settingsScreen } from '../main/settings.js';
import { settingsStore } from '../main/settings-store.js';
import { meetingsScreen } from '../main/meetings.js';
import { importScreen } from '../main/import.js';
import { calendarsScreen } from '../main/calendars.js';
import { projectsScreen } from '../main/projects.js';
import { askScreen } from '../main/ask.js';
import { permissionsScreen } from '../main/permissions.js';
import { accountScreen } from '../main/account.js';
import { onboardingScreen } from '../main/onboarding.js';
import { feedbackScreen } from '../main/feedback.js';
import { syncScreen } from '../main/sync.js';

const SCREENS = [
  ['history', 'History', historyScreen],
  ['notes', 'Notes', notesScreen],
  ['meetings', 'Meetings', meetingsScreen],
  ['import', 'Import', importScreen],
  ['calendars', 'Calendars', calendarsScreen],
  ['projects', 'Projects', projectsScreen],
  ['ask', 'Ask', askScreen],
  ['dictionary', 'Dictionary', dictionaryScreen],
  ['snippets', 'Snippets', snippetsScreen],
  ['transforms', 'Transforms', transformsScreen],
  ['insights', 'Insights', insightsScreen],
  ['models', 'Models', modelsScreen],
  ['languages', 'Languages', languagesScreen],
  ['permissions', 'Permissions', permissionsScreen],
  ['settings', 'Settings', settingsScreen],
  ['account', 'Account', accountScreen],
  ['sync', 'Sync', syncScreen],
  ['feedback', 'Feedback', feedbackScreen],
];

const content = el('main', { class: 'content' });
const tabs = new Map();
let shown = null;

function show(name) {
  const entry = SCREENS.find(([key]) => key === name) ?? SCREENS[0];
  shown?.dispose?.();
  shown = entry[2]();
  shown.name = entry[0];
  content.replaceChildren(shown.node);
  for (const [key, tab] of tabs) tab.setAttribute('aria-current', key === entry[0] ? 'page' : 'false');
}

const nav = el(
  'nav',
  { class: 'sidebar' },
  SCREENS.map(([key, title]) => {
    const tab = el('button', { type: 'button', class: 'tab', 'data-screen': key, onclick: () => show(key) }, title);
    tabs.set(key, tab);
    return tab;
  }),
);

const body = el('div', { class: 'body' }, nav, content);
mount('root', el('div', { class: 'main-view' }, dragRegion(el('header', {}, mark())), body));

// A first run opens on the introduction; the screens come once it is finished. The first screen
// loads while the settings are read, out of sight until they say which of the two to show.
let intro = null;
content.hidden = true;
show('history');
settingsStore.load().then((tree) => {
  if (!tree || tree.general?.onboarding_completed === true) {
    content.hidden = false;
    return;
  }
  intro = onboardingScreen({
    onDone: () => {
      intro = null;
      content.hidden = false;
      body.replaceChildren(nav, content);
      show('history');
    },
  });
  body.replaceChildren(intro.node);
});

// A dictation that found no speech model: this window offers one (the bar's button brings it up).
listen('pipeline://error', ({ payload }) => {
  if (payload?.code !== 'model' || !/download/i.test(payload?.action ?? '')) return;
  if (intro) intro.show('model');
  else if (shown?.name !== 'models') show('models');
});

// A finished dictation lands in the history the user is looking at.
listen('pipeline://result', () => {
  if (shown?.name === 'history') shown.refresh?.();
});
listen('settings://open-languages', () => show('languages'));
// The notetaker opened from the menu or another window: the Meetings screen, on one meeting if named.
listen('notetaker://open', ({ payload: id }) => {
  if (intro) return;
  if (shown?.name !== 'meetings') show('meetings');
  if (typeof id === 'string' && id !== '') shown?.openMeeting?.(id);
});
// The menu's account items open the Account screen first; it then shows the sign-in the menu
// started ("profiles://adding") or why it refused ("profiles://refused").
listen('account://open', () => {
  if (intro) return;
  if (shown?.name !== 'account') show('account');
});

// Dictated text for this window goes where the user is typing in it.
listen('pipeline://insert', ({ payload }) => {
  const target = document.activeElement;
  if (typeof payload !== 'string' || !target || !('value' in target) || target.readOnly) return;
  if (typeof target.setRangeText !== 'function') return;
  try {
    target.setRangeText(payload, target.selectionStart ?? target.value.length, target.selectionEnd ?? target.value.length, 'end');
  } catch {
    return;
  }
  target.dispatchEvent(new Event('input', { bubbles: true }));
});
