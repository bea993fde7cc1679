import { describe, expect, it } from 'vitest';
import { suppressContextMenu } from './context_menu.js';

describe('context menu', () => {
  it("keeps the web view's menu out of the page, except in text fields and over a selection", () => {
    const stop = suppressContextMenu(document);
    document.body.innerHTML = '<p id="p">Hallo wereld</p><input id="i" /><textarea id="t"></textarea>';
    const open = (id) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(event);
      return !event.defaultPrevented;
    };
    expect([open('p'), open('i'), open('t')]).toEqual([false, true, true]);
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('p'));
    getSelection().addRange(range);
    expect(open('p')).toBe(true);
    getSelection().removeAllRanges();
    stop();
    expect(open('p')).toBe(true);
    document.body.innerHTML = '';
  });
});
