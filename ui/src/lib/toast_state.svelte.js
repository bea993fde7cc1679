// The one toast of the page. A new toast replaces the one shown; each one's timer removes only
// itself, so a toast never cuts a later one short.

/** @typedef {'info' | 'success' | 'error'} ToastType */
/** @typedef {{ id: number, message: string, type: ToastType }} Toast */

export const TOAST_MS = 4_000;

export class ToastState {
  /** @type {Toast | null} */
  toast = $state(null);

  #timers;
  #seq = 0;

  /** @param {{ timers?: Pick<typeof globalThis, 'setTimeout' | 'clearTimeout'> }} [seams] */
  constructor({ timers = globalThis } = {}) {
    this.#timers = timers;
  }

  /**
   * @param {string} message
   * @param {ToastType} [type]
   * @param {number} [duration] milliseconds
   */
  show(message, type = 'info', duration = TOAST_MS) {
    const id = ++this.#seq;
    this.toast = { id, message, type };
    this.#timers.setTimeout(() => {
      if (this.toast?.id === id) this.toast = null;
    }, duration);
  }

  /**
   * Shows the toasts views ask for with the window event `show-toast`; returns the function that
   * stops listening.
   * @param {EventTarget | undefined} target
   */
  listen(target) {
    /** @param {Event} event */
    const onToast = (event) => {
      const d = /** @type {CustomEvent} */ (event).detail ?? {};
      this.show(d.message ?? '', d.type ?? 'info', d.duration ?? TOAST_MS);
    };
    target?.addEventListener('show-toast', onToast);
    return () => target?.removeEventListener('show-toast', onToast);
  }
}
