// The get_sessions reply over the test host's bridge, as the page gets it, for libraries of
// several sizes: the first call of a fresh host and the calls that follow (unchanged files kept),
// each asked as chromium asks (accepting brotli and gzip) and without any encoding. Each size is
// made by make_sessions into a fresh host's storage folder and left to settle; medians of three.
//   scripts/with-services node bench/bridge_reply.mjs [--sizes=500,2000,10000]
//     [--make=build/bench/make_sessions]   (PARLIX_TEST_HOST names the host, as for ui/e2e)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { hostFetch, startHost } from '../ui/e2e/test_host.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: args } = parseArgs({ options: { sizes: { type: 'string' }, make: { type: 'string' } } });
const sizes = (args.sizes ?? '500,2000,10000').split(',').map(Number);
const make = path.resolve(root, args.make ?? 'build/bench/make_sessions');
if (!existsSync(make)) throw new Error(`no ${make}: build it (PARLIX_BUILD_BENCH=ON, target make_sessions) or pass --make`);

const ENCODINGS = { 'as chromium asks': 'gzip, deflate, br', 'no encoding': 'identity' };
// Files younger than this are read again on every call (SessionLibrary::kSettleTime and a margin).
const SETTLE_MS = 2_500;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function reply(host, encoding) {
  const start = performance.now();
  const response = await hostFetch(new URL('bridge', host.url), {
    method: 'POST',
    headers: { 'accept-encoding': encoding },
    body: JSON.stringify({ cmd: 'get_sessions', args: {} }),
  });
  const list = await response.json();
  return { ms: performance.now() - start, rows: list.length };
}

const rows = [];
for (const count of sizes) {
  const host = await startHost();
  try {
    execFileSync(make, [String(count), host.storage], { stdio: 'ignore' });
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    const first = await reply(host, 'identity');
    if (first.rows !== count) throw new Error(`${first.rows} rows for ${count} sessions`);
    const row = { sessions: count, 'first call (ms)': first.ms };
    for (const [name, encoding] of Object.entries(ENCODINGS)) {
      const runs = [];
      for (let i = 0; i < 3; i++) runs.push((await reply(host, encoding)).ms);
      row[`next calls, ${name} (ms)`] = median(runs);
    }
    rows.push(row);
  } finally {
    await host.stop();
  }
}

const columns = Object.keys(rows[0]);
console.log(`| ${columns.join(' | ')} |`);
console.log(`| ${columns.map(() => '---').join(' | ')} |`);
for (const row of rows) console.log(`| ${columns.map((c) => (c === 'sessions' ? row[c] : row[c].toFixed(0))).join(' | ')} |`);
