// The dialogs and the rows with the keyboard, in a real browser against the test host: Escape
// closes a dialog from anywhere in it and a row's menu wherever the focus is, Tab never leaves a
// dialog, the focus comes back to the row's menu button; the tip bubble stays under a dialog's
// backdrop; no control sits inside another; the search field has one clear button.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { core, openPage, startHost, useTestHost } from './test_host.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const NEW = '2025-03-14_09-30-00_Weekstart';
const OLD = '2024-05-01_09-00-00_Kwartaalcijfers';
const suite = useTestHost({
  library: {
    [`${OLD}.md`]: '# Kwartaalcijfers\n\n**[00:00]** De omzet steeg in het eerste kwartaal.\n\n',
    [`${NEW}.md`]: '# Weekstart\n\n**[00:00]** Goedemorgen allemaal.\n\n',
  },
});

const ROW = `.session-item[data-session-id="${NEW}"]`;
const NO_TIPS = { 'kem-onboarded': '1', 'coach:hidden:forever': '1' };
const focusWithin = (page, selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);
const focusIs = (page, selector) =>
  page.evaluate((s) => document.activeElement === document.querySelector(s), selector);

// Opens a menu item of the row with the keyboard only.
async function pickFromMenu(page, label) {
  await page.focus(`${ROW} .actions`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${ROW} .menu`);
  await page.focus(`${ROW} .menu button:text-is("${label}")`);
  await page.keyboard.press('Enter');
}

describe('dialogs and the keyboard', () => {
  it('a dialog keeps the focus inside, closes on Escape from anywhere in it and gives the focus back', async () => {
    const { page, problems, close } = await suite.open(NO_TIPS);
    try {
      await page.waitForSelector(ROW);
      const dialogs = [
        { item: 'Edit title', popup: 'dialog-title' },
        { item: 'Summarise', popup: 'dialog-summary' },
        { item: 'Delete', popup: 'delete' },
      ];
      for (const { item, popup } of dialogs) {
        const card = `[data-popup="${popup}"] [role="dialog"]`;
        await pickFromMenu(page, item);
        await page.waitForSelector(card);
        assert.ok(await focusWithin(page, card), `${item}: the focus is in the dialog`);
        for (const key of [
          'Tab',
          'Tab',
          'Tab',
          'Tab',
          'Tab',
          'Shift+Tab',
          'Shift+Tab',
          'Shift+Tab',
          'Shift+Tab',
          'Shift+Tab',
          'Shift+Tab',
        ]) {
          await page.keyboard.press(key);
          assert.ok(await focusWithin(page, card), `${item}: ${key} stays in the dialog`);
        }
        // From a button, not the text field.
        await page.focus(`${card} .secondary`);
        await page.keyboard.press('Escape');
        await page.waitForSelector(card, { state: 'detached' });
        assert.ok(await focusIs(page, `${ROW} .actions`), `${item}: the focus is back on the menu button`);
      }
      assert.equal(readdirSync(suite.host.storage).length, 2, 'Escape deleted nothing');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('the tip bubble sits above the page but under a dialog and its backdrop', async () => {
    const { page, problems, close } = await suite.open();
    try {
      const bubble = '[data-coach-step="tried_inline_dictation"][data-visible="true"]';
      await page.waitForSelector(bubble);
      await page.waitForSelector(ROW);
      // What a click at the middle of the bubble reaches: the bubble, or something over it.
      const onTop = () =>
        page.$eval(bubble, (b) => {
          const box = b.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return b.contains(hit) ? 'bubble' : hit?.closest('[data-popup]') ? 'dialog' : hit?.className;
        });
      assert.equal(await onTop(), 'bubble');
      await pickFromMenu(page, 'Edit title');
      await page.waitForSelector('[data-popup="dialog-title"]');
      assert.equal(await onTop(), 'dialog');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-popup="dialog-title"]', { state: 'detached' });
      assert.equal(await onTop(), 'bubble');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("closes a row's menu on Escape wherever the focus is, before the tip goes with the next one", async () => {
    const { page, problems, close } = await suite.open();
    try {
      const bubble = '[data-coach-step="tried_inline_dictation"][data-visible="true"]';
      await page.waitForSelector(bubble);
      await page.waitForSelector(ROW);
      // Opened with the pointer, the focus left where it was (as WebKit leaves it): nowhere, then
      // in the search field.
      for (const place of [
        () => document.activeElement?.blur(),
        () => document.querySelector('.search input').focus(),
      ]) {
        await page.click(`${ROW} .actions`);
        await page.waitForSelector(`${ROW} .menu`);
        await page.evaluate(place);
        const focused = await page.evaluate(() => document.activeElement?.className ?? null);
        await page.keyboard.press('Escape');
        await page.waitForSelector(`${ROW} .menu`, { state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement?.className ?? null), focused);
        assert.ok(await page.$(bubble), 'the tip stays for the Escape that closed the menu');
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-coach-step]', { state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('holds no control inside another, and a row still opens and closes from the keyboard', async () => {
    const { page, problems, close } = await suite.open(NO_TIPS);
    try {
      await page.waitForSelector(ROW);
      await page.focus(`${ROW} .expand`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${ROW}.expanded .body`);
      await page.focus(`${ROW} .actions`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${ROW} .menu`);

      await page.evaluate(axeSource);
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document, { runOnly: ['nested-interactive'] });
        return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
      });
      assert.deepEqual(found, []);

      await page.focus(`${ROW} .expand`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${ROW}.expanded`, { state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe('the search field', () => {
  it("has one clear button, the view's own", async () => {
    const { page, problems, close } = await suite.open(NO_TIPS);
    try {
      await page.waitForSelector(ROW);
      const field = '.search input';
      const box = await page.locator(field).boundingBox();
      await page.fill(field, 'Week');
      const own = await page.locator('.search .clear').boundingBox();
      // Clicks over the 40 px of the field left of the view's ×, where the engine draws its own
      // clear button for a search field: none clears the search.
      const cleared = [];
      for (let left = 1; left <= 40; left += 3) {
        await page.fill(field, 'Week');
        await page.waitForSelector('.search .clear');
        await page.mouse.click(own.x - left, box.y + box.height / 2);
        if ((await page.inputValue(field)) !== 'Week') cleared.push(left);
      }
      assert.deepEqual(cleared, [], "clicks that cleared the search, px left of the view's ×");
      await page.click('.search .clear');
      assert.equal(await page.inputValue(field), '');
      await page.waitForSelector('.search .clear', { state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

// The summary dialog asks the core what a summary would use, so after a restart (a new core
// over the same config.json, the keyring still holding the key) it says the same as before.
describe('the summary dialog across a restart', () => {
  const KEY = 'gsk_test_key_0123456789';
  // The dialog's line once the core's answer is in, then the dialog closed again.
  async function backendLine(page) {
    await page.waitForSelector(ROW);
    await pickFromMenu(page, 'Summarise');
    const note = '[data-dialog="summary"] [data-note]';
    await page.waitForFunction((s) => document.querySelector(s)?.textContent.trim(), note);
    const line = (await page.textContent(note)).trim();
    await page.focus('[data-dialog="summary"] .secondary');
    await page.keyboard.press('Escape');
    await page.waitForSelector(note, { state: 'detached' });
    return line;
  }

  it('names the vendor and model the settings chose, before and after the restart', async () => {
    const first = await startHost({
      library: { [`${NEW}.md`]: '# Weekstart\n\n**[00:00]** Goedemorgen allemaal.\n\n' },
    });
    let second;
    try {
      const before = await openPage(suite.browser, first.url, NO_TIPS);
      try {
        await core(before.page, 'store_api_key', { vendor: 'groq', apiKey: KEY });
        const settings = await core(before.page, 'get_settings');
        await core(before.page, 'save_settings', {
          newSettings: { ...settings, llm_vendor: 'groq', llm_model: 'llama-3.3-70b-versatile' },
        });
        assert.equal(await backendLine(before.page), 'Summarised by Groq · llama-3.3-70b-versatile');
        assert.deepEqual(before.problems, []);
      } finally {
        await before.close();
      }
      await first.stop({ keepHome: true });
      second = await startHost({ home: first.home });
      await second.platform({ credentials: { groq: KEY } });
      const after = await openPage(suite.browser, second.url, NO_TIPS);
      try {
        assert.equal(await backendLine(after.page), 'Summarised by Groq · llama-3.3-70b-versatile');
        assert.deepEqual(after.problems, []);
      } finally {
        await after.close();
      }
    } finally {
      if (second) await second.stop();
      else await first.stop();
    }
  });
});
