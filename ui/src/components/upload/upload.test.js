import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import UploadView from './UploadView.svelte';
import { UploadState, fileName } from '../../lib/upload_state.svelte.js';
import { setLocale } from '../../lib/i18n/i18n.svelte.js';
import { fakeCore, mountView, unmountAll } from '../../testing/page_helpers.js';

async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  flushSync();
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

// The view over an import state of its own; the frame hands it the core's progress events.
async function render(answers) {
  const core = fakeCore(answers);
  const onUploaded = vi.fn();
  const upload = new UploadState({ invoke: core.bridge.invoke, onUploaded });
  const view = mountView(UploadView, { upload });
  await settle();
  const progress = (payload) => (upload.onProgress(payload), flushSync());
  return { ...core, ...view, progress, onUploaded, zone: () => view.$('.zone') };
}

beforeEach(() => {
  setLocale('en');
  vi.useFakeTimers();
});

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

describe('import view', () => {
  it('shows the block progress as a bar, then opens the new session and returns to rest', async () => {
    const reply = deferred();
    const { zone, $, progress, calls, onUploaded } = await render({
      pick_audio_file: '/home/u/Music/talk.m4a',
      upload_audio_for_transcription: () => reply.promise,
    });
    zone().click();
    await settle();
    expect(calls('upload_audio_for_transcription')).toEqual([{ filePath: '/home/u/Music/talk.m4a' }]);
    expect(zone().dataset.phase).toBe('busy');
    expect(zone().disabled).toBe(true);
    expect(zone().textContent).toContain('talk.m4a');
    expect($('.bar')).toBeNull();

    progress({ id: 's', done: 1, total: 6 });
    progress({ id: 's', done: 2, total: 6 });
    expect(zone().textContent).toContain('Block 2 of 6 done…');
    expect($('.fill').style.width).toBe('33%');
    expect($('.bar').getAttribute('aria-valuenow')).toBe('33');

    // A press while busy starts nothing.
    zone().click();
    await settle();
    expect(calls('pick_audio_file')).toHaveLength(1);

    reply.resolve({ transcribed: true, session_id: 'S1', audio_file: 'a.mp3', duration_seconds: 1200 });
    await settle();
    expect(zone().dataset.phase).toBe('done');
    expect(onUploaded).toHaveBeenCalledWith('S1');
    vi.advanceTimersByTime(1_500);
    flushSync();
    expect(zone().dataset.phase).toBe('idle');
  });

  it.each([
    ['a refused file', new Error('Unsupported audio format'), 'Unsupported audio format'],
    ['an oversized file', new Error('File too large'), 'File too large'],
  ])('shows the core message under the zone for %s and lets a new press start over', async (_, answer, text) => {
    const { zone, $, calls } = await render({
      pick_audio_file: 'C:\\Users\\a\\x.aiff',
      upload_audio_for_transcription: answer,
    });
    zone().click();
    await settle();
    expect(zone().dataset.phase).toBe('error');
    expect($('p.error').textContent).toBe(text);
    expect($('.hint')).not.toBeNull();
    zone().click();
    await settle();
    expect(calls('pick_audio_file')).toHaveLength(2);
  });

  it('leaves everything as it was when the chooser is cancelled', async () => {
    const { zone, calls } = await render({ pick_audio_file: null, upload_audio_for_transcription: null });
    zone().click();
    await settle();
    expect(zone().dataset.phase).toBe('idle');
    expect(calls('upload_audio_for_transcription')).toEqual([]);
  });

  it('offers the upgrade after a failed transcription, shows the details and keeps the panel when the upgrade fails', async () => {
    let upgradeFails = true;
    const { zone, $, target, calls, onUploaded } = await render({
      pick_audio_file: '/m/long.mp3',
      upload_audio_for_transcription: { transcribed: false, session_id: 'S2', audio_file: '/lib/S2.mp3' },
      start_session_upgrade: () => (upgradeFails ? ((upgradeFails = false), new Error('no Gemini key')) : null),
    });
    zone().click();
    await settle();
    expect(zone().dataset.phase).toBe('partial');
    expect(zone().disabled).toBe(true);
    expect(zone().textContent).toContain('long.mp3');
    expect($('.hint')).toBeNull();
    expect($('.details')).toBeNull();
    $('.details-toggle').click();
    flushSync();
    expect($('.details').textContent).toBe('transcription failed');

    $('.use-upgrade').click();
    await settle();
    expect(calls('start_session_upgrade')).toEqual([{ sessionId: 'S2', audioFile: '/lib/S2.mp3', durationSeconds: 0 }]);
    expect(zone().dataset.phase).toBe('partial');
    expect($('.details').textContent).toBe('no Gemini key');
    expect(onUploaded).not.toHaveBeenCalled();

    $('.use-upgrade').click();
    await settle();
    expect(onUploaded).toHaveBeenCalledWith('S2');
    expect(zone().dataset.phase).toBe('idle');
    expect(target.textContent).not.toContain('Too much');
  });

  it('"Later" opens the saved session and resets', async () => {
    const { zone, $, onUploaded } = await render({
      pick_audio_file: '/m/long.mp3',
      upload_audio_for_transcription: {
        transcribed: false,
        session_id: 'S3',
        audio_file: 'x',
        error: 'block 3 failed',
      },
    });
    zone().click();
    await settle();
    $('.later').click();
    flushSync();
    expect(onUploaded).toHaveBeenCalledWith('S3');
    expect(zone().dataset.phase).toBe('idle');
  });

  it.each([
    ['/Users/a/Music/talk.m4a', 'talk.m4a'],
    ['C:\\Users\\a\\talk.wav', 'talk.wav'],
    ['plain.mp3', 'plain.mp3'],
  ])('names %s as %s', (path, name) => expect(fileName(path)).toBe(name));
});
