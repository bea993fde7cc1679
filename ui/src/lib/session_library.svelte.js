// The sessions as the library shows them: the detail cache (fetched ahead for the newest, on an
// expand for the others), which rows are expanded or playing, each row's text and view mode,
// the ticked action items and the row just saved. All of it is kept per row (RowStates).
import { untrack } from 'svelte';
import { errorText } from './errors.js';
import { RowStates } from './session_rows.svelte.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {{ text: string, chunks: { relative_time?: string, text?: string }[], checklist?: any, premium_text?: string, loading?: boolean, failed?: boolean }} Detail */

export const SAVED_MS = 3_000;
const PREFETCHED = 5;

/** @type {Detail} */
const LOADING = Object.freeze({ loading: true, text: '', chunks: [], checklist: null });
// Holds no text: the row words the failure itself, and a copy never takes it for the transcript.
/** @returns {Detail} */
const loadFailed = () => ({ loading: false, failed: true, text: '', chunks: [] });

export class SessionLibrary {
  rows;
  details;
  #expanded;
  #lastExpanded;
  #playing;
  #justSaved;

  #invoke;
  #timers;

  /** @param {{ invoke: import('./events.js').Bridge['invoke'], timers: any, rows?: RowStates }} seams */
  constructor({ invoke, timers, rows = new RowStates() }) {
    this.#invoke = invoke;
    this.#timers = timers;
    this.rows = rows;
    /** @type {{ get: (id: string) => Detail | undefined, has: (id: string) => boolean, set: (id: string, d: Detail) => void, delete: (id: string) => void }} */
    this.details = rows.field('detail', undefined);
    this.#expanded = rows.field('expanded', false);
    this.#lastExpanded = rows.mark('lastExpanded');
    this.#playing = rows.mark('playing');
    this.#justSaved = rows.mark('saved');
  }

  /** @param {string} id */
  row(id) {
    return this.rows.get(id);
  }

  /** @param {string} id */
  isExpanded(id) {
    return this.#expanded.has(id);
  }

  get lastExpanded() {
    return this.#lastExpanded.id;
  }

  get playing() {
    return this.#playing.id;
  }

  get justSaved() {
    return this.#justSaved.id;
  }

  /** @param {string} id */
  showSaved(id) {
    this.#justSaved.id = id;
    this.#timers.setTimeout(() => {
      if (this.#justSaved.id === id) this.#justSaved.id = null;
    }, SAVED_MS);
  }

  // ---- details ----

  /**
   * Fetches ahead the five newest sessions the cache does not hold. Only a new list is a reason
   * to ask: what the cache does meanwhile (a failure dropping its entry, a delete) is not, or a
   * detail that cannot load would be asked for again without end.
   * @param {SessionSummary[]} sessions
   */
  prefetch(sessions) {
    const newest = sessions.slice(0, PREFETCHED).map((s) => s.id);
    untrack(() => {
      for (const id of newest) {
        if (this.details.has(id)) continue;
        this.details.set(id, LOADING);
        this.#invoke('get_session_detail', { id }).then(
          (/** @type {Detail} */ d) => this.details.get(id) === LOADING && this.details.set(id, d),
          // The next expand fetches it again.
          () => this.details.get(id) === LOADING && this.details.delete(id),
        );
      }
    });
  }

  /** @param {string} id */
  #fetch(id) {
    this.details.set(id, LOADING);
    this.#invoke('get_session_detail', { id }).then(
      (/** @type {Detail} */ d) => this.details.get(id) === LOADING && this.details.set(id, d),
      (/** @type {unknown} */ error) => {
        console.warn('[sessions] detail failed:', errorText(error));
        if (this.details.get(id) === LOADING) this.details.set(id, loadFailed());
      },
    );
  }

  // An upgrade finished: the session's file has its new text.
  /** @param {string} id */
  async reload(id) {
    try {
      this.details.set(id, await this.#invoke('get_session_detail', { id }));
    } catch (error) {
      this.details.delete(id);
      console.warn('[upgrade] refetch detail failed:', errorText(error));
    }
  }

  /**
   * The detail as fresh as it can be had now: read again when the cache has none yet, or lacks
   * the upgraded text the list already shows; what the cache holds when that fails.
   * @param {SessionSummary} s
   */
  async current(s) {
    const id = s.id;
    let detail = this.details.get(id);
    if (!detail || detail.loading || (!detail.premium_text && s.premium_text)) {
      try {
        detail = await this.#invoke('get_session_detail', { id });
        this.details.set(id, detail);
      } catch {
        // what the cache holds will do
      }
    }
    return detail;
  }

  /** @param {string} id */
  forget(id) {
    this.details.delete(id);
  }

  // ---- rows ----

  /**
   * Expands a collapsed row and collapses an expanded one.
   * @param {SessionSummary} s
   * @returns {boolean} whether it is expanded now
   */
  toggle(s) {
    const id = s.id;
    if (this.#expanded.has(id)) {
      this.#expanded.delete(id);
      if (this.#lastExpanded.id === id) this.#lastExpanded.id = null;
      return false;
    }
    this.#expanded.set(id, true);
    this.#lastExpanded.id = id;
    const cached = this.details.get(id);
    // A failed load is asked for again on this new expand, never by itself.
    if (!cached || cached.failed || (!cached.loading && !cached.premium_text && s.premium_text)) this.#fetch(id);
    return true;
  }

  /** @param {SessionSummary} s @param {boolean} playing */
  playChanged(s, playing) {
    if (playing) {
      this.#playing.id = s.id;
      if (!this.#expanded.has(s.id)) {
        this.#expanded.set(s.id, true);
        this.#lastExpanded.id = s.id;
      }
    } else if (this.#playing.id === s.id) {
      this.#playing.id = null;
    }
  }

  /** @param {string} id */
  textModeOf(id) {
    return this.rows.peek(id)?.textMode ?? 'premium';
  }

  /** @param {string} id */
  toggleTextMode(id) {
    const row = this.rows.get(id);
    row.textMode = row.textMode === 'premium' ? 'live' : 'premium';
  }

  /** @param {string} id */
  inSummary(id) {
    return this.rows.peek(id)?.viewMode === 'summary';
  }

  /** @param {string} id */
  toggleSummaryMode(id) {
    const row = this.rows.get(id);
    row.viewMode = row.viewMode === 'summary' ? 'transcript' : 'summary';
  }

  /** @param {string} id */
  showTranscript(id) {
    const row = this.rows.peek(id);
    if (row?.viewMode === 'summary') row.viewMode = 'transcript';
  }

  /** @param {string} id @param {string} key */
  toggleTick(id, key) {
    const ticked = this.rows.get(id).ticked;
    if (ticked.has(key)) ticked.delete(key);
    else ticked.add(key);
  }
}
