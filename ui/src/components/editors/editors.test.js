import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import ChecklistsView from './ChecklistsView.svelte';
import DictionaryView from './DictionaryView.svelte';
import { newId } from './list_editors.svelte.js';
import { setLocale } from '../../lib/i18n/i18n.svelte.js';
import { fakeCore, mountView, toastRecorder, unmountAll } from '../../testing/page_helpers.js';
import { toastContext } from '../../lib/toast_state.svelte.js';

async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  flushSync();
}

async function render(View, answers) {
  const core = fakeCore(answers);
  const toasts = toastRecorder();
  const view = mountView(View, { bridge: core.bridge }, { context: toastContext(toasts) });
  await settle();
  return { ...core, ...view, toasts };
}

function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function press(input, key = 'Enter') {
  input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  flushSync();
}

beforeEach(() => {
  setLocale('en');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
});

// The texts of the toasts the view asks for while `during` runs.
async function toastsDuring(toasts, during) {
  const before = toasts.shown.length;
  await during();
  return toasts.shown.slice(before).map((t) => t.message);
}

const INTAKE = {
  id: 'a1',
  name: 'Intake',
  items: [
    { id: 'i1', text: 'Naam' },
    { id: 'i2', text: 'Doel' },
  ],
};

describe('checklists view', () => {
  it('adds a trimmed group, adds and removes items, renames exactly as typed and deletes, saving the whole list each time', async () => {
    const { $, $$, calls } = await render(ChecklistsView, { get_checklists: [INTAKE], save_checklists: null });
    expect($('.name').textContent).toBe('Intake');
    expect($$('li .text').map((e) => e.textContent)).toEqual(['Naam', 'Doel']);
    expect($('.add-group').disabled).toBe(true);

    type($('.new-group'), '  Retro  ');
    expect($('.add-group').disabled).toBe(false);
    $('.add-group').click();
    await settle();
    expect($('.new-group').value).toBe('');
    let saved = calls('save_checklists').at(-1).checklists;
    expect(saved.map((c) => c.name)).toEqual(['Intake', 'Retro']);
    expect(saved[1].items).toEqual([]);
    expect(saved[1].id).toMatch(/^[0-9a-z]+$/);

    const retro = $$('.card')[1];
    type(retro.querySelector('.new-item'), ' Wat ging goed ');
    press(retro.querySelector('.new-item'));
    await settle();
    saved = calls('save_checklists').at(-1).checklists;
    expect(saved[1].items.map((i) => i.text)).toEqual(['Wat ging goed']);
    expect(retro.querySelector('.new-item').value).toBe('');

    $$('.card')[0].querySelectorAll('.delete-item')[0].click();
    await settle();
    expect(
      calls('save_checklists')
        .at(-1)
        .checklists[0].items.map((i) => i.text),
    ).toEqual(['Doel']);

    // Rename to the empty text: stored as typed.
    $('.name').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await settle();
    const field = $('.rename');
    expect(field.value).toBe('Intake');
    expect(document.activeElement).toBe(field);
    type(field, '');
    press(field);
    await settle();
    expect($('.rename')).toBeNull();
    expect(calls('save_checklists').at(-1).checklists[0].name).toBe('');

    $$('.delete-group')[0].click();
    await settle();
    expect(
      calls('save_checklists')
        .at(-1)
        .checklists.map((c) => c.name),
    ).toEqual(['Retro']);
    expect(calls('save_checklists')).toHaveLength(5);
  });

  it("after a failed load shows the core's text, an empty list, and never overwrites the stored one", async () => {
    const broken = '/home/u/Parlix/checklists.json could not be read and was left as it is: missing field `id`';
    const {
      $,
      $$,
      calls,
      toasts: recorder,
    } = await render(ChecklistsView, { get_checklists: new Error(broken), save_checklists: null });
    expect($$('.card')).toHaveLength(0);
    expect(console.warn).toHaveBeenCalledWith('Failed to load checklists:', broken);
    expect(recorder.shown.map((t) => t.message)).toEqual([`Error: ${broken}`]);
    const toasts = await toastsDuring(recorder, async () => {
      type($('.new-group'), 'Retro');
      $('.add-group').click();
      await settle();
    });
    expect($$('.card')).toHaveLength(1);
    expect(calls('save_checklists')).toEqual([]);
    expect(toasts).toEqual(['Error: the checklists could not be loaded']);
  });

  it('keeps a change whose save failed and sends the whole list again with the next one, in order', async () => {
    let fail = true;
    const { $, $$, calls } = await render(ChecklistsView, {
      get_checklists: [],
      save_checklists: () => (fail ? ((fail = false), new Error('read-only')) : null),
    });
    type($('.new-group'), 'A');
    press($('.new-group'));
    type($('.new-group'), 'B');
    press($('.new-group'));
    await settle();
    expect(console.warn).toHaveBeenCalledWith('Failed to save checklists:', 'read-only');
    expect($$('.name').map((e) => e.textContent)).toEqual(['A', 'B']);
    expect(calls('save_checklists').map((a) => a.checklists.map((c) => c.name))).toEqual([['A'], ['A', 'B']]);
  });
});

describe('dictionary view', () => {
  it('adds trimmed words once (case-sensitive), counts them and removes by position', async () => {
    const { $, $$, calls, target } = await render(DictionaryView, { get_dictionary: [], save_dictionary: null });
    expect(target.textContent).toContain('No words added yet');
    expect($('.count')).toBeNull();

    type($('.new-word'), '  Kubernetes ');
    press($('.new-word'));
    await settle();
    expect($('.count').textContent.trim()).toBe('1 word');
    expect(calls('save_dictionary')).toEqual([{ words: ['Kubernetes'] }]);

    type($('.new-word'), 'Kubernetes');
    expect($('.add').disabled).toBe(true);
    press($('.new-word'));
    await settle();
    expect($('.new-word').value).toBe('Kubernetes');
    expect(calls('save_dictionary')).toHaveLength(1);

    type($('.new-word'), 'kubernetes');
    $('.add').click();
    await settle();
    expect($('.count').textContent.trim()).toBe('2 words');
    expect($$('.word').map((e) => e.textContent)).toEqual(['Kubernetes', 'kubernetes']);

    $$('.delete')[0].click();
    await settle();
    expect(calls('save_dictionary').at(-1)).toEqual({ words: ['kubernetes'] });
    expect(target.textContent).not.toContain('No words added yet');
  });

  it("shows the core's text and the empty state after a failed load and saves nothing", async () => {
    const broken = '/home/u/Parlix/dictionary.json could not be read and was left as it is: EOF at line 1';
    const {
      $,
      calls,
      target,
      toasts: recorder,
    } = await render(DictionaryView, { get_dictionary: new Error(broken), save_dictionary: null });
    expect(target.textContent).toContain('No words added yet');
    expect(console.warn).toHaveBeenCalledWith('Failed to load dictionary:', broken);
    expect(recorder.shown.map((t) => t.message)).toEqual([`Error: ${broken}`]);
    setLocale('de');
    const toasts = await toastsDuring(recorder, async () => {
      type($('.new-word'), 'Parlix');
      press($('.new-word'));
      await settle();
    });
    expect(calls('save_dictionary')).toEqual([]);
    expect(toasts).toEqual(['Fehler: das Wörterbuch konnte nicht geladen werden']);
  });
});

describe('new identifiers', () => {
  it('are the time in base 36 and five random base-36 digits', () => {
    expect(newId(36 ** 3, () => 0.5)).toBe('1000' + (0.5).toString(36).slice(2, 7));
    expect(newId(1, () => 0.123456789)).toMatch(/^1[0-9a-z]{5}$/);
  });
});
