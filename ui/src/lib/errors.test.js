import { afterEach, describe, expect, it, vi } from 'vitest';
import { FAILURE_TOAST_MS, errorText, reportFailure } from './errors.js';
import { setLocale } from './i18n/i18n.svelte.js';

afterEach(() => vi.restoreAllMocks());

describe('error funnel', () => {
  it('shows what the core said, unchanged, whatever the rejection holds', () => {
    const cases = [
      ['Session not found: a', 'Session not found: a'],
      [new Error('disk full'), 'disk full'],
      [{ message: 'plain object' }, 'plain object'],
      [42, '42'],
      [null, 'null'],
    ];
    for (const [error, text] of cases) expect(errorText(error)).toBe(text);
  });

  it('logs a failed command under its context and asks the root view for one error toast', () => {
    setLocale('en');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const win = new EventTarget();
    const asked = [];
    win.addEventListener('show-toast', (e) => asked.push(e.detail));
    vi.stubGlobal('window', win);
    expect(reportFailure('[x] save failed:', 'No space left')).toBe('No space left');
    vi.unstubAllGlobals();
    expect(warn).toHaveBeenCalledWith('[x] save failed:', 'No space left');
    expect(asked).toEqual([{ message: 'Error: No space left', type: 'error', duration: FAILURE_TOAST_MS }]);

    const toast = vi.fn();
    reportFailure('[y]', new Error('gone'), { toast });
    expect(toast).toHaveBeenCalledWith('Error: gone', 'error', FAILURE_TOAST_MS);
  });
});
