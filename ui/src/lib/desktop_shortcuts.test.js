import { describe, expect, it } from 'vitest';
import { chordWithKey, desktopShortcutLines, modifiersOnly, swayChords } from './desktop_shortcuts.js';

describe('sway chords', () => {
  it('name modifiers and keys as sway does, a chord of modifiers once for each that may come last', () => {
    const cases = [
      ['Cmd+Option', ['Mod4+Alt_L', 'Mod1+Super_L']],
      ['Option+Cmd', ['Mod1+Super_L', 'Mod4+Alt_L']],
      ['Cmd+Ctrl+Shift', ['Mod4+Ctrl+Shift_L', 'Mod4+Shift+Control_L', 'Ctrl+Shift+Super_L']],
      ['Alt+R', ['Mod1+r']],
      ['Ctrl+Shift+Space', ['Ctrl+Shift+space']],
      ['Super+F9', ['Mod4+F9']],
      ['Shift', ['Shift_L']],
      ['Fn+F5', null],
      ['A+B', null],
      ['', null],
      [null, null],
    ];
    for (const [text, chords] of cases) expect(swayChords(text), String(text)).toEqual(chords);
  });
});

describe('chords for the shortcut portal', () => {
  it('tell a chord of modifiers alone and give it a key', () => {
    const cases = [
      ['Cmd+Option', true, 'Cmd+Option+Space'],
      ['Ctrl', true, 'Ctrl+Space'],
      ['Cmd+Option+Space', false, 'Cmd+Option+Space'],
      ['Alt+R', false, 'Alt+R'],
      ['', false, ''],
    ];
    for (const [text, alone, withKey] of cases) {
      expect(modifiersOnly(text), text).toBe(alone);
      expect(chordWithKey(text), text).toBe(withKey);
    }
  });
});

describe('desktop shortcut lines', () => {
  it('give sway a press and a release for each press order of push-to-talk, and the toggle', () => {
    expect(desktopShortcutLines('sway', { ptt: 'Cmd+Option', toggle: 'Alt+R' })).toEqual({
      kind: 'config',
      lines: [
        'bindsym --no-repeat Mod4+Alt_L exec parlix --ptt-press',
        'bindsym --release Mod4+Alt_L exec parlix --ptt-release',
        'bindsym --no-repeat Mod1+Super_L exec parlix --ptt-press',
        'bindsym --release Mod1+Super_L exec parlix --ptt-release',
        'bindsym --no-repeat Mod1+r exec parlix --toggle-recording',
      ],
    });
    expect(desktopShortcutLines('sway', { ptt: 'Ctrl+P', toggle: 'Cmd+Ctrl' }).lines).toEqual([
      'bindsym --no-repeat Ctrl+p exec parlix --ptt-press',
      'bindsym --release Ctrl+p exec parlix --ptt-release',
      'bindsym --no-repeat Mod4+Control_L exec parlix --toggle-recording',
      'bindsym --no-repeat Ctrl+Super_L exec parlix --toggle-recording',
    ]);
  });

  it('fall back to keys sway can bind when a hotkey cannot be', () => {
    expect(desktopShortcutLines('sway', { ptt: 'Fn+F5', toggle: '' }).lines).toEqual([
      'bindsym --no-repeat Mod4+F9 exec parlix --ptt-press',
      'bindsym --release Mod4+F9 exec parlix --ptt-release',
      'bindsym --no-repeat Mod4+F10 exec parlix --toggle-recording',
    ]);
  });

  it('give GNOME and KDE, whose shortcuts fire on a press only, the dictation toggle', () => {
    for (const desktop of ['gnome', 'kde'])
      expect(desktopShortcutLines(desktop, { ptt: 'Cmd+Option', toggle: 'Alt+R' })).toEqual({
        kind: 'custom',
        commands: ['parlix --toggle-dictation', 'parlix --toggle-recording'],
      });
  });

  it('give other compositors the commands for a press and a release, and the dictation toggle', () => {
    for (const desktop of ['wlroots', 'other'])
      expect(desktopShortcutLines(desktop, {}).commands).toEqual([
        'parlix --ptt-press',
        'parlix --ptt-release',
        'parlix --toggle-dictation',
        'parlix --toggle-recording',
      ]);
  });
});
