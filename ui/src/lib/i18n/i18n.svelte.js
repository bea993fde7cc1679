// Interface texts: one table per language, a lookup that falls back to English and then to
// the key, and the current interface language, kept in local storage. English is part of the
// page; another language's table is loaded when it is first asked for, so the first screen
// waits for its own language's table only (loadLanguage before the page is drawn).
import en from './locales/en.js';

/** @type {Record<string, () => Promise<{ default: Record<string, string> }>>} */
const LOADERS = {
  nl: () => import('./locales/nl.js'),
  de: () => import('./locales/de.js'),
  fr: () => import('./locales/fr.js'),
  es: () => import('./locales/es.js'),
};

export const LOCALE_KEY = 'kem-locale';
export const LANGUAGES = ['nl', 'en', 'de', 'fr', 'es'];

/** @typedef {Record<string, string>} Table */
/** @type {Map<string, Table>} */
const tables = new Map();
/** @type {Map<string, Promise<void>>} */
const loads = new Map();
/** @type {Set<string>} */
const loaded = new Set();
// Counts the tables that have come: a text shown in English while its language was on its way
// reads this, and is drawn again once the table is there.
const arrived = $state({ count: 0 });

function storedLocale() {
  try {
    return globalThis.localStorage?.getItem(LOCALE_KEY) || 'en';
  } catch {
    return 'en';
  }
}

// Reading `locale.current` inside a template or $derived makes the text follow a change.
export const locale = $state({ current: storedLocale() });

/** @param {string} code @param {Table} table */
export function registerTranslations(code, table) {
  tables.set(code, { ...tables.get(code), ...table });
}

/**
 * Resolves once the language's table is there (at once for English and for a code without one).
 * @param {string} code
 * @returns {Promise<void>}
 */
export function loadLanguage(code) {
  let load = loads.get(code);
  if (!load) {
    const loader = LOADERS[code];
    load = loader
      ? loader().then(
          (module) => {
            // Texts registered for the code before its table came stay on top of it.
            tables.set(code, { ...module.default, ...tables.get(code) });
            loaded.add(code);
            arrived.count += 1;
          },
          (error) => {
            loads.delete(code);
            console.warn(`[i18n] cannot load the texts of ${code}:`, error);
          },
        )
      : Promise.resolve();
    loads.set(code, load);
  }
  return load;
}

// The language shown changes once its table is there, so that no text shows in English in
// between; the last language asked for wins.
let wanted = locale.current;

/** @param {string} code */
export function setLocale(code) {
  wanted = code;
  if (loaded.has(code) || !LOADERS[code]) locale.current = code;
  loadLanguage(code).then(() => {
    if (wanted === code) locale.current = code;
  });
  try {
    globalThis.localStorage?.setItem(LOCALE_KEY, code);
  } catch (error) {
    console.warn('[i18n] cannot store the language:', error);
  }
}

/** @param {string} code @param {string} key @returns {string | null} */
function lookup(code, key) {
  const text = tables.get(code)?.[key];
  return typeof text === 'string' && text !== '' ? text : null;
}

// Fills {name} placeholders, in the order the values are given; unknown ones stay as written.
// Split and join, not a string replacement, so "$&", "$'" or "$$" in a value stay as written.
/** @param {string} text @param {Record<string, unknown>} [params] @returns {string} */
export function fillPlaceholders(text, params = {}) {
  let out = text;
  for (const [name, value] of Object.entries(params)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

/** @param {string} key @param {Record<string, unknown>} [params] @returns {string} */
export function translate(key, params) {
  void arrived.count;
  const text = lookup(locale.current, key) ?? lookup('en', key) ?? key;
  return params ? fillPlaceholders(text, params) : text;
}

registerTranslations('en', en);
