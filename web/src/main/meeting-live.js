// The meeting being recorded, as it is heard: its lines grouped by speaker as the back end stores
// them, the line still being spoken with its settled words, the sound levels and the recorder's
// notices. It follows the live meeting events of the back end for one meeting at a time.
import { button, el, invoke, listen, messageOf } from '../shared/index.js';
import { quickActions } from './quick-actions.js';
import { questionCard } from '../shared/meeting-question.js';
import { translationPicker } from './meeting-translation.js';

const NOTICE_TEXTS = {
  system_silent: () => 'No sound from the other side of the call yet. Check that this computer lets Vorbellix record system audio.',
  mic_lost: () => 'The microphone is gone: the rest of the meeting is not heard from your side.',
  transcription_failed: (n) => `Lines could not be transcribed: ${n.message ?? ''}`,
  consent_failed: (n) => `The consent message could not be posted: ${n.message ?? ''}`,
  consent_posted: () => 'The consent message was posted in the call.',
};

const STOP_REASONS = {
  user: 'You stopped the notes.',
  call_ended: 'The call ended.',
  silence: 'The recording was quiet for too long.',
  max_length: 'The meeting reached its longest length.',
  mic_lost: 'The microphone was lost.',
};

function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function meter(label) {
  const bar = el('meter', { min: '0', max: '1', value: '0', 'aria-label': label });
  return { node: el('label', { class: 'level' }, label, bar), set: (v) => (bar.value = typeof v === 'number' ? Math.min(1, Math.max(0, v)) : 0) };
}

export function liveView() {
  let meetingId = null;
  const lines = new Map();
  const title = el('h2', { class: 'live-title' });
  const transcript = el('div', { class: 'live-lines', 'aria-live': 'polite' });
  const previews = { mic: null, system: null };
  const previewBox = el('div', { class: 'live-previews' });
  const notices = el('ul', { class: 'live-notices' });
  const mic = meter('Microphone');
  const system = meter('Other side');
  const quick = quickActions(() => meetingId);
  const question = questionCard({ accept: (p) => meetingId !== null && p.meeting_id === meetingId });
  const translation = translationPicker({ meetingId: () => meetingId, onChange: () => draw() });
  // A flag on this moment of the meeting, as the Mark shortcut sets one; a press right after the
  // last one is dropped by the back end and answers nothing.
  // Its line is not the screen's status line, which the list's errors are read from.
  const markLine = el('span', { class: 'live-mark-status', role: 'status' });
  const markSays = (text, error = false) => {
    markLine.textContent = text;
    markLine.classList.toggle('error', error);
  };
  const markButton = button('Mark this moment', async () => {
    try {
      const mark = await invoke('mark_meeting', { note: null });
      markSays(mark ? `Marked at ${clock(mark.start_ms)}` : '');
    } catch (err) {
      markSays(messageOf(err), true);
    }
  }, { class: 'live-mark' });
  const node = el(
    'section',
    { class: 'live-view', hidden: true },
    title,
    el('div', { class: 'levels' }, mic.node, system.node, markButton, markLine),
    question.node,
    translation.node,
    notices,
    transcript,
    previewBox,
    quick.node,
  );

  // Consecutive lines of one speaker share one heading.
  function draw() {
    const sorted = [...lines.values()].sort((a, b) => a.start_ms - b.start_ms || a.id - b.id);
    const groups = [];
    for (const line of sorted) {
      const last = groups.at(-1);
      if (last && last.speaker === line.speaker) last.lines.push(line);
      else groups.push({ speaker: line.speaker, lines: [line] });
    }
    transcript.replaceChildren(
      ...groups.map((g) =>
        el(
          'div',
          { class: 'live-group', 'data-speaker': g.speaker },
          el('div', { class: 'live-speaker' }, g.speaker),
          ...g.lines.map((l) =>
            el(
              'p',
              { class: 'live-line', 'data-id': String(l.id) },
              el('span', { class: 'live-time' }, clock(l.start_ms)),
              ' ',
              l.text,
              translation.lineNode(l),
            ),
          ),
        ),
      ),
    );
  }

  function drawPreviews() {
    previewBox.replaceChildren(
      ...['mic', 'system']
        .map((source) => previews[source])
        .filter((p) => p && p.text)
        .map((p) => {
          const settled = p.stable ?? '';
          const tail = p.text.startsWith(settled) ? p.text.slice(settled.length) : p.text;
          return el(
            'p',
            { class: 'live-preview', 'data-source': p.source },
            el('span', { class: 'live-speaker' }, p.source === 'mic' ? 'You' : 'Them'),
            ' ',
            el('span', { class: 'preview-stable' }, settled),
            el('span', { class: 'preview-tail' }, tail),
          );
        }),
    );
  }

  function note(text, kind) {
    notices.append(el('li', { class: `live-notice ${kind}` }, text));
  }

  // The other side is heard after all: its "no sound yet" notice no longer holds.
  function otherSideHeard() {
    for (const n of notices.querySelectorAll('.live-notice.system_silent')) n.remove();
  }

  function show(meeting) {
    if (!meeting) {
      node.hidden = true;
      meetingId = null;
      return;
    }
    const id = meeting.meeting_id ?? meeting.id;
    if (id !== meetingId) {
      meetingId = id;
      lines.clear();
      translation.reset();
      previews.mic = previews.system = null;
      notices.replaceChildren();
      markSays('');
      draw();
      drawPreviews();
    }
    title.textContent = meeting.title || 'Untitled meeting';
    node.hidden = false;
  }

  const mine = (payload) => payload && meetingId !== null && payload.meeting_id === meetingId;
  const stops = [
    listen('meeting://line', ({ payload: line }) => {
      if (!mine(line)) return;
      if (line.source === 'system') otherSideHeard();
      lines.set(line.id, line);
      draw();
    }),
    listen('meeting://line-removed', ({ payload: p }) => {
      if (!mine(p)) return;
      lines.delete(p.id);
      draw();
    }),
    listen('meeting://preview', ({ payload: p }) => {
      if (!mine(p)) return;
      previews[p.source === 'mic' ? 'mic' : 'system'] = p;
      drawPreviews();
    }),
    listen('meeting://notice', ({ payload: n }) => {
      if (!mine(n)) return;
      if (n.kind === 'levels') {
        mic.set(n.mic);
        system.set(n.system);
        if (typeof n.system === 'number' && n.system > 0) otherSideHeard();
        return;
      }
      if (n.kind === 'stopped') {
        note(STOP_REASONS[n.reason] ?? 'The notes stopped.', 'stopped');
        return;
      }
      const text = NOTICE_TEXTS[n.kind];
      if (text) note(text(n), n.kind);
    }),
  ];

  return {
    node,
    show,
    // Lines the page read itself (a meeting already recording when the page opened).
    seed(segments) {
      for (const s of segments ?? []) lines.set(s.id, s);
      draw();
    },
    get meetingId() {
      return meetingId;
    },
    dispose: () => {
      for (const stop of stops) stop();
      quick.dispose();
      question.dispose();
      translation.dispose();
    },
  };
}
