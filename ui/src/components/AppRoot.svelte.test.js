import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import AppRoot from './AppRoot.svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { fakeCore, libraryAnswers, mountView, unmountAll } from '../testing/page_helpers.js';

// The frame over a core whose library gains a session when a recording finishes.
function fakeBridge(overrides = {}) {
  let sessions = [];
  const core = fakeCore({
    smoke_test_pipeline: 'ok',
    get_storage_path: '/home/u/Parlix',
    get_settings: {},
    ...libraryAnswers(() => sessions),
    get_recording_state: false,
    list_upgrades: [],
    list_summaries: [],
    get_checklists: [],
    get_session_detail: { text: 'x', chunks: [] },
    is_microsoft_store_install: true,
    is_relay_available: true,
    get_permissions_status: { microphone: 'granted', accessibility: 'granted', screen_recording: 'notdetermined' },
    get_activation_status: {
      tried_inline_dictation: false,
      tried_recording: false,
      tried_upload: false,
      tried_summary: false,
      dismissed: false,
    },
    save_settings: null,
    ...overrides,
  });
  return Object.assign(core, { add: (s) => (sessions = [s, ...sessions]) });
}

beforeEach(() => {
  localStorage.setItem('kem-onboarded', '1');
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  setLocale('en');
  globalThis.requestAnimationFrame ??= (f) => setTimeout(f, 0);
});
afterEach(() => {
  unmountAll();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('home view', () => {
  it('shows the sessions view, and a finished recording appears highlighted with its menu open', async () => {
    const bridge = fakeBridge();
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"] .welcome')).not.toBeNull());
    const id = '2025-03-14_09-30-00_Gesprek';
    bridge.add({
      id,
      title: 'Gesprek',
      started_at: '2025-03-14T09:30:00',
      duration_seconds: 90,
      audio_file: `${id}.mp3`,
      source: 'recording',
      text: 'hallo',
    });
    bridge.emit('session-complete', { id, duration_seconds: 90, source: 'recording' });
    await vi.waitFor(() => expect(target.querySelector('.session-item.saved')).not.toBeNull());
    await vi.waitFor(() => expect(target.querySelector('.session-item .menu')).not.toBeNull());
    flushSync();
    expect(target.querySelector('.session-item .title').textContent).toBe('Gesprek');
  });
});

describe('toasts', () => {
  // Each view reaches the page's one toast: a failure in any of them shows there.
  it.each([
    ['checklists', { get_checklists: new Error('disk gone') }, 'Error: disk gone'],
    ['dictionary', { get_dictionary: new Error('nope') }, 'Error: nope'],
  ])("a failure in the %s view shows in the page's toast", async (view, answers, message) => {
    const bridge = fakeBridge(answers);
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"]')).not.toBeNull());
    target.querySelector(`.item[data-view="${view}"]`).click();
    await vi.waitFor(() => expect(target.querySelector('.toast.error')?.textContent).toBe(message));
  });
});

describe('settings view', () => {
  it('asks for a restart on every visit while the core runs other hotkeys than the stored ones', async () => {
    const bridge = fakeBridge({
      get_settings: { hotkey_push_to_talk: 'Alt+Q' },
      get_all_api_keys: {},
      get_audio_devices: [],
      get_auto_start: false,
      list_llm_models: [],
    });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"]')).not.toBeNull());
    const footer = () =>
      target.querySelector('[data-view-region="settings"][data-loaded="true"] footer')?.dataset.saveState;
    target.querySelector('.item[data-view="settings"]').click();
    await vi.waitFor(() => expect(footer()).toBe('idle'));
    // Saved on an earlier visit of this run: the core goes on with Alt+Q until it restarts.
    bridge.answers.get_settings = { hotkey_push_to_talk: 'Ctrl+Shift+Space' };
    target.querySelector('.item[data-view="home"]').click();
    flushSync();
    target.querySelector('.item[data-view="settings"]').click();
    await vi.waitFor(() => expect(footer()).toBe('restart'));
  });
});

// A new user's day: the tips count what happens while Settings or Help is open, and the replay
// in Settings works from there.
describe('welcome tips across the views', () => {
  const tip = (step) => document.querySelector(`[data-coach-step="${step}"]`);
  async function shown(overrides = {}) {
    const bridge = fakeBridge({
      get_all_api_keys: {},
      get_audio_devices: [],
      get_auto_start: false,
      list_llm_models: [],
      ...overrides,
    });
    bridge.answers.reset_activation = () => {
      setTimeout(() => bridge.emit('activation-updated', 'reset'));
      return null;
    };
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() =>
      expect(target.querySelector('.root[data-ready="true"] [data-coach-loaded="true"]')).not.toBeNull(),
    );
    const go = async (view) => {
      target.querySelector(`.item[data-view="${view}"]`).click();
      flushSync();
      if (view === 'settings')
        await vi.waitFor(() =>
          expect(target.querySelector('[data-view-region="settings"][data-loaded="true"]')).not.toBeNull(),
        );
      if (view === 'home')
        await vi.waitFor(() => expect(target.querySelector('[data-coach-loaded="true"]')).not.toBeNull());
    };
    return { bridge, target, go };
  }

  it.each([['settings'], ['help']])('a dictation made while %s shows is counted', async (view) => {
    const { bridge, go } = await shown();
    expect(tip('tried_inline_dictation')).not.toBeNull();
    await go(view);
    bridge.emit('activation-updated', 'inline_dictation');
    await go('home');
    expect(tip('tried_inline_dictation')).toBeNull();
    expect(localStorage.getItem('coach:done:inline_dictation')).toBe('1');
  });

  it('"Welcome tips" in Settings brings back the tips of steps already done', async () => {
    localStorage.setItem('coach:done:inline_dictation', '1');
    const { target, go } = await shown();
    expect(tip('tried_inline_dictation')).toBeNull();
    await go('settings');
    target.querySelector('[data-setting="tips-replay"] button').click();
    await vi.waitFor(() => expect(localStorage.getItem('coach:done:inline_dictation')).toBeNull());
    await go('home');
    expect(tip('tried_inline_dictation')).not.toBeNull();
  });

  it('"Not now" holds when the user comes back to the home view', async () => {
    const { go } = await shown();
    tip('tried_inline_dictation').querySelector('.skip').click();
    flushSync();
    expect(tip('tried_inline_dictation')).toBeNull();
    await go('help');
    await go('home');
    window.dispatchEvent(new Event('blur'));
    window.dispatchEvent(new Event('focus'));
    flushSync();
    expect(document.querySelector('[data-coach-step]')).toBeNull();
  });

  it('"Hide tips" in Settings hides them on the home view, and switched off again shows them', async () => {
    const { target, go } = await shown();
    expect(tip('tried_inline_dictation')).not.toBeNull();
    for (const hidden of [true, false]) {
      await go('settings');
      target.querySelector('[data-setting="tips-hidden"] [role="switch"]').click();
      await go('home');
      expect(tip('tried_inline_dictation') === null).toBe(hidden);
    }
  });

  it('a dictation copied in the sessions view does the copy tip for good', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    try {
      const { bridge, target } = await shown();
      bridge.emit('ptt-result', 'Hallo wereld');
      await vi.waitFor(() => expect(target.querySelector('.ptt-card .ptt-copy')).not.toBeNull());
      target.querySelector('.ptt-card .ptt-copy').click();
      await vi.waitFor(() => expect(localStorage.getItem('coach:copy:done')).toBe('1'));
      expect(writeText).toHaveBeenCalledWith('Hallo wereld');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('counts the library as it grows: a finished recording does the recording tip', async () => {
    localStorage.setItem('coach:done:inline_dictation', '1');
    const { bridge } = await shown();
    expect(tip('tried_recording')).not.toBeNull();
    const id = '2025-03-14_09-30-00_Gesprek';
    bridge.add({
      id,
      title: 'Gesprek',
      started_at: '2025-03-14T09:30:00',
      duration_seconds: 90,
      audio_file: `${id}.mp3`,
      source: 'recording',
      text: 'hallo',
    });
    bridge.emit('session-complete', { id, duration_seconds: 90, source: 'recording' });
    await vi.waitFor(() => expect(tip('tried_upload')).not.toBeNull());
    expect(tip('tried_recording')).toBeNull();
  });
});

describe('with the hotkeys inactive', () => {
  const waylandWithout = (desktop) => ({
    microphone: 'granted',
    accessibility: 'notdetermined',
    screen_recording: 'notdetermined',
    keyboard: {
      session: 'wayland',
      desktop,
      read: 'none',
      send: 'none',
      remedies: ['input_group', 'desktop_shortcut'],
    },
  });
  const tipBody = () => document.querySelector('[data-coach-step="tried_inline_dictation"] .body')?.textContent;
  const cheat = (target, name) => target.querySelector(`.cheat[data-coachmark="${name}"]`);

  it.each([
    [
      "sway: the desktop shortcut from the settings, on the hotkey's own keys",
      waylandWithout('sway'),
      "Put the desktop shortcut from Settings, Shortcuts, into sway's config, then hold Super+Alt, speak, release.",
      'Super',
    ],
    [
      'GNOME: no shortcut is set',
      waylandWithout('gnome'),
      'The hotkeys cannot be read in this session and no desktop shortcut is set',
      'No shortcut set',
    ],
    [
      'the hotkeys read: the hotkey',
      {
        ...waylandWithout('gnome'),
        accessibility: 'granted',
        keyboard: { ...waylandWithout('gnome').keyboard, read: 'input_devices', remedies: [] },
      },
      'Hold Super+Alt, speak, release.',
      'Super',
    ],
  ])('the first tip, the sidebar and the help view teach what works (%s)', async (_, permissions, tip, sidebar) => {
    const bridge = fakeBridge({
      get_permissions_status: permissions,
      get_settings: { hotkey_push_to_talk: 'Cmd+Option', hotkey_toggle: 'Alt+R' },
    });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(tipBody()).toContain(tip));
    expect(cheat(target, 'direct-type').textContent).toContain(sidebar);
    expect(cheat(target, 'recording').textContent).toContain(sidebar === 'Super' ? 'Alt' : sidebar);
    expect(tipBody()).not.toContain('{hotkey}');
    target.querySelector('.item[data-view="help"]').click();
    await vi.waitFor(() => expect(target.querySelector('[data-shortcut="ptt"]')?.textContent).toContain(sidebar));
  });

  it('follows a change of the session when the window comes back', async () => {
    let permissions = waylandWithout('gnome');
    const bridge = fakeBridge({
      get_permissions_status: () => permissions,
      get_settings: { hotkey_push_to_talk: 'Cmd+Option' },
    });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(cheat(target, 'direct-type').dataset.reach).toBe('none'));
    permissions = { ...permissions, keyboard: { ...permissions.keyboard, read: 'input_devices', remedies: [] } };
    window.dispatchEvent(new FocusEvent('focus'));
    await vi.waitFor(() => expect(cheat(target, 'direct-type').dataset.reach).toBe('hotkeys'));
    await vi.waitFor(() => expect(tipBody()).toContain('Hold Super+Alt'));
  });
});

describe('the setup banner', () => {
  // The banner measures itself to keep its place; jsdom has no layout.
  beforeEach(() =>
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    ),
  );
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['no key is stored', 'No speech-to-text credentials are stored', true],
    ['the service refuses the key', 'Unauthorized (401): invalid api key', false],
  ])('keeps its title and the failure when %s, and offers the key only then', async (_, error, offered) => {
    const bridge = fakeBridge({ smoke_test_pipeline: new Error(error) });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.setup-banner')).not.toBeNull());
    expect(target.querySelector('.setup-banner strong').textContent).toBe('Connection problem — please try again.');
    expect(target.querySelector('.setup-error').textContent).toBe(error);
    expect(target.querySelector('.setup-banner [data-action="enter-key"]') !== null).toBe(offered);
  });

  it.each([
    ['groq', 'key-groq'],
    ['openai', 'key-openai'],
    ['custom', 'custom-transcription-url'],
  ])(
    'opens the settings at the field of the %s service, from any view, also with advanced settings hidden',
    async (vendor, row) => {
      localStorage.setItem('kem-settings-advanced', '0');
      const bridge = fakeBridge({
        smoke_test_pipeline: new Error('No speech-to-text credentials are stored'),
        get_settings: { transcription_vendor: vendor },
        get_all_api_keys: { groq: '', openai: '', gemini: '' },
      });
      const { target } = mountView(AppRoot, { bridge });
      await vi.waitFor(() => expect(target.querySelector('[data-action="enter-key"]')).not.toBeNull());
      for (const start of ['help', 'settings']) {
        target.querySelector(`.item[data-view="${start}"]`).click();
        flushSync();
        target.querySelector('[data-action="enter-key"]').click();
        flushSync();
        await vi.waitFor(() =>
          expect(document.activeElement).toBe(target.querySelector(`[data-setting="${row}"] input`)),
        );
        document.activeElement.blur();
      }
    },
  );
});

describe('first run', () => {
  it('replaces the layout until the onboarding is finished, then shows the home view with its first tip', async () => {
    localStorage.clear();
    const bridge = fakeBridge();
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() =>
      expect(target.querySelector('.root[data-ready="true"] [data-view-region="onboarding"]')).not.toBeNull(),
    );
    expect(target.querySelector('.sidebar')).toBeNull();
    target.querySelector('.tile[data-language="nl"]').click();
    flushSync();
    target.querySelector('[data-action="continue"]').click();
    // A relay token is stored: the permissions follow the language.
    await vi.waitFor(() => expect(target.querySelector('[data-action="finish"]')).not.toBeNull());
    target.querySelector('[data-action="finish"]').click();
    await vi.waitFor(() => expect(target.querySelector('.sidebar')).not.toBeNull());
    expect(target.querySelector('.item[data-view="home"]').title).toBe('Opnames');
    expect(bridge.invoke).toHaveBeenCalledWith('save_settings', {
      newSettings: { language: 'nl', setup_complete: true },
    });
    await vi.waitFor(() => expect(document.querySelector('[data-coach-step="tried_inline_dictation"]')).not.toBeNull());

    target.querySelector('.item[data-view="help"]').click();
    // The view's part of the page is loaded when the view is first shown.
    await vi.waitFor(() => expect(target.querySelector('[data-view-region="help"] h1')?.textContent).toBe('Help'));
    expect(document.querySelector('[data-coach-step]')).toBeNull();
  });
});

describe('a file dropped on the window', () => {
  it('opens the import view and imports the path the shell handed over, once; a drop during an import is let go', async () => {
    const bridge = fakeBridge();
    let finish;
    const imports = [];
    const invoke = bridge.invoke.getMockImplementation();
    bridge.invoke.mockImplementation(async (cmd, args) => {
      if (cmd !== 'upload_audio_for_transcription') return invoke(cmd, args);
      imports.push(args.filePath);
      return new Promise((resolve) => (finish = resolve));
    });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"]')).not.toBeNull());

    for (const nothing of ['', null, 42]) bridge.emit('file-dropped', nothing);
    flushSync();
    expect(target.querySelector('[data-view-region="upload"]')).toBeNull();

    bridge.emit('file-dropped', '/home/u/Music/interview 2.m4a');
    await vi.waitFor(() => expect(target.querySelector('.zone[data-phase="busy"]')).not.toBeNull());
    expect(target.querySelector('.zone').textContent).toContain('interview 2.m4a');
    bridge.emit('file-dropped', '/home/u/Music/other.mp3');
    flushSync();
    expect(imports).toEqual(['/home/u/Music/interview 2.m4a']);

    finish({ session_id: '2025-03-14_09-30-00_Upload', transcribed: true });
    await vi.waitFor(() => expect(target.querySelector('.item.active[data-view="home"]')).not.toBeNull());
    expect(imports).toEqual(['/home/u/Music/interview 2.m4a']);
  });

  // The import runs in the core whatever view shows: leaving the import view keeps it, and coming
  // back shows it as it stands. Both orders: the import ends after the user came back, or while
  // the user is still elsewhere.
  async function importLeftRunning(reply) {
    const bridge = fakeBridge({ upload_audio_for_transcription: () => reply.promise });
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"]')).not.toBeNull());
    const zone = () => target.querySelector('.zone');
    const go = (view) => (target.querySelector(`.item[data-view="${view}"]`).click(), flushSync());
    bridge.emit('file-dropped', '/home/u/Music/talk.m4a');
    await vi.waitFor(() => expect(zone()?.dataset.phase).toBe('busy'));
    go('dictionary');
    expect(zone()).toBeNull();
    bridge.emit('upload-progress', { id: 'S', done: 1, total: 4 });
    bridge.emit('upload-progress', { id: 'S', done: 3, total: 4 });
    return { bridge, target, zone, go };
  }

  function deferred() {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
  }

  it('coming back during an import shows it running with the progress made meanwhile, then its session', async () => {
    const reply = deferred();
    const { target, zone, go, bridge } = await importLeftRunning(reply);
    go('upload');
    await vi.waitFor(() => expect(zone()).not.toBeNull());
    expect(zone().dataset.phase).toBe('busy');
    expect(zone().disabled).toBe(true);
    expect(zone().textContent).toContain('Block 3 of 4 done…');
    bridge.emit('file-dropped', '/home/u/Music/other.mp3');
    flushSync();
    expect(bridge.calls('upload_audio_for_transcription')).toEqual([{ filePath: '/home/u/Music/talk.m4a' }]);

    reply.resolve({ session_id: 'S', transcribed: true });
    await vi.waitFor(() => expect(target.querySelector('.item.active[data-view="home"]')).not.toBeNull());
  });

  it.each([
    ['transcribed', { session_id: 'S', transcribed: true }, 'done'],
    ['saved without its text', { session_id: 'S', audio_file: '/lib/S.m4a', transcribed: false }, 'partial'],
  ])(
    'an import that ends %s while the user is elsewhere leaves the user there, and the view shows its end',
    async (_, answer, phase) => {
      const reply = deferred();
      const { target, zone, go } = await importLeftRunning(reply);
      reply.resolve(answer);
      // The fake core's answer is a chain of promises: it has reached the import state once these
      // rounds are through.
      for (let i = 0; i < 20; i++) await Promise.resolve();
      flushSync();
      expect(target.querySelector('.item.active[data-view="dictionary"]')).not.toBeNull();
      go('upload');
      await vi.waitFor(() => expect(zone()).not.toBeNull());
      expect(zone().dataset.phase).toBe(phase);
    },
  );
});
