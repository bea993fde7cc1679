import { describe, expect, it } from 'vitest';
import { reachText, shortcutReach } from './shortcut_reach.js';
import en from './i18n/locales/en.js';

describe('what the page teaches as the shortcut', () => {
  it.each([
    ['not known yet', null, 'hotkeys'],
    ['X11', { session: 'x11', desktop: 'other', read: 'x11' }, 'hotkeys'],
    ['X11 without its extensions', { session: 'x11', desktop: 'other', read: 'none' }, 'hotkeys'],
    ['Wayland with the kernel keyboards', { session: 'wayland', desktop: 'gnome', read: 'input_devices' }, 'hotkeys'],
    ['KDE through the portal', { session: 'wayland', desktop: 'kde', read: 'global_shortcuts_portal' }, 'hotkeys'],
    [
      'the portal, push-to-talk of modifiers alone',
      { session: 'wayland', desktop: 'gnome', read: 'global_shortcuts_portal', remedies: ['hotkey_with_key'] },
      'none',
    ],
    ['sway without key access', { session: 'wayland', desktop: 'sway', read: 'none' }, 'desktop'],
    ['GNOME without key access', { session: 'wayland', desktop: 'gnome', read: 'none' }, 'none'],
    ['another wlroots desktop', { session: 'wayland', desktop: 'wlroots', read: 'none' }, 'none'],
  ])('%s: %o teaches the %s', (_, keyboard, reach) => {
    expect(shortcutReach(keyboard)).toBe(reach);
  });

  it('has a text in each form for every text that names a hotkey', () => {
    for (const key of ['coach.directType.body', 'coach.recording.body'])
      for (const reach of /** @type {const} */ (['hotkeys', 'desktop', 'none']))
        expect(en[reachText(key, reach)]).toBeTruthy();
  });
});
