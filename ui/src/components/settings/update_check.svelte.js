// The update row: one check looks for a newer release, fetches the model presets and
// refreshes the prompt templates; an available release can then be installed.
import { translate } from '../../lib/i18n/i18n.svelte.js';
import { errorText } from '../../lib/errors.js';
import { UpdateState } from '../../lib/update_state.svelte.js';
import {
  PRESETS_CACHE_KEY,
  cachedPresets,
  parsePresetDocument,
  summaryPresetsOf,
  upgradePresetsOf,
} from './presets.js';

/** A message part: its text key, the key's params and a literal suffix. @typedef {[string, Record<string, unknown>, string?]} Part */

export class UpdateCheck {
  // "idle", "checking", "done", "error" or "installing"
  state = $state('idle');
  // Message parts, each [key, params, literal suffix], joined by " · " when shown.
  /** @type {Part[]} */
  #parts = $state([]);
  /** @type {import('../../lib/events.js').UpdateHandle | null} */
  update = $state(null);
  /** @type {import('./presets.js').Presets} */
  presets = $state({ upgrade: [], summary: [], version: null });

  #invoke;
  #checkUpdate;
  #installer;
  #storage;

  // installer: the page's UpdateState; shown on its own, the row makes one.
  /**
   * @param {{ invoke: import('../../lib/events.js').Bridge['invoke'],
   *   checkUpdate: () => Promise<import('../../lib/events.js').UpdateHandle | null>, restart?: () => Promise<unknown>,
   *   storage?: Storage | null, installer?: UpdateState }} seams
   */
  constructor({
    invoke,
    checkUpdate,
    restart,
    storage = globalThis.localStorage,
    installer = new UpdateState({ invoke, restart }, null),
  }) {
    this.#invoke = invoke;
    this.#checkUpdate = checkUpdate;
    this.#installer = installer;
    this.#storage = storage;
    this.presets = cachedPresets(storage);
  }

  get percent() {
    return this.#installer.percent;
  }

  get message() {
    return this.#parts.map(([key, params, suffix = '']) => translate(key, params) + suffix).join(' · ');
  }

  get buttonText() {
    if (this.state === 'installing') return translate('settings.updateInstalling', { percent: this.percent });
    if (this.state === 'checking') return translate('settings.checkUpdatesBusy');
    if (this.update) return translate('settings.updateInstallButton', { version: this.update.version });
    return translate('settings.checkUpdates');
  }

  get statusText() {
    if (this.state === 'installing') return translate('settings.updateInstalling', { percent: this.percent });
    if (this.state === 'checking') return translate('settings.checkUpdatesBusy');
    if (this.state === 'done' || this.state === 'error') return this.message;
    if (this.presets.version) return `${translate('settings.modelsLastUpdate')}: ${this.presets.version}`;
    return translate('settings.checkUpdatesHint');
  }

  press() {
    return this.update ? this.install() : this.check();
  }

  async check() {
    if (this.state === 'checking' || this.state === 'installing') return;
    this.state = 'checking';
    this.#parts = [];
    const [found, presets] = await Promise.all([
      this.#run(() => this.#checkUpdate()),
      this.#fetchPresets(),
      this.#run(() => this.#invoke('refresh_prompt_cache')).then((r) =>
        r.ok
          ? console.log('[settings] prompt templates:', r.value)
          : console.warn('[settings] prompt refresh failed:', r.error),
      ),
    ]);
    /** @type {Part[]} */
    const parts = [];
    if (found.ok && found.value) {
      this.update = found.value;
      parts.push(['settings.appUpdateAvailable', { version: found.value.version }]);
    } else if (!found.ok) {
      console.warn('[updater] check failed:', found.error);
    }
    if (presets.ok) parts.push(['settings.modelsUpdated', { version: presets.version ?? '' }]);
    if (parts.length > 0) {
      this.#parts = parts;
      this.state = 'done';
    } else {
      this.#parts = [['settings.checkUpdatesError', {}, ` \u2014 ${presets.error}`]];
      this.state = 'error';
    }
  }

  /**
   * @template T
   * @param {() => Promise<T>} call
   * @returns {Promise<{ ok: boolean, value?: T, error?: string }>}
   */
  async #run(call) {
    try {
      return { ok: true, value: await call() };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  }

  /** @returns {Promise<{ ok: boolean, version?: string | null, error?: string }>} */
  async #fetchPresets() {
    const reply = await this.#run(() => this.#invoke('fetch_model_presets'));
    if (!reply.ok) return reply;
    const parsed = parsePresetDocument(reply.value);
    if (!parsed.ok) return parsed;
    const doc = /** @type {import('./presets.js').PresetDocument} */ (parsed.doc);
    try {
      this.#storage?.setItem(PRESETS_CACHE_KEY, JSON.stringify(doc));
    } catch (error) {
      console.warn('[settings] cannot cache the presets:', error);
    }
    const version = doc.version == null ? null : String(doc.version);
    this.presets = {
      upgrade: upgradePresetsOf(doc.upgrade),
      summary: summaryPresetsOf(doc.summary),
      version,
    };
    return { ok: true, version };
  }

  async install() {
    if (!this.update || this.state === 'installing' || this.#installer.installing) return;
    this.state = 'installing';
    try {
      await this.#installer.installHandle(this.update);
    } catch (error) {
      console.warn('[updater] install failed:', errorText(error));
      this.#parts = [['settings.updateInstallError', {}, ` \u2014 ${errorText(error)}`]];
      this.state = 'error';
      this.update = null;
    }
  }
}
