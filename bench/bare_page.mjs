// A page in headless chromium driven over the DevTools pipe with nothing but what a measure
// needs: no network capture. Playwright switches that on for every page it drives, and the
// inspector then keeps and decodes each response body once more, on the page's own thread: for
// the ten megabytes of a large library's list that is a frozen frame of its own, which neither
// the page nor the window has.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { CHROMIUM_ARGS, chromiumPath } from '../ui/e2e/test_host.js';

const WAIT_MS = 600_000;

/**
 * Opens `url` in a fresh browser of its own, with `init` run before the page's scripts and,
 * with `bypassCsp`, the page's content security policy not applied.
 * @param {string} url
 * @param {{ init?: string, bypassCsp?: boolean, width?: number, height?: number }} [how]
 */
export async function openBarePage(url, { init = '', bypassCsp = false, width = 1100, height = 800 } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'parlix-bench-chromium-'));
  const browser = spawn(
    chromiumPath,
    [
      '--headless=new',
      ...CHROMIUM_ARGS,
      '--remote-debugging-pipe',
      `--user-data-dir=${profile}`,
      `--window-size=${width},${height}`,
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const toBrowser = /** @type {import('node:stream').Writable} */ (browser.stdio[3]);
  const fromBrowser = /** @type {import('node:stream').Readable} */ (browser.stdio[4]);
  let next = 0;
  /** @type {Map<number, { resolve: (v: any) => void, reject: (e: Error) => void }>} */
  const waiting = new Map();
  /** @type {Map<string, ((params: any) => void)[]>} */
  const listeners = new Map();
  let pending = '';
  fromBrowser.setEncoding('utf8');
  fromBrowser.on('data', (data) => {
    pending += data;
    for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (message.id !== undefined) {
        const call = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) call?.reject(new Error(`${message.error.message} (${message.error.code})`));
        else call?.resolve(message.result);
      } else {
        const once = listeners.get(message.method) ?? [];
        listeners.delete(message.method);
        once.forEach((listener) => listener(message.params));
      }
    }
  });

  /** @param {string} method @param {object} [params] @param {string} [sessionId] */
  const call = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, { resolve, reject });
      toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });

  const { targetId } = await call('Target.createTarget', {
    url: 'about:blank',
  });
  const { sessionId } = await call('Target.attachToTarget', {
    targetId,
    flatten: true,
  });
  /** @param {string} method @param {object} [params] */
  const send = (method, params) => call(method, params, sessionId);
  await send('Page.enable');
  if (bypassCsp) await send('Page.setBypassCSP', { enabled: true });
  if (init) await send('Page.addScriptToEvaluateOnNewDocument', { source: init });
  await send('Page.navigate', { url });

  /**
   * The value of an expression in the page, awaited when it is a promise.
   * @param {string} expression
   */
  async function evaluate(expression) {
    const { result, exceptionDetails } = await send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails)
      throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  return {
    evaluate,
    // Resolves once the expression is true in the page, polled in the page itself.
    waitFor: (/** @type {string} */ condition) =>
      evaluate(`new Promise((resolve, reject) => {
        const end = performance.now() + ${WAIT_MS};
        const poll = () => {
          let met = false;
          try { met = Boolean(${condition}); } catch {}
          if (met) resolve(true);
          else if (performance.now() > end) reject(new Error('waited for ' + ${JSON.stringify(condition)}));
          else setTimeout(poll, 20);
        };
        poll();
      })`),
    // The browser's own commands (Tracing, IO) and its events.
    browserCall: (/** @type {string} */ method, /** @type {object} */ params) => call(method, params),
    once: (/** @type {string} */ event) =>
      new Promise((resolve) => listeners.set(event, [...(listeners.get(event) ?? []), resolve])),
    async close() {
      const ended = new Promise((resolve) => browser.once('exit', resolve));
      await call('Browser.close').catch(() => {});
      await ended;
      await rm(profile, { recursive: true, force: true });
    },
  };
}
