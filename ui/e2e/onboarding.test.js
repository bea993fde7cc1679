// The first run in a real browser against the test host: the language tiles switch the page and
// the choice reaches the core's settings; the permission step follows the platform.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, until, useTestHost } from './test_host.js';

const suite = useTestHost();
const ONBOARDING = '[data-view-region="onboarding"]';

describe('first run', () => {
  it('picks German: the page switches at once, the settings hold it, and it survives a reload', async () => {
    const { page, problems, close } = await suite.open({});
    try {
      assert.equal(await page.textContent(`${ONBOARDING} h1`), 'Welcome to Parlix');
      assert.equal(await page.getAttribute(`${ONBOARDING} .tile.chosen`, 'data-language'), 'en');
      await page.click(`${ONBOARDING} .tile[data-language="de"]`);
      // Without a reload; the language's texts may still be on their way for a moment.
      await page.waitForSelector(`${ONBOARDING} h1:text-is("Willkommen bei Parlix")`);
      await page.click(`${ONBOARDING} [data-action="continue"]`);
      // No relay token is stored: the speech service comes next; its key can wait.
      await page.waitForSelector(`${ONBOARDING}[data-step="speech"]`);
      assert.equal(await page.textContent(`${ONBOARDING} h1`), 'Wähle deinen Sprachdienst');
      await page.click(`${ONBOARDING} [data-action="skip-key"]`);
      await page.waitForSelector(`${ONBOARDING}[data-step="permissions"]`);
      assert.equal(await page.textContent(`${ONBOARDING} h1`), 'Zugriff erlauben');
      await page.click(`${ONBOARDING} [data-action="finish"]`);

      await page.waitForSelector('.sidebar');
      assert.equal(await page.getAttribute('.item[data-view="home"]', 'title'), 'Aufnahmen');
      const settings = await until(
        async () => {
          const s = await core(page, 'get_settings');
          return s.setup_complete === true && s;
        },
        { what: 'the saved settings' },
      );
      assert.equal(settings.language, 'de');
      // The saved language reaches the sidebar's badge through the core's language-changed.
      await page.waitForSelector('.language .code:text("DE")');

      await page.reload();
      await page.waitForSelector('.root[data-ready="true"] .sidebar');
      assert.equal(await page.$(ONBOARDING), null);
      assert.equal(await page.getAttribute('.item[data-view="home"]', 'title'), 'Aufnahmen');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('takes the language tiles as one tab stop with the arrows between them', async () => {
    const { page, problems, close } = await suite.open({});
    try {
      const focused = () =>
        page.evaluate(() => document.activeElement?.dataset.language ?? document.activeElement?.dataset.action ?? null);
      const stops = [];
      for (let i = 0; i < 8 && !stops.includes('continue'); i++) {
        await page.keyboard.press('Tab');
        stops.push(await focused());
      }
      assert.deepEqual(stops.filter(Boolean), ['en', 'continue'], 'the chosen tile, then the button');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('ArrowRight');
      assert.equal(await focused(), 'de');
      assert.equal(await page.getAttribute(`${ONBOARDING} [role="radio"][aria-checked="true"]`, 'data-language'), 'de');
      assert.equal(await page.textContent(`${ONBOARDING} h1`), 'Willkommen bei Parlix');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await focused(), 'nl');
      assert.equal(await page.textContent(`${ONBOARDING} h1`), 'Welkom bij Parlix');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('shows a missing microphone from the platform and clears it when one appears', async () => {
    await suite.host.platform({ microphone: false });
    const { page, problems, close } = await suite.open({});
    try {
      await page.click(`${ONBOARDING} [data-action="continue"]`);
      await page.click(`${ONBOARDING} [data-action="skip-key"]`);
      const mic = `${ONBOARDING} [data-permission="microphone"]`;
      await page.waitForSelector(`${mic}[data-perm-state="denied"]`);
      assert.equal((await page.textContent(`${mic} button`)).trim(), 'Open Settings');
      assert.ok(await page.$(`${ONBOARDING} [data-action="grant-next"]`));

      // Plugged in: the next poll turns the row green without a click.
      await suite.host.platform({ microphone: true });
      await page.waitForSelector(`${mic}[data-perm-state="granted"]`);
      assert.equal(await page.$(`${ONBOARDING} [data-action="grant-next"]`), null);
      assert.deepEqual(problems, []);
    } finally {
      await suite.host.platform({ microphone: true });
      await close();
    }
  });

  // These two run last and in this order: the first stores a key, the second a relay token.
  it('with no key stored, asks for the speech service and its key, and the first screen after it tests with that key', async () => {
    const { page, problems, close } = await suite.open({});
    try {
      assert.equal((await core(page, 'get_all_api_keys')).openai, '');
      await page.click(`${ONBOARDING} [data-action="continue"]`);
      await page.waitForSelector(`${ONBOARDING}[data-step="speech"]`);
      await page.click(`${ONBOARDING} [data-vendor="openai"]`);
      await page.fill(`${ONBOARDING} [data-field="speech-key"]`, 'sk-e2e-onboarding-0000');
      await page.click(`${ONBOARDING} [data-action="store-key"]`);
      await page.waitForSelector(`${ONBOARDING}[data-step="permissions"]`);
      const keys = await core(page, 'get_all_api_keys');
      assert.match(keys.openai, /0000$/);
      assert.doesNotMatch(keys.openai, /sk-e2e/, 'the page gets the key masked');
      assert.equal((await core(page, 'get_settings')).transcription_vendor, 'openai');

      await page.click(`${ONBOARDING} [data-action="finish"]`);
      await page.waitForSelector('.root[data-smoke="ok"] .sidebar');
      assert.equal(await page.$('.setup-banner'), null);
      assert.equal((await core(page, 'get_settings')).transcription_vendor, 'openai', 'finishing keeps the service');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('with a relay token stored, goes from the language straight to the permissions', async () => {
    await suite.host.platform({ credentials: { aig_token: 'relay-e2e-token' } });
    const { page, problems, close } = await suite.open({});
    try {
      await page.click(`${ONBOARDING} [data-action="continue"]`);
      await page.waitForSelector(`${ONBOARDING}[data-step="permissions"]`);
      assert.equal(await page.$(`${ONBOARDING} [data-field="speech-key"]`), null);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
