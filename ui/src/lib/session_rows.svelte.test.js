import { describe, expect, it } from 'vitest';
import { RowStates } from './session_rows.svelte.js';

const done = (id) => ({ id: `sum-${id}`, session_id: id, status: 'complete', overview: `over ${id}` });

describe("the jobs' records of rows", () => {
  it('wait without a row object until the row is made, and wait again once it lets go', () => {
    const rows = new RowStates();
    const summaries = rows.records('summary');
    // A large library lists a summary for many sessions never drawn: none gets an object.
    for (let i = 0; i < 1000; i++) summaries.set(`s${i}`, done(`s${i}`));
    expect(rows.peek('s1')).toBeUndefined();
    expect(summaries.get('s1')?.overview).toBe('over s1');

    // Drawn: its object starts with the record, and a later record goes into it.
    const row = rows.get('s1');
    expect(row.summary?.overview).toBe('over s1');
    summaries.set('s1', { ...done('s1'), overview: 'again' });
    expect(row.summary?.overview).toBe('again');

    // Scrolled away holding nothing else: the object goes, the record stays.
    rows.release('s1');
    expect(rows.peek('s1')).toBeUndefined();
    expect(summaries.get('s1')?.overview).toBe('again');
    expect(rows.get('s1').summary?.overview).toBe('again');

    // A row that holds more than its records keeps its object.
    rows.get('s2').expanded = true;
    rows.release('s2');
    expect(rows.peek('s2')?.summary?.id).toBe('sum-s2');
  });

  it.each([
    ['with a row object', true],
    ['without one', false],
  ])('a record deleted %s is gone', (_, drawn) => {
    const rows = new RowStates();
    const summaries = rows.records('summary');
    summaries.set('s1', done('s1'));
    if (drawn) rows.get('s1');
    summaries.delete('s1');
    expect(summaries.has('s1')).toBe(false);
    rows.release('s1');
    expect(rows.get('s1').summary).toBeUndefined();
  });
});
