import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import SessionsView from './SessionsView.svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { RecordingState, recordingContext } from '../lib/recording_state.svelte.js';
import { ToastState, toastContext } from '../lib/toast_state.svelte.js';
import { fakeCore, libraryAnswers, mountView, toastRecorder, unmountAll } from '../testing/page_helpers.js';
import { PAGE, SessionList } from '../lib/session_list.svelte.js';
import { SEARCH_DELAY_MS } from '../lib/session_search.svelte.js';

const BASE = {
  list_upgrades: [],
  list_summaries: [],
  get_checklists: [],
  get_session_detail: ({ id }) => ({ text: `whole text of ${id.slice(-4)}`, chunks: [] }),
  get_settings: {},
};

const today = new Date();
const pad = (n) => String(n).padStart(2, '0');
const TODAY = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
const SESSIONS = [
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

let toasts = [];
/** @type {RecordingState[]} */
let recordings = [];

// The view under the recording state the root view would give it, set up as `live` says.
async function render(props = {}, answers = {}, live = {}) {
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
    context: new Map([...recordingContext(recording), ...toastContext(recorder)]),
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

const text = (el) => el?.textContent.replace(/\s+/g, ' ').trim();
const rows = (target) => [...target.querySelectorAll('.session-item')];
const click = async (el) => {
  el.click();
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
};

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

describe('library', () => {
  it('welcomes an empty library, and shows the live card without the tool row while recording', async () => {
    const { target, recording } = await render({ sessions: [], hotkeyToggle: 'Alt+R', hotkeyPtt: 'Ctrl+Shift+Space' });
    expect(text(target.querySelector('.welcome'))).toContain('Parlix');
    expect([...target.querySelectorAll('.welcome kbd')].map((k) => k.textContent)).toEqual([
      'Alt',
      'R',
      'Ctrl',
      'Shift',
      'Space',
    ]);
    expect(target.querySelector('.tools')).toBeNull();
    recording.isRecording = true;
    flushSync();
    expect(target.querySelector('.welcome')).toBeNull();
    expect(target.querySelector('.tools')).toBeNull();
    expect(text(target.querySelector('.live-card'))).toContain('Waiting for transcription...');
  });

  it('lists the sessions newest first by day, with time, title and duration', async () => {
    const { target } = await render();
    expect([...target.querySelectorAll('.day')].map(text)).toEqual(['TODAY', '2024-05-01']);
    expect(
      rows(target).map((r) => [
        text(r.querySelector('.time')),
        text(r.querySelector('.title')),
        text(r.querySelector('.duration')),
      ]),
    ).toEqual([
      ['14:05', 'Team', '12 min'],
      ['09:00', 'Oud', '59s'],
    ]);
    expect(rows(target)[0].querySelector('.player')).not.toBeNull();
    expect(rows(target)[1].querySelector('.player')).toBeNull();
    expect(text(rows(target)[0].querySelector('.preview'))).toBe('Hallo team.');
  });

  it('asks the core for the matches a moment after the last keystroke; a blank shows all at once; a failed search shows no row', async () => {
    let broken = false;
    const library = libraryAnswers(() => SESSIONS);
    const rowsOf = (args) => (broken && args.query ? new Error('index broken') : library.get_session_rows(args));
    const { target, bridge } = await render({}, { get_session_rows: rowsOf });
    const asked = () => bridge.calls('get_session_rows').filter((a) => a.query);
    const input = target.querySelector('.search input');
    const type = (value) => {
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    type('o');
    type('ou');
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 1);
    expect(asked()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    flushSync();
    expect(asked()).toEqual([{ query: 'ou', offset: 0, limit: PAGE }]);
    expect(bridge.calls('get_session_shape').at(-1)).toEqual({ query: 'ou' });
    expect(rows(target).map((r) => text(r.querySelector('.title')))).toEqual(['Oud']);
    expect(target.querySelector('.no-results')).toBeNull();
    type('   ');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(asked()).toHaveLength(1);
    expect(rows(target)).toHaveLength(2);
    broken = true;
    type('x');
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    flushSync();
    expect(rows(target)).toHaveLength(0);
    // A search without hits says so, rather than an empty page.
    expect(text(target.querySelector('.no-results'))).toBe('No recordings match your search.');
  });

  it('expands a row with its whole transcript, and opens the menu of a fresh recording by itself', async () => {
    const { target } = await render();
    await click(rows(target)[0].querySelector('.title'));
    expect(text(rows(target)[0].querySelector('.body'))).toContain('whole text of Team');
    expect(rows(target)[0].querySelector('.menu')).not.toBeNull();
    await click(rows(target)[1].querySelector('.title'));
    expect(rows(target)[1].querySelector('.menu')).toBeNull();
  });

  it('says a piece whose text is still coming is still being transcribed, in the page language whatever the file has', async () => {
    const owed = {
      nl: '[dit segment wordt nog getranscribeerd]',
      en: '[this segment is still being transcribed]',
      de: '[dieses Segment wird noch transkribiert]',
      fr: '[ce segment est encore en cours de transcription]',
      es: '[este segmento todavía se está transcribiendo]',
    };
    // Each file language on a page of another language, each page language once.
    const languages = Object.keys(owed);
    for (const [i, fileLanguage] of languages.entries()) {
      const pageLanguage = languages[(i + 1) % languages.length];
      setLocale(pageLanguage);
      const { target } = await render(
        {},
        { get_session_detail: { text: `**[00:30]** Hallo.\n\n**[01:00]** ${owed[fileLanguage]}\n`, chunks: [] } },
      );
      await click(rows(target)[0].querySelector('.title'));
      const body = text(rows(target)[0].querySelector('.body'));
      expect(body, `${fileLanguage} file, ${pageLanguage} page`).toContain(owed[pageLanguage]);
      expect(body).not.toContain(owed[fileLanguage]);
      unmountAll();
    }
  });

  // A session file gone from the disk, or a session deleted before the list was read again.
  describe('a detail that cannot load is asked for once per reason, never by itself', () => {
    const GONE = SESSIONS[1].id;
    // Past 20 calls it answers, so that a view asking without end stops and the count shows it.
    let calls = 0;
    const failing = {
      get_session_detail: ({ id }) =>
        id === GONE && ++calls <= 20 ? new Error('Session not found') : BASE.get_session_detail({ id }),
    };
    beforeEach(() => (calls = 0));
    const asked = (bridge) => bridge.calls('get_session_detail').filter((a) => a.id === GONE).length;
    const idle = async () => {
      for (let i = 0; i < 5; i += 1) {
        await vi.advanceTimersByTimeAsync(50);
        flushSync();
      }
    };

    it('a new list asks again, then an expand, which shows the failure', async () => {
      const { target, root, bridge } = await render({}, failing);
      await idle();
      expect(asked(bridge)).toBe(1);
      root.load([...SESSIONS]);
      await idle();
      expect(asked(bridge)).toBe(2);
      await click(rows(target)[0].querySelector('.title'));
      await idle();
      expect(asked(bridge)).toBe(3);
      expect(text(rows(target)[0].querySelector('.body'))).toContain('Error loading session');
      root.load([...SESSIONS]);
      await idle();
      expect(asked(bridge)).toBe(3);
      await click(rows(target)[0].querySelector('.title'));
      await click(rows(target)[0].querySelector('.title'));
      await idle();
      expect(asked(bridge)).toBe(4);
    });

    it('says so in the chosen language, and a copy of the row takes its own text, not the failure', async () => {
      setLocale('de');
      const { target, clipboard } = await render({}, failing);
      await idle();
      await click(rows(target)[0].querySelector('.title'));
      await idle();
      expect(text(rows(target)[0].querySelector('.body .content'))).toBe('Fehler beim Laden der Aufnahme');
      await click(rows(target)[0].querySelector('.copy'));
      await idle();
      expect(clipboard.writeText).toHaveBeenCalledWith('Hallo team.');
    });

    it('a delete before the list is read again asks nothing more', async () => {
      const { target, bridge } = await render({}, { ...failing, delete_session: null });
      await idle();
      expect(asked(bridge)).toBe(1);
      await click(rows(target)[0].querySelector('.actions'));
      await click([...target.querySelectorAll('.menu button')].find((b) => text(b) === 'Delete'));
      await click(document.querySelector('[data-popup="delete"] .primary'));
      await idle();
      expect(bridge.calls('delete_session')).toEqual([{ id: GONE }]);
      expect(asked(bridge)).toBe(1);
    });
  });

  it('words a loading detail and a streaming upgrade in the chosen language', async () => {
    setLocale('nl');
    let answer;
    const upgrade = { id: 'upg-1', session_id: SESSIONS[1].id, status: 'processing', transcript: 'Hallo' };
    const { target } = await render(
      {},
      { get_session_detail: () => new Promise((resolve) => (answer = resolve)), list_upgrades: [upgrade] },
    );
    await click(rows(target)[1].querySelector('.title'));
    expect(text(rows(target)[1].querySelector('.body .content'))).toBe('Laden...');
    await click(rows(target)[0].querySelector('.title'));
    expect(text(rows(target)[0].querySelector('.body .waiting'))).toBe('wordt ontvangen…');
    answer({ text: 'klaar', chunks: [] });
  });

  it("marks a finished session saved for three seconds, opens a recording's menu, and follows the root only while mounted", async () => {
    const { target, root, unmount } = await render();
    root.saved(SESSIONS[0].id, false);
    flushSync();
    expect(rows(target)[1].classList.contains('saved')).toBe(true);
    expect(rows(target)[1].querySelector('.menu')).toBeNull();
    root.saved(SESSIONS[1].id, true);
    flushSync();
    expect(rows(target)[0].classList.contains('saved')).toBe(true);
    expect(rows(target)[1].classList.contains('saved')).toBe(false);
    expect(rows(target)[0].querySelector('.menu')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(3_000);
    flushSync();
    expect(rows(target)[0].classList.contains('saved')).toBe(false);
    expect(root.followers.size).toBe(1);
    unmount();
    expect(root.followers.size).toBe(0);
  });
});

describe('rows that stay are the same rows', () => {
  const day = (d, t, title, text) => ({
    id: `${d}_${t}_${title}`,
    title,
    started_at: `${d}T${t.replaceAll('-', ':')}`,
    duration_seconds: 60,
    audio_file: '',
    source: 'upload',
    text,
  });
  const LIBRARY = [
    day('2025-03-14', '16-00-00', 'Retro', 'sprint terug'),
    day('2025-03-14', '09-30-00', 'Weekstart', 'planning week'),
    day('2025-03-13', '15-00-00', 'Klant', 'offerte klant'),
    day('2025-03-13', '10-00-00', 'Budget', 'budget planning'),
    day('2025-03-12', '11-00-00', 'Intake', 'nieuwe klant'),
  ];
  const byId = (target) => new Map(rows(target).map((r) => [r.dataset.sessionId, r]));
  const headings = (target) => new Map([...target.querySelectorAll('.day')].map((h) => [text(h), h]));

  const search =
    (query, count) =>
    async ({ target }) => {
      const input = target.querySelector('.search input');
      input.value = query;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
      flushSync();
      expect(rows(target).length, `rows for "${query}"`).toBe(count);
    };
  const dates =
    (from, to) =>
    async ({ target }) => {
      if (!target.querySelector('.date-panel')) await click(target.querySelector('.date-filter'));
      for (const [input, value] of [
        [target.querySelectorAll('.date-panel input')[0], from],
        [target.querySelectorAll('.date-panel input')[1], to],
      ]) {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      flushSync();
    };
  const reload =
    (change) =>
    async ({ props }) => {
      props.sessions = props.sessions.map((s) => change(s) ?? s);
      flushSync();
    };

  // Each case: what the user does, one step after the other; after each step every row and
  // heading that was there before and still is must be the very element it was.
  it.each([
    { name: 'a search and its clearing', steps: [search('planning', 2), search('', 5)] },
    {
      name: 'a search narrowed, widened, then cleared',
      steps: [search('klant', 2), search('te klant', 1), search('klant', 2), search('', 5)],
    },
    { name: 'a search that empties a day, then blanks', steps: [search('sprint', 1), search('   ', 5)] },
    { name: 'a date bound and its clearing', steps: [dates('2025-03-13', ''), dates('', '2025-03-13'), dates('', '')] },
    {
      name: 'a search within a date bound',
      steps: [dates('2025-03-13', '2025-03-14'), search('planning', 2), dates('', ''), search('', 5)],
    },
    {
      name: 'a reload with one changed record',
      steps: [reload((s) => (s.title === 'Klant' ? { ...s, title: 'Klant B' } : undefined))],
    },
  ])('$name', async ({ steps }) => {
    const { target, props } = await render({ sessions: LIBRARY });
    for (const [i, step] of steps.entries()) {
      const rowsBefore = byId(target);
      const headingsBefore = headings(target);
      await step({ target, props });
      const kept = [...byId(target)].filter(([id]) => rowsBefore.has(id));
      expect(kept.length, `rows kept by step ${i}`).toBeGreaterThan(0);
      for (const [id, element] of kept) expect(element, `row ${id} after step ${i}`).toBe(rowsBefore.get(id));
      for (const [label, element] of headings(target))
        if (headingsBefore.has(label))
          expect(element, `heading ${label} after step ${i}`).toBe(headingsBefore.get(label));
    }
  });
});

describe('live recording and dictation cards', () => {
  // A layout of the test's own: the view shows 600 px of a list `list` px long under a head of
  // 40 px (the tools), or of 190 px with the live card, and the room the view adds at its end.
  // Only the head's observers are told of a change.
  function stubLayout() {
    /** @type {Set<{ callback: Function, targets: Set<Element> }>} */
    const observers = new Set();
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback) {
          this.callback = callback;
          this.targets = new Set();
          observers.add(this);
        }
        observe(element) {
          this.targets.add(element);
        }
        unobserve(element) {
          this.targets.delete(element);
        }
        disconnect() {
          observers.delete(this);
        }
      },
    );
    const headHeight = (el) => (el?.querySelector('.live-card') ? 190 : 40);
    let list = 0;
    /** @type {Element | undefined} */
    let view;
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('head') ? headHeight(this) : 0;
      // The room comes after the head and the list.
      const top = this.classList.contains('slack')
        ? headHeight(view?.querySelector('.head')) + list - view.scrollTop
        : 0;
      return /** @type {DOMRect} */ ({ top, bottom: top + height, left: 0, right: 0, width: 0, height, x: 0, y: top });
    });
    return (target, length) => {
      list = length;
      view = target.querySelector('.sessions-view');
      const head = () => view.querySelector('.head');
      const room = () => parseFloat(view.querySelector('.slack')?.style.height || '0');
      Object.defineProperty(view, 'clientHeight', { get: () => 600 });
      Object.defineProperty(view, 'scrollHeight', { get: () => Math.max(600, headHeight(head()) + list + room()) });
      let top = 0;
      Object.defineProperty(view, 'scrollTop', {
        get: () => top,
        set: (v) => {
          top = Math.max(0, Math.min(v, view.scrollHeight - 600));
        },
      });
      return { view, room, resized: () => observers.forEach((o) => o.targets.has(head()) && o.callback([], o)) };
    };
  }

  it("takes the live card's room from the top of the view, not from the row under the pointer", async () => {
    // A row at a point of the view is drawn at its place in the list + the head - scrollTop: the
    // card's 150 px go into scrollTop, and where the list is too short to scroll that far, the
    // view makes room at its end. After the stop both are as they were.
    const cases = [
      { what: 'a long list, scrolled', list: 4000, scrolled: 900, room: 0 },
      { what: 'a long list at its top', list: 4000, scrolled: 0, room: 0 },
      { what: 'a list shorter than the view', list: 300, scrolled: 0, room: 260 },
    ];
    const attach = stubLayout();
    for (const c of cases) {
      const { target, recording } = await render();
      const { view, room, resized } = attach(target, c.list);
      view.scrollTop = c.scrolled;
      recording.isRecording = true;
      flushSync();
      resized();
      expect(view.scrollTop, c.what).toBe(c.scrolled + 150);
      expect(room(), c.what).toBe(c.room);
      recording.isRecording = false;
      flushSync();
      resized();
      expect(view.scrollTop, `${c.what}, after the stop`).toBe(c.scrolled);
      expect(room(), `${c.what}, after the stop`).toBe(0);
      unmountAll();
    }
  });

  it('shows the elapsed time, the pieces as they arrive, pause and resume, and the finalising card', async () => {
    const { target, recording, bridge } = await render(
      {},
      { pause_recording: null, resume_recording: new Error('no') },
      { isRecording: true, recordingTime: 3_725, activeSession: null },
    );
    const card = () => target.querySelector('.live-card');
    expect(text(card().querySelector('.elapsed'))).toBe('62:05');
    recording.activeSession = { text: 'Eerste stuk', chunks: [{ relative_time: '00:00', text: 'Eerste stuk' }] };
    flushSync();
    expect(text(card().querySelector('.live-text'))).toBe('Eerste stuk');
    recording.activeSession = {
      text: '',
      chunks: [...recording.activeSession.chunks, { relative_time: '00:30', text: 'tweede stuk' }],
    };
    flushSync();
    expect(text(card().querySelector('.live-text'))).toBe('Eerste stuk tweede stuk');
    expect(text(card().querySelector('.range'))).toBe('00:00 – 00:30');
    await click(card().querySelector('.pause'));
    expect(bridge.calls('pause_recording')).toHaveLength(1);
    recording.isRecordingPaused = true;
    flushSync();
    expect(text(card().querySelector('.state'))).toBe('Recording (paused)');
    await click(card().querySelector('.pause'));
    expect(bridge.calls('resume_recording')).toHaveLength(1);
    recording.isRecording = false;
    recording.activeSession = null;
    recording.isFinalizingRecording = true;
    flushSync();
    expect(card()).toBeNull();
    expect(text(target.querySelector('.finalizing-card'))).toBe('Waiting for transcription...');
  });

  it("chooses a checklist while recording, shows the core's ticks, and lets it go in the core when the recording stops", async () => {
    const checklist = {
      id: 'c1',
      name: 'Intake',
      items: [
        { id: 'a', text: 'Naam' },
        { id: 'b', text: 'Doel' },
      ],
    };
    const bridge = fakeCore({ ...BASE, get_checklists: [checklist], set_active_checklist: null });
    const { target, recording } = await render(
      { bridge },
      {},
      { isRecording: true, activeSession: { text: 'x', chunks: [{ relative_time: '00:00', text: 'x' }] } },
    );
    await click(target.querySelector('.checklist-picker .pick'));
    await click([...target.querySelectorAll('.dropdown button')].find((b) => b.textContent.includes('Intake')));
    expect(bridge.calls('set_active_checklist')).toEqual([{ name: 'Intake', items: ['Naam', 'Doel'] }]);
    recording.checklist.progressed([true, false]);
    flushSync();
    expect(text(target.querySelector('.live-checklist'))).toContain('Intake 1/2');
    // The core keeps the stopped recording's checklist for its session by itself.
    recording.isRecording = false;
    flushSync();
    expect(bridge.calls('set_active_checklist')).toEqual([
      { name: 'Intake', items: ['Naam', 'Doel'] },
      { name: '', items: [] },
    ]);
    expect(target.querySelector('.live-checklist')).toBeNull();
    recording.isFinalizingRecording = true;
    flushSync();
    recording.isFinalizingRecording = false;
    flushSync();
    expect(bridge.calls('set_active_checklist')).toHaveLength(2);
  });

  // The failures before the transcription: the page words them, the system's reason stays as sent.
  const EARLY = [
    {
      error: { code: 'settings', message: 'settings: missing field `language`', reason: 'missing field `language`' },
      texts: {
        en: 'Could not read the settings: missing field `language`',
        nl: 'Kon de instellingen niet lezen: missing field `language`',
      },
    },
    {
      error: { code: 'no_api_key', message: 'No API key!' },
      texts: { en: 'No API key set', de: 'Kein API-Schlüssel festgelegt' },
      hints: { en: 'Open Settings → API Keys', de: 'Öffne Einstellungen → API-Schlüssel' },
    },
    {
      error: { code: 'microphone', message: 'audio start: no such source: usb-mic', reason: 'no such source: usb-mic' },
      texts: {
        en: 'Could not start the microphone: no such source: usb-mic',
        fr: 'Impossible de démarrer le microphone : no such source: usb-mic',
      },
    },
    {
      error: { code: 'encoder', message: 'MP3 encoder: out of memory', reason: 'out of memory' },
      texts: { en: 'Could not encode the audio: out of memory', es: 'No se pudo codificar el audio: out of memory' },
    },
    {
      error: { code: 'encoder', message: 'MP3 finalize: disk full', reason: 'disk full' },
      texts: { de: 'Audio konnte nicht kodiert werden: disk full', nl: 'Kon de audio niet coderen: disk full' },
    },
    {
      error: { code: 'microphone', message: 'device busy', reason: 'device busy' },
      texts: { en: 'Could not start the microphone: device busy', es: 'No se pudo iniciar el micrófono: device busy' },
    },
    {
      error: { code: 'settings', message: '' },
      texts: { en: 'Could not read the settings: no details', fr: 'Impossible de lire les réglages : aucun détail' },
    },
    { error: { code: 'weird', message: 'Something odd' }, texts: { en: 'Something odd', de: 'Something odd' } },
    { error: { code: 'weird', message: '' }, texts: { en: 'Transcription failed', nl: 'Transcriptie mislukt' } },
  ];

  it('words each failure before the transcription in the chosen language, and an unknown one as sent', async () => {
    const { target, recording } = await render({ hotkeyPtt: 'Ctrl+Shift+Space' });
    const card = () => target.querySelector('.ptt-card');
    for (const { error, texts, hints } of EARLY) {
      recording.pttError = { ...error, at: 0 };
      for (const [lang, expected] of Object.entries(texts)) {
        setLocale(lang);
        flushSync();
        const what = `${error.code} "${error.message}" in ${lang}`;
        expect(text(card().querySelector('.text')), what).toBe(expected);
        expect(text(card().querySelector('.hint')), what).toBe(hints?.[lang]);
        expect(card().querySelector('.hint kbd'), what).toBeNull();
      }
    }
  });

  it('names a dictation failure by its code, with the hint only where trying again helps', async () => {
    const { target, recording } = await render(
      { hotkeyPtt: 'Ctrl+Shift+Space' },
      {},
      { pttError: { code: 'http_other', message: '' } },
    );
    const card = () => target.querySelector('.ptt-card');
    expect(text(card())).toContain('Server error — try again');
    expect(card().querySelector('.hint')).toBeNull();
    recording.pttError = { code: 'other', message: '', at: 0 };
    flushSync();
    expect(text(card().querySelector('.hint'))).toMatch(/^Try again with/);
    expect([...card().querySelectorAll('.hint kbd')].map((k) => k.textContent)).toEqual(['Ctrl', 'Shift', 'Space']);
    recording.pttError = { code: 'weird', message: 'Something odd', at: 0 };
    flushSync();
    expect(text(card().querySelector('.text'))).toBe('Something odd');
  });

  it('copies the last dictation and tells the coach marks', async () => {
    const copies = [];
    const { target, clipboard } = await render(
      { onDictationCopied: () => copies.push(1) },
      {},
      { lastPttResult: 'Hallo wereld' },
    );
    await click(target.querySelector('.ptt-card .ptt-copy'));
    expect(clipboard.writeText).toHaveBeenCalledWith('Hallo wereld');
    expect(copies).toHaveLength(1);
    expect(target.querySelector('.ptt-copy').dataset.copied).toBe('true');
    await vi.advanceTimersByTimeAsync(1_500);
    flushSync();
    expect(target.querySelector('.ptt-copy').dataset.copied).toBe('false');
  });
});

describe('dialogs and jobs', () => {
  const openMenu = async (target, i = 0) => click(rows(target)[i].querySelector('.actions'));
  const menuItem = (target, label) => [...target.querySelectorAll('.menu button')].find((b) => text(b) === label);

  it('renames through the title dialog; an empty or unchanged title calls nothing; a failure is shown', async () => {
    let failure = null;
    const onSessionsChanged = vi.fn();
    let core;
    // The core renames the session's files: its id follows the title.
    const renameSession = ({ id, newTitle }) => {
      if (failure) return failure;
      const renamed = id.replace(/_[^_]*$/, `_${newTitle}`);
      core.set(core.get().map((s) => (s.id === id ? { ...s, id: renamed, title: newTitle } : s)));
      return { id: renamed };
    };
    const shown = await render({ onSessionsChanged }, { rename_session: renameSession });
    const { target, bridge } = shown;
    core = shown.core;
    const rename = async (title) => {
      await openMenu(target);
      await click(menuItem(target, 'Edit title'));
      const input = document.querySelector('[data-dialog="title"] input');
      expect(document.activeElement).toBe(input);
      input.value = title;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
    };
    await rename('  Team  ');
    await rename('   ');
    expect(bridge.calls('rename_session')).toEqual([]);
    await rename(' Weekstart ');
    expect(bridge.calls('rename_session')).toEqual([{ id: SESSIONS[1].id, newTitle: 'Weekstart' }]);
    // The one row is read again, not the list.
    const renamed = `${TODAY}_14-05-00_Weekstart`;
    expect(bridge.calls('get_session_row')).toEqual([{ id: renamed }]);
    expect(rows(target).map((r) => [r.dataset.sessionId, text(r.querySelector('.title'))])).toEqual([
      [renamed, 'Weekstart'],
      [SESSIONS[0].id, 'Oud'],
    ]);
    expect(bridge.calls('get_session_shape')).toHaveLength(1);
    expect(onSessionsChanged).not.toHaveBeenCalled();
    failure = new Error('A session named x already exists');
    await rename('x');
    expect(bridge.calls('get_session_row')).toHaveLength(1);
    expect(toasts.at(-1)).toEqual({
      message: 'Error: A session named x already exists',
      type: 'error',
      duration: 5_000,
    });
  });

  it('a renamed session keeps its summary and upgrade on its row', async () => {
    const renamedId = `${TODAY}_14-05-00_Weekstart`;
    const summary = {
      id: 'sum-1',
      session_id: SESSIONS[1].id,
      status: 'complete',
      overview: 'Het overzicht.',
      decisions: [],
      action_items: [],
    };
    const upgrade = { id: 'upg-1', session_id: SESSIONS[1].id, status: 'queued', transcript: '' };
    const { target, props } = await render(
      {},
      { rename_session: () => ({ id: renamedId }), list_summaries: [summary], list_upgrades: [upgrade] },
    );
    await openMenu(target);
    await click(menuItem(target, 'Edit title'));
    const input = document.querySelector('[data-dialog="title"] input');
    input.value = 'Weekstart';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await vi.advanceTimersByTimeAsync(0);
    props.sessions = [
      SESSIONS[0],
      { ...SESSIONS[1], id: renamedId, title: 'Weekstart', audio_file: `${renamedId}.mp3` },
    ];
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    const row = rows(target)[0];
    expect(text(row.querySelector('.title'))).toContain('Weekstart');
    expect(row.querySelector('.upgrade-slot .busy')).not.toBeNull();
    await click(row.querySelector('.summary-toggle'));
    expect(text(rows(target)[0].querySelector('.summary'))).toContain('Het overzicht.');
  });

  // The row's job labels as the user reads them, for each state of its summary and upgrade.
  it.each([
    { name: 'no jobs yet', summary: null, upgrade: null, menu: ['Upgrade transcription', 'Summarise'], toggle: null },
    {
      name: 'both failed',
      summary: 'failed',
      upgrade: 'failed',
      menu: ['Retry transcript', 'Retry summary'],
      toggle: null,
    },
    {
      name: 'summary ready',
      summary: 'complete',
      upgrade: null,
      menu: ['Upgrade transcription', 'Regenerate summary', 'Email summary'],
      toggle: 'Read summary',
    },
  ])('labels the jobs of a row: $name', async ({ summary, upgrade, menu, toggle }) => {
    const job = (id, status) =>
      status
        ? [
            {
              id,
              session_id: SESSIONS[1].id,
              status,
              overview: 'O',
              decisions: [],
              action_items: [],
              transcript: '',
              error_message: 'x',
            },
          ]
        : [];
    const { target } = await render(
      {},
      { list_summaries: job('sum-1', summary), list_upgrades: job('upg-1', upgrade) },
    );
    await openMenu(target);
    const labels = [...target.querySelectorAll('.menu button')].map(text);
    expect(labels.filter((l) => /transcri|summar/i.test(l))).toEqual(menu);
    await openMenu(target);
    const slot = rows(target)[0].querySelector('.summary-toggle');
    expect(text(slot)).toBe(toggle ?? undefined);
    if (!toggle) return;
    await click(slot);
    expect(text(rows(target)[0].querySelector('.summary-toggle'))).toBe('Read transcript');
  });

  // A job that cannot run here says so in the user's words, naming the settings as the settings
  // view labels them, on the collapsed row too.
  it.each([
    [
      'en',
      'vertex_project_missing',
      ['“Google Cloud Project ID” under Settings → API Keys', 'gcloud auth application-default login'],
    ],
    [
      'fr',
      'vertex_project_missing',
      ['« ID de projet Google Cloud » dans Réglages → Clés API', 'gcloud auth application-default login'],
    ],
    ['en', 'auth', ['gcloud auth application-default login']],
    ['de', 'chat_key_missing', ['Einstellungen → API-Schlüssel']],
  ])('words a job that cannot run here (%s, %s)', async (code, error_code, parts) => {
    setLocale(code);
    const upgrade = {
      id: 'upg-1',
      session_id: SESSIONS[1].id,
      status: 'failed',
      error_code,
      error_message: 'Build Vertex config: BYOK Vertex mode requires …',
      transcript: '',
    };
    const { target } = await render({}, { list_upgrades: [upgrade] });
    const slot = rows(target)[0].querySelector('.upgrade-slot .failed');
    expect(text(slot)).not.toBe('✕');
    for (const part of parts) expect(slot.getAttribute('title')).toContain(part);
    await click(rows(target)[0].querySelector('.title'));
    for (const part of parts) expect(text(rows(target)[0].querySelector('.banner'))).toContain(part);
  });

  it('the summary dialog says which vendor and model will summarise, or why none can', async () => {
    let backend = { vendor: 'groq', model: 'llama-3.3-70b-versatile' };
    const { target } = await render({}, { get_summary_backend: () => backend });
    await openMenu(target);
    await click(menuItem(target, 'Summarise'));
    expect(text(document.querySelector('[data-dialog="summary"] [data-note]'))).toBe(
      'Summarised by Groq · llama-3.3-70b-versatile',
    );
    await click(document.querySelector('[data-dialog="summary"] .cancel'));
    backend = {
      error_code: 'vertex_project_missing',
      error_message: 'BYOK Vertex mode requires your own Google Cloud project.',
    };
    await openMenu(target);
    await click(menuItem(target, 'Summarise'));
    expect(text(document.querySelector('[data-dialog="summary"] [data-note]'))).toContain(
      'gcloud auth application-default login',
    );
  });

  it('deletes only after the confirmation', async () => {
    const onSessionsChanged = vi.fn();
    const { target, bridge } = await render({ onSessionsChanged }, { delete_session: null });
    await openMenu(target);
    await click(menuItem(target, 'Delete'));
    expect(bridge.calls('delete_session')).toEqual([]);
    expect(text(document.querySelector('[data-popup="delete"] p'))).toContain('“Team”');
    await click(document.querySelector('[data-popup="delete"] .secondary'));
    expect(bridge.calls('delete_session')).toEqual([]);
    await openMenu(target);
    await click(menuItem(target, 'Delete'));
    await click(document.querySelector('[data-popup="delete"] .primary'));
    expect(bridge.calls('delete_session')).toEqual([{ id: SESSIONS[1].id }]);
    expect(onSessionsChanged).toHaveBeenCalledTimes(1);
  });

  it('offers no upgrade, rename or delete for the session a recording still records or saves, and all once it is saved', async () => {
    const { target, props } = await render({ sessions: [SESSIONS[0], { ...SESSIONS[1], live: true }] });
    await openMenu(target);
    // Its audio is still being written: an upgrade would send a cut-off file.
    expect(menuItem(target, 'Upgrade transcription')).toBeUndefined();
    expect(menuItem(target, 'Edit title')).toBeUndefined();
    expect(menuItem(target, 'Delete')).toBeUndefined();
    expect(menuItem(target, 'Copy text')).toBeDefined();
    await openMenu(target, 1);
    expect(menuItem(target, 'Edit title')).toBeDefined();
    expect(menuItem(target, 'Delete')).toBeDefined();
    props.sessions = [SESSIONS[0], SESSIONS[1]];
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    await openMenu(target);
    expect(menuItem(target, 'Upgrade transcription')).toBeDefined();
    expect(menuItem(target, 'Edit title')).toBeDefined();
    expect(menuItem(target, 'Delete')).toBeDefined();
  });

  it('starts a summary and follows it to its end; a refused start is shown and leaves no record', async () => {
    let answer = new Error('No Vertex project configured');
    const { target, bridge } = await render({}, { start_session_summary: () => answer });
    const summarise = async (context) => {
      await openMenu(target);
      await click(menuItem(target, 'Summarise'));
      const area = document.querySelector('[data-dialog="summary"] textarea');
      area.value = context;
      area.dispatchEvent(new Event('input', { bubbles: true }));
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
    };
    await summarise('  ');
    expect(toasts.at(-1).message).toBe('Error: No Vertex project configured');
    expect(rows(target)[0].querySelector('.summary-slot .busy')).toBeNull();
    answer = 'j1';
    await summarise(' Alleen actiepunten ');
    expect(bridge.calls('start_session_summary').at(-1)).toEqual({
      sessionId: SESSIONS[1].id,
      sessionTitle: 'Team',
      durationSeconds: 725,
      vendor: null,
      model: null,
      extraContext: 'Alleen actiepunten',
    });
    expect(text(rows(target)[0].querySelector('.summary-slot'))).toBe('Working…');
    const record = {
      id: 'j1',
      session_id: SESSIONS[1].id,
      status: 'complete',
      overview: 'Kort overleg.',
      decisions: ['Door'],
      action_items: ['Bellen'],
    };
    bridge.emit('summary-updated', record);
    flushSync();
    await click(rows(target)[0].querySelector('.summary-toggle'));
    const body = text(rows(target)[0].querySelector('.summary'));
    expect(body).toContain('Kort overleg.');
    expect(body).toContain('Bellen');
  });

  it('a failed summary shows one toast for two failed events; a completed one is e-mailed once when the setting is on', async () => {
    const { bridge } = await render(
      {},
      { get_settings: { email_summary_enabled: true, email_summary_address: ' a@b.nl ' }, send_summary_email: null },
    );
    const failed = { id: 'j1', session_id: SESSIONS[1].id, status: 'failed', error_message: 'quota' };
    bridge.emit('summary-updated', failed);
    bridge.emit('summary-updated', failed);
    expect(toasts.filter((t) => t.message.startsWith('Summary failed: quota'))).toHaveLength(1);
    const done = {
      id: 'j2',
      session_id: SESSIONS[1].id,
      status: 'complete',
      overview: 'O',
      decisions: [],
      action_items: ['A'],
    };
    bridge.emit('summary-updated', done);
    await vi.advanceTimersByTimeAsync(0);
    bridge.emit('summary-updated', { ...done, status: 'processing' });
    bridge.emit('summary-updated', done);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.calls('send_summary_email')).toEqual([
      {
        recipient: 'a@b.nl',
        sessionTitle: 'Team',
        sessionDate: SESSIONS[1].started_at,
        summaryMd: '## Overview\n\nO\n\n## Action items\n- A',
      },
    ]);
    expect(toasts.at(-1)).toEqual({ message: 'Summary emailed to a@b.nl', type: 'success', duration: 4_000 });
  });

  // The job's events and the reply to its start travel apart: on a busy machine the job can end
  // before the reply arrives, and the row must keep the finished record, not go back to busy.
  it.each([
    {
      job: 'summary',
      item: 'Summarise',
      start: 'start_session_summary',
      event: 'summary-updated',
      done: '.summary-slot .summary-toggle',
    },
    {
      job: 'upgrade',
      item: 'Upgrade transcription',
      start: 'start_session_upgrade',
      event: 'upgrade-updated',
      done: '.upgrade-slot:empty',
    },
  ])('a $job that ends before the reply to its start stays finished', async ({ job, item, start, event, done }) => {
    let reply;
    const { target, bridge } = await render({}, { [start]: () => new Promise((resolve) => (reply = resolve)) });
    await openMenu(target);
    await click(menuItem(target, item));
    await click(document.querySelector(`[data-dialog="${job}"] .submit`));
    const record = { id: 'j7', session_id: SESSIONS[1].id, overview: 'O', decisions: [], action_items: [] };
    bridge.emit(event, { ...record, status: 'processing' });
    bridge.emit(event, { ...record, status: 'complete' });
    await vi.advanceTimersByTimeAsync(0);
    reply('j7');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(rows(target)[0].querySelector('.busy')).toBeNull();
    expect(rows(target)[0].querySelector(done)).not.toBeNull();
  });
});
