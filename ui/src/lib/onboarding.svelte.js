// The first run: the interface language, the speech service and its key (unless a relay token
// is stored: then the relay transcribes), then the two permissions dictation needs. Finishing
// stores that the first run is over and writes the chosen language into the settings; it never
// waits for a key or the permissions.
import { LANGUAGES, LOCALE_KEY, loadLanguage, setLocale } from './i18n/i18n.svelte.js';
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

// The speech-to-text services a key of the user's own reaches, with the way their keys begin.
export const SPEECH_VENDORS = [
  { vendor: 'groq', name: 'Groq', placeholder: 'gsk_…' },
  { vendor: 'openai', name: 'OpenAI', placeholder: 'sk-…' },
];

/** @param {string} command */
const failureText = (command) =>
  command === 'get_permissions_status' ? '[onboarding] permissions check failed:' : '[onboarding] grant failed:';

export class OnboardingState {
  // 'language', 'speech' (only without a relay token), 'permissions'
  step = $state('language');
  language = $state('en');
  finishing = $state(false);
  permissions;
  speech = $state({ vendor: 'groq', key: '', storing: false, error: '' });
  // Whether a relay token is stored; null until the core said (or could not say).
  /** @type {boolean | null} */
  #relay = null;
  #relayAsked;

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
    // The first run offers every language: their texts come now, before a tile is picked.
    for (const code of LANGUAGES) void loadLanguage(code);
    let stored;
    try {
      stored = storage?.getItem(LOCALE_KEY);
    } catch {
      stored = null;
    }
    this.choose(startingLanguage(stored, browserLanguage));
    this.#relayAsked = this.#askRelay();
  }

  async #askRelay() {
    try {
      this.#relay = (await this.#invoke('is_relay_available')) === true;
    } catch (error) {
      // Asked for a key all the same: one the relay makes needless is only a step more.
      console.warn('[onboarding] relay check failed:', errorText(error));
      this.#relay = false;
    }
  }

  // The page changes language at once, before anything is saved.
  /** @param {string} code */
  choose(code) {
    this.language = code;
    setLocale(code);
  }

  // From the language: to the speech service, or straight to the permissions when the relay
  // transcribes.
  async next() {
    await this.#relayAsked;
    if (this.#relay) this.toPermissions();
    else this.step = 'speech';
  }

  toPermissions() {
    this.step = 'permissions';
    this.permissions.refresh();
  }

  /** @param {string} vendor */
  chooseVendor(vendor) {
    this.speech = { ...this.speech, vendor, error: '' };
  }

  // Stores the typed key and makes its vendor the speech service (with that vendor's default
  // model), then moves on; a failure stays on the step with the core's message.
  async storeKey() {
    const { vendor } = this.speech;
    const apiKey = this.speech.key.trim();
    if (apiKey === '' || this.speech.storing) return;
    this.speech = { ...this.speech, storing: true, error: '' };
    try {
      await this.#invoke('store_api_key', { vendor, apiKey });
      const settings = (await this.#invoke('get_settings')) ?? {};
      if (settings.transcription_vendor !== vendor) {
        await this.#invoke('save_settings', {
          newSettings: { ...settings, transcription_vendor: vendor, transcription_model: '' },
        });
      }
    } catch (error) {
      this.speech = { ...this.speech, storing: false, error: errorText(error) };
      return;
    }
    this.speech = { ...this.speech, key: '', storing: false };
    this.toPermissions();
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
