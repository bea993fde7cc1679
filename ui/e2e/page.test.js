// The embedded page in a real browser against the test host: it loads under its content
// security policy, calls reach the core and come back, and events reach the page; an empty
// library's welcome.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { hostFetch, useTestHost } from './test_host.js';

const suite = useTestHost();
const openPage = (storage) => suite.open(storage);

describe('page', () => {
  it('loads under its content security policy', async () => {
    const { page, response, problems, close } = await openPage();
    try {
      const policy = response.headers()['content-security-policy'];
      assert.ok(policy, 'the entry page carries a policy');
      const scriptUrl = await page.$eval('script[type="module"]', (s) => s.src);
      const script = Buffer.from(await (await hostFetch(scriptUrl)).arrayBuffer());
      const digest = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
      assert.match(policy, new RegExp(`script-src 'self' 'unsafe-inline' ${digest.replace(/[+/]/g, '\\$&')};`));
      assert.equal(await page.getAttribute('.item[data-view="home"]', 'title'), 'Recordings');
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
      assert.ok(
        violations.some((v) => v.startsWith('script-src')),
        violations.join(),
      );
      assert.ok(
        violations.some((v) => v.startsWith('connect-src')),
        violations.join(),
      );
    } finally {
      await close();
    }
  });

  it('hands the test process a whole response even when it reads it late', async () => {
    const entry = await (await hostFetch(suite.host.url)).text();
    const scriptUrl = new URL(/<script type="module"[^>]* src="([^"]+)"/.exec(entry)[1], suite.host.url);
    const promptly = Buffer.from(await (await hostFetch(scriptUrl)).arrayBuffer());
    // Later than the host keeps an idle connection open after its last write.
    const response = await hostFetch(scriptUrl);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const late = Buffer.from(await response.arrayBuffer());
    assert.ok(promptly.length > 0);
    assert.ok(late.equals(promptly));
  });

  it('makes a round trip to the core and shows its error text unchanged', async () => {
    const { page, problems, close } = await openPage();
    try {
      await page.waitForSelector('.version');
      assert.equal(await page.textContent('.version'), 'v1.0.6');
      // The host has no stored speech-to-text key: the setup banner carries the core's own words.
      await page.waitForSelector('.setup-error');
      assert.equal(await page.textContent('.setup-error'), 'No speech-to-text credentials are stored');
      await page.click('.setup-banner button');
      await page.waitForSelector('.setup-error');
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

  it('follows the events the core emits', async () => {
    const { page, problems, close } = await openPage();
    try {
      await suite.host.emit('ptt-status', 'recording');
      await page.waitForSelector('.status');
      assert.equal((await page.textContent('.status')).trim(), 'Voice Typing');
      await suite.host.emit('language-changed', 'fr');
      await page.waitForSelector('.language .code');
      assert.equal(await page.textContent('.language .code'), 'FR');
      assert.equal(await page.getAttribute('.language', 'title'), 'Active dictation language: Français');
      await suite.host.emit('upgrade-finished', null);
      await page.waitForSelector('.toast.success');
      assert.equal(await page.textContent('.toast'), 'Premium transcription ready');
      await suite.host.emit('open-settings', null);
      await page.waitForSelector('.item.active[data-view="settings"]');
      await suite.host.emit('relay-suggest', null);
      await page.click('[data-popup="relay"] .secondary');
      await page.waitForSelector('[data-popup="relay"]', { state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('greets an empty library with its two shortcuts side by side', async () => {
    const { page, problems, close } = await openPage();
    try {
      await page.setViewportSize({ width: 880, height: 620 });
      await page.waitForSelector('.welcome .card');
      const [record, dictate] = await page.$$eval('.welcome .card', (cards) =>
        cards.map((c) => JSON.parse(JSON.stringify(c.getBoundingClientRect()))),
      );
      assert.equal(record.top, dictate.top, 'on one line');
      assert.ok(dictate.left >= record.right + 8, `apart: ${record.right} .. ${dictate.left}`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('shows the onboarding on a first start, and the stored language everywhere', async () => {
    const first = await openPage({});
    try {
      assert.equal(await first.page.textContent('[data-view-region="onboarding"] h1'), 'Welcome to Parlix');
      await first.page.click('[data-view-region="onboarding"] [data-action="continue"]');
      await first.page.click('[data-view-region="onboarding"] [data-action="skip-key"]');
      await first.page.click('[data-view-region="onboarding"] [data-action="finish"]');
      await first.page.waitForSelector('.sidebar');
      await first.page.reload();
      await first.page.waitForSelector('.sidebar');
    } finally {
      await first.close();
    }
    const dutch = await openPage({ 'kem-locale': 'nl' });
    try {
      assert.equal(await dutch.page.getAttribute('.item[data-view="home"]', 'title'), 'Opnames');
      assert.equal((await dutch.page.textContent('.item[data-view="dictionary"]')).trim(), 'Woordenboek');
      assert.equal(await dutch.page.evaluate(() => localStorage.getItem('kem-onboarded')), '1');
    } finally {
      await dutch.close();
    }
  });
});
