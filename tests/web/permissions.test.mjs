import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answered, calls, emit, holdAnswers, openMainWindow, openPage, settledSettings as settled, snapshot, startHost, until, useBrowser, waitForCalls } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);
const text = (page, sel) => page.locator(`.permissions-screen ${sel}`).textContent();
const granted = (page, key) => page.locator(`.permission[data-permission="${key}"]`).getAttribute('data-granted');

test('on the real back end, the permissions screen shows the permissions, the microphone and the shortcuts', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'permissions');
    await page.waitForSelector('.permission[data-permission="microphone"]');
    // Only the permissions that apply here: no input monitoring row.
    assert.equal(await page.locator('.permission').count(), 2);
    assert.equal(await granted(page, 'microphone'), 'true');
    assert.equal(await granted(page, 'accessibility'), 'true');

    // The host has no sound server: no microphone can be chosen, and the list says why.
    await page.waitForSelector('.permissions-screen .device-error');
    assert.equal(await page.locator('.mic-reason').getAttribute('data-reason'), 'none');
    assert.equal(await text(page, '.device-error'), 'no input device is available');

    // The shortcut state is the back end's, with its reason when the listener is off.
    const diagnostics = await host.call('hotkey_diagnostics');
    await page.waitForFunction(() => document.querySelector('.shortcut-state')?.dataset.ready !== undefined);
    assert.equal(await page.locator('.shortcut-state').getAttribute('data-ready'), String(diagnostics.ready));
    assert.equal(await text(page, '.shortcut-reason'), diagnostics.reason ?? '');

    // The hold threshold and the double tap go through their commands; the back end caps the threshold.
    await page.fill('.hold-threshold', '2500');
    await page.dispatchEvent('.hold-threshold', 'change');
    await settled(host, (s) => s.hotkeys.hold_threshold_ms === 1000);
    await page.waitForFunction(() => document.querySelector('.hold-threshold').value === '1000');
    // Leaving the field sends its value once more (the browser's change on blur): the box is ticked
    // once that has been answered and taken in.
    await page.locator('.hold-threshold').blur();
    await answered(page);
    await page.check('.double-tap');
    await settled(host, (s) => s.hotkeys.double_tap_lock === true);
    const made = (await calls(page)).map((c) => c.command);
    assert.ok(made.includes('set_hold_threshold') && made.includes('set_double_tap_lock'), made.join(', '));

    // A change the watcher reports reaches the rows.
    await host.emit('permissions://changed', { microphone: false, accessibility: true, input_monitoring: false });
    await page.waitForFunction(() => document.querySelector('.permission[data-permission="microphone"]')?.dataset.granted === 'false');
    assert.match(await text(page, '.permission[data-permission="microphone"] .permission-state'), /cannot record/);

    // No sound settings program is installed where the host runs, or one was started. The screen's
    // status line shows the last action to finish: the double tap's answer, still on its way when the
    // back end already stored it, would clear the message of a click made before it arrived.
    await answered(page);
    await page.click('.open-sound');
    const opened = (await waitForCalls(page, 'open_microphone_settings')).at(-1);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'open_microphone_settings' && 'ok' in c));
    const settledCall = (await calls(page, 'open_microphone_settings')).at(-1);
    if (!settledCall.ok) {
      await page.waitForFunction(() => document.querySelector('.permissions-screen > .status')?.textContent.includes('sound settings program'));
      assert.equal(await text(page, '> .status'), settledCall.answer);
    }
    assert.ok(opened);
    await snapshot(page, 'permissions');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the answer of a threshold stored before the double tap does not untick it', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'permissions');
    await page.waitForSelector('.permission[data-permission="microphone"]');
    await answered(page);
    // The threshold's answer (a tree without the double tap) is held until the double tap has answered,
    // and the reads after both until that held answer has been taken in.
    const threshold = await holdAnswers(page, 'set_hold_threshold');
    await page.fill('.hold-threshold', '600');
    await page.locator('.hold-threshold').blur();
    await until(() => threshold.held() === 1, 'the threshold on its way');
    threshold.stop();
    await page.check('.double-tap');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'set_double_tap_lock' && 'ok' in c));
    const reads = await holdAnswers(page, 'get_settings');
    threshold.release();
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'set_hold_threshold').every((c) => 'ok' in c));
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
    assert.equal(await page.isChecked('.double-tap'), true, 'the double tap stays ticked');
    reads.release();
    await answered(page);
    assert.equal(await page.isChecked('.double-tap'), true);
    assert.equal(await page.inputValue('.hold-threshold'), '600');
    await settled(host, (s) => s.hotkeys.double_tap_lock === true && s.hotkeys.hold_threshold_ms === 600);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Device states the page host has no sound server for.
function deviceAnswers(choice) {
  window.__answers = {
    get_settings: {
      general: { onboarding_completed: true },
      hotkeys: { hold_threshold_ms: 120, double_tap_lock: false, primary: { combo: 'Alt+Space' } },
    },
    check_permissions: { microphone: true, accessibility: true, input_monitoring: false },
    hotkey_diagnostics: { ready: true, accessibility_granted: true, reason: null },
    input_device_choice: choice,
    list_input_devices: [
      { id: 'coreaudio:alsa_input.usb', name: 'USB Mic', is_default: true, transport: 'usb' },
      { id: 'coreaudio:alsa_input.pci', name: 'Built-in Audio', is_default: false, transport: 'built_in' },
    ],
  };
}

test('the microphone choice names its reason', async () => {
  const rows = [
    { reason: 'explicit', want: /you chose in Settings/ },
    { reason: 'built_in', want: /built-in microphone/ },
    { reason: 'system_default', want: /default input/ },
    { reason: 'first_available', want: /first microphone found/ },
    { reason: 'explicit_missing', want: /not connected/ },
  ];
  for (const row of rows) {
    const choice = { id: 'coreaudio:alsa_input.usb', name: 'USB Mic', transport: 'usb', reason: row.reason };
    const page = await openPage(browser, server, 'index.html', deviceAnswers, choice);
    await tab(page, 'permissions');
    await page.waitForSelector('.permissions-screen .device');
    assert.equal(await text(page, '.mic-choice'), 'USB Mic (USB)', row.reason);
    assert.match(await text(page, '.mic-reason'), row.want, row.reason);
    assert.deepEqual(await page.locator('.device').allTextContents(), ['USB Mic — default', 'Built-in Audio']);
    assert.equal(await text(page, '.shortcut-state'), 'Shortcuts are listening.');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});

test('the bar follows the pointer while it is over it', async () => {
  const page = await openPage(browser, server, 'hud.html', () => {
    window.__answers = { get_settings: { hotkeys: { primary: { combo: 'Alt+Space' } } } };
  }, null, { width: 400, height: 66 });
  await page.waitForSelector('.hud-view');
  const glow = () =>
    page.evaluate(() => {
      const v = document.querySelector('.hud-view');
      return { on: v.classList.contains('has-cursor'), x: v.style.getPropertyValue('--cursor-x'), y: v.style.getPropertyValue('--cursor-y') };
    });
  await emit(page, 'hud://hover', true);
  await emit(page, 'hud://cursor', [12.5, 7]);
  assert.deepEqual(await glow(), { on: true, x: '12.5px', y: '7px' });
  await emit(page, 'hud://cursor', [null, 7]);
  assert.deepEqual(await glow(), { on: false, x: '', y: '' });
  await emit(page, 'hud://cursor', [-3, 20]);
  assert.equal((await glow()).x, '-3px');
  await emit(page, 'hud://hover', false);
  assert.deepEqual(await glow(), { on: false, x: '', y: '' });
  assert.deepEqual(page.pageErrors, []);
});
