// The checklists and dictionary editors: each holds its own copy of one whole document, loaded
// when the view mounts, and sends the whole copy back after every change.
import { reportFailure } from '../../lib/errors.js';
import { translate } from '../../lib/i18n/i18n.svelte.js';

/** @typedef {{ id: string, text: string }} ChecklistItem */
/** @typedef {{ id: string, name: string, items: ChecklistItem[] }} Checklist */

/** Millisecond time in base 36 and five random base-36 digits: unique enough within one list. */
export function newId(now = Date.now(), random = Math.random) {
  return now.toString(36) + random().toString(36).slice(2, 7);
}

// Saves go out one after the other, so a quick second change can never be overtaken by the
// first. Nothing is saved before a load has succeeded: a list that was never loaded must not
// replace the stored one.
class WholeDocument {
  loaded = false;
  #queue = Promise.resolve();
  #invoke;
  #toasts;
  #what;
  #notLoaded;

  /**
   * @param {{ invoke: (cmd: string, args?: any) => Promise<any>, toasts: import('../../lib/toast_state.svelte.js').Toasts, what: string, notLoaded: string }} seams
   *   what: the document's name in the log; notLoaded: the text key of a save refused before a load
   */
  constructor({ invoke, toasts, what, notLoaded }) {
    this.#invoke = invoke;
    this.#toasts = toasts;
    this.#what = what;
    this.#notLoaded = notLoaded;
  }

  /** @param {string} command @returns {Promise<any[]>} */
  async load(command) {
    try {
      const value = await this.#invoke(command);
      this.loaded = true;
      return Array.isArray(value) ? value : [];
    } catch (error) {
      reportFailure(`Failed to load ${this.#what}:`, error, this.#toasts);
      return [];
    }
  }

  /** @param {string} command @param {object} args @returns {Promise<void>} settles when this save is done */
  save(command, args) {
    if (!this.loaded) {
      reportFailure(`Failed to save ${this.#what}:`, translate(this.#notLoaded), this.#toasts);
      return Promise.resolve();
    }
    const snapshot = structuredClone(args);
    this.#queue = this.#queue
      .then(() => this.#invoke(command, snapshot))
      .then(
        () => {},
        (error) => void reportFailure(`Failed to save ${this.#what}:`, error, this.#toasts),
      );
    return this.#queue;
  }
}

export class ChecklistsState {
  /** @type {Checklist[]} */
  checklists = $state([]);
  newGroup = $state('');
  /** @type {string | null} */
  editingId = $state(null);
  editingName = $state('');
  /** @type {Record<string, string>} */
  newItems = $state({});
  #doc;

  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any>, toasts: import('../../lib/toast_state.svelte.js').Toasts }} seams */
  constructor({ invoke, toasts }) {
    this.#doc = new WholeDocument({ invoke, toasts, what: 'checklists', notLoaded: 'checklists.notLoaded' });
  }

  /** Set once the load has ended, whether or not it succeeded. */
  ready = $state(false);

  async load() {
    this.checklists = await this.#doc.load('get_checklists');
    this.ready = true;
  }

  #save() {
    return this.#doc.save('save_checklists', { checklists: $state.snapshot(this.checklists) });
  }

  get canAddGroup() {
    return this.newGroup.trim() !== '';
  }

  addGroup() {
    const name = this.newGroup.trim();
    if (!name) return;
    this.checklists = [...this.checklists, { id: newId(), name, items: [] }];
    this.newGroup = '';
    return this.#save();
  }

  /** @param {string} id */
  removeGroup(id) {
    this.checklists = this.checklists.filter((c) => c.id !== id);
    return this.#save();
  }

  /** @param {string} id */
  startRename(id) {
    const group = this.checklists.find((c) => c.id === id);
    if (!group) return;
    this.editingId = id;
    this.editingName = group.name;
  }

  // The name is taken exactly as typed, empty included.
  finishRename() {
    const id = this.editingId;
    if (id === null) return;
    this.editingId = null;
    this.checklists = this.checklists.map((c) => (c.id === id ? { ...c, name: this.editingName } : c));
    return this.#save();
  }

  /** @param {string} groupId */
  canAddItem(groupId) {
    return (this.newItems[groupId] ?? '').trim() !== '';
  }

  /** @param {string} groupId */
  addItem(groupId) {
    const text = (this.newItems[groupId] ?? '').trim();
    if (!text) return;
    this.checklists = this.checklists.map((c) =>
      c.id === groupId ? { ...c, items: [...c.items, { id: newId(), text }] } : c,
    );
    this.newItems = { ...this.newItems, [groupId]: '' };
    return this.#save();
  }

  /** @param {string} groupId @param {string} itemId */
  removeItem(groupId, itemId) {
    this.checklists = this.checklists.map((c) =>
      c.id === groupId ? { ...c, items: c.items.filter((i) => i.id !== itemId) } : c,
    );
    return this.#save();
  }
}

export class DictionaryState {
  /** @type {string[]} */
  words = $state([]);
  newWord = $state('');
  #doc;

  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any>, toasts: import('../../lib/toast_state.svelte.js').Toasts }} seams */
  constructor({ invoke, toasts }) {
    this.#doc = new WholeDocument({ invoke, toasts, what: 'dictionary', notLoaded: 'dictionary.notLoaded' });
  }

  /** Set once the load has ended, whether or not it succeeded. */
  ready = $state(false);

  async load() {
    this.words = (await this.#doc.load('get_dictionary')).filter((w) => typeof w === 'string');
    this.ready = true;
  }

  get canAdd() {
    const word = this.newWord.trim();
    return word !== '' && !this.words.includes(word);
  }

  add() {
    if (!this.canAdd) return;
    this.words = [...this.words, this.newWord.trim()];
    this.newWord = '';
    return this.#save();
  }

  /** @param {number} index */
  removeAt(index) {
    this.words = this.words.filter((_, i) => i !== index);
    return this.#save();
  }

  #save() {
    return this.#doc.save('save_dictionary', { words: $state.snapshot(this.words) });
  }
}
