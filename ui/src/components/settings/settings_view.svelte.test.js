import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { ADVANCED_KEY, AUTOREVEAL_KEY, SettingsViewState } from './settings_view.svelte.js';
import { MASKED, STORED_SETTINGS, fakeCore, memoryStorage, settle } from './fake_core.js';

let stops = [];
const core_saved = (core) => core.named('save_settings').at(-1)?.newSettings.theme;

let toasts = [];
const recorder = { show: (/** @type {string} */ message) => void toasts.push(message) };

async function mounted(answers = {}, { storage = memoryStorage(), onSaved = vi.fn(), activeHotkeys } = {}) {
  const core = fakeCore(answers);
  const setLocale = vi.fn();
  const applyTheme = vi.fn();
  const view = new SettingsViewState({
    bridge: core.bridge,
    storage,
    toasts: recorder,
    onSaved,
    setLocale,
    applyTheme,
    activeHotkeys,
  });
  stops.push(view.mount());
  await settle(30);
  flushSync();
  return { view, form: view.form, core, setLocale, applyTheme, onSaved, storage };
}

// Changes fields, lets the autosave fire and waits for its calls.
async function change(form, apply) {
  apply(form);
  flushSync();
  vi.advanceTimersByTime(600);
  await settle(30);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  toasts = [];
  stops.forEach((stop) => stop());
  stops = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('loading', () => {
  it('takes every field from the record or its fallback and saves nothing by itself', async () => {
    const { form, core, setLocale } = await mounted({
      get_settings: {
        ...STORED_SETTINGS,
        language: 'de',
        hotkey_repaste: '',
        theme: '',
        record_system_audio: 'yes',
        storage_path: '',
      },
    });
    expect(form.loaded).toBe(true);
    expect([form.language, form.theme, form.systemAudio, form.storagePath]).toEqual([
      'de',
      'auto',
      false,
      '~/Gesprekken',
    ]);
    expect(form.hotkeys).toEqual({ ptt: 'Alt+Q', toggle: 'Alt+R', repaste: 'Cmd+Escape', translatePtt: 'F8' });
    expect(form.keys).toEqual({ groq: MASKED, openai: '', gemini: '' });
    expect([form.upgradePreset, form.summaryPreset]).toEqual(['gemini-2.5-pro@europe-west4', 'groq:']);
    expect(setLocale).toHaveBeenCalledWith('de');
    expect(core.named('list_llm_models')).toEqual([{ vendor: 'groq', apiKey: MASKED }]);
    vi.advanceTimersByTime(5_000);
    await settle();
    expect(core.named('save_settings')).toEqual([]);
  });

  it('picks the presets a stored pair names, else the fallbacks', async () => {
    const cases = [
      [{ upgrade_model: '', upgrade_region: '' }, 'gemini-2.5-pro@europe-west4'],
      [{ upgrade_model: 'gemini-2.5-pro', upgrade_region: 'us-central1' }, 'gemini-3.1-pro-preview@global'],
      [{ llm_vendor: '', llm_model: '' }, 'vertex:'],
      [{ llm_vendor: 'gemini', llm_model: 'x' }, 'gemini:'],
    ];
    for (const [stored, preset] of cases) {
      const { form } = await mounted({ get_settings: { ...STORED_SETTINGS, ...stored } });
      expect([form.upgradePreset, form.summaryPreset], JSON.stringify(stored)).toContain(preset);
    }
  });

  it('a failed load keeps the fallbacks and never saves', async () => {
    const { form, core } = await mounted({ get_settings: new Error('expected value at line 1 column 1') });
    expect(form.loaded).toBe(false);
    await change(form, (f) => (f.language = 'nl'));
    expect(core.named('save_settings')).toEqual([]);
    expect(core.named('store_api_key')).toEqual([]);
  });

  it('shows the advanced parts by default, keeps the stored choice, and reveals them once after both first steps', async () => {
    expect((await mounted()).view.advanced).toBe(true);
    const storage = memoryStorage({ [ADVANCED_KEY]: '0' });
    const hidden = await mounted({}, { storage });
    expect(hidden.view.advanced).toBe(false);
    hidden.view.toggleAdvanced();
    expect(storage.map.get(ADVANCED_KEY)).toBe('1');

    const tried = memoryStorage({ [ADVANCED_KEY]: '0' });
    const answers = { get_activation_status: { tried_inline_dictation: true, tried_recording: true } };
    const revealed = await mounted(answers, { storage: tried });
    expect(revealed.view.advanced).toBe(true);
    expect(tried.map.get(AUTOREVEAL_KEY)).toBe('1');
    tried.map.set(ADVANCED_KEY, '0');
    const later = await mounted(answers, { storage: tried });
    expect(later.view.advanced).toBe(false);
    expect(later.core.named('get_activation_status')).toEqual([]);
  });
});

describe('autosave', () => {
  it('saves the whole record 600 ms after the last change', async () => {
    const { form, core, onSaved, setLocale } = await mounted();
    form.emailAddress = ' me@example.com ';
    flushSync();
    vi.advanceTimersByTime(400);
    form.vertexProjectId = ' proj-1 ';
    form.micDeviceId = 'input_0';
    flushSync();
    vi.advanceTimersByTime(599);
    await settle();
    expect(core.named('save_settings')).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle(30);
    const saves = core.named('save_settings');
    expect(saves).toHaveLength(1);
    const record = saves[0].newSettings;
    expect(record).toMatchObject({
      email_summary_address: 'me@example.com',
      vertex_project_id: 'proj-1',
      mic_device_id: 'input_0',
      output_device_id: null,
      api_key_groq: '',
      setup_complete: true,
      upgrade_model: 'gemini-2.5-pro',
      upgrade_region: 'europe-west4',
    });
    expect(Object.keys(record).sort()).toEqual(Object.keys(STORED_SETTINGS).sort());
    expect(record.auto_start_defaulted).toBe(true);
    expect(core.named('store_api_key')).toEqual([]);
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(setLocale).toHaveBeenLastCalledWith('en');
    expect(form.saved).toBe(true);
    vi.advanceTimersByTime(2_000);
    expect(form.saved).toBe(false);
  });

  it('saves a change still waiting when the view goes away', async () => {
    const { form, core } = await mounted();
    form.storagePath = '/mnt/notes';
    flushSync();
    stops.pop()();
    await settle(30);
    expect(core.named('save_settings').map((a) => a.newSettings.storage_path)).toEqual(['/mnt/notes']);
  });

  it('saves the chat endpoint from the summary preset unless OpenAI or custom is chosen', async () => {
    const cases = [
      ['groq', 'm', 'vertex:', ['vertex', '']],
      ['gemini', 'm', 'gemini:', ['gemini', '']],
      ['openai', 'gpt-4o', 'vertex:', ['openai', 'gpt-4o']],
      ['custom', 'llama3', 'groq:', ['custom', 'llama3']],
      ['groq', '', 'plain', ['plain', '']],
    ];
    for (const [vendor, model, preset, expected] of cases) {
      const { form, core } = await mounted();
      await change(form, (f) => {
        f.chatVendor = vendor;
        f.chatModel = model;
        f.summaryPreset = preset;
      });
      const { llm_vendor, llm_model } = core.named('save_settings').at(-1).newSettings;
      expect([llm_vendor, llm_model], `${vendor} ${preset}`).toEqual(expected);
    }
  });

  it('stores a key only when the user typed a new one', async () => {
    const { form, core } = await mounted({ get_all_api_keys: { groq: MASKED, openai: MASKED, gemini: '' } });
    await change(form, (f) => (f.theme = 'dark'));
    expect(core.named('store_api_key')).toEqual([]);

    await change(form, (f) => {
      f.keys.gemini = 'AIza-new';
      f.keys.groq = '';
      f.keys.openai = MASKED.slice(0, -1);
    });
    expect(
      core.calls
        .map(([c]) => c)
        .filter((c) => c === 'store_api_key' || c === 'save_settings')
        .slice(-3),
    ).toEqual(['store_api_key', 'store_api_key', 'save_settings']);
    expect(core.named('store_api_key')).toEqual([
      { vendor: 'groq', apiKey: '' },
      { vendor: 'gemini', apiKey: 'AIza-new' },
    ]);
    await change(form, (f) => (f.theme = 'light'));
    expect(core.named('store_api_key')).toHaveLength(2);
  });

  it('never removes keys it could not read', async () => {
    const { form, core } = await mounted({ get_all_api_keys: new Error('no secret service') });
    expect(form.keys).toEqual({ groq: '', openai: '', gemini: '' });
    await change(form, (f) => (f.theme = 'dark'));
    expect(core.named('save_settings')).toHaveLength(1);
    expect(core.named('store_api_key')).toEqual([]);
  });

  it('shows the core error of a failed save and tries again at the next change', async () => {
    let fail = 'Failed to store key for groq: the secret service is locked';
    const { form, core, onSaved } = await mounted({
      store_api_key: () => (fail ? new Error(fail) : null),
    });
    await change(form, (f) => (f.keys.groq = 'gsk_new'));
    expect(core.named('save_settings')).toEqual([]);
    expect(toasts).toEqual([`Error: ${fail}`]);
    expect([form.saving, form.saved]).toEqual([false, false]);
    expect(onSaved).not.toHaveBeenCalled();

    fail = '';
    core.table.save_settings = new Error('Permission denied (os error 13)');
    await change(form, (f) => (f.keys.groq = 'gsk_newer'));
    expect(core.named('store_api_key').at(-1)).toEqual({ vendor: 'groq', apiKey: 'gsk_newer' });
    expect(toasts.at(-1)).toBe('Error: Permission denied (os error 13)');

    core.table.save_settings = null;
    await change(form, (f) => (f.theme = 'dark'));
    expect([toasts.length, form.saved]).toEqual([2, true]);
  });

  it('runs saves one after the other in the order of the changes', async () => {
    let release;
    const { form, core } = await mounted();
    core.table.save_settings = () => new Promise((resolve) => (release = () => resolve(null)));
    await change(form, (f) => (f.language = 'nl'));
    expect(core.named('save_settings')).toHaveLength(1);
    core.table.save_settings = null;
    await change(form, (f) => (f.language = 'fr'));
    expect(core.named('save_settings')).toHaveLength(1);
    release();
    await settle(30);
    expect(core.named('save_settings').map((a) => a.newSettings.language)).toEqual(['nl', 'fr']);
  });

  it('asks for a restart once a hotkey differs from the loaded one, and only then', async () => {
    const { form } = await mounted();
    await change(form, (f) => (f.hotkeys.ptt = 'Ctrl+Shift+Space'));
    expect(form.restartNeeded).toBe(true);

    const again = await mounted();
    again.form.hotkeys.toggle = 'F9';
    flushSync();
    await change(again.form, (f) => (f.hotkeys.toggle = 'Alt+R'));
    expect([again.form.restartNeeded, again.form.saved]).toEqual([false, true]);
    await change(again.form, (f) => (f.hotkeys.repaste = 'Cmd+V'));
    await change(again.form, (f) => (f.hotkeys.repaste = 'Cmd+Escape'));
    expect(again.form.restartNeeded).toBe(true);
  });

  it('keeps asking for a restart until the core runs the new hotkeys, also on a later visit', async () => {
    const running = { ptt: 'Alt+Q', toggle: 'Alt+R', repaste: 'Cmd+Escape', translatePtt: 'F8' };
    const stored = { get_settings: { ...STORED_SETTINGS, hotkey_push_to_talk: 'Ctrl+Shift+Space' } };
    const first = await mounted({}, { activeHotkeys: () => running });
    await change(first.form, (f) => (f.hotkeys.ptt = 'Ctrl+Shift+Space'));
    expect(first.form.restartNeeded).toBe(true);
    stops.pop()();

    const later = await mounted(stored, { activeHotkeys: () => running });
    expect(later.form.restartNeeded).toBe(true);
    await change(later.form, (f) => (f.theme = 'dark'));
    expect([later.form.restartNeeded, core_saved(later.core)]).toEqual([true, 'dark']);

    const restarted = await mounted(stored, { activeHotkeys: () => ({ ...running, ptt: 'Ctrl+Shift+Space' }) });
    expect(restarted.form.restartNeeded).toBe(false);
    await change(restarted.form, (f) => (f.theme = 'dark'));
    expect([restarted.form.restartNeeded, restarted.form.saved]).toEqual([false, true]);
  });

  // The relay switched on from the dictation popup while the view is open, for one.
  describe("sends the core's current value for what the view only carries", () => {
    const elsewhere = {
      use_relay: true,
      show_overlay: true,
      auto_start_defaulted: false,
      output_device_id: 'output_0',
      language: 'fr',
    };
    const carried = ({ use_relay, show_overlay, auto_start_defaulted, output_device_id }) => ({
      use_relay,
      show_overlay,
      auto_start_defaulted,
      output_device_id,
    });
    it.each([['before the change'], ['while the change waits']])('changed elsewhere %s', async (when) => {
      const { form, core } = await mounted();
      const changeElsewhere = () => (core.table.get_settings = { ...STORED_SETTINGS, ...elsewhere });
      if (when === 'before the change') changeElsewhere();
      form.theme = 'dark';
      flushSync();
      if (when === 'while the change waits') changeElsewhere();
      vi.advanceTimersByTime(600);
      await settle(30);
      const saved = core.named('save_settings').at(-1).newSettings;
      expect(carried(saved)).toEqual(carried(elsewhere));
      // What the view shows is the view's.
      expect([saved.theme, saved.language]).toEqual(['dark', 'en']);
      expect(form.saved).toBe(true);
    });

    it('a save that cannot read the core first saves nothing and says so', async () => {
      const { form, core } = await mounted();
      core.table.get_settings = new Error('config.json: expected value at line 1 column 1');
      await change(form, (f) => (f.theme = 'dark'));
      expect(core.named('save_settings')).toEqual([]);
      expect(toasts.at(-1)).toBe('Error: config.json: expected value at line 1 column 1');
      expect(form.saved).toBe(false);
    });
  });

  it('turns system audio on and saves it when screen recording is granted', async () => {
    const { view, form, core } = await mounted({
      request_permission: { accessibility: 'granted', microphone: 'granted', screen_recording: 'granted' },
    });
    await view.permissions.request('screen_recording');
    await settle(30);
    expect(form.systemAudio).toBe(true);
    expect(core.named('save_settings')[0].newSettings).toEqual({ ...STORED_SETTINGS, record_system_audio: true });
  });
});

describe('start at login and storage folder', () => {
  it('flips the switch only when the core agrees, and takes a chosen folder', async () => {
    const { view, core } = await mounted({ set_auto_start: null, pick_folder: '/home/u/Elsewhere' });
    await view.toggleAutoStart();
    expect([view.autoStart, core.named('set_auto_start')]).toEqual([true, [{ enabled: true }]]);
    core.table.set_auto_start = new Error('Write autostart entry: Read-only file system');
    await view.toggleAutoStart();
    expect(view.autoStart).toBe(true);

    await view.pickFolder();
    expect(core.named('pick_folder')).toEqual([{ current: '/home/u/Parlix' }]);
    expect(view.storageDraft).toBe('/home/u/Elsewhere');
    view.confirmStorage();
    expect(view.form.storagePath).toBe('/home/u/Elsewhere');
    core.table.pick_folder = null;
    await view.pickFolder();
    expect([view.form.storagePath, view.storageDraft]).toEqual(['/home/u/Elsewhere', null]);
  });
});

describe('chat models', () => {
  it('fetches the list of the chat vendor with its key field, and only shows the newest answer', async () => {
    const replies = [];
    const { view, form, core } = await mounted({
      get_all_api_keys: { groq: MASKED, openai: MASKED, gemini: '' },
      list_llm_models: () => new Promise((resolve) => replies.push(resolve)),
    });
    replies.shift()([{ id: 'llama', display_name: null }]);
    await settle();
    form.chatVendor = 'openai';
    flushSync();
    form.keys.openai = 'sk-a';
    flushSync();
    expect(core.named('list_llm_models').slice(1)).toEqual([
      { vendor: 'openai', apiKey: MASKED },
      { vendor: 'openai', apiKey: 'sk-a' },
    ]);
    expect(view.models.listFor('openai').loading).toBe(true);
    replies[1]([{ id: 'gpt-new', display_name: null }]);
    await settle();
    replies[0]([{ id: 'gpt-old', display_name: null }]);
    await settle();
    expect(view.models.listFor('openai').models.map((m) => m.id)).toEqual(['gpt-new']);

    form.chatVendor = 'gemini';
    flushSync();
    expect(core.named('list_llm_models')).toHaveLength(3);
    expect(view.models.listFor('gemini').errorKey).toBe('settings.modelsNoKey');
    form.chatVendor = 'custom';
    flushSync();
    expect(core.named('list_llm_models')).toHaveLength(3);
  });

  it('tells an empty list and a failure apart', async () => {
    const empty = await mounted({ list_llm_models: [] });
    expect(empty.view.models.listFor('groq').errorKey).toBe('settings.modelsEmpty');
    const failed = await mounted({ list_llm_models: new Error('401 Unauthorized: bad key') });
    expect(failed.view.models.listFor('groq')).toMatchObject({ models: [], error: '401 Unauthorized: bad key' });
    // "vertex", a summary vendor, is not one of the chat's: the core chats through Groq there.
    const vertex = await mounted({ get_settings: { ...STORED_SETTINGS, llm_vendor: 'vertex', llm_model: '' } });
    expect(vertex.form.chatVendor).toBe('groq');
    expect(vertex.core.named('list_llm_models').map((a) => a.vendor)).toEqual(['groq']);
    expect(vertex.form.summaryPreset).toBe('vertex:');
    await change(vertex.form, (f) => (f.theme = 'dark'));
    const { llm_vendor, llm_model } = vertex.core.named('save_settings').at(-1).newSettings;
    expect([llm_vendor, llm_model]).toEqual(['vertex', '']);
  });
});
