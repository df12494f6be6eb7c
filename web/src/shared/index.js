export { invoke, listen } from './bridge.js';
export { el, mount } from './page.js';
