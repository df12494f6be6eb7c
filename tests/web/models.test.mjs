import assert from 'node:assert/strict';
import { mkdirSync, truncateSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  calls,
  emit,
  openHostPage,
  openMainWindow,
  openPage,
  settled,
  snapshot,
  startHost,
  useBrowser,
  waitForCalls,
} from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const tab = (page, name) => page.click(`.tab[data-screen="${name}"]`);
const stateOf = (page, id) => page.locator(`[data-model="${id}"] .model-state`).textContent();
const statusText = (page, screen) => page.locator(`.${screen} > .status`).textContent();
const waitStatus = (page, screen, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(`.${s} > .status`)?.textContent.includes(w), [screen, want]);

// A model file as a finished download leaves it: the catalog's name at the catalog's size (sparse).
function placeModel(appDir, file, size) {
  const dir = join(appDir, 'models');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, file);
  writeFileSync(path, '');
  truncateSync(path, size);
  return path;
}

test('on the real back end, the models screen lists, activates and deletes models and follows a download', async () => {
  const host = await startHost();
  try {
    const { app_dir } = await host.home();
    const base = placeModel(app_dir, 'whisper-base-Q5_K_M.gguf', 63786048);
    const page = await openMainWindow(browser, server, host);
    await tab(page, 'models');
    await page.waitForSelector('[data-model="whisper-base"]');
    assert.equal(await stateOf(page, 'whisper-base'), 'Downloaded');
    // A fresh home chooses the model that runs here; the GGUF speech files this build cannot load are
    // listed without a way to fetch them, the text models by their use.
    assert.equal(await stateOf(page, 'parakeet-tdt-0.6b-v3'), 'Chosen, not downloaded');
    assert.equal(await stateOf(page, 'whisper-large-v3-turbo'), 'Not available on this system');
    assert.equal(await page.locator('[data-model="whisper-large-v3-turbo"] button').count(), 0);
    assert.equal(await page.locator('[data-model="qwen3-asr-1.7b"] button').count(), 0);
    assert.equal(await page.locator('[data-model="parakeet-tdt-0.6b-v3"] button').textContent(), 'Download');
    assert.equal(await page.locator('[data-model="gemma-4-e4b-it"] .model-engine').textContent(), 'Text · clean-up and notes');
    assert.equal(await page.locator('[data-model="gemma-4-e4b-it"] .model-state').textContent(), 'Chosen, not downloaded');
    assert.equal(await page.locator('[data-model="whisper-base"] .model-engine').textContent(), 'Speech · Whisper');
    // A refused download says why in the back end's words.
    assert.equal((await host.call('download_model', { modelId: 'whisper-small' }).catch((e) => e)), 'Whisper Small does not run on this system; choose another model');
    assert.equal(await page.locator('[data-model="lang-id-voxlingua107-ecapa"]').count(), 0);
    assert.match(await page.locator('.free-space').textContent(), /^Free space: \d/);

    await page.click('button[aria-label="Use Whisper Base"]');
    await waitStatus(page, 'models-screen', 'Dictation now uses Whisper Base');
    await page.waitForFunction(() => document.querySelector('[data-model="whisper-base"] .model-state')?.textContent === 'In use');
    const settings = await settled(host, (s) => s.stt.active_model === 'whisper-base');
    assert.equal(settings.stt.active_provider, 'local.whisper');
    // With a cloud engine chosen, the local model is not what dictation uses.
    await host.call('update_settings', { patch: { stt: { active_provider: 'cloud.openai' } } });
    await tab(page, 'settings');
    await tab(page, 'models');
    await page.waitForFunction(() => document.querySelector('[data-model="whisper-base"] .model-state')?.textContent === 'Downloaded');
    await host.call('update_settings', { patch: { stt: { active_provider: 'local.whisper' } } });
    await tab(page, 'settings');
    await tab(page, 'models');
    await page.waitForFunction(() => document.querySelector('[data-model="whisper-base"] .model-state')?.textContent === 'In use');

    // The only speech model stays; its message is the back end's.
    await page.click('button[aria-label="Delete Whisper Base"]');
    await waitStatus(page, 'models-screen', 'Whisper Base is the only model you have; download another first');
    assert.ok(existsSync(base));

    // A download's progress, as the downloader reports it, and its cancel.
    const parakeet = '[data-model="parakeet-tdt-0.6b-v3"]';
    await host.emit('model://progress', { model_id: 'parakeet-tdt-0.6b-v3', downloaded_bytes: 50, total_bytes: 200 });
    await page.waitForSelector(`${parakeet} progress`);
    assert.equal(await page.locator(`${parakeet} progress`).evaluate((p) => [p.value, p.max].join('/')), '50/200');
    await host.emit('model://progress', { model_id: 'parakeet-tdt-0.6b-v3', downloaded_bytes: 150, total_bytes: 200 });
    assert.equal(await page.locator(`${parakeet} progress`).evaluate((p) => p.value), 150);
    await snapshot(page, 'models-downloading');
    await page.click('button[aria-label="Cancel Parakeet TDT 0.6B v3"]');
    await waitStatus(page, 'models-screen', 'Download cancelled');
    await page.waitForSelector(`${parakeet} progress`, { state: 'detached' });
    await snapshot(page, 'models');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a failed download stays ended when its last progress comes after its answer', async () => {
  // Nothing listens on port 9 of this computer: the download fails at once.
  const host = await startHost({ env: { VX_MODEL_HUB_BASE: 'http://127.0.0.1:9' } });
  try {
    const page = await openMainWindow(browser, server, host);
    await page.waitForSelector('.tab[data-screen="history"][aria-current="page"]');
    await tab(page, 'models');
    const download = 'button[aria-label="Download Parakeet TDT 0.6B v3"]';
    await page.click(download);
    await page.waitForFunction(() => document.querySelector('.models-screen > .status')?.textContent.trim());
    await page.waitForSelector(download);
    const failed = await statusText(page, 'models-screen');
    // The downloader's last report of the attempt, delivered after its answer.
    await host.emit('model://progress', { model_id: 'parakeet-tdt-0.6b-v3', downloaded_bytes: 0, total_bytes: 200 });
    assert.equal(await page.locator('button[aria-label="Cancel Parakeet TDT 0.6B v3"]').count(), 0);
    assert.equal(await page.locator(download).count(), 1);
    assert.equal(await statusText(page, 'models-screen'), failed);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, the languages page shows the signals and the plan, pins engines, adds languages and says routing has no engine here', async () => {
  const host = await startHost();
  try {
    await host.call('update_settings', { patch: { stt: { active_provider: 'local.whisper', languages: ['en'] } } });
    const page = await openMainWindow(browser, server, host);
    await page.waitForSelector('.tab[data-screen="history"][aria-current="page"]');
    await host.call('open_languages');
    await page.waitForSelector('.tab[data-screen="languages"][aria-current="page"]');
    await page.waitForSelector('.route[data-language="en"]');
    assert.equal(await page.locator('[data-signal="pinned"]').textContent(), 'none');
    assert.equal(await page.locator('.effective').textContent(), 'Dictation listens for: en');

    await page.fill('input[aria-label="Language to add"]', 'de-AT');
    await page.click('.languages-screen button[type=submit]');
    await page.waitForSelector('.route[data-language="de"]');
    assert.deepEqual((await host.call('get_settings')).stt.languages, ['en', 'de']);
    await page.fill('input[aria-label="Language to add"]', 'deutsch');
    await page.click('.languages-screen button[type=submit]');
    await waitStatus(page, 'languages-screen', 'deutsch is not a language code');

    await page.selectOption('select[aria-label="Engine for de"]', 'whisper');
    await settled(host, (s) => s.stt.engine_overrides.de === 'whisper');
    await page.waitForFunction(() => document.querySelector('select[aria-label="Engine for de"]')?.value === 'whisper');
    await page.selectOption('select[aria-label="Engine for de"]', '');
    await settled(host, (s) => Object.keys(s.stt.engine_overrides).length === 0);

    // Routing picks among engines none of which this build runs: the page does not offer a switch
    // that would leave dictation without a model, and says so once routing is on anyway.
    await page.waitForSelector('.routing-note');
    assert.equal(await page.locator('button.use-routing').count(), 0);
    assert.match(await page.locator('.routing-note').textContent(), /dictation keeps the speech model chosen in Settings → Speech/);
    assert.match(await page.locator('.route[data-language="en"] .route-engine').textContent(), /^No engine that runs on this system$/);
    await host.call('use_routing', {});
    await page.waitForSelector('.routing-note.warning');
    assert.match(await page.locator('.routing-note').textContent(), /dictation has no speech model/);

    // The models the languages need that this build cannot run are listed as such and never offered.
    const plan = await host.call('routing_plan', {});
    const runnable = new Set((await host.call('list_models')).filter((m) => m.runs_here).map((m) => m.id));
    assert.ok(plan.bundle.length > 0);
    for (const b of plan.bundle) {
      assert.equal(runnable.has(b.model_id), false, `${b.model_id} runs here`);
      assert.equal(await page.locator(`.bundle-model[data-model="${b.model_id}"] .bundle-state`).textContent(), 'Not available on this system');
    }
    assert.equal(await page.locator('button.download-bundle').isHidden(), true);
    await snapshot(page, 'languages');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// The plan's two lists of a model read one way everywhere: "used_for" holds the languages whose
// dictation goes to that model now (what the Routes list shows), "serves" the languages of the
// built-in rankings that put its engine first, whatever is pinned.
test('on the real back end, the routes the languages page shows are the plan models\' used_for, not their serves', async () => {
  const host = await startHost();
  try {
    const { app_dir } = await host.home();
    placeModel(app_dir, 'whisper-base-Q5_K_M.gguf', 63786048);
    // German goes to Whisper by the pin, though the rankings put Parakeet first for it.
    await host.call('update_settings', {
      patch: { stt: { active_provider: 'local.auto', languages: ['en', 'de'], engine_overrides: { de: 'whisper' } } },
    });
    const page = await openMainWindow(browser, server, host);
    await host.call('open_languages');
    await page.waitForSelector('.route[data-language="de"] .route-engine');
    const shown = await page.$$eval('.languages-screen .route', (rows) =>
      rows.map((r) => [r.dataset.language, r.querySelector('.route-engine').textContent]),
    );
    assert.deepEqual(shown, [
      ['en', 'Whisper Base'],
      ['de', 'Whisper Base'],
    ]);

    const plan = await host.call('routing_plan', {});
    const models = Object.fromEntries(plan.models.map((m) => [m.model_id, m]));
    for (const [language, name] of shown) {
      const route = plan.routes.find((r) => r.language === language);
      assert.equal(route.engine.model_name, name, `the screen and the plan route ${language} alike`);
      assert.ok(models[route.engine.model_id].used_for.includes(language), `${language} is in used_for of ${name}`);
    }
    assert.deepEqual(
      plan.models.flatMap((m) => m.used_for),
      shown.map(([language]) => language),
      'used_for of all models together is what the screen routes',
    );
    assert.deepEqual(models['whisper-base'].serves, ['ja', 'tr', 'ru']);
    assert.ok(models['parakeet-ultra'].serves.includes('de'), 'the rankings put Parakeet first for German');
    assert.deepEqual(models['parakeet-ultra'].used_for, []);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// States the real back end cannot be brought into here: a pending free-model offer and a download
// that fails on the hub.
const SETTINGS = { general: { onboarding_completed: true }, stt: { active_provider: 'local.auto', active_model: 'whisper-base' } };
const MODELS = [
  { id: 'whisper-base', name: 'Whisper Base', engine: 'Whisper', best_for: 'Fastest', downloaded: true, active: true, size_bytes: 60000000 },
  { id: 'gemma-4-e4b-it', name: 'Gemma 4 E4B', engine: 'Llama', best_for: 'Clean-up', downloaded: false, active: false, size_bytes: 5000000000 },
];

function offerBackEnd({ settings, models }) {
  window.__answers = {
    get_settings: settings,
    list_models: models,
    downloading_model: null,
    available_disk_space: null,
    take_free_model_offer: true,
    download_model: () => {
      throw 'network error: gemma-4-e4b-it.gguf returned 503 Service Unavailable';
    },
  };
}

test('a pending free-model offer is shown once and its download reports the hub failure', async () => {
  const page = await openPage(browser, server, 'index.html', offerBackEnd, { settings: SETTINGS, models: MODELS });
  await tab(page, 'models');
  await page.waitForSelector('.offer:not([hidden])');
  assert.match(await page.locator('.offer p').textContent(), /Gemma 4 E4B runs on this computer for free/);
  assert.equal(await page.locator('.free-space').textContent(), 'Free space: unknown');
  await page.click('.offer button >> text=Download Gemma 4 E4B');
  await waitForCalls(page, 'download_model');
  assert.deepEqual((await calls(page, 'download_model'))[0].args, { modelId: 'gemma-4-e4b-it' });
  await waitStatus(page, 'models-screen', 'network error: gemma-4-e4b-it.gguf returned 503 Service Unavailable');
  assert.ok(await page.locator('.offer').isHidden());
  assert.equal((await calls(page, 'take_free_model_offer')).length, 1);
  // The event brings the offer back while the screen is open.
  await emit(page, 'polish://free-model-offer', null);
  await page.waitForSelector('.offer:not([hidden])');
  assert.equal(await statusText(page, 'models-screen'), 'network error: gemma-4-e4b-it.gguf returned 503 Service Unavailable');
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

// A download that runs while its user looks at another screen: the call that started it answers only
// after the Models screen was made again. It holds until the test ends it, as the hub would.
function heldDownloadBackEnd({ settings, models }) {
  window.__end = null;
  window.__running = null;
  window.__answers = {
    get_settings: settings,
    list_models: () => models,
    downloading_model: () => window.__running,
    available_disk_space: null,
    take_free_model_offer: false,
    download_model: ({ modelId }) =>
      new Promise((ok, fail) => {
        window.__running = modelId;
        window.__end = (err) => {
          window.__running = null;
          if (err) fail(err);
          else ok(null);
        };
      }),
  };
}

test('a download that ends while the models screen was left and shown again tells how it ended', async () => {
  const ends = [
    { err: 'network error: the connection broke', status: 'network error: the connection broke' },
    // The downloader's answer to its user's cancel is no failure.
    { err: 'cancelled', status: 'Download cancelled' },
    { err: null, status: 'Gemma 4 E4B is downloaded' },
  ];
  for (const { err, status } of ends) {
    const page = await openPage(browser, server, 'index.html', heldDownloadBackEnd, { settings: SETTINGS, models: MODELS });
    const gemma = '[data-model="gemma-4-e4b-it"]';
    await tab(page, 'models');
    await page.click('button[aria-label="Download Gemma 4 E4B"]');
    await waitForCalls(page, 'download_model');
    await page.waitForSelector(`${gemma} progress`);
    await tab(page, 'history');
    await tab(page, 'models');
    await page.waitForSelector(`.models-screen ${gemma} progress`);
    await page.evaluate((e) => window.__end(e), err);
    await waitStatus(page, 'models-screen', status);
    assert.equal(await page.locator('.models-screen > .status.error').count(), err && err !== 'cancelled' ? 1 : 0);
    await page.waitForSelector(`${gemma} progress`, { state: 'detached' });
    assert.equal(await page.locator(`${gemma} button`).textContent(), 'Download');
    assert.equal((await calls(page, 'download_model')).length, 1);
    // Tried again: while it runs, the screen no longer says how the last attempt ended.
    await page.click('button[aria-label="Download Gemma 4 E4B"]');
    await waitForCalls(page, 'download_model', 2);
    await page.waitForSelector(`${gemma} progress`);
    assert.equal(await statusText(page, 'models-screen'), '');
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});

// A build whose routing engines run here cannot be set up on this machine: the plan, the catalog
// and the bundle download are scripted. The download holds until the test lets it end.
function bundleBackEnd() {
  const model = (id, name, installed) => ({ engine: 'ultra', model_id: id, model_name: name, installed, size_bytes: 700000000 });
  window.__release = null;
  window.__answers = {
    get_settings: { general: { onboarding_completed: true }, stt: { active_provider: 'local.whisper', languages: ['en', 'ja'] } },
    language_signals: { pinned: ['en', 'ja'], history: [], system: 'en', keyboard: null },
    effective_languages: ['en', 'ja'],
    list_models: [
      { id: 'parakeet-ultra', name: 'Parakeet Ultra', engine: 'Parakeet', downloaded: false, active: false, runs_here: true, size_bytes: 700000000 },
      { id: 'qwen3-asr-1.7b', name: 'Qwen3-ASR 1.7B', engine: 'Qwen', downloaded: false, active: false, runs_here: false, size_bytes: 2000000000 },
    ],
    routing_plan: {
      set: ['en', 'ja'],
      routes: [
        { language: 'en', engine: null, best: model('parakeet-ultra', 'Parakeet Ultra', false), chosen: null, automatic: model('parakeet-ultra', 'Parakeet Ultra', false), choices: [model('parakeet-ultra', 'Parakeet Ultra', false)], gave_way: null },
        { language: 'ja', engine: null, best: model('qwen3-asr-1.7b', 'Qwen3-ASR 1.7B', false), chosen: null, automatic: model('qwen3-asr-1.7b', 'Qwen3-ASR 1.7B', false), choices: [{ ...model('qwen3-asr-1.7b', 'Qwen3-ASR 1.7B', false), engine: 'qwen-q8' }], gave_way: null },
      ],
      bundle: [
        { model_id: 'parakeet-ultra', name: 'Parakeet Ultra', languages: ['en'], size_bytes: 700000000, remaining_bytes: 700000000, downloaded: false },
        { model_id: 'qwen3-asr-1.7b', name: 'Qwen3-ASR 1.7B', languages: ['ja'], size_bytes: 2000000000, remaining_bytes: 2000000000, downloaded: false },
      ],
      models: [],
      low_memory: false,
      free_bytes: 50000000000,
      margin_bytes: 536870912,
    },
    download_bundle: () => new Promise((ok, fail) => (window.__release = (err) => (err ? fail(err) : ok(null)))),
    cancel_download: null,
  };
}

test('the languages page downloads the models its languages need that run here, with progress and cancel', async () => {
  const page = await openPage(browser, server, 'index.html', bundleBackEnd);
  await tab(page, 'languages');
  await page.waitForSelector('button.download-bundle:not([hidden])');
  assert.equal(await page.locator('button.download-bundle').textContent(), 'Download Parakeet Ultra (700.0 MB)');
  assert.equal(await page.locator('.bundle-model[data-model="qwen3-asr-1.7b"] .bundle-state').textContent(), 'Not available on this system');
  assert.equal(await page.locator('.route[data-language="en"] .route-engine').textContent(), 'Parakeet Ultra is not downloaded');
  assert.equal(await page.locator('.route[data-language="ja"] .route-engine').textContent(), 'No engine that runs on this system');
  assert.match(await page.locator('select[aria-label="Engine for ja"] option[value="qwen-q8"]').textContent(), /not available on this system/);
  assert.equal(await page.locator('button.use-routing').count(), 1);

  await page.click('button.download-bundle');
  await waitForCalls(page, 'download_bundle');
  assert.deepEqual((await calls(page, 'download_bundle'))[0].args, { modelIds: ['parakeet-ultra'] });
  await page.waitForSelector('button.cancel-bundle:not([hidden])');
  assert.equal(await page.locator('button.download-bundle').isHidden(), true);
  await emit(page, 'model://progress', { model_id: 'parakeet-ultra', downloaded_bytes: 350000000, total_bytes: 700000000 });
  await page.waitForSelector('.bundle-model[data-model="parakeet-ultra"] progress');
  assert.equal(await page.locator('.bundle-model[data-model="parakeet-ultra"] .bundle-state').textContent(), 'Downloading: 350.0 MB of 700.0 MB');
  await page.click('button.cancel-bundle');
  await waitForCalls(page, 'cancel_download');
  await page.evaluate(() => window.__release('the download was cancelled'));
  await waitStatus(page, 'languages-screen', 'the download was cancelled');
  await page.waitForSelector('button.download-bundle:not([hidden])');
  assert.equal(await page.locator('button.cancel-bundle').isHidden(), true);
  assert.equal(await page.locator('.bundle-model progress').count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('a bundle download that ends while the languages page was left and shown again tells how it ended', async () => {
  const ends = [
    { err: 'network error: the connection broke', status: 'network error: the connection broke' },
    { err: null, status: 'Parakeet Ultra is downloaded' },
  ];
  for (const { err, status } of ends) {
    const page = await openPage(browser, server, 'index.html', bundleBackEnd);
    await tab(page, 'languages');
    await page.click('button.download-bundle:not([hidden])');
    await waitForCalls(page, 'download_bundle');
    await tab(page, 'history');
    await tab(page, 'languages');
    await page.waitForSelector('.languages-screen button.cancel-bundle:not([hidden])');
    assert.equal(await page.locator('button.download-bundle').isHidden(), true);
    await emit(page, 'model://progress', { model_id: 'parakeet-ultra', downloaded_bytes: 350000000, total_bytes: 700000000 });
    await page.waitForSelector('.bundle-model[data-model="parakeet-ultra"] progress');
    await page.evaluate((e) => window.__release(e), err);
    await waitStatus(page, 'languages-screen', status);
    await page.waitForSelector('button.cancel-bundle', { state: 'hidden' });
    assert.equal((await calls(page, 'download_bundle')).length, 1);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});
