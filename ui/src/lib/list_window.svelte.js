// Which part of a long list is drawn: the items on screen and a margin around them, with room
// left above and below for the rest, so the scroll bar and the end of the list are as for the
// whole list. Heights are measured once drawn and kept by key (an expanded row stays as tall
// when it comes back); an item not drawn yet counts as the first measured items of its kind did.
// When items above the screen come, go or change height, the list says by how much to scroll so
// that what is on screen stays where it is: the page does it itself, since a windowed list gives
// the browser's own scroll anchoring nothing to hold on to, and WebKitGTK has none.

import { untrack } from 'svelte';

const FORGET_AFTER = 5_000;
// Still the very top of the list: a view scrolled under a card by its height lands a pixel off
// it when the height is not a whole number of device pixels.
const TOP = 1.5;

/**
 * An item, or a run of `count` items of the kind `of` that stand in for ones not held yet, and
 * of as many items of other kinds as `besides` says.
 * @typedef {{ key: string, kind: string, count?: number, of?: string, besides?: Record<string, number> }} Item
 */
/** @typedef {{ key: string, kind: 'gap', height: number }} Gap */

export class ListWindow {
  /** @type {() => Item[]} */
  #source = () => [];
  /** @type {Item[]} */
  #items = $derived(this.#source());
  /** @type {Map<string, number>} */
  #heights = new Map();
  #measured = $state(0);
  /** @type {Record<string, number>} */
  #estimates;
  /** @type {Set<string>} */
  #settled = new Set();
  #margin;
  #top = $state(0);
  #covered = $state(0);
  /**
   * The items on screen when the list was last placed, from the one at the top of what shows,
   * each with where it started then.
   * @type {{ key: string, offset: number }[]}
   */
  #held = [];

  /** The viewport's height. */
  height = $state(0);

  /** How far the list reaches above the top of the viewport (negative: it starts below it). */
  get top() {
    return this.#top;
  }
  set top(value) {
    this.#top = value;
    this.#hold();
  }

  /** How much of the viewport's top something stays over (a sticky head): what shows starts below it. */
  get covered() {
    return this.#covered;
  }
  set covered(value) {
    this.#covered = value;
    this.#hold();
  }

  /**
   * @param {{ items: () => Item[], estimates: Record<string, number>, margin?: number }} how the list, a
   *   first guess of the height of each kind, the least room drawn beyond the screen
   */
  constructor({ items, estimates, margin = 0 }) {
    this.#source = items;
    this.#estimates = { ...estimates };
    this.#margin = margin;
  }

  #index = $derived.by(() => {
    const items = this.#items;
    /** @type {Map<string, number>} */
    const index = new Map();
    for (let i = 0; i < items.length; i++) index.set(items[i].key, i);
    return index;
  });

  // Where each item starts; the last entry is the whole height.
  #offsets = $derived.by(() => {
    this.#measured;
    const items = this.#items;
    const offsets = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) offsets[i + 1] = offsets[i] + this.#sizeOf(items[i]);
    return offsets;
  });

  /** @param {Item} item */
  #sizeOf(item) {
    const measured = this.#heights.get(item.key);
    if (measured !== undefined) return measured;
    if (item.count !== undefined) {
      let size = item.count * (this.#estimates[item.of ?? ''] ?? 0);
      for (const kind in item.besides) size += item.besides[kind] * (this.#estimates[kind] ?? 0);
      return size;
    }
    return this.#estimates[item.kind] ?? 0;
  }

  get total() {
    return this.#offsets[this.#items.length];
  }

  /** @param {string} key */
  offsetOf(key) {
    const i = this.#index.get(key);
    return i === undefined ? undefined : this.#offsets[i];
  }

  /** @param {string} key */
  heightOf(key) {
    const i = this.#index.get(key);
    return i === undefined ? undefined : this.#offsets[i + 1] - this.#offsets[i];
  }

  // The first item that reaches below the margin above the screen, and the first past the
  // margin below it.
  #from = $derived(lastAtOrBefore(this.#offsets, this.#items.length, this.top - this.#room));
  #to = $derived(
    Math.min(
      this.#items.length,
      firstAtOrAfter(this.#offsets, this.#items.length, this.top + this.height + this.#room),
    ),
  );

  /** The part of the list drawn around the screen: [start, end) in the list's own height. */
  get span() {
    return { start: this.top - this.#room, end: this.top + this.height + this.#room };
  }

  get #room() {
    return Math.max(this.#margin, this.height);
  }

  /**
   * What to draw: the window's items, and each of `kept` (keys that must stay drawn wherever the
   * list is scrolled: a focused or a playing row) with a gap of the right height between runs;
   * `before` and `after` are the room left above and below.
   * @param {Iterable<string | null | undefined>} kept
   * @returns {{ entries: (Item | Gap)[], before: number, after: number }}
   */
  shown(kept = []) {
    const items = this.#items;
    const offsets = this.#offsets;
    const from = this.#from;
    const to = Math.max(from, this.#to);
    /** @type {number[]} */
    const extra = [];
    for (const key of kept) {
      const i = key == null ? undefined : this.#index.get(key);
      if (i !== undefined && (i < from || i >= to) && !extra.includes(i)) extra.push(i);
    }
    extra.sort((a, b) => a - b);
    const indices = [...extra.filter((i) => i < from)];
    for (let i = from; i < to; i++) indices.push(i);
    indices.push(...extra.filter((i) => i >= to));
    /** @type {(Item | Gap)[]} */
    const entries = [];
    let end = -1;
    for (const i of indices) {
      if (end >= 0 && i > end)
        entries.push({ key: `gap:${items[i].key}`, kind: 'gap', height: offsets[i] - offsets[end] });
      entries.push(items[i]);
      end = i + 1;
    }
    if (indices.length === 0) return { entries, before: 0, after: this.total };
    return { entries, before: offsets[indices[0]], after: this.total - offsets[end] };
  }

  /**
   * Takes measured heights. Returns the scroll by which what is on screen stays where it is (as
   * `settle` does): how much taller the items above it became.
   * @param {[string, number][]} sizes key and height
   */
  measure(sizes) {
    let changed = false;
    /** @type {Map<string, number[]>} */
    const firsts = new Map();
    for (const [key, height] of sizes) {
      const i = this.#index.get(key);
      // Nothing drawn is 0 px tall: such an item is not laid out (a hidden or an unmapped view),
      // and taken for its height it would make every item fit on the screen at once.
      if (i === undefined || !(height > 0)) continue;
      const item = this.#items[i];
      if (!this.#settled.has(item.kind)) firsts.set(item.kind, [...(firsts.get(item.kind) ?? []), height]);
      const before = this.#sizeOf(item);
      this.#heights.set(key, height);
      if (height !== before) changed = true;
    }
    // The items not drawn yet count as the first ones measured of their kind did, from then on.
    for (const [kind, heights] of firsts) {
      this.#estimates[kind] = heights.reduce((a, b) => a + b, 0) / heights.length;
      this.#settled.add(kind);
      changed = true;
    }
    // Heights of items long gone are let go once there are many (a long scroll through a large
    // library): one that comes back is measured again.
    if (this.#heights.size > FORGET_AFTER)
      for (const key of this.#heights.keys()) if (!this.#index.has(key)) this.#heights.delete(key);
    if (changed) this.#measured++;
    return this.settle();
  }

  /**
   * After the items changed (some came or went) or their heights did: the scroll by which the
   * first item still there of those on screen when the list was last placed keeps its place, so
   * what is on screen stays where it is whatever changed above it. At the very top of the list
   * nothing is held: what comes first shows first. The list counts as scrolled by as much.
   */
  settle() {
    return untrack(() => {
      let shift = 0;
      for (const { key, offset } of this.#held) {
        const now = this.offsetOf(key);
        if (now === undefined) continue;
        shift = now - offset;
        break;
      }
      this.#top += shift;
      this.#hold();
      return shift;
    });
  }

  // Notes the items on screen and where they start, for `settle`; nothing at the very top.
  #hold() {
    untrack(() => {
      const items = this.#items;
      const offsets = this.#offsets;
      const n = items.length;
      const y = this.#top + this.#covered;
      /** @type {{ key: string, offset: number }[]} */
      const held = [];
      if (y > TOP && n > 0)
        for (let i = lastAtOrBefore(offsets, n, y); i < n && (held.length === 0 || offsets[i] < y + this.height); i++)
          held.push({ key: items[i].key, offset: offsets[i] });
      this.#held = held;
    });
  }
}

/** The last i in [0, n] with offsets[i] <= y (0 when none). @param {Float64Array} offsets @param {number} n @param {number} y */
function lastAtOrBefore(offsets, n, y) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.min(lo, Math.max(0, n - 1));
}

/** The first i in [0, n] with offsets[i] >= y (n when none). @param {Float64Array} offsets @param {number} n @param {number} y */
function firstAtOrAfter(offsets, n, y) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] >= y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}
