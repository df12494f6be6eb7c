// Settings → AI, Cloud providers, Speech and the notetaker's speaker models, on the real back end
// (the page host) with a fake language-model service on 127.0.0.1 behind every provider.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { answered, holdAnswers, openMainWindow, settled, snapshot, startHost, until, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const route = (method, path, ...replies) => ({ method, path, replies });
const json = (value, status = 200) => ({ status, json: value });
const KEY = 'sk-test-0123456789abcdef';

const textIs = (page, selector, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [selector, want]);
const textHas = (page, selector, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.includes(w), [selector, want]);

async function settingsPage(host, viewport = { width: 1000, height: 900 }) {
  const page = await openMainWindow(browser, server, host, viewport);
  await page.click('.tab[data-screen="settings"]');
  await page.waitForSelector('#group-ai .ai-provider[data-provider="openai"]');
  return page;
}

test('on the real back end, Settings → AI chooses, keys, tests and lists the clean-up providers', async () => {
  const host = await startHost();
  try {
    await host.llm({
      routes: [
        route('GET', '/openai/v1/models', json({ data: [{ id: 'gpt-4o-mini' }, { id: 'gpt-4.1' }] })),
        route('GET', '/ollama/api/tags', json({ models: [{ name: 'llama3.2:latest' }] })),
        route('POST', '/ollama/api/pull', {
          chunks: ['{"status":"pulling manifest"}\n', '{"status":"downloading","completed":10,"total":100}\n', '{"status":"success"}\n'],
        }),
      ],
    });
    const page = await settingsPage(host);
    // The section the messages send the user to is there by that name.
    assert.equal(await page.textContent('#group-ai > h2'), 'AI');
    assert.equal(await page.textContent('#group-cloud > h2'), 'Cloud providers');
    assert.equal(await page.locator('.settings-jump a[href="#group-ai"]').textContent(), 'AI');
    assert.equal(await page.locator('#group-ai .ai-provider').count(), 11);
    await textHas(page, '.ai-in-use', 'Clean-up uses On this computer, model gemma-4-e4b-it.');
    assert.equal(await page.textContent('.ai-provider[data-provider="openai"] .provider-state'), 'No API key yet');
    assert.equal(await page.textContent('.ai-provider[data-provider="local.llama"] .provider-state'), 'In use');
    assert.match(await page.textContent('.ai-provider[data-provider="ollama"] .provider-state'), /^Ready$/);
    await page.waitForSelector('.local-model[data-model="gemma-4-e4b-it"]');

    // A key too short for one is refused in the back end's words; a good one is stored and masked.
    const openai = page.locator('#group-cloud .cloud-provider[data-provider="openai"]');
    await openai.locator('.key-input').fill('short');
    await openai.locator('button[type=submit]').click();
    await textIs(page, '#group-cloud .cloud-provider[data-provider="openai"] .key-provider .status', 'api_key is too short to be a key');
    await openai.locator('.key-input').fill(`  ${KEY}  `);
    await openai.locator('button[type=submit]').click();
    await textIs(page, '#group-cloud .cloud-provider[data-provider="openai"] .key-masked', 'Key •••• cdef');
    // The rows drawn again for the stored key still say what the save did.
    await textIs(page, '#group-cloud .cloud-provider[data-provider="openai"] .key-provider .status', 'The OpenAI key is stored');
    assert.equal(await page.inputValue('#group-cloud .cloud-provider[data-provider="openai"] .key-input'), '');
    assert.equal(await page.getAttribute('#group-cloud .cloud-provider[data-provider="openai"] .key-input', 'type'), 'password');
    const entry = (await host.call('list_ai_providers')).find((p) => p.id === 'openai');
    assert.equal(entry.added, true);
    assert.equal(entry.fields[0].masked, '•••• cdef');
    assert.ok(!(await page.content()).includes(KEY), 'the key never shows on the page');

    // Tested against the service with the stored key.
    await page.click('#group-cloud button[aria-label="Test OpenAI"]');
    await page.waitForFunction(() => /^It answered in \d+ ms\.$/.test(document.querySelector('#group-cloud .cloud-provider[data-provider="openai"] .key-provider .status')?.textContent ?? ''));
    const seen = (await host.llmRequests()).filter((r) => r.path === '/openai/v1/models');
    assert.ok(seen.length >= 1);
    // The list reloaded after the test and the row still says how it went.
    await answered(page);
    assert.match(await page.textContent('#group-cloud .cloud-provider[data-provider="openai"] .key-provider .status'), /^It answered in \d+ ms\.$/);

    // Chosen for clean-up: the model list comes from the provider.
    await page.click('button[aria-label="Use OpenAI"]');
    await settled(host, (s) => s.polish.provider === 'openai');
    await page.waitForSelector('#ai-model option[value="gpt-4.1"]', { state: 'attached' });
    await page.selectOption('#ai-model', 'gpt-4.1');
    await settled(host, (s) => s.polish.model === 'gpt-4.1');
    await textHas(page, '.ai-in-use', 'Clean-up uses OpenAI, model gpt-4.1.');
    await page.click('.ai-refresh-models');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'llm_catalog' && 'ok' in c));
    await snapshot(page, 'settings-ai');

    // Ollama: its models, one chosen, another pulled with its progress.
    await page.click('button[aria-label="Use Ollama"]');
    await settled(host, (s) => s.polish.provider === 'ollama');
    await textIs(page, '.ollama-state', 'Ollama is running with 1 model.');
    // A model chosen while another's name is being typed repaints the list, and keeps the name typed.
    await page.fill('.ollama-pull-name', ' qwen2.5:0.5b ');
    await page.click('.ollama-model[data-model="llama3.2:latest"] button');
    await settled(host, (s) => s.polish.model === 'llama3.2:latest');
    // The choice's own answer is shown before the pull starts, so it cannot land over the pull's.
    await textIs(page, '#group-ai .ai-panel > .status', 'Clean-up now uses llama3.2:latest');
    await page.fill('.ollama-pull-name', ' qwen2.5:0.5b ');
    // The server lists the model once it has pulled it.
    await host.llm({ routes: [route('GET', '/ollama/api/tags', json({ models: [{ name: 'llama3.2:latest' }, { name: 'qwen2.5:0.5b' }] }))] });
    await page.click('.ollama-pull button[type=submit]');
    await textIs(page, '#group-ai .ai-panel > .status', 'qwen2.5:0.5b is pulled');
    const pulled = (await host.llmRequests()).find((r) => r.path === '/ollama/api/pull');
    assert.deepEqual(JSON.parse(pulled.body), { model: 'qwen2.5:0.5b', stream: true });
    await until(() => host.events('ollama://progress').length >= 3, 'the pull\'s three progress events');
    assert.deepEqual(
      host.events('ollama://progress').map((e) => e.payload.status),
      ['pulling manifest', 'downloading', 'success'],
    );
    await snapshot(page, 'settings-ai-ollama');
    // The pulled model is there to use at once.
    await textIs(page, '.ollama-state', 'Ollama is running with 2 models.');
    await page.click('button[aria-label="Use qwen2.5:0.5b"]');
    await settled(host, (s) => s.polish.provider === 'ollama' && s.polish.model === 'qwen2.5:0.5b');
    await textIs(page, '.ollama-model[data-model="qwen2.5:0.5b"] .model-state', 'In use');

    // Meeting notes may use another provider than the clean-up.
    await page.selectOption('#ai-notes-provider', 'openai');
    await settled(host, (s) => s.notetaker.summary_provider === 'openai');

    // The command-line agents are listed with what each needs, under Cloud providers, where their
    // own messages in the AI group send the user.
    await page.waitForSelector('#group-cloud .ai-agent[data-agent="cli.claude"]');
    assert.equal(await page.locator('#group-cloud .ai-agent').count(), 3);
    assert.equal(await page.locator('#group-ai .ai-agent').count(), 0);

    // Removing the key.
    await page.click('#group-cloud button[aria-label="Remove the OpenAI key"]');
    await textIs(page, '#group-cloud .cloud-provider[data-provider="openai"] .key-masked', 'No key stored');
    assert.equal((await host.call('list_ai_providers')).find((p) => p.id === 'openai').added, false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, Settings → Speech chooses the engine and keeps a cloud key, and the speaker models say why they cannot download', async () => {
  const host = await startHost();
  try {
    await host.llm({ routes: [] });
    const page = await settingsPage(host);
    assert.equal(await page.textContent('#group-speech > h2'), 'Speech');
    await page.waitForSelector('#speech-provider option[value="cloud.deepgram"]', { state: 'attached' });
    assert.equal(await page.inputValue('#speech-provider'), 'local.auto');
    assert.equal(await page.textContent('#speech-provider option[value="local.auto"]'), 'Automatic, by language (on this computer)');
    assert.equal(await page.textContent('#speech-provider option[value="cloud.deepgram"]'), 'Deepgram (needs an API key)');

    await page.selectOption('#speech-provider', 'cloud.deepgram');
    await settled(host, (s) => s.stt.active_provider === 'cloud.deepgram');
    const key = page.locator('.speech-key .key-input');
    await key.waitFor();
    await key.fill('dg-key-1');
    // Another setting changed while the key is being typed repaints the panel, and keeps the key typed.
    await page.selectOption('#speech-fallback', 'local.parakeet');
    await settled(host, (s) => s.stt.fallback_provider === 'local.parakeet');
    await answered(page);
    assert.equal(await key.inputValue(), 'dg-key-1');
    await page.click('.speech-key button[type=submit]');
    await textIs(page, '.speech-key .key-masked', 'Key ••••');
    await textIs(page, '#speech-provider option[value="cloud.deepgram"]', 'Deepgram');
    // The form drawn again for the stored key still says what the save did.
    await textIs(page, '.speech-key .status', 'The Deepgram key is stored');
    // The Cloud providers list further down the page shows the key stored here.
    await textIs(page, '#group-cloud .cloud-provider[data-provider="deepgram"] .key-masked', 'Key ••••');
    assert.equal((await host.call('list_stt_providers')).find((p) => p.id === 'cloud.deepgram').has_key, true);
    // A cloud engine is tested through the speech check, which finds the stored key.
    await page.click('.speech-key button[aria-label="Test Deepgram"]');
    await page.waitForFunction(() => /^It answered in \d+ ms\.$/.test(document.querySelector('.speech-key .status')?.textContent ?? ''));
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.command === 'health_check').map((c) => c.args.providerId)), ['cloud.deepgram']);

    await page.click('#speech-fallback-on');
    await settled(host, (s) => s.stt.fallback_on_error === false);
    await snapshot(page, 'settings-speech');

    await page.click('.speech-key button[aria-label="Remove the Deepgram key"]');
    await textIs(page, '#speech-provider option[value="cloud.deepgram"]', 'Deepgram (needs an API key)');
    assert.equal((await host.call('list_stt_providers')).find((p) => p.id === 'cloud.deepgram').has_key, false);
    await textIs(page, '#group-cloud .cloud-provider[data-provider="deepgram"] .key-masked', 'No key stored');

    // The speaker models the meeting page points to are offered under Settings → Notetaker; offline,
    // the download says so.
    const voice = page.locator('#group-notetaker .speaker-model[data-speaker-model="voice"]');
    assert.equal(await voice.locator('.model-state').textContent(), 'Needs the voice model');
    await voice.locator('button').click();
    await page.waitForFunction(() => /could not reach the download server/.test(document.querySelector('#group-notetaker .speaker-models-panel .status')?.textContent ?? ''));
    await voice.locator('button').waitFor();
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Stand-ins for the three command-line agents in the home folder's ~/.local/bin, where the back end
// looks for them: Claude Code signed in with a Claude account until it is signed out, Codex CLI
// signed in with an API key (said on its standard error), Gemini CLI with Google's credentials file.
function placeAgents(home) {
  const bin = join(home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  const script = (name, body) => {
    writeFileSync(join(bin, name), `#!/bin/sh\n${body}`);
    chmodSync(join(bin, name), 0o755);
  };
  writeFileSync(join(bin, 'claude.signed-in'), '');
  script(
    'claude',
    `here=$(dirname "$0")
case "$1 $2" in
  "auth status") if [ -f "$here/claude.signed-in" ]; then echo '{"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": "max"}'; else echo '{"loggedIn": false}'; fi ;;
  "auth logout") rm -f "$here/claude.signed-in" ;;
esac
`,
  );
  script('codex', 'echo "Logged in using an API key - sk-proj-***" >&2\n');
  script('gemini', 'exit 0\n');
  mkdirSync(join(home, '.gemini'), { recursive: true });
  writeFileSync(join(home, '.gemini', 'oauth_creds.json'), '{}');
}

test('on the real back end, Settings shows what each command-line agent says of its sign-in, and signs one out', async () => {
  const host = await startHost();
  try {
    placeAgents((await host.home()).home);
    const page = await settingsPage(host);
    const state = (id) => `#group-cloud .ai-agent[data-agent="${id}"] .agent-state`;
    await textIs(page, state('cli.claude'), 'Signed in (max)');
    await textIs(page, state('cli.codex'), 'Signed in with an API key');
    await textIs(page, state('cli.gemini'), 'Signed in (Google)');
    const listed = await host.call('subscription_status', { force: false });
    assert.deepEqual(
      listed.map((t) => [t.id, t.installed, t.signed_in, t.account, t.with_key]),
      [
        ['cli.claude', true, true, 'max', false],
        ['cli.codex', true, false, null, true],
        ['cli.gemini', true, true, 'Google', false],
      ],
    );

    await page.click('button[aria-label="Sign out of Claude Code"]');
    await textIs(page, '#group-cloud .ai-agents-part .status', 'Claude Code is signed out');
    await textIs(page, state('cli.claude'), 'Not signed in');
    await page.waitForSelector('button[aria-label="Sign in to Claude Code"]');
    // The clean-up's own list knows it too, without a check of its own.
    const claude = (await host.call('subscription_status', { force: false })).find((t) => t.id === 'cli.claude');
    assert.equal(claude.signed_in, false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, Settings starts an installed Ollama that is not running and follows it until it answers', async () => {
  const host = await startHost();
  try {
    // Ollama behind the fake service, which does not answer its model list yet.
    await host.llm({ routes: [] });
    const { home } = await host.home();
    mkdirSync(join(home, 'Applications', 'Ollama.app'), { recursive: true });
    const bin = join(home, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'ollama'), '#!/bin/sh\necho "$@" > "$0.started"\n');
    chmodSync(join(bin, 'ollama'), 0o755);
    await host.call('update_settings', { patch: { polish: { provider: 'ollama' } } });
    const page = await settingsPage(host);
    await textIs(page, '.ollama-state', 'Ollama is installed but not running.');
    await page.click('.ollama-start');
    const { existsSync, readFileSync } = await import('node:fs');
    await until(() => existsSync(join(bin, 'ollama.started')), 'the server started');
    assert.equal(readFileSync(join(bin, 'ollama.started'), 'utf8'), 'serve\n');
    await host.llm({ routes: [route('GET', '/ollama/api/tags', json({ models: [{ name: 'llama3.2:latest' }] }))] });
    await textIs(page, '.ollama-state', 'Ollama is running with 1 model.');
    await page.waitForSelector('.ollama-start', { state: 'detached' });
    assert.equal(await page.textContent('#group-ai .ai-panel > .status'), '');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

// Downloads and pulls that Settings starts run for minutes: their user may go to another screen and
// come back to a new Settings screen before they end. Each answer is held until Settings is shown
// again, then the back end's own answer (offline: a failure) has to reach the new screen.
test('on the real back end, a download or pull that ends after Settings was left and shown again tells how it ended', async () => {
  const cases = [
    {
      what: 'a model on this computer',
      command: 'download_model',
      patch: { polish: { provider: 'local.llama', model: 'gemma-4-e4b-it' } },
      row: '#group-ai .local-model[data-model="qwen2.5-3b-instruct"]',
      start: (page) => page.click('button[aria-label="Download Qwen2.5 3B Instruct"]'),
      running: async (page, row) => {
        await page.waitForSelector(`${row} progress`);
        assert.equal(await page.locator(`${row} button[aria-label="Download Qwen2.5 3B Instruct"]`).count(), 0);
      },
      status: '#group-ai .ai-panel > .status',
      ended: /^Qwen2\.5 3B Instruct could not be downloaded: this computer could not reach the download server/,
      after: (page, row) => page.waitForSelector(`${row} button[aria-label="Download Qwen2.5 3B Instruct"]`),
    },
    {
      what: 'an Ollama model',
      command: 'pull_ollama_model',
      patch: { polish: { provider: 'ollama' } },
      row: '#group-ai .ollama-part',
      start: async (page) => {
        await page.fill('.ollama-pull-name', 'qwen2.5:0.5b');
        await page.click('.ollama-pull button[type=submit]');
      },
      running: async (page, row) => {
        await textIs(page, `${row} .ollama-progress span`, 'qwen2.5:0.5b: pulling');
        assert.equal(await page.locator(`${row} .ollama-pull button[type=submit]`).isDisabled(), true);
      },
      status: '#group-ai .ai-panel > .status',
      ended: /^Ollama refused the download/,
      after: (page, row) => page.waitForSelector(`${row} .ollama-progress`, { state: 'detached' }),
    },
    {
      what: 'the speaker voice model',
      command: 'download_voice_model',
      patch: {},
      row: '#group-notetaker .speaker-model[data-speaker-model="voice"]',
      start: (page, row) => page.click(`${row} button`),
      running: async (page, row) => {
        await textIs(page, `${row} .model-state`, 'Downloading…');
        assert.equal(await page.locator(`${row} button`).count(), 0);
      },
      status: '#group-notetaker .speaker-models-panel .status',
      ended: /could not reach the download server/,
      after: (page, row) => page.waitForSelector(`${row} button`),
    },
  ];
  const host = await startHost();
  try {
    // Ollama behind the fake service, so that one running on this computer plays no part.
    await host.llm({ routes: [route('GET', '/ollama/api/tags', json({ models: [] })), route('POST', '/ollama/api/pull', json({ error: 'no' }, 500))] });
    for (const c of cases) {
      await host.call('update_settings', { patch: c.patch });
      const page = await settingsPage(host);
      const held = await holdAnswers(page, c.command);
      await page.waitForSelector(c.row);
      await c.start(page, c.row);
      await until(() => held.held() === 1, `the held ${c.command} (${c.what})`);
      await page.click('.tab[data-screen="history"]');
      await page.click('.tab[data-screen="settings"]');
      await page.waitForSelector(c.row);
      await c.running(page, c.row);
      held.release();
      await page.waitForFunction(([s, w]) => new RegExp(w).test(document.querySelector(s)?.textContent ?? ''), [c.status, c.ended.source]);
      await c.after(page, c.row);
      assert.equal(await page.evaluate((cmd) => window.__calls.filter((x) => x.command === cmd).length, c.command), 1, c.what);
      assert.deepEqual(page.pageErrors, [], c.what);
      await page.close();
    }
  } finally {
    await host.close();
  }
});
