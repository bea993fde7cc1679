import { describe, expect, it } from 'vitest';
import { ListWindow } from './list_window.svelte.js';

// A list of `rows` rows of 50 px under one heading of 30 px, on a screen of 200 px with 100 px
// drawn beyond it.
function listOf(rows) {
  const state = $state({
    items: [
      { key: 'd:today', kind: 'day' },
      ...Array.from({ length: rows }, (_, i) => ({ key: `s:${i}`, kind: 'row' })),
    ],
  });
  const list = new ListWindow({ items: () => state.items, estimates: { day: 30, row: 50 }, margin: 100 });
  list.height = 100;
  return { list, state };
}
const keys = (shown) => shown.entries.map((e) => (e.kind === 'gap' ? `gap ${e.height}` : e.key));
// Everything drawn and left out adds up to the whole list.
const span = (list, shown) =>
  shown.before +
  shown.after +
  shown.entries.reduce((sum, e) => sum + (e.kind === 'gap' ? e.height : list.heightOf(e.key)), 0);

describe('the part of a list that is drawn', () => {
  it('is the screen and a margin on each side, with room for the rest above and below', () => {
    const { list } = listOf(1_000);
    expect(list.total).toBe(30 + 1_000 * 50);
    const cases = [
      { top: 0, first: 'd:today', last: 's:3' },
      { top: 1_030, first: 's:18', last: 's:23' },
      { top: list.total - 100, first: 's:996', last: 's:999' },
      // Below the screen and its margin: nothing drawn, all of it room.
      { top: -500, first: undefined, last: undefined },
    ];
    for (const { top, first, last } of cases) {
      list.top = top;
      const shown = list.shown();
      const drawn = keys(shown);
      expect([drawn[0], drawn.at(-1)], `scrolled to ${top}`).toEqual([first, last]);
      expect(shown.before, `scrolled to ${top}`).toBe(first === undefined ? 0 : list.offsetOf(first));
      expect(span(list, shown), `scrolled to ${top}`).toBe(list.total);
    }
  });

  it('keeps the kept rows drawn where they are, above or below the screen, with the room between them', () => {
    const { list } = listOf(1_000);
    list.top = 25_030;
    const screen = keys(list.shown());
    const first = screen[0];
    const after = `s:${Number(screen.at(-1).slice(2)) + 1}`;
    const gap = (from, to) => `gap ${list.offsetOf(to) - list.offsetOf(from)}`;
    const cases = [
      { kept: ['s:2'], drawn: ['s:2', gap('s:3', first), ...screen] },
      { kept: ['s:900'], drawn: [...screen, gap(after, 's:900'), 's:900'] },
      { kept: [`s:${Number(first.slice(2)) - 1}`], drawn: [`s:${Number(first.slice(2)) - 1}`, ...screen] },
      {
        kept: ['s:900', null, 's:2', screen[2], 'gone', 's:2'],
        drawn: ['s:2', gap('s:3', first), ...screen, gap(after, 's:900'), 's:900'],
      },
    ];
    for (const { kept, drawn } of cases) {
      const shown = list.shown(kept);
      expect(keys(shown), `keeping ${kept}`).toEqual(drawn);
      expect(span(list, shown), `keeping ${kept}`).toBe(list.total);
    }
  });

  it('keeps measured heights by key across a new list, counts undrawn rows as the first measured, and says how far rows above the screen grew', () => {
    const { list, state } = listOf(100);
    // The first rows measured set the guess for the others.
    expect(
      list.measure([
        ['d:today', 30],
        ['s:0', 40],
        ['s:1', 60],
      ]),
    ).toBe(0);
    expect(list.total).toBe(30 + 100 * 50);
    expect(
      list.measure([
        ['s:2', 40],
        ['s:3', 40],
      ]),
    ).toBe(0);
    expect(list.total).toBe(30 + 100 * 50 - 20);
    // Scrolled down, a row above the screen grows (expanded) and one on screen too: only the
    // first moves what is shown.
    list.top = 1_000;
    expect(
      list.measure([
        ['s:5', 250],
        ['s:20', 90],
      ]),
    ).toBe(200);
    // A search leaves a few rows; clearing it brings the heights back with them.
    const all = state.items;
    state.items = [all[0], all[6]];
    expect(list.total).toBe(30 + 250);
    state.items = all;
    expect(list.heightOf('s:5')).toBe(250);
    expect(list.heightOf('s:20')).toBe(90);
  });
});

describe('a long list of which few rows are held', () => {
  it('counts a run as its rows and days, and takes no height from a view that is not laid out', () => {
    const state = $state({
      items: [
        { key: 'd:today', kind: 'day' },
        { key: 's:0', kind: 'row' },
        { key: 'r:1', kind: 'run', of: 'row', count: 99_999 },
      ],
    });
    const list = new ListWindow({ items: () => state.items, estimates: { day: 30, row: 50 }, margin: 100 });
    list.height = 100;
    expect(list.total).toBe(30 + 100_000 * 50);
    // A run that takes whole days has their headings' height too.
    state.items = [...state.items, { key: 'r:100000', kind: 'run', of: 'row', count: 40, besides: { day: 2 } }];
    expect(list.heightOf('r:100000')).toBe(40 * 50 + 2 * 30);
    state.items = state.items.slice(0, 3);
    // A hidden view measures everything at 0 px: the guesses stay, so the window stays small.
    list.measure([
      ['d:today', 0],
      ['s:0', 0],
    ]);
    expect(list.total).toBe(30 + 100_000 * 50);
    list.top = 2_000_000;
    expect(keys(list.shown())).toEqual(['r:1']);
    list.measure([['s:0', 70]]);
    expect(list.heightOf('r:1')).toBe(99_999 * 70);
  });
});

describe('what is on screen when items above it come and go', () => {
  const row = (key) => ({ key, kind: 'row' });
  const day = (key) => ({ key, kind: 'day' });
  /** @param {{ key: string }[]} items @param {string} after @param {...{ key: string }} added */
  const insertAfter = (items, after, ...added) => {
    const at = items.findIndex((item) => item.key === after) + 1;
    return [...items.slice(0, at), ...added, ...items.slice(at)];
  };
  const without = (items, ...keys) => items.filter((item) => !keys.includes(item.key));
  // Where an item shows against the top of what shows.
  const onScreen = (list, key) => list.offsetOf(key) - (list.top + list.covered);

  // Each case scrolls the list of 1 000 rows (s:20 starts at 1 030) to `top`, with `covered`
  // of it under a head, and changes the items; `held` keeps its place on screen.
  const cases = [
    { name: 'a row added above', top: 1_030, change: (i) => insertAfter(i, 'd:today', row('s:new')), shift: 50 },
    { name: 'a row removed above', top: 1_030, change: (i) => without(i, 's:3'), shift: -50 },
    {
      name: 'rows added and removed above at once',
      top: 1_030,
      change: (i) => insertAfter(without(i, 's:3', 's:4'), 'd:today', row('s:new')),
      shift: -50,
    },
    {
      name: 'a day heading added above with its row',
      top: 1_030,
      change: (i) => [day('d:tomorrow'), row('s:new'), ...i],
      shift: 80,
    },
    {
      name: 'a day heading removed above with its only row',
      top: 1_030,
      before: (i) => insertAfter(i, 's:2', day('d:monday'), row('s:monday')),
      change: (i) => without(i, 'd:monday', 's:monday'),
      shift: -80,
    },
    {
      name: 'halfway into the first row shown',
      top: 1_055,
      change: (i) => insertAfter(i, 'd:today', row('s:new')),
      shift: 50,
      held: 's:20',
    },
    {
      name: 'the first row shown itself removed: the next keeps its place',
      top: 1_040,
      change: (i) => without(i, 's:20'),
      shift: -50,
      held: 's:21',
    },
    {
      name: 'a row added just above the first shown, under the head',
      top: 1_000,
      covered: 30,
      change: (i) => insertAfter(i, 's:19', row('s:new')),
      shift: 50,
    },
    { name: 'a row added below', top: 1_030, change: (i) => insertAfter(i, 's:500', row('s:new')), shift: 0 },
    {
      name: 'at the top: the new row shows first',
      top: 0,
      change: (i) => insertAfter(i, 'd:today', row('s:new')),
      shift: 0,
      held: 's:new',
      at: 30,
    },
    {
      name: 'at the top under a head: the new day shows first',
      top: -40,
      covered: 40,
      change: (i) => [day('d:tomorrow'), row('s:new'), ...i],
      shift: 0,
      held: 'd:tomorrow',
      at: 0,
    },
    {
      // A view scrolled under a card by its height, which is not a whole number of pixels.
      name: 'a pixel off the top under a head: the new day shows first',
      top: -39,
      covered: 40,
      change: (i) => [day('d:tomorrow'), row('s:new'), ...i],
      shift: 0,
      held: 'd:tomorrow',
      at: -1,
    },
    {
      name: 'a row expanded above, a row added above it',
      top: 1_230,
      measured: [['s:5', 250]],
      change: (i) => insertAfter(i, 'd:today', row('s:new')),
      shift: 50,
    },
    {
      name: 'the first row shown expanded, a row added above',
      top: 1_230,
      measured: [['s:20', 400]],
      change: (i) => insertAfter(i, 'd:today', row('s:new')),
      shift: 50,
      held: 's:20',
    },
    { name: 'a search leaves none of the rows shown', top: 1_030, change: (i) => i.slice(0, 3), shift: 0 },
  ];

  it('keeps the first item shown where it is, and at the top lets the new ones show', () => {
    for (const { name, top, covered = 0, before, measured, change, shift, held = 's:20', at } of cases) {
      const { list, state } = listOf(1_000);
      if (before) state.items = before(state.items);
      // The rows first drawn, at the top, have set the guess for the others.
      list.measure([
        ['d:today', 30],
        ['s:0', 50],
      ]);
      if (measured) list.measure(measured);
      list.covered = covered;
      list.top = top;
      expect(list.settle(), `${name}: nothing changed yet`).toBe(0);
      const was = at ?? onScreen(list, held);
      state.items = change(state.items);
      expect(list.settle(), name).toBe(shift);
      expect(list.top, `${name}: scrolled by as much`).toBe(top + shift);
      if (list.offsetOf(held) !== undefined) expect(onScreen(list, held), `${name}: ${held} on screen`).toBe(was);
      // Settled, the list is held where it is now.
      expect(list.settle(), `${name}: once settled`).toBe(0);
    }
  });

  it('keeps it there through a new row drawn and measured, and a row measured before the new one came', () => {
    const orders = {
      'added, then measured': [
        (state) => (state.items = insertAfter(state.items, 'd:today', row('s:new'))),
        (state, list) => list.measure([['s:new', 80]]),
      ],
      'measured, then added': [
        (state, list) => list.measure([['s:2', 80]]),
        (state) => (state.items = insertAfter(state.items, 'd:today', row('s:new'))),
      ],
    };
    for (const [order, steps] of Object.entries(orders)) {
      const { list, state } = listOf(1_000);
      // The first rows drawn have set the guess for the others.
      list.measure([
        ['d:today', 30],
        ['s:0', 50],
      ]);
      list.top = 1_030;
      const was = onScreen(list, 's:20');
      let scrolled = 0;
      for (const step of steps) {
        const measuredShift = step(state, list);
        scrolled += typeof measuredShift === 'number' ? measuredShift : list.settle();
        expect(onScreen(list, 's:20'), order).toBe(was);
      }
      expect(scrolled, order).toBe(80);
      expect(list.top, order).toBe(1_030 + 80);
    }
  });
});
