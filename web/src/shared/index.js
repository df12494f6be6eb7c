export { invoke, listen } from './bridge.js';
export { button, debounce, el, messageOf, mount, statusLine } from './page.js';
