import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The shell embeds the build (the CMake build passes --outDir <build folder>/ui/dist; a plain
// `npm run build` writes dist/) and serves it as it stands: the entry page, one module script and
// one style sheet under assets/, and the icon. The shell's content security policy carries
// the digest of that one script, so a second script (a split chunk, an inline preload
// helper) would not run; this plugin fails the build instead.
function singleScriptLayout() {
  return {
    name: 'parlix-single-script-layout',
    enforce: 'post',
    writeBundle(_options, bundle) {
      const files = Object.values(bundle);
      const scripts = files.filter((f) => f.fileName.endsWith('.js'));
      const sheets = files.filter((f) => f.fileName.endsWith('.css'));
      if (scripts.length !== 1 || sheets.length !== 1) {
        this.error(
          `expected one script and one style sheet, got ${scripts.map((f) => f.fileName)} ` +
            `and ${sheets.map((f) => f.fileName)}`,
        );
      }
    },
  };
}

export default defineConfig({
  // Relative asset addresses: the same build is served at parlix://localhost/ and below the
  // test host's per-run token path.
  base: './',
  plugins: [svelte(), singleScriptLayout()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    // The tests wait on conditions, not on time; the default 5 s bound only measures how busy
    // the machine is (a two-core runner building beside them), so it is raised well above that.
    testTimeout: 30000,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
