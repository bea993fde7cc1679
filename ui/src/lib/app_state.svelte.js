// State of the page's frame: recording and dictation as the core reports them, the library,
// hotkeys, banners, popups and the toast. Views read it through properties; it reaches the core
// only through the bridge handed in.
import { LOCALE_KEY, translate } from './i18n/i18n.svelte.js';
import { errorText } from './errors.js';
import { applyTheme } from './theme.js';

export const ONBOARDED_KEY = 'kem-onboarded';
export const HOTKEY_FALLBACKS = { toggle: 'Alt+R', ptt: 'Alt+Q', repaste: 'Cmd+Escape', langToggle: 'F8' };

const WATCHDOG_PERIOD_MS = 2_000;
const STUCK_AFTER_MS = 10_000;
const PTT_ERROR_SHOWN_MS = 8_000;
const PTT_ERROR_MIN_AGE_MS = 7_500;
const UPDATE_CHECK_DELAY_MS = 5_000;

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
  isRecordingPaused = $state(false);
  isFinalizingRecording = $state(false);
  recordingTime = $state(0);
  stuck = $state(false);
  activeSession = $state(null);
  pttStatus = $state('idle');
  pttError = $state(null);
  lastPttResult = $state('');
  sessions = $state([]);
  storagePath = $state('');
  hotkeyToggle = $state(HOTKEY_FALLBACKS.toggle);
  hotkeyPtt = $state(HOTKEY_FALLBACKS.ptt);
  hotkeyRepaste = $state(HOTKEY_FALLBACKS.repaste);
  hotkeyLangToggle = $state(HOTKEY_FALLBACKS.langToggle);
  systemAudioOn = $state(false);
  activeLanguage = $state('');
  smoke = $state({ state: 'checking', error: '' });
  update = $state(null);
  installing = $state(false);
  toast = $state(null);
  relayPopup = $state(false);
  capPopup = $state(false);
  version = $state('');
  ready = $state(false);

  // The mounted sessions view ({showSaved, openMenuForRow}), or null while another view shows.
  sessionsView = null;
  lastTick = 0;

  #isRecording = $state(false);
  #bridge;
  #storage;
  #now;
  #timers;
  #win;
  #watchdog = null;
  #toastSeq = 0;

  constructor({ bridge, storage = globalThis.localStorage, now = () => Date.now(), timers = globalThis, win = globalThis.window } = {}) {
    this.#bridge = bridge;
    this.#storage = storage;
    this.#now = now;
    this.#timers = timers;
    this.#win = win;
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

  get isRecording() {
    return this.#isRecording;
  }

  set isRecording(value) {
    this.#isRecording = value;
    if (value) this.#startWatchdog();
    else this.#stopWatchdog();
  }

  // ---- start-up ----

  // Resolves once every subscription is in place; the returned function ends them all.
  async start() {
    const invoke = this.#bridge.invoke;
    this.runSmokeTest();
    this.#bridge.getVersion?.().then(
      (v) => (this.version = String(v)),
      (error) => console.warn('[app] version:', errorText(error)),
    );
    try {
      this.storagePath = await invoke('get_storage_path');
    } catch (error) {
      console.warn('Failed to get storage path:', errorText(error));
    }
    try {
      this.#takeSettings(await invoke('get_settings'), { theme: true });
    } catch (error) {
      console.warn('Failed to load settings:', errorText(error));
    }
    try {
      this.sessions = (await invoke('get_sessions')) ?? [];
    } catch (error) {
      console.warn('Failed to load sessions:', errorText(error));
    }
    const stop = await this.#subscribe();
    const updateTimer = this.#timers.setTimeout(() => this.#maybeCheckForUpdate(), UPDATE_CHECK_DELAY_MS);
    this.ready = true;
    return () => {
      this.#timers.clearTimeout(updateTimer);
      this.#stopWatchdog();
      stop();
    };
  }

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

  // One subscription after the other, in a fixed order; the window's show-toast listener goes
  // in after debug. The one returned function ends every one of them.
  async #subscribe() {
    const stops = [];
    const handlers = this.#eventHandlers();
    for (const [name, handler] of handlers) {
      if (name === 'recording-error') stops.push(this.#listenForToasts());
      try {
        stops.push(await this.#bridge.listen(name, (event) => handler(event?.payload)));
      } catch (error) {
        console.warn('[app] cannot listen to', name, errorText(error));
      }
    }
    return () => stops.forEach((stop) => stop());
  }

  #listenForToasts() {
    const onToast = (event) => {
      const d = event.detail ?? {};
      this.showToast(d.message ?? '', d.type ?? 'info', d.duration ?? 4_000);
    };
    this.#win?.addEventListener('show-toast', onToast);
    return () => this.#win?.removeEventListener('show-toast', onToast);
  }

  #eventHandlers() {
    return [
      ['recording-time', (p) => {
        this.recordingTime = p;
        this.lastTick = this.#now();
        this.stuck = false;
      }],
      ['recording-paused', () => (this.isRecordingPaused = true)],
      ['recording-resumed', () => {
        this.isRecordingPaused = false;
        this.lastTick = this.#now();
      }],
      ['transcription', (p) => this.#addChunk(p)],
      ['transcription-error', (p) => {
        console.warn('[app] transcription error:', p);
        this.showToast(translate('toast.transcriptionFailed'), 'error', 6_000);
      }],
      ['session-complete', (p) => this.#sessionComplete(p)],
      ['session-renamed', () => this.reloadSessions()],
      ['session-title-suggested', () => this.reloadSessions()],
      ['recording-cap-prompt', () => (this.capPopup = true)],
      ['recording-cap-dismissed', () => (this.capPopup = false)],
      ['recording-auto-stopped', () => (this.capPopup = false)],
      ['recording-complete', () => {
        this.isRecording = false;
        this.isRecordingPaused = false;
        this.capPopup = false;
        this.isFinalizingRecording = true;
      }],
      ['hotkey-toggle', () => this.toggleRecording()],
      ['ptt-status', (p) => (this.pttStatus = p)],
      ['ptt-result', (p) => {
        this.lastPttResult = p;
        this.pttError = null;
      }],
      ['ptt-error', (p) => this.#pttFailed(p)],
      ['debug', (p) => {
        console.log('[debug]', p);
        if (typeof p === 'string' && p.includes('ERROR') && (p.includes('403') || p.includes('401')))
          this.showToast(translate('toast.apiBlocked'), 'error', 6_000);
      }],
      ['recording-error', (p) => this.#recordingFailed(p)],
      ['relay-suggest', () => (this.relayPopup = true)],
      ['language-changed', (p) => {
        if (typeof p === 'string' && p !== '') this.activeLanguage = p;
      }],
      ['open-settings', () => (this.currentView = 'settings')],
      ['upgrade-finished', () => {
        this.reloadSessions();
        this.showToast(translate('toast.upgradeReady'), 'success', 5_000);
      }],
    ];
  }

  // ---- events ----

  #addChunk(payload) {
    if (!this.isRecording && !this.isFinalizingRecording) return;
    const chunks = [...(this.activeSession?.chunks ?? []), { relative_time: payload?.time, text: payload?.text ?? '' }];
    this.activeSession = { chunks, text: chunks.map((c) => c.text).join(' ') };
  }

  async #sessionComplete(payload) {
    this.activeSession = null;
    try {
      this.isRecording = (await this.#bridge.invoke('get_recording_state')) === true;
    } catch {
      this.isRecording = false;
    }
    await this.reloadSessions();
    this.isFinalizingRecording = false;
    const id = payload?.id;
    if (!id || !this.sessionsView) return;
    this.sessionsView.showSaved?.(id);
    if (payload.source === 'recording') this.sessionsView.openMenuForRow?.(id);
  }

  #pttFailed(payload) {
    const at = this.#now();
    this.pttError = { code: payload?.code || 'other', message: payload?.message || '', at };
    this.#timers.setTimeout(() => {
      if (this.pttError && this.#now() - this.pttError.at >= PTT_ERROR_MIN_AGE_MS) this.pttError = null;
    }, PTT_ERROR_SHOWN_MS);
  }

  async #recordingFailed(payload) {
    console.warn('[app] recording error:', payload);
    this.showToast(translate('toast.recordingError', { error: errorText(payload) }), 'error', 6_000);
    this.#resetRecording();
    this.isFinalizingRecording = false;
    await this.reloadSessions();
  }

  #resetRecording() {
    this.isRecording = false;
    this.isRecordingPaused = false;
    this.activeSession = null;
    this.recordingTime = 0;
    this.stuck = false;
  }

  dismissPttError() {
    this.pttError = null;
  }

  async reloadSessions() {
    try {
      this.sessions = (await this.#bridge.invoke('get_sessions')) ?? [];
    } catch (error) {
      console.warn('Failed to load sessions:', errorText(error));
    }
  }

  // ---- actions ----

  navigate(view) {
    this.currentView = view;
  }

  async toggleRecording() {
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
      console.warn('Toggle recording failed:', errorText(error));
      this.showToast(translate('toast.error', { error: errorText(error) }), 'error', 5_000);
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
    this.#resetRecording();
    await this.reloadSessions();
  }

  async runSmokeTest() {
    this.smoke = { state: 'checking', error: '' };
    try {
      const reply = await this.#bridge.invoke('smoke_test_pipeline');
      console.log('[smoke-test] OK:', reply);
      this.smoke = { state: 'ok', error: '' };
    } catch (error) {
      this.smoke = { state: 'failed', error: errorText(error) };
    }
  }

  // A new toast replaces the shown one; each one's timer removes only itself.
  showToast(message, type = 'info', duration = 4_000) {
    const id = ++this.#toastSeq;
    this.toast = { id, message, type };
    this.#timers.setTimeout(() => {
      if (this.toast?.id === id) this.toast = null;
    }, duration);
  }

  async enableRelay() {
    try {
      await this.#bridge.invoke('enable_relay');
      this.relayPopup = false;
      this.showToast(translate('toast.relayEnabled'), 'success', 4_000);
    } catch (error) {
      console.warn('[app] enable relay failed:', errorText(error));
      this.showToast(translate('toast.error', { error: errorText(error) }), 'error', 4_000);
    }
  }

  dismissRelay() {
    this.relayPopup = false;
  }

  async keepRecording() {
    this.capPopup = false;
    await this.#bridge.invoke('acknowledge_recording_cap').catch(() => {});
  }

  async stopAtCap() {
    this.capPopup = false;
    await this.#bridge.invoke('stop_recording').catch(() => {});
  }

  finishOnboarding() {
    this.showOnboarding = false;
  }

  // ---- updates ----

  async #maybeCheckForUpdate() {
    try {
      if ((await this.#bridge.invoke('is_microsoft_store_install')) === true) return;
    } catch {
      // Not knowing the install kind is no reason to skip the check.
    }
    await this.checkForUpdate();
  }

  async checkForUpdate() {
    try {
      const found = await this.#bridge.checkUpdate();
      if (found) {
        console.log('[updater] Update available: ' + found.version);
        this.update = { version: found.version, date: found.date, body: found.body, handle: found };
      } else {
        console.log('[updater] App is up to date');
      }
    } catch (error) {
      console.warn('[updater] check failed:', errorText(error));
    }
  }

  async installUpdate() {
    if (this.installing || !this.update) return;
    this.installing = true;
    this.showToast(translate('app.updateInstalling'), 'info', 60_000);
    try {
      await this.update.handle.downloadAndInstall();
      await this.#bridge.restart();
    } catch (error) {
      console.warn('[updater] install failed:', errorText(error));
      this.showToast(translate('toast.error', { error: errorText(error) }), 'error', 5_000);
      this.installing = false;
    }
  }

  dismissUpdate() {
    this.update = null;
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
