// The library's search and date filter: the text typed, the query it becomes (at once after a
// pause in the typing, else once the typing pauses), and the two date bounds. The core does the
// matching (the list asks it for the rows and the counts of the filter).

// A text changed after a pause is searched for at once; changes coming quicker than this (a burst
// of keys, held keys) wait until the text is still this long. Short: the core answers the first
// matches as soon as it has them, and stops counting for a text typed over.
export const SEARCH_DELAY_MS = 60;

export class SessionSearch {
  search = $state('');
  /** The text searched for: the typed one, trimmed. */
  query = $state('');
  dateFrom = $state('');
  dateTo = $state('');
  datePanel = $state(false);

  #timers;
  #now;
  /** @type {any} */
  #timer = null;
  #changed = -Infinity;

  /** @param {{ timers: any, now?: () => number }} seams */
  constructor({ timers, now = () => Date.now() }) {
    this.#timers = timers;
    this.#now = now;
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
    const now = this.#now();
    const pausing = now - this.#changed >= SEARCH_DELAY_MS;
    this.#changed = now;
    // Cleared at once: the whole list is what the user asks for.
    if (query === '' || pausing) {
      this.query = query;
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
