// The dictionary editor in a real browser against the test host: every change reaches the core
// at once, and the list comes back when the view is opened again.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, openView, until, useTestHost } from './test_host.js';

const suite = useTestHost();

const coreDictionary = (page) => core(page, 'get_dictionary');
const openDictionary = (page) => openView(page, 'dictionary');

describe('dictionary', () => {
  it('adds words once, saves each change in the core and shows them again after leaving', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector('.root[data-ready="true"]');
      await openDictionary(page);
      await page.waitForSelector('text=No words added yet');
      await page.fill('.new-word', '  Kubernetes ');
      await page.press('.new-word', 'Enter');
      await page.fill('.new-word', 'Parlix');
      await page.click('button.add');
      await page.fill('.new-word', 'Parlix');
      assert.equal(await page.isDisabled('button.add'), true);
      await page.waitForSelector('.count:has-text("2 words")');
      await until(async () => (await coreDictionary(page)).includes('Parlix'), { what: 'Parlix in the core' });
      assert.deepEqual(await coreDictionary(page), ['Kubernetes', 'Parlix']);

      await page.click('.item[data-view="home"]');
      await openDictionary(page);
      assert.deepEqual(await page.$$eval('.word', (els) => els.map((e) => e.textContent)), ['Kubernetes', 'Parlix']);
      await page.click('li:has-text("Kubernetes") button.delete');
      await page.waitForSelector('.count:has-text("1 word")');
      await until(async () => (await coreDictionary(page)).length === 1, { what: 'one word in the core' });
      assert.deepEqual(await coreDictionary(page), ['Parlix']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
