import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { setLocale } from '../lib/i18n/i18n.svelte.js';
import { click, render, rows, SESSIONS, text, toasts, TODAY, useSessionsView } from '../testing/sessions_view.js';

useSessionsView();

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

  it('closes the open menu on Escape wherever the focus is, and takes a focus inside it back to its button', async () => {
    const { target } = await render();
    const button = () => rows(target)[0].querySelector('.actions');
    // Where the focus is when Escape comes: after a click WebKit leaves it where it was.
    const places = [
      { where: 'nowhere', focus: () => document.activeElement?.blur(), back: document.body },
      { where: 'the search field', focus: () => target.querySelector('.search input').focus() },
      { where: "another row's button", focus: () => rows(target)[1].querySelector('.expand').focus() },
      { where: "the menu's button", focus: () => button().focus() },
      { where: 'an item of the menu', focus: () => menuItem(target, 'Copy text').focus(), back: 'button' },
    ];
    for (const { where, focus, back } of places) {
      await openMenu(target);
      focus();
      const before = document.activeElement;
      const other = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(other);
      flushSync();
      expect(target.querySelector('.menu'), `${where}: another key`).not.toBeNull();
      const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(escape);
      flushSync();
      expect(target.querySelector('.menu'), where).toBeNull();
      // Taken, so the tips' Escape does not dismiss a tip with the same press.
      expect(escape.defaultPrevented, where).toBe(true);
      expect(document.activeElement, where).toBe(back === 'button' ? button() : (back ?? before));
      expect(button().getAttribute('aria-expanded'), where).toBe('false');
    }
    // With no menu open Escape is left to the others.
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(false);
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
