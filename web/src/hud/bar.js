// What the dictation bar shows, derived from the pipeline's events. The view is one state object;
// each event gives the next one, and the page paints it. Kept free of the page so it reads as a
// table of cases.

export const LEVEL_BARS = 7;

export function initialBar() {
  return { state: 'idle', mode: null, preparing: false, error: null, note: null, hovered: false, cursor: null, levels: [], meeting: null };
}

// The recorded meeting as "meeting://active" gives it: where its clock stands and whether the
// microphone is muted; null when none records.
export function meetingOf(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.meeting_id !== 'string') return null;
  const startedAt = Number(payload.started_at);
  const offset = Number(payload.offset_ms);
  return {
    id: payload.meeting_id,
    startedAt: Number.isFinite(startedAt) ? startedAt : Date.now(),
    offsetMs: Number.isFinite(offset) ? Math.max(offset, 0) : 0,
    muted: payload.mic_muted === true,
  };
}

// The meeting's time on its own timeline at `nowMs`: "m:ss", or "h:mm:ss" from the first hour.
export function meetingClock(meeting, nowMs) {
  const total = Math.max(0, Math.floor((meeting.offsetMs + nowMs - meeting.startedAt) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// What the bar says of the recorded meeting; null when none records.
export function meetingLabel(bar, nowMs) {
  if (!bar.meeting) return null;
  const clock = meetingClock(bar.meeting, nowMs);
  return bar.meeting.muted ? `Recording ${clock} · Muted` : `Recording ${clock}`;
}

const BUSY_LABELS = {
  finalizing: 'Transcribing',
  transcribing: 'Transcribing',
  injecting: 'Inserting',
};

// The label of a running stage; null when the bar has nothing to say.
export function stateLabel(bar) {
  switch (bar.state) {
    case 'recording':
      return bar.mode ? `Listening · ${bar.mode}` : 'Listening';
    case 'polishing':
      if (bar.modeId === 'translate') return 'Translating';
      if (bar.modeId === 'assistant') return 'Answering';
      return 'Polishing';
    default:
      return BUSY_LABELS[bar.state] ?? null;
  }
}

const ENGINE_NOTE = {
  heard: (n) => `Heard ${n.language} — not one of your languages`,
  fallback: (n) => `${n.best} would transcribe ${n.language} better than ${n.engine}`,
  gave_way: (n) => `${n.engine} stood back for ${n.language}: the local text model needs ${n.text_model_mb} MB`,
};

export function noteText(note) {
  const text = ENGINE_NOTE[note?.kind];
  return text ? text(note) : null;
}

// The pointer over the bar, [dx, dy] points from its top-left corner; null for anything else.
export function cursorOf(payload) {
  if (!Array.isArray(payload) || payload.length !== 2) return null;
  const [dx, dy] = payload.map(Number);
  return payload.every((v) => typeof v === 'number') && Number.isFinite(dx) && Number.isFinite(dy) ? { dx, dy } : null;
}

export function reduceBar(bar, event, payload) {
  switch (event) {
    case 'pipeline://state': {
      const state = typeof payload?.state === 'string' ? payload.state : 'idle';
      const next = { ...bar, state, mode: payload?.mode_name ?? null, modeId: payload?.mode_id ?? null };
      // A new dictation clears what the last one left on the bar.
      if (state === 'recording') Object.assign(next, { error: null, note: null, levels: [] });
      if (state === 'idle') Object.assign(next, { preparing: false, levels: [] });
      return next;
    }
    case 'pipeline://level': {
      if (bar.state !== 'recording') return bar;
      const rms = Number(payload?.rms);
      const level = Number.isFinite(rms) ? Math.min(Math.max(rms, 0), 1) : 0;
      return { ...bar, levels: [...bar.levels, level].slice(-LEVEL_BARS) };
    }
    case 'pipeline://error':
      return {
        ...bar,
        error: { code: String(payload?.code ?? ''), message: String(payload?.message ?? ''), action: payload?.action ?? null },
      };
    case 'pipeline://preparing':
      return { ...bar, preparing: payload === true };
    case 'pipeline://language-note':
      return noteText(payload) ? { ...bar, note: payload } : bar;
    case 'hud://hover':
      return payload === true ? { ...bar, hovered: true } : { ...bar, hovered: false, cursor: null };
    case 'hud://cursor':
      return { ...bar, cursor: cursorOf(payload) };
    case 'meeting://active':
      return { ...bar, meeting: meetingOf(payload) };
    default:
      return bar;
  }
}

// Where an error's button leads: settings of the application, or the system's privacy pages.
export function errorAction(action) {
  if (typeof action !== 'string' || action === '') return null;
  if (/microphone/i.test(action)) return { command: 'open_microphone_settings', args: {} };
  if (/accessibility/i.test(action)) return { command: 'request_accessibility', args: {} };
  if (/settings/i.test(action)) return { command: 'open_main_window', args: {} };
  return null;
}
