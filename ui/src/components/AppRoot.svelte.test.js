import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import AppRoot from './AppRoot.svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { fakeCore, mountView, unmountAll } from '../testing/page_helpers.js';

// The frame over a core whose library gains a session when a recording finishes.
function fakeBridge() {
  let sessions = [];
  const core = fakeCore({
    smoke_test_pipeline: 'ok',
    get_storage_path: '/home/u/Parlix',
    get_settings: {},
    get_sessions: () => sessions,
    get_recording_state: false,
    list_upgrades: [],
    list_summaries: [],
    get_checklists: [],
    get_session_detail: { text: 'x', chunks: [] },
    is_microsoft_store_install: true,
    get_permissions_status: { microphone: 'granted', accessibility: 'granted', screen_recording: 'notdetermined' },
    get_activation_status: { tried_inline_dictation: false, tried_recording: false, tried_upload: false, tried_summary: false, dismissed: false },
    save_settings: null,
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
    bridge.add({ id, title: 'Gesprek', started_at: '2025-03-14T09:30:00', duration_seconds: 90, audio_file: `${id}.mp3`, source: 'recording', text: 'hallo' });
    bridge.emit('session-complete', { id, duration_seconds: 90, source: 'recording' });
    await vi.waitFor(() => expect(target.querySelector('.session-item.saved')).not.toBeNull());
    await vi.waitFor(() => expect(target.querySelector('.session-item .menu')).not.toBeNull());
    flushSync();
    expect(target.querySelector('.session-item .title').textContent).toBe('Gesprek');
  });
});

describe('first run', () => {
  it('replaces the layout until the onboarding is finished, then shows the home view with its first tip', async () => {
    localStorage.clear();
    const bridge = fakeBridge();
    const { target } = mountView(AppRoot, { bridge });
    await vi.waitFor(() => expect(target.querySelector('.root[data-ready="true"] [data-view-region="onboarding"]')).not.toBeNull());
    expect(target.querySelector('.sidebar')).toBeNull();
    target.querySelector('.tile[data-language="nl"]').click();
    flushSync();
    target.querySelector('[data-action="continue"]').click();
    flushSync();
    target.querySelector('[data-action="finish"]').click();
    await vi.waitFor(() => expect(target.querySelector('.sidebar')).not.toBeNull());
    expect(target.querySelector('.item[data-view="home"]').title).toBe('Opnames');
    expect(bridge.invoke).toHaveBeenCalledWith('save_settings', { newSettings: { language: 'nl', setup_complete: true } });
    await vi.waitFor(() => expect(document.querySelector('[data-coach-step="tried_inline_dictation"]')).not.toBeNull());

    target.querySelector('.item[data-view="help"]').click();
    flushSync();
    expect(target.querySelector('[data-view-region="help"] h1').textContent).toBe('Help');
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
});
