import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { LANGUAGES, LOCALE_KEY, fillPlaceholders, locale, registerTranslations, setLocale, translate } from './i18n.svelte.js';
import nl from './locales/nl.js';
import en from './locales/en.js';
import de from './locales/de.js';
import fr from './locales/fr.js';
import es from './locales/es.js';

const ONLY_NL_EN = [
  'improve.reupgrade',
  'settings.onboardingHide',
  'settings.onboardingHideHint',
  'settings.onboardingReplay',
  'settings.onboardingReplayHint',
  'settings.onboardingSection',
  'settings.updateInstallButton',
  'settings.updateInstallError',
  'settings.updateInstalling',
  'upload.progressBlocks',
];

afterEach(() => setLocale('en'));

describe('tables', () => {
  const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

  it('English and Dutch hold every key; German, French and Spanish all but the coach marks and a few', () => {
    const keys = Object.keys(en).sort();
    expect(keys).toHaveLength(368);
    expect(Object.keys(nl).sort()).toEqual(keys);
    const shorter = keys.filter((k) => !k.startsWith('coach.') && !ONLY_NL_EN.includes(k));
    expect(shorter).toHaveLength(346);
    for (const [code, table] of Object.entries({ de, fr, es })) {
      expect(Object.keys(table).sort(), code).toEqual(shorter);
    }
  });

  it('keeps the placeholders of English in every language, and no text is empty', () => {
    for (const [code, table] of Object.entries({ nl, de, fr, es })) {
      for (const [key, text] of Object.entries(table)) {
        expect(text, `${code} ${key}`).not.toBe('');
        expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(en[key]));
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
    expect([nl['sidebar.ptt'], nl['nav.recordings'], nl['nav.dictionary'], nl['pttError.title'], nl['toast.error']]).toEqual([
      'Spraak-typen',
      'Opnames',
      'Woordenboek',
      'Dictatie mislukt',
      'Fout: {error}',
    ]);
    expect(LANGUAGES).toEqual(['nl', 'en', 'de', 'fr', 'es']);
  });
});

describe('translate', () => {
  it('falls back to English, then to the key', () => {
    setLocale('de');
    expect(translate('coach.skip')).toBe('Not now');
    expect(translate('nav.help')).toBe(de['nav.help']);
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
