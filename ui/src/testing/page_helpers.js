// What the page's component tests share: a core that answers from a table, and mounting a view
// into the document with one clean-up for all of them.
import { vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

/**
 * A core answering commands from a table: a value answers every call, a function answers per
 * call (and may return a promise the test holds), an Error rejects with its message, a command
 * not in the table fails as the core's dispatcher does. The test emits the events the page
 * listens to. The result is the page's bridge itself (also as `bridge`), with the shell's
 * operations; `shell` replaces or adds some.
 * @param {Record<string, unknown>} [answers]
 * @param {{ clone?: boolean, shell?: Record<string, unknown> }} [options] clone: every answer is
 *   a fresh copy, so the page cannot change the table by changing what it got
 */
export function fakeCore(answers = {}, { clone = false, shell = {} } = {}) {
  const listeners = new Map();
  /** @type {string[]} the events listened to, in the order of the subscriptions */
  const order = [];
  const settle = (/** @type {unknown} */ value) => {
    if (value instanceof Error) throw value.message;
    return clone ? structuredClone(value) : value;
  };
  const invoke = vi.fn(async (/** @type {string} */ cmd, /** @type {any} */ args = {}) => {
    const answer = answers[cmd];
    if (answer === undefined) throw `Command ${cmd} not found`;
    const value = typeof answer === 'function' ? answer(args) : answer;
    return value instanceof Promise ? value.then(settle) : settle(value);
  });
  const bridge = {
    invoke,
    listen: vi.fn(async (/** @type {string} */ name, /** @type {Function} */ handler) => {
      order.push(name);
      listeners.set(name, handler);
      return () => listeners.delete(name);
    }),
    getVersion: vi.fn(async () => '1.0.6'),
    checkUpdate: vi.fn(async () => null),
    restart: vi.fn(async () => {}),
    ...shell,
  };
  return {
    ...bridge,
    bridge,
    answers,
    order,
    emit: (/** @type {string} */ name, /** @type {unknown} */ payload) =>
      listeners.get(name)?.({ event: name, payload }),
    /** @param {string} [name] whether the page listens to it; without a name, all it listens to */
    listening: (name) => (name === undefined ? [...listeners.keys()] : listeners.has(name)),
    /** @param {string} cmd the arguments of each call of it, in order */
    calls: (cmd) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]),
  };
}

/** @type {{ component: Record<string, any>, target: HTMLElement }[]} */
const shown = [];

/** Stands in for the page's toast and keeps every toast asked for, in order, in `shown`. */
export function toastRecorder() {
  /** @type {{ message: string, type: string, duration: number }[]} */
  const asked = [];
  return {
    shown: asked,
    /** @param {string} message @param {string} type @param {number} duration */
    show: (message, type, duration) => void asked.push({ message, type, duration }),
  };
}

/**
 * Mounts a component into a fresh element of the document; `unmountAll` (after each test)
 * removes it, or its own `unmount` does earlier.
 * @param {import('svelte').Component<any>} Component
 * @param {Record<string, any>} props
 * @param {{ context?: Map<any, any> }} [options] context: what a root view above it would set
 */
export function mountView(Component, props = {}, { context } = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const entry = { component: mount(Component, { target, props, context }), target };
  shown.push(entry);
  flushSync();
  return {
    target,
    component: entry.component,
    $: (/** @type {string} */ selector) => target.querySelector(selector),
    $$: (/** @type {string} */ selector) => [...target.querySelectorAll(selector)],
    unmount() {
      const at = shown.indexOf(entry);
      if (at >= 0) unmount(shown.splice(at, 1)[0].component);
      flushSync();
    },
  };
}

export function unmountAll() {
  for (const { component } of shown.splice(0).reverse()) unmount(component);
  document.body.innerHTML = '';
}

/**
 * The core's answers about the library, from the list `sessions()` gives (newest first) as it is
 * at each call: its shape, a range of its rows and one row, for a search (title and texts, case
 * ignored) and date bounds. The generation follows the list: a new list is a new generation.
 * @param {() => any[]} sessions
 */
export function libraryAnswers(sessions) {
  let generation = 0;
  /** @type {any[] | null} */
  let seen = null;
  /** @type {any[]} */
  let sorted = [];
  const now = () => {
    const list = sessions();
    if (list !== seen) {
      seen = list;
      generation++;
      const at = (/** @type {any} */ s) => String(s.started_at ?? '');
      sorted = [...list].sort((a, b) => (at(a) < at(b) ? 1 : at(a) > at(b) ? -1 : 0));
    }
    return sorted;
  };
  const matching = (/** @type {any} */ { query = '', from = '', to = '' }) => {
    const q = String(query).trim().toLowerCase();
    return now().filter((s) => {
      const day = String(s.started_at ?? '').slice(0, 10);
      if ((from || to) && !s.started_at) return false;
      if ((from && day < from) || (to && day > to)) return false;
      if (!q) return true;
      return [s.title, s.text, s.premium_text].some((t) =>
        String(t ?? '')
          .toLowerCase()
          .includes(q),
      );
    });
  };
  return {
    get_session_shape: (/** @type {any} */ args) => {
      const list = matching(args);
      /** @type {{ day: string, count: number }[]} */
      const days = [];
      for (const s of list) {
        const day = String(s.started_at ?? '').slice(0, 10);
        if (days.at(-1)?.day === day) days[days.length - 1].count++;
        else days.push({ day, count: 1 });
      }
      return { generation, total: list.length, days };
    },
    get_session_rows: (/** @type {any} */ { offset = 0, limit = 100, ...filter }) => {
      const list = matching(filter);
      return { generation, rows: list.slice(offset, offset + limit), more: offset + limit < list.length };
    },
    get_session_row: (/** @type {any} */ { id }) => now().find((s) => s.id === id) ?? null,
  };
}
