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
