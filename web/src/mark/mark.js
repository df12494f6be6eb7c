// The product mark shown by the main window and the HUD bar.
import { el } from '../shared/index.js';

export function mark(text = 'Vorbellix') {
  return el('span', { class: 'mark' }, el('span', { class: 'dot', 'aria-hidden': 'true' }), text);
}
