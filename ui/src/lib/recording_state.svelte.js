// The meeting recording and the dictation as the core reports them: elapsed time, pause, the
// live transcript and the page of it shown, the finalising phase, the two-hour question, the
// stuck-recording watchdog and the dictation's status, last result and last error, and the
// checklist chosen for the recording. It follows the core's events of its own (`handlers`); the
// views read it from the context the root view sets (`getRecordingState`).
import { getContext, setContext } from 'svelte';
import { translate } from './i18n/i18n.svelte.js';
import { errorText, reportFailure } from './errors.js';
import { LiveChecklist } from './live_checklist.svelte.js';
import { PIECES_PER_PAGE, pageCount, piecePage } from './session_text.js';

/** @typedef {import('./events.js').Bridge} Bridge */
/** @typedef {import('./events.js').EventPayloads} EventPayloads */
/** @typedef {import('./events.js').EventName} EventName */
/** @typedef {{ relative_time: string | undefined, text: string }} LiveChunk */
/** @typedef {{ chunks: LiveChunk[], text: string }} LiveSession */

const WATCHDOG_PERIOD_MS = 2_000;
const STUCK_AFTER_MS = 10_000;
const PTT_ERROR_SHOWN_MS = 8_000;
const PTT_ERROR_MIN_AGE_MS = 7_500;
const RECORDING_ERROR_TOAST_MS = 6_000;

export class RecordingState {
  isRecordingPaused = $state(false);
  isFinalizingRecording = $state(false);
  recordingTime = $state(0);
  stuck = $state(false);
  /** @type {LiveSession | null} */
  activeSession = $state(null);
  capPopup = $state(false);
  /** @type {EventPayloads['ptt-status']} */
  pttStatus = $state('idle');
  /** @type {{ code: string, message: string, reason: string, at: number } | null} */
  pttError = $state(null);
  lastPttResult = $state('');
  /** The live transcript's page the user went back to; null follows the newest. @type {number | null} */
  livePin = $state(null);
  lastTick = 0;
  checklist;

  #isRecording = $state(false);
  #bridge;
  #toasts;
  #now;
  #timers;
  #doc;
  /** @type {ReturnType<typeof setInterval> | null} */
  #watchdog = null;

  /**
   * @param {Bridge} bridge
   * @param {import('./toast_state.svelte.js').ToastState} toasts
   * @param {{ now: () => number, timers: Pick<typeof globalThis, 'setTimeout' | 'setInterval' | 'clearInterval'>, doc?: { visibilityState: string } }} seams
   */
  constructor(bridge, toasts, { now, timers, doc = globalThis.document }) {
    this.#bridge = bridge;
    this.#toasts = toasts;
    this.#now = now;
    this.#timers = timers;
    this.#doc = doc;
    this.checklist = new LiveChecklist(bridge);
  }

  get isRecording() {
    return this.#isRecording;
  }

  set isRecording(value) {
    this.#isRecording = value;
    if (value) this.#startWatchdog();
    else this.#stopWatchdog();
    if (!value) this.livePin = null;
    this.checklist.recordingChanged(value);
  }

  /** @returns {Record<string, (payload: any) => void>} the core's events it follows, by name */
  get handlers() {
    return {
      'recording-time': (p) => this.tick(p),
      'recording-paused': () => this.paused(),
      'recording-resumed': () => this.resumed(),
      transcription: (p) => this.addChunk(p),
      'recording-cap-prompt': () => (this.capPopup = true),
      'recording-cap-dismissed': () => (this.capPopup = false),
      'recording-auto-stopped': () => (this.capPopup = false),
      'recording-complete': (p) => this.completed(p),
      'hotkey-toggle': () => this.toggle(),
      'ptt-status': (p) => (this.pttStatus = p),
      'ptt-result': (p) => this.dictated(p),
      'ptt-error': (p) => this.dictationFailed(p),
      'recording-error': (p) => this.failed(p),
      'checklist-update': (p) => this.checklist.progressed(p),
    };
  }

  /** The page of the live transcript the card shows: the pinned one, else the newest. */
  get livePage() {
    const pieces = this.activeSession?.chunks ?? [];
    return piecePage(pieces, this.livePin ?? pageCount(pieces.length, PIECES_PER_PAGE) - 1);
  }

  // ---- events ----

  /** @param {number} seconds */
  tick(seconds) {
    this.recordingTime = seconds;
    this.lastTick = this.#now();
    this.stuck = false;
  }

  paused() {
    this.isRecordingPaused = true;
  }

  resumed() {
    this.isRecordingPaused = false;
    this.lastTick = this.#now();
  }

  // A pin on the page that was the last one drops: the user reading the newest piece goes on
  // following the newest.
  /** @param {EventPayloads['transcription']} payload */
  addChunk(payload) {
    if (!this.isRecording && !this.isFinalizingRecording) return;
    const before = this.activeSession?.chunks ?? [];
    if (this.livePin !== null && this.livePin >= pageCount(before.length, PIECES_PER_PAGE) - 1) this.livePin = null;
    const chunks = [...before, { relative_time: payload?.time, text: payload?.text ?? '' }];
    this.activeSession = { chunks, text: chunks.map((c) => c.text).join(' ') };
  }

  // A recording that captured nothing ends with null and no session follows: nothing is being
  // finished then, so no finalising card waits for a session that never comes.
  /** @param {EventPayloads['recording-complete']} path */
  completed(path) {
    this.isRecording = false;
    this.isRecordingPaused = false;
    this.capPopup = false;
    this.isFinalizingRecording = path !== null && path !== undefined;
  }

  // The finished session has been written: the live card goes, and the state is read again
  // (the toggle hotkey may already have started the next recording).
  async sessionWritten() {
    this.activeSession = null;
    try {
      this.isRecording = (await this.#bridge.invoke('get_recording_state')) === true;
    } catch {
      this.isRecording = false;
    }
  }

  finalised() {
    this.isFinalizingRecording = false;
  }

  /** @param {EventPayloads['recording-error']} payload */
  failed(payload) {
    console.warn('[app] recording error:', payload);
    this.#toasts.show(
      translate('toast.recordingError', { error: errorText(payload) }),
      'error',
      RECORDING_ERROR_TOAST_MS,
    );
    this.#reset();
    this.isFinalizingRecording = false;
  }

  /** @param {EventPayloads['ptt-result']} text */
  dictated(text) {
    this.lastPttResult = text;
    this.pttError = null;
  }

  /** @param {EventPayloads['ptt-error']} payload */
  dictationFailed(payload) {
    const at = this.#now();
    this.pttError = {
      code: payload?.code || 'other',
      message: payload?.message || '',
      reason: payload?.reason || '',
      at,
    };
    this.#timers.setTimeout(() => {
      if (this.pttError && this.#now() - this.pttError.at >= PTT_ERROR_MIN_AGE_MS) this.pttError = null;
    }, PTT_ERROR_SHOWN_MS);
  }

  dismissPttError() {
    this.pttError = null;
  }

  #reset() {
    this.isRecording = false;
    this.isRecordingPaused = false;
    this.activeSession = null;
    this.recordingTime = 0;
    this.stuck = false;
  }

  // ---- actions ----

  /** @param {number} page the live transcript's page to show; the last one follows the newest */
  showLivePage(page) {
    const pages = pageCount(this.activeSession?.chunks.length ?? 0, PIECES_PER_PAGE);
    this.livePin = page >= pages - 1 ? null : page;
  }

  async pauseOrResume() {
    const paused = this.isRecordingPaused;
    try {
      await this.#bridge.invoke(paused ? 'resume_recording' : 'pause_recording');
    } catch (error) {
      console.warn(paused ? '[recording] resume failed:' : '[recording] pause failed:', errorText(error));
    }
  }

  async toggle() {
    if (!this.isRecording) {
      this.activeSession = null;
      this.recordingTime = 0;
      this.lastTick = this.#now();
      this.stuck = false;
    }
    try {
      const running = (await this.#bridge.invoke('toggle_recording')) === true;
      this.isRecording = running;
      if (running) this.lastTick = this.#now();
    } catch (error) {
      reportFailure('Toggle recording failed:', error, this.#toasts);
      try {
        this.isRecording = (await this.#bridge.invoke('get_recording_state')) === true;
      } catch {
        // The state stays as it was; the next recording-time event corrects it.
      }
    }
  }

  async forceReset() {
    try {
      await this.#bridge.invoke('force_reset_recording');
    } catch (error) {
      console.warn('[app] force reset failed:', errorText(error));
    }
    this.#reset();
  }

  async keepRecording() {
    this.capPopup = false;
    await this.#bridge.invoke('acknowledge_recording_cap').catch(() => {});
  }

  async stopAtCap() {
    this.capPopup = false;
    await this.#bridge.invoke('stop_recording').catch(() => {});
  }

  stop() {
    this.#stopWatchdog();
  }

  // ---- watchdog ----

  #startWatchdog() {
    if (this.#watchdog !== null) return;
    this.#watchdog = this.#timers.setInterval(() => this.#watchdogTick(), WATCHDOG_PERIOD_MS);
  }

  #stopWatchdog() {
    if (this.#watchdog !== null) this.#timers.clearInterval(this.#watchdog);
    this.#watchdog = null;
    this.stuck = false;
  }

  #watchdogTick() {
    if (this.isRecordingPaused || this.stuck || this.lastTick <= 0) return;
    // A hidden page is sent no clock (the core catches it up on show), so no tick is missed.
    if (this.#doc?.visibilityState === 'hidden') {
      this.lastTick = this.#now();
      return;
    }
    if (this.#now() - this.lastTick > STUCK_AFTER_MS) {
      this.stuck = true;
      console.warn('[watchdog] No recording-time tick for >10s — backend appears stuck');
    }
  }
}

const CONTEXT = Symbol('recording');

// The root view makes the recording readable to every view below it.
/** @param {RecordingState} recording */
export function setRecordingState(recording) {
  return setContext(CONTEXT, recording);
}

// What a view mounted without the root view above it is given in its place.
/** @param {RecordingState} recording */
export function recordingContext(recording) {
  return new Map([[CONTEXT, recording]]);
}

/** @returns {RecordingState} */
export function getRecordingState() {
  const recording = getContext(CONTEXT);
  if (!recording) throw new Error('No recording state: the root view sets it for the views below it');
  return /** @type {RecordingState} */ (recording);
}
