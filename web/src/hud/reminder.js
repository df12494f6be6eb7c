// The meeting-reminder card on the dictation bar: what "meeting://reminder" carries, turned into the
// card's texts. Kept free of the page so its cases read as a table.

// The card for a reminder payload ({event, starts_in_s}), received at `receivedAt` (ms); null when
// the payload carries no event.
export function reminderCard(payload, receivedAt) {
  const event = payload?.event;
  if (!event || typeof event !== 'object') return null;
  const startsIn = Number.isFinite(Number(payload?.starts_in_s)) ? Math.trunc(Number(payload.starts_in_s)) : 0;
  const title = typeof event.title === 'string' && event.title.trim() !== '' ? event.title : 'Untitled meeting';
  const link = typeof event.conference_url === 'string' && event.conference_url !== '' ? event.conference_url : null;
  return { event, title, joinable: link !== null, startsAt: receivedAt + startsIn * 1000 };
}

// The countdown at `now` (ms): whole minutes while more than a minute is left, seconds in the last
// minute, then how long ago it started.
export function countdownText(card, now) {
  const s = Math.round((card.startsAt - now) / 1000);
  if (s > 59) return `in ${Math.ceil(s / 60)} min`;
  if (s > 0) return `in ${s} s`;
  if (s === 0) return 'starting now';
  const ago = -s;
  return ago < 60 ? `started ${ago} s ago` : `started ${Math.floor(ago / 60)} min ago`;
}
