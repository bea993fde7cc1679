// The checklists editor in a real browser against the test host: a group and its items are
// stored in the core as they are made, and a renamed group keeps its items.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, openView, until, useTestHost } from './test_host.js';

const suite = useTestHost();

// Waits until the core holds one checklist of that name and that many items, and returns the list.
function coreChecklists(page, name, items) {
  return until(
    async () => {
      const lists = await core(page, 'get_checklists');
      return lists.length === 1 && lists[0].name === name && lists[0].items.length === items ? lists : null;
    },
    { what: `checklist ${name} with ${items} items in the core` },
  );
}

describe('checklists', () => {
  it('adds a group with items, renames it and keeps it when the view is opened again', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await openView(page, 'checklists');
      await page.fill('.new-group', ' Intake ');
      await page.press('.new-group', 'Enter');
      await page.fill('.card .new-item', 'Naam');
      await page.press('.card .new-item', 'Enter');
      await page.fill('.card .new-item', 'Doel');
      await page.click('.card .add-item');
      await page.dblclick('.card .name');
      await page.fill('.card .rename', 'Kennismaking');
      await page.press('.card .rename', 'Enter');
      const lists = await coreChecklists(page, 'Kennismaking', 2);
      assert.deepEqual(
        lists[0].items.map((i) => i.text),
        ['Naam', 'Doel'],
      );

      await page.click('.item[data-view="home"]');
      await openView(page, 'checklists');
      assert.equal(await page.textContent('.card .name'), 'Kennismaking');
      assert.deepEqual(await page.$$eval('.card li .text', (els) => els.map((e) => e.textContent)), ['Naam', 'Doel']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
