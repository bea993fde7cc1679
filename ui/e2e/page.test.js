// The embedded page in a real browser against the test host: it loads under its content
// security policy, calls reach the core and come back, and events reach the page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { launchBrowser, startHost } from './test_host.js';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// A fresh page with its console errors and policy violations collected.
async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  // The browser asks the origin for /favicon.ico, which is outside the page's folder.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const response = await page.goto(host.url);
  await page.waitForSelector('main[data-ready="true"]');
  return { page, response, problems, close: () => context.close() };
}

describe('page', () => {
  it('loads under its content security policy', async () => {
    const { page, response, problems, close } = await openPage();
    try {
      const policy = response.headers()['content-security-policy'];
      assert.ok(policy, 'the entry page carries a policy');
      const scriptUrl = await page.$eval('script[type="module"]', (s) => s.src);
      const script = Buffer.from(await (await fetch(scriptUrl)).arrayBuffer());
      const digest = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
      assert.match(policy, new RegExp(`script-src 'self' 'unsafe-inline' ${digest.replace(/[+/]/g, '\\$&')};`));
      assert.equal(await page.textContent('h1'), 'Parlix');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(problems, []);

      // An injected inline script does not run, and no connection leaves for another origin.
      const ran = await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true';
        document.head.append(s);
        return window.__inline === true;
      });
      assert.equal(ran, false);
      const fetched = await page.evaluate(() =>
        fetch('http://127.0.0.2:9/').then(
          () => 'reached',
          () => 'blocked',
        ),
      );
      assert.equal(fetched, 'blocked');
      const violations = await page.evaluate(() => window.__violations);
      assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join());
      assert.ok(violations.some((v) => v.startsWith('connect-src')), violations.join());
    } finally {
      await close();
    }
  });

  it('makes a round trip to the core', async () => {
    const { page, problems, close } = await openPage();
    try {
      await page.waitForSelector('.version');
      assert.equal(await page.textContent('.version'), 'v1.0.6');
      await page.click('button');
      await page.waitForFunction(() => document.querySelector('.reply').textContent !== '');
      assert.match(await page.textContent('.reply'), /\/Documents\/Parlix$/);
      assert.deepEqual(problems, []);

      // Shell operations outside the capability are refused over the same road.
      const refused = await page.evaluate(async () => {
        const response = await fetch('bridge', { method: 'POST', body: JSON.stringify({ shell: 'process.exit' }) });
        return [response.headers.get('Parlix-Reply'), await response.text()];
      });
      assert.deepEqual(refused, ['error', 'shell operation process.exit not allowed']);
    } finally {
      await close();
    }
  });

  it('receives the events the core emits', async () => {
    const { page, close } = await openPage();
    try {
      await host.emit('debug', '[SETUP] hello from the core');
      await page.waitForFunction(() => document.querySelector('.debug').textContent !== '');
      assert.equal(await page.textContent('.debug'), '[SETUP] hello from the core');
    } finally {
      await close();
    }
  });
});
