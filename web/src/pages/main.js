import { el, mount } from '../shared/index.js';
import { mark } from '../mark/mark.js';
import { dragRegion } from '../window/window.js';

mount(
  'root',
  el(
    'div',
    { class: 'main-view' },
    dragRegion(el('header', {}, mark())),
    el('p', { class: 'placeholder' }, 'Hold a key, speak, polished text appears at your cursor.'),
  ),
);
