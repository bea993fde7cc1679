// Copying to the clipboard, and which copy button shows "copied" for a moment.
import { errorText } from './errors.js';

export const COPIED_MS = 1_500;

export class Clipboard {
  /** The key of what was just copied (a session id, or "ptt" for the dictation). @type {string | null} */
  copied = $state(null);

  #clipboard;
  #timers;

  /** @param {{ clipboard: () => any, timers: any }} seams clipboard: the one to write to, read at each copy */
  constructor({ clipboard, timers }) {
    this.#clipboard = clipboard;
    this.#timers = timers;
  }

  /** @param {string} key @param {string} text @returns {Promise<boolean>} whether it was copied */
  async copyText(key, text) {
    const done = await this.#writeText(text);
    if (done) this.#mark(key);
    return done;
  }

  // Rich text where the clipboard takes it, the plain form where it does not.
  /** @param {string} key @param {{ html: string, plain: string }} form */
  async copyRich(key, form) {
    const done = await this.#writeRich(form);
    if (done) this.#mark(key);
    return done;
  }

  /** @param {string} key */
  #mark(key) {
    this.copied = key;
    this.#timers.setTimeout(() => {
      if (this.copied === key) this.copied = null;
    }, COPIED_MS);
  }

  /** @param {string} text */
  async #writeText(text) {
    try {
      await this.#clipboard().writeText(text);
      return true;
    } catch (error) {
      console.warn('[copy] failed:', errorText(error));
      return false;
    }
  }

  /** @param {{ html: string, plain: string }} form */
  async #writeRich({ html, plain }) {
    try {
      const Item = globalThis.ClipboardItem;
      await this.#clipboard().write([
        new Item({
          'text/html': new Blob([html], { type: 'text/html' }),
          'text/plain': new Blob([plain], { type: 'text/plain' }),
        }),
      ]);
      return true;
    } catch {
      return this.#writeText(plain);
    }
  }
}
