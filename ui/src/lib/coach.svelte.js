// The first-steps tips of the home view: which bubble shows, from the progress the core keeps
// with the account service, the flags of this computer's local storage and the library. The
// page keeps one for its whole run, so what happens while another view shows (a dictation, the
// replay in the settings, a "Not now") counts all the same; tips show only on the home view.
import { errorText } from './errors.js';
import { TIPS_HIDDEN_KEY } from './tips.svelte.js';

export const COPY_DONE_KEY = 'coach:copy:done';
export const FEATURES = ['inline_dictation', 'recording', 'upload', 'summary'];
export const COOL_DOWN_MS = 60_000;
export const AFTER_ACTION_MS = 6_000;
const CLOCK_MS = 1_000;

/** @param {string} feature */
export const doneKey = (feature) => `coach:done:${feature}`;

/**
 * @typedef {{ key: string, anchor: string, placement: 'right' | 'top' | 'bottom', title: string, body: string,
 *   hotkey?: 'ptt' | 'record' }} CoachStep
 */

/** @type {CoachStep[]} */
export const COACH_STEPS = [
  {
    key: 'tried_inline_dictation',
    anchor: '[data-coachmark="direct-type"]',
    placement: 'right',
    title: 'coach.directType.title',
    body: 'coach.directType.body',
    hotkey: 'ptt',
  },
  {
    key: 'coach_copy',
    anchor: '.ptt-card .ptt-copy',
    placement: 'top',
    title: 'coach.copy.title',
    body: 'coach.copy.body',
  },
  {
    key: 'tried_recording',
    anchor: '[data-coachmark="recording"]',
    placement: 'right',
    title: 'coach.recording.title',
    body: 'coach.recording.body',
    hotkey: 'record',
  },
  {
    key: 'tried_upload',
    anchor: '[data-coachmark="upload"]',
    placement: 'right',
    title: 'coach.upload.title',
    body: 'coach.upload.body',
  },
  {
    key: 'tried_summary',
    anchor: '.session-item',
    placement: 'top',
    title: 'coach.summary.title',
    body: 'coach.summary.body',
  },
];
export const AFTER_ACTION_ANCHOR = '.ptt-card';

/** @type {Record<'tried_inline_dictation' | 'tried_recording' | 'tried_upload' | 'tried_summary' | 'dismissed', boolean>} */
const NO_PROGRESS = {
  tried_inline_dictation: false,
  tried_recording: false,
  tried_upload: false,
  tried_summary: false,
  dismissed: false,
};

/** @param {any} reply */
function progressOf(reply) {
  const next = { ...NO_PROGRESS };
  for (const key of /** @type {(keyof typeof NO_PROGRESS)[]} */ (Object.keys(NO_PROGRESS)))
    next[key] = reply?.[key] === true;
  return next;
}

export class CoachState {
  progress = $state({ ...NO_PROGRESS });
  loaded = $state(false);
  /** @type {Record<string, boolean>} */
  flags = $state({});
  copyDone = $state(false);
  hidden = $state(false);
  // "Not now": no step tip for the rest of this run, unless the tips are replayed.
  skipped = $state(false);
  // Whether the home view, where the tips point, is shown.
  onHome = $state(true);
  lastFeatureEvent = $state(0);
  now = $state(0);
  // When the dictation made while the first tip showed happened (0: none in this run).
  dictationAtStep1 = $state(0);
  afterAction = $state(false);

  #invoke;
  #sessions;
  #listen;
  #storage;
  #timers;
  #clock;
  #win;
  #afterActionTimer = null;

  /**
   * @param {{ invoke: (cmd: string, args?: any) => Promise<any>, listen: import('./events.js').Bridge['listen'],
   *   storage?: Storage, timers?: any, now?: () => number, win?: EventTarget, onHome?: boolean, sessions?: () => any[] }} seams
   *   sessions: the library as its owner holds it
   */
  constructor({
    invoke,
    listen,
    storage = globalThis.localStorage,
    timers = globalThis,
    now = () => Date.now(),
    win = globalThis.window,
    onHome = true,
    sessions = () => [],
  }) {
    this.onHome = onHome;
    this.#invoke = invoke;
    this.#listen = listen;
    this.#sessions = sessions;
    this.#storage = storage;
    this.#timers = timers;
    this.#clock = now;
    this.#win = win;
    this.now = now();
    this.flags = Object.fromEntries(FEATURES.map((f) => [f, this.#read(doneKey(f)) === '1']));
    this.copyDone = this.#read(COPY_DONE_KEY) === '1';
    this.hidden = this.#read(TIPS_HIDDEN_KEY) === '1';
  }

  /** @param {CoachStep} step */
  isDone(step) {
    const p = this.progress;
    const library = this.#sessions() ?? [];
    switch (step.key) {
      case 'tried_inline_dictation':
        return p.tried_inline_dictation || this.flags.inline_dictation;
      case 'coach_copy':
        return this.copyDone;
      case 'tried_recording':
        return (
          p.tried_recording || this.flags.recording || library.some((s) => s.source !== 'upload' && !!s.audio_file)
        );
      case 'tried_upload':
        return p.tried_upload || this.flags.upload || library.some((s) => s.source === 'upload');
      default:
        return p.tried_summary || this.flags.summary;
    }
  }

  /** @param {CoachStep} step */
  isEligible(step) {
    if (step.key !== 'coach_copy') return true;
    return (
      this.progress.tried_inline_dictation &&
      this.dictationAtStep1 > 0 &&
      this.now - this.dictationAtStep1 >= COOL_DOWN_MS
    );
  }

  /** The tip to show now, or null. @returns {CoachStep | null} */
  get current() {
    if (!this.onHome || this.hidden || !this.loaded || this.progress.dismissed || this.skipped) return null;
    if (COACH_STEPS.every((s) => this.isDone(s))) return null;
    if (this.lastFeatureEvent > 0 && this.now - this.lastFeatureEvent < COOL_DOWN_MS) return null;
    return COACH_STEPS.find((s) => this.isEligible(s) && !this.isDone(s)) ?? null;
  }

  // Resolves once every listener is in place; the returned function removes them all. The
  // page's frame hands the activation-updated events on itself (listenToCore false).
  async start({ listenToCore = true } = {}) {
    /** @type {(() => void)[]} */
    const stops = [];
    const clock = this.#timers.setInterval(() => (this.now = this.#clock()), CLOCK_MS);
    stops.push(() => this.#timers.clearInterval(clock));
    stops.push(() => this.#timers.clearTimeout(this.#afterActionTimer));
    const on = (/** @type {string} */ name, /** @type {(e: any) => void} */ handler) => {
      this.#win?.addEventListener(name, handler);
      stops.push(() => this.#win?.removeEventListener(name, handler));
    };
    // Another application used meanwhile may have made progress.
    on('focus', () => this.refresh());
    const loading = this.refresh().then(() => (this.loaded = true));
    if (listenToCore) {
      try {
        stops.push(await this.#listen('activation-updated', (event) => this.featureUsed(event?.payload)));
      } catch (error) {
        console.warn('[activation] listen failed:', errorText(error));
      }
    }
    await loading;
    return () => stops.forEach((stop) => stop());
  }

  // A failed request keeps the last progress; the last answer to arrive wins.
  async refresh() {
    try {
      this.progress = progressOf(await this.#invoke('get_activation_status'));
    } catch (error) {
      console.warn('[activation] status load failed:', errorText(error));
    }
  }

  // The user copied a dictation: the copy tip is done.
  copied() {
    this.copyDone = true;
    this.#write(COPY_DONE_KEY, '1');
  }

  // The settings hid the tips for good, or showed them again.
  /** @param {boolean} hidden */
  setHidden(hidden) {
    this.hidden = hidden;
  }

  skip() {
    this.skipped = true;
  }

  endAfterAction() {
    this.#timers.clearTimeout(this.#afterActionTimer);
    this.afterAction = false;
  }

  /** @param {unknown} payload the activation-updated payload */
  async featureUsed(payload) {
    if (payload === 'reset') {
      for (const f of FEATURES) this.#remove(doneKey(f));
      this.#remove(COPY_DONE_KEY);
      this.flags = Object.fromEntries(FEATURES.map((f) => [f, false]));
      this.copyDone = false;
      this.lastFeatureEvent = 0;
      this.dictationAtStep1 = 0;
      this.skipped = false;
      await this.refresh();
      return;
    }
    const firstTipShown = this.current?.key === 'tried_inline_dictation';
    if (typeof payload === 'string' && FEATURES.includes(payload)) {
      this.flags = { ...this.flags, [payload]: true };
      this.#write(doneKey(payload), '1');
    }
    this.lastFeatureEvent = this.#clock();
    this.now = this.lastFeatureEvent;
    await this.refresh();
    if (payload === 'inline_dictation' && firstTipShown) {
      this.dictationAtStep1 = this.#clock();
      this.afterAction = true;
      this.#timers.clearTimeout(this.#afterActionTimer);
      this.#afterActionTimer = this.#timers.setTimeout(() => (this.afterAction = false), AFTER_ACTION_MS);
    }
  }

  /** @param {string} key */
  #read(key) {
    try {
      return this.#storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  /** @param {string} key @param {string} value */
  #write(key, value) {
    try {
      this.#storage?.setItem(key, value);
    } catch (error) {
      console.warn('[coach] cannot store', key, error);
    }
  }

  /** @param {string} key */
  #remove(key) {
    try {
      this.#storage?.removeItem(key);
    } catch (error) {
      console.warn('[coach] cannot clear', key, error);
    }
  }
}

/**
 * Where a bubble goes beside its anchor, kept 8 px inside the window.
 * @param {{ left: number, top: number, right: number, bottom: number, width: number, height: number }} anchor
 * @param {{ width: number, height: number }} bubble
 * @param {'right' | 'top' | 'bottom'} requested
 * @param {{ width: number, height: number }} view
 */
export function placeBubble(anchor, bubble, requested, view) {
  const GAP = 12;
  const MARGIN = 8;
  let placement = requested;
  if (placement === 'right' && anchor.right + GAP + bubble.width > view.width - MARGIN) placement = 'bottom';
  let left;
  let top;
  if (placement === 'right') {
    left = anchor.right + GAP;
    top = anchor.top + anchor.height / 2 - bubble.height / 2;
  } else {
    left = anchor.left + anchor.width / 2 - bubble.width / 2;
    top = placement === 'bottom' ? anchor.bottom + GAP : anchor.top - GAP - bubble.height;
  }
  const clamp = (/** @type {number} */ value, /** @type {number} */ most) => Math.max(MARGIN, Math.min(value, most));
  return {
    placement,
    left: clamp(left, view.width - bubble.width - MARGIN),
    top: clamp(top, view.height - bubble.height - MARGIN),
  };
}
