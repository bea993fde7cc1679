import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { fakeCore, unmountAll } from '../testing/page_helpers.js';
import { BASE, SESSIONS, TODAY, click, render, rows, text, useSessionsView } from '../testing/sessions_view.js';

useSessionsView();

describe('live recording and dictation cards', () => {
  // A layout of the test's own: the view shows 600 px of a list `list` px long under a head of
  // 40 px (the tools), or of 190 px with the live card (its cards: 150 px), and the room the
  // view adds at its end; the list starts under the head. Only the head's observers are told of
  // a change.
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
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const within = this.closest('.sessions-view');
      const head = headHeight(within?.querySelector('.head'));
      const height = this.classList.contains('head')
        ? headHeight(this)
        : this.classList.contains('live-cards')
          ? headHeight(this.parentElement) - 40
          : 0;
      // The list comes after the head, the room after the list.
      const top = !within
        ? 0
        : this.classList.contains('slack')
          ? head + list - within.scrollTop
          : this.classList.contains('library')
            ? head - within.scrollTop
            : 0;
      return /** @type {DOMRect} */ ({ top, bottom: top + height, left: 0, right: 0, width: 0, height, x: 0, y: top });
    });
    return (target, length) => {
      list = length;
      const view = target.querySelector('.sessions-view');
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

  it('shows a session saved at the top first, whichever comes first of the scroll, the resize and the session', async () => {
    // When the live card goes the view hears of it as a scroll (the view shorter) and as the
    // head's resize, in either order, and the session saved may come before, between or after.
    // A list that took the view's place before the head's change was made up for held its rows
    // there, and the session went above them, under the head.
    const saved = {
      id: `${TODAY}_16-00-00_Nieuw`,
      title: 'Nieuw',
      started_at: `${TODAY}T16:00:00`,
      duration_seconds: 31,
      audio_file: '',
      source: 'recording',
      text: 'nieuw',
    };
    const orders = [
      ['scroll', 'resize', 'saved'],
      ['resize', 'scroll', 'saved'],
      ['scroll', 'saved', 'resize'],
      ['saved', 'scroll', 'resize'],
      ['saved', 'resize', 'scroll'],
    ];
    const attach = stubLayout();
    for (const order of orders) {
      const { target, recording, root } = await render();
      const { view, resized } = attach(target, 4000);
      recording.isRecording = true;
      flushSync();
      resized();
      expect(view.scrollTop, order.join(', ')).toBe(150);
      recording.isRecording = false;
      flushSync();
      for (const step of order) {
        if (step === 'scroll') view.dispatchEvent(new Event('scroll'));
        if (step === 'resize') resized();
        if (step === 'saved') await root.load([saved, ...SESSIONS]);
        flushSync();
      }
      expect(view.scrollTop, order.join(', ')).toBe(0);
      expect(rows(target)[0].dataset.sessionId, order.join(', ')).toBe(saved.id);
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
