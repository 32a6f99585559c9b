import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    // The page runs in WebKitGTK 2.50's engine, not a desktop browser.
    target: ['es2022', 'safari16'],
    outDir: 'dist',
    emptyOutDir: true,
    // Every file is embedded into the executable: no inlined data-URL scripts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The component framework's runtime is its own script, preloaded by
      // the host document beside the page's bundle.
      output: { manualChunks: { vue: ['vue'] } },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
    restoreMocks: true,
  },
});
