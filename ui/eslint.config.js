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
  // Findings of the tree as it is, kept visible as warnings until each place is seen to:
  // state classes keep plain Maps and Sets on purpose where nothing renders from them.
  {
    rules: {
      'svelte/prefer-svelte-reactivity': 'off',
      'svelte/require-each-key': 'warn',
      'svelte/no-unused-svelte-ignore': 'warn',
      'svelte/no-at-html-tags': 'warn',
      'no-unused-vars': 'warn',
      'no-useless-assignment': 'warn',
    },
  },
  {
    files: ['**/*.svelte.test.js'],
    languageOptions: {
      globals: { $state: 'readonly', $derived: 'readonly', $effect: 'readonly', $props: 'readonly' },
    },
  },
];
