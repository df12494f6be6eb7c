// Code every page shares: element building, mounting into the page's root element, and the few
// controls every screen uses. Texts from the back end always enter the page as text nodes.
import './styles.css';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'value' || key === 'checked') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) if (child !== null && child !== undefined && child !== false) node.append(child);
  return node;
}

export function mount(rootId, view) {
  const root = document.getElementById(rootId);
  if (!root) throw new Error(`no element #${rootId}`);
  root.replaceChildren(view);
  return root;
}

// A rejected command carries its message string; account commands reject with {code, message}.
export function messageOf(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export function button(text, onclick, attrs = {}) {
  return el('button', { type: 'button', ...attrs, onclick }, text);
}

// A line that shows the outcome of the last action: a command's answer or its error, as text.
export function statusLine() {
  const node = el('p', { class: 'status', role: 'status' });
  return {
    node,
    ok(text) {
      node.className = 'status ok';
      node.textContent = text;
    },
    fail(err) {
      node.className = 'status error';
      node.textContent = messageOf(err);
    },
    clear() {
      node.className = 'status';
      node.textContent = '';
    },
  };
}

export function debounce(fn, ms) {
  let timer = null;
  const wrapped = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
  wrapped.flush = (...args) => {
    clearTimeout(timer);
    fn(...args);
  };
  return wrapped;
}
