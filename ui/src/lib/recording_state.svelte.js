// The meeting recording and the dictation as the core reports them: elapsed time, pause, the
// live transcript, the finalising phase, the two-hour question, the stuck-recording watchdog and
// the dictation's status, last result and last error, and the checklist chosen for the recording.
import { translate } from './i18n/i18n.svelte.js';
import { errorText, reportFailure } from './errors.js';
import { LiveChecklist } from './live_checklist.svelte.js';

/** @typedef {import('./events.js').Bridge} Bridge */
/** @typedef {import('./events.js').EventPayloads} EventPayloads */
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
  /** @type {{ code: string, message: string, at: number } | null} */
  pttError = $state(null);
  lastPttResult = $state('');
  lastTick = 0;
  checklist;

  #isRecording = $state(false);
  #bridge;
  #toasts;
  #now;
  #timers;
  /** @type {ReturnType<typeof setInterval> | null} */
  #watchdog = null;

  /**
   * @param {Bridge} bridge
   * @param {import('./toast_state.svelte.js').ToastState} toasts
   * @param {{ now: () => number, timers: Pick<typeof globalThis, 'setTimeout' | 'setInterval' | 'clearInterval'> }} seams
   */
  constructor(bridge, toasts, { now, timers }) {
    this.#bridge = bridge;
    this.#toasts = toasts;
    this.#now = now;
    this.#timers = timers;
    this.checklist = new LiveChecklist(bridge);
  }

  get isRecording() {
    return this.#isRecording;
  }

  set isRecording(value) {
    this.#isRecording = value;
    if (value) this.#startWatchdog();
    else this.#stopWatchdog();
    this.checklist.recordingChanged(value);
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

  /** @param {EventPayloads['transcription']} payload */
  addChunk(payload) {
    if (!this.isRecording && !this.isFinalizingRecording) return;
    const chunks = [...(this.activeSession?.chunks ?? []), { relative_time: payload?.time, text: payload?.text ?? '' }];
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
    this.#toasts.show(translate('toast.recordingError', { error: errorText(payload) }), 'error', RECORDING_ERROR_TOAST_MS);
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
    this.pttError = { code: payload?.code || 'other', message: payload?.message || '', at };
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
      reportFailure('Toggle recording failed:', error, { toast: (...a) => this.#toasts.show(...a) });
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
    if (this.#now() - this.lastTick > STUCK_AFTER_MS) {
      this.stuck = true;
      console.warn('[watchdog] No recording-time tick for >10s — backend appears stuck');
    }
  }
}
