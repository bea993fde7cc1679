// The library's search and date filter: the text typed, the query it becomes a moment after the
// last keystroke, and the two date bounds. The core does the matching (the list asks it for the
// rows and the counts of the filter).

// Short: the core answers the first matches as soon as it has them, and a newer text drops the
// answers to an older one.
export const SEARCH_DELAY_MS = 60;

export class SessionSearch {
  search = $state('');
  /** The text searched for: the typed one, trimmed, once typing paused. */
  query = $state('');
  dateFrom = $state('');
  dateTo = $state('');
  datePanel = $state(false);

  #timers;
  /** @type {any} */
  #timer = null;

  /** @param {{ timers: any }} seams */
  constructor({ timers }) {
    this.#timers = timers;
  }

  get dated() {
    return this.dateFrom !== '' || this.dateTo !== '';
  }

  /** What the list is filtered by. */
  get filter() {
    return { query: this.query, from: this.dateFrom, to: this.dateTo };
  }

  /** @param {string} text */
  setSearch(text) {
    this.search = text;
    this.#timers.clearTimeout(this.#timer);
    const query = text.trim();
    // Cleared at once: the whole list is what the user asks for.
    if (query === '') {
      this.query = '';
      return;
    }
    this.#timer = this.#timers.setTimeout(() => (this.query = query), SEARCH_DELAY_MS);
  }

  clearDates() {
    this.dateFrom = '';
    this.dateTo = '';
  }

  stop() {
    this.#timers.clearTimeout(this.#timer);
  }
}
