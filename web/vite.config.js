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

export default defineConfig({
  base: '/',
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
