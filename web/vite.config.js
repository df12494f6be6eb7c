import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Module split: "styles" is the base every page loads (bridge, shared code, the stylesheet);
// "mark" is shared by the main window and the HUD, "window" by the main window and the scratchpad.
const sharedChunks = [
  ['/src/shared/', 'styles'],
  ['/node_modules/', 'styles'],
  ['/src/mark/', 'mark'],
  ['/src/window/', 'window'],
];

// esbuild's charset leaves characters in some packages' regular expressions as they are: every chunk
// leaves with each character past ASCII written as its \u escape, which means the same in strings,
// regular expressions, templates and names.
const asciiChunks = {
  name: 'ascii-chunks',
  enforce: 'post',
  renderChunk(code) {
    const escaped = code.replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
    return escaped === code ? null : { code: escaped, map: null };
  },
};

export default defineConfig({
  base: '/',
  plugins: [asciiChunks],
  // Scripts written in ASCII only (other characters as escapes): the engine keeps a script's source
  // in one byte a character then, where a single character past Latin-1 doubles the whole file.
  esbuild: { charset: 'ascii' },
  build: {
    outDir: process.env.VX_WEB_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        hud: resolve(import.meta.dirname, 'hud.html'),
        scratchpad: resolve(import.meta.dirname, 'scratchpad.html'),
      },
      output: {
        manualChunks(id) {
          const path = id.replaceAll('\\', '/');
          for (const [part, chunk] of sharedChunks) if (path.includes(part)) return chunk;
          return undefined;
        },
      },
    },
  },
});
