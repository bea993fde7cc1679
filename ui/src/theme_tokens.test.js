import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';

// Vitest runs in the page's folder.
const css = readFileSync('src/app.css', 'utf8');

// Every component's colours come from the theme's custom properties, so the dark theme reaches
// them all; the flags of the language tiles are pictures and keep their own colours.
const components = import.meta.glob('./components/**/*.svelte', { query: '?raw', import: 'default', eager: true });
const HEX = /#[0-9a-fA-F]{3,8}\b/g;

const block = (selector) => css.slice(css.indexOf(`${selector} {`), css.indexOf('}', css.indexOf(`${selector} {`)));
const names = (text) => new Set([...text.matchAll(/^\s*(--[\w-]+):/gm)].map((m) => m[1]));

describe('theme tokens', () => {
  it('components name no colour of their own and use only properties the theme defines', () => {
    const defined = names(block(':root'));
    const found = [];
    for (const [file, source] of Object.entries(components)) {
      if (file.endsWith('/Flag.svelte')) continue;
      for (const [hex] of source.matchAll(HEX)) found.push(`${file}: ${hex}`);
      for (const [, name] of source.matchAll(/var\((--[\w-]+)/g))
        if (!defined.has(name)) found.push(`${file}: ${name}`);
    }
    expect(Object.keys(components).length).toBeGreaterThan(20);
    expect(found).toEqual([]);
  });

  it('the dark theme redefines only properties the light one has, the error colour among them', () => {
    const light = names(block(':root'));
    const dark = names(block(":root[data-theme='dark']"));
    expect([...dark].filter((name) => !light.has(name))).toEqual([]);
    expect(dark.has('--danger') && dark.has('--recording')).toBe(true);
  });
});
