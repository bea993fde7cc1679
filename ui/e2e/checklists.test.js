// The checklists editor in a real browser against the test host: a group and its items are
// stored in the core as they are made, and a renamed group keeps its items.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startHost } from './test_host.js';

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

// Waits until the core holds one checklist of that name and that many items, and returns the list.
async function coreChecklists(page, name, items) {
  const handle = await page.waitForFunction(
    async ([name, items]) => {
      const r = await fetch('bridge', { method: 'POST', body: JSON.stringify({ cmd: 'get_checklists', args: {} }) });
      const lists = await r.json();
      return lists.length === 1 && lists[0].name === name && lists[0].items.length === items ? lists : null;
    },
    [name, items],
    { polling: 100 },
  );
  return handle.jsonValue();
}

describe('checklists', () => {
  it('adds a group with items, renames it and keeps it when the view is opened again', async () => {
    const { page, problems, close } = await openPage(browser, host.url);
    try {
      await page.click('.item[data-view="checklists"]');
      await page.waitForSelector('[data-view-region="checklists"][data-loaded="true"]');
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
      assert.deepEqual(lists[0].items.map((i) => i.text), ['Naam', 'Doel']);

      await page.click('.item[data-view="home"]');
      await page.click('.item[data-view="checklists"]');
      await page.waitForSelector('[data-view-region="checklists"][data-loaded="true"]');
      assert.equal(await page.textContent('.card .name'), 'Kennismaking');
      assert.deepEqual(await page.$$eval('.card li .text', (els) => els.map((e) => e.textContent)), ['Naam', 'Doel']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
