// Page-side fan-out of core events to the listeners registered by name.
export class EventHub {
  #listeners = new Map();

  // Returns the function that ends this one subscription.
  add(name, handler) {
    const entry = { handler };
    if (!this.#listeners.has(name)) this.#listeners.set(name, new Set());
    this.#listeners.get(name).add(entry);
    return () => this.#listeners.get(name)?.delete(entry);
  }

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
