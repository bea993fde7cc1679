// The dialogs and the rows with the keyboard, in a real browser against the test host: Escape
// closes a dialog from anywhere in it, Tab never leaves it, the focus comes back to the row's
// menu button; the tip bubble stays under a dialog's backdrop; no control sits inside another.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { useTestHost } from './test_host.js';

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
