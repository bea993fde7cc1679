import { describe, expect, it } from 'vitest';

// The page's layers: the state and helpers in lib/ sit below the views in components/, which
// use them; lib/ never reaches up into a view's folder (also not through a dynamic import).
const lib = import.meta.glob('./lib/**/*.js', { query: '?raw', import: 'default', eager: true });
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(?\s*)['"]([^'"]+)['"]/g;

describe('page layers', () => {
  it('lib/ imports nothing from components/', () => {
    const found = [];
    for (const [file, source] of Object.entries(lib)) {
      if (file.endsWith('.test.js')) continue;
      for (const [, target] of source.matchAll(IMPORT)) {
        if (/(^|\/)components\//.test(target)) found.push(`${file}: ${target}`);
      }
    }
    expect(found).toEqual([]);
  });
});
