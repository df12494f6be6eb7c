// Feedback: a kind, a message, an optional address for a reply, an optional image and, when the
// user allows it, an excerpt of the program's log with personal data taken out. The back end adds
// the version and this computer's system and sends it to the account service.
import { button, el, invoke } from '../shared/index.js';
import { statusLine } from '../shared/index.js';
import { accountMessage } from './account.js';

const KINDS = [
  ['bug', 'Something is broken'],
  ['idea', 'An idea'],
  ['question', 'A question'],
  ['other', 'Something else'],
];

// The file's bytes as base64, without the data URL's head.
function readAsBase64(file) {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => fail(reader.error ?? new Error('The image could not be read.'));
    reader.readAsDataURL(file);
  });
}

export function feedbackScreen() {
  const kind = el('select', { class: 'feedback-kind', 'aria-label': 'Kind' }, KINDS.map(([v, t]) => el('option', { value: v }, t)));
  const message = el('textarea', { class: 'feedback-message', rows: '8', maxlength: '5000', 'aria-label': 'Message' });
  const email = el('input', { type: 'email', class: 'feedback-email', 'aria-label': 'E-mail for a reply', placeholder: 'you@example.com (optional)' });
  const attachLog = el('input', { type: 'checkbox', class: 'feedback-attach-log' });
  const image = el('input', { type: 'file', accept: 'image/png,image/jpeg,image/webp,image/gif', class: 'feedback-image' });
  const line = statusLine();

  const send = button('Send', async () => {
    send.disabled = true;
    line.clear();
    try {
      const file = image.files?.[0] ?? null;
      const input = {
        kind: kind.value,
        message: message.value,
        email: email.value.trim() === '' ? null : email.value,
        attach_log: attachLog.checked,
        image: file ? { data: await readAsBase64(file), name: file.name } : null,
      };
      await invoke('feedback_send', { input });
      message.value = '';
      image.value = '';
      line.ok('Thank you — your feedback is on its way.');
    } catch (err) {
      line.fail(accountMessage(err));
    } finally {
      send.disabled = false;
    }
  }, { class: 'feedback-send' });

  return {
    node: el(
      'section',
      { class: 'screen feedback-screen' },
      el('h2', {}, 'Send feedback'),
      el('div', { class: 'field' }, el('label', {}, 'Kind'), kind),
      el('div', { class: 'field' }, el('label', {}, 'Message'), message),
      el('div', { class: 'field' }, el('label', {}, 'E-mail for a reply'), email),
      el('label', { class: 'field' }, attachLog, el('span', {}, 'Attach the log (personal data is taken out)')),
      el('div', { class: 'field' }, el('label', {}, 'Image'), image),
      el('div', { class: 'toolbar' }, send),
      line.node,
    ),
  };
}
