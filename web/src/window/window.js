// Window control from the page: drag regions and the window's geometry.
import { invoke } from '../shared/index.js';

// A press on the region starts a drag of the window; a double click toggles maximising.
export function dragRegion(node) {
  node.classList.add('drag-region');
  node.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    if (e.detail === 2) invoke('window|internal_toggle_maximize').catch(console.error);
    else invoke('window|start_dragging').catch(console.error);
  });
  return node;
}

export async function readGeometry() {
  const [position, size, scale] = await Promise.all([
    invoke('window|outer_position'),
    invoke('window|outer_size'),
    invoke('window|scale_factor'),
  ]);
  return { position, size, scale };
}
