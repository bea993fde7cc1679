import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import Sidebar from './Sidebar.svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { RecordingState, recordingContext } from '../lib/recording_state.svelte.js';
import { ToastState } from '../lib/toast_state.svelte.js';
import { fakeCore, mountView, unmountAll } from '../testing/page_helpers.js';

/** @type {RecordingState[]} */
const recordings = [];

function render(props) {
  const state = $state({ currentView: 'home', onNavigate: () => {}, ...props });
  const recording = new RecordingState(fakeCore(), new ToastState(), { now: () => Date.now(), timers: globalThis });
  recordings.push(recording);
  const { target } = mountView(Sidebar, state, { context: recordingContext(recording) });
  return { target, state, recording };
}

afterEach(() => {
  unmountAll();
  recordings.splice(0).forEach((r) => r.stop());
  setLocale('en');
});

describe('sidebar', () => {
  it('lists the views in order, highlights the current one and navigates on a click', () => {
    const onNavigate = vi.fn();
    const { target, state } = render({ currentView: 'upload', onNavigate });
    const items = [...target.querySelectorAll('button.item')];
    expect(items.map((b) => b.dataset.view)).toEqual([
      'home',
      'upload',
      'checklists',
      'dictionary',
      'settings',
      'help',
    ]);
    expect(items.map((b) => b.title)).toEqual(['Recordings', 'Upload', 'Checklists', 'Dictionary', 'Settings', 'Help']);
    expect(target.querySelector('.active').dataset.view).toBe('upload');
    expect(target.querySelector('[data-coachmark="upload"]').dataset.view).toBe('upload');
    items[5].click();
    expect(onNavigate).toHaveBeenCalledWith('help');
    state.currentView = 'help';
    flushSync();
    expect(target.querySelector('.active').dataset.view).toBe('help');
  });

  it('shows the elapsed time while recording and the dictation label while dictating', () => {
    const { target, recording } = render({});
    // Idle, the row keeps its place (hidden, empty), so the items below never move.
    const row = target.querySelector('.status');
    const firstItem = target.querySelector('button.item');
    expect([row.classList.contains('idle'), row.textContent.trim(), row.getAttribute('aria-hidden')]).toEqual([
      true,
      '',
      'true',
    ]);
    recording.isRecording = true;
    recording.recordingTime = 7500;
    flushSync();
    expect(target.querySelector('.status').textContent.trim()).toBe('125:00');
    recording.pttStatus = 'recording';
    flushSync();
    expect(target.querySelector('.status').textContent.trim()).toBe('Voice Typing');
    expect([target.querySelector('.status'), target.querySelector('button.item')]).toEqual([row, firstItem]);
    expect(row.classList.contains('idle')).toBe(false);
  });

  it('shows the hotkeys as key caps and the language badge with its own name', () => {
    const { target, state } = render({ hotkeyPtt: 'Cmd+Shift+Space', hotkeyToggle: 'Alt+R', activeLanguage: 'de' });
    const caps = [...target.querySelectorAll('[data-coachmark="direct-type"] kbd')].map((k) => k.textContent);
    expect(caps).toEqual(['Super', 'Shift', 'Space']);
    expect(target.querySelector('.language').title).toBe('Active dictation language: Deutsch');
    state.activeLanguage = 'auto';
    flushSync();
    expect(target.querySelector('.language .code').textContent).toBe('AUTO');
    expect(target.querySelector('.language').getAttribute('aria-label')).toBe('Active dictation language: AUTO');
    setLocale('nl');
    flushSync();
    expect(target.querySelector('button.item').title).toBe('Opnames');
    state.activeLanguage = '';
    flushSync();
    expect(target.querySelector('.language')).toBeNull();
  });
});
