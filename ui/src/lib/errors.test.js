import { afterEach, describe, expect, it, vi } from 'vitest';
import { FAILURE_TOAST_MS, errorText, reportFailure } from './errors.js';
import { setLocale } from './i18n/i18n.svelte.js';
import { toastRecorder } from '../testing/page_helpers.js';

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

  it('logs a failed command under its context and shows one error toast', () => {
    setLocale('en');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const toasts = toastRecorder();
    expect(reportFailure('[x] save failed:', 'No space left', toasts)).toBe('No space left');
    reportFailure('[y]', new Error('gone'), toasts);
    expect(warn).toHaveBeenCalledWith('[x] save failed:', 'No space left');
    expect(toasts.shown).toEqual([
      { message: 'Error: No space left', type: 'error', duration: FAILURE_TOAST_MS },
      { message: 'Error: gone', type: 'error', duration: FAILURE_TOAST_MS },
    ]);
  });
});
