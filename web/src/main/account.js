// Account: the signed-in account's own records at the account service (display name, e-mail news,
// photo, signed-in devices, this week's usage, the data export, deletion and its undoing) and the
// account profiles on this computer with switch and remove. The screen follows
// "account://changed" and "profiles://changed"; a failure is shown by its message.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';

// Account commands reject with the text of {code, message}; others with a plain sentence.
export function accountMessage(err) {
  if (typeof err === 'string' && err.startsWith('{')) {
    try {
      const parsed = JSON.parse(err);
      if (parsed && typeof parsed.message === 'string') return parsed.message;
    } catch {
      // not the object form: shown as it is
    }
  }
  return messageOf(err);
}

function failure(line) {
  return (err) => line.fail(accountMessage(err));
}

function section(title, ...children) {
  return el('section', { class: 'settings-section account-section' }, el('h2', {}, title), ...children);
}

function when(text) {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleString() : text ?? '';
}

function profileLabel(p) {
  return p.name || p.email || (p.state === 'signedIn' ? p.userId : null) || 'Signed-out profile';
}

export function accountScreen() {
  const status = statusLine();
  const body = el('div', { class: 'account-body' });
  const profilesList = el('ul', { class: 'rows account-profiles' });
  const profilesStatus = statusLine();
  // The sections' status lines outlive their repaints: a command's own "account://changed" notice
  // repaints the screen before the command answers, and what the answer says must show on the
  // screen, not on the replaced section.
  const nameLine = statusLine();
  const photoLine = statusLine();
  const dataLine = statusLine();
  const signLine = statusLine();
  let view = null;
  let fetched = null;
  let disposed = false;

  // ---- the account record -------------------------------------------------------------------

  function signedInUser() {
    return view?.status?.state === 'signed_in' ? view.status.user : null;
  }

  function nameSection(user) {
    const input = el('input', { type: 'text', value: user.name ?? '', maxlength: '200', 'aria-label': 'Display name', class: 'account-name' });
    const line = nameLine;
    const save = button('Save name', async () => {
      save.disabled = true;
      try {
        await showView(await invoke('account_update_profile', { name: input.value }));
        line.ok('Name saved.');
      } catch (err) {
        failure(line)(err);
      } finally {
        save.disabled = false;
      }
    }, { class: 'account-save-name' });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') save.click();
    });
    const news = el('input', { type: 'checkbox', checked: Boolean(user.email_news), 'aria-label': 'E-mail news', class: 'account-news' });
    news.addEventListener('change', async () => {
      const wanted = news.checked;
      news.disabled = true;
      try {
        await showView(await invoke('account_set_email_news', { on: wanted }));
        line.clear();
      } catch (err) {
        news.checked = !wanted;
        failure(line)(err);
      } finally {
        news.disabled = false;
      }
    });
    return section(
      'Profile',
      el('p', { class: 'account-email' }, user.email),
      el('div', { class: 'field' }, el('label', {}, 'Name'), el('div', { class: 'add-row' }, input, save)),
      el('label', { class: 'field' }, el('span', {}, 'E-mail news'), news),
      line.node,
    );
  }

  function photoSection() {
    const line = photoLine;
    const avatar = view?.avatar ?? { kind: 'initials' };
    const pick = button('Choose photo…', async () => {
      pick.disabled = true;
      try {
        const answer = await invoke('account_pick_avatar');
        if (answer === null) return;
        await showView(answer);
        line.ok('Photo saved.');
      } catch (err) {
        failure(line)(err);
      } finally {
        pick.disabled = false;
      }
    }, { class: 'account-pick-photo' });
    const remove = button('Remove photo', async () => {
      remove.disabled = true;
      try {
        await showView(await invoke('account_set_avatar', { path: null }), true);
        line.ok('Photo removed.');
      } catch (err) {
        failure(line)(err);
      } finally {
        remove.disabled = false;
      }
    }, { class: 'account-remove-photo' });
    const shown = avatar.kind === 'file' ? 'A photo is set.' : 'No photo: your initials are shown.';
    const picture = el('img', { class: 'account-avatar', alt: 'Your photo', hidden: true });
    invoke('account_avatar_image').then((url) => {
      if (typeof url === 'string' && url.startsWith('data:image/')) {
        picture.src = url;
        picture.hidden = false;
      }
    }, () => {});
    return section('Photo', picture, el('p', { class: 'account-photo' }, shown), el('div', { class: 'toolbar' }, pick, remove), line.node);
  }

  function devicesSection() {
    const list = el('ul', { class: 'rows account-devices' });
    const line = statusLine();
    async function load() {
      try {
        const devices = await invoke('account_devices');
        if (disposed) return;
        line.clear();
        list.replaceChildren(
          ...(Array.isArray(devices) ? devices : []).map((d) => {
            const facts = [d.platform, d.os_version, d.app_version && `Vorbellix ${d.app_version}`, d.last_seen_at && `last seen ${when(d.last_seen_at)}`]
              .filter(Boolean)
              .join(' · ');
            const revoke = d.current
              ? el('span', { class: 'entry-meta' }, 'This computer')
              : button('Sign out', async () => {
                  revoke.disabled = true;
                  try {
                    await invoke('account_revoke_device', { id: d.id });
                    await load();
                  } catch (err) {
                    revoke.disabled = false;
                    failure(line)(err);
                  }
                }, { class: 'account-revoke' });
            return el('li', { class: 'row account-device', 'data-id': d.id }, el('div', { class: 'entry-text' }, d.name), el('div', { class: 'entry-meta' }, facts), revoke);
          }),
        );
      } catch (err) {
        if (!disposed) failure(line)(err);
      }
    }
    load();
    return section('Signed-in devices', list, line.node);
  }

  function usageSection() {
    const out = el('div', { class: 'account-usage' });
    const line = statusLine();
    invoke('account_usage_week')
      .then((u) => {
        if (disposed) return;
        const weeks = Array.isArray(u?.history_weeks) ? u.history_weeks : [];
        out.replaceChildren(
          el(
            'div',
            { class: 'tiles' },
            el('div', { class: 'tile' }, el('div', { class: 'tile-value account-words' }, String(u.words)), el('div', { class: 'tile-label' }, 'words this week')),
            el('div', { class: 'tile' }, el('div', { class: 'tile-value account-meetings' }, String(u.meetings)), el('div', { class: 'tile-label' }, 'meetings this week')),
          ),
          el('p', { class: 'entry-meta' }, `The week starts again ${when(u.week_reset_at)}.`),
          el('ul', { class: 'rows account-weeks' }, ...weeks.map((w) => el('li', { class: 'row' }, `${w.week_start}: ${w.words} words, ${w.meetings} meetings`))),
        );
      })
      .catch((err) => {
        if (!disposed) failure(line)(err);
      });
    return section('Weekly usage', out, line.node);
  }

  function dataSection(user) {
    const line = dataLine;
    const exportButton = button('Export my data', async () => {
      exportButton.disabled = true;
      try {
        await invoke('account_export');
        line.ok('The export was asked for: it arrives by e-mail.');
      } catch (err) {
        failure(line)(err);
      } finally {
        exportButton.disabled = false;
      }
    }, { class: 'account-export' });
    let deletion;
    if (user.delete_at) {
      const keep = button('Keep my account', async () => {
        keep.disabled = true;
        try {
          await showView(await invoke('account_undelete'));
          line.ok('The account is no longer being deleted.');
        } catch (err) {
          keep.disabled = false;
          failure(line)(err);
        }
      }, { class: 'account-undelete' });
      deletion = el('div', {}, el('p', { class: 'account-deleting' }, `The account will be deleted ${when(user.delete_at)}.`), keep);
    } else {
      const confirm = el('input', { type: 'email', placeholder: 'Type your e-mail again', 'aria-label': 'Confirm e-mail', class: 'account-confirm' });
      const del = button('Delete account', async () => {
        del.disabled = true;
        try {
          await showView(await invoke('account_delete', { confirm_email: confirm.value }));
          line.ok('The account deletion is scheduled.');
        } catch (err) {
          del.disabled = false;
          failure(line)(err);
        }
      }, { class: 'account-delete' });
      deletion = el('div', { class: 'add-row' }, confirm, del);
    }
    return section('Your data', el('div', { class: 'toolbar' }, exportButton), deletion, line.node);
  }

  function paint() {
    const user = signedInUser();
    if (!view) {
      body.replaceChildren();
      return;
    }
    if (!view.enabled) {
      fetched = null;
      body.replaceChildren(el('p', { class: 'empty account-off' }, 'Accounts are not turned on.'));
      return;
    }
    if (view?.status?.state === 'signing_in') {
      fetched = null;
      body.replaceChildren(signingInSection(view.status));
      return;
    }
    if (!user) {
      fetched = null;
      body.replaceChildren(signInSection());
      return;
    }
    // The lists of the service are fetched once per signed-in user, not at every notice.
    if (!fetched || fetched.id !== user.id) {
      for (const line of [nameLine, photoLine, dataLine]) line.clear();
      fetched = { id: user.id, devices: devicesSection(), usage: usageSection() };
    }
    body.replaceChildren(signedInSection(user), nameSection(user), photoSection(), fetched.devices, fetched.usage, dataSection(user), sitePagesSection());
  }

  // Signed out: the sign-in starts in the browser; its code shows here once the start answers
  // (through "account://changed").
  function signInSection() {
    const line = signLine;
    const start = button('Sign in', async () => {
      start.disabled = true;
      line.ok('Opening the sign-in page in your browser…');
      try {
        await invoke('account_sign_in');
      } catch (err) {
        failure(line)(err);
      } finally {
        start.disabled = false;
      }
    }, { class: 'account-sign-in primary' });
    return section(
      'Sign in',
      el('p', { class: 'empty account-signed-out' }, 'Not signed in.'),
      el('p', { class: 'hint' }, 'Sign in to take meeting notes, use the hosted clean-up model and sync your devices.'),
      el('div', { class: 'toolbar' }, start),
      line.node,
    );
  }

  function signedInSection(user) {
    const line = signLine;
    const out = (everywhere) =>
      button(everywhere ? 'Sign out on every device' : 'Sign out', async (e) => {
        e.target.disabled = true;
        try {
          await invoke('account_sign_out', { everywhere });
          line.clear();
        } catch (err) {
          e.target.disabled = false;
          failure(line)(err);
        }
      }, { class: everywhere ? 'account-sign-out-everywhere danger' : 'account-sign-out' });
    return section('Signed in', el('p', { class: 'account-signed-in' }, `Signed in as ${user.email ?? user.name ?? user.id}.`), el('div', { class: 'toolbar' }, out(false), out(true)), line.node);
  }

  // A device sign-in under way: the code to confirm in the browser, the page again, or stop.
  function signingInSection(signing) {
    const line = statusLine();
    const again = button('Open the sign-in page again', async () => {
      try {
        await invoke('account_reopen_sign_in');
      } catch (err) {
        failure(line)(err);
      }
    }, { class: 'account-reopen-sign-in' });
    const cancel = button('Cancel', async () => {
      try {
        await invoke('account_cancel_sign_in');
      } catch (err) {
        failure(line)(err);
      }
    }, { class: 'account-cancel-sign-in' });
    return section(
      'Signing in',
      el('p', {}, 'Confirm this code in your browser:'),
      el('p', { class: 'account-user-code' }, signing?.user_code ?? ''),
      el('p', { class: 'hint account-verification-url' }, signing?.verification_url ?? ''),
      el('div', { class: 'toolbar' }, again, cancel),
      line.node,
    );
  }

  function sitePagesSection() {
    const line = statusLine();
    const pages = [
      ['account', 'Account website'],
      ['devices', 'Devices'],
      ['privacy', 'Privacy'],
      ['terms', 'Terms'],
    ];
    return section(
      'On the website',
      el('div', { class: 'toolbar' }, pages.map(([page, title]) =>
        button(title, async () => {
          try {
            await invoke('account_open_site', { page });
            line.clear();
          } catch (err) {
            failure(line)(err);
          }
        }, { class: 'account-site-page', 'data-page': page }))),
      line.node,
    );
  }

  // A new view repaints only when what the sections show changed, so typing is not lost to an
  // unrelated notice.
  async function showView(next, force = false) {
    const before = JSON.stringify(view);
    view = next;
    if (force || JSON.stringify(next) !== before) paint();
  }

  async function loadView() {
    try {
      const answer = await invoke('account_state');
      if (!disposed) await showView(answer);
    } catch (err) {
      if (!disposed) failure(status)(err);
    }
  }

  const refresh = button('Refresh', async () => {
    refresh.disabled = true;
    try {
      const answer = await invoke('account_refresh');
      fetched = null;
      await showView(answer, true);
      status.clear();
    } catch (err) {
      failure(status)(err);
    } finally {
      refresh.disabled = false;
    }
  }, { class: 'account-refresh' });

  // ---- profiles on this computer --------------------------------------------------------------

  // Notices of the list counted, so that an answer asked for before the newest notice does not paint
  // over it.
  let profileNotices = 0;

  function paintProfiles(list) {
    const profiles = Array.isArray(list?.profiles) ? list.profiles : [];
    profilesList.replaceChildren(
      ...profiles.map((p) => {
        const actions = el('div', { class: 'entry-actions' });
        if (p.active) actions.append(el('span', { class: 'entry-meta' }, 'Running'));
        else
          actions.append(
            button('Switch', async () => {
              try {
                await invoke('profiles_switch', { id: p.id });
                profilesStatus.ok('Vorbellix restarts as that profile.');
              } catch (err) {
                failure(profilesStatus)(err);
              }
            }, { class: 'profile-switch' }),
          );
        actions.append(
          button('Remove', async () => {
            try {
              const asked = profileNotices;
              const answer = await invoke('profiles_remove', { id: p.id });
              if (answer && asked === profileNotices) paintProfiles(answer);
              profilesStatus.clear();
            } catch (err) {
              failure(profilesStatus)(err);
            }
          }, { class: 'profile-remove' }),
        );
        const state = p.state === 'signedIn' ? 'signed in' : 'signed out';
        return el('li', { class: 'row account-profile', 'data-id': p.id }, el('div', { class: 'entry-text' }, profileLabel(p)), el('div', { class: 'entry-meta' }, state), actions);
      }),
    );
  }

  async function loadProfiles() {
    try {
      const asked = profileNotices;
      const list = await invoke('profiles_list');
      if (!disposed && asked === profileNotices) paintProfiles(list);
    } catch (err) {
      if (!disposed) failure(profilesStatus)(err);
    }
  }

  // How a sign-in ended replaces the line its start left ("Opening the sign-in page…"): nothing to
  // say once it was approved or cancelled here, otherwise why it ended.
  function signInEnded(outcome) {
    const limit = outcome?.device_accounts?.limit;
    const why = {
      denied: 'The sign-in was refused in the browser.',
      expired: 'The sign-in code expired before it was confirmed. Sign in again.',
      failed: 'The sign-in could not be kept on this computer. Sign in again.',
      limit: 'This computer holds as many account profiles as it can. Remove one, then sign in again.',
    }[outcome];
    if (why) signLine.fail(why);
    else if (limit !== undefined) signLine.fail(`The account service lets this computer hold ${limit} accounts. Sign one out, then sign in again.`);
    else signLine.clear();
  }

  const stops = [
    listen('account://changed', ({ payload }) => showView(payload)),
    listen('account://sign-in-ended', ({ payload }) => signInEnded(payload)),
    listen('profiles://changed', ({ payload }) => {
      profileNotices += 1;
      paintProfiles(payload);
    }),
    // The menu started adding an account: its code shows until the sign-in ends.
    listen('profiles://adding', ({ payload }) => {
      body.replaceChildren(signingInSection(payload));
      profilesStatus.clear();
    }),
    listen('profiles://refused', ({ payload }) => profilesStatus.fail(payload?.message ?? '')),
  ];

  // Another account on this computer: its sign-in shows here as the menu's does.
  const add = button('Add another account', async () => {
    add.disabled = true;
    try {
      const signing = await invoke('account_add');
      if (!disposed && signing) body.replaceChildren(signingInSection(signing));
      profilesStatus.clear();
    } catch (err) {
      failure(profilesStatus)(err);
    } finally {
      add.disabled = false;
    }
  }, { class: 'account-add' });

  const node = el(
    'section',
    { class: 'screen account-screen' },
    el('div', { class: 'toolbar' }, refresh),
    status.node,
    body,
    section('Profiles on this computer', profilesList, el('div', { class: 'toolbar' }, add), profilesStatus.node),
  );
  loadView();
  loadProfiles();
  return {
    node,
    refresh: () => {
      fetched = null;
      loadView();
      loadProfiles();
    },
    dispose: () => {
      disposed = true;
      for (const stop of stops) stop();
    },
  };
}
