// State of the page's frame: the library, hotkeys, the smoke test, the relay popup and the
// current view, with the recording, the import, the update and the toast in state classes of
// their own.
// Views read it through properties; it reaches the core only through the bridge handed in.
import { LOCALE_KEY, translate } from './i18n/i18n.svelte.js';
import { errorText, reportFailure } from './errors.js';
import { applyTheme } from './theme.js';
import { RecordingState } from './recording_state.svelte.js';
import { ToastState } from './toast_state.svelte.js';
import { UpdateState } from './update_state.svelte.js';
import { CoachState } from './coach.svelte.js';
import { UploadState } from './upload_state.svelte.js';
import { SessionList } from './session_list.svelte.js';

/** @typedef {import('./events.js').Bridge} Bridge */
/** @typedef {import('./events.js').EventName} EventName */
/**
 * What a mounted sessions view follows of the library: each change of its newest rows, and each
 * session saved (with whether a recording made it, whose menu then opens).
 * @typedef {{ loaded?: (newest: any[]) => void, saved?: (id: string, recorded: boolean) => void }} SessionsFollower
 */

export const ONBOARDED_KEY = 'kem-onboarded';
export const HOTKEY_FALLBACKS = { toggle: 'Alt+R', ptt: 'Alt+Q', repaste: 'Cmd+Escape', langToggle: 'F8' };

const UPDATE_CHECK_DELAY_MS = 5_000;
const ERROR_TOAST_MS = 6_000;
const UPGRADE_TOAST_MS = 5_000;
const RELAY_TOAST_MS = 4_000;

/** @type {EventName[]} the core's events the frame and the recording follow, in the order subscribed */
const EVENT_ORDER = [
  'recording-time',
  'recording-paused',
  'recording-resumed',
  'transcription',
  'transcription-error',
  'session-complete',
  'session-renamed',
  'session-title-suggested',
  'recording-cap-prompt',
  'recording-cap-dismissed',
  'recording-auto-stopped',
  'recording-complete',
  'hotkey-toggle',
  'ptt-status',
  'ptt-result',
  'ptt-error',
  'debug',
  'recording-error',
  'relay-suggest',
  'language-changed',
  'open-settings',
  'file-dropped',
  'upload-progress',
  'activation-updated',
  'checklist-update',
  'upgrade-finished',
  'upgrade-updated',
];

/**
 * @param {Storage | undefined} storage
 * @param {string} key
 */
function readKey(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export class AppState {
  currentView = $state('home');
  showOnboarding = $state(false);
  storagePath = $state('');
  hotkeyToggle = $state(HOTKEY_FALLBACKS.toggle);
  hotkeyPtt = $state(HOTKEY_FALLBACKS.ptt);
  hotkeyRepaste = $state(HOTKEY_FALLBACKS.repaste);
  hotkeyLangToggle = $state(HOTKEY_FALLBACKS.langToggle);
  systemAudioOn = $state(false);
  activeLanguage = $state('');
  smoke = $state({ state: 'checking', error: '' });
  relayPopup = $state(false);
  ready = $state(false);
  /**
   * The hotkeys as the core read them at its start; it takes changed ones only at the next.
   * @type {{ ptt: string, toggle: string, repaste: string, translatePtt: string } | null}
   */
  startHotkeys = null;

  /** The mounted sessions view's, none while another view shows. @type {Set<SessionsFollower>} */
  #followers = new Set();

  /** The library as the page holds it: its shape and the rows around what is on screen. */
  list;
  toasts;
  recording;
  upload;
  updates;
  coach;

  #bridge;
  #timers;
  #win;
  #smokeRuns = 0;

  /**
   * @param {{ bridge: Bridge, storage?: Storage, now?: () => number, timers?: any, win?: EventTarget }} seams
   */
  constructor({
    bridge,
    storage = globalThis.localStorage,
    now = () => Date.now(),
    timers = globalThis,
    win = globalThis.window,
  }) {
    this.#bridge = bridge;
    this.#timers = timers;
    this.#win = win;
    this.list = new SessionList({ invoke: (cmd, args) => bridge.invoke(cmd, args) });
    this.list.followNewest(() => {
      for (const f of this.#followers) f.loaded?.(this.list.newest);
    });
    this.toasts = new ToastState({ timers });
    this.recording = new RecordingState(bridge, this.toasts, { now, timers });
    this.updates = new UpdateState(bridge, this.toasts);
    this.upload = new UploadState({
      invoke: (cmd, args) => bridge.invoke(cmd, args),
      onUploaded: (id) => this.#imported(id),
      setTimeout: (f, ms) => timers.setTimeout(f, ms),
      clearTimeout: (t) => timers.clearTimeout(t),
    });
    this.coach = new CoachState({
      invoke: bridge.invoke,
      listen: bridge.listen,
      storage,
      timers,
      now,
      win,
      onHome: false,
      sessions: () => this.list.held,
    });
    const onboarded = readKey(storage, ONBOARDED_KEY);
    this.showOnboarding = !onboarded && !readKey(storage, LOCALE_KEY);
    if (!this.showOnboarding && !onboarded) {
      try {
        storage?.setItem(ONBOARDED_KEY, '1');
      } catch (error) {
        console.warn('[app] cannot store the onboarding flag:', error);
      }
    }
  }

  // ---- start-up ----

  // Resolves once every subscription is in place; the returned function ends them all.
  async start() {
    const invoke = this.#bridge.invoke;
    this.runSmokeTest();
    this.updates.loadVersion();
    try {
      this.storagePath = await invoke('get_storage_path');
    } catch (error) {
      console.warn('Failed to get storage path:', errorText(error));
    }
    try {
      this.#takeSettings(await invoke('get_settings'), { theme: true });
      this.startHotkeys = {
        ptt: this.hotkeyPtt,
        toggle: this.hotkeyToggle,
        repaste: this.hotkeyRepaste,
        translatePtt: this.hotkeyLangToggle,
      };
    } catch (error) {
      console.warn('Failed to load settings:', errorText(error));
    }
    // The first rows show before the list is counted; the events follow from then on.
    await this.list.start();
    const stop = await this.#subscribe();
    const stopCoach = await this.coach.start({ listenToCore: false });
    const updateTimer = this.#timers.setTimeout(() => this.updates.maybeCheck(), UPDATE_CHECK_DELAY_MS);
    // Back from another program, which may have put sessions into the folder or taken some out.
    const recheck = () => this.list.recheck();
    this.#win?.addEventListener('focus', recheck);
    this.ready = true;
    return () => {
      this.#win?.removeEventListener('focus', recheck);
      this.#timers.clearTimeout(updateTimer);
      this.recording.stop();
      this.upload.dispose();
      stop();
      stopCoach();
    };
  }

  /**
   * @param {any} settings
   * @param {{ theme: boolean }} what
   */
  #takeSettings(settings, { theme }) {
    const s = settings ?? {};
    if (theme) applyTheme(s.theme || 'auto', { invoke: this.#bridge.invoke });
    this.hotkeyToggle = s.hotkey_toggle || HOTKEY_FALLBACKS.toggle;
    this.hotkeyPtt = s.hotkey_push_to_talk || HOTKEY_FALLBACKS.ptt;
    this.hotkeyRepaste = s.hotkey_repaste || HOTKEY_FALLBACKS.repaste;
    this.hotkeyLangToggle = s.hotkey_translate_ptt || HOTKEY_FALLBACKS.langToggle;
    this.systemAudioOn = s.record_system_audio === true;
    this.activeLanguage = typeof s.language === 'string' ? s.language : '';
  }

  // The settings view saved: hotkeys and the system-audio flag may have changed.
  async reloadSettings() {
    try {
      const s = (await this.#bridge.invoke('get_settings')) ?? {};
      const language = this.activeLanguage;
      this.#takeSettings(s, { theme: false });
      this.activeLanguage = language;
    } catch (error) {
      console.warn('Failed to load settings:', errorText(error));
    }
  }

  // One subscription for each event, one after the other, in the fixed order of EVENT_ORDER.
  // Each subscription hands the payload to the recording's handler of the event, then to the
  // frame's. The one returned function ends every one of them.
  async #subscribe() {
    const recording = this.recording.handlers;
    const frame = this.#eventHandlers();
    /** @type {(() => void)[]} */
    const stops = [];
    for (const name of EVENT_ORDER) {
      const handlers = [recording[name], frame[name]].filter((h) => h !== undefined);
      try {
        stops.push(await this.#bridge.listen(name, (event) => handlers.forEach((handle) => handle(event?.payload))));
      } catch (error) {
        console.warn('[app] cannot listen to', name, errorText(error));
      }
    }
    return () => stops.forEach((stop) => stop());
  }

  /** @returns {Partial<Record<EventName, (payload: any) => void>>} */
  #eventHandlers() {
    const toast = (/** @type {string} */ key, /** @type {'success' | 'error'} */ type, /** @type {number} */ ms) =>
      this.toasts.show(translate(key), type, ms);
    return {
      'transcription-error': (p) => {
        console.warn('[app] transcription error:', p);
        toast('toast.transcriptionFailed', 'error', ERROR_TOAST_MS);
      },
      'session-complete': (p) => this.#sessionComplete(p),
      'session-renamed': (p) => this.#rowChanged(p?.id, p?.old_id),
      'session-title-suggested': (p) => this.#rowChanged(p?.id),
      debug: (p) => {
        console.log('[debug]', p);
        if (typeof p === 'string' && p.includes('ERROR') && (p.includes('403') || p.includes('401')))
          toast('toast.apiBlocked', 'error', ERROR_TOAST_MS);
      },
      // The recording may have left its session, or none.
      'recording-error': () => this.list.refresh(),
      'relay-suggest': () => (this.relayPopup = true),
      'language-changed': (p) => {
        if (typeof p === 'string' && p !== '') this.activeLanguage = p;
      },
      'open-settings': () => (this.currentView = 'settings'),
      'file-dropped': (p) => this.fileDropped(p),
      'upload-progress': (p) => this.upload.onProgress(p),
      'activation-updated': (p) => this.coach.featureUsed(p),
      'upgrade-finished': () => toast('toast.upgradeReady', 'success', UPGRADE_TOAST_MS),
      // The upgraded text is in the session's row from now on.
      'upgrade-updated': (p) => {
        if (p?.status === 'complete') this.#rowChanged(p.session_id);
      },
    };
  }

  // ---- events ----

  /** @param {unknown} id @param {unknown} [oldId] */
  #rowChanged(id, oldId) {
    if (typeof id !== 'string' || id === '') return;
    this.list.rowChanged(id, typeof oldId === 'string' && oldId !== '' ? oldId : id);
  }

  /** @param {import('./events.js').SessionCompletePayload} payload */
  async #sessionComplete(payload) {
    // An import finishes on its own, beside a recording that may be running: its session is
    // none of the live card's business.
    const recording = payload?.source !== 'upload';
    if (recording) await this.recording.sessionWritten();
    await this.list.refresh();
    if (recording) this.recording.finalised();
    const id = payload?.id;
    if (id) this.#saved(id, payload.source === 'recording');
  }

  // A session came or went, or the folder moved: the list is counted again, with its rows in view.
  reloadSessions() {
    return this.list.refresh();
  }

  /**
   * The sessions view follows the library while it is mounted; the returned function ends it.
   * @param {SessionsFollower} follower
   */
  followSessions(follower) {
    this.#followers.add(follower);
    // The view shown again: what changed in the folder while it was away shows now.
    this.list.recheck();
    return () => this.#followers.delete(follower);
  }

  /** @param {string} id @param {boolean} recorded */
  #saved(id, recorded) {
    for (const f of this.#followers) f.saved?.(id, recorded);
  }

  // The settings were saved: the storage folder, and with it the library, may have moved.
  async reloadLibrary() {
    try {
      this.storagePath = await this.#bridge.invoke('get_storage_path');
    } catch (error) {
      console.warn('Failed to get storage path:', errorText(error));
    }
    await this.reloadSessions();
  }

  // ---- actions ----

  // A dropped file is imported like a picked one, and the import view opens on it; while an
  // import runs the drop is let go, and the view shows the one running.
  /** @param {unknown} path */
  fileDropped(path) {
    if (typeof path !== 'string' || path === '') return;
    this.currentView = 'upload';
    this.upload.importFile(path);
  }

  // An import's session is shown in the library, marked as the one just saved, when the import
  // view still shows; a user who went elsewhere meanwhile stays there (the session-complete
  // event has put the session in the list).
  /** @param {string} id */
  async #imported(id) {
    if (this.currentView !== 'upload') return;
    this.currentView = 'home';
    await this.reloadSessions();
    this.#saved(id, false);
  }

  /** @param {string} view */
  navigate(view) {
    this.currentView = view;
  }

  toggleRecording() {
    return this.recording.toggle();
  }

  async forceReset() {
    await this.recording.forceReset();
    await this.reloadSessions();
  }

  // Each run replaces the one before: the answer of an older run, made with the settings as
  // they were when it started, is dropped.
  async runSmokeTest() {
    const run = ++this.#smokeRuns;
    this.smoke = { state: 'checking', error: '' };
    let smoke;
    try {
      const reply = await this.#bridge.invoke('smoke_test_pipeline');
      console.log('[smoke-test] OK:', reply);
      smoke = { state: 'ok', error: '' };
    } catch (error) {
      smoke = { state: 'failed', error: errorText(error) };
    }
    if (run === this.#smokeRuns) this.smoke = smoke;
  }

  // A save may have mended what the smoke test found missing (a key, an endpoint): test again,
  // also when a test is still running, since that one may have read the settings before the save.
  settingsSaved() {
    if (this.smoke.state !== 'ok') this.runSmokeTest();
  }

  async enableRelay() {
    try {
      await this.#bridge.invoke('enable_relay');
      this.relayPopup = false;
      this.toasts.show(translate('toast.relayEnabled'), 'success', RELAY_TOAST_MS);
    } catch (error) {
      reportFailure('[app] enable relay failed:', error, this.toasts);
    }
  }

  dismissRelay() {
    this.relayPopup = false;
  }

  finishOnboarding() {
    this.showOnboarding = false;
  }
}
