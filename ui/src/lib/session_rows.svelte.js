// Each row's own state, one object per session: expanded or not, its cached detail, its modes
// and pages, its jobs' records and the marks one row holds at a time. A row reads its own object
// only, so a change to one row wakes that row alone; a shared reactive map read with a key it
// lacks would wake every row that read it at each change of any key.
import { SvelteSet } from 'svelte/reactivity';

/** @typedef {import('./session_library.svelte.js').Detail} Detail */
/** @typedef {import('./events.js').JobRecord} JobRecord */
/** @typedef {'lastExpanded' | 'playing' | 'menuOpen' | 'saved'} Mark */

export class RowState {
  expanded = $state(false);
  /** @type {Detail | undefined} */
  detail = $state.raw();
  /** @type {'transcript' | 'summary'} */
  viewMode = $state('transcript');
  /** @type {'premium' | 'live'} */
  textMode = $state('premium');
  // The pages of the upgraded text and of the stored pieces, kept while the row is collapsed or
  // scrolled away.
  pages = $state({ sentences: 0, pieces: 0 });
  /** The ticked action items of the summary, by "<session id>-<index>". */
  ticked = new SvelteSet();
  /** @type {JobRecord | undefined} */
  upgrade = $state.raw();
  /** @type {JobRecord | undefined} */
  summary = $state.raw();
  lastExpanded = $state(false);
  playing = $state(false);
  menuOpen = $state(false);
  saved = $state(false);

  // Holds nothing a fresh object would not: it can go and come back made anew.
  get idle() {
    return (
      !this.expanded &&
      this.detail === undefined &&
      this.viewMode === 'transcript' &&
      this.textMode === 'premium' &&
      this.pages.sentences === 0 &&
      this.pages.pieces === 0 &&
      this.ticked.size === 0 &&
      this.upgrade === undefined &&
      this.summary === undefined &&
      !this.lastExpanded &&
      !this.playing &&
      !this.menuOpen &&
      !this.saved
    );
  }
}

export class RowStates {
  /** @type {Map<string, RowState>} */
  #rows = new Map();

  // Made on first use. A reaction that reads a field must not be the one that made the object
  // (Svelte does not make a reaction depend on state it created itself): rows get theirs once,
  // from a derived of their own, and read its fields elsewhere.
  /** @param {string} id */
  get(id) {
    let row = this.#rows.get(id);
    if (!row) {
      row = new RowState();
      this.#rows.set(id, row);
    }
    return row;
  }

  /** @param {string} id */
  peek(id) {
    return this.#rows.get(id);
  }

  // A row that scrolled away lets its object go when it holds nothing.
  /** @param {string} id */
  release(id) {
    if (this.#rows.get(id)?.idle) this.#rows.delete(id);
  }

  /**
   * The map-like view of one field: `absent` is what an unset field holds.
   * @template {keyof RowState} K
   * @param {K} name
   * @param {RowState[K]} absent
   */
  field(name, absent) {
    const rows = this;
    return {
      /** @param {string} id @returns {RowState[K] | undefined} */
      get: (id) => {
        const value = rows.peek(id)?.[name];
        return value === absent ? undefined : value;
      },
      /** @param {string} id */
      has: (id) => {
        const value = rows.peek(id)?.[name];
        return value !== undefined && value !== absent;
      },
      /** @param {string} id @param {RowState[K]} value */
      set: (id, value) => {
        /** @type {any} */ (rows.get(id))[name] = value;
      },
      /** @param {string} id */
      delete: (id) => {
        const row = rows.peek(id);
        if (row) /** @type {any} */ (row)[name] = absent;
      },
    };
  }

  /**
   * One row at a time holds `mark`; `id` says which (null: none).
   * @param {Mark} mark
   */
  mark(mark) {
    const rows = this;
    /** @type {string | null} */
    let held = $state(null);
    return {
      get id() {
        return held;
      },
      set id(/** @type {string | null} */ id) {
        if (id === held) return;
        const before = held === null ? undefined : rows.peek(held);
        if (before) before[mark] = false;
        if (id !== null) rows.get(id)[mark] = true;
        held = id;
      },
    };
  }
}
