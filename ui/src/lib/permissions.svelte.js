// The permission rows: the snapshot of the three permissions, polled while the view is open,
// and the requests that ask for them.
import { errorText } from './errors.js';

export const PERMISSION_POLL_MS = 1_500;
export const PERMISSIONS = ['microphone', 'accessibility', 'screen_recording'];
const STATES = ['granted', 'denied', 'notdetermined'];

/** @typedef {'granted' | 'denied' | 'notdetermined'} Permission */
/** @typedef {Record<string, Permission>} Snapshot */
/** @typedef {{ session: string, desktop: string, read: string, send: string, remedies: string[] }} Keyboard */

/** @param {any} reply @param {Snapshot} previous @returns {Snapshot} */
function snapshotOf(reply, previous) {
  const next = { ...previous };
  for (const name of PERMISSIONS) if (STATES.includes(reply?.[name])) next[name] = reply[name];
  return next;
}

// The keyboard behind "accessibility": the session and what is missing, with its remedies.
/** @param {any} reply @param {Keyboard | null} previous @returns {Keyboard | null} */
function keyboardOf(reply, previous) {
  const k = reply?.keyboard;
  if (!k || typeof k !== 'object' || !Array.isArray(k.remedies)) return previous;
  return {
    session: String(k.session ?? ''),
    desktop: String(k.desktop ?? 'other'),
    read: String(k.read ?? 'none'),
    send: String(k.send ?? 'none'),
    remedies: k.remedies.map(String),
  };
}

export class PermissionsState {
  /** @type {Snapshot} */
  snapshot = $state({ accessibility: 'notdetermined', microphone: 'notdetermined', screen_recording: 'notdetermined' });
  // null until the core has said: {session, desktop, read, send, remedies}.
  /** @type {Keyboard | null} */
  keyboard = $state(null);
  // The last request the core could not carry out, {name, text}, until the next one: on a
  // desktop with no settings to open (sway) the view shows it beside the remedies.
  /** @type {{ name: string, text: string } | null} */
  refused = $state(null);
  #invoke;
  #timers;
  #onScreenRecordingGranted;
  #failureText;

  // failureText(command) is the console prefix of a failed call; each view names its own.
  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any>, timers?: any, onScreenRecordingGranted?: () => void, failureText?: (command: string) => string }} seams */
  constructor({
    invoke,
    timers = globalThis,
    onScreenRecordingGranted = () => {},
    failureText = (/** @type {string} */ command) => `[settings] ${command} failed:`,
  }) {
    this.#invoke = invoke;
    this.#timers = timers;
    this.#onScreenRecordingGranted = onScreenRecordingGranted;
    this.#failureText = failureText;
  }

  // "Grant next" shows while dictation still lacks one of its two permissions.
  get missingForDictation() {
    return PERMISSIONS.slice(0, 2).find((name) => this.snapshot[name] !== 'granted') ?? null;
  }

  // Asks now and then every 1,500 ms; returns the function that stops the poll.
  startPolling() {
    this.refresh();
    const timer = this.#timers.setInterval(() => this.refresh(), PERMISSION_POLL_MS);
    return () => this.#timers.clearInterval(timer);
  }

  async refresh() {
    await this.#ask('get_permissions_status');
  }

  /** @param {string} name */
  async request(name) {
    this.refused = null;
    let failure = '';
    const granted = await this.#ask('request_permission', { name }, (text) => (failure = text));
    if (failure) this.refused = { name, text: failure };
    if (name === 'screen_recording' && granted?.screen_recording === 'granted') this.#onScreenRecordingGranted();
  }

  grantNext() {
    const name = this.missingForDictation;
    return name ? this.request(name) : Promise.resolve();
  }

  async fixAll() {
    await this.#ask('fix_all_permissions');
  }

  // A failed call keeps the last snapshot.
  /** @param {string} command @param {object} [args] @param {(text: string) => void} [onFailure] */
  async #ask(command, args, onFailure) {
    try {
      const reply = await this.#invoke(command, args);
      this.snapshot = snapshotOf(reply, this.snapshot);
      this.keyboard = keyboardOf(reply, this.keyboard);
      return this.snapshot;
    } catch (error) {
      console.warn(this.#failureText(command), errorText(error));
      onFailure?.(errorText(error));
      return null;
    }
  }
}
