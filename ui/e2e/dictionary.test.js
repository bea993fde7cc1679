// The dictionary editor in a real browser against the test host: every change reaches the core
// at once, and the list comes back when the view is opened again.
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

async function coreDictionary(page) {
  return page.evaluate(async () => {
    const response = await fetch('bridge', { method: 'POST', body: JSON.stringify({ cmd: 'get_dictionary', args: {} }) });
    return response.json();
  });
}

async function openDictionary(page) {
  await page.click('.item[data-view="dictionary"]');
  await page.waitForSelector('[data-view-region="dictionary"][data-loaded="true"]');
}

describe('dictionary', () => {
  it('adds words once, saves each change in the core and shows them again after leaving', async () => {
    const { page, problems, close } = await openPage(browser, host.url);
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
      await page.waitForFunction(
        async () => {
          const r = await fetch('bridge', { method: 'POST', body: JSON.stringify({ cmd: 'get_dictionary', args: {} }) });
          return JSON.stringify(await r.json()).includes('Parlix');
        },
        undefined,
        { polling: 100 },
      );
      assert.deepEqual(await coreDictionary(page), ['Kubernetes', 'Parlix']);

      await page.click('.item[data-view="home"]');
      await openDictionary(page);
      assert.deepEqual(await page.$$eval('.word', (els) => els.map((e) => e.textContent)), ['Kubernetes', 'Parlix']);
      await page.click('li:has-text("Kubernetes") button.delete');
      await page.waitForSelector('.count:has-text("1 word")');
      await page.waitForFunction(
        async () => {
          const r = await fetch('bridge', { method: 'POST', body: JSON.stringify({ cmd: 'get_dictionary', args: {} }) });
          return (await r.json()).length === 1;
        },
        undefined,
        { polling: 100 },
      );
      assert.deepEqual(await coreDictionary(page), ['Parlix']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
