// What the tests of the sessions view share: a library of two sessions (one of today), the view
// mounted under the recording state and toasts the root view would give it, and the clean-up
// after each test.
import { afterEach, beforeEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import SessionsView from '../components/SessionsView.svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { RecordingState, recordingContext } from '../lib/recording_state.svelte.js';
import { ToastState, toastContext } from '../lib/toast_state.svelte.js';
import { SessionList } from '../lib/session_list.svelte.js';
import { fakeCore, libraryAnswers, mountView, toastRecorder, unmountAll } from './page_helpers.js';

export const BASE = {
  list_upgrades: [],
  list_summaries: [],
  get_checklists: [],
  get_session_detail: ({ id }) => ({ text: `whole text of ${id.slice(-4)}`, chunks: [] }),
  get_settings: {},
};

const today = new Date();
const pad = (n) => String(n).padStart(2, '0');
export const TODAY = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
export const SESSIONS = [
  {
    id: '2024-05-01_09-00-00_Oud',
    title: 'Oud',
    started_at: '2024-05-01T09:00:00',
    duration_seconds: 59,
    audio_file: '',
    source: 'upload',
    text: 'oud gesprek',
  },
  {
    id: `${TODAY}_14-05-00_Team`,
    title: 'Team',
    started_at: `${TODAY}T14:05:00`,
    duration_seconds: 725,
    audio_file: `${TODAY}_14-05-00_Team.mp3`,
    source: 'recording',
    text: 'Hallo team.',
  },
];

/** The toasts the last rendered view showed. */
export let toasts = [];
/** @type {RecordingState[]} */
let recordings = [];

// The view under the recording state the root view would give it, set up as `live` says.
export async function render(props = {}, answers = {}, live = {}) {
  // The library as the core holds it: the view asks it for what it shows.
  let sessions = props.sessions ?? SESSIONS;
  const bridge = props.bridge ?? fakeCore({ ...BASE, ...libraryAnswers(() => sessions), ...answers });
  const recorder = toastRecorder();
  toasts = recorder.shown;
  const recording = new RecordingState(bridge, new ToastState(), { now: () => Date.now(), timers: globalThis });
  recordings.push(recording);
  Object.assign(recording, live);
  const clipboard = { writeText: vi.fn(async () => {}), write: vi.fn(async () => {}) };
  const list = new SessionList({ invoke: bridge.invoke });
  await list.start();
  // The root's library as the view follows it.
  const followers = new Set();
  const props$ = {
    bridge,
    storagePath: '/home/u/Parlix',
    followSessions: (follower) => {
      followers.add(follower);
      return () => followers.delete(follower);
    },
    seams: { clipboard, nextFrame: (f) => f() },
    ...props,
    list,
    // The library changed in the core (a session came, went or changed): the root reads it again.
    get sessions() {
      return sessions;
    },
    set sessions(changed) {
      sessions = changed;
      list.refresh();
    },
  };
  const { target, component, unmount } = mountView(SessionsView, props$, {
    context: new Map(/** @type {[symbol, unknown][]} */ ([...recordingContext(recording), ...toastContext(recorder)])),
  });
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
  const root = {
    // The library changed, and the root read it again.
    async load(changed) {
      sessions = changed;
      await list.refresh();
      followers.forEach((f) => f.loaded?.(list.newest));
    },
    saved: (id, recorded) => followers.forEach((f) => f.saved?.(id, recorded)),
    followers,
  };
  // The library changes in the core alone: the view hears of it only as the core tells it.
  const core = { set: (/** @type {any[]} */ changed) => (sessions = changed), get: () => sessions };
  return { target, props: props$, bridge, clipboard, recording, view: component, root, unmount, list, core };
}

export const text = (el) => el?.textContent.replace(/\s+/g, ' ').trim();
export const rows = (target) => [...target.querySelectorAll('.session-item')];
export const click = async (el) => {
  el.click();
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
};

// Fake timers, an English page and quiet warnings for each test; every view unmounted and every
// recording state stopped after it.
export function useSessionsView() {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setLocale('en');
  });
  afterEach(() => {
    unmountAll();
    vi.unstubAllGlobals();
    recordings.splice(0).forEach((r) => r.stop());
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}
