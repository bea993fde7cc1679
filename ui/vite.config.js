import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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

// The licences of the packages whose code the build bundles (what the package's copyright file
// must name): with PARLIX_PAGE_LICENSES set to the committed list, the build fails when the
// bundle's packages or their licence texts are no longer the ones listed; with
// PARLIX_PAGE_LICENSES_WRITE=1 as well it writes the list instead (scripts/page-licenses).
function bundledLicences() {
  const list = process.env.PARLIX_PAGE_LICENSES;
  if (!list) return null;
  return {
    name: 'parlix-bundled-licences',
    generateBundle(_options, bundle) {
      const folders = new Set();
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        for (const id of chunk.moduleIds ?? Object.keys(chunk.modules ?? {})) {
          const match = id.replaceAll('\\', '/').match(/^.*\/node_modules\/(?:@[^/]+\/)?[^/]+/);
          if (match) folders.add(match[0].replace(/^\0/, ''));
        }
      }
      const entries = [...folders].map((folder) => {
        const manifest = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
        const file = readdirSync(folder).find((name) => /^licen[cs]e/i.test(name));
        const text = file ? readFileSync(join(folder, file), 'utf8').trim() : '';
        return { name: manifest.name, body: `Package: ${manifest.name}\nLicense: ${manifest.license}\n\n${text}\n` };
      });
      entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      const text = entries.map((e) => e.body).join('\n');
      if (process.env.PARLIX_PAGE_LICENSES_WRITE === '1') {
        writeFileSync(list, text);
        return;
      }
      let committed = '';
      try {
        committed = readFileSync(list, 'utf8');
      } catch {
        // compared as empty
      }
      if (committed !== text) {
        this.error(
          `${list} no longer lists the packages the page bundles and their licences: run scripts/page-licenses`,
        );
      }
    },
  };
}

export default defineConfig({
  // Relative asset addresses: the same build is served at parlix://localhost/ and below the
  // test host's per-run token path.
  base: './',
  plugins: [svelte(), singleScriptLayout(), bundledLicences()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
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
