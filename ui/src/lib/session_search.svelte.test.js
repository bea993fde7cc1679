import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SEARCH_DELAY_MS, SessionSearch } from './session_search.svelte.js';

describe('the text searched for as it is typed', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  const D = SEARCH_DELAY_MS;
  it.each([
    { name: 'a text typed after a pause, at once', typed: [[0, 'o']], searched: [[0, 'o']] },
    { name: 'blanks around it left out', typed: [[0, '  ou ']], searched: [[0, 'ou']] },
    {
      name: 'keys quicker than the delay, once the text is still',
      typed: [
        [0, 'o'],
        [D / 3, 'ou'],
        [(2 * D) / 3, 'oud'],
      ],
      searched: [
        [0, 'o'],
        [(2 * D) / 3 + D, 'oud'],
      ],
    },
    {
      name: 'a key after a pause as long as the delay, at once again',
      typed: [
        [0, 'o'],
        [D / 3, 'ou'],
        [3 * D, 'oud'],
      ],
      searched: [
        [0, 'o'],
        [D / 3 + D, 'ou'],
        [3 * D, 'oud'],
      ],
    },
    {
      name: 'a text cleared, at once, and what was typed before it never',
      typed: [
        [0, 'o'],
        [D / 3, 'ou'],
        [D / 2, ''],
      ],
      searched: [
        [0, 'o'],
        [D / 2, ''],
      ],
    },
  ])('$name', ({ typed, searched }) => {
    const search = new SessionSearch({ timers: globalThis });
    /** @type {[number, string][]} */
    const seen = [];
    let last = search.query;
    const note = () => {
      if (search.query !== last) seen.push([Date.now(), (last = search.query)]);
    };
    for (let t = 0; t <= 5 * D; t++) {
      for (const [at, text] of typed) if (at === t) search.setSearch(text);
      note();
      vi.advanceTimersByTime(1);
      note();
    }
    expect(seen).toEqual(searched);
  });
});
