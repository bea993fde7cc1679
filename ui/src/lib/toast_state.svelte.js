// The one toast of the page. A new toast replaces the one shown; each one's timer removes only
// itself, so a toast never cuts a later one short. The root view makes it reachable to every
// view below it (`getToastState`).
import { getContext, setContext } from 'svelte';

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
}

/** What shows a toast: the page's `ToastState`, or a test's recorder. @typedef {Pick<ToastState, 'show'>} Toasts */

const CONTEXT = Symbol('toasts');

/** @param {Toasts} toasts */
export function setToastState(toasts) {
  return setContext(CONTEXT, toasts);
}

// What a view mounted without the root view above it is given in its place.
/** @param {Toasts} toasts */
export function toastContext(toasts) {
  return new Map([[CONTEXT, toasts]]);
}

/** @returns {Toasts} */
export function getToastState() {
  const toasts = getContext(CONTEXT);
  if (!toasts) throw new Error('No toast state: the root view sets it for the views below it');
  return /** @type {Toasts} */ (toasts);
}
