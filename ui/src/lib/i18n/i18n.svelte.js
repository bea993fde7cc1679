// Interface texts: one table per language, a lookup that falls back to English and then to
// the key, and the current interface language, kept in local storage.
import nl from './locales/nl.js';
import en from './locales/en.js';
import de from './locales/de.js';
import fr from './locales/fr.js';
import es from './locales/es.js';

export const LOCALE_KEY = 'kem-locale';
export const LANGUAGES = ['nl', 'en', 'de', 'fr', 'es'];

const tables = new Map();

function storedLocale() {
  try {
    return globalThis.localStorage?.getItem(LOCALE_KEY) || 'en';
  } catch {
    return 'en';
  }
}

// Reading `locale.current` inside a template or $derived makes the text follow a change.
export const locale = $state({ current: storedLocale() });

export function registerTranslations(code, table) {
  tables.set(code, { ...tables.get(code), ...table });
}

export function setLocale(code) {
  locale.current = code;
  try {
    globalThis.localStorage?.setItem(LOCALE_KEY, code);
  } catch (error) {
    console.warn('[i18n] cannot store the language:', error);
  }
}

function lookup(code, key) {
  const text = tables.get(code)?.[key];
  return typeof text === 'string' && text !== '' ? text : null;
}

// Fills {name} placeholders, in the order the values are given; unknown ones stay as written.
// Split and join, not a string replacement, so "$&", "$'" or "$$" in a value stay as written.
export function fillPlaceholders(text, params = {}) {
  let out = text;
  for (const [name, value] of Object.entries(params)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

export function translate(key, params) {
  const text = lookup(locale.current, key) ?? lookup('en', key) ?? key;
  return params ? fillPlaceholders(text, params) : text;
}

for (const [code, table] of [
  ['nl', nl],
  ['en', en],
  ['de', de],
  ['fr', fr],
  ['es', es],
])
  registerTranslations(code, table);
