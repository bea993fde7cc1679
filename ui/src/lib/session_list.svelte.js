// The library as the page holds it: the list's shape for the search and dates at hand (how many
// sessions each day has, newest first) and the rows of the pages around what is on screen, both
// asked of the core. The page never holds the whole list: it asks for the pages a scroll brings
// into view and lets go of those far from it. A change to one session replaces its row; a session
// that came or went asks the shape again, with the rows in view.
import { errorText } from './errors.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {{ query?: string, from?: string, to?: string }} Filter */
/** @typedef {{ generation: number, total: number, days: { day: string, count: number }[] }} Shape */
/**
 * The core's answer to a count: a shape, or none when it was asked for another text meanwhile.
 * @typedef {Shape & { superseded?: boolean }} ShapeReply
 */
/** @typedef {{ key: string, kind: 'row', session: SessionSummary, index: number }} RowItem */
/** @typedef {{ key: string, kind: 'day', day: string }} DayItem */
/**
 * Rows not held, `count` of them from `start`, with the headings of the days they take whole.
 * @typedef {{ key: string, kind: 'run', of: 'row', start: number, count: number, besides?: Record<string, number> }} RunItem
 */
/** @typedef {RowItem | DayItem | RunItem} ListItem */
/** @typedef {{ generation: number, rows: SessionSummary[], more: boolean }} RowsReply */
/** The core's replies to what the list asks. @typedef {{ get_session_shape: ShapeReply, get_session_rows: RowsReply }} Replies */
/**
 * A session the core said changed, heard while rows were being read, and its row read again.
 * @typedef {{ heard: number, id: string, oldId: string, record?: SessionSummary }} Change
 */

// Rows asked for at once, and the pages held at most (the ones nearest what is wanted stay).
// The last page is held besides them: a jump to the end (the End key, the scroll bar dragged
// down) then shows its rows at once, however long the list.
export const PAGE = 100;
export const KEPT_PAGES = 6;
// Answers from two states of the library (the generations differ) are asked again, this often
// at most before the newer ones are shown as they are.
const RETRIES = 3;

/** @param {Filter} filter */
const filterArgs = ({ query = '', from = '', to = '' }) => {
  /** @type {Record<string, string>} */
  const args = {};
  if (query.trim() !== '') args.query = query.trim();
  if (from) args.from = from;
  if (to) args.to = to;
  return args;
};

/**
 * The shape the first rows of a search stand for while the core still counts the rest: their
 * days, and `more` rows after them.
 * @param {{ generation: number, rows: SessionSummary[] }} reply
 * @returns {Shape}
 */
function shapeOfRows({ generation, rows }) {
  /** @type {{ day: string, count: number }[]} */
  const days = [];
  for (const row of rows) {
    const day = row.started_at?.slice(0, 10) ?? '';
    if (days.at(-1)?.day === day) days[days.length - 1].count++;
    else days.push({ day, count: 1 });
  }
  return { generation, total: rows.length, days };
}

/**
 * The pages with each changed session's row in place of the one they hold (by its old or new
 * id), in the order heard; the same map when none of them is held.
 * @param {Map<number, SessionSummary[]>} pages @param {Change[]} changes
 */
function patched(pages, changes) {
  let out = pages;
  for (const { id, oldId, record } of changes) {
    if (!record) continue;
    for (const [page, rows] of out) {
      const at = rows.findIndex((row) => row.id === oldId || row.id === id);
      if (at < 0) continue;
      if (out === pages) out = new Map(pages);
      const next = [...rows];
      next[at] = record;
      out.set(page, next);
    }
  }
  return out;
}

export class SessionList {
  /** The shape for the filter at hand; null until the first answer. @type {Shape | null} */
  shape = $state.raw(null);
  /** The rows held, by page number. @type {Map<number, SessionSummary[]>} */
  pages = $state.raw(new Map());
  /** @type {Filter} */
  filter = $state.raw({});
  /** Whether the library holds no session at all, whatever the filter. */
  empty = $state(true);
  /** Rows follow those the shape counts (a search's first rows, shown while the rest is counted). */
  partial = $state(false);

  #invoke;
  // Raised by each change of what the list stands for (a filter, a session that came or went):
  // an answer asked for before it is dropped.
  #epoch = 0;
  /** The pages asked for and not answered yet, for the current epoch. @type {Set<number>} */
  #asking = new Set();
  // A refresh asks for the pages in view itself.
  #refreshing = false;
  /** The rows wanted last, [from, to). */
  #wanted = { from: 0, to: PAGE };
  /** @type {Set<() => void>} */
  #newest = new Set();
  /** @type {Set<() => void>} */
  #rowFollowers = new Set();
  /** @type {WeakMap<SessionSummary, RowItem>} */
  #rowItems = new WeakMap();
  /** @type {Map<string, DayItem>} */
  #dayItems = new Map();
  // The whole list as it was when a search or a date range began, shown again when it is cleared
  // unless a change was heard meanwhile.
  /** @type {{ shape: Shape, pages: Map<number, SessionSummary[]> } | null} */
  #whole = null;
  // Rows asked for may have been read before a change the page hears of while they come: each
  // read notes how many changes were heard when it was asked, and the changes heard since are
  // laid over its rows when they are shown. Kept while a read asked before them is under way.
  #heard = 0;
  /** @type {Change[]} */
  #changes = [];
  /** The reads under way, each with the changes heard when it was asked. @type {Set<{ heard: number }>} */
  #reads = new Set();

  /** @param {{ invoke: import('./events.js').Bridge['invoke'] }} seams */
  constructor({ invoke }) {
    this.#invoke = invoke;
  }

  get total() {
    return this.shape?.total ?? 0;
  }

  get filtered() {
    return Object.keys(filterArgs(this.filter)).length > 0;
  }

  /** The row at a place of the filtered list, when it is held. @param {number} index */
  rowAt(index) {
    return this.pages.get(Math.floor(index / PAGE))?.[index % PAGE];
  }

  /** The rows held, in the list's order. */
  get held() {
    return [...this.pages.keys()].sort((a, b) => a - b).flatMap((page) => this.pages.get(page) ?? []);
  }

  /** The first rows of the list, when they are held. */
  get newest() {
    return this.pages.get(0) ?? [];
  }

  /** The held row of a session. @param {string} id */
  find(id) {
    for (const rows of this.pages.values()) for (const row of rows) if (row.id === id) return row;
    return undefined;
  }

  /**
   * Calls `follower` each time the first rows change; the returned function ends it.
   * @param {() => void} follower
   */
  followNewest(follower) {
    this.#newest.add(follower);
    return () => this.#newest.delete(follower);
  }

  /**
   * Calls `follower` each time the rows held change; the returned function ends it.
   * @param {() => void} follower
   */
  followRows(follower) {
    this.#rowFollowers.add(follower);
    return () => this.#rowFollowers.delete(follower);
  }

  /** The first rows and the shape, for the filter as it is; resolves once the first rows show. */
  start() {
    return this.#load();
  }

  /** @param {Filter} filter */
  setFilter(filter) {
    const next = { query: filter.query?.trim() ?? '', from: filter.from ?? '', to: filter.to ?? '' };
    const now = { query: this.filter.query ?? '', from: this.filter.from ?? '', to: this.filter.to ?? '' };
    if (next.query === now.query && next.from === now.from && next.to === now.to) return Promise.resolve();
    if (!this.filtered && this.shape && !this.partial) this.#whole = { shape: this.shape, pages: this.pages };
    this.filter = next;
    this.#wanted = { from: 0, to: PAGE };
    const whole = this.#whole;
    if (this.filtered || !whole) return this.#load();
    // Back to the whole list, as it was when the search began: nothing changed since.
    this.#whole = null;
    this.#epoch++;
    this.#asking = new Set();
    this.#refreshing = false;
    this.#commit(whole.shape, whole.pages, false);
    this.want(this.#wanted.from, this.#wanted.to);
    // No event tells of files another program put in or took out meanwhile.
    return this.recheck();
  }

  // A new filter or a first start: the first rows are shown as soon as they come, while the
  // core counts the rest; the shape follows.
  #load() {
    return this.#reading((read) => this.#loadFirst(read));
  }

  /** @param {{ heard: number }} read */
  async #loadFirst(read) {
    const epoch = ++this.#epoch;
    this.#asking = new Set([0]);
    this.#refreshing = false;
    const args = filterArgs(this.filter);
    /** @type {Shape | null} */
    let counted = null;
    let shown = false;
    this.#count(args, epoch).then(
      (whole) => {
        if (epoch !== this.#epoch) return;
        counted = whole;
        if (shown) this.#shaped(whole);
      },
      (error) => console.warn('[sessions] cannot count the list:', errorText(error)),
    );
    let first;
    try {
      first = await this.#ask('get_session_rows', { ...args, offset: 0, limit: PAGE });
    } catch (error) {
      console.warn('[sessions] cannot read the list:', errorText(error));
    }
    if (epoch !== this.#epoch) return;
    this.#asking.delete(0);
    if (!first) {
      // Nothing to show for it: no rows, and no count of rows that cannot be read.
      this.#commit({ generation: -1, total: 0, days: [] }, new Map(), false);
      return;
    }
    shown = true;
    const pages = this.#changed(new Map(first.rows.length > 0 ? [[0, first.rows]] : []), read);
    if (!counted) {
      // Until the count comes, the list is the rows found so far.
      this.#commit(shapeOfRows(first), pages, first.more);
    } else {
      // Counted first: the rows show with the count (and are read again if they came from
      // another state of the library), and those who follow the first rows hear of them.
      const whole = /** @type {Shape} */ (counted);
      this.#commit({ ...whole, generation: first.generation }, pages, false);
      this.#shaped(whole);
    }
  }

  /** The count came for the rows held. @param {Shape} whole */
  #shaped(whole) {
    if (this.pages.size > 0 && this.shape?.generation !== whole.generation) {
      // The rows shown came from another state of the library: ask them again.
      this.refresh();
      return;
    }
    this.#commit(whole, new Map([...this.pages].filter(([page]) => page * PAGE < whole.total)), false);
    this.want(this.#wanted.from, this.#wanted.to);
  }

  /**
   * The rows [from, to) of the list are on screen or near it: the pages that hold them are asked
   * for, and the pages farthest from them let go beyond KEPT_PAGES; the last page is asked for
   * too.
   * @param {number} from @param {number} to
   */
  want(from, to) {
    this.#wanted = { from, to };
    if (!this.shape || this.partial || this.#refreshing) return;
    const last = Math.min(this.shape.total, to);
    const epoch = this.#epoch;
    const pages = [];
    for (let page = Math.floor(Math.max(0, from) / PAGE); page * PAGE < last; page++) pages.push(page);
    if (this.#lastPage > 0) pages.push(this.#lastPage);
    for (const page of pages) {
      if (this.pages.has(page) || this.#asking.has(page)) continue;
      this.#asking.add(page);
      this.#askPage(epoch, page);
    }
  }

  get #lastPage() {
    return this.shape ? Math.floor((this.shape.total - 1) / PAGE) : -1;
  }

  /** @param {number} epoch @param {number} page */
  #askPage(epoch, page) {
    return this.#reading((read) => this.#takePage(epoch, page, read));
  }

  /** @param {number} epoch @param {number} page @param {{ heard: number }} read */
  async #takePage(epoch, page, read) {
    let reply;
    try {
      reply = await this.#ask('get_session_rows', { ...filterArgs(this.filter), offset: page * PAGE, limit: PAGE });
    } catch (error) {
      console.warn('[sessions] cannot read rows:', errorText(error));
      if (epoch === this.#epoch) this.#asking.delete(page);
      return;
    }
    if (epoch !== this.#epoch) return;
    this.#asking.delete(page);
    if (reply.generation !== this.shape?.generation) {
      this.refresh();
      return;
    }
    const pages = new Map(this.pages);
    pages.set(page, reply.rows);
    this.#commit(/** @type {Shape} */ (this.shape), this.#trim(this.#changed(pages, read)), false);
  }

  // The pages nearest the rows wanted, at most KEPT_PAGES of them.
  /** @param {Map<number, SessionSummary[]>} pages */
  #trim(pages) {
    const last = this.#lastPage;
    if (pages.size - (pages.has(last) ? 1 : 0) <= KEPT_PAGES) return pages;
    const centre = (this.#wanted.from + this.#wanted.to) / 2 / PAGE;
    const kept = [...pages.keys()]
      .filter((page) => page !== last)
      .sort((a, b) => Math.abs(a + 0.5 - centre) - Math.abs(b + 0.5 - centre))
      .slice(0, KEPT_PAGES);
    if (pages.has(last)) kept.push(last);
    return new Map(kept.map((page) => [page, /** @type {SessionSummary[]} */ (pages.get(page))]));
  }

  /**
   * The library may have changed where no event of ours tells of it (sessions copied in or
   * removed by another program): the count is asked, and the list read again when it comes from
   * another state of the library than the rows held.
   */
  async recheck() {
    if (!this.shape || this.partial || this.#refreshing) return;
    const epoch = this.#epoch;
    /** @type {Shape} */
    let shape;
    try {
      shape = await this.#count(filterArgs(this.filter), epoch);
    } catch (error) {
      console.warn('[sessions] cannot count the list:', errorText(error));
      return;
    }
    if (epoch === this.#epoch && shape.generation !== this.shape?.generation) await this.refresh();
  }

  /**
   * A session came or went (saved, imported, deleted, written by another copy): the shape is
   * asked again with the pages in view, and both are shown at once, so a row is never shown
   * under another state's day counts.
   */
  refresh() {
    return this.#reading((read) => this.#readAgain(read));
  }

  /** @param {{ heard: number }} read */
  async #readAgain(read) {
    this.#whole = null;
    const epoch = ++this.#epoch;
    this.#asking = new Set();
    this.#refreshing = true;
    const args = filterArgs(this.filter);
    const { from, to } = this.#wanted;
    for (let attempt = 0; ; attempt++) {
      /** @type {Shape} */
      let shape;
      /** @type {Map<number, SessionSummary[]>} */
      const pages = new Map();
      let same = true;
      try {
        const asked = this.#count(args, epoch);
        const first = Math.floor(Math.max(0, from) / PAGE);
        /** @type {number[]} */
        const wanted = [];
        for (let page = first; page === first || page * PAGE < to; page++) wanted.push(page);
        const replies = await Promise.all(
          wanted.map((page) => this.#ask('get_session_rows', { ...args, offset: page * PAGE, limit: PAGE })),
        );
        shape = await asked;
        replies.forEach((reply, i) => {
          if (reply.generation !== shape.generation) same = false;
          if (reply.rows.length > 0) pages.set(wanted[i], reply.rows);
        });
      } catch (error) {
        console.warn('[sessions] cannot read the list again:', errorText(error));
        if (epoch === this.#epoch) this.#refreshing = false;
        return;
      }
      if (epoch !== this.#epoch) return;
      if (!same && attempt < RETRIES) continue;
      this.#refreshing = false;
      this.#commit(shape, this.#changed(pages, read), false);
      this.want(this.#wanted.from, this.#wanted.to);
      if (!this.filtered) this.empty = shape.total === 0;
      else if (shape.total === 0) this.#checkEmpty(epoch);
      return;
    }
  }

  /** @param {number} epoch */
  async #checkEmpty(epoch) {
    try {
      const reply = await this.#ask('get_session_rows', { offset: 0, limit: 1 });
      if (epoch === this.#epoch) this.empty = reply.rows.length === 0;
    } catch {
      // what was known stays
    }
  }

  /**
   * One session changed (renamed, titled, upgraded): its held row is read again and replaced.
   * Rows being read meanwhile may come from before the change: they get the row read again too.
   * Under a search the change may take it in or out of the matches: the list is read again.
   * @param {string} id the session's id now
   * @param {string} [oldId] its id before, for a rename
   */
  async rowChanged(id, oldId = id) {
    this.#whole = null;
    if (this.filter.query) return this.refresh();
    if (!this.find(oldId) && !this.find(id) && this.#reads.size === 0) return;
    /** @type {Change} */
    const change = { heard: ++this.#heard, id, oldId };
    if (this.#reads.size > 0) this.#changes.push(change);
    try {
      change.record = (await this.#invoke('get_session_row', { id })) ?? undefined;
    } catch (error) {
      console.warn('[sessions] cannot read a row:', errorText(error));
      return;
    }
    // A search began meanwhile, or the session is gone: what matches is read again.
    if (!change.record || this.filter.query) return this.refresh();
    const pages = patched(this.pages, [change]);
    if (pages !== this.pages) this.#commit(/** @type {Shape} */ (this.shape), pages, this.partial);
  }

  /**
   * The user renamed a session: its held row shows the new title at once, and is read again for
   * the rest the rename changed (its files' names).
   * @param {string} oldId @param {string} id @param {string} title
   */
  renamed(oldId, id, title) {
    const held = this.find(oldId);
    if (held) {
      const pages = patched(this.pages, [{ heard: 0, id, oldId, record: { ...held, id, title } }]);
      this.#commit(/** @type {Shape} */ (this.shape), pages, this.partial);
    }
    return this.rowChanged(id, oldId);
  }

  /**
   * A read of rows, under way while `body` runs: the changes heard meanwhile are kept for it.
   * @param {(read: { heard: number }) => Promise<void>} body
   */
  async #reading(body) {
    const read = { heard: this.#heard };
    this.#reads.add(read);
    try {
      await body(read);
    } finally {
      this.#reads.delete(read);
      const oldest = Math.min(...[...this.#reads].map((r) => r.heard));
      this.#changes = this.#changes.filter((change) => change.heard > oldest);
    }
  }

  /** The rows of a read with the changes heard since it was asked. @param {Map<number, SessionSummary[]>} pages @param {{ heard: number }} read */
  #changed(pages, read) {
    return patched(
      pages,
      this.#changes.filter((change) => change.heard > read.heard),
    );
  }

  /**
   * The list as the window draws it: each day's heading, then its rows, where a run of rows not
   * held stands in for them; the days of which no row is held (most of a long library) are one
   * run, rows and headings, up to the next day with a row held, so the list is as long as what
   * is held whatever the library's length. Each row and each day keeps its item object from one
   * list to the next, so the rows that stay do no work; a row's item notes where in the list it
   * is now.
   * @returns {ListItem[]}
   */
  items() {
    const shape = this.shape;
    /** @type {ListItem[]} */
    const items = [];
    if (!shape) return items;
    let at = 0;
    /** @type {RunItem | null} */
    let days = null;
    for (const { day, count } of shape.days) {
      const end = at + count;
      if (!this.#holdsAny(at, end)) {
        days ??= { key: `r:${at}`, kind: 'run', of: 'row', start: at, count: 0, besides: { day: 0 } };
        days.count += count;
        /** @type {Record<string, number>} */ (days.besides).day++;
        at = end;
        continue;
      }
      if (days) items.push(days);
      days = null;
      let heading = this.#dayItems.get(day);
      if (!heading) this.#dayItems.set(day, (heading = { key: `d:${day}`, kind: 'day', day }));
      items.push(heading);
      while (at < end) {
        const session = this.rowAt(at);
        if (session) {
          let row = this.#rowItems.get(session);
          if (!row) this.#rowItems.set(session, (row = { key: `s:${session.id}`, kind: 'row', session, index: at }));
          row.index = at;
          items.push(row);
          at++;
          continue;
        }
        // Up to the next row held, or the day's end.
        const start = at;
        do at = Math.min(end, (Math.floor(at / PAGE) + 1) * PAGE);
        while (at < end && !this.pages.has(Math.floor(at / PAGE)));
        items.push({ key: `r:${start}`, kind: 'run', of: 'row', start, count: at - start });
      }
    }
    if (days) items.push(days);
    return items;
  }

  /** Whether a row of [from, to) is held. @param {number} from @param {number} to */
  #holdsAny(from, to) {
    for (let page = Math.floor(from / PAGE); page * PAGE < to; page++) if (this.pages.has(page)) return true;
    return false;
  }

  /** @param {Shape} shape @param {Map<number, SessionSummary[]>} pages @param {boolean} partial */
  #commit(shape, pages, partial) {
    const newest = pages.get(0) !== this.pages.get(0);
    const rows = pages !== this.pages;
    this.shape = shape;
    this.pages = pages;
    this.partial = partial;
    if (!this.filtered) this.empty = shape.total === 0 && !partial;
    if (newest) for (const follower of this.#newest) follower();
    if (rows) for (const follower of this.#rowFollowers) follower();
  }

  /**
   * The shape for the filter. The core stops counting for a text once it is asked for another
   * one, and says so: an older ask of this page's that reached it late. The count is asked
   * again while the list still stands for this filter; else the answer is dropped anyway.
   * @param {Record<string, string>} args @param {number} epoch
   * @returns {Promise<Shape>}
   */
  async #count(args, epoch) {
    for (;;) {
      const reply = await this.#ask('get_session_shape', args);
      if (!reply.superseded || epoch !== this.#epoch) return reply;
    }
  }

  /**
   * @template {keyof Replies} C
   * @param {C} cmd @param {Record<string, unknown>} args
   * @returns {Promise<Replies[C]>}
   */
  async #ask(cmd, args) {
    const reply = await this.#invoke(cmd, args);
    if (reply === null || typeof reply !== 'object') throw `${cmd} answered ${JSON.stringify(reply)}`;
    return reply;
  }
}
