// A library of many pages in a real browser while it changes in the core: the page holds the
// rows near the screen only, a jump to the end shows the oldest, a rename above or on the screen
// shows the new title and leaves the rows on screen where they are, and a search made while a
// session is saved counts it in.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { WAIT_BOUND, core, useTestHost } from './test_host.js';
import { NEAR, dayOf, libraryOf, pad, placeOf, row, scrollDown, transcript } from './library_rows.js';

const DAYS = 40;
const PER_DAY = 25;
const idOf = (d, i) => `${dayOf(d)}_${pad(20 - Math.floor(i / 2))}-${i % 2 ? '00' : '30'}-00_Overleg ${d}-${i}`;

const suite = useTestHost({ library: libraryOf(DAYS, PER_DAY, idOf) });
const WAIT = { timeout: WAIT_BOUND };

// Renames a session in the core and tells the page, as a summary's title does.
async function renameInCore(page, id, title) {
  const { id: renamed } = await core(page, 'rename_session', { id, newTitle: title });
  await suite.host.emit('session-renamed', { old_id: id, id: renamed });
  return renamed;
}

const titleShows = (page, title) =>
  page.waitForFunction(
    (title) => [...document.querySelectorAll('.session-item .title')].some((t) => t.textContent === title),
    title,
    WAIT,
  );

describe('a library that changes under the list', () => {
  it('holds the rows near the screen, reaches the end, and keeps the rows on screen through renames', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      const total = DAYS * PER_DAY;
      // The whole list's height is there, its rows are not.
      await page.waitForFunction(
        (total) => document.querySelector('.sessions-view').scrollHeight > total * 40,
        total,
        WAIT,
      );

      // A jump to the end shows the oldest, under its day.
      await page.evaluate(() => {
        const view = document.querySelector('.sessions-view');
        view.scrollTop = view.scrollHeight;
      });
      await page.waitForSelector(row(idOf(DAYS - 1, PER_DAY - 1)), WAIT);
      assert.equal(await page.$(row(idOf(0, 0))), null);

      // In the middle: a rename above the screen, then one of the row on screen.
      const held = await scrollDown(page, 20_000, 150);
      assert.ok(held, 'a row shows in the middle');
      const place = await placeOf(page, held);
      const above = await page.$$eval('.session-item', (rows) => rows[0].dataset.sessionId);
      assert.notEqual(above, held);
      await renameInCore(page, above, 'Boven hernoemd');
      await titleShows(page, 'Boven hernoemd');
      assert.ok(Math.abs((await placeOf(page, held)) - place) <= NEAR, 'the row on screen stays where it was');
      const renamed = await renameInCore(page, held, 'Hier hernoemd');
      await titleShows(page, 'Hier hernoemd');
      assert.ok(Math.abs((await placeOf(page, renamed)) - place) <= NEAR, 'the renamed row stays where it was');

      // The page asked for pages of rows, never for the whole list, and holds far fewer rows
      // than the library has.
      const drawn = await page.$$eval('.session-item', (rows) => rows.length);
      assert.ok(drawn < total / 5, `${drawn} rows drawn of ${total}`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('counts in a session saved while a search is typed', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      await page.fill('.search input', 'Overleg 3-1');
      // Overleg 3-1 and 3-10 .. 3-19.
      await page.waitForFunction(() => document.querySelectorAll('.session-item').length === 11, null, WAIT);
      const id = `${dayOf(-1)}_09-00-00_Nieuw`;
      await writeFile(path.join(suite.host.storage, `${id}.md`), transcript('Overleg 3-1 opnieuw'));
      await suite.host.emit('session-complete', { id, source: 'upload' });
      await page.waitForSelector(row(id), WAIT);
      assert.equal(await page.$$eval('.session-item', (rows) => rows.length), 12);
      assert.deepEqual(await page.$$eval('.day', (days) => days.map((d) => d.textContent)), [dayOf(-1), dayOf(3)]);
      // Cleared, the whole library shows from its newest.
      await page.click('.search .clear');
      await page.waitForFunction((id) => document.querySelector('.session-item')?.dataset.sessionId === id, id, WAIT);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
