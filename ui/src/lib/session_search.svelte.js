// The library's search and date filter: the text typed, the core's matches for it (asked for a
// moment after the last keystroke) and the two date bounds.
import { errorText } from './errors.js';

export const SEARCH_DELAY_MS = 180;

export class SessionSearch {
  search = $state('');
  dateFrom = $state('');
  dateTo = $state('');
  datePanel = $state(false);
  /** @type {Set<string> | null} */
  matches = $state(null);

  #invoke;
  #timers;
  /** @type {any} */
  #timer = null;
  #seq = 0;

  /** @param {{ invoke: import('./events.js').Bridge['invoke'], timers: any }} seams */
  constructor({ invoke, timers }) {
    this.#invoke = invoke;
    this.#timers = timers;
  }

  get dated() {
    return this.dateFrom !== '' || this.dateTo !== '';
  }

  /** @param {string} text */
  setSearch(text) {
    this.search = text;
    this.#timers.clearTimeout(this.#timer);
    const query = text.trim();
    const seq = ++this.#seq;
    if (query === '') {
      this.matches = null;
      return;
    }
    this.#timer = this.#timers.setTimeout(async () => {
      let ids = [];
      try {
        ids = (await this.#invoke('search_sessions', { query })) ?? [];
      } catch (error) {
        console.warn('[sessions] search failed:', errorText(error));
      }
      // A reply for an older text would replace the newer one's result.
      if (seq === this.#seq) this.matches = new Set(ids);
    }, SEARCH_DELAY_MS);
  }

  clearDates() {
    this.dateFrom = '';
    this.dateTo = '';
  }

  stop() {
    this.#timers.clearTimeout(this.#timer);
  }
}
