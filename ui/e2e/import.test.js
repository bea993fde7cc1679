// Importing a long audio file from the import view against the test host: a 20-minute file,
// spoken by espeak-ng and lengthened by sox at test time, is too large for one request, so it
// goes block by block; the bar follows the blocks and the session opens with each block's text.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { core, useTestHost, watch, watched } from './test_host.js';

const suite = useTestHost();
let fixtures;
let spoken;
let long;

before(() => {
  return mkdtemp(path.join(tmpdir(), 'parlix-e2e-import-')).then((folder) => {
    fixtures = folder;
    spoken = path.join(folder, 'spoken.wav');
    long = path.join(folder, 'Interview.wav');
    execFileSync('espeak-ng', [
      '-v',
      'nl',
      '-w',
      spoken,
      'Dit is een testopname voor de import. We bespreken de planning.',
    ]);
    // 16 kHz mono 16-bit: 20 minutes are 38 MB, past the one-request limit.
    execFileSync('sox', [spoken, '-r', '16000', '-c', '1', '-b', '16', long, 'repeat', '400', 'trim', '0', '1200']);
  });
});

after(() => fixtures && rm(fixtures, { recursive: true, force: true }));

describe('import', () => {
  it('imports a 20-minute file block by block and opens the session with every block', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      await page.click('.item[data-view="upload"]');
      await page.waitForSelector('[data-view-region="upload"]');
      await watch(page, 'blocks', '.zone .blocks');
      await page.evaluate(() => {
        window.__percent = [];
        new MutationObserver(() => {
          const bar = document.querySelector('.zone .bar');
          const now = bar?.getAttribute('aria-valuenow');
          if (now !== undefined && now !== null && window.__percent.at(-1) !== now) window.__percent.push(now);
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      await suite.host.answerChooser(long);
      await page.click('.zone');
      // Done: the page goes to the library and highlights the imported session.
      // Cutting and encoding 20 minutes of audio takes a while on a loaded machine.
      const saved = await page.waitForSelector('.session-item.saved', { timeout: 180_000 });
      const row = `.session-item[data-session-id="${await saved.getAttribute('data-session-id')}"]`;
      const blocks = await watched(page, 'blocks');
      // The import's reply can overtake the last step's event and take the page to the library
      // first, so the last step may never be shown; the steps that are shown only go forward.
      assert.ok(blocks.includes('Block 1 of 2 done…'), blocks.join(' | '));
      const steps = blocks.map((text) => Number(text.match(/Block (\d+) of 2/)?.[1]));
      assert.deepEqual(
        steps,
        [...steps].sort((a, b) => a - b),
        blocks.join(' | '),
      );
      const percent = await page.evaluate(() => window.__percent);
      assert.ok(percent.includes('50'), percent.join());
      const transcriptions = (await suite.host.serviceRequests()).filter((r) =>
        r.path.endsWith('/audio/transcriptions'),
      );
      assert.equal(transcriptions.length, 2);

      assert.equal(await page.textContent(`${row} .title`), 'Upload');
      assert.match(await page.textContent(`${row} .duration`), /20/);
      if (!(await page.$(`${row}.expanded`))) await page.click(`${row} .row`);
      await page.waitForSelector(`${row}.expanded .body`);
      const body = await page.textContent(`${row} .body`);
      assert.equal(body.match(/Dit is een testopname\./g)?.length, 2, body);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('imports a file dropped on the window, whose path the shell hands to the page', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      await page.waitForSelector('.item.active[data-view="home"]');
      // A short file is imported in a moment and the page goes back to the library, so the import
      // view may be gone again before a look for it: it is watched.
      await watch(page, 'import view', '.item.active[data-view="upload"]');
      // What the GTK shell emits for a drop (the drag itself is tested in the window test).
      await suite.host.emit('file-dropped', spoken);
      const saved = await page.waitForSelector('.session-item.saved');
      assert.ok((await watched(page, 'import view')).length > 0);
      const id = await saved.getAttribute('data-session-id');
      const detail = await core(page, 'get_session_detail', { id });
      assert.match(detail.text, /Dit is een testopname\./);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
