import assert from 'node:assert/strict';
import { test } from 'node:test';

import { calls, openHostPage, openPage, snapshot, startHost, useBrowser, waitForCalls } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const stepOf = (page) => page.locator('.onboarding-step').getAttribute('data-step');
const waitStep = (page, key) => page.waitForSelector(`.onboarding-step[data-step="${key}"]`);
// The page's own record of a call: its arguments, whether it succeeded and its answer.
const lastCall = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c && 'ok' in x).at(-1) ?? null, command);
async function answered(page, command) {
  await page.waitForFunction((c) => window.__calls.some((x) => x.command === c && 'ok' in x), command);
  return lastCall(page, command);
}

test('on the real back end, a first run walks through microphone, model, shortcut and permissions and is not shown again', async () => {
  const host = await startHost();
  try {
    assert.equal((await host.call('get_settings')).general.onboarding_completed, false);
    const page = await openHostPage(browser, server, host, 'index.html');
    await waitStep(page, 'welcome');
    assert.equal(await page.locator('.sidebar').count(), 0, 'the screens wait behind the introduction');
    await snapshot(page, 'onboarding-welcome');

    // The microphones as the back end lists them, or its refusal in words.
    await page.click('.onboarding-next');
    await waitStep(page, 'microphone');
    const devices = await answered(page, 'list_input_devices');
    if (devices.ok) {
      await page.waitForFunction((n) => document.querySelectorAll('#choice-microphone option').length === n + 1, devices.answer.length);
      assert.equal(await page.locator('#choice-microphone').inputValue(), '');
    } else {
      await page.waitForFunction(
        (t) => document.querySelector('.microphone-choice .status.error')?.textContent === t,
        `The microphones cannot be listed: ${devices.answer}`,
      );
      assert.ok(await page.locator('#choice-microphone').isDisabled());
    }

    // The speech models with their sizes; a download shows its progress and the back end's outcome.
    await page.click('.onboarding-next');
    await waitStep(page, 'model');
    await page.waitForSelector('.speech-model[data-model="parakeet-tdt-0.6b-v3"]');
    const listed = (await lastCall(page, 'list_models')).answer;
    const speech = listed.filter((m) => ['Whisper', 'Parakeet', 'Qwen'].includes(m.engine));
    // What runs here comes first, chosen on a fresh home; the rest is listed and never offered.
    const order = [...speech.filter((m) => m.runs_here), ...speech.filter((m) => !m.runs_here)].map((m) => m.id);
    assert.deepEqual(await page.locator('.speech-model').evaluateAll((ns) => ns.map((n) => n.dataset.model)), order);
    assert.equal(order[0], 'parakeet-tdt-0.6b-v3');
    const parakeet = page.locator('[data-model="parakeet-tdt-0.6b-v3"]');
    assert.equal(await parakeet.locator('.model-size').textContent(), '670.6 MB');
    assert.equal(await parakeet.locator('.model-state').textContent(), 'Chosen, not downloaded');
    for (const id of ['whisper-large-v3-turbo', 'whisper-base', 'parakeet-ultra', 'qwen3-asr-1.7b']) {
      const row = page.locator(`[data-model="${id}"]`);
      assert.equal(await row.locator('.model-state').textContent(), 'Not available on this system', id);
      assert.equal(await row.locator('button').count(), 0, id);
    }
    await host.emit('model://progress', { model_id: 'parakeet-tdt-0.6b-v3', downloaded_bytes: 1000000, total_bytes: 670619706 });
    await parakeet.locator('progress').waitFor();
    assert.equal(await parakeet.locator('.model-progress').textContent(), '1.0 MB of 670.6 MB');
    await snapshot(page, 'onboarding-model');
    await page.click('button[aria-label="Cancel Parakeet TDT 0.6B v3"]');

    // The shortcut is shown with the names the keyboard prints and is changed by pressing it.
    await page.click('.onboarding-next');
    await waitStep(page, 'shortcut');
    const primary = page.locator('[data-shortcut="primary"]');
    assert.equal(await primary.locator('.shortcut-keys').textContent(), 'Alt+Space');
    await primary.locator('.shortcut-change').click();
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyD');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    // The back end takes it, or refuses in words and the shortcut stays as it was.
    await page.waitForFunction(() => {
      const row = document.querySelector('[data-shortcut="primary"]');
      return row.querySelector('.shortcut-message').textContent !== '' || row.querySelector('.shortcut-keys').textContent === 'Ctrl+Shift+D';
    });
    const validated = await lastCall(page, 'validate_hotkey');
    assert.deepEqual(validated.args, { combo: 'Ctrl+Shift+D', role: 'primary' });
    const set = await lastCall(page, 'set_hotkey');
    const stored = (await host.call('get_settings')).hotkeys.primary.combo;
    if (validated.ok && set?.ok) {
      assert.deepEqual(set.args, { combo: 'Ctrl+Shift+D', role: 'primary' });
      assert.equal(stored, 'Ctrl+Shift+D');
    } else {
      const refusal = validated.ok ? set.answer : validated.answer;
      assert.equal(await primary.locator('.shortcut-message').textContent(), refusal);
      assert.equal(await primary.locator('.shortcut-keys').textContent(), 'Alt+Space');
      assert.equal(stored, 'Alt+Space');
    }

    // Permissions: what the commands report, or why they cannot.
    await page.click('.onboarding-next');
    await waitStep(page, 'permissions');
    const check = await answered(page, 'check_permissions');
    const diagnostics = await answered(page, 'hotkey_diagnostics');
    const status = () => page.locator('.permissions-choice .status').textContent();
    if (check.ok) {
      await page.waitForSelector('[data-permission="microphone"]');
      assert.equal(await page.locator('[data-permission="accessibility"] .permission-state').textContent(), check.answer.accessibility ? 'Allowed' : 'Not allowed yet');
    } else {
      await page.waitForFunction((t) => document.querySelector('.permissions-choice .status')?.textContent.includes(t), `The permissions cannot be checked: ${check.answer}`);
      assert.equal(await page.locator('[data-permission="microphone"]').count(), 0);
    }
    if (diagnostics.ok) {
      await page.waitForSelector('[data-permission="shortcuts"]');
      assert.equal(await page.locator('[data-permission="shortcuts"] .permission-state').textContent(), diagnostics.answer.ready ? 'Working' : diagnostics.answer.reason ?? 'Not working yet');
    } else {
      assert.match(await status(), new RegExp(`The shortcut service cannot be checked: ${diagnostics.answer}`));
    }
    // A change the permission watcher reports shows at once.
    await host.emit('permissions://changed', { microphone: true, accessibility: false, input_monitoring: false });
    await page.waitForSelector('[data-permission="accessibility"].missing');
    assert.equal(await page.locator('[data-permission="microphone"] .permission-state').textContent(), 'Allowed');
    await snapshot(page, 'onboarding-permissions');

    await page.click('.onboarding-next');
    await waitStep(page, 'done');
    // No model was downloaded: the last step says dictation still needs one.
    await page.waitForSelector('.onboarding-step .status.error:not([hidden])');
    await page.click('.onboarding-finish');
    await page.waitForSelector('.tab[data-screen="history"][aria-current="page"]');
    assert.equal((await host.call('get_settings')).general.onboarding_completed, true);
    assert.deepEqual(page.pageErrors, []);
    await page.close();

    // The next start opens on the screens.
    const again = await openHostPage(browser, server, host, 'index.html');
    await again.waitForSelector('.tab[data-screen="history"][aria-current="page"]');
    assert.equal(await again.locator('.onboarding').count(), 0);
    await again.close();
  } finally {
    await host.close();
  }
});

test('on the real back end, a dictation without a speech model brings the introduction to its model step', async () => {
  const host = await startHost();
  try {
    const page = await openHostPage(browser, server, host, 'index.html');
    await waitStep(page, 'welcome');
    await host.emit('pipeline://error', { session_id: null, code: 'model', message: 'No speech model is downloaded', action: 'Open Settings to download one' });
    await waitStep(page, 'model');
    assert.equal(await stepOf(page), 'model');
    // A download that cannot reach the download server says so in words that name the model, and
    // the row offers it again.
    await page.waitForSelector('button[aria-label="Download Parakeet TDT 0.6B v3"]');
    await page.click('button[aria-label="Download Parakeet TDT 0.6B v3"]');
    const download = await answered(page, 'download_model');
    assert.equal(download.ok, false);
    assert.equal(
      download.answer,
      'Parakeet TDT 0.6B v3 could not be downloaded: this computer could not reach the download server. Check the internet connection, then try again.',
    );
    await page.waitForFunction((t) => document.querySelector('.speech-model-choice .status.error')?.textContent === t, download.answer);
    await page.waitForSelector('button[aria-label="Download Parakeet TDT 0.6B v3"]:not([disabled])');
    await snapshot(page, 'onboarding-model-offline');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a settings change announced while the first run starts does not skip the introduction', async () => {
  const host = await startHost();
  try {
    // The window's first settings read is overtaken: a change is announced while it is on its way,
    // the read that follows is answered only after the first one.
    let requests = 0;
    let firstAnswered = null;
    let secondSeen = null;
    const seen = new Promise((ok) => (secondSeen = ok));
    const answeredFirst = new Promise((ok) => (firstAnswered = ok));
    const hold = async (page) => {
      await page.route('**/ipc/main/get_settings', async (route) => {
        const n = ++requests;
        if (n === 1) {
          await host.emit('settings://changed', 'general');
          await Promise.race([seen, new Promise((ok) => setTimeout(ok, 10000))]);
          await route.continue();
          firstAnswered();
        } else if (n === 2) {
          secondSeen();
          await answeredFirst;
          // The first answer has reached the page before this one goes on.
          await page.waitForFunction(() => window.__calls.some((c) => c.command === 'get_settings' && 'ok' in c));
          await route.continue();
        } else {
          await route.continue();
        }
      });
    };
    const page = await openHostPage(browser, server, host, 'index.html', undefined, hold);
    await waitStep(page, 'welcome');
    assert.ok(requests >= 2, 'the announced change was read');
    assert.equal(await page.locator('.sidebar').count(), 0, 'the screens wait behind the introduction');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// A first run whose model download holds until the test ends it, as the hub would.
function heldModelDownload() {
  const settings = { general: { onboarding_completed: false }, stt: { active_provider: 'local.auto', active_model: 'whisper-base' } };
  const parakeet = { id: 'parakeet-tdt-0.6b-v3', name: 'Parakeet TDT 0.6B v3', engine: 'Parakeet', best_for: 'Fast', downloaded: false, active: false, size_bytes: 670619706 };
  window.__end = null;
  window.__running = null;
  window.__answers = {
    get_settings: settings,
    list_input_devices: [],
    list_models: () => [{ ...parakeet, downloaded: window.__done === true, active: window.__done === true }],
    downloading_model: () => window.__running,
    set_active_model: () => ({ ...settings, stt: { ...settings.stt, active_model: parakeet.id, active_provider: 'local.parakeet' } }),
    download_model: ({ modelId }) =>
      new Promise((ok, fail) => {
        window.__running = modelId;
        window.__end = (err) => {
          window.__running = null;
          window.__done = !err;
          if (err) fail(err);
          else ok(null);
        };
      }),
  };
}

test('a model download left for the next step and come back to tells how it ended', async () => {
  const ends = [
    { err: 'network error: the connection broke', status: 'network error: the connection broke', used: 0 },
    // The downloader's answer to its user's cancel is no failure.
    { err: 'cancelled', status: 'Download cancelled', used: 0 },
    { err: null, status: 'Dictation uses Parakeet TDT 0.6B v3', used: 1 },
  ];
  for (const { err, status, used } of ends) {
    const page = await openPage(browser, server, 'index.html', heldModelDownload);
    await waitStep(page, 'welcome');
    await page.click('.onboarding-next');
    await waitStep(page, 'microphone');
    await page.click('.onboarding-next');
    await waitStep(page, 'model');
    await page.click('button[aria-label="Download Parakeet TDT 0.6B v3"]');
    await waitForCalls(page, 'download_model');
    await page.click('.onboarding-next');
    await waitStep(page, 'shortcut');
    await page.click('.onboarding-back');
    await waitStep(page, 'model');
    const row = page.locator('.speech-model-choice [data-model="parakeet-tdt-0.6b-v3"]');
    await row.locator('progress').waitFor();
    await page.evaluate((e) => window.__end(e), err);
    await page.waitForFunction((t) => document.querySelector('.speech-model-choice > .status')?.textContent === t, status);
    assert.equal(await page.locator('.speech-model-choice > .status.error').count(), err && err !== 'cancelled' ? 1 : 0);
    await row.locator('progress').waitFor({ state: 'detached' });
    assert.equal((await calls(page, 'download_model')).length, 1);
    assert.equal((await calls(page, 'set_active_model')).length, used);
    if (err) {
      // Tried again: while it runs, the step no longer says how the last attempt ended.
      await page.click('button[aria-label="Download Parakeet TDT 0.6B v3"]');
      await waitForCalls(page, 'download_model', 2);
      await row.locator('progress').waitFor();
      assert.equal(await page.locator('.speech-model-choice > .status').textContent(), '');
    }
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});
