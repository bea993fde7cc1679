// The settings view in a real browser against the test host: what the user changes is saved
// through the core and shows at once.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, openView, useTestHost } from './test_host.js';

const suite = useTestHost();

// The page with the onboarding done, its console errors collected, on the settings view.
async function openSettings() {
  const opened = await suite.open();
  await openView(opened.page, 'settings');
  return opened;
}

const coreSettings = (page) => core(page, 'get_settings');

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
