import { describe, expect, it } from 'vitest';
import { hotkeyCaps, hotkeyLabel } from './hotkeys.js';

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
