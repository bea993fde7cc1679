import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The shell embeds the build (the CMake build passes --outDir <build folder>/ui/dist; a plain
// `npm run build` writes dist/) and serves it as it stands: the entry page, its module script
// (assets/index-*.js), the parts it imports when a view or a language is first wanted
// (assets/part-*.js), one style sheet under assets/, and the icon. No inline script: the
// shell's content security policy runs only the page's own files. This plugin fails the build
// on another layout.
function pageLayout() {
  return {
    name: 'parlix-page-layout',
    enforce: 'post',
    writeBundle(_options, bundle) {
      const files = Object.values(bundle);
      const entries = files.filter((f) => f.type === 'chunk' && f.isEntry);
      const scripts = files.filter((f) => f.fileName.endsWith('.js'));
      const sheets = files.filter((f) => f.fileName.endsWith('.css'));
      const misplaced = scripts.filter((f) =>
        f.type === 'chunk' && f.isEntry ? !/^assets\/index-/.test(f.fileName) : !/^assets\/part-/.test(f.fileName),
      );
      if (entries.length !== 1 || sheets.length !== 1 || misplaced.length > 0) {
        this.error(
          `expected one entry script, its parts and one style sheet, got ${scripts.map((f) => f.fileName)} ` +
            `and ${sheets.map((f) => f.fileName)}`,
        );
      }
    },
  };
}

// The licences of the packages whose code the build bundles (what the package's copyright file
// must name), as paragraphs of Debian's machine-readable copyright format: with
// PARLIX_PAGE_LICENSES set to the committed list, the build fails when the bundle's packages or
// their licence texts are no longer the ones listed; with PARLIX_PAGE_LICENSES_WRITE=1 as well it
// writes the list instead (scripts/page-licenses).
const treeRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

// npm's "MIT" is the licence Debian's format calls Expat (its "MIT" names no one text).
const debianLicenceName = (name) => (name === 'MIT' ? 'Expat' : name);

// A field's further lines start with a blank; an empty line is written as " .".
const continued = (text) =>
  text
    .replaceAll('\t', '    ')
    .split('\n')
    .map((line) => (line.trim() === '' ? ' .' : ` ${line.trimEnd()}`))
    .join('\n');

// The notices of a licence text ("Copyright (c) 2016 Someone"), without the word and the sign.
function copyrightNotices(text, manifest) {
  const notices = text
    .split('\n')
    .filter((line) => /^\s*copyright\s*(\(c\)|©|\d{4})/i.test(line))
    .map((line) => line.replace(/^\s*copyright\s*(\(c\)|©)?\s*/i, '').trim())
    .filter((line) => line !== '');
  if (notices.length > 0) return notices;
  const author = typeof manifest.author === 'string' ? manifest.author : manifest.author?.name;
  return [author ?? `the authors of ${manifest.name}`];
}

function licenceParagraph(folder) {
  const manifest = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
  const file = readdirSync(folder).find((name) => /^licen[cs]e/i.test(name));
  const text = file ? readFileSync(join(folder, file), 'utf8').trim() : '';
  const [first, ...rest] = copyrightNotices(text, manifest);
  const body = [
    `Files: ${relative(treeRoot, folder).replaceAll('\\', '/')}/*`,
    `Copyright: ${first}${rest.map((notice) => `\n ${notice}`).join('')}`,
    `License: ${debianLicenceName(manifest.license)}`,
  ];
  if (text) body.push(continued(text));
  return { name: manifest.name, body: `${body.join('\n')}\n` };
}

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
      const entries = [...folders].map(licenceParagraph);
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
  plugins: [svelte(), pageLayout(), bundledLicences()],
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
        chunkFileNames: 'assets/part-[name]-[hash].js',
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
    setupFiles: ['src/testing/all_languages.js', 'src/testing/waits.js'],
    // The tests wait on conditions, not on time; the default 5 s bound only measures how busy
    // the machine is (a two-core runner building beside them), so it is raised well above that.
    testTimeout: 30000,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
