// The checklist chosen for the running recording, and how far the core found it covered. It
// belongs to the recording, not to a view: leaving the home view keeps it, and the core is told
// whenever the page lets it go, so the two agree on it at every moment.
import { errorText } from './errors.js';

/** @typedef {{ id: string, name: string, items: { id?: string, text: string }[] }} Checklist */

export class LiveChecklist {
  /** The chosen checklist as it was when chosen (an edit since changes nothing in the core). @type {Checklist | null} */
  chosen = $state(null);
  /** @type {boolean[]} */
  progress = $state([]);
  // Whether the list to choose from is shown; only this class changes it.
  #open = $state(false);

  #invoke;

  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any> }} bridge */
  constructor({ invoke }) {
    this.#invoke = invoke;
  }

  get open() {
    return this.#open;
  }

  toggleOpen() {
    this.#open = !this.#open;
  }

  get ticked() {
    return this.progress.filter(Boolean).length;
  }

  /** @param {Checklist} checklist */
  choose(checklist) {
    this.chosen = { id: checklist.id, name: checklist.name, items: checklist.items.map((i) => ({ ...i })) };
    this.#open = false;
    this.progress = checklist.items.map(() => false);
    this.#invoke('set_active_checklist', { name: checklist.name, items: checklist.items.map((i) => i.text) }).catch(
      (/** @type {unknown} */ e) => console.warn('[checklist] choice failed:', errorText(e)),
    );
  }

  clear() {
    const had = this.chosen !== null;
    this.chosen = null;
    this.progress = [];
    this.#open = false;
    if (had) this.#invoke('set_active_checklist', { name: '', items: [] }).catch(() => {});
  }

  // The core's verdict, one flag per item of the chosen checklist.
  /** @param {unknown} progress */
  progressed(progress) {
    if (this.chosen && Array.isArray(progress)) this.progress = progress.map((p) => p === true);
  }

  // A choice lives only while its recording runs; the stopped recording keeps its own for the
  // session it writes.
  /** @param {boolean} isRecording */
  recordingChanged(isRecording) {
    if (!isRecording) this.clear();
  }
}
