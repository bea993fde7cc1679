// Starts the test host and a headless chromium for the end-to-end tests. The host's path comes
// from PARLIX_TEST_HOST (scripts/test sets it), else the default build folder.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const hostPath = process.env.PARLIX_TEST_HOST ?? path.join(root, 'build/tests/host/parlix_test_host');
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// The bound of every wait in these tests (the host's start, playwright's waits and `until`):
// long enough that only a fault reaches it, on a loaded two-core machine with a sanitizer build
// beside the tests as well, so a slow machine makes a test slower, never red.
export const WAIT_BOUND = 120_000;

// Requests of the test process to the host announce Connection: close. The host drops an idle
// kept-alive connection a second after its last write, and node's fetch fails a kept-alive
// response whose connection ends before it has read all of it ("terminated"), bytes arrived or
// not: a test process that is slow to read on a loaded machine lost the page's script that way.
// With close announced, the end of the connection is the end of the response.
export function hostFetch(url, init = {}) {
  return fetch(url, { ...init, headers: { ...init.headers, connection: 'close' } });
}

// The host runs in a private home; it ends when its standard input closes. `library` names
// files (name -> text or bytes) to put in the storage folder (~/Documents/Parlix) first. With
// `home` (a home an earlier host kept: stop({ keepHome: true })) the host starts again over
// what the earlier run left, as the app does after a restart.
export async function startHost({ library = {}, home: earlier } = {}) {
  if (!existsSync(hostPath)) throw new Error(`no test host at ${hostPath}: build first, or set PARLIX_TEST_HOST`);
  const home = earlier ?? (await mkdtemp(path.join(tmpdir(), 'parlix-e2e-home-')));
  const storage = path.join(home, 'Documents/Parlix');
  await mkdir(storage, { recursive: true });
  for (const [name, content] of Object.entries(library)) await writeFile(path.join(storage, name), content);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  const child = spawn(hostPath, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const { url, services } = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(
      () => reject(new Error(`waited ${WAIT_BOUND / 1000} s for the test host to start`)),
      WAIT_BOUND,
    );
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the test host ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const page = /^PARLIX_TEST_HOST (\S+)$/m.exec(out);
      const services = /^PARLIX_TEST_SERVICES (\S+)$/m.exec(out);
      if (page && services) {
        clearTimeout(timer);
        resolve({ url: page[1], services: services[1] });
      }
    });
  });
  // The host's test routes (tests/host/test_routes.h).
  async function route(name, body) {
    const init = body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) };
    const response = await hostFetch(new URL(`test/${name}`, url), init);
    if (!response.ok) throw new Error(`test/${name} failed: ${response.status} ${await response.text()}`);
    return response.json();
  }
  return {
    url,
    storage,
    home,
    // The fake outside services' base URL ("http://127.0.0.1:PORT").
    services,
    // Emits an event through the application handle.
    emit: (event, payload) => route('emit', { event, payload }),
    // Changes what the platform fakes answer, e.g. {microphone: false} or
    // {credentials: {device_secret: '...'}}.
    platform: (changes) => route('platform', changes),
    // The requests that reached the fake outside services at `servicePath` (all without one),
    // each {path, body, authorization, parts}.
    serviceRequests: (servicePath) =>
      route(
        servicePath === undefined ? 'service-requests' : `service-requests?path=${encodeURIComponent(servicePath)}`,
      ),
    // The tray item: {title, tooltip, menu: [{id, label, enabled} | {separator}]}; pressing an item.
    tray: () => route('tray'),
    pressTray: (id) => route('tray/press', { id }),
    // What the file and folder choosers answer next (null: cancelled).
    answerChooser: (path) => route('chooser', { path }),
    // The fake microphone delivers `seconds` more at once (a recording started later, at its start).
    fastForward: (seconds) => route('microphone', { fast_forward_seconds: seconds }),
    async stop({ keepHome = false } = {}) {
      const ended = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      child.stdin.end();
      await ended;
      if (!keepHome) await rm(home, { recursive: true, force: true });
    },
  };
}

// The browser's switches, also for a bench's page driven without playwright.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Debian's chromium, headless, with a fresh profile and no traffic of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, chromiumSandbox: false, args: CHROMIUM_ARGS });
}

// A fresh page with its console errors and policy violations collected; storage holds the
// given entries before the page's script runs (by default: onboarding done). With `clock` the
// page's timers run on a clock the test can move forward (page.clock).
export async function openPage(browser, url, storage = { 'kem-onboarded': '1' }, { clock = false } = {}) {
  const context = await browser.newContext();
  // Each wait names what it waited for (playwright's own errors name the selector or the call).
  context.setDefaultTimeout(WAIT_BOUND);
  context.setDefaultNavigationTimeout(WAIT_BOUND);
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const problems = [];
  // The browser asks the origin for /favicon.ico, which is outside the page's folder.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript((entries) => {
    if (!sessionStorage.getItem('seeded')) {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  }, storage);
  const response = await page.goto(url);
  await page.waitForSelector('.root[data-ready="true"]');
  return { page, response, problems, close: () => context.close() };
}

// One host and one browser for a test file: started before its first test, ended after its
// last. `options` go to startHost. `open(storage, options)` opens a fresh page as openPage does.
export function useTestHost(options = {}) {
  let host;
  let browser;
  before(async () => {
    host = await startHost(options);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
  return {
    get host() {
      return host;
    },
    get browser() {
      return browser;
    },
    open: (storage, options) => openPage(browser, host.url, storage, options),
  };
}

// Opens a view from the sidebar and waits until it has loaded what it shows.
export async function openView(page, view) {
  await page.click(`.item[data-view="${view}"]`);
  await page.waitForSelector(`[data-view-region="${view}"][data-loaded="true"]`);
}

// Opens a row's actions menu (expanding a fresh recording may have opened it already).
export async function openMenu(page, row) {
  if (!(await page.$(`${row} .menu`))) await page.click(`${row} .actions`);
  await page.waitForSelector(`${row} .menu`);
}

// Calls a core command over the bridge the page uses; a command's error throws its text.
export async function core(page, cmd, args = {}) {
  const [failed, text] = await page.evaluate(
    async (message) => {
      const response = await fetch('bridge', { method: 'POST', body: JSON.stringify(message) });
      return [response.headers.get('Parlix-Reply') === 'error', await response.text()];
    },
    { cmd, args },
  );
  if (failed) throw new Error(text);
  return JSON.parse(text);
}

// Polls `probe` every 100 ms until it answers something truthy, and returns that; throws,
// naming `what`, when `timeout` has passed first.
export async function until(probe, { timeout = WAIT_BOUND, what = 'the condition' } = {}) {
  const start = Date.now();
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() - start > timeout)
      throw new Error(`waited ${Math.round((Date.now() - start) / 1000)} s for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Notes on the page every text that `selector` shows, from now on, so a state that lasts only
// a moment (a busy mark, a progress step) is not missed; watched() gives them in order.
export function watch(page, name, selector) {
  return page.evaluate(
    ([name, selector]) => {
      window.__watched ??= {};
      const texts = (window.__watched[name] = []);
      const look = () => {
        const element = document.querySelector(selector);
        const text = element?.textContent.trim();
        if (element && texts.at(-1) !== text) texts.push(text);
      };
      new MutationObserver(look).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
      look();
    },
    [name, selector],
  );
}

export const watched = (page, name) => page.evaluate((name) => window.__watched?.[name] ?? [], name);

// `seconds` of a quiet tone, as 16-bit mono WAV at 8 kHz.
export function toneWav(seconds = 1, rate = 8000) {
  const samples = seconds * rate;
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(3000 * Math.sin(i / 5)), 44 + i * 2);
  return out;
}
