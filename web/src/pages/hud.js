import { el, invoke, listen, messageOf, mount } from '../shared/index.js';
import { mark } from '../mark/mark.js';
import { keyLabel } from '../shared/keys.js';
import { errorAction, initialBar, LEVEL_BARS, meetingLabel, noteText, reduceBar, stateLabel } from '../hud/bar.js';
import { countdownText, reminderCard } from '../hud/reminder.js';
import { callCard, projectLine } from '../hud/call.js';
import { questionCard } from '../shared/meeting-question.js';

// How long an error or a note stays on an idle bar before the bar clears it.
const NOTICE_MS = 8000;

let bar = initialBar();
let noticeTimer = null;

const meterBars = Array.from({ length: LEVEL_BARS }, () => el('span', { class: 'meter-bar' }));
const meter = el('span', { class: 'meter', 'aria-hidden': 'true' }, meterBars);
// The bar lays out its parts as flex items, and the accessibility tree keeps no text of a flex item
// that has no role of its own: each part that shows text is a paragraph, so a screen reader reads it.
const TEXT = { role: 'paragraph' };
const label = el('span', { ...TEXT, class: 'label' });
const preparing = el('span', { ...TEXT, class: 'preparing' }, 'Preparing the speech model…');
const errorText = el('span', { ...TEXT, class: 'error-text' });
const actionButton = el('button', { type: 'button', class: 'action' });
const errorBox = el('span', { class: 'error', role: 'alert' }, errorText, actionButton);
const note = el('span', { ...TEXT, class: 'note' });
const hint = el('span', { ...TEXT, class: 'hint' });
const meetingText = el('span', { ...TEXT, class: 'meeting' });
const cardTitle = el('span', { ...TEXT, class: 'card-title' });
const cardWhen = el('span', { ...TEXT, class: 'card-when' });
const cardJoin = el('button', { type: 'button', class: 'card-join' }, 'Join');
const cardClose = el('button', { type: 'button', class: 'card-close', 'aria-label': 'Close' }, '×');
const card = el('span', { class: 'card', role: 'status' }, cardTitle, cardWhen, cardJoin, cardClose);
const view = el('div', { class: 'hud-view', 'data-state': 'idle' }, mark(''), meter, label, meetingText, preparing, errorBox, note, hint, card);
mount('hud-root', view);

function paint() {
  view.dataset.state = bar.state;
  view.classList.toggle('hovered', bar.hovered);
  view.classList.toggle('has-error', bar.error !== null);
  view.classList.toggle('has-note', bar.note !== null && bar.error === null);
  view.classList.toggle('is-preparing', bar.preparing);
  label.textContent = stateLabel(bar) ?? '';
  meterBars.forEach((node, i) => {
    const level = bar.levels[bar.levels.length - LEVEL_BARS + i] ?? 0;
    node.style.transform = `scaleY(${Math.max(0.12, Math.sqrt(level)).toFixed(3)})`;
  });
  errorText.textContent = bar.error?.message ?? '';
  actionButton.textContent = bar.error?.action ?? '';
  actionButton.hidden = !errorAction(bar.error?.action);
  note.textContent = noteText(bar.note) ?? '';
  view.classList.toggle('has-meeting', bar.meeting !== null);
  view.classList.toggle('meeting-muted', bar.meeting?.muted === true);
  meetingText.textContent = meetingLabel(bar, Date.now()) ?? '';
  // The glow under the pointer follows it while it is over the bar.
  view.classList.toggle('has-cursor', bar.cursor !== null);
  if (bar.cursor) {
    view.style.setProperty('--cursor-x', `${bar.cursor.dx}px`);
    view.style.setProperty('--cursor-y', `${bar.cursor.dy}px`);
  } else {
    view.style.removeProperty('--cursor-x');
    view.style.removeProperty('--cursor-y');
  }
}

// An error grows the bar to its message and button (the look the pointer gets over the bar) and
// keeps it so for a few seconds. The back end puts the bar back to its plain look right after a
// failed dictation ends, and once more when its hover watch lets go 320 ms later, so the page asks
// again after each of those, and every half second while the message stays.
const ERROR_MS = 6000;
const HOVER_RESTORE_MS = 400;
const REGROW_MS = 500;
let holdTimers = [];
let holding = false;
function growBar() {
  invoke('set_card_open', { open: false }).catch((err) => console.error(`set_card_open: ${messageOf(err)}`));
}
function stopHolding() {
  holdTimers.forEach(clearTimeout);
  holdTimers = [];
  holding = false;
}
function holdLarge() {
  stopHolding();
  holding = true;
  growBar();
  holdTimers.push(setTimeout(() => holding && growBar(), HOVER_RESTORE_MS));
  for (let at = HOVER_RESTORE_MS + REGROW_MS; at < ERROR_MS; at += REGROW_MS) holdTimers.push(setTimeout(() => holding && growBar(), at));
  holdTimers.push(
    setTimeout(() => {
      holding = false;
      if (bar.state !== 'idle') return;
      // The message goes with the large bar; a bar the pointer is over stays large (showing the
      // hover's hint), and the hover watch shrinks it when the pointer leaves.
      bar = { ...bar, error: null };
      paint();
      if (!bar.hovered) {
        invoke('set_menu_open', { open: false, dictating: false }).catch((err) => console.error(`set_menu_open: ${messageOf(err)}`));
      }
    }, ERROR_MS),
  );
}

function clearNoticesLater() {
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    if (bar.state !== 'idle') return;
    bar = { ...bar, error: null, note: null };
    paint();
  }, NOTICE_MS);
}

// The meeting's clock moves on by itself while it records.
let meetingTimer = null;
function followMeeting() {
  clearInterval(meetingTimer);
  meetingTimer = bar.meeting ? setInterval(paint, 1000) : null;
}

for (const event of ['pipeline://state', 'pipeline://level', 'pipeline://error', 'pipeline://preparing', 'pipeline://language-note', 'hud://hover', 'hud://cursor', 'meeting://active']) {
  listen(event, ({ payload }) => {
    const before = bar;
    bar = reduceBar(bar, event, payload);
    if (event === 'pipeline://error' || event === 'pipeline://language-note') clearNoticesLater();
    if (event === 'pipeline://error') holdLarge();
    else if (holding && event === 'pipeline://state' && bar.state === 'recording') stopHolding();
    else if (holding && event === 'pipeline://state' && bar.state === 'idle' && before.state !== 'idle') growBar();
    else if (holding && event === 'hud://hover' && payload === false) holdTimers.push(setTimeout(() => holding && growBar(), HOVER_RESTORE_MS));
    if (event === 'meeting://active') followMeeting();
    paint();
    // A dictation's bar is drawn: the back end measures how long that took from the start.
    if (event === 'pipeline://state' && bar.state === 'recording' && before.state !== 'recording') {
      requestAnimationFrame(() => requestAnimationFrame(() => invoke('bar_shown').catch((err) => console.error(`bar_shown: ${messageOf(err)}`))));
    }
  });
}

// The reminder card (look 5): the meeting's title as text, its countdown, a join button when it has a
// link and a take-notes button when it has none; closing it (or either button) lowers the card on the
// back end. A refused join or start stays on the card in place of its line (the countdown repaints
// every second) until the card goes or is tried again.
let reminder = null;
let countdownTimer = null;
// The detected call's card (a call that started while no meeting records): take notes or close. It
// goes before a reminder's: the call is the meeting under way, and its card is the one that takes
// its notes; a reminder still open shows again once the call ends.
let callShown = null;
function paintCard() {
  view.classList.toggle('has-card', reminder !== null || callShown !== null);
  view.classList.toggle('call-card', callShown !== null);
  if (callShown !== null) {
    cardTitle.textContent = callShown.title;
    cardWhen.textContent = callShown.error ?? callShown.line ?? callShown.detail;
    cardJoin.textContent = 'Take notes';
    cardJoin.hidden = false;
    return;
  }
  // A meeting with a link is joined there; one without (held in a room) can still have its notes taken.
  cardJoin.textContent = reminder?.joinable === false ? 'Take notes' : 'Join';
  cardTitle.textContent = reminder?.title ?? '';
  cardWhen.textContent = reminder ? (reminder.error ?? countdownText(reminder, Date.now())) : '';
  cardJoin.hidden = reminder === null;
}
function closeCard() {
  reminder = null;
  callShown = null;
  clearInterval(countdownTimer);
  paintCard();
  invoke('close_hud_card').catch((err) => console.error(`close_hud_card: ${messageOf(err)}`));
}
listen('meeting://reminder', ({ payload }) => {
  reminder = reminderCard(payload, Date.now());
  clearInterval(countdownTimer);
  if (reminder) countdownTimer = setInterval(paintCard, 1000);
  paintCard();
});
listen('meeting://call', ({ payload }) => {
  const next = callCard(payload);
  if (next === null) {
    // The call ended: its card goes, a reminder's stays.
    if (callShown !== null && reminder === null) closeCard();
    callShown = null;
    paintCard();
    return;
  }
  callShown = next;
  paintCard();
  invoke('hud_card_project')
    .then((project) => {
      if (callShown !== next) return;
      next.line = projectLine(next, project);
      paintCard();
    })
    .catch((err) => console.error(`hud_card_project: ${messageOf(err)}`));
});
cardClose.addEventListener('click', (e) => {
  e.stopPropagation();
  closeCard();
});
cardJoin.addEventListener('click', (e) => {
  e.stopPropagation();
  if (callShown !== null) {
    const call = callShown;
    call.error = null;
    invoke('start_meeting_for_call')
      .then(() => closeCard())
      .catch((err) => {
        call.error = messageOf(err);
        paintCard();
      });
    return;
  }
  const shown = reminder;
  const event = shown?.event;
  if (!event) return;
  shown.error = null;
  invoke('join_meeting', { event, takeNotes: !shown.joinable })
    .then(() => {
      if (reminder !== shown) return;
      // Joined: the reminder has done its work, and the bar is left to the call's card.
      reminder = null;
      clearInterval(countdownTimer);
      if (callShown === null) closeCard();
      else paintCard();
    })
    .catch((err) => {
      shown.error = messageOf(err);
      paintCard();
    });
});
paintCard();

// The recording meeting's question (look 5 as well): its text and answers on the bar until it is
// answered, withdrawn or replaced.
const question = questionCard({ onChange: (open) => view.classList.toggle('has-question', open) });
view.append(question.node);

actionButton.addEventListener('click', (e) => {
  e.stopPropagation();
  const target = errorAction(bar.error?.action);
  if (!target) return;
  invoke(target.command, target.args).catch((err) => {
    errorText.textContent = messageOf(err);
  });
  bar = { ...bar, error: null };
  paint();
  if (holding) {
    stopHolding();
    if (bar.state === 'idle' && !bar.hovered) invoke('set_menu_open', { open: false, dictating: false }).catch(() => {});
  }
});

// Dragging: the pointer's movement goes to the back end as it happens, one call in flight at a
// time with the movement in between summed up; the spot is stored when the button comes up.
let drag = null;
function sendMove(current) {
  if (!current || current.sending || (current.dx === 0 && current.dy === 0)) return;
  const { dx, dy } = current;
  current.dx = 0;
  current.dy = 0;
  current.sending = true;
  current.moved = true;
  invoke('move_hud', { dx, dy })
    .catch((err) => console.error(`move_hud: ${messageOf(err)}`))
    .finally(() => {
      current.sending = false;
      if (current.ended) finishDrag(current);
      else sendMove(current);
    });
}
function finishDrag(d) {
  if (d.sending || d.committed) return;
  if (d.dx !== 0 || d.dy !== 0) {
    d.ended = true;
    sendMove(d);
    return;
  }
  d.committed = true;
  if (d.moved) invoke('commit_hud_position').catch((err) => console.error(`commit_hud_position: ${messageOf(err)}`));
}
view.addEventListener('pointerdown', (e) => {
  if (e.button !== 0 || e.target === actionButton || card.contains(e.target) || question.node.contains(e.target)) return;
  drag = { x: e.screenX, y: e.screenY, dx: 0, dy: 0, sending: false, moved: false, ended: false, committed: false };
  view.setPointerCapture?.(e.pointerId);
});
view.addEventListener('pointermove', (e) => {
  if (!drag || drag.ended) return;
  drag.dx += e.screenX - drag.x;
  drag.dy += e.screenY - drag.y;
  drag.x = e.screenX;
  drag.y = e.screenY;
  sendMove(drag);
});
function endDrag() {
  if (!drag) return;
  const d = drag;
  drag = null;
  d.ended = true;
  finishDrag(d);
}
view.addEventListener('pointerup', endDrag);
view.addEventListener('pointercancel', endDrag);

// The hover hint names the dictation shortcut the settings hold.
function showShortcut(settings) {
  const combo = settings?.hotkeys?.primary?.combo;
  hint.textContent = combo ? `Hold ${keyLabel(combo)} to dictate` : '';
}
// "settings://changed" only says that something changed: the settings are read again.
let settingsReads = 0;
function readShortcut() {
  const mine = ++settingsReads;
  invoke('get_settings')
    .then((tree) => mine === settingsReads && showShortcut(tree))
    .catch(() => {});
}
readShortcut();
listen('settings://changed', readShortcut);

paint();
