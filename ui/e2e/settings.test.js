// The settings view in a real browser against the test host: what the user changes is saved
// through the core and shows at once.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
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

// The page with the onboarding done, its console errors collected, on the settings view.
async function openSettings() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(() => localStorage.setItem('kem-onboarded', '1'));
  await page.goto(host.url);
  await page.waitForSelector('.root[data-ready="true"]');
  await page.click('.item[data-view="settings"]');
  await page.waitForSelector('[data-view-region="settings"][data-loaded="true"]');
  return { page, problems, close: () => context.close() };
}

// What the core holds now, asked over the bridge the page uses.
async function coreSettings(page) {
  return page.evaluate(async () => {
    const response = await fetch('bridge', { method: 'POST', body: JSON.stringify({ cmd: 'get_settings', args: {} }) });
    return response.json();
  });
}

describe('settings', () => {
  it('takes a new push-to-talk hotkey by its keys, saves it and asks for a restart', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.click('[data-setting="hotkey-ptt"] button');
      await page.waitForSelector('[data-setting="hotkey-ptt"] input:focus');
      await page.keyboard.down('Control');
      await page.keyboard.down('Shift');
      await page.keyboard.press('Space');
      await page.keyboard.up('Shift');
      await page.keyboard.up('Control');
      await page.waitForSelector('[data-setting="hotkey-ptt"] [data-hotkey-text="Ctrl+Shift+Space"]');
      await page.waitForSelector('footer[data-save-state="restart"]');
      assert.equal(await page.textContent('footer span'), 'Shortcuts changed — restart required');
      assert.equal((await coreSettings(page)).hotkey_push_to_talk, 'Ctrl+Shift+Space');
      // The sidebar's cheat sheet follows the saved hotkey.
      await page.waitForSelector('[data-coachmark="direct-type"] kbd:has-text("Space")');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('changes the page language at once and saves it', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.selectOption('[data-setting="language"] select', 'de');
      await page.waitForSelector('.item[data-view="home"][title="Aufnahmen"]');
      assert.notEqual(await page.textContent('[data-view-region="settings"] h1'), 'Settings');
      await page.waitForSelector('footer[data-save-state="saved"]');
      assert.equal((await coreSettings(page)).language, 'de');
      await page.reload();
      await page.waitForSelector('.item[data-view="home"][title="Aufnahmen"]');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
