// The settings view in a real browser against the test host, which runs the application's
// setup step over the platform fakes and a fake speech-to-text service.
import { afterEach, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, startHost } from './test_host.js';

let host;
let browser;
let context;
let page;
let problems;

beforeEach(async () => {
  host = await startHost();
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem('kem-onboarded', '1');
      sessionStorage.setItem('seeded', '1');
    }
  });
  await page.goto(host.url);
  await page.waitForSelector('.root[data-ready="true"]');
});

afterEach(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
});

async function openSettings() {
  await page.click('.item[data-view="settings"]');
  await page.waitForSelector('[data-view-region="settings"][data-loaded="true"]');
}

const saved = () => page.waitForSelector('footer[data-save-state="saved"], footer[data-save-state="restart"]');

describe('settings', () => {
  it('clears the setup banner once a key is entered and the speech-to-text test passes', async () => {
    await page.waitForSelector('.setup-error');
    assert.equal(await page.textContent('.setup-error'), 'No speech-to-text credentials are stored');
    await openSettings();
    await page.fill('[data-setting="key-groq"] input', 'gsk_e2e_key_0000');
    await saved();
    await page.waitForSelector('.setup-banner', { state: 'detached' });
    const keys = await host.invoke('get_all_api_keys');
    assert.match(keys.groq, /^•{8}0000$/);
    // Back in the view, the key shows only masked.
    await page.click('.item[data-view="home"]');
    await openSettings();
    assert.equal(await page.inputValue('[data-setting="key-groq"] input'), keys.groq);
    assert.deepEqual(problems, []);
  });

  it('tests a custom endpoint at its own address', async () => {
    await page.waitForSelector('.setup-error');
    await openSettings();
    await page.selectOption('[data-field="transcription-vendor"]', 'custom');
    await page.fill('[data-setting="custom-transcription-url"] input', `${host.services}/openai/v1`);
    await saved();
    await page.waitForSelector('.setup-banner', { state: 'detached' });
    const settings = await host.invoke('get_settings');
    assert.equal(settings.transcription_vendor, 'custom');
    assert.equal(settings.custom_transcription_url, `${host.services}/openai/v1`);
    assert.deepEqual(problems, []);
  });

  it('changes the language of the page and of the tray', async () => {
    await openSettings();
    assert.deepEqual((await host.tray()).filter(Boolean), ['Open Parlix', 'Start recording', 'Settings...', 'Quit']);
    await page.selectOption('[data-setting="language"] select', 'de');
    await page.waitForSelector('.item[data-view="home"][title="Aufnahmen"]');
    assert.equal(await page.textContent('[data-view-region="settings"] h1'), 'Einstellungen');
    await saved();
    await waitFor(async () => (await host.tray()).includes('Einstellungen...'));
    assert.deepEqual(problems, []);
  });

  it('takes a new push-to-talk hotkey by its keys and asks for a restart', async () => {
    await openSettings();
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
    assert.equal((await host.invoke('get_settings')).hotkey_push_to_talk, 'Ctrl+Shift+Space');
    assert.deepEqual(problems, []);
  });

  it('takes a storage folder from the chooser and reads its sessions', async () => {
    const folder = await mkdtemp(path.join(tmpdir(), 'parlix-e2e-store-'));
    try {
      await mkdir(folder, { recursive: true });
      await writeFile(
        path.join(folder, '2026-03-04_10-00-00_Gesprek.md'),
        '---\ntitle: "Weekly planning"\n---\n\n[00:00] Hello there.\n',
      );
      await host.chooseFolder(folder);
      await openSettings();
      await page.click('[data-action="pick-folder"]');
      await waitFor(async () => (await page.inputValue('[data-setting="storage-path"] input')) === folder);
      await saved();
      const sessions = await host.invoke('get_sessions');
      assert.deepEqual(
        sessions.map((s) => s.id),
        ['2026-03-04_10-00-00_Gesprek'],
      );
      assert.deepEqual(problems, []);
    } finally {
      await rm(folder, { recursive: true, force: true });
    }
  });
});

async function waitFor(condition, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
