import { describe, expect, it } from 'vitest';

// Every test of the page sits beside what it tests: x.test.js beside x.js or x.svelte.js,
// X.svelte.test.js beside X.svelte, x_aspect.test.js (X_aspect.svelte.test.js for a component)
// when one module has more than one, and <folder>/<folder>.test.js for the components of one
// view's folder. The few that test no single module are listed, each with why. The end-to-end tests (e2e/) drive the whole page through the
// test host and are named after what the user does there.
const SCENARIOS = {
  './layers.test.js': 'reads the imports of every module in lib/',
  './theme_tokens.test.js': "reads every component's colours against the theme",
  './components/settings/updates_and_permissions.svelte.test.js':
    "the settings' update check and permissions against one fake core",
};

// The glob leaves this file out: it names no module, and is a scenario of its own.
const tests = Object.keys(import.meta.glob('./**/*.test.js'));
const sources = new Set(Object.keys(import.meta.glob(['./**/*.js', './**/*.svelte', '!./**/*.test.js'])));

// The module a test names, or null: its own name first, then the name cut back at each underscore.
function namedSource(test, exists) {
  const slash = test.lastIndexOf('/');
  const folder = test.slice(0, slash);
  let name = test.slice(slash + 1, -'.test.js'.length);
  if (folder.endsWith(`/${name}`)) return folder;
  for (;;) {
    const bare = name.replace(/\.svelte$/, '');
    for (const candidate of [name, `${name}.js`, `${bare}.svelte.js`, `${bare}.svelte`]) {
      if (exists(`${folder}/${candidate}`)) return `${folder}/${candidate}`;
    }
    const cut = name.lastIndexOf('_');
    if (cut < 0) return null;
    name = name.slice(0, cut);
  }
}

describe('test layout', () => {
  it('every test names a module beside it or is a listed scenario', () => {
    const astray = tests.filter((t) => !(t in SCENARIOS) && namedSource(t, (f) => sources.has(f)) === null);
    expect(astray).toEqual([]);
  });

  it('every listed scenario is a test that names no module', () => {
    for (const path of Object.keys(SCENARIOS)) {
      expect(tests, path).toContain(path);
      expect(
        namedSource(path, (f) => sources.has(f)),
        path,
      ).toBeNull();
    }
  });

  it('reads a test name as its module, its aspect of one, or its folder', () => {
    const present = new Set(['./lib/theme.js', './lib/pulse.svelte.js', './c/Modal.svelte', './c/up/state.svelte.js']);
    const cases = [
      ['./lib/theme.test.js', './lib/theme.js'],
      ['./lib/theme_dark.test.js', './lib/theme.js'],
      ['./lib/pulse.svelte.test.js', './lib/pulse.svelte.js'],
      ['./lib/pulse.test.js', './lib/pulse.svelte.js'],
      ['./c/Modal.svelte.test.js', './c/Modal.svelte'],
      ['./c/Modal_keys.svelte.test.js', './c/Modal.svelte'],
      ['./c/up/up.test.js', './c/up'],
      ['./lib/them.test.js', null],
      ['./lib/helpers.test.js', null],
    ];
    for (const [test, source] of cases)
      expect(
        namedSource(test, (f) => present.has(f)),
        test,
      ).toBe(source);
  });
});
