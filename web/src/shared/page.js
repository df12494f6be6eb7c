// Code every page shares: element building and mounting into the page's root element.
import './styles.css';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

export function mount(rootId, view) {
  const root = document.getElementById(rootId);
  if (!root) throw new Error(`no element #${rootId}`);
  root.replaceChildren(view);
  return root;
}
