import { el, mount } from '../shared/index.js';
import { dragRegion } from '../window/window.js';

mount(
  'scratchpad-root',
  el(
    'div',
    { class: 'scratchpad-view' },
    dragRegion(el('h1', {}, 'Scratchpad')),
    el('p', { class: 'placeholder' }, 'Dictated notes appear here.'),
  ),
);
