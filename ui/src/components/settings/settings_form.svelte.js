// The settings form: every field of the settings record the view edits, loaded from the core
// and saved back by itself 600 ms after the last change. Saves run one after the other in the
// order of the changes, and an API key reaches the core only when the user typed a new one.
// A save sends the fields the view shows over the core's record as it is then, so what changed
// elsewhere meanwhile (the relay switched on from a popup) is kept.
import { untrack } from 'svelte';
import { HOTKEY_FALLBACKS as APP_HOTKEY_FALLBACKS } from '../../lib/app_state.svelte.js';
import { errorText } from '../../lib/errors.js';
import { CHAT_VENDORS } from './model_lists.svelte.js';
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
// Every masked key the core sends is made of these dots and the key's last characters; a text
// holding one is never a key of its own (keys are plain ASCII).
const MASK_DOT = '\u2022';

export const isMaskedKey = (text) => typeof text === 'string' && text.includes(MASK_DOT);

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
  useRelay = $state(false);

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
  #activeHotkeys;
  // The hotkeys the core runs with: it takes new ones only at its next start.
  #loadedHotkeys = { ...HOTKEY_FALLBACKS };
  // Per vendor, the text the core last knew for the field (its masked form, or what was
  // stored); null until the keys were read, so that a failed read never removes a key.
  #knownKeys = { groq: null, openai: null, gemini: null };
  #lastSnapshot = null;
  #timer = null;
  #savedTimer = null;
  #chain = Promise.resolve();
  // The relay switch is sent only once the user flipped it here: a relay switched on from the
  // popup while the view is open is otherwise kept as the core has it.
  #relayTouched = false;

  /**
   * @param {{
   *   invoke: (cmd: string, args?: object) => Promise<any>,
   *   timers?: { setTimeout: typeof setTimeout, clearTimeout: typeof clearTimeout },
   *   setLocale?: (code: string) => void,
   *   applyTheme?: (theme: string) => void,
   *   onSaved?: () => void,
   *   report: (context: string, error: unknown) => unknown,
   *   activeHotkeys?: () => Record<string, string> | null,
   * }} deps
   */
  constructor({
    invoke,
    timers = globalThis,
    setLocale = () => {},
    applyTheme = () => {},
    onSaved = () => {},
    report,
    activeHotkeys = () => null,
  }) {
    this.#invoke = invoke;
    this.#activeHotkeys = activeHotkeys;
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
    // Without word of what the core started with, the stored hotkeys are taken for it.
    this.#loadedHotkeys = { ...HOTKEY_FALLBACKS, ...(this.#activeHotkeys() ?? this.hotkeys) };
    this.restartNeeded = this.#hotkeysDiffer(this.hotkeys);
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
    // The select offers the vendors a chat can go to. Any other (the default "vertex" is a
    // summary vendor) has the core chat through Groq, so that is what the select shows; a save
    // keeps the stored vendor, which then comes from the summary preset.
    const chatVendor = textOr(s.llm_vendor, 'groq');
    this.chatVendor = [...CHAT_VENDORS, 'custom'].includes(chatVendor) ? chatVendor : 'groq';
    this.chatModel = textOr(s.llm_model, '');
    this.customLlmUrl = textOr(s.custom_llm_url, '');
    this.customLlmModel = textOr(s.custom_llm_model, '');
    this.storagePath = textOr(s.storage_path, STORAGE_FALLBACK);
    this.emailEnabled = s.email_summary_enabled === true;
    this.emailAddress = textOr(s.email_summary_address, '');
    this.useRelay = s.use_relay === true;
    this.#relayTouched = false;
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
      this.theme,
      this.micDeviceId,
      this.language,
      this.systemAudio,
      this.hotkeys,
      this.translateLanguage,
      this.keys,
      this.vertexProjectId,
      this.upgradePreset,
      this.summaryPreset,
      this.transcriptionVendor,
      this.transcriptionModel,
      this.customTranscriptionUrl,
      this.customTranscriptionModel,
      this.chatVendor,
      this.chatModel,
      this.customLlmUrl,
      this.customLlmModel,
      this.storagePath,
      this.emailEnabled,
      this.emailAddress,
      this.useRelay,
    ]);
  }

  #changed(snapshot) {
    if (!this.loaded || snapshot === this.#lastSnapshot) return;
    // An edit inside a masked key is no key: the field shows the stored key's mask again
    // rather than a save that drops the edit and says "Saved".
    if (this.#restoreEditedMasks()) return;
    this.#lastSnapshot = snapshot;
    this.#timers.clearTimeout(this.#timer);
    this.#timer = this.#timers.setTimeout(() => {
      this.#timer = null;
      this.saveNow().catch((error) => console.warn('[autosave] failed:', errorText(error)));
    }, AUTOSAVE_DELAY_MS);
  }

  // Queues a save of the fields as they are now; resolves once it has run.
  saveNow() {
    const job = {
      record: this.record(),
      keys: this.#keysToStore(),
      hotkeys: { ...this.hotkeys },
      language: this.language,
    };
    this.#chain = this.#chain.then(() => this.#save(job));
    return this.#chain;
  }

  #restoreEditedMasks() {
    let restored = false;
    for (const vendor of KEY_VENDORS) {
      const known = this.#knownKeys[vendor];
      if (known === null || this.keys[vendor] === known || !isMaskedKey(this.keys[vendor])) continue;
      this.keys[vendor] = known;
      restored = true;
    }
    return restored;
  }

  // The user edits a key field that shows the stored key's mask: the edit replaces the whole
  // key, since a changed mask is no key anyone can use. What is typed or pasted is the new
  // key so far; a deletion empties the field. Returns false when the field shows no mask.
  replaceMaskedKey(vendor, inserted) {
    if (!isMaskedKey(this.keys[vendor])) return false;
    this.keys[vendor] = typeof inserted === 'string' ? inserted : '';
    return true;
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
      // What the view does not show is sent as the core has it now.
      const current = (await this.#invoke('get_settings')) ?? {};
      await this.#invoke('save_settings', { newSettings: { ...current, ...job.record } });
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
    if (this.#hotkeysDiffer(job.hotkeys)) {
      this.restartNeeded = true;
    } else {
      this.#savedTimer = this.#timers.setTimeout(() => (this.saved = false), SAVED_SHOWN_MS);
    }
  }

  /** @param {Record<string, string>} hotkeys */
  #hotkeysDiffer(hotkeys) {
    return Object.keys(this.#loadedHotkeys).some((k) => hotkeys[k] !== this.#loadedHotkeys[k]);
  }

  // The chat endpoint: OpenAI and custom are chosen with their model here; otherwise the
  // summary preset names vendor and model.
  #chatEndpoint() {
    if (this.chatVendor === 'openai' || this.chatVendor === 'custom') return [this.chatVendor, this.chatModel];
    return splitAt(this.summaryPreset, ':');
  }

  // The members the view shows, for save_settings; key members stay empty (keys go through
  // store_api_key). Whatever else the record holds comes from the core at save time.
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
      language: this.language,
      theme: this.theme,
      record_system_audio: this.systemAudio,
      vertex_project_id: this.vertexProjectId.trim(),
      email_summary_enabled: this.emailEnabled,
      email_summary_address: this.emailAddress.trim(),
      upgrade_model: upgradeModel,
      upgrade_region: upgradeRegion,
      setup_complete: true,
      ...(this.#relayTouched ? { use_relay: this.useRelay } : {}),
    };
  }

  toggleRelay() {
    this.#relayTouched = true;
    this.useRelay = !this.useRelay;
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
