// The beat of the indicators that pulse for as long as something runs (a recording's dot and
// its waiting dots, the record button): a step every STEP_MS instead of an animation the engine
// repaints every frame (the window draws in software), and no step at all while the page is
// hidden or nothing shown reads it.
import { createSubscriber } from 'svelte/reactivity';

export const STEP_MS = 500;

export class Pulse {
  #step = 0;
  #subscribe;

  /** @param {{ timers?: any, doc?: Document }} [seams] */
  constructor({ timers = globalThis, doc = globalThis.document } = {}) {
    this.#subscribe = createSubscriber((update) => {
      /** @type {any} */
      let timer = null;
      const follow = () => {
        timers.clearInterval(timer);
        timer = null;
        if (doc?.visibilityState === 'hidden') return;
        timer = timers.setInterval(() => {
          this.#step++;
          update();
        }, STEP_MS);
      };
      follow();
      doc?.addEventListener('visibilitychange', follow);
      return () => {
        timers.clearInterval(timer);
        doc?.removeEventListener('visibilitychange', follow);
      };
    });
  }

  /** The steps so far; each one a reader reads it wakes it. */
  get step() {
    this.#subscribe();
    return this.#step;
  }

  /** Dimmed every other step. */
  get dim() {
    return this.step % 2 === 1;
  }

  /** Which of `count` dots is lit this step. @param {number} count */
  lit(count) {
    return this.step % count;
  }
}

// One beat for the whole page, so the indicators that show together step together.
export const pulse = new Pulse();
