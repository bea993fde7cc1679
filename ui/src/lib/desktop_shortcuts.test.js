import { describe, expect, it } from 'vitest';
import { desktopShortcutLines, swayChord } from './desktop_shortcuts.js';

describe('sway chords', () => {
  it('name modifiers and keys as sway does', () => {
    const cases = [
      ['Cmd+Option', 'Mod4+Alt_L'],
      ['Option+Cmd', 'Mod1+Super_L'],
      ['Alt+R', 'Mod1+r'],
      ['Ctrl+Shift+Space', 'Ctrl+Shift+space'],
      ['Super+F9', 'Mod4+F9'],
      ['Shift', 'Shift_L'],
      ['Fn+F5', null],
      ['A+B', null],
      ['', null],
      [null, null],
    ];
    for (const [text, chord] of cases) expect(swayChord(text), String(text)).toBe(chord);
  });
});

describe('desktop shortcut lines', () => {
  it('give sway a press and a release for push-to-talk, and the toggle', () => {
    expect(desktopShortcutLines('sway', { ptt: 'Cmd+Option', toggle: 'Alt+R' })).toEqual({
      kind: 'config',
      lines: [
        'bindsym --no-repeat Mod4+Alt_L exec parlix --ptt-press',
        'bindsym --release Mod4+Alt_L exec parlix --ptt-release',
        'bindsym --no-repeat Mod1+r exec parlix --toggle-recording',
      ],
    });
  });

  it('fall back to keys sway can bind when a hotkey cannot be', () => {
    expect(desktopShortcutLines('sway', { ptt: 'Fn+F5', toggle: '' }).lines).toEqual([
      'bindsym --no-repeat Mod4+F9 exec parlix --ptt-press',
      'bindsym --release Mod4+F9 exec parlix --ptt-release',
      'bindsym --no-repeat Mod4+F10 exec parlix --toggle-recording',
    ]);
  });

  it('give GNOME and KDE the toggle as a custom shortcut', () => {
    for (const desktop of ['gnome', 'kde'])
      expect(desktopShortcutLines(desktop, { ptt: 'Cmd+Option', toggle: 'Alt+R' })).toEqual({
        kind: 'custom',
        commands: ['parlix --toggle-recording'],
      });
  });

  it('give other compositors the commands for a press and a release', () => {
    for (const desktop of ['wlroots', 'other'])
      expect(desktopShortcutLines(desktop, {}).commands).toEqual([
        'parlix --ptt-press',
        'parlix --ptt-release',
        'parlix --toggle-recording',
      ]);
  });
});
