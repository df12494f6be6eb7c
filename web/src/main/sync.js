// Sync: what sync does now (from `sync_status` and "sync://state"), turning it on with a recovery
// code and a passphrase or joining the account's sync on another computer, syncing now, and turning
// it off with or without erasing the account's synced data. The passphrase and the recovery code
// stay in this page and the back end's memory; nothing here stores them.
import { button, el, invoke, listen, statusLine } from '../shared/index.js';
import { accountMessage } from './account.js';

const PHASES = {
  off: 'Off',
  enabling: 'Turning on…',
  joining: 'Joining…',
  idle: 'Up to date',
  pushing: 'Sending changes…',
  pulling: 'Fetching changes…',
  paused: 'Paused',
  cursor_expired: 'Checking what the server holds…',
  error: 'Not synced',
};

const FAILURES = {
  revoked: 'This computer was signed out of the account.',
  signed_out: 'Sign in to Vorbellix to sync.',
  sync_off: 'Sync was turned off on another device. Your data on this computer is kept.',
  key_missing: 'This computer does not hold the sync key yet — join with your passphrase or recovery code.',
  bootstrap_expired: 'This computer is too far behind; it starts over at the next sync.',
  quota: 'The account\u2019s sync storage is full.',
  clock_ahead: 'This computer\u2019s clock runs ahead; check the date and time settings.',
  offline: 'The sync server could not be reached.',
  server: 'The sync server had a problem; sync tries again later.',
  rate_limited: 'The sync server asked to slow down; sync tries again later.',
  local: 'Sync\u2019s data on this computer could not be read or written.',
  keychain: 'The keyring did not hand over the sync key.',
};

function megabytes(bytes) {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

function when(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export function syncScreen() {
  const line = statusLine();
  const statusBox = el('dl', { class: 'sync-status' });
  const actions = el('div', { class: 'sync-actions' });
  let status = null;
  let disposed = false;

  function row(label, value, cls) {
    return [el('dt', {}, label), el('dd', { class: cls }, value)];
  }

  function paintStatus(s) {
    status = s;
    const rows = [...row('State', PHASES[s.state] ?? s.state, 'sync-state')];
    if (s.error_code) rows.push(...row('Problem', FAILURES[s.error_code] ?? s.error_code, 'sync-failure'));
    rows.push(...row('Last sync', s.last_sync_at ? when(s.last_sync_at) : 'Never', 'sync-last'));
    if (s.bytes_used !== null && s.bytes_used !== undefined) {
      const limit = s.bytes_limit !== null && s.bytes_limit !== undefined ? ` of ${megabytes(s.bytes_limit)}` : '';
      rows.push(...row('Storage', `${megabytes(s.bytes_used)}${limit}, ${s.record_count ?? 0} records`, 'sync-usage'));
    }
    rows.push(...row('Waiting to send', String(s.pending), 'sync-pending'));
    statusBox.replaceChildren(...rows);
  }

  async function act(work, ok) {
    line.clear();
    for (const b of actions.querySelectorAll('button')) b.disabled = true;
    try {
      const answer = await work();
      if (answer && typeof answer === 'object' && 'state' in answer) paintStatus(answer);
      if (ok) line.ok(ok);
    } catch (err) {
      line.fail(accountMessage(err));
    } finally {
      for (const b of actions.querySelectorAll('button')) b.disabled = false;
      if (!disposed) await paintActions();
    }
  }

  // Turning sync on and joining answer the status as it stood before the sync setting was switched on,
  // so its `enabled` still reads false; sync runs once either succeeds. Taken as it came, the answer
  // sent the screen back to the turn-on or join form.
  function switchedOn(answer) {
    return answer && typeof answer === 'object' ? { ...answer, enabled: true } : answer;
  }

  function passphraseInput(label) {
    return el('input', { type: 'password', class: 'sync-passphrase', autocomplete: 'new-password', 'aria-label': label });
  }

  // A new account key: the recovery code to keep, its printable kit, then the passphrase.
  async function turnOnView() {
    const code = await invoke('sync_recovery_code');
    const passphrase = passphraseInput('New passphrase');
    const kit = button('Save the recovery kit', () =>
      act(async () => {
        const saved = await invoke('sync_print_recovery', { pdfName: 'Vorbellix recovery kit' });
        if (!saved) throw 'The recovery kit was not saved.';
      }, 'Recovery kit saved.'),
    { class: 'sync-print' });
    const turnOn = button('Turn sync on', () => act(async () => switchedOn(await invoke('sync_enable', { passphrase: passphrase.value })), 'Sync is on.'),
      { class: 'sync-enable' });
    // The kit is what the saved PDF holds: printing shows this block alone.
    const sheet = el('div', { class: 'sync-kit' },
      el('h3', { class: 'sync-kit-title' }, 'Vorbellix recovery kit'),
      el('p', {}, 'Write down this recovery code or save the kit. It opens your synced data if you forget the passphrase.'),
      el('p', { class: 'sync-code' }, code),
      el('p', { class: 'sync-kit-date' }, `Made on ${new Date().toLocaleDateString()}. Keep it somewhere safe and private.`));
    return el('div', { class: 'sync-turn-on' },
      sheet,
      kit,
      el('label', {}, 'Passphrase (at least 8 characters) ', passphrase),
      turnOn);
  }

  // The account already syncs: open its key here with the passphrase or the recovery code.
  function joinView() {
    const passphrase = passphraseInput('Passphrase');
    const code = el('input', { type: 'text', class: 'sync-recovery-input', autocomplete: 'off', 'aria-label': 'Recovery code',
      placeholder: 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX' });
    const join = button('Join sync', () =>
      act(async () => switchedOn(await invoke('sync_join', { passphrase: passphrase.value, recoveryCode: code.value })), 'Sync is on.'),
    { class: 'sync-join' });
    return el('div', { class: 'sync-join-view' },
      el('p', {}, 'Sync is already on for this account. Enter your passphrase, or the recovery code instead.'),
      el('label', {}, 'Passphrase ', passphrase),
      el('label', {}, 'Recovery code ', code),
      join);
  }

  function onView() {
    const erase = el('input', { type: 'checkbox', class: 'sync-erase' });
    return el('div', { class: 'sync-on' },
      button('Sync now', () => act(() => invoke('sync_now')), { class: 'sync-now' }),
      el('label', {}, erase, ' Also erase the synced data from the server'),
      button('Turn sync off', () => act(() => invoke('sync_disable', { erase: erase.checked }), 'Sync is off.'),
        { class: 'sync-disable' }));
  }

  // Signed out with sync still on in the settings: nothing reaches the sync server until someone
  // signs in again, when sync goes on by itself. What is left to do here is turning sync off on this
  // computer; erasing the server's copy needs the account.
  function signedOutView() {
    return el('div', { class: 'sync-signed-out' },
      button('Turn sync off', () => act(() => invoke('sync_disable', { erase: false }), 'Sync is off.'),
        { class: 'sync-disable' }));
  }

  // Which actions the status calls for; the actions are made again only when this changes.
  function actionsFor(s) {
    if (!s) return null;
    if (s.enabled && s.state === 'paused' && s.error_code === 'signed_out') return 'signed_out';
    const running = s.enabled && !(s.state === 'paused' && s.error_code === 'key_missing') && s.state !== 'off';
    return running ? 'running' : 'set_up';
  }

  async function paintActions() {
    const s = status;
    const kind = actionsFor(s);
    if (!kind) return;
    if (kind === 'signed_out') {
      actions.replaceChildren(signedOutView());
      return;
    }
    if (kind === 'running') {
      actions.replaceChildren(onView());
      return;
    }
    try {
      const hasSync = await invoke('sync_account_has_sync');
      if (disposed) return;
      actions.replaceChildren(hasSync ? joinView() : await turnOnView());
    } catch (err) {
      if (disposed) return;
      actions.replaceChildren(el('p', { class: 'sync-unavailable' }, accountMessage(err)));
    }
  }

  const unlisten = listen('sync://state', ({ payload }) => {
    const before = actionsFor(status);
    paintStatus(payload);
    if (actionsFor(payload) !== before) paintActions();
  });

  invoke('sync_status')
    .then((s) => {
      paintStatus(s);
      return paintActions();
    })
    .catch((err) => line.fail(accountMessage(err)));

  return {
    node: el('section', { class: 'screen sync-screen' }, el('h2', {}, 'Sync'), statusBox, actions, line.node),
    dispose: () => {
      disposed = true;
      unlisten();
    },
  };
}
