import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import CoachController from './CoachController.svelte';
import { CoachState, placeBubble } from '../../lib/coach.svelte.js';
import { memoryStorage, settle } from '../settings/fake_core.js';
import { setLocale } from '../../lib/i18n/i18n.svelte.js';
import { fakeCore as pageCore, mountView, unmountAll } from '../../testing/page_helpers.js';

// A core whose first-steps progress the test sets, and whose activation-updated the test emits.
function fakeCore(progress = {}) {
  const core = pageCore({
    get_activation_status: () => (core.progress instanceof Error ? core.progress : { ...core.progress }),
  });
  const emit = core.emit;
  return Object.assign(core, {
    progress: {
      tried_inline_dictation: false,
      tried_recording: false,
      tried_upload: false,
      tried_summary: false,
      dismissed: false,
      ...progress,
    },
    async emit(payload) {
      emit('activation-updated', payload);
      await settle();
      flushSync();
    },
  });
}

// Lets the time pass, then the two frames a bubble takes to place itself.
async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
  await vi.advanceTimersByTimeAsync(40);
  flushSync();
}

const RECORDED = { id: 'a', source: 'recording', audio_file: 'a.mp3' };
const UPLOADED = { id: 'b', source: 'upload', audio_file: 'b.mp3' };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  setLocale('en');
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('placing a bubble', () => {
  const view = { width: 800, height: 600 };
  const bubble = { width: 280, height: 80 };
  const at = (left, top, width = 100, height = 20) => ({
    left,
    top,
    width,
    height,
    right: left + width,
    bottom: top + height,
  });
  it.each([
    ['right of its anchor, centred on it', at(10, 100), 'right', { placement: 'right', left: 122, top: 70 }],
    ['below it when the right side has no room', at(500, 100), 'right', { placement: 'bottom', left: 410, top: 132 }],
    ['above it', at(300, 300), 'top', { placement: 'top', left: 210, top: 208 }],
    ['never closer than 8 px to the left edge', at(0, 300), 'top', { placement: 'top', left: 8, top: 208 }],
    ['never past the bottom margin', at(10, 590), 'right', { placement: 'right', left: 122, top: 512 }],
    ['never above the top margin', at(300, 20), 'top', { placement: 'top', left: 210, top: 8 }],
  ])('%s', (_, anchor, requested, expected) => {
    expect(placeBubble(anchor, bubble, requested, view)).toEqual(expected);
  });
});

describe('coach marks on the home view', () => {
  let controller = null;

  // The anchors the tips point at, laid out as in the page.
  function page({ sessions = [], dictation = false } = {}) {
    document.body.innerHTML = `
      <div data-coachmark="direct-type"></div><div data-coachmark="recording"></div>
      <button data-coachmark="upload"></button>
      ${dictation ? '<div class="ptt-card"><button class="ptt-copy"></button></div>' : ''}
      ${sessions.length ? '<div class="session-item"></div>' : ''}`;
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue(
      /** @type {DOMRect} */ ({ left: 10, top: 100, right: 110, bottom: 120, width: 100, height: 20 }),
    );
  }

  async function render(core, props = {}) {
    controller = mountView(CoachController, {
      bridge: core,
      hotkeyPtt: 'Cmd+Option',
      hotkeyRecord: 'Ctrl+Shift+R',
      sessions: [],
      ...props,
    });
    await settle();
    await advance(40);
  }

  const shown = () =>
    [...document.querySelectorAll('[data-coach-step]')]
      .filter((e) => e.dataset.visible === 'true')
      .map((e) => e.dataset.coachStep);
  const bubble = (step) => document.querySelector(`[data-coach-step="${step}"]`);

  afterEach(unmountAll);

  it('walks the steps once, each after the cool-down of the last one used, and not again', async () => {
    page({ sessions: [RECORDED], dictation: true });
    const core = fakeCore();
    await render(core, { sessions: [{ ...RECORDED, audio_file: null }] });
    expect(shown()).toEqual(['tried_inline_dictation']);
    expect(bubble('tried_inline_dictation').getAttribute('aria-label')).toBe('Try Voice Typing');
    expect(bubble('tried_inline_dictation').textContent).toContain('Hold Super+Alt, speak, release.');

    // A dictation while the first tip shows: the tip goes, the after-action bubble shows for 6 s.
    await core.emit('inline_dictation');
    await advance(40);
    expect(shown()).toEqual(['after-action']);
    expect(bubble('after-action').textContent).toContain('That text appeared at your cursor.');
    expect(bubble('after-action').querySelector('.skip')).toBeNull();
    await advance(6_000);
    expect(shown()).toEqual([]);

    // Without the core's progress the copy tip never comes: the next one is the recording.
    // The page's clock ticks once a second, so the minute ends at the next tick after it.
    await advance(55_000);
    expect(shown()).toEqual(['tried_recording']);
    expect(bubble('tried_recording').textContent).toContain('Press Ctrl+Shift+R to start recording');

    for (const [feature, next] of [
      ['recording', 'tried_upload'],
      ['upload', 'tried_summary'],
      ['summary', null],
    ]) {
      await core.emit(feature);
      await advance(40);
      expect(shown()).toEqual([]);
      await advance(61_000);
      expect(shown()).toEqual(next ? [next] : []);
    }
    expect(
      ['inline_dictation', 'recording', 'upload', 'summary'].map((f) => localStorage.getItem(`coach:done:${f}`)),
    ).toEqual(['1', '1', '1', '1']);

    controller.unmount();
    await render(fakeCore());
    expect(shown()).toEqual([]);
  });

  it('shows the copy tip a minute after a dictation made during the first tip, until the user copies', async () => {
    page({ dictation: true });
    const core = fakeCore();
    // The page's own coach, as the root view hands it in.
    const coach = new CoachState({ invoke: core.invoke, listen: core.listen });
    const stop = await coach.start();
    await render(core, { coach });
    core.progress.tried_inline_dictation = true;
    await core.emit('inline_dictation');
    await advance(61_000);
    expect(shown()).toEqual(['coach_copy']);
    expect(bubble('coach_copy').classList.contains('top')).toBe(true);

    coach.copied();
    await advance(40);
    expect(localStorage.getItem('coach:copy:done')).toBe('1');
    expect(shown()).toEqual(['tried_recording']);
    stop();
  });

  // Where the bubbles go in the window: over the top of the main area, where the live card and
  // the newest rows are.
  describe('never covers the live card or a row being read', () => {
    const ANCHOR = { left: 10, top: 100, right: 110, bottom: 120, width: 100, height: 20 };
    const MAIN = { left: 200, top: 40, right: 700, bottom: 200, width: 500, height: 160 };
    const busy = (kind) => {
      const el = document.createElement(kind === 'live card' ? 'section' : 'li');
      el.setAttribute('data-coach-avoid', '');
      document.body.append(el);
      return el;
    };
    beforeEach(() => {
      page();
      vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function () {
        return /** @type {DOMRect} */ (this.hasAttribute('data-coach-avoid') ? MAIN : ANCHOR);
      });
    });

    it.each([['live card'], ['row being read']])('a %s there before the tip', async (kind) => {
      const el = busy(kind);
      await render(fakeCore());
      expect(shown()).toEqual([]);
      el.removeAttribute('data-coach-avoid');
      await advance(40);
      expect(shown()).toEqual(['tried_inline_dictation']);
    });

    it.each([['live card'], ['row being read']])('a %s that comes while the tip shows', async (kind) => {
      await render(fakeCore());
      expect(shown()).toEqual(['tried_inline_dictation']);
      const el = busy(kind);
      await advance(40);
      expect(shown()).toEqual([]);
      el.remove();
      await advance(40);
      expect(shown()).toEqual(['tried_inline_dictation']);
    });
  });

  describe('Escape', () => {
    const escape = (target = document.body) => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event;
    };

    it('dismisses the tip shown, as its skip button does, and then the after-action bubble', async () => {
      page({ dictation: true });
      const core = fakeCore();
      await render(core);
      expect(shown()).toEqual(['tried_inline_dictation']);
      expect(escape().defaultPrevented).toBe(true);
      await advance(40);
      expect(document.querySelector('[data-coach-step]')).toBeNull();
      await advance(61_000);
      expect(shown()).toEqual([]);

      controller.unmount();
      const again = fakeCore();
      await render(again);
      await again.emit('inline_dictation');
      await advance(40);
      expect(shown()).toEqual(['after-action']);
      escape();
      await advance(40);
      expect(document.querySelector('[data-coach-step]')).toBeNull();
    });

    it.each([
      [
        'an open dialog',
        () => document.body.insertAdjacentHTML('beforeend', '<div aria-modal="true"></div>'),
        () => document.body,
      ],
      [
        'an open menu',
        () => document.body.insertAdjacentHTML('beforeend', '<div role="menu"><button id="m"></button></div>'),
        () => document.getElementById('m'),
      ],
      [
        'a handler before it',
        () => document.body.addEventListener('keydown', (e) => e.preventDefault(), { once: true }),
        () => document.body,
      ],
    ])('leaves the key to %s', async (_, open, target) => {
      page();
      await render(fakeCore());
      open();
      escape(target());
      await advance(40);
      expect(shown()).toEqual(['tried_inline_dictation']);
    });
  });

  it('hides a bubble whose anchor is missing', async () => {
    page();
    localStorage.setItem('coach:done:inline_dictation', '1');
    await render(fakeCore(), { sessions: [RECORDED, UPLOADED] });
    // The summary tip points at the first session row, which this page lacks.
    expect(bubble('tried_summary').dataset.visible).toBe('false');
  });
});

describe('which tip is current', () => {
  function coach(core, { storage = memoryStorage(), sessions = [] } = {}) {
    const win = new EventTarget();
    const library = { sessions };
    const state = new CoachState({
      invoke: core.invoke,
      listen: core.listen,
      storage,
      win,
      sessions: () => library.sessions,
    });
    return { state, win, storage, library };
  }
  const key = (state) => state.current?.key ?? null;

  it('counts the library: a recorded session does the recording tip, an imported one the upload tip', async () => {
    const storage = memoryStorage({ 'coach:done:inline_dictation': '1' });
    const { state, library } = coach(fakeCore(), { storage, sessions: [{ ...RECORDED, audio_file: null }] });
    await state.start();
    expect(key(state)).toBe('tried_recording');
    library.sessions = [RECORDED];
    expect(key(state)).toBe('tried_upload');
    library.sessions = [RECORDED, UPLOADED];
    expect(key(state)).toBe('tried_summary');
  });

  it('shows nothing before the progress loads, while hidden, or once dismissed', async () => {
    const core = fakeCore();
    const { state, win } = coach(core);
    expect(key(state)).toBe(null);
    await state.start();
    expect(key(state)).toBe('tried_inline_dictation');
    state.setHidden(true);
    expect(key(state)).toBe(null);
    state.setHidden(false);
    expect(key(state)).toBe('tried_inline_dictation');
    core.progress.dismissed = true;
    win.dispatchEvent(new Event('focus'));
    await settle();
    expect(key(state)).toBe(null);
  });

  // With a real window manager the window loses and regains the focus all day (each dictation
  // goes to another application): that is no reason to show a tip the user put off again.
  it('after a skip, shows no tip for the rest of the run, whatever the focus does, until a replay', async () => {
    const core = fakeCore();
    const { state, win } = coach(core);
    await state.start();
    state.skip();
    for (const event of ['focus', 'blur', 'focus']) win.dispatchEvent(new Event(event));
    await settle();
    expect(key(state)).toBe(null);
    state.onHome = false;
    state.onHome = true;
    expect(key(state)).toBe(null);
    await core.emit('reset');
    expect(key(state)).toBe('tried_inline_dictation');
  });

  it('starts again at the first tip on a reset, without waiting for the cool-down', async () => {
    const storage = memoryStorage({ 'coach:copy:done': '1' });
    const core = fakeCore();
    const { state } = coach(core, { storage });
    await state.start();
    await core.emit('recording');
    expect(storage.map.get('coach:done:recording')).toBe('1');
    expect(key(state)).toBe(null);
    await core.emit('reset');
    expect(key(state)).toBe('tried_inline_dictation');
    expect([...storage.map.keys()]).toEqual([]);
  });

  it('never leads to the copy tip from a dictation made while another tip showed', async () => {
    const core = fakeCore({ tried_inline_dictation: true });
    const { state } = coach(core);
    await state.start();
    expect(key(state)).toBe('tried_recording');
    await core.emit('inline_dictation');
    await vi.advanceTimersByTimeAsync(61_000);
    expect([key(state), state.afterAction]).toEqual(['tried_recording', false]);
  });

  it('keeps the last progress when a request fails, and says so', async () => {
    const core = fakeCore({ tried_inline_dictation: true });
    const { state, win } = coach(core);
    await state.start();
    core.progress = new Error('activation GET error: 500 Internal Server Error');
    win.dispatchEvent(new Event('focus'));
    await settle();
    expect(state.progress.tried_inline_dictation).toBe(true);
    expect(console.warn).toHaveBeenCalledWith(
      '[activation] status load failed:',
      'activation GET error: 500 Internal Server Error',
    );
  });
});
