import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import {
  LANGUAGES,
  LOCALE_KEY,
  fillPlaceholders,
  locale,
  registerTranslations,
  setLocale,
  translate,
} from './i18n.svelte.js';
import nl from './locales/nl.js';
import en from './locales/en.js';
import de from './locales/de.js';
import fr from './locales/fr.js';
import es from './locales/es.js';

afterEach(() => setLocale('en'));

describe('tables', () => {
  const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

  const markup = (text) => [...text.matchAll(/<[^>]*>|&\w+;/g)].map((m) => m[0]).sort();

  it('every language holds every key of English, with its placeholders and markup, and no text is empty', () => {
    const keys = Object.keys(en).sort();
    for (const [code, table] of Object.entries({ nl, en, de, fr, es })) {
      expect(Object.keys(table).sort(), code).toEqual(keys);
      for (const [key, text] of Object.entries(table)) {
        expect(typeof text === 'string' && text.trim() !== '', `${code} ${key}`).toBe(true);
        expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(en[key]));
        expect(markup(text), `${code} ${key}`).toEqual(markup(en[key]));
      }
    }
  });

  it('names each language in its own words everywhere', () => {
    for (const table of [nl, en, de, fr, es]) {
      expect([table['lang.de'], table['lang.en'], table['lang.es'], table['lang.fr'], table['lang.nl']]).toEqual([
        'Deutsch',
        'English',
        'Español',
        'Français',
        'Nederlands',
      ]);
    }
    expect([nl, en, de, fr].map((t) => t['lang.auto'])).toEqual(Array(4).fill('Auto-detect'));
    expect(es['lang.auto']).toBe('Detección automática');
    expect([
      nl['sidebar.ptt'],
      nl['nav.recordings'],
      nl['nav.dictionary'],
      nl['pttError.title'],
      nl['toast.error'],
    ]).toEqual(['Spraak-typen', 'Opnames', 'Woordenboek', 'Dictatie mislukt', 'Fout: {error}']);
    expect(LANGUAGES).toEqual(['nl', 'en', 'de', 'fr', 'es']);
  });
});

describe('translate', () => {
  it('falls back to English, then to the key', () => {
    setLocale('de');
    expect(translate('coach.skip')).toBe(de['coach.skip']);
    registerTranslations('zz', { 'nav.help': 'Hjelp' });
    setLocale('zz');
    expect([translate('nav.help'), translate('coach.skip')]).toEqual(['Hjelp', 'Not now']);
    setLocale('auto');
    expect(translate('nav.recordings')).toBe('Recordings');
    expect(translate('no.such.key')).toBe('no.such.key');
    registerTranslations('xx', { 'nav.help': '' });
    setLocale('xx');
    expect(translate('nav.help')).toBe('Help');
  });

  it('fills placeholders: every occurrence, values as text, unknown ones left alone', () => {
    expect(translate('toast.error', { error: 'Session not found: a' })).toBe('Error: Session not found: a');
    expect(translate('upload.progressBlocks', { done: 2, total: 5 })).toBe('Block 2 of 5 done…');
    expect(fillPlaceholders('{x} and {x}', { x: 1 })).toBe('1 and 1');
    expect(translate('nav.help', { error: 'x' })).toBe('Help');
    expect(translate('upload.progressBlocks', { done: 1 })).toBe('Block 1 of {total} done…');
  });

  it('puts a value in as written, whatever replacement patterns it holds', () => {
    for (const value of ['$&', "$'", '$`', '$$', '$1', '$<name>', "a $& b $' c $$ d", 'C:\\temp\\$&.md']) {
      expect(translate('toast.error', { error: value }), value).toBe(`Error: ${value}`);
      expect(fillPlaceholders('{x}|{x}', { x: value }), value).toBe(`${value}|${value}`);
    }
    expect(translate('upload.progressBlocks', { done: '$$', total: "$'" })).toBe("Block $$ of $' done…");
  });

  it('merges a later table into the one held for its code', () => {
    registerTranslations('yy', { a: '1', b: '2' });
    registerTranslations('yy', { b: '3' });
    setLocale('yy');
    expect([translate('a'), translate('b')]).toEqual(['1', '3']);
  });

  it('stores the language and makes it observable', () => {
    let seen = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push(translate('nav.recordings'));
      });
    });
    flushSync();
    setLocale('nl');
    flushSync();
    expect(seen).toEqual(['Recordings', 'Opnames']);
    expect(localStorage.getItem(LOCALE_KEY)).toBe('nl');
    expect(locale.current).toBe('nl');
    stop();
  });
});

describe('loading', () => {
  it('keeps the language shown until the chosen one has come; the last choice wins', async () => {
    // A page of its own, whose tables the tests' set-up has not loaded.
    vi.resetModules();
    const page = await import('./i18n.svelte.js');
    page.setLocale('de');
    expect([page.locale.current, page.translate('nav.recordings')]).toEqual(['en', 'Recordings']);
    expect(localStorage.getItem(LOCALE_KEY)).toBe('de');
    await page.loadLanguage('de');
    expect([page.locale.current, page.translate('nav.recordings')]).toEqual(['de', de['nav.recordings']]);
    page.setLocale('es');
    page.setLocale('nl');
    await Promise.all([page.loadLanguage('es'), page.loadLanguage('nl')]);
    expect([page.locale.current, page.translate('nav.recordings')]).toEqual(['nl', nl['nav.recordings']]);
    // Texts registered before a table came stay on top of it; English and codes without a
    // table switch at once.
    page.registerTranslations('fr', { 'nav.help': 'Aide ici' });
    await page.loadLanguage('fr');
    page.setLocale('fr');
    expect([page.translate('nav.help'), page.translate('nav.recordings')]).toEqual(['Aide ici', fr['nav.recordings']]);
    page.setLocale('zz');
    expect(page.locale.current).toBe('zz');
    page.setLocale('en');
    expect(page.locale.current).toBe('en');
  });
});
