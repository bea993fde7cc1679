import { describe, expect, it, vi } from 'vitest';
import { applyTheme, resolveTheme } from './theme.js';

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
