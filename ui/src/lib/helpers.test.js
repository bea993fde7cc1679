import { describe, expect, it, vi } from 'vitest';
import { hotkeyCaps, hotkeyLabel } from './hotkeys.js';
import { formatElapsed, formatPosition } from './format.js';
import { applyTheme, resolveTheme } from './theme.js';
import { suppressContextMenu } from './context_menu.js';

describe('hotkey caps', () => {
  it('splits at plus, trims, and shows modifiers under their Linux names', () => {
    const cases = [
      ['Alt+R', ['Alt', 'R']],
      ['Cmd + Escape', ['Super', 'Escape']],
      ['Win+Super+Option+Shift+Ctrl+Space', ['Super', 'Super', 'Alt', 'Shift', 'Ctrl', 'Space']],
      ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']],
      ['F8', ['F8']],
      ['', []],
      [undefined, []],
    ];
    for (const [text, caps] of cases) expect(hotkeyCaps(text), String(text)).toEqual(caps);
  });
  it('reads the same in a sentence', () => {
    expect(['Cmd+Option', 'Ctrl + Shift + R', 'F8', ''].map(hotkeyLabel)).toEqual([
      'Super+Alt',
      'Ctrl+Shift+R',
      'F8',
      '',
    ]);
  });
});

describe('time texts', () => {
  it('elapsed time keeps hours as minutes', () => {
    expect([0, 5, 425, 7500, 3599].map(formatElapsed)).toEqual(['00:00', '00:05', '07:05', '125:00', '59:59']);
  });
  it('a position pads only the seconds and shows 0:00 when unknown', () => {
    expect([0, 61.9, 600, NaN, Infinity].map(formatPosition)).toEqual(['0:00', '1:01', '10:00', '0:00', '0:00']);
  });
});

function fakeMedia(dark) {
  const listeners = new Set();
  const query = {
    matches: dark,
    addEventListener: (_, f) => listeners.add(f),
    removeEventListener: (_, f) => listeners.delete(f),
  };
  return { matchMedia: () => query, listeners, flip: (d) => [...listeners].forEach((f) => f({ matches: d })) };
}

describe('theme', () => {
  it('resolves a setting to a scheme', () => {
    const dark = fakeMedia(true).matchMedia;
    const light = fakeMedia(false).matchMedia;
    expect([
      resolveTheme('auto', dark),
      resolveTheme('auto', light),
      resolveTheme('dark', light),
      resolveTheme('x', dark),
    ]).toEqual(['dark', 'light', 'dark', 'light']);
  });

  it('follows the system only while the theme is auto, and ignores a failing title bar', async () => {
    const media = fakeMedia(false);
    const root = document.createElement('html');
    const invoke = vi.fn().mockRejectedValue('no window');
    applyTheme('', { invoke, root, matchMedia: media.matchMedia });
    expect(root.getAttribute('data-theme')).toBe('light');
    media.flip(true);
    expect(root.getAttribute('data-theme')).toBe('dark');
    await vi.waitFor(() => expect(invoke).toHaveBeenLastCalledWith('set_titlebar_theme', { theme: 'dark' }));
    applyTheme('light', { invoke, root, matchMedia: media.matchMedia });
    expect(media.listeners.size).toBe(0);
    media.flip(true);
    expect(root.getAttribute('data-theme')).toBe('light');
  });
});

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
