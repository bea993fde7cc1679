import { afterEach, describe, expect, it } from 'vitest';
import {
  audioPath,
  dayOf,
  durationText,
  pageCount,
  pageNumbers,
  piecePage,
  sentences,
  shorten,
  startTime,
} from './session_text.js';

// Words of five letters and a blank: six characters each, so a cut's place is easy to tell.
const words = (n) => Array.from({ length: n }, (_, i) => `w${String(i).padStart(3, '0')}x`).join(' ');
// A text whose only sentence end is the "." at character `at` (1-based), then more words.
const endAt = (at, total) => {
  const head = `${'a'.repeat(at - 1)}.`;
  return `${head} ${words(Math.ceil((total - at) / 6))}`.slice(0, total);
};

describe('preview shortening', () => {
  it.each([
    ['a short text, blanks folded', '  Hallo \n\n team  ', 'Hallo team'],
    ['exactly 380 characters, whole', 'x'.repeat(380), 'x'.repeat(380)],
    ['the last sentence end at 200 ends there with " …"', endAt(200, 500), `${'a'.repeat(199)}. …`],
    ['an end at 153 is far enough in', endAt(153, 500), `${'a'.repeat(152)}. …`],
    ['an end at 152 is not: cut at the last blank, "…" without one', endAt(152, 500), null],
    ['an end at 100 only: cut at the last blank before 380', endAt(100, 500), null],
    ['an ellipsis as the end gets no second one', `${'b'.repeat(199)}… ${words(60)}`, `${'b'.repeat(199)}…`],
    ['a sentence end right at the 380th character counts', `${'c'.repeat(379)}.d ${words(5)}`, `${'c'.repeat(379)}. …`],
    ['a "." inside a number is no sentence end', `It costs 3.5 million ${words(70)}`, null],
    ['no blank at all: the 380 characters and "…"', 'y'.repeat(400), `${'y'.repeat(380)}…`],
  ])('%s', (_, text, expected) => {
    const got = shorten(text);
    if (expected !== null) {
      expect(got).toBe(expected);
      return;
    }
    // Cut at a blank: the longest run of whole words within 380 characters.
    const flat = text.replace(/\s+/g, ' ').trim();
    const head = flat.slice(0, 380);
    expect(got).toBe(`${head.slice(0, head.lastIndexOf(' '))}…`);
    expect(got.length).toBeLessThanOrEqual(381);
  });

  it('an end at exactly 380 of a longer run is a sentence end only before a blank or the cut', () => {
    expect(shorten(`${'e'.repeat(300)}. ${'f'.repeat(77)}? ${words(10)}`)).toBe(
      `${'e'.repeat(300)}. ${'f'.repeat(77)}? …`,
    );
  });
});

describe('sentence cuts', () => {
  it.each([
    [
      'an inner decimal point does not end a sentence',
      'It costs 3.5 million. Next step',
      ['It costs 3.5 million.', 'Next step'],
    ],
    ['a run of marks ends one sentence', 'Really?! Yes... Done…  Next', ['Really?!', 'Yes...', 'Done…', 'Next']],
    ['"e.g" inside a sentence stays', 'Use e.g the mic. Then stop.', ['Use e.g the mic.', 'Then stop.']],
    ['no cut: one sentence', 'geen punt hier', ['geen punt hier']],
    ['blank and empty texts have none', '   ', []],
    ['line breaks count as whitespace', 'Een.\nTwee.', ['Een.', 'Twee.']],
  ])('%s', (_, text, expected) => {
    expect(sentences(text)).toEqual(expected);
  });
});

describe('page counts and numbers', () => {
  it.each([
    [0, 10, 1],
    [1, 10, 1],
    [10, 10, 1],
    [11, 10, 2],
    [3, 1_000_000, 1],
  ])('%i entries of %i a page make %i pages', (count, size, pages) => {
    expect(pageCount(count, size)).toBe(pages);
  });

  const E = null;
  it.each([
    [1, 0, [0]],
    [7, 3, [0, 1, 2, 3, 4, 5, 6]],
    [8, 0, [0, 1, 2, 3, 4, E, 7]],
    [8, 2, [0, 1, 2, 3, 4, E, 7]],
    [8, 3, [0, 1, 2, 3, 4, 5, E, 7]],
    [8, 5, [0, E, 3, 4, 5, 6, 7]],
    [8, 7, [0, E, 3, 4, 5, 6, 7]],
    [10, 5, [0, E, 3, 4, 5, 6, 7, E, 9]],
    [10, 6, [0, E, 4, 5, 6, 7, 8, 9]],
    [10, 9, [0, E, 5, 6, 7, 8, 9]],
    [20, 3, [0, 1, 2, 3, 4, 5, E, 19]],
  ])('%i pages at page %i offer %j', (pages, current, expected) => {
    expect(pageNumbers(pages, current)).toEqual(expected);
  });

  const pieces = [
    { relative_time: '00:30', text: ' Hallo ' },
    { relative_time: '01:00', text: '  ' },
    { relative_time: '01:30', text: 'team' },
  ];
  it.each([
    [
      'all on one page, blank pieces left out',
      pieces,
      0,
      {},
      { page: 0, pages: 1, text: 'Hallo team', heading: '00:30 – 01:30' },
    ],
    [
      'a page beyond the last reads as the last',
      pieces,
      5,
      { size: 2 },
      { page: 1, pages: 2, text: 'team', heading: '01:30' },
    ],
    [
      'a page before the first reads as the first',
      pieces,
      -1,
      { size: 2 },
      { page: 0, pages: 2, text: 'Hallo', heading: '00:30 – 01:00' },
    ],
    [
      'a stored transcript of one piece has no heading',
      pieces.slice(0, 1),
      0,
      { headAlone: false },
      { page: 0, pages: 1, text: 'Hallo', heading: '' },
    ],
    ['a live one does', pieces.slice(0, 1), 0, {}, { page: 0, pages: 1, text: 'Hallo', heading: '00:30' }],
    ['no pieces: one empty page', [], 0, {}, { page: 0, pages: 1, text: '', heading: '' }],
  ])('%s', (_, list, page, how, expected) => {
    expect(piecePage(list, page, how)).toEqual(expected);
  });
});

describe('days', () => {
  describe('across a change of the clocks', () => {
    const zone = process.env.TZ;
    afterEach(() => {
      process.env.TZ = zone;
    });
    // Amsterdam's clocks went forward on 2025-03-30, a day of 23 hours: 24 hours before half
    // past midnight the next day is still the day before that.
    it.each([
      ['Europe/Amsterdam', new Date('2025-03-30T22:30:00Z'), '2025-03-30T10:00:00', 'yesterday'],
      ['Europe/Amsterdam', new Date('2025-03-30T22:30:00Z'), '2025-03-29T10:00:00', '2025-03-29'],
      ['Europe/Amsterdam', new Date('2025-10-26T23:30:00Z'), '2025-10-26T10:00:00', 'yesterday'],
      ['UTC', new Date('2025-03-31T00:30:00Z'), '2025-03-30T10:00:00', 'yesterday'],
    ])('in %s at %s, %s is %s', (tz, now, startedAt, expected) => {
      process.env.TZ = tz;
      expect(dayOf(startedAt, now)).toBe(expected);
    });
  });
});

describe('row texts', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [-3, ''],
    [Number.NaN, ''],
    [0.4, '0s'],
    [59, '59s'],
    [59.9, '59s'],
    [60, '1 min'],
    [119, '1 min'],
    [7_500, '125 min'],
  ])('a duration of %s seconds reads %j', (seconds, expected) => {
    expect(durationText(seconds)).toBe(expected);
  });

  it.each([
    [undefined, ''],
    ['2025-03-14T14:05:09', '14:05'],
    ['2025-03-14', '2025-03-14'],
    ['2025-03-14T9:5', '9:5'],
  ])('a start of %s shows %j', (startedAt, expected) => {
    expect(startTime(startedAt)).toBe(expected);
  });

  it.each([
    ['/home/u/Parlix/', 'a.mp3', '/home/u/Parlix/a.mp3'],
    ['/home/u/Parlix//', 'a.mp3', '/home/u/Parlix/a.mp3'],
    ['', 'a.mp3', ''],
    ['/home/u/Parlix', '', ''],
  ])('the audio of %j and %j is at %j', (folder, file, expected) => {
    expect(audioPath(folder, file)).toBe(expected);
  });
});
