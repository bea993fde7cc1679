// The sessions as the library shows them: the detail cache (fetched ahead for the newest, on an
// expand for the others), which rows are expanded or playing, each row's text and view mode,
// the ticked action items and the row just saved.
import { untrack } from 'svelte';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { errorText } from './errors.js';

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
  /** @type {SvelteMap<string, Detail>} */
  details = new SvelteMap();
  expanded = new SvelteSet();
  /** @type {string | null} */
  lastExpanded = $state(null);
  /** @type {string | null} */
  playing = $state(null);
  /** @type {SvelteMap<string, 'transcript' | 'summary'>} */
  viewMode = new SvelteMap();
  /** @type {SvelteMap<string, 'premium' | 'live'>} */
  textMode = new SvelteMap();
  ticked = new SvelteSet();
  /** @type {string | null} */
  justSaved = $state(null);

  #invoke;
  #timers;

  /** @param {{ invoke: import('./events.js').Bridge['invoke'], timers: any }} seams */
  constructor({ invoke, timers }) {
    this.#invoke = invoke;
    this.#timers = timers;
  }

  /** @param {string} id */
  showSaved(id) {
    this.justSaved = id;
    this.#timers.setTimeout(() => {
      if (this.justSaved === id) this.justSaved = null;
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
    if (this.expanded.has(id)) {
      this.expanded.delete(id);
      if (this.lastExpanded === id) this.lastExpanded = null;
      return false;
    }
    this.expanded.add(id);
    this.lastExpanded = id;
    const cached = this.details.get(id);
    // A failed load is asked for again on this new expand, never by itself.
    if (!cached || cached.failed || (!cached.loading && !cached.premium_text && s.premium_text)) this.#fetch(id);
    return true;
  }

  /** @param {SessionSummary} s @param {boolean} playing */
  playChanged(s, playing) {
    if (playing) {
      this.playing = s.id;
      if (!this.expanded.has(s.id)) {
        this.expanded.add(s.id);
        this.lastExpanded = s.id;
      }
    } else if (this.playing === s.id) {
      this.playing = null;
    }
  }

  /** @param {string} id */
  textModeOf(id) {
    return this.textMode.get(id) ?? 'premium';
  }

  /** @param {string} id */
  toggleTextMode(id) {
    this.textMode.set(id, this.textModeOf(id) === 'premium' ? 'live' : 'premium');
  }

  /** @param {string} id */
  inSummary(id) {
    return this.viewMode.get(id) === 'summary';
  }

  /** @param {string} id */
  toggleSummaryMode(id) {
    this.viewMode.set(id, this.inSummary(id) ? 'transcript' : 'summary');
  }

  /** @param {string} id */
  showTranscript(id) {
    if (this.inSummary(id)) this.viewMode.set(id, 'transcript');
  }

  /** @param {string} key */
  toggleTick(key) {
    if (this.ticked.has(key)) this.ticked.delete(key);
    else this.ticked.add(key);
  }
}
