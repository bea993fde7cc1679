import { describe, expect, it } from 'vitest';
import { pttErrorHint, pttErrorText } from './ptt_errors.js';

describe('pttErrorText', () => {
  it('words an early failure around the reason the core sends apart, never reading its English', () => {
    const cases = [
      [
        { code: 'microphone', message: 'audio start: device busy', reason: 'device busy' },
        'Could not start the microphone: device busy',
      ],
      [
        { code: 'encoder', message: 'MP3 finalize: No space left on device', reason: 'No space left on device' },
        'Could not encode the audio: No space left on device',
      ],
      // The message alone is not taken apart: without a reason the page says it has none.
      [{ code: 'encoder', message: 'MP3 encoder: gone' }, 'Could not encode the audio: no details'],
      [{ code: 'microphone', message: 'audio start: ', reason: '  ' }, 'Could not start the microphone: no details'],
      // A code the page does not know shows the core's text as it is.
      [{ code: 'brand_new', message: 'something new' }, 'something new'],
    ];
    for (const [error, text] of cases) expect(pttErrorText(error), error.message).toBe(text);
  });

  it('offers the hotkey again only where trying again helps', () => {
    expect(['network', 'encoder', 'no_api_key', 'paste_failed'].map(pttErrorHint)).toEqual([
      'retry',
      null,
      'apiKey',
      null,
    ]);
  });
});
