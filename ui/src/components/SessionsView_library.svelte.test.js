import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { PAGE } from '../lib/session_list.svelte.js';
import { SEARCH_DELAY_MS } from '../lib/session_search.svelte.js';
import { libraryAnswers, unmountAll } from '../testing/page_helpers.js';
import { BASE, click, render, rows, SESSIONS, text, useSessionsView } from '../testing/sessions_view.js';

useSessionsView();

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

  it('asks the core for the matches of a key after a pause at once and of quicker keys once typing paused; a blank shows all at once; a failed search shows no row', async () => {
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
    // The first key at once, the one right after it once typing paused.
    type('o');
    type('ou');
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 1);
    expect(asked()).toEqual([{ query: 'o', offset: 0, limit: PAGE }]);
    await vi.advanceTimersByTimeAsync(1);
    flushSync();
    expect(asked().at(-1)).toEqual({ query: 'ou', offset: 0, limit: PAGE });
    expect(asked()).toHaveLength(2);
    expect(bridge.calls('get_session_shape').at(-1)).toEqual({ query: 'ou' });
    expect(rows(target).map((r) => text(r.querySelector('.title')))).toEqual(['Oud']);
    expect(target.querySelector('.no-results')).toBeNull();
    type('   ');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(asked()).toHaveLength(2);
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
