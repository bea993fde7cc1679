// The first-steps tips: hidden for good or shown, and a replay that resets the first steps.
import { errorText } from './errors.js';

export const TIPS_HIDDEN_KEY = 'coach:hidden:forever';
const DONE_SHOWN_MS = 3_000;
const ERROR_SHOWN_MS = 5_000;

export class TipsState {
  hidden = $state(false);
  // "idle", "resetting", "done" or "error"
  reset = $state('idle');
  #invoke;
  #storage;
  #timers;
  #onHiddenChanged;

  /**
   * @param {{ invoke: (cmd: string, args?: any) => Promise<any>, storage?: Storage, timers?: any,
   *   onHiddenChanged?: (hidden: boolean) => void }} seams onHiddenChanged: told each change, for the coach marks
   */
  constructor({ invoke, storage = globalThis.localStorage, timers = globalThis, onHiddenChanged = () => {} }) {
    this.#invoke = invoke;
    this.#storage = storage;
    this.#timers = timers;
    this.#onHiddenChanged = onHiddenChanged;
    try {
      this.hidden = storage?.getItem(TIPS_HIDDEN_KEY) === '1';
    } catch {
      this.hidden = false;
    }
  }

  toggleHidden() {
    this.hidden = !this.hidden;
    try {
      if (this.hidden) this.#storage?.setItem(TIPS_HIDDEN_KEY, '1');
      else this.#storage?.removeItem(TIPS_HIDDEN_KEY);
    } catch (error) {
      console.warn('[settings] cannot store the tips flag:', error);
    }
    this.#onHiddenChanged(this.hidden);
  }

  async replay() {
    if (this.reset === 'resetting') return;
    this.reset = 'resetting';
    if (this.hidden) this.toggleHidden();
    let outcome = 'done';
    try {
      await this.#invoke('reset_activation');
    } catch (error) {
      console.warn('[settings] reset of the first steps failed:', errorText(error));
      outcome = 'error';
    }
    this.reset = outcome;
    this.#timers.setTimeout(
      () => {
        if (this.reset === outcome) this.reset = 'idle';
      },
      outcome === 'done' ? DONE_SHOWN_MS : ERROR_SHOWN_MS,
    );
  }
}
