// The sessions view with a small and a large library, side by side in headless chromium against
// the test host: start to first rows, the page's memory once they show, scrolling to the end a
// screen per frame, clearing a search, opening one session and the longest frame after a rename
// through the title dialog, with what filled that frame read from a trace.
// Each library is made by make_sessions and left to settle. Each run starts a host over it once,
// with the first rows timed as the very first start (every file read, the library's index
// written), then a second host over the same home, as the app starts on a later day, and a
// fresh page for every other measure; medians of three. Prints the table with each ratio beside
// its goal.
//   scripts/with-services node bench/page_sessions.mjs [--small 100] [--large 10000] [--runs 3]
//     [--make build-bench/bench/make_sessions] [--only first-rows]
//   (PARLIX_TEST_HOST names the host, as for ui/e2e; --only first-rows measures the two starts
//   to first rows and nothing after them)
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startHost } from '../ui/e2e/test_host.js';
import { openBarePage } from './bare_page.mjs';
import { gapText, traceLongestGap } from './frame_trace.mjs';
import { WINDOW_BRIDGE_SCRIPT } from './window_bridge.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = Object.fromEntries(
  process.argv
    .slice(2)
    .join(' ')
    .split('--')
    .filter(Boolean)
    .map((a) => a.trim().split(/\s+/)),
);
const small = Number(args.small ?? 100);
const large = Number(args.large ?? 10_000);
const runs = Number(args.runs ?? 3);
const make = path.resolve(root, args.make ?? 'build-bench/bench/make_sessions');
const firstRowsOnly = args.only === 'first-rows';
if (args.only !== undefined && !firstRowsOnly) throw new Error(`--only takes first-rows, not ${args.only}`);
if (!existsSync(make)) throw new Error(`no ${make}: build it (PARLIX_BUILD_BENCH=ON, target make_sessions) or pass --make`);

// Goals for large against small (at most).
const GOALS = {
  'start to first rows (ms)': 1.5,
  'start to first rows, in the page, to the frame that draws them (ms)': 1.5,
  'page memory once rows show (MB)': 1.5,
  'scroll to the end, a screen per frame (ms)': 150,
  'open one session (ms)': 2,
};
// The rename's measures: over the test host's transport, and over the window's.
const RENAMES = [
  ['longest frame after a rename (ms)', false],
  ["longest frame after a rename, the window's transport (ms)", true],
];
// Goals for large alone (at most).
const LIMITS = Object.fromEntries(RENAMES.map(([key]) => [key, 100]));
/** What filled the longest gap of each traced rename, by library size. @type {Record<number, string[]>} */
const causes = { [small]: [], [large]: [] };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const WAIT = { timeout: 600_000 };
// Files younger than this are read again at each call and left out of the index
// (SessionLibrary::kSettleTime and a margin): a library a user starts with is older.
const SETTLE_MS = 2_500;
const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));

// The page's first rows from its load, as playwright sees them; the same in the page, from its
// navigation to the frame that first draws a row (playwright asks the page, which answers only
// between its tasks); and of that the page's first get_sessions reply (the list, or its first
// part): from its request to its first byte (the core's work) and to its last.
async function firstRows(page, host) {
  const t = performance.now();
  await page.goto(host.url);
  await page.waitForSelector('.session-item', WAIT);
  const rows = performance.now() - t;
  const [drawn, core, reply] = await page.evaluate(async () => {
    await window.__rowsDrawn;
    const asked = window.__listAsked ?? 0;
    // The bridge's replies are all to one address: the list's is the first one asked for from then on.
    const list = performance
      .getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/bridge') && e.startTime >= asked)
      .sort((a, b) => a.startTime - b.startTime)[0];
    const spans = list ? [list.responseStart - list.requestStart, list.responseEnd - list.requestStart] : [0, 0];
    return [window.__rowsDrawnAt, ...spans];
  });
  return [rows, drawn, core, reply];
}

// Notes, in the page, when the first frame with a row begins, and when the page first asks for
// the list.
function watchFirstRows() {
  const fetch = window.fetch;
  window.fetch = function (url, init) {
    if (window.__listAsked === undefined && String(init?.body).includes('"cmd":"get_sessions"'))
      window.__listAsked = performance.now();
    return fetch.call(this, url, init);
  };
  window.__rowsDrawn = new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if (!document.querySelector('.session-item')) return;
      seen.disconnect();
      requestAnimationFrame(() => {
        window.__rowsDrawnAt = performance.now();
        resolve();
      });
    });
    seen.observe(document, { subtree: true, childList: true });
  });
}

// The index the library wrote below the home's cache folder, once it is there.
async function indexWritten(home) {
  const cache = path.join(home, '.cache/parlix');
  const end = performance.now() + WAIT.timeout;
  while (performance.now() < end) {
    if (existsSync(cache) && readdirSync(cache).some((n) => n.endsWith('.index'))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('waited for the session index to be written');
}

// The resident memory of the page processes of the browsers this process started, in MB.
function rendererMb(ancestor) {
  let total = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmdline.includes('--type=renderer')) continue;
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const ppid = Number(/PPid:\s+(\d+)/.exec(status)[1]);
      if (!descends(ppid, ancestor)) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
    } catch {
      // the process ended meanwhile
    }
  }
  return total;
}

function descends(pid, ancestor) {
  for (let p = pid, hops = 0; p > 1 && hops < 10; hops++) {
    if (p === ancestor) return true;
    try {
      p = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1]);
    } catch {
      return false;
    }
  }
  return false;
}

// One fresh host over a library of `count` sessions and one fresh page; every measure once.
async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('kem-onboarded', '1'));
  await page.addInitScript(watchFirstRows);
  return { context, page };
}

// Renames the second row through its title dialog, as a user does, and notes the longest gap
// between frames from the Enter until the new title shows and a second after; the page is a
// bare one (bare_page.mjs), as Playwright's network capture would add a frozen frame of its own.
// With `window` the page takes the window's transport (window_bridge.mjs). A second rename is
// traced, for what filled its longest gap (tracing slows the page: that gap is longer than the
// first's).
async function renameFrames(host, window) {
  const onboarded = "localStorage.setItem('kem-onboarded', '1');";
  const page = await openBarePage(host.url, {
    init: window ? `${onboarded}\n${WINDOW_BRIDGE_SCRIPT}` : onboarded,
    bypassCsp: window,
  });
  try {
    await page.waitFor("document.querySelectorAll('.session-item').length > 1");
    const untraced = await rename(page, 'Hernoemd');
    let traced = 0;
    const filled = await traceLongestGap(page, async () => void (traced = await rename(page, 'Nogmaals hernoemd')));
    return { ...filled, untraced, traced };
  } finally {
    await page.close();
  }
}

/** @returns {Promise<number>} the longest gap between frames, ms */
async function rename(page, title) {
  await page.evaluate(`(() => {
    const row = document.querySelectorAll('.session-item')[1];
    if (!row.querySelector('.menu')) row.querySelector('.actions').click();
  })()`);
  await page.waitFor("document.querySelector('.session-item .menu')");
  await page.evaluate("[...document.querySelectorAll('.menu button')].find((b) => b.textContent.trim() === 'Edit title').click()");
  await page.waitFor(`document.querySelector('[data-dialog="title"] input')`);
  await page.evaluate(`(() => {
    const input = document.querySelector('[data-dialog="title"] input');
    input.value = ${JSON.stringify(title)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
  })()`);
  return page.evaluate(`(async () => {
    const title = ${JSON.stringify(title)};
    await new Promise((resolve) => requestAnimationFrame(resolve));
    let longest = 0;
    let last = performance.now();
    let going = true;
    const frame = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (going) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    document.querySelector('[data-dialog="title"] input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const end = performance.now() + ${WAIT.timeout};
    while (![...document.querySelectorAll('.session-item .title')].some((e) => e.textContent === title)) {
      if (performance.now() > end) throw new Error('waited for the renamed title to show');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
    going = false;
    return longest;
  })()`);
}

async function run(count) {
  const home = await mkdtemp(path.join(tmpdir(), 'parlix-bench-home-'));
  const browser = await launchBrowser();
  let host = null;
  try {
    execFileSync(make, [String(count), path.join(home, 'Documents/Parlix')], { stdio: 'ignore' });
    await settle();
    const out = {};

    host = await startHost({ home });
    const first = await newPage(browser);
    [
      out['first start ever, to first rows (ms)'],
      out['  in the page, to the frame that draws them (ms)'],
      out['  of it, the get_sessions reply to its first byte (ms)'],
      out['  of it, the get_sessions reply to its last byte (ms)'],
    ] = await firstRows(first.page, host);
    await first.context.close();
    await indexWritten(home);
    await host.stop({ keepHome: true });

    host = await startHost({ home });
    const { context, page } = await newPage(browser);
    [
      out['start to first rows (ms)'],
      out['start to first rows, in the page, to the frame that draws them (ms)'],
      out['  of it, the get_sessions reply to its first byte  (ms)'],
      out['  of it, the get_sessions reply to its last byte  (ms)'],
    ] = await firstRows(page, host);
    if (firstRowsOnly) {
      await context.close();
      return out;
    }
    let t;
    await page.waitForTimeout(2_000);
    out['page memory once rows show (MB)'] = rendererMb(process.pid);
    out['rows drawn'] = await page.$$eval('.session-item', (els) => els.length);

    // A screen per frame until the end stays the end.
    out['scroll to the end, a screen per frame (ms)'] = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const view = document.querySelector('.sessions-view');
          const start = performance.now();
          let still = 0;
          const step = () => {
            const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 1;
            still = atEnd ? still + 1 : 0;
            if (still >= 3) return resolve(performance.now() - start);
            view.scrollTop += view.clientHeight;
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    await page.evaluate(() => (document.querySelector('.sessions-view').scrollTop = 0));
    await page.waitForFunction(() => document.querySelector('.sessions-view').scrollTop === 0 && document.querySelector('.session-item'));

    // A search that finds nothing, then its clearing, to the rows back.
    await page.fill('.search input', 'zqxwvj');
    await page.waitForFunction(() => document.querySelectorAll('.session-item').length === 0, null, WAIT);
    t = performance.now();
    await page.click('.search .clear');
    await page.waitForSelector('.session-item', WAIT);
    out['clear a search, to all rows back (ms)'] = performance.now() - t;

    // Open the sixth row: the five newest are fetched ahead.
    const sixth = (await page.$$eval('.session-item', (els) => els.map((e) => e.dataset.sessionId)))[5];
    const row = `.session-item[data-session-id="${sixth}"]`;
    t = performance.now();
    await page.click(`${row} .title`);
    await page.waitForFunction((selector) => (document.querySelector(`${selector} .body .content`)?.textContent.length ?? 0) > 1000, row, WAIT);
    out['open one session (ms)'] = performance.now() - t;

    await context.close();

    for (const [key, window] of RENAMES) {
      const traced = await renameFrames(host, window);
      out[key] = traced.untraced;
      causes[count].push(`${window ? 'window transport' : 'test host transport'}: ${gapText(traced)}`);
    }
    return out;
  } finally {
    await browser.close();
    await host?.stop({ keepHome: true });
    await rm(home, { recursive: true, force: true });
  }
}

const results = {};
for (const count of [small, large]) {
  const all = [];
  for (let i = 0; i < runs; i++) all.push(await run(count));
  results[count] = Object.fromEntries(Object.keys(all[0]).map((k) => [k, median(all.map((r) => r[k]))]));
}

const fmt = (v) => (v >= 100 ? v.toFixed(0) : v.toFixed(1));
console.log(`| sessions view (median of ${runs}) | ${small} | ${large} | ratio | goal |`);
console.log('| --- | --- | --- | --- | --- |');
for (const key of Object.keys(results[small])) {
  const a = results[small][key];
  const b = results[large][key];
  const ratio = b / a;
  const goal = GOALS[key];
  const limit = LIMITS[key];
  let verdict = '';
  if (goal !== undefined) verdict = `${ratio <= goal ? 'met' : 'MISSED'} (at most ${goal}x)`;
  if (limit !== undefined) verdict = `${b <= limit ? 'met' : 'MISSED'} (at most ${limit} at ${large})`;
  console.log(`| ${key} | ${fmt(a)} | ${fmt(b)} | ${ratio.toFixed(2)}x | ${verdict} |`);
}
if (!firstRowsOnly) {
  console.log('\nThe longest gap between frames of a traced rename, and what filled it (ms):');
  for (const count of [small, large]) for (const text of causes[count]) console.log(`  ${count}: ${text}`);
}
