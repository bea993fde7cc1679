import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { SEARCH_DELAY_MS } from '../lib/session_search.svelte.js';
import { click, render, rows, text, useSessionsView } from '../testing/sessions_view.js';

useSessionsView();

describe('rows that stay are the same rows', () => {
  const day = (d, t, title, text) => ({
    id: `${d}_${t}_${title}`,
    title,
    started_at: `${d}T${t.replaceAll('-', ':')}`,
    duration_seconds: 60,
    audio_file: '',
    source: 'upload',
    text,
  });
  const LIBRARY = [
    day('2025-03-14', '16-00-00', 'Retro', 'sprint terug'),
    day('2025-03-14', '09-30-00', 'Weekstart', 'planning week'),
    day('2025-03-13', '15-00-00', 'Klant', 'offerte klant'),
    day('2025-03-13', '10-00-00', 'Budget', 'budget planning'),
    day('2025-03-12', '11-00-00', 'Intake', 'nieuwe klant'),
  ];
  const byId = (target) => new Map(rows(target).map((r) => [r.dataset.sessionId, r]));
  const headings = (target) => new Map([...target.querySelectorAll('.day')].map((h) => [text(h), h]));

  const search =
    (query, count) =>
    async ({ target }) => {
      const input = target.querySelector('.search input');
      input.value = query;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
      flushSync();
      expect(rows(target).length, `rows for "${query}"`).toBe(count);
    };
  const dates =
    (from, to) =>
    async ({ target }) => {
      if (!target.querySelector('.date-panel')) await click(target.querySelector('.date-filter'));
      for (const [input, value] of [
        [target.querySelectorAll('.date-panel input')[0], from],
        [target.querySelectorAll('.date-panel input')[1], to],
      ]) {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      flushSync();
    };
  const reload =
    (change) =>
    async ({ props }) => {
      props.sessions = props.sessions.map((s) => change(s) ?? s);
      flushSync();
    };

  // Each case: what the user does, one step after the other; after each step every row and
  // heading that was there before and still is must be the very element it was.
  it.each([
    { name: 'a search and its clearing', steps: [search('planning', 2), search('', 5)] },
    {
      name: 'a search narrowed, widened, then cleared',
      steps: [search('klant', 2), search('te klant', 1), search('klant', 2), search('', 5)],
    },
    { name: 'a search that empties a day, then blanks', steps: [search('sprint', 1), search('   ', 5)] },
    { name: 'a date bound and its clearing', steps: [dates('2025-03-13', ''), dates('', '2025-03-13'), dates('', '')] },
    {
      name: 'a search within a date bound',
      steps: [dates('2025-03-13', '2025-03-14'), search('planning', 2), dates('', ''), search('', 5)],
    },
    {
      name: 'a reload with one changed record',
      steps: [reload((s) => (s.title === 'Klant' ? { ...s, title: 'Klant B' } : undefined))],
    },
  ])('$name', async ({ steps }) => {
    const { target, props } = await render({ sessions: LIBRARY });
    for (const [i, step] of steps.entries()) {
      const rowsBefore = byId(target);
      const headingsBefore = headings(target);
      await step({ target, props });
      const kept = [...byId(target)].filter(([id]) => rowsBefore.has(id));
      expect(kept.length, `rows kept by step ${i}`).toBeGreaterThan(0);
      for (const [id, element] of kept) expect(element, `row ${id} after step ${i}`).toBe(rowsBefore.get(id));
      for (const [label, element] of headings(target))
        if (headingsBefore.has(label))
          expect(element, `heading ${label} after step ${i}`).toBe(headingsBefore.get(label));
    }
  });
});
