// Each row's own state, one object per session: expanded or not, its cached detail, its modes
// and pages, its jobs' records and the marks one row holds at a time. A row reads its own object
// only, so a change to one row wakes that row alone; a shared reactive map read with a key it
// lacks would wake every row that read it at each change of any key. The objects are made for
// the rows drawn: the jobs' records of the others (one for every summarised session of a large
// library) wait in plain maps, and go into a row's object when it is made.
import { SvelteSet } from 'svelte/reactivity';

/** @typedef {import('./session_library.svelte.js').Detail} Detail */
/** @typedef {import('./events.js').JobRecord} JobRecord */
/** @typedef {'lastExpanded' | 'playing' | 'menuOpen' | 'saved'} Mark */
/** @typedef {'upgrade' | 'summary'} Job */

/** @type {Job[]} */
const JOBS = ['upgrade', 'summary'];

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

  /** @param {JobRecord} [upgrade] @param {JobRecord} [summary] the jobs' records it starts with */
  constructor(upgrade, summary) {
    this.upgrade = upgrade;
    this.summary = summary;
  }
  lastExpanded = $state(false);
  playing = $state(false);
  menuOpen = $state(false);
  saved = $state(false);

  // Holds nothing a fresh object would not, but for the jobs' records that wait for it in plain
  // maps meanwhile: it can go and come back made anew.
  get idle() {
    return (
      !this.expanded &&
      this.detail === undefined &&
      this.viewMode === 'transcript' &&
      this.textMode === 'premium' &&
      this.pages.sentences === 0 &&
      this.pages.pieces === 0 &&
      this.ticked.size === 0 &&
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
  /** The jobs' records of the sessions without an object. @type {Record<Job, Map<string, JobRecord>>} */
  #waiting = { upgrade: new Map(), summary: new Map() };

  // Made on first use. A reaction that reads a field must not be the one that made the object
  // (Svelte does not make a reaction depend on state it created itself): rows get theirs once,
  // from a derived of their own, and read its fields elsewhere.
  /** @param {string} id */
  get(id) {
    let row = this.#rows.get(id);
    if (!row) {
      row = new RowState(this.#waiting.upgrade.get(id), this.#waiting.summary.get(id));
      for (const job of JOBS) this.#waiting[job].delete(id);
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
    const row = this.#rows.get(id);
    if (!row?.idle) return;
    this.#rows.delete(id);
    for (const job of JOBS) if (row[job] !== undefined) this.#waiting[job].set(id, row[job]);
  }

  /**
   * The records of one job kind by session id, kept in the row's object when it has one and
   * in a plain map when not.
   * @param {Job} job
   */
  records(job) {
    const rows = this;
    const waiting = this.#waiting[job];
    /** @param {string} id @returns {JobRecord | undefined} */
    const get = (id) => {
      const row = rows.peek(id);
      return row ? row[job] : waiting.get(id);
    };
    return {
      get,
      /** @param {string} id */
      has: (id) => get(id) !== undefined,
      /** @param {string} id @param {JobRecord} record */
      set: (id, record) => {
        const row = rows.peek(id);
        if (row) row[job] = record;
        else waiting.set(id, record);
      },
      /** @param {string} id */
      delete: (id) => {
        const row = rows.peek(id);
        if (row) row[job] = undefined;
        waiting.delete(id);
      },
    };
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
