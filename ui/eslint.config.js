// The page's lint: eslint's and eslint-plugin-svelte's recommended rules (scripts/check runs it).
import js from '@eslint/js';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser },
    },
  },
  // The tests and the build's own files run in node; a test of runes uses them outside a
  // component (vitest compiles *.svelte.test.js as svelte does *.svelte.js).
  {
    files: ['e2e/**/*.js', '**/*.test.js', '*.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
  // The recommended rules stand as errors, the two it leaves as warnings too (a debug tag or an
  // $inspect left in). One is off: state classes keep plain Maps and Sets on purpose where
  // nothing renders from them. A disable comment that no longer hides a finding is an error,
  // so none outlives its reason.
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'svelte/prefer-svelte-reactivity': 'off',
      'svelte/no-at-debug-tags': 'error',
      'svelte/no-inspect': 'error',
    },
  },
  {
    files: ['**/*.svelte.test.js'],
    languageOptions: {
      globals: { $state: 'readonly', $derived: 'readonly', $effect: 'readonly', $props: 'readonly' },
    },
  },
];
