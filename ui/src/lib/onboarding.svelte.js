// The first run: the interface language, then the two permissions dictation needs. Finishing
// stores that the first run is over and writes the chosen language into the settings; it never
// waits for the permissions.
import { LANGUAGES, LOCALE_KEY, setLocale } from './i18n/i18n.svelte.js';
import { errorText } from './errors.js';
import { ONBOARDED_KEY } from './app_state.svelte.js';
import { PermissionsState } from './permissions.svelte.js';

// Each language named in its own words, in the order of the tiles.
export const LANGUAGE_TILES = [
  { code: 'nl', name: 'Nederlands' },
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'es', name: 'Español' },
];

/**
 * The stored interface language when it is one of ours, else the browser's, else English.
 * @param {string | null | undefined} stored
 * @param {string | null | undefined} browserLanguage e.g. "fr-CA"
 */
export function startingLanguage(stored, browserLanguage) {
  if (stored && LANGUAGES.includes(stored)) return stored;
  const primary = String(browserLanguage ?? '')
    .split('-')[0]
    .toLowerCase();
  return LANGUAGES.includes(primary) ? primary : 'en';
}

/** @param {string} command */
const failureText = (command) =>
  command === 'get_permissions_status' ? '[onboarding] permissions check failed:' : '[onboarding] grant failed:';

export class OnboardingState {
  // 1: language, 2: permissions
  step = $state(1);
  language = $state('en');
  finishing = $state(false);
  permissions;

  #invoke;
  #storage;

  /**
   * @param {{ invoke: (cmd: string, args?: any) => Promise<any>, storage?: Storage, timers?: any,
   *   browserLanguage?: string }} seams
   */
  constructor({
    invoke,
    storage = globalThis.localStorage,
    timers = globalThis,
    browserLanguage = globalThis.navigator?.language,
  }) {
    this.#invoke = invoke;
    this.#storage = storage;
    this.permissions = new PermissionsState({ invoke, timers, failureText });
    let stored;
    try {
      stored = storage?.getItem(LOCALE_KEY);
    } catch {
      stored = null;
    }
    this.choose(startingLanguage(stored, browserLanguage));
  }

  // The page changes language at once, before anything is saved.
  /** @param {string} code */
  choose(code) {
    this.language = code;
    setLocale(code);
  }

  toPermissions() {
    this.step = 2;
    this.permissions.refresh();
  }

  // Resolves with the chosen language once the settings hold it (or could not be written).
  async finish() {
    this.finishing = true;
    try {
      this.#storage?.setItem(ONBOARDED_KEY, '1');
    } catch (error) {
      console.warn('[onboarding] cannot store the onboarding flag:', error);
    }
    try {
      const settings = (await this.#invoke('get_settings')) ?? {};
      await this.#invoke('save_settings', {
        newSettings: { ...settings, language: this.language, setup_complete: true },
      });
    } catch (error) {
      console.warn('[onboarding] kon taal niet opslaan in settings:', errorText(error));
    }
    return this.language;
  }
}
