// The sessions view in a real browser against the test host over a library on disk: what the
// user sees of the list, the search, renaming and deleting.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { openMenu, toneWav, useTestHost } from './test_host.js';

const OLD = '2024-05-01_09-00-00_Kwartaalcijfers';
const NEW = '2025-03-14_09-30-00_Weekstart';

const suite = useTestHost({
  library: {
    [`${OLD}.md`]: '# Kwartaalcijfers\n\n**[00:00]** De omzet steeg in het eerste kwartaal.\n\n',
    [`${NEW}.md`]:
      '# Weekstart\n\n**[00:00]** Goedemorgen allemaal, we beginnen met de planning.\n\n**[00:30]** Daarna de klantvragen.\n\n',
    [`${NEW}.wav`]: toneWav(),
  },
});

const openPage = () => suite.open();

// The newest session's row, the first of the list.
const first = `.session-item[data-session-id="${NEW}"]`;
const titles = (page) => page.$$eval('.session-item .title', (els) => els.map((e) => e.textContent));
const library = () => readdirSync(suite.host.storage).sort();

describe('sessions view', () => {
  it('lists the library newest first, searches as the user types, plays, renames and deletes after a confirmation', async () => {
    const { page, problems, close } = await openPage();
    try {
      await page.waitForSelector('.session-item');
      assert.deepEqual(await titles(page), ['Weekstart', 'Kwartaalcijfers']);
      assert.deepEqual(await page.$$eval('.day', (els) => els.map((e) => e.textContent)), ['2025-03-14', '2024-05-01']);
      assert.match(await page.textContent('.session-item .preview'), /Goedemorgen allemaal/);

      // Search: the core's full-text search narrows the list; clearing it brings every row back.
      await page.fill('.search input', 'omzet');
      await page.waitForFunction(() => document.querySelectorAll('.session-item').length === 1);
      assert.deepEqual(await titles(page), ['Kwartaalcijfers']);
      await page.click('.search .clear');
      await page.waitForFunction(() => document.querySelectorAll('.session-item').length === 2);

      // Play: the audio comes from the loopback audio server and plays to its end; playing a
      // collapsed row expands it with its whole transcript.
      await page.evaluate(() => {
        const Native = window.Audio;
        window.__played = [];
        window.Audio = function (src) {
          const audio = new Native(src);
          audio.addEventListener('ended', () => window.__played.push(['ended', src]));
          audio.addEventListener('error', () => window.__played.push(['error', src]));
          return audio;
        };
      });
      await page.click(`${first} .play`);
      await page.waitForSelector(`${first} .play[title="Pause"]`);
      await page.waitForFunction(() => window.__played.length > 0);
      const [[how, src]] = await page.evaluate(() => window.__played);
      assert.equal(how, 'ended');
      assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/[^/]+\/%2F.*Weekstart\.wav$/);
      await page.waitForSelector(`${first} .play[title="Play"]`);
      await page.waitForSelector('.session-item.expanded .body');
      assert.match(await page.textContent('.session-item.expanded .body'), /Daarna de klantvragen/);

      // Rename through the title dialog: the files move and the list shows the new title.
      await openMenu(page, first);
      await page.click('.menu button:text-is("Edit title")');
      await page.fill('[data-dialog="title"] input', 'Maandagoverleg');
      await page.press('[data-dialog="title"] input', 'Enter');
      await page.waitForFunction(() =>
        [...document.querySelectorAll('.session-item .title')].some((e) => e.textContent === 'Maandagoverleg'),
      );
      const renamed = '2025-03-14_09-30-00_Maandagoverleg';
      assert.deepEqual(library(), [`${OLD}.md`, `${renamed}.md`, `${renamed}.wav`]);

      // Delete asks first; cancelling keeps everything, confirming removes the session's files.
      const row = '.session-item[data-session-id="2025-03-14_09-30-00_Maandagoverleg"]';
      await openMenu(page, row);
      await page.click('.menu button:text-is("Delete")');
      await page.click('[data-popup="delete"] .secondary');
      assert.equal(library().length, 3);
      await openMenu(page, row);
      await page.click('.menu button:text-is("Delete")');
      await page.click('[data-popup="delete"] .primary');
      await page.waitForSelector(row, { state: 'detached' });
      assert.deepEqual(await titles(page), ['Kwartaalcijfers']);
      assert.deepEqual(library(), [`${OLD}.md`]);
      assert.ok(!existsSync(path.join(suite.host.storage, `${renamed}.wav`)));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
