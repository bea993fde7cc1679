// The settings form: every field of the settings record the view edits, loaded from the core
// and saved back by itself 600 ms after the last change. Saves run one after the other in the
// order of the changes, and an API key reaches the core only when the user typed a new one.
import { untrack } from 'svelte';
import { HOTKEY_FALLBACKS as APP_HOTKEY_FALLBACKS } from '../../lib/app_state.svelte.js';
import { errorText, reportFailure } from '../../lib/errors.js';
import { splitAt, selectedSummaryPreset, selectedUpgradePreset } from './presets.js';

export const AUTOSAVE_DELAY_MS = 600;
export const SAVED_SHOWN_MS = 2_000;
export const KEY_VENDORS = ['groq', 'openai', 'gemini'];
// Keyed by the names of the hotkey fields.
export const HOTKEY_FALLBACKS = {
  ptt: APP_HOTKEY_FALLBACKS.ptt,
  toggle: APP_HOTKEY_FALLBACKS.toggle,
  repaste: APP_HOTKEY_FALLBACKS.repaste,
  translatePtt: APP_HOTKEY_FALLBACKS.langToggle,
};
export const STORAGE_FALLBACK = '~/Gesprekken';
const THEMES = ['auto', 'light', 'dark'];
// The start of every masked key the core sends; such a text is never a key of its own.
const MASK = '\u2022'.repeat(8);

export const isMaskedKey = (text) => typeof text === 'string' && text.startsWith(MASK);

const textOr = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);

export class SettingsForm {
  theme = $state('auto');
  micDeviceId = $state('');
  language = $state('en');
  systemAudio = $state(false);
  hotkeys = $state({ ...HOTKEY_FALLBACKS });
  translateLanguage = $state('en');
  keys = $state({ groq: '', openai: '', gemini: '' });
  vertexProjectId = $state('');
  upgradePreset = $state('');
  summaryPreset = $state('');
  transcriptionVendor = $state('groq');
  transcriptionModel = $state('');
  customTranscriptionUrl = $state('');
  customTranscriptionModel = $state('');
  chatVendor = $state('groq');
  chatModel = $state('');
  customLlmUrl = $state('');
  customLlmModel = $state('');
  storagePath = $state(STORAGE_FALLBACK);
  emailEnabled = $state(false);
  emailAddress = $state('');
  showOverlay = $state(false);
  useRelay = $state(false);
  // Carried so that a save never makes the next start think start at login was never set up.
  autoStartDefaulted = $state(false);

  loaded = $state(false);
  saving = $state(false);
  saved = $state(false);
  restartNeeded = $state(false);

  #invoke;
  #timers;
  #setLocale;
  #applyTheme;
  #onSaved;
  #report;
  #loadedHotkeys = { ...HOTKEY_FALLBACKS };
  // Per vendor, the text the core last knew for the field (its masked form, or what was
  // stored); null until the keys were read, so that a failed read never removes a key.
  #knownKeys = { groq: null, openai: null, gemini: null };
  #lastSnapshot = null;
  #timer = null;
  #savedTimer = null;
  #chain = Promise.resolve();

  /**
   * @param {{
   *   invoke: (cmd: string, args?: object) => Promise<any>,
   *   timers?: { setTimeout: typeof setTimeout, clearTimeout: typeof clearTimeout },
   *   setLocale?: (code: string) => void,
   *   applyTheme?: (theme: string) => void,
   *   onSaved?: () => void,
   *   report?: (context: string, error: unknown) => unknown,
   * }} deps
   */
  constructor({ invoke, timers = globalThis, setLocale = () => {}, applyTheme = () => {}, onSaved = () => {}, report = reportFailure }) {
    this.#invoke = invoke;
    this.#report = report;
    this.#timers = timers;
    this.#setLocale = setLocale;
    this.#applyTheme = applyTheme;
    this.#onSaved = onSaved;
  }

  // Fills the fields from a settings record and the masked keys (null when they could not be read).
  take(settings, keys, presets) {
    const s = settings ?? {};
    this.theme = textOr(s.theme, 'auto');
    this.micDeviceId = textOr(s.mic_device_id, '');
    this.language = textOr(s.language, 'en');
    this.systemAudio = s.record_system_audio === true;
    this.hotkeys = {
      ptt: textOr(s.hotkey_push_to_talk, HOTKEY_FALLBACKS.ptt),
      toggle: textOr(s.hotkey_toggle, HOTKEY_FALLBACKS.toggle),
      repaste: textOr(s.hotkey_repaste, HOTKEY_FALLBACKS.repaste),
      translatePtt: textOr(s.hotkey_translate_ptt, HOTKEY_FALLBACKS.translatePtt),
    };
    this.#loadedHotkeys = { ...this.hotkeys };
    this.translateLanguage = textOr(s.translate_language, 'en');
    for (const vendor of KEY_VENDORS) {
      const known = keys ? textOr(keys[vendor], '') : null;
      this.#knownKeys[vendor] = known;
      this.keys[vendor] = known ?? '';
    }
    this.vertexProjectId = textOr(s.vertex_project_id, '');
    this.upgradePreset = selectedUpgradePreset(s, presets.upgrade);
    this.summaryPreset = selectedSummaryPreset(s, presets.summary);
    this.transcriptionVendor = textOr(s.transcription_vendor, 'groq');
    this.transcriptionModel = textOr(s.transcription_model, '');
    this.customTranscriptionUrl = textOr(s.custom_transcription_url, '');
    this.customTranscriptionModel = textOr(s.custom_transcription_model, '');
    this.chatVendor = textOr(s.llm_vendor, 'groq');
    this.chatModel = textOr(s.llm_model, '');
    this.customLlmUrl = textOr(s.custom_llm_url, '');
    this.customLlmModel = textOr(s.custom_llm_model, '');
    this.storagePath = textOr(s.storage_path, STORAGE_FALLBACK);
    this.emailEnabled = s.email_summary_enabled === true;
    this.emailAddress = textOr(s.email_summary_address, '');
    this.showOverlay = s.show_overlay === true;
    this.useRelay = s.use_relay === true;
    this.autoStartDefaulted = s.auto_start_defaulted === true;
    this.#setLocale(this.language);
  }

  // From now on every change saves by itself. Returns the function that stops watching.
  startAutosave() {
    this.#lastSnapshot = this.#snapshot();
    this.loaded = true;
    const stopEffects = $effect.root(() => {
      $effect(() => {
        const snapshot = this.#snapshot();
        untrack(() => this.#changed(snapshot));
      });
    });
    // Leaving the view right after a change still saves it.
    return () => {
      stopEffects();
      this.#timers.clearTimeout(this.#savedTimer);
      if (this.#timer === null) return;
      this.#timers.clearTimeout(this.#timer);
      this.#timer = null;
      this.saveNow().catch((error) => console.warn('[autosave] failed:', errorText(error)));
    };
  }

  #snapshot() {
    return JSON.stringify([
      this.theme, this.micDeviceId, this.language, this.systemAudio, this.hotkeys, this.translateLanguage,
      this.keys, this.vertexProjectId, this.upgradePreset, this.summaryPreset, this.transcriptionVendor,
      this.transcriptionModel, this.customTranscriptionUrl, this.customTranscriptionModel, this.chatVendor,
      this.chatModel, this.customLlmUrl, this.customLlmModel, this.storagePath, this.emailEnabled,
      this.emailAddress, this.showOverlay, this.useRelay,
    ]);
  }

  #changed(snapshot) {
    if (!this.loaded || snapshot === this.#lastSnapshot) return;
    this.#lastSnapshot = snapshot;
    this.#timers.clearTimeout(this.#timer);
    this.#timer = this.#timers.setTimeout(() => {
      this.#timer = null;
      this.saveNow().catch((error) => console.warn('[autosave] failed:', errorText(error)));
    }, AUTOSAVE_DELAY_MS);
  }

  // Queues a save of the fields as they are now; resolves once it has run.
  saveNow() {
    const job = { record: this.record(), keys: this.#keysToStore(), hotkeys: { ...this.hotkeys }, language: this.language };
    this.#chain = this.#chain.then(() => this.#save(job));
    return this.#chain;
  }

  #keysToStore() {
    const changed = [];
    for (const vendor of KEY_VENDORS) {
      const text = this.keys[vendor];
      const known = this.#knownKeys[vendor] ?? '';
      if (text === known || isMaskedKey(text)) continue;
      changed.push([vendor, text]);
    }
    return changed;
  }

  async #save(job) {
    this.saving = true;
    try {
      for (const [vendor, apiKey] of job.keys) {
        await this.#invoke('store_api_key', { vendor, apiKey });
        this.#knownKeys[vendor] = apiKey;
      }
      await this.#invoke('save_settings', { newSettings: job.record });
    } catch (error) {
      // The user hears of it with the core's own words; the next change tries again.
      this.#report('Save error:', error);
      this.saved = false;
      return;
    } finally {
      this.saving = false;
    }
    this.saved = true;
    this.#setLocale(job.language);
    this.#onSaved();
    this.#timers.clearTimeout(this.#savedTimer);
    if (Object.keys(this.#loadedHotkeys).some((k) => job.hotkeys[k] !== this.#loadedHotkeys[k])) {
      this.restartNeeded = true;
    } else {
      this.#savedTimer = this.#timers.setTimeout(() => (this.saved = false), SAVED_SHOWN_MS);
    }
  }

  // The chat endpoint: OpenAI and custom are chosen with their model here; otherwise the
  // summary preset names vendor and model.
  #chatEndpoint() {
    if (this.chatVendor === 'openai' || this.chatVendor === 'custom') return [this.chatVendor, this.chatModel];
    return splitAt(this.summaryPreset, ':');
  }

  // The whole record for save_settings; key members stay empty (keys go through store_api_key).
  record() {
    const [llmVendor, llmModel] = this.#chatEndpoint();
    const [upgradeModel, upgradeRegion] = splitAt(this.upgradePreset, '@');
    return {
      api_key: '',
      api_key_groq: '',
      api_key_openai: '',
      api_key_gemini: '',
      transcription_vendor: this.transcriptionVendor,
      llm_vendor: llmVendor,
      llm_model: llmModel,
      transcription_model: this.transcriptionModel,
      custom_transcription_url: this.customTranscriptionUrl,
      custom_transcription_model: this.customTranscriptionModel,
      custom_llm_url: this.customLlmUrl,
      custom_llm_model: this.customLlmModel,
      storage_path: this.storagePath,
      hotkey_push_to_talk: this.hotkeys.ptt,
      hotkey_toggle: this.hotkeys.toggle,
      hotkey_repaste: this.hotkeys.repaste,
      hotkey_translate_ptt: this.hotkeys.translatePtt,
      translate_language: this.translateLanguage,
      mic_device_id: this.micDeviceId === '' ? null : this.micDeviceId,
      output_device_id: null,
      language: this.language,
      theme: this.theme,
      show_overlay: this.showOverlay,
      record_system_audio: this.systemAudio,
      use_relay: this.useRelay,
      vertex_project_id: this.vertexProjectId.trim(),
      email_summary_enabled: this.emailEnabled,
      email_summary_address: this.emailAddress.trim(),
      upgrade_model: upgradeModel,
      upgrade_region: upgradeRegion,
      setup_complete: true,
      auto_start_defaulted: this.autoStartDefaulted,
    };
  }

  setLanguage(code) {
    this.language = code;
    this.#setLocale(code);
  }

  cycleTheme() {
    this.theme = THEMES[(THEMES.indexOf(this.theme) + 1) % THEMES.length];
    this.#applyTheme(this.theme);
  }

  // Screen recording was just granted: record system audio from now on. The core gets the
  // change at once (in the queue, behind any save still running); the autosave follows.
  enableSystemAudio() {
    if (this.systemAudio) return Promise.resolve();
    this.systemAudio = true;
    this.#chain = this.#chain.then(async () => {
      try {
        const current = await this.#invoke('get_settings');
        await this.#invoke('save_settings', { newSettings: { ...current, record_system_audio: true } });
      } catch (error) {
        console.warn('Auto-enable system audio failed:', errorText(error));
      }
    });
    return this.#chain;
  }
}
