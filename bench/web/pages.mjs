// Page timings in Chromium with the scripted bridge of the page tests:
//  - first paint of the main window's first history page with 10,000 rows available, against a
//    second build of the pages (the placeholder of an earlier revision) when one is given;
//  - the bar's reaction from a "pipeline://state" event to the frame that shows it.
//   node bench/web/pages.mjs <dist> [<placeholder dist>] [runs]
import { launch, openPage, serve } from '../../tests/web/harness.mjs';

const [dist = new URL('../../web/dist', import.meta.url).pathname, baseline, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function history() {
  const rows = Array.from({ length: 10000 }, (_, i) => ({
    id: 10000 - i, created_at: '2026-12-01T10:00:00+00:00', raw_text: `dictation number ${10000 - i} with a few words in it`,
    polished_text: null, app_bundle_id: 'org.gnome.TextEditor', language: 'en', has_audio: i % 3 === 0,
  }));
  window.__answers = {
    get_settings: { general: { onboarding_completed: true }, hotkeys: { primary: { combo: 'Opt+Space' } }, dictionary: { terms: [], replacements: [] } },
    query_history: ({ limit = 50, offset = 0 }) => rows.slice(offset, offset + limit),
  };
  // The moment the page has something to show: the first row, or for a page without a history
  // list, its first content.
  window.__painted = new Promise((resolve) => {
    // A row counts once it is laid out (not inside a hidden part of the page).
    const seen = () => {
      const row = document.querySelector('.entry');
      return (row && row.offsetParent !== null ? row : null) ?? document.querySelector('.placeholder');
    };
    const done = () => requestAnimationFrame(() => resolve(performance.now()));
    const watch = new MutationObserver(() => {
      if (!seen()) return;
      watch.disconnect();
      done();
    });
    // Module scripts run before DOMContentLoaded: a page that mounts at once is done by then.
    document.addEventListener('DOMContentLoaded', () => {
      if (seen()) done();
      else watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
    });
  });
}

async function firstPaint(browser, root) {
  const server = await serve(root);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const page = await openPage(browser, server, 'index.html', history);
    times.push(await page.evaluate(() => window.__painted));
    await page.close();
  }
  server.close();
  return times;
}

async function barReaction(browser, root) {
  const server = await serve(root);
  const page = await openPage(browser, server, 'hud.html', () => (window.__answers = { get_settings: {} }));
  await page.waitForSelector('.hud-view');
  const times = await page.evaluate(async (n) => {
    const states = ['recording', 'transcribing', 'polishing', 'injecting', 'idle'];
    const out = [];
    for (let i = 0; i < n; i++) {
      const state = states[i % states.length];
      const start = performance.now();
      window.__VORBELLIX__.dispatch('pipeline://state', { session_id: '', state, mode_id: null, mode_name: null });
      if (document.querySelector('.hud-view').dataset.state !== state) throw new Error('the bar did not follow');
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      out.push(performance.now() - start);
    }
    return out;
  }, 200);
  await page.close();
  server.close();
  return times;
}

const browser = await launch();
const now = await firstPaint(browser, dist);
console.log(`main window, first history page of 10,000 rows painted: median ${median(now).toFixed(1)} ms after navigation (${runs} runs)`);
if (baseline) {
  const before = await firstPaint(browser, baseline);
  console.log(`placeholder main window painted: median ${median(before).toFixed(1)} ms after navigation (${runs} runs)`);
}
const bar = await barReaction(browser, dist);
console.log(`bar, "pipeline://state" to the next frame: median ${median(bar).toFixed(2)} ms, max ${Math.max(...bar).toFixed(2)} ms (200 events)`);
await browser.close();
