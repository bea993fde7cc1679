// Page-side fan-out of core events to the listeners registered by name.
/** @typedef {{ event: string, payload: any }} CoreEvent */
/** @typedef {(event: CoreEvent) => void} Handler */

export class EventHub {
  /** @type {Map<string, Set<{ handler: Handler }>>} */
  #listeners = new Map();

  // Returns the function that ends this one subscription.
  /** @param {string} name @param {Handler} handler @returns {() => void} */
  add(name, handler) {
    const entry = { handler };
    if (!this.#listeners.has(name)) this.#listeners.set(name, new Set());
    this.#listeners.get(name)?.add(entry);
    return () => this.#listeners.get(name)?.delete(entry);
  }

  /** @param {string} name @param {any} payload */
  deliver(name, payload) {
    const entries = this.#listeners.get(name);
    if (!entries) return;
    for (const { handler } of [...entries]) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error('[bridge] listener of', name, 'failed:', error);
      }
    }
  }
}
