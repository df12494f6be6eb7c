import { el, invoke, listen, messageOf, mount } from '../shared/index.js';
import { mark } from '../mark/mark.js';
import { dragRegion } from '../window/window.js';
import { setNavigator } from '../shared/navigate.js';
import { historyScreen } from '../main/history.js';
import { settingsStore } from '../main/settings-store.js';
import { onboardingScreen } from '../main/onboarding.js';
// The introduction's choices hold the Models screen's lists: it comes with the page as well.
import { languagesScreen, modelsScreen } from '../main/models.js';

// The first screen and the first run's introduction come with the page; most other screens are
// fetched the first time they are shown, so that an idle window holds only the code of what it shows.
const SCREENS = [
  ['history', 'History', () => historyScreen],
  ['notes', 'Notes', () => import('../main/notes.js').then((m) => m.notesScreen)],
  ['meetings', 'Meetings', () => import('../main/meetings.js').then((m) => m.meetingsScreen)],
  ['import', 'Import', () => import('../main/import.js').then((m) => m.importScreen)],
  ['calendars', 'Calendars', () => import('../main/calendars.js').then((m) => m.calendarsScreen)],
  ['projects', 'Projects', () => import('../main/projects.js').then((m) => m.projectsScreen)],
  ['ask', 'Ask', () => import('../main/ask.js').then((m) => m.askScreen)],
  ['dictionary', 'Dictionary', () => import('../main/dictionary.js').then((m) => m.dictionaryScreen)],
  ['snippets', 'Snippets', () => import('../main/snippets.js').then((m) => m.snippetsScreen)],
  ['transforms', 'Transforms', () => import('../main/transforms.js').then((m) => m.transformsScreen)],
  ['insights', 'Insights', () => import('../main/insights.js').then((m) => m.insightsScreen)],
  ['models', 'Models', () => modelsScreen],
  ['languages', 'Languages', () => languagesScreen],
  ['permissions', 'Permissions', () => import('../main/permissions.js').then((m) => m.permissionsScreen)],
  ['settings', 'Settings', () => import('../main/settings.js').then((m) => m.settingsScreen)],
  ['account', 'Account', () => import('../main/account.js').then((m) => m.accountScreen)],
  ['sync', 'Sync', () => import('../main/sync.js').then((m) => m.syncScreen)],
  ['feedback', 'Feedback', () => import('../main/feedback.js').then((m) => m.feedbackScreen)],
];

const content = el('main', { class: 'content' });
const tabs = new Map();
let shown = null;
// The screen last asked for (its code may still be on its way) and the count of asks: only the
// newest ask is shown when several overtake each other.
let wanted = null;
let asks = 0;

// Shows the screen `name` (the first one for an unknown name). Answers the screen once it shows, or
// null when a later ask took its place or its code could not be loaded.
async function show(name) {
  const entry = SCREENS.find(([key]) => key === name) ?? SCREENS[0];
  const mine = ++asks;
  wanted = entry[0];
  for (const [key, tab] of tabs) tab.setAttribute('aria-current', key === entry[0] ? 'page' : 'false');
  let make;
  try {
    make = await entry[2]();
  } catch (err) {
    if (mine !== asks) return null;
    console.error(`the ${entry[0]} screen: ${messageOf(err)}`);
    shown?.dispose?.();
    shown = { name: entry[0], node: el('p', { class: 'status error', role: 'status' }, `The ${entry[1]} screen could not be loaded: ${messageOf(err)}`) };
    content.replaceChildren(shown.node);
    return null;
  }
  if (mine !== asks) return null;
  shown?.dispose?.();
  shown = make();
  shown.name = entry[0];
  content.replaceChildren(shown.node);
  return shown;
}

setNavigator((name) => (intro ? null : show(name)));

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

// The window follows the system's light or dark theme, as the page's colours do; its frame is
// told whenever the theme changes.
const darkTheme = window.matchMedia('(prefers-color-scheme: dark)');
const tellAppearance = () => invoke('set_window_appearance', { dark: darkTheme.matches }).catch((err) => console.error(`window appearance: ${messageOf(err)}`));
darkTheme.addEventListener('change', tellAppearance);
tellAppearance();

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
  else if (wanted !== 'models') show('models');
});

// A finished dictation lands in the history the user is looking at.
listen('pipeline://result', () => {
  if (shown?.name === 'history') shown.refresh?.();
});
listen('settings://open-languages', () => show('languages'));
// The notetaker opened from the menu or another window: the Meetings screen, on one meeting if named.
listen('notetaker://open', async ({ payload: id }) => {
  if (intro) return;
  const screen = wanted === 'meetings' && shown?.name === 'meetings' ? shown : await show('meetings');
  if (screen && screen === shown && typeof id === 'string' && id !== '') screen.openMeeting?.(id);
});
// The menu's account items open the Account screen first; it then shows the sign-in the menu
// started ("profiles://adding") or why it refused ("profiles://refused").
listen('account://open', () => {
  if (intro) return;
  if (wanted !== 'account') show('account');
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
