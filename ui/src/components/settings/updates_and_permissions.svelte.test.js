import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PermissionsState } from '../../lib/permissions.svelte.js';
import { TipsState, TIPS_HIDDEN_KEY } from '../../lib/tips.svelte.js';
import { UpdateCheck } from './update_check.svelte.js';
import { UpdateState } from '../../lib/update_state.svelte.js';
import { toastRecorder } from '../../testing/page_helpers.js';
import { PRESETS_CACHE_KEY, OLD_PRESETS_CACHE_KEY, cachedPresets } from './presets.js';
import { fakeCore, memoryStorage, settle } from './fake_core.js';
import { setLocale } from '../../lib/i18n/i18n.svelte.js';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setLocale('en');
});

const PRESETS = JSON.stringify({
  version: '7',
  upgrade: [{ model: 'gemini-9', region: 'eu', label: 'Gemini 9 (EU)', recommended: true }],
  summary: [{ vendor: 'groq', labelKey: 'settings.summaryPresetFast', recommended: false }],
});

function updates(answers, { found = null, storage = memoryStorage() } = {}) {
  const core = fakeCore({ refresh_prompt_cache: 3, ...answers });
  core.bridge.checkUpdate.mockImplementation(async () =>
    found instanceof Error ? Promise.reject(found.message) : found,
  );
  return { check: new UpdateCheck({ ...core.bridge, storage }), core, storage };
}

describe('model presets', () => {
  it('start from the cache, the older cache, or the built-in lists', () => {
    expect(cachedPresets(memoryStorage({ [PRESETS_CACHE_KEY]: PRESETS })).upgrade).toEqual([
      { value: 'gemini-9@eu', label: 'Gemini 9 (EU)', recommended: true },
    ]);
    const old = cachedPresets(memoryStorage({ [OLD_PRESETS_CACHE_KEY]: PRESETS }));
    expect([old.summary[0].value, old.version]).toEqual(['groq:', '7']);
    const empty = cachedPresets(memoryStorage({ [PRESETS_CACHE_KEY]: '{"upgrade":[],"summary":[]}' }));
    expect(empty.upgrade.map((p) => p.value)).toEqual(['gemini-2.5-pro@europe-west4', 'gemini-3.1-pro-preview@global']);
    expect(cachedPresets(memoryStorage({ [PRESETS_CACHE_KEY]: '{oops' })).summary.map((p) => p.value)).toEqual([
      'vertex:',
      'gemini:',
      'groq:',
    ]);
  });
});

describe('update check', () => {
  it('reports an update and new presets together, caches the presets, and offers the install', async () => {
    const { check, storage } = updates({ fetch_model_presets: PRESETS }, { found: { version: '1.1.0' } });
    expect(check.statusText).toBe('Checks for a new version of Parlix and for new models.');
    const running = check.check();
    expect([check.state, check.buttonText]).toEqual(['checking', 'Checking…']);
    await running;
    expect(check.state).toBe('done');
    expect(check.statusText).toBe('App update available (v1.1.0) · Models updated (7)');
    expect(check.buttonText).toBe('Install v1.1.0');
    expect(check.presets.upgrade.map((p) => p.value)).toEqual(['gemini-9@eu']);
    expect(JSON.parse(storage.map.get(PRESETS_CACHE_KEY)).version).toBe('7');
    setLocale('nl');
    expect(check.statusText).not.toContain('App update available');
  });

  it('fails only when neither an update nor presets came, with the preset error', async () => {
    const cases = [
      [new Error('network: connection refused'), 'network: connection refused'],
      ['{not json', 'Invalid JSON'],
      ['{"summary":[]}', 'Invalid response shape'],
    ];
    for (const [reply, error] of cases) {
      const { check, storage } = updates({ fetch_model_presets: reply }, { found: new Error('offline') });
      await check.check();
      expect([check.state, check.statusText]).toEqual(['error', `Check failed — verify your connection — ${error}`]);
      expect(storage.map.has(PRESETS_CACHE_KEY)).toBe(false);
    }
    const { check } = updates({
      fetch_model_presets: '{"upgrade":[],"summary":[]}',
      refresh_prompt_cache: new Error('HTTP 500'),
    });
    await check.check();
    expect([check.state, check.statusText, check.presets.upgrade]).toEqual(['done', 'Models updated ()', []]);
  });

  it('installs with a percentage and restarts; a failure drops the update', async () => {
    const { check, core } = updates({ fetch_model_presets: PRESETS }, { found: { version: '2.0.0' } });
    await check.check();
    const seen = [];
    check.update.downloadAndInstall = async (report) => {
      report({ event: 'Started', data: { contentLength: 200 } });
      report({ event: 'Progress', data: { chunkLength: 50 } });
      seen.push(check.buttonText);
      report({ event: 'Progress', data: { chunkLength: 250 } });
      seen.push(check.percent);
      report({ event: 'Finished' });
    };
    await check.press();
    expect(seen).toEqual(['Downloading… 25%', 100]);
    expect(core.bridge.restart).toHaveBeenCalled();
  });

  it('an install that fails drops the update and says why', async () => {
    const { check } = updates({ fetch_model_presets: PRESETS }, { found: { version: '2.0.0' } });
    await check.check();
    const seen = [];
    check.update.downloadAndInstall = async (report) => {
      report({ event: 'Started', data: {} });
      report({ event: 'Progress', data: { chunkLength: 50 } });
      seen.push(check.percent);
      throw 'signature does not match';
    };
    await check.press();
    expect(seen.at(-1)).toBe(0);
    expect([check.state, check.update, check.statusText]).toEqual([
      'error',
      null,
      'Install failed — signature does not match',
    ]);
    expect(check.buttonText).toBe('Check for updates');
  });
});

describe('one installer for the banner and the update row', () => {
  // Either way in, the other waits: a second download never runs beside the first.
  it.each([
    ['banner first', (banner, row) => [banner.install(), row.press()]],
    ['row first', (banner, row) => [row.press(), banner.install()]],
  ])('%s: one download, one restart', async (_, both) => {
    const { core } = updates({ fetch_model_presets: PRESETS }, { found: { version: '2.0.0' } });
    const installer = new UpdateState(core.bridge, toastRecorder());
    const row = new UpdateCheck({ ...core.bridge, storage: memoryStorage(), installer });
    await row.check();
    let finish = () => {};
    const handle = { version: '2.0.0', downloadAndInstall: vi.fn(() => new Promise((resolve) => (finish = resolve))) };
    row.update = handle;
    installer.update = { version: '2.0.0', handle };
    const running = both(installer, row);
    expect(handle.downloadAndInstall).toHaveBeenCalledTimes(1);
    finish();
    await Promise.all(running);
    expect([handle.downloadAndInstall.mock.calls.length, core.bridge.restart.mock.calls.length]).toEqual([1, 1]);
  });
});

describe('permissions', () => {
  it('polls while open, keeps the last snapshot on failure, and asks for the next missing one', async () => {
    let reply = { accessibility: 'notdetermined', microphone: 'denied', screen_recording: 'notdetermined' };
    const core = fakeCore({
      get_permissions_status: () => reply,
      request_permission: () => reply,
      fix_all_permissions: () => reply,
    });
    const permissions = new PermissionsState({ invoke: core.bridge.invoke });
    const stop = permissions.startPolling();
    await settle();
    expect(permissions.snapshot.microphone).toBe('denied');
    expect(permissions.missingForDictation).toBe('microphone');
    reply = new Error('gone');
    vi.advanceTimersByTime(1_500);
    await settle();
    expect(core.named('get_permissions_status')).toHaveLength(2);
    expect(permissions.snapshot.microphone).toBe('denied');

    reply = { accessibility: 'notdetermined', microphone: 'granted', screen_recording: 'granted' };
    await permissions.grantNext();
    await permissions.grantNext();
    expect(core.named('request_permission')).toEqual([{ name: 'microphone' }, { name: 'accessibility' }]);
    await permissions.fixAll();
    expect(core.named('fix_all_permissions')).toHaveLength(1);
    stop();
    vi.advanceTimersByTime(10_000);
    expect(core.named('get_permissions_status')).toHaveLength(2);
  });
});

describe('welcome tips', () => {
  it('hides and shows them for good and tells the coach marks', () => {
    const storage = memoryStorage({ [TIPS_HIDDEN_KEY]: '1' });
    const heard = [];
    const tips = new TipsState({
      invoke: fakeCore().bridge.invoke,
      storage,
      onHiddenChanged: (hidden) => heard.push(hidden),
    });
    expect(tips.hidden).toBe(true);
    tips.toggleHidden();
    expect([tips.hidden, storage.map.has(TIPS_HIDDEN_KEY)]).toEqual([false, false]);
    tips.toggleHidden();
    expect([storage.map.get(TIPS_HIDDEN_KEY), heard]).toEqual(['1', [false, true]]);
  });

  it('replays: unhides, resets the first steps and shows the outcome for a while', async () => {
    const core = fakeCore({ reset_activation: null });
    const tips = new TipsState({ invoke: core.bridge.invoke, storage: memoryStorage({ [TIPS_HIDDEN_KEY]: '1' }) });
    const running = tips.replay();
    expect([tips.reset, tips.hidden]).toEqual(['resetting', false]);
    await running;
    expect(tips.reset).toBe('done');
    vi.advanceTimersByTime(3_000);
    expect(tips.reset).toBe('idle');
    core.table.reset_activation = new Error('network: down');
    await tips.replay();
    vi.advanceTimersByTime(4_999);
    expect(tips.reset).toBe('error');
    vi.advanceTimersByTime(1);
    expect(tips.reset).toBe('idle');
  });
});
