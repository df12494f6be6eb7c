import { el, listen, mount } from '../shared/index.js';
import { mark } from '../mark/mark.js';
import iconUrl from '../images/app-icon.png';

const state = el('span', { class: 'state' }, '');

mount('hud-root', el('div', { class: 'hud-view' }, el('img', { src: iconUrl, alt: '' }), mark(''), state));

listen('pipeline://state', ({ payload }) => {
  state.textContent = typeof payload === 'string' ? payload : (payload?.state ?? '');
});
