// Insights: dictation statistics computed by the back end from the history.
import { el, invoke, statusLine } from '../shared/index.js';

const number = (v) => (v === null || v === undefined ? '—' : Number(v).toLocaleString());
const usd = (v) => (Number.isFinite(v) ? `$${v.toFixed(2)}` : '—');

// A tile is read as one item, its name and its count ("Dictations: 3"): its two parts are laid out
// as blocks, which a screen reader would otherwise not reach.
function tile(label, value) {
  return el(
    'div',
    { class: 'tile', role: 'group', 'aria-label': `${label}: ${value}` },
    el('span', { class: 'tile-value', 'aria-hidden': 'true' }, value),
    el('span', { class: 'tile-label', 'aria-hidden': 'true' }, label),
  );
}

export function insightsScreen() {
  const status = statusLine();
  const body = el('div', { class: 'insights-body' });

  function paint(i) {
    const days = Array.isArray(i.words_per_day) ? i.words_per_day : [];
    const most = Math.max(1, ...days.map((d) => Number(d.words) || 0));
    const apps = Array.isArray(i.top_apps) ? i.top_apps : [];
    const spend = Array.isArray(i.spend_this_month) ? i.spend_this_month : [];
    // Parts without data are left out (replaceChildren would print a null as text).
    const parts = [
      el(
        'div',
        { class: 'tiles' },
        tile('Dictations', number(i.total_dictations)),
        tile('Words', number(i.total_words)),
        tile('Words per minute', number(i.average_wpm)),
        tile('Weeks in a row', number(i.streak_weeks)),
        tile('Typical wait (ms)', number(i.latency_p50_ms)),
        tile('Slow wait (ms)', number(i.latency_p95_ms)),
      ),
      i.total_dictations ? null : el('p', { class: 'empty' }, 'Dictate a few times and your statistics appear here.'),
      days.length
        ? el(
            'div',
            { class: 'chart', role: 'img', 'aria-label': 'Words per day' },
            days.map((d) =>
              el('span', { class: 'chart-bar', title: `${d.day}: ${d.words} words`, style: `height:${Math.round((100 * (Number(d.words) || 0)) / most)}%` }),
            ),
          )
        : null,
      apps.length
        ? el('table', { class: 'apps' }, el('tr', {}, el('th', {}, 'App'), el('th', {}, 'Words'), el('th', {}, 'Dictations')),
            apps.map((a) => el('tr', {}, el('td', {}, a.app_name ?? a.app_bundle_id), el('td', {}, number(a.words)), el('td', {}, number(a.dictations)))))
        : null,
      spend.length
        ? el('p', { class: 'spend' }, `Spent this month: ${usd(i.spend_this_month_total)} (`, spend.map((s) => `${s.provider} ${usd(s.usd)}`).join(', '), ')')
        : null,
    ];
    body.replaceChildren(...parts.filter((p) => p !== null));
  }

  async function load() {
    try {
      paint((await invoke('insights')) ?? {});
      status.clear();
    } catch (err) {
      body.replaceChildren();
      status.fail(err);
    }
  }

  load();
  return { node: el('section', { class: 'screen insights' }, status.node, body), refresh: load };
}
