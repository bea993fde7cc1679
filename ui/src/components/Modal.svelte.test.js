import { afterEach, describe, expect, it, vi } from 'vitest';
import Modal from './Modal.svelte';
import TextDialog from './TextDialog.svelte';
import { mountView, unmountAll } from '../testing/page_helpers.js';

function show(Component, props) {
  const view = mountView(Component, props);
  return { target: view.target, close: view.unmount };
}

afterEach(unmountAll);

const key = (element, name, options = {}) =>
  element.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...options }));

const dialogs = {
  'title dialog': () => {
    const onCancel = vi.fn();
    const view = show(TextDialog, {
      kind: 'title',
      heading: 'Edit title',
      placeholder: 'Title',
      submitLabel: 'Save',
      text: 'Weekstart',
      onText: () => {},
      onSubmit: vi.fn(),
      onCancel,
    });
    return { ...view, dismissed: onCancel };
  },
  'summary dialog': () => {
    const onCancel = vi.fn();
    const view = show(TextDialog, {
      kind: 'summary',
      multiline: true,
      heading: 'Generate summary',
      placeholder: 'Context',
      submitLabel: 'Summarise',
      text: '',
      onText: () => {},
      onSubmit: vi.fn(),
      onCancel,
    });
    return { ...view, dismissed: onCancel };
  },
  confirmation: () => {
    const onDismiss = vi.fn();
    const view = show(Modal, {
      kind: 'delete',
      icon: 'warning',
      title: 'Delete?',
      message: 'Gone for good',
      primary: 'Delete',
      secondary: 'Cancel',
      onPrimary: vi.fn(),
      onSecondary: vi.fn(),
      onDismiss,
    });
    return { ...view, dismissed: onDismiss };
  },
};

const card = () => document.querySelector('[aria-modal="true"]');
const stops = () => [...card().querySelectorAll('input, textarea, button')];

describe('dialogs and the keyboard', () => {
  for (const [name, open] of Object.entries(dialogs)) {
    it(`${name}: Escape cancels from wherever the focus is, once`, () => {
      const places = [() => stops()[0], () => stops().at(-1), () => card(), () => document.body];
      for (const place of places) {
        const { dismissed, close } = open();
        const element = place();
        element.focus();
        key(element, 'Escape');
        expect(dismissed).toHaveBeenCalledTimes(1);
        close();
      }
    });

    it(`${name}: Tab and Shift+Tab stay inside, also from outside the card`, () => {
      open();
      const [first, last] = [stops()[0], stops().at(-1)];
      expect(card().contains(document.activeElement)).toBe(true);
      const moves = [
        [last, {}, first],
        [first, { shiftKey: true }, last],
        [card(), { shiftKey: true }, last],
        [document.body, {}, first],
        [document.body, { shiftKey: true }, last],
      ];
      for (const [from, options, to] of moves) {
        from.focus();
        key(from, 'Tab', options);
        expect(document.activeElement).toBe(to);
      }
      // Between the edges the browser moves the focus itself.
      first.focus();
      expect(key(first, 'Tab')).toBe(true);
    });
  }

  it('the focus goes back to where it was when the dialog closes, and stays put when that is gone', () => {
    for (const openerGoes of [false, true]) {
      const opener = document.createElement('button');
      document.body.append(opener);
      opener.focus();
      const { close } = dialogs['title dialog']();
      expect(document.activeElement).toBe(document.querySelector('[data-dialog="title"] input'));
      if (openerGoes) opener.remove();
      close();
      expect(document.activeElement).toBe(openerGoes ? document.body : opener);
    }
  });

  it('a popup over a dialog takes the keys; one without a way to dismiss it ignores Escape', () => {
    const below = dialogs['title dialog']();
    const choose = vi.fn();
    const top = show(Modal, {
      kind: 'cap',
      icon: 'clock',
      title: 'Still recording?',
      message: '…',
      primary: 'Continue',
      secondary: 'Stop',
      onPrimary: choose,
      onSecondary: choose,
    });
    const [topCard] = [...document.querySelectorAll('[aria-modal="true"]')].slice(-1);
    expect(document.activeElement).toBe(topCard);
    key(document.activeElement, 'Escape');
    expect([below.dismissed.mock.calls.length, choose.mock.calls.length]).toEqual([0, 0]);
    const buttons = [...topCard.querySelectorAll('button')];
    buttons.at(-1).focus();
    key(buttons.at(-1), 'Tab');
    expect(document.activeElement).toBe(buttons[0]);
    top.close();
    expect(document.activeElement).toBe(document.querySelector('[data-dialog="title"] input'));
    key(document.activeElement, 'Escape');
    expect(below.dismissed).toHaveBeenCalledTimes(1);
  });
});
