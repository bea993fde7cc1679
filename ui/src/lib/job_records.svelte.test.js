import { describe, expect, it, vi } from 'vitest';
import { SessionsState } from './sessions_view.svelte.js';
import { PAGE, SessionList } from './session_list.svelte.js';
import { fakeCore, libraryAnswers, toastRecorder } from '../testing/page_helpers.js';

// 450 sessions, one a minute, newest first: five pages of rows.
const SESSIONS = Array.from({ length: 450 }, (_, i) => {
  const at = new Date(Date.UTC(2026, 2, 28, 20, 0) - i * 60_000).toISOString().slice(0, 19);
  return { id: `${at.replace('T', '_').replaceAll(':', '-')}_S${i}`, title: `S${i}`, started_at: at };
});
const summaryOf = (/** @type {number} */ i) => ({
  id: `sum-${i}`,
  session_id: SESSIONS[i].id,
  status: 'complete',
  overview: `overview ${i}`,
  raw_text: 'dropped',
});
const upgradeOf = (/** @type {number} */ i) => ({ id: `upg-${i}`, session_id: SESSIONS[i].id, status: 'complete' });

// The jobs the core holds, answered for the sessions asked for (or all, when none are named).
const scoped = (/** @type {any[]} */ jobs) => (/** @type {any} */ args) =>
  args?.sessionIds ? jobs.filter((j) => args.sessionIds.includes(j.session_id)) : jobs;

/** @param {Record<string, unknown>} answers */
async function mounted(answers = {}) {
  const core = fakeCore({
    ...libraryAnswers(() => SESSIONS),
    get_checklists: [],
    get_settings: {},
    get_session_detail: { text: '', chunks: [] },
    list_summaries: scoped([summaryOf(3), summaryOf(205)]),
    list_upgrades: scoped([upgradeOf(7), upgradeOf(210)]),
    ...answers,
  });
  const list = new SessionList({ invoke: core.invoke });
  await list.start();
  const state = new SessionsState({
    bridge: core.bridge,
    list,
    storagePath: () => '/home/u/Parlix',
    onSessionsChanged: () => {},
    toasts: /** @type {any} */ (toastRecorder()),
    nextFrame: (f) => f(),
  });
  const stop = await state.mount();
  return { core, list, state, stop };
}

const asked = (/** @type {any} */ core, /** @type {string} */ cmd) => core.calls(cmd).map((a) => a?.sessionIds);

describe('the jobs of the rows the list holds', () => {
  it('asks for the held rows, at most a hundred at a time, and for the rows a scroll brings', async () => {
    const { core, list, state } = await mounted();
    for (const cmd of ['list_summaries', 'list_upgrades']) {
      const asks = asked(core, cmd);
      expect(
        asks.every((ids) => Array.isArray(ids) && ids.length > 0 && ids.length <= PAGE),
        cmd,
      ).toBe(true);
      expect(new Set(asks.flat()), cmd).toEqual(new Set(list.held.map((s) => s.id)));
    }
    expect(state.jobs.summaries.get(SESSIONS[3].id)?.overview).toBe('overview 3');
    expect(state.jobs.summaries.get(SESSIONS[3].id)).not.toHaveProperty('raw_text');
    expect(state.jobs.upgrades.get(SESSIONS[7].id)?.status).toBe('complete');
    // The rows a scroll brings: their jobs are asked for once they are held, and only theirs.
    expect(state.jobs.summaries.get(SESSIONS[205].id)).toBeUndefined();
    const before = asked(core, 'list_summaries').length;
    list.want(200, 215);
    await vi.waitFor(() => expect(state.jobs.summaries.get(SESSIONS[205].id)?.overview).toBe('overview 205'));
    await vi.waitFor(() => expect(state.jobs.upgrades.get(SESSIONS[210].id)?.status).toBe('complete'));
    expect(asked(core, 'list_summaries').slice(before)).toEqual([SESSIONS.slice(200, 300).map((s) => s.id)]);
    // Rows held already are not asked for again (a rename patches their page).
    list.want(0, 10);
    await vi.waitFor(() => expect(list.rowAt(5)).toBeDefined());
    expect(
      asked(core, 'list_summaries')
        .slice(before + 1)
        .flat(),
    ).not.toContain(SESSIONS[3].id);
  });

  // A job's event heard while the answer of an ask is on its way is newer than that answer.
  it.each([
    { order: 'the event, then the answer', eventFirst: true },
    { order: 'the answer, then the event', eventFirst: false },
  ])('keeps the newest record of a row taken by a scroll: $order', async ({ eventFirst }) => {
    /** @type {(() => void)[]} */
    const held = [];
    let holding = false;
    const jobs = scoped([{ ...summaryOf(205), status: 'processing', overview: '' }]);
    const { core, list, state } = await mounted({
      list_summaries: (/** @type {any} */ args) =>
        holding ? new Promise((resolve) => held.push(() => resolve(jobs(args)))) : jobs(args),
    });
    holding = true;
    list.want(200, 215);
    await vi.waitFor(() => expect(held).toHaveLength(1));
    const event = () => core.emit('summary-updated', summaryOf(205));
    if (eventFirst) event();
    held.forEach((go) => go());
    // The two lists of an ask are stored together: the upgrade shows that the answer was.
    await vi.waitFor(() => expect(state.jobs.upgrades.get(SESSIONS[210].id)).toBeDefined());
    expect(state.jobs.summaries.get(SESSIONS[205].id)?.status).toBe(eventFirst ? 'complete' : 'processing');
    if (!eventFirst) event();
    expect(state.jobs.summaries.get(SESSIONS[205].id)?.status).toBe('complete');
  });
});
