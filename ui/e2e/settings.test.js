// The settings view in a real browser against the test host: what the user changes is saved
// through the core and shows at once, on the page and in the tray.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { core, openView, until, useTestHost } from './test_host.js';

const suite = useTestHost();

// The page with the onboarding done, its console errors collected, on the settings view.
async function openSettings() {
  const opened = await suite.open();
  await openView(opened.page, 'settings');
  return opened;
}

const coreSettings = (page) => core(page, 'get_settings');
// Keys, models and the storage folder are among the advanced settings.
async function showAdvanced(page) {
  if ((await page.getAttribute('[data-action="advanced"]', 'aria-pressed')) !== 'true')
    await page.click('[data-action="advanced"]');
  await page.waitForSelector('[data-setting="storage-path"]');
}
const saved = (page) => page.waitForSelector('footer[data-save-state="saved"], footer[data-save-state="restart"]');
const trayLabels = async () => (await suite.host.tray()).menu.filter((e) => !e.separator).map((e) => e.label);

// The cases run in order on one host: the first needs the host as it starts (no key stored).
describe('settings', () => {
  it('tests a custom endpoint at its own address, without a key', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector('.setup-error');
      await openView(page, 'settings');
      await showAdvanced(page);
      const url = `${suite.host.services}/openai/v1`;
      await page.selectOption('[data-field="transcription-vendor"]', 'custom');
      await page.fill('[data-setting="custom-transcription-url"] input', url);
      await saved(page);
      // The save runs the smoke test again, which now reaches the custom address and passes. The
      // banner goes as soon as a test starts, so the wait is for the test's answer. Each save
      // tests again; a test that started before the address was saved may still have read it.
      await page.waitForSelector('.root[data-smoke="ok"]');
      await page.waitForSelector('.setup-banner', { state: 'detached' });
      const settings = await coreSettings(page);
      assert.equal(settings.transcription_vendor, 'custom');
      assert.equal(settings.custom_transcription_url, url);
      const smoke = (await suite.host.serviceRequests()).filter((r) => r.parts.file === 'smoke-test.wav');
      assert.ok(smoke.length >= 1, 'the smoke test reached the fake service');
      assert.deepEqual(new Set(smoke.map((r) => r.path)), new Set(['/openai/v1/audio/transcriptions']));
      // Back to the default vendor (the page offers it only once it has a key; the next case enters one).
      await core(page, 'save_settings', { newSettings: { ...settings, transcription_vendor: 'groq' } });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('clears the setup banner once a key is entered and the speech-to-text test passes', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector('.setup-error');
      assert.equal(await page.textContent('.setup-error'), 'No speech-to-text credentials are stored');
      await openView(page, 'settings');
      await showAdvanced(page);
      const field = '[data-setting="key-groq"] input';
      // Measured once the field is in view and typed into, before the save lets the banner go.
      await page.fill(field, 'gsk_e2e_key_0000');
      const before = await page.locator(field).boundingBox();
      await saved(page);
      await page.waitForSelector('.root[data-smoke="ok"]');
      await page.waitForSelector('.setup-banner', { state: 'detached' });
      // The banner lay over the view: its going moves nothing under the pointer.
      assert.deepEqual(await page.locator(field).boundingBox(), before);
      const keys = await core(page, 'get_all_api_keys');
      assert.match(keys.groq, /^•+0000$/);
      // Back in the view, the key shows only masked.
      await page.click('.item[data-view="home"]');
      await openView(page, 'settings');
      await showAdvanced(page);
      assert.equal(await page.inputValue('[data-setting="key-groq"] input'), keys.groq);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('changes the language of the page and of the tray at once and keeps it after a reload', async () => {
    const { page, problems, close } = await openSettings();
    try {
      assert.deepEqual(
        (await trayLabels()).filter((l) => !l.startsWith('PTT')),
        ['Open Parlix', 'Start recording', 'Settings...', 'Quit'],
      );
      await page.selectOption('[data-setting="language"] select', 'de');
      await page.waitForSelector('.item[data-view="home"][title="Aufnahmen"]');
      assert.equal(await page.textContent('[data-view-region="settings"] h1'), 'Einstellungen');
      await page.waitForSelector('footer[data-save-state="saved"]');
      assert.equal((await coreSettings(page)).language, 'de');
      await until(async () => (await trayLabels()).includes('Einstellungen...'), { what: 'the German tray menu' });
      assert.deepEqual(
        (await trayLabels()).filter((l) => !l.startsWith('PTT')),
        ['Parlix öffnen', 'Aufnahme starten', 'Einstellungen...', 'Beenden'],
      );
      await page.reload();
      await page.waitForSelector('.item[data-view="home"][title="Aufnahmen"]');
      await openView(page, 'settings');
      await page.selectOption('[data-setting="language"] select', 'en');
      await until(async () => (await trayLabels()).includes('Settings...'), { what: 'the English tray menu' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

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
      // The sidebar's cheat sheet and the tray's shortcut line follow the saved hotkey.
      await page.waitForSelector('[data-coachmark="direct-type"] kbd:has-text("Space")');
      await until(async () => (await trayLabels()).some((l) => l.startsWith('PTT: Ctrl+Shift+Space')), {
        what: 'the tray shortcut line',
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('takes a storage folder from the chooser and lists the sessions in it', async () => {
    const { page, problems, close } = await openSettings();
    const folder = path.join(suite.host.home, 'Elsewhere');
    try {
      await mkdir(folder, { recursive: true });
      await writeFile(path.join(folder, '2026-03-04_10-00-00_Planning.md'), '# Planning\n\n**[00:00]** Hello there.\n');
      await suite.host.answerChooser(folder);
      await showAdvanced(page);
      await page.click('[data-action="pick-folder"]');
      await until(async () => (await page.inputValue('[data-setting="storage-path"] input')) === folder, {
        what: 'the chosen folder',
      });
      // Nothing is saved before the user confirms the new folder.
      assert.notEqual((await coreSettings(page)).storage_path, folder);
      await page.click('[data-action="use-storage"]');
      await saved(page);
      assert.equal((await coreSettings(page)).storage_path, folder);
      await page.click('.item[data-view="home"]');
      await page.waitForSelector('.session-item .title:text-is("Planning")');
      assert.deepEqual(await page.$$eval('.session-item .title', (els) => els.map((e) => e.textContent)), ['Planning']);
      await suite.host.answerChooser(null);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
