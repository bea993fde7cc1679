import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState, ONBOARDED_KEY } from './app_state.svelte.js';
import { PAGE } from './session_list.svelte.js';
import { setLocale } from './i18n/i18n.svelte.js';
import { fakeCore, libraryAnswers } from '../testing/page_helpers.js';

// A core that answers commands from a table and lets the test emit events to whoever listens.
const fakeBridge = (answers = {}) => fakeCore(answers);

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
}

const BASE_ANSWERS = {
  smoke_test_pipeline: 'ok',
  get_storage_path: '/home/u/Parlix',
  get_settings: {},
  get_recording_state: false,
  is_microsoft_store_install: false,
};

// `library`: the sessions the core holds at start (newest first); `core.set` changes them as a
// save, a rename or a delete in the core would, without telling the page.
async function started(answers = {}, storage = memoryStorage({ [ONBOARDED_KEY]: '1' })) {
  const { library = [], ...rest } = /** @type {any} */ (answers);
  let sessions = library;
  const bridge = fakeBridge({ ...BASE_ANSWERS, ...libraryAnswers(() => sessions), ...rest });
  const win = new EventTarget();
  const app = new AppState({ bridge, storage, win });
  const stop = await app.start();
  const core = { set: (/** @type {any[]} */ list) => (sessions = list), get: () => sessions };
  return { app, bridge, win, stop, core };
}

// Sessions of one day, newest first: 'n' numbered down from `n`.
const records = (/** @type {number} */ n, day = '2026-03-03') =>
  Array.from({ length: n }, (_, i) => {
    const t = String(n - i).padStart(5, '0');
    return { id: `${day}_10-00-00_${t}`, title: `S${t}`, started_at: `${day}T10:00:00` };
  });
const ids = (/** @type {any[]} */ list) => list.map((s) => s.id);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  setLocale('en');
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  // The first rows show from their own reply, before the core has counted the list; the whole
  // list is never asked for.
  it('shows the first rows before the count, then the count; never asks for the whole list', async () => {
    const library = records(PAGE * 3 + 5);
    let sessions = library;
    const answers = libraryAnswers(() => sessions);
    /** @type {(value: unknown) => void} */
    let count = () => {};
    const bridge = fakeBridge({
      ...BASE_ANSWERS,
      ...answers,
      get_session_shape: (/** @type {any} */ args) =>
        new Promise((resolve) => (count = () => resolve(answers.get_session_shape(args)))),
    });
    const app = new AppState({ bridge, storage: memoryStorage({ [ONBOARDED_KEY]: '1' }), win: new EventTarget() });
    await app.start();
    expect(ids(app.list.newest)).toEqual(ids(library.slice(0, PAGE)));
    expect(app.list.total).toBe(PAGE);
    count(undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(app.list.total).toBe(library.length);
    expect(app.list.shape?.days).toEqual([{ day: '2026-03-03', count: library.length }]);
    // The first rows, then the last (held for a jump to the end) once the count says where.
    expect(bridge.calls('get_session_rows')).toEqual([
      { offset: 0, limit: PAGE },
      { offset: 3 * PAGE, limit: PAGE },
    ]);
    expect(bridge.calls('get_sessions')).toEqual([]);
  });

  // A session saved after the first rows show, while the count comes: the page listens by then,
  // and the count made before the session does not overwrite the one made after it.
  it('shows a session saved while the list is counted', async () => {
    const library = records(PAGE + 3);
    const saved = { id: '2026-03-04_09-00-00_00000', title: 'Saved meanwhile', started_at: '2026-03-04T09:00:00' };
    let sessions = library;
    const answers = libraryAnswers(() => sessions);
    /** @type {(() => void)[]} */
    const counts = [];
    const bridge = fakeBridge({
      ...BASE_ANSWERS,
      ...answers,
      get_session_shape: (/** @type {any} */ args) => {
        const shape = answers.get_session_shape(args);
        return new Promise((resolve) => counts.push(() => resolve(shape)));
      },
    });
    const app = new AppState({ bridge, storage: memoryStorage({ [ONBOARDED_KEY]: '1' }), win: new EventTarget() });
    await app.start();
    sessions = [saved, ...library];
    bridge.emit('session-complete', { id: saved.id, source: 'upload' });
    await vi.waitFor(() => expect(counts).toHaveLength(2));
    counts[1]();
    await vi.waitFor(() => expect(app.list.newest[0]?.id).toBe(saved.id));
    counts[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.list.total).toBe(library.length + 1);
    expect(app.list.shape?.days).toEqual([
      { day: '2026-03-04', count: 1 },
      { day: '2026-03-03', count: library.length },
    ]);
  });

  it('shows the onboarding on a first start; a stored language alone skips it and marks it done', () => {
    expect(new AppState({ bridge: fakeBridge(), storage: memoryStorage() }).showOnboarding).toBe(true);
    const storage = memoryStorage({ 'kem-locale': 'de' });
    expect(new AppState({ bridge: fakeBridge(), storage }).showOnboarding).toBe(false);
    expect(storage.map.get(ONBOARDED_KEY)).toBe('1');
  });

  it('takes settings with fallbacks, and subscribes in order with the toast listener after debug', async () => {
    const { app, bridge } = await started({
      get_settings: {
        hotkey_toggle: 'Cmd+Shift+R',
        hotkey_push_to_talk: '',
        record_system_audio: 'yes',
        language: 'nl',
        theme: 'dark',
      },
      library: [{ id: 'a' }],
    });
    expect([app.hotkeyToggle, app.hotkeyPtt, app.hotkeyRepaste, app.hotkeyLangToggle]).toEqual([
      'Cmd+Shift+R',
      'Alt+Q',
      'Cmd+Escape',
      'F8',
    ]);
    expect(app.systemAudioOn).toBe(false);
    expect(app.activeLanguage).toBe('nl');
    expect(app.storagePath).toBe('/home/u/Parlix');
    expect(app.list.held).toEqual([{ id: 'a' }]);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(bridge.order.slice(0, 4)).toEqual([
      'recording-time',
      'recording-paused',
      'recording-resumed',
      'transcription',
    ]);
    expect(bridge.order.at(-1)).toBe('upgrade-updated');
    expect(bridge.order.indexOf('recording-error')).toBe(bridge.order.indexOf('debug') + 1);
    // An event the recording follows is one of those subscribed, once.
    expect(
      Object.keys(app.recording.handlers).filter((name) => bridge.order.filter((n) => n === name).length !== 1),
    ).toEqual([]);
    expect(new Set(bridge.order).size).toBe(bridge.order.length);
  });

  it('keeps the initial values when the core fails, and shows the smoke-test error unchanged until a retry works', async () => {
    let smoke = new Error('Transcription failed: HTTP 401');
    const { app } = await started({
      get_settings: new Error('x'),
      get_session_rows: new Error('y'),
      get_storage_path: new Error('z'),
      smoke_test_pipeline: () => smoke,
    });
    expect([app.hotkeyToggle, app.storagePath, app.list.held]).toEqual(['Alt+R', '', []]);
    expect(app.smoke).toEqual({ state: 'failed', error: 'Transcription failed: HTTP 401' });
    smoke = 'fine';
    await app.runSmokeTest();
    expect(app.smoke.state).toBe('ok');
  });

  it('checks for updates five seconds in, unless the install answers true; an error there does not stop it', async () => {
    for (const [answer, checks] of [
      [true, 0],
      [false, 1],
      [new Error('no'), 1],
    ]) {
      const { bridge } = await started({ is_microsoft_store_install: answer });
      await vi.advanceTimersByTimeAsync(4_999);
      expect(bridge.checkUpdate).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.checkUpdate).toHaveBeenCalledTimes(checks);
    }
  });
});

describe('after a settings save', () => {
  it('reads the storage folder and its library again', async () => {
    let folder = '/home/u/Parlix';
    const { app, core } = await started({ get_storage_path: () => folder });
    folder = '/mnt/notes';
    core.set([{ id: '2026-03-04_10-00-00_Gesprek', started_at: '2026-03-04T10:00:00' }]);
    await app.reloadLibrary();
    expect([app.storagePath, ids(app.list.held)]).toEqual(['/mnt/notes', ['2026-03-04_10-00-00_Gesprek']]);
  });

  // The smoke test's runs, each answered when the test says: a save while one runs starts
  // another, and only the newest answer counts, whichever of the two comes first.
  async function smokeRuns() {
    const runs = [];
    const { app } = await started({
      smoke_test_pipeline: () =>
        new Promise((resolve, reject) => runs.push({ pass: () => resolve('ok'), fail: () => reject('No key') })),
    });
    const settle = async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };
    return { app, runs, settle };
  }

  it.each([
    ['the older answer comes first', [0, 1]],
    ['the newer answer comes first', [1, 0]],
  ])('a save while the test runs tests again and keeps the newer answer: %s', async (_, order) => {
    const { app, runs, settle } = await smokeRuns();
    expect(runs).toHaveLength(1);
    app.settingsSaved();
    expect(runs).toHaveLength(2);
    const answers = [() => runs[0].fail(), () => runs[1].pass()];
    for (const i of order) {
      answers[i]();
      await settle();
    }
    expect(app.smoke).toEqual({ state: 'ok', error: '' });
  });

  it('a save after a failed test tests again, and one after a passed test does not', async () => {
    const { app, runs, settle } = await smokeRuns();
    runs[0].fail();
    await settle();
    expect(app.smoke).toEqual({ state: 'failed', error: 'No key' });
    app.settingsSaved();
    expect([runs.length, app.smoke.state]).toEqual([2, 'checking']);
    runs[1].pass();
    await settle();
    app.settingsSaved();
    expect([runs.length, app.smoke.state]).toEqual([2, 'ok']);
  });
});

describe('events', () => {
  it('collects the live transcript only while recording or finishing', async () => {
    const { app, bridge } = await started({ toggle_recording: true });
    bridge.emit('transcription', { time: 0, text: 'lost' });
    expect(app.recording.activeSession).toBeNull();
    await app.toggleRecording();
    bridge.emit('transcription', { time: 0, text: 'Hallo' });
    bridge.emit('recording-complete', '/store/Gesprek.mp3');
    bridge.emit('transcription', { time: 30, text: 'daar' });
    expect(app.recording.activeSession).toEqual({
      text: 'Hallo daar',
      chunks: [
        { relative_time: 0, text: 'Hallo' },
        { relative_time: 30, text: 'daar' },
      ],
    });
    expect([app.recording.isRecording, app.recording.isFinalizingRecording]).toEqual([false, true]);
  });

  // An import ends with a session-complete of its own, at any time.
  describe("an import's session-complete leaves the live card alone", () => {
    const live = {
      text: 'Hallo daar',
      chunks: [
        { relative_time: 0, text: 'Hallo' },
        { relative_time: 30, text: 'daar' },
      ],
    };
    const card = (app) => [app.recording.activeSession, app.recording.isRecording, app.recording.isFinalizingRecording];
    const imported = async (bridge) => {
      bridge.emit('session-complete', { id: 'Interview', source: 'upload', duration_seconds: 60 });
      await vi.advanceTimersByTimeAsync(0);
    };

    it('while the recording runs', async () => {
      const { app, bridge } = await started({ toggle_recording: true, get_recording_state: true });
      await app.toggleRecording();
      bridge.emit('transcription', { time: 0, text: 'Hallo' });
      await imported(bridge);
      bridge.emit('transcription', { time: 30, text: 'daar' });
      expect(card(app)).toEqual([live, true, false]);
    });

    it('while the recording is being finished, which then ends as usual', async () => {
      const { app, bridge } = await started({ toggle_recording: true });
      await app.toggleRecording();
      bridge.emit('transcription', { time: 0, text: 'Hallo' });
      bridge.emit('recording-complete', '/store/Gesprek.mp3');
      await imported(bridge);
      bridge.emit('transcription', { time: 30, text: 'daar' });
      expect(card(app)).toEqual([live, false, true]);
      bridge.emit('session-complete', { id: 'Gesprek', source: 'recording', duration_seconds: 35 });
      await vi.advanceTimersByTimeAsync(0);
      expect(card(app)).toEqual([null, false, false]);
    });
  });

  it('a recording that captured nothing leaves no finalising card waiting for a session', async () => {
    const { app, bridge } = await started({ toggle_recording: true });
    await app.toggleRecording();
    bridge.emit('recording-complete', null);
    expect([app.recording.isRecording, app.recording.isFinalizingRecording]).toEqual([false, false]);
  });

  it('on session-complete tells the following view the session is saved, and whether a recording made it', async () => {
    const { app, bridge } = await started();
    const saved = [];
    const stop = app.followSessions({ saved: (id, recorded) => saved.push([id, recorded]) });
    for (const source of ['upload', 'recording']) {
      bridge.emit('session-complete', { id: source, source });
      await vi.waitFor(() => expect(saved.at(-1)?.[0]).toBe(source));
    }
    expect(saved).toEqual([
      ['upload', false],
      ['recording', true],
    ]);
    stop();
    bridge.emit('session-complete', { id: 'c', source: 'recording' });
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toHaveLength(2);
    expect(app.recording.isFinalizingRecording).toBe(false);
  });

  it('hands the newest rows to the following view each time they change', async () => {
    const a = { id: '2026-03-04_10-00-00_a', started_at: '2026-03-04T10:00:00' };
    const b = { id: '2026-03-04_11-00-00_b', started_at: '2026-03-04T11:00:00' };
    const { app, core } = await started({ library: [a] });
    const loaded = [];
    app.followSessions({ loaded: (sessions) => loaded.push(ids(sessions)) });
    core.set([b, a]);
    await app.reloadSessions();
    expect(loaded).toEqual([[b.id, a.id]]);
  });

  it('shows the API-blocked toast only for a debug text with ERROR and 401 or 403', async () => {
    const { app, bridge } = await started();
    for (const [text, blocked] of [
      ['[HTTP] ERROR 401', true],
      ['[HTTP] ERROR 403 x', true],
      ['ERROR 500', false],
      ['got 401', false],
      [401, false],
    ]) {
      app.toasts.toast = null;
      bridge.emit('debug', text);
      expect(app.toasts.toast?.message === 'API blocked — check VPN split tunneling', String(text)).toBe(blocked);
    }
  });

  it('keeps a newer dictation error for its own eight seconds', async () => {
    const { app, bridge } = await started();
    bridge.emit('ptt-error', { code: 'network' });
    await vi.advanceTimersByTimeAsync(5_000);
    bridge.emit('ptt-error', { message: 'second' });
    expect(app.recording.pttError).toMatchObject({ code: 'other', message: 'second' });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(app.recording.pttError?.message).toBe('second');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(app.recording.pttError).toBeNull();
  });

  it('a recording error resets the recording and says what the core said', async () => {
    const { app, bridge } = await started({ toggle_recording: true });
    await app.toggleRecording();
    bridge.emit('recording-time', 42);
    bridge.emit('recording-error', 'Microphone unavailable: parlix_mic');
    expect(app.toasts.toast).toMatchObject({
      type: 'error',
      message: 'Recording error: Microphone unavailable: parlix_mic',
    });
    expect([app.recording.isRecording, app.recording.recordingTime, app.recording.activeSession]).toEqual([
      false,
      0,
      null,
    ]);
  });

  it('follows language changes, the tray settings item and ends every subscription at once', async () => {
    const { app, bridge, stop } = await started();
    bridge.emit('language-changed', '');
    bridge.emit('language-changed', 'fr');
    bridge.emit('open-settings');
    expect([app.activeLanguage, app.currentView]).toEqual(['fr', 'settings']);
    stop();
    expect(bridge.listening()).toEqual([]);
  });
});

describe('reading the library again', () => {
  const A = {
    id: '2026-03-04_10-00-00_A',
    title: 'A',
    started_at: '2026-03-04T10:00:00',
    text: 'a',
    duration_seconds: 60,
  };
  const B = {
    id: '2026-03-04_11-00-00_B',
    title: 'B',
    started_at: '2026-03-04T11:00:00',
    text: 'b',
    duration_seconds: 60,
  };
  const C = {
    id: '2026-03-04_12-00-00_C',
    title: 'C',
    started_at: '2026-03-04T12:00:00',
    text: 'c',
    duration_seconds: 60,
  };

  // Another program put a session into the folder or took one out: no event comes, so the list
  // is checked when the window is focused again and when the sessions view is shown.
  it.each(['the window focused', 'the sessions view shown'])('follows the folder once %s', async (how) => {
    const { app, core, win, stop } = await started({ library: [B, A] });
    core.set([C, A]);
    if (how === 'the window focused') win.dispatchEvent(new Event('focus'));
    else app.followSessions({})();
    await vi.waitFor(() => expect(ids(app.list.held)).toEqual([C.id, A.id]));
    stop();
    // Ended, the page no longer follows the window.
    core.set([A]);
    win.dispatchEvent(new Event('focus'));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(ids(app.list.held)).toEqual([C.id, A.id]);
  });

  // Each event asks for what it changed: the one row, or for a session that came or went the
  // count and the rows in view; never the whole list. The other rows stay the very objects.
  it.each([
    {
      event: 'session-renamed',
      payload: { old_id: B.id, id: '2026-03-04_11-00-00_B2' },
      fresh: [C, { ...B, id: '2026-03-04_11-00-00_B2', title: 'B2' }, A],
      asks: { get_session_row: [{ id: '2026-03-04_11-00-00_B2' }] },
      changed: ['2026-03-04_11-00-00_B2'],
    },
    {
      event: 'session-title-suggested',
      payload: { id: A.id, title: 'A2' },
      fresh: [C, B, { ...A, title: 'A2' }],
      asks: { get_session_row: [{ id: A.id }] },
      changed: [A.id],
    },
    {
      event: 'upgrade-updated',
      payload: { id: 'upg-1', session_id: B.id, status: 'complete' },
      fresh: [C, { ...B, premium_text: 'B upgraded' }, A],
      asks: { get_session_row: [{ id: B.id }] },
      changed: [B.id],
    },
    {
      event: 'upgrade-updated',
      payload: { id: 'upg-1', session_id: B.id, status: 'running' },
      fresh: [C, B, A],
      asks: {},
      changed: [],
    },
    {
      event: 'recording-error',
      payload: 'Microphone unavailable',
      fresh: [{ ...B, id: '2026-03-04_13-00-00_D', started_at: '2026-03-04T13:00:00' }, C, B, A],
      asks: { get_session_shape: [{}], get_session_rows: [{ offset: 0, limit: PAGE }] },
      changed: ['2026-03-04_13-00-00_D'],
    },
    {
      event: 'session-complete',
      payload: { id: C.id, source: 'upload' },
      fresh: [B, A],
      asks: { get_session_shape: [{}], get_session_rows: [{ offset: 0, limit: PAGE }] },
      changed: [],
    },
  ])(
    'after $event $payload.status, it asks for what changed alone',
    async ({ event, payload, fresh, asks, changed }) => {
      const { app, bridge, core } = await started({
        library: [C, B, A],
        get_recording_state: false,
        force_reset_recording: null,
      });
      const before = new Map(app.list.held.map((s) => [s.id, s]));
      bridge.invoke.mockClear();
      core.set(fresh);
      bridge.emit(event, payload);
      await vi.advanceTimersByTimeAsync(0);
      expect(app.list.held).toEqual(fresh);
      expect(app.list.held.filter((s) => s !== before.get(s.id)).map((s) => s.id)).toEqual(changed);
      for (const cmd of ['get_session_row', 'get_session_shape', 'get_session_rows', 'get_sessions'])
        expect(bridge.calls(cmd), cmd).toEqual(asks[cmd] ?? []);
    },
  );
});

describe('the checklist chosen for a recording', () => {
  const INTAKE = {
    id: 'c1',
    name: 'Intake',
    items: [
      { id: 'a', text: 'Naam' },
      { id: 'b', text: 'Doel' },
    ],
  };
  // However the recording ends, whichever view shows.
  it.each([
    ['the toggle', async (app) => app.toggleRecording()],
    ['recording-complete', async (app, bridge) => bridge.emit('recording-complete', '/store/Gesprek.mp3')],
    ['recording-error', async (app, bridge) => bridge.emit('recording-error', 'Microphone unavailable')],
    ['the forced reset', async (app) => app.forceReset()],
  ])('is let go in the core when the recording stops through %s', async (_, stop) => {
    let running = false;
    const { app, bridge } = await started({
      toggle_recording: () => (running = !running),
      set_active_checklist: null,
      force_reset_recording: null,
    });
    const sent = () => bridge.invoke.mock.calls.filter((c) => c[0] === 'set_active_checklist').map((c) => c[1].name);
    await app.toggleRecording();
    app.recording.checklist.choose(INTAKE);
    bridge.emit('checklist-update', [true, false]);
    expect(app.recording.checklist.progress).toEqual([true, false]);
    app.navigate('settings');
    app.navigate('home');
    expect([app.recording.checklist.chosen?.name, app.recording.checklist.ticked]).toEqual(['Intake', 1]);
    app.navigate('settings');
    await stop(app, bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toEqual(['Intake', '']);
    // A verdict still on its way brings nothing back.
    bridge.emit('checklist-update', [true, true]);
    expect([app.recording.checklist.chosen, app.recording.checklist.progress]).toEqual([null, []]);
  });
});

describe('toasts', () => {
  it('a second toast replaces the first and stays its own full time; a toast without type or time gets the defaults', async () => {
    const { app } = await started();
    app.toasts.show('one', 'success', 4_000);
    await vi.advanceTimersByTimeAsync(3_000);
    app.toasts.show('two', 'error', 4_000);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(app.toasts.toast).toMatchObject({ message: 'two', type: 'error' });
    await vi.advanceTimersByTimeAsync(2_500);
    expect(app.toasts.toast).toBeNull();
    app.toasts.show('three');
    expect(app.toasts.toast).toMatchObject({ message: 'three', type: 'info' });
    await vi.advanceTimersByTimeAsync(3_999);
    expect(app.toasts.toast).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(app.toasts.toast).toBeNull();
  });
});

describe('recording toggle and watchdog', () => {
  it('a failed toggle reports the error and re-reads the state', async () => {
    const { app } = await started({ toggle_recording: new Error('Already recording'), get_recording_state: true });
    await app.toggleRecording();
    expect(app.toasts.toast).toMatchObject({ type: 'error', message: 'Error: Already recording' });
    expect(app.recording.isRecording).toBe(true);
  });

  it('shows the stuck banner after ten silent seconds, never while paused, and hides it when the recording ends', async () => {
    const { app, bridge } = await started({ toggle_recording: true, force_reset_recording: null });
    await app.toggleRecording();
    bridge.emit('recording-paused');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(app.recording.stuck).toBe(false);
    bridge.emit('recording-resumed');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(app.recording.stuck).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(app.recording.stuck).toBe(true);
    bridge.emit('recording-time', 75);
    expect(app.recording.stuck).toBe(false);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(app.recording.stuck).toBe(true);
    await app.forceReset();
    expect(bridge.invoke.mock.calls.map((c) => c[0])).toContain('force_reset_recording');
    expect([app.recording.isRecording, app.recording.stuck, app.recording.recordingTime]).toEqual([false, false, 0]);
  });

  it('a hidden page, sent no clock, is not stuck; shown again it waits for the next tick', async () => {
    const { app, bridge } = await started({ toggle_recording: true });
    await app.toggleRecording();
    bridge.emit('recording-time', 1);
    const shown = Object.getOwnPropertyDescriptor(Document.prototype, 'visibilityState');
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    try {
      await vi.advanceTimersByTimeAsync(60_000);
      expect(app.recording.stuck).toBe(false);
    } finally {
      Object.defineProperty(document, 'visibilityState', /** @type {PropertyDescriptor} */ (shown));
      delete (/** @type {any} */ (document).visibilityState);
    }
    await vi.advanceTimersByTimeAsync(6_000);
    expect(app.recording.stuck).toBe(false);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(app.recording.stuck).toBe(true);
  });
});

describe('popups and updates', () => {
  it('the relay popup stays when enabling fails and goes when it works', async () => {
    let answer = new Error('relay down');
    const { app, bridge } = await started({ enable_relay: () => answer });
    bridge.emit('relay-suggest');
    await app.enableRelay();
    expect([app.relayPopup, app.toasts.toast.message]).toEqual([true, 'Error: relay down']);
    answer = null;
    await app.enableRelay();
    expect([app.relayPopup, app.toasts.toast.message]).toEqual([false, 'Relay mode enabled']);
  });

  it('installs an update once at a time, restarts, and allows another try after a failure', async () => {
    const { app, bridge } = await started();
    let fail = true;
    const handle = {
      version: '1.1.0',
      downloadAndInstall: vi.fn(async () => (fail ? Promise.reject('disk full') : undefined)),
    };
    bridge.checkUpdate.mockResolvedValue(handle);
    await app.updates.check();
    expect(app.updates.update.version).toBe('1.1.0');
    const first = app.updates.install();
    app.updates.install();
    await first;
    expect(handle.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect([app.updates.installing, app.toasts.toast.message]).toEqual([false, 'Error: disk full']);
    fail = false;
    await app.updates.install();
    expect(bridge.restart).toHaveBeenCalled();
  });
});
