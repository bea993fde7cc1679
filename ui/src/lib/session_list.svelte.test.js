import { describe, expect, it, vi } from 'vitest';
import { KEPT_PAGES, PAGE, SessionList } from './session_list.svelte.js';
import { libraryAnswers } from '../testing/page_helpers.js';

// A library of `days` days with `perDay` sessions each, newest first.
function library(days, perDay) {
  const list = [];
  for (let d = 0; d < days; d++) {
    const day = new Date(Date.UTC(2026, 2, 28 - d)).toISOString().slice(0, 10);
    for (let i = 0; i < perDay; i++) {
      const time = `${String(20 - Math.floor(i / 60)).padStart(2, '0')}-${String(59 - (i % 60)).padStart(2, '0')}-00`;
      list.push({
        id: `${day}_${time}_S${d}-${i}`,
        title: `S${d}-${i}`,
        started_at: `${day}T${time.replaceAll('-', ':')}`,
      });
    }
  }
  return list;
}

// A core over a library the test changes; each answer is made when the test lets it go (the
// library as it is then), so the test decides the order of answers and changes.
function heldCore(sessions) {
  let now = sessions;
  const answers = libraryAnswers(() => now);
  /** @type {{ cmd: string, args: any, read: () => void, go: () => void }[]} */
  const waiting = [];
  const invoke = vi.fn(
    (cmd, args) =>
      new Promise((resolve, reject) => {
        /** @type {{ value: any } | undefined} */
        let read;
        const make = () => (answers[cmd] ? { value: structuredClone(answers[cmd](args)) } : undefined);
        waiting.push({
          cmd,
          args,
          say: resolve,
          read: () => (read ??= make()),
          go: () => {
            const answer = read ?? make();
            if (!answer) reject(`Command ${cmd} not found`);
            else resolve(answer.value);
          },
        });
      }),
  );
  return {
    invoke,
    get sessions() {
      return now;
    },
    set sessions(list) {
      now = list;
    },
    waiting,
    // Answers the calls waiting now (those `which` picks), in the order asked.
    async answer(which = () => true) {
      const picked = waiting.filter(which);
      for (const call of picked) waiting.splice(waiting.indexOf(call), 1);
      for (const call of picked) call.go();
      await vi.waitFor(() => Promise.resolve());
      for (let i = 0; i < 20; i++) await Promise.resolve();
    },
    // Answers the counts waiting now (those `which` picks) as the core does when it was asked for
    // another text before it had counted.
    async supersede(which = () => true) {
      const picked = waiting.filter((call) => call.cmd === 'get_session_shape' && which(call));
      for (const call of picked) waiting.splice(waiting.indexOf(call), 1);
      for (const call of picked)
        call.say({ generation: answers.get_session_shape(call.args).generation, superseded: true });
      await vi.waitFor(() => Promise.resolve());
      for (let i = 0; i < 20; i++) await Promise.resolve();
    },
    // Reads the answers of the calls waiting now from the library as it is, given when answered.
    read(which = () => true) {
      for (const call of waiting.filter(which)) call.read();
    },
    // Answers everything, also what the answers make the list ask next.
    async settle() {
      for (let round = 0; round < 20 && waiting.length > 0; round++) await this.answer();
    },
    shape: (filter = {}) => answers.get_session_shape(filter),
  };
}

// The list as held must be the core's: its shape, and each held row at its place.
function expectLikeCore(list, core, filter = {}) {
  const shape = core.shape(filter);
  expect({ total: list.shape.total, days: list.shape.days }).toEqual({ total: shape.total, days: shape.days });
  const rows = libraryAnswers(() => core.sessions).get_session_rows({ ...filter, offset: 0, limit: 1e9 }).rows;
  for (const [page, held] of list.pages)
    expect(
      held.map((s) => s.id),
      `page ${page}`,
    ).toEqual(rows.slice(page * PAGE, page * PAGE + held.length).map((s) => s.id));
  // The items stand for the whole list: days, rows held and runs for the rest, a run with the
  // headings of the days it takes whole.
  const items = list.items();
  const count = items.reduce((n, item) => n + (item.kind === 'row' ? 1 : item.kind === 'run' ? item.count : 0), 0);
  expect(count).toBe(shape.total);
  const days = items.reduce((n, item) => n + (item.kind === 'day' ? 1 : (item.besides?.day ?? 0)), 0);
  expect(days).toBe(shape.days.length);
}

async function started(sessions) {
  const core = heldCore(sessions);
  const list = new SessionList({ invoke: core.invoke });
  const start = list.start();
  await core.settle();
  await start;
  return { core, list };
}

describe('the rows asked for', () => {
  it.each([
    { name: 'the first screen', want: [[0, 20]], asked: [] },
    { name: 'a scroll into the second page', want: [[90, 130]], asked: [1] },
    { name: 'a jump to the end asks nothing: the last rows are held', want: [[1480, 1500]], asked: [] },
    { name: 'a range across three pages', want: [[150, 420]], asked: [1, 2, 3, 4] },
    {
      name: 'the same range twice asks once',
      want: [
        [250, 260],
        [250, 260],
      ],
      asked: [2],
    },
    { name: 'a range past the end asks nothing more', want: [[1500, 1600]], asked: [] },
  ])('$name', async ({ want, asked }) => {
    const { core, list } = await started(library(15, 100));
    core.invoke.mockClear();
    for (const [from, to] of want) list.want(from, to);
    expect(core.invoke.mock.calls.map(([, args]) => args.offset / PAGE)).toEqual(asked);
    await core.settle();
    expectLikeCore(list, core);
  });

  it.each([
    { days: 100, at: 200, runs: 1 },
    { days: 5000, at: 2000, runs: 2 },
  ])('draws as many items as it holds rows, however many days lie between ($days days)', async ({ days, at, runs }) => {
    const { core, list } = await started(library(days, 4));
    list.want(at, at + 10);
    await core.settle();
    expectLikeCore(list, core);
    // Three pages held (the first, the one wanted, the last), each with its 25 days' headings,
    // and a run for the days between them.
    expect(list.items().filter((item) => item.kind === 'run')).toHaveLength(runs);
    expect(list.items()).toHaveLength(3 * (25 + PAGE) + runs);
  });

  it('holds the pages nearest what is wanted and the last, and lets go of the farthest', async () => {
    const { core, list } = await started(library(20, 100));
    expect([...list.pages.keys()]).toEqual([0, 19]);
    for (let page = 1; page < 12; page++) {
      list.want(page * PAGE, page * PAGE + 10);
      await core.settle();
    }
    expect([...list.pages.keys()].sort((a, b) => a - b)).toEqual([
      ...Array.from({ length: KEPT_PAGES }, (_, i) => 12 - KEPT_PAGES + i),
      19,
    ]);
    expectLikeCore(list, core);
  });

  it.each(['the count first', 'the rows first'])('tells who follows the first rows of them once: %s', async (order) => {
    const core = heldCore(library(3, 100));
    const list = new SessionList({ invoke: core.invoke });
    const told = [];
    list.followNewest(() => told.push(list.newest.length));
    const start = list.start();
    const shape = (call) => call.cmd === 'get_session_shape';
    await core.answer(order === 'the count first' ? shape : (call) => !shape(call));
    await core.settle();
    await start;
    expect(told).toEqual([PAGE]);
  });

  it('shows the first rows of a search before its count, and asks for more only once counted', async () => {
    const sessions = library(3, 150);
    const core = heldCore(sessions);
    const list = new SessionList({ invoke: core.invoke });
    const start = list.start();
    await core.settle();
    await start;
    list.setFilter({ query: 'S1-' });
    await core.answer((call) => call.cmd === 'get_session_rows');
    expect(list.partial).toBe(true);
    expect(list.newest.map((s) => s.title)).toEqual(sessions.slice(150, 250).map((s) => s.title));
    list.want(100, 200);
    expect(core.waiting.map((c) => c.cmd)).toEqual(['get_session_shape']);
    await core.settle();
    expect(list.partial).toBe(false);
    expectLikeCore(list, core, { query: 'S1-' });
    expect(list.pages.has(1)).toBe(true);
  });
});

describe('a count the core gave up because another text was asked for', () => {
  const counts = (core, query) =>
    core.waiting.filter((call) => call.cmd === 'get_session_shape' && call.args.query === query);

  it.each(['the rows first', 'the count first'])('is asked again while the search stands: %s', async (order) => {
    const { core, list } = await started(library(3, 150));
    list.setFilter({ query: 'S1-' });
    if (order === 'the rows first') await core.answer((call) => call.cmd === 'get_session_rows');
    await core.supersede();
    expect(counts(core, 'S1-')).toHaveLength(1);
    // Not taken for the count: the rows found so far stand until it comes.
    if (order === 'the rows first') expect(list.partial).toBe(true);
    await core.settle();
    expect(list.partial).toBe(false);
    expectLikeCore(list, core, { query: 'S1-' });
  });

  it('is dropped once another text was typed, and the newer count shows', async () => {
    const { core, list } = await started(library(3, 150));
    list.setFilter({ query: 'S1-' });
    list.setFilter({ query: 'S2-' });
    await core.supersede((call) => call.args.query === 'S1-');
    expect(counts(core, 'S1-')).toHaveLength(0);
    await core.settle();
    expect(counts(core, 'S1-')).toHaveLength(0);
    expect(list.partial).toBe(false);
    expectLikeCore(list, core, { query: 'S2-' });
  });
});

describe('a library that changes under the list', () => {
  // 5 days of 100: the rows on screen are those of page 2 (day 2), with pages 1 and 3 held
  // around them; the scroll goes down a page. Where the change falls, against those rows.
  const at = { above: 30, inside: 250, below: 480 };
  const made = (d, i, title) => {
    const day = new Date(Date.UTC(2026, 2, 28 - d)).toISOString().slice(0, 10);
    const time = `20-59-${String(30 + i).padStart(2, '0')}`;
    return { id: `${day}_${time}_${title}`, title, started_at: `${day}T${time.replaceAll('-', ':')}` };
  };
  const changes = {
    // A new session on the day of the place given: the core counts it there.
    added: (sessions, place) => {
      const d = Math.floor(place / 100);
      return { sessions: [...sessions.slice(0, d * 100), made(d, 0, 'Nieuw'), ...sessions.slice(d * 100)] };
    },
    deleted: (sessions, place) => ({ sessions: sessions.filter((_, i) => i !== place) }),
    renamed: (sessions, place) => ({
      sessions: sessions.map((s, i) => (i === place ? { ...s, id: `${s.id}-B`, title: `${s.title} B` } : s)),
      renamed: { old_id: sessions[place].id, id: `${sessions[place].id}-B` },
    }),
  };

  const cases = [];
  for (const change of Object.keys(changes))
    for (const where of Object.keys(at))
      for (const order of ['the scroll first', 'the change first']) cases.push({ change, where, order });

  it.each(cases)('$change $where the rows on screen, $order', async ({ change, where, order }) => {
    const { core, list } = await started(library(5, 100));
    list.want(150, 350);
    await core.settle();
    const shown = list.rowAt(260);
    const { sessions, renamed } = changes[change](core.sessions, at[where]);
    const tell = () => (renamed ? list.rowChanged(renamed.id, renamed.old_id) : list.refresh());
    if (order === 'the scroll first') {
      // A scroll's page is asked for before the change and answered after it.
      list.want(220, 450);
      core.sessions = sessions;
      await core.answer();
      tell();
    } else {
      core.sessions = sessions;
      tell();
      list.want(220, 450);
    }
    await core.settle();
    expectLikeCore(list, core);
    // The row on screen is still held, where the core has it now.
    const place = core.sessions.findIndex((s) => s.id === (renamed?.old_id === shown.id ? renamed.id : shown.id));
    expect(list.rowAt(place)?.id).toBe(core.sessions[place].id);
    if (renamed && where === 'inside') expect(list.rowAt(at.inside)?.title).toBe(sessions[at.inside].title);
    // Nothing asked for the whole list.
    expect(core.invoke.mock.calls.filter(([cmd]) => cmd === 'get_sessions')).toEqual([]);
  });

  // Rows the core read before a rename, on their way while the page hears of it: the new title
  // shows whichever comes first, those rows or the renamed row read again.
  const reads = {
    'a refresh': { place: 250, read: (list) => list.refresh() },
    'a scroll to rows not held': { place: 420, read: (list) => list.want(220, 450) },
    'a new date range': { place: 250, read: (list) => list.setFilter({ from: '2026-03-26', to: '2026-03-26' }) },
  };
  const renames = [];
  for (const read of Object.keys(reads))
    for (const order of ['the row read again first', 'the rows first']) renames.push({ read, order });
  it.each(renames)('a rename heard while $read is on its way, $order', async ({ read, order }) => {
    const { core, list } = await started(library(5, 100));
    list.want(150, 350);
    await core.settle();
    const { place, read: start } = reads[read];
    start(list);
    core.read();
    const { sessions, renamed } = changes.renamed(core.sessions, place);
    core.sessions = sessions;
    list.rowChanged(renamed.id, renamed.old_id);
    const row = (call) => call.cmd === 'get_session_row';
    if (order === 'the row read again first') await core.answer(row);
    else await core.answer((call) => !row(call));
    await core.settle();
    expect(list.find(renamed.id)?.title).toBe(sessions[place].title);
    expect(list.find(renamed.old_id)).toBeUndefined();
  });

  it.each(['the search first', 'the save first'])('a search while a session is saved: %s', async (order) => {
    const { core, list } = await started(library(3, 100));
    const saved = made(0, 1, 'Offerte klant');
    const search = () => list.setFilter({ query: 'klant' });
    const save = () => {
      core.sessions = [saved, ...core.sessions];
      return list.refresh();
    };
    if (order === 'the search first') {
      search();
      await core.answer((call) => call.cmd === 'get_session_rows');
      save();
    } else {
      save();
      search();
    }
    await core.settle();
    expect(list.held.map((s) => s.id)).toEqual([saved.id]);
    expectLikeCore(list, core, { query: 'klant' });
    expect(list.shape.days).toEqual([{ day: saved.started_at.slice(0, 10), count: 1 }]);
  });

  it.each([
    { change: 'nothing', asks: false },
    { change: 'added', asks: true },
    { change: 'deleted', asks: true },
    { change: 'renamed', asks: true },
  ])('a search cleared after $change meanwhile', async ({ change, asks }) => {
    const { core, list } = await started(library(5, 100));
    list.setFilter({ query: 'S1-' });
    await core.settle();
    if (change !== 'nothing') {
      const { sessions, renamed } = changes[change](core.sessions, 30);
      core.sessions = sessions;
      if (renamed) list.rowChanged(renamed.id, renamed.old_id);
      else list.refresh();
      await core.settle();
    }
    core.invoke.mockClear();
    list.setFilter({ query: '' });
    // Unchanged, the whole list shows again as it was, the last rows with it, without reading rows.
    expect(core.invoke.mock.calls.some(([cmd]) => cmd === 'get_session_rows')).toBe(asks);
    if (!asks) expect([...list.pages.keys()]).toEqual([0, 4]);
    await core.settle();
    expectLikeCore(list, core);
    expect(list.rowAt(30)?.id).toBe(core.sessions[30].id);
  });

  it("a rename from the title dialog shows its title at once, then the core's row", async () => {
    const { core, list } = await started(library(2, 10));
    const { sessions, renamed } = changes.renamed(core.sessions, 3);
    core.sessions = sessions;
    list.renamed(renamed.old_id, renamed.id, 'Getypt');
    expect(list.rowAt(3)).toMatchObject({ id: renamed.id, title: 'Getypt' });
    expect(core.waiting.map((call) => call.cmd)).toEqual(['get_session_row']);
    await core.settle();
    expect(list.rowAt(3)).toEqual(sessions[3]);
  });

  // Sessions copied in or removed by another program come with no event: the list follows when
  // it is checked (the window focused, the view shown) and when a search is cleared.
  it.each([
    { change: 'added', how: 'checked' },
    { change: 'deleted', how: 'checked' },
    { change: 'added', how: 'a search cleared' },
    { change: 'deleted', how: 'a search cleared' },
  ])('sessions $change by another program show once $how', async ({ change, how }) => {
    const { core, list } = await started(library(5, 100));
    if (how === 'a search cleared') {
      list.setFilter({ query: 'S1-' });
      await core.settle();
    }
    core.sessions = changes[change](core.sessions, 3).sessions;
    const done = how === 'checked' ? list.recheck() : list.setFilter({ query: '' });
    await core.settle();
    await done;
    expectLikeCore(list, core);
    expect(list.rowAt(3)?.id).toBe(core.sessions[3].id);
  });

  it('a check over an unchanged library reads no rows', async () => {
    const { core, list } = await started(library(2, 10));
    core.invoke.mockClear();
    const done = list.recheck();
    await core.settle();
    await done;
    expect(core.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['get_session_shape']);
  });

  it('a rename under a search asks the search again: the title may no longer match', async () => {
    const { core, list } = await started(library(2, 10));
    list.setFilter({ query: 'S0-1' });
    await core.settle();
    const before = list.held.map((s) => s.id);
    expect(before).toHaveLength(1);
    core.sessions = core.sessions.map((s) => (s.id === before[0] ? { ...s, id: `${s.id}x`, title: 'Ander' } : s));
    list.rowChanged(`${before[0]}x`, before[0]);
    await core.settle();
    expect(list.held).toEqual([]);
    expect(list.empty).toBe(false);
    expectLikeCore(list, core, { query: 'S0-1' });
  });

  it('the day counts follow each session that comes and goes, and an emptied library says so', async () => {
    const { core, list } = await started(library(2, 2));
    const steps = [
      (s) => [{ id: '2026-03-29_08-00-00_Nieuw', started_at: '2026-03-29T08:00:00' }, ...s],
      (s) => s.filter((x) => !x.id.startsWith('2026-03-27')),
      (s) => s.slice(1, 2),
      () => [],
    ];
    const counts = [];
    for (const step of steps) {
      core.sessions = step(core.sessions);
      list.refresh();
      await core.settle();
      expectLikeCore(list, core);
      counts.push(list.shape.days.map((d) => `${d.day}:${d.count}`));
    }
    expect(counts).toEqual([
      ['2026-03-29:1', '2026-03-28:2', '2026-03-27:2'],
      ['2026-03-29:1', '2026-03-28:2'],
      ['2026-03-28:1'],
      [],
    ]);
    expect(list.empty).toBe(true);
  });
});
