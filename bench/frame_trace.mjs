// What the page's main thread did in its longest gap between frames while an action ran, read
// from a chromium trace: the gap, how much of it the thread was busy and in how many tasks, the
// longest of them, and the kinds of work that filled it (script, garbage collection, style,
// layout, paint, the network's data), largest first.
import { writeFileSync } from 'node:fs';
import path from 'node:path';

const CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'v8.execute',
  'v8',
  'disabled-by-default-v8.gc',
  'blink',
  'blink.user_timing',
  'toplevel',
  'loading',
];

// The kinds of work a gap is explained by, each with the trace events that count as it. An
// event nested in another of the same kind counts once; kinds overlap (a collection during a
// script counts as both).
const KINDS = {
  script: ['FunctionCall', 'EvaluateScript', 'RunMicrotasks', 'v8.callFunction', 'TimerFire'],
  'garbage collection': [
    'MajorGC',
    'MinorGC',
    'V8.GCFinalizeMC',
    'V8.GCScavenger',
    'V8.GCPhantomHandleProcessingCallback',
  ],
  'style and layout': ['UpdateLayoutTree', 'Layout', 'PrePaint'],
  paint: ['Paint', 'Commit', 'Layerize'],
  'body read': ['SimpleWatcher::OnHandleReady'],
  'text decode': ['TextResourceDecoder::Decode'],
  'HTML parse': ['ParseHTML'],
};

/**
 * Runs `action` while the page is traced, with a frame asked for all along; resolves with the
 * longest gap between frames in ms and what filled it.
 * @param {Awaited<ReturnType<typeof import('./bare_page.mjs').openBarePage>>} page
 * @param {() => Promise<void>} action
 */
export async function traceLongestGap(page, action) {
  await page.browserCall('Tracing.start', {
    categories: CATEGORIES.join(','),
    transferMode: 'ReturnAsStream',
  });
  await page.evaluate(`(() => {
    window.__tracedFrames = true;
    const frame = () => window.__tracedFrames && requestAnimationFrame(frame);
    requestAnimationFrame(frame);
  })()`);
  await action();
  await page.evaluate('window.__tracedFrames = false');
  const complete = page.once('Tracing.tracingComplete');
  await page.browserCall('Tracing.end', {});
  const { stream } = await complete;
  const parts = [];
  for (;;) {
    const { data, eof, base64Encoded } = await page.browserCall('IO.read', {
      handle: stream,
      size: 1 << 20,
    });
    parts.push(base64Encoded ? Buffer.from(data, 'base64').toString() : data);
    if (eof) break;
  }
  await page.browserCall('IO.close', { handle: stream });
  const text = parts.join('');
  // PARLIX_BENCH_TRACES names a folder to keep each trace in, for chromium's trace viewer.
  const keep = process.env.PARLIX_BENCH_TRACES;
  if (keep) writeFileSync(path.join(keep, `rename-${Date.now()}.json`), text);
  const parsed = JSON.parse(text);
  return explain(Array.isArray(parsed) ? parsed : parsed.traceEvents);
}

/** @param {any[]} events */
function explain(events) {
  const main = mainThread(events);
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X');
  const frames = onMain.filter((e) => e.name === 'FireAnimationFrame').sort((a, b) => a.ts - b.ts);
  let from = 0;
  let to = 0;
  for (let i = 1; i < frames.length; i++) {
    const gap = frames[i].ts - frames[i - 1].ts;
    if (gap > to - from) [from, to] = [frames[i - 1].ts, frames[i].ts];
  }
  const overlap = (/** @type {any} */ e) => Math.max(0, Math.min(e.ts + (e.dur ?? 0), to) - Math.max(e.ts, from));
  const tasks = onMain.filter((e) => e.name === 'RunTask' && overlap(e) > 0);
  const busy = tasks.reduce((sum, e) => sum + overlap(e), 0);
  const longest = tasks.reduce((most, e) => ((e.dur ?? 0) > (most?.dur ?? 0) ? e : most), null);
  /** @type {[string, number][]} */
  const kinds = [];
  for (const [kind, names] of Object.entries(KINDS)) {
    const mine = onMain.filter((e) => names.includes(e.name) && overlap(e) > 0).sort((a, b) => a.ts - b.ts);
    let total = 0;
    let end = -Infinity;
    for (const e of mine) {
      if (e.ts + (e.dur ?? 0) <= end) continue;
      total += overlap({
        ts: Math.max(e.ts, end),
        dur: e.ts + (e.dur ?? 0) - Math.max(e.ts, end),
      });
      end = e.ts + (e.dur ?? 0);
    }
    if (total > 0) kinds.push([kind, total]);
  }
  kinds.sort((a, b) => b[1] - a[1]);
  const ms = (/** @type {number} */ us) => us / 1000;
  return {
    gap: ms(to - from),
    busy: ms(busy),
    tasks: tasks.length,
    longestTask: ms(longest?.dur ?? 0),
    heaviest: longest ? heaviest(onMain, longest) : [],
    kinds: kinds.map(([kind, us]) => [kind, ms(us)]),
  };
}

// Events that only carry the work of what runs inside them.
const WRAPPERS = new Set([
  'ThreadControllerImpl::RunTask',
  'v8.callFunction',
  'AsyncTask Run',
  'TimerBase::run',
  'Receive mojo message',
  'BlinkScheduler_PerformMicrotaskCheckpoint',
]);

// The task's heaviest line of work: from the task down, each time the longest event within the
// one before while it holds most of it, wrappers left out.
/** @param {any[]} onMain @param {any} task @returns {string[]} */
function heaviest(onMain, task) {
  const inTask = onMain.filter((e) => e !== task && e.ts >= task.ts && e.ts + (e.dur ?? 0) <= task.ts + task.dur);
  const chain = [];
  let at = task;
  const seen = new Set([task]);
  for (;;) {
    const inside = inTask.filter((e) => !seen.has(e) && e.ts >= at.ts && e.ts + (e.dur ?? 0) <= at.ts + (at.dur ?? 0));
    const next = inside.reduce((most, e) => ((e.dur ?? 0) > (most?.dur ?? 0) ? e : most), null);
    if (!next || (next.dur ?? 0) < 0.5 * (at.dur ?? 0)) return chain;
    seen.add(next);
    if (!WRAPPERS.has(next.name) && chain.at(-1) !== next.name) chain.push(next.name);
    at = next;
  }
}

// The renderer's main thread: the one its rAF callbacks ran on.
/** @param {any[]} events */
function mainThread(events) {
  const named = events.find(
    (e) =>
      e.ph === 'M' &&
      e.name === 'thread_name' &&
      e.args?.name === 'CrRendererMain' &&
      events.some((f) => f.pid === e.pid && f.tid === e.tid && f.name === 'FireAnimationFrame'),
  );
  if (!named) throw new Error('the trace shows no frame on a renderer main thread');
  return { pid: named.pid, tid: named.tid };
}

/** One line of what filled the gap. @param {Awaited<ReturnType<typeof traceLongestGap>>} r */
export function gapText(r) {
  const kinds = r.kinds
    .slice(0, 4)
    .map(([kind, ms]) => `${kind} ${ms.toFixed(0)}`)
    .join(', ');
  const chain = r.heaviest.length > 0 ? ` [${r.heaviest.join(' > ')}]` : '';
  return `${r.gap.toFixed(0)} ms: busy ${r.busy.toFixed(0)} in ${r.tasks} tasks (longest ${r.longestTask.toFixed(0)}${chain}); ${kinds}`;
}
