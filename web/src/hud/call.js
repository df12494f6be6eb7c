// The detected-call card on the dictation bar: what "meeting://call" carries, turned into the
// card's texts. Kept free of the page so its cases read as a table.

// The card for a call payload ({platform, app_name, …}); null when the call has ended (null payload)
// or the payload is no call.
export function callCard(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.app_name !== 'string') return null;
  const title = typeof payload.title === 'string' && payload.title.trim() !== '' ? payload.title.trim() : null;
  const app = payload.app_name.trim() !== '' ? payload.app_name.trim() : 'a call app';
  return { call: payload, title: title ?? `Call in ${app}`, detail: title ? `Call in ${app}` : 'Take notes of this call?' };
}

// The line under the title once the project is known.
export function projectLine(card, project) {
  if (typeof project === 'string' && project.trim() !== '') return `Notes go to ${project.trim()}`;
  return card.detail;
}
