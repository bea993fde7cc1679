// The application's version and the update on offer: checked once a while after start-up,
// installed on request, then the application restarts. It is the page's one installer: the
// settings' update row installs through it too, so two downloads never run at once.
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
  /** How much of the running install's download has arrived, 0 to 100. */
  percent = $state(0);

  #bridge;
  #toasts;

  /**
   * @param {Pick<Bridge, 'invoke'> & Partial<Bridge>} bridge
   * @param {import('./toast_state.svelte.js').Toasts | null} toasts where the banner's install reports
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

  // The banner's install of the update on offer.
  async install() {
    if (this.installing || !this.update || !this.#toasts) return;
    const toasts = this.#toasts;
    toasts.show(translate('app.updateInstalling'), 'info', INSTALLING_TOAST_MS);
    try {
      await this.installHandle(this.update.handle);
    } catch (error) {
      reportFailure('[updater] install failed:', error, toasts);
    }
  }

  /**
   * Downloads and installs `handle`, then restarts the application. Resolves false without a
   * thing done while another install runs; rejects with what failed, ready for another try.
   * @param {UpdateHandle} handle
   */
  async installHandle(handle) {
    if (this.installing) return false;
    this.installing = true;
    this.percent = 0;
    let total = 0;
    let received = 0;
    /** @param {{ event: string, data?: any }} report */
    const onProgress = (report) => {
      if (report?.event === 'Started') total = Number(report.data?.contentLength) || 0;
      else if (report?.event === 'Progress') {
        received += Number(report.data?.chunkLength) || 0;
        if (total > 0) this.percent = Math.min(100, Math.round((received * 100) / total));
      } else if (report?.event === 'Finished') this.percent = 100;
    };
    try {
      await handle.downloadAndInstall(onProgress);
      await this.#bridge.restart?.();
      return true;
    } catch (error) {
      this.installing = false;
      throw error;
    }
  }

  dismiss() {
    this.update = null;
  }
}
