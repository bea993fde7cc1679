// The application's version and the update on offer: checked once a while after start-up,
// installed on request, then the application restarts.
import { translate } from './i18n/i18n.svelte.js';
import { errorText, reportFailure } from './errors.js';

/** @typedef {import('./events.js').Bridge} Bridge */
/** @typedef {import('./events.js').UpdateHandle} UpdateHandle */

const INSTALLING_TOAST_MS = 60_000;

export class UpdateState {
  version = $state('');
  /** @type {{ version: string, date?: string, body?: string, handle: UpdateHandle } | null} */
  update = $state(null);
  installing = $state(false);

  #bridge;
  #toasts;

  /**
   * @param {Bridge} bridge
   * @param {import('./toast_state.svelte.js').ToastState} toasts
   */
  constructor(bridge, toasts) {
    this.#bridge = bridge;
    this.#toasts = toasts;
  }

  loadVersion() {
    this.#bridge.getVersion?.().then(
      (v) => (this.version = String(v)),
      (error) => console.warn('[app] version:', errorText(error)),
    );
  }

  // Skipped for a store install, whose store brings the updates; not knowing the install kind
  // is no reason to skip it.
  async maybeCheck() {
    try {
      if ((await this.#bridge.invoke('is_microsoft_store_install')) === true) return;
    } catch {
      // checked below all the same
    }
    await this.check();
  }

  async check() {
    try {
      const found = await this.#bridge.checkUpdate?.();
      if (found) {
        console.log('[updater] Update available: ' + found.version);
        this.update = { version: found.version, date: found.date, body: found.body, handle: found };
      } else {
        console.log('[updater] App is up to date');
      }
    } catch (error) {
      console.warn('[updater] check failed:', errorText(error));
    }
  }

  async install() {
    if (this.installing || !this.update) return;
    this.installing = true;
    this.#toasts.show(translate('app.updateInstalling'), 'info', INSTALLING_TOAST_MS);
    try {
      await this.update.handle.downloadAndInstall();
      await this.#bridge.restart?.();
    } catch (error) {
      reportFailure('[updater] install failed:', error, this.#toasts);
      this.installing = false;
    }
  }

  dismiss() {
    this.update = null;
  }
}
