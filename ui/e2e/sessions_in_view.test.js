// Sessions that come into the library above what the user is reading (an import's, a new day's,
// a recording's when it stops) leave the rows on screen where they are, in a real browser; at the
// top of the list the new one shows first.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { WAIT_BOUND, core, useTestHost } from './test_host.js';
import { NEAR, dayOf, libraryOf, pad, placeOf, row, scrollDown, transcript } from './library_rows.js';

const DAYS = 20;
const PER_DAY = 5;
const idOf = (d, i) => `${dayOf(d)}_${pad(17 - i)}-00-00_Overleg ${d}-${i}`;

const library = libraryOf(DAYS, PER_DAY, idOf);
const suite = useTestHost({ library });
const WAIT = { timeout: WAIT_BOUND };

// Puts a session into the storage folder and tells the page an import saved it.
async function importSession(id, name) {
  await writeFile(path.join(suite.host.storage, `${id}.md`), transcript(name));
  await suite.host.emit('session-complete', { id, source: 'upload' });
}

// The height of the whole list, drawn or not.
const listHeight = (page) => page.$eval('.library', (l) => l.getBoundingClientRect().height);

// Waits until the list is taller than `before` (it took a new session) and the head holds
// `cards` (the live card, or the card of a recording being finished), then until `id` is back
// at `place` against the view.
async function waitHeld(page, { what, before = 0, cards = 0 }, id, place) {
  await page.waitForFunction(
    ([before, cards]) =>
      document.querySelector('.library').getBoundingClientRect().height > before &&
      document.querySelectorAll('.head .live-card, .head .finalizing-card').length === cards,
    [before, cards],
    WAIT,
  );
  await page
    .waitForFunction(
      ([selector, place, near]) => {
        const shown = document.querySelector(selector);
        const view = document.querySelector('.sessions-view').getBoundingClientRect();
        return shown !== null && Math.abs(shown.getBoundingClientRect().top - view.top - place) <= near;
      },
      [row(id), place, NEAR],
      WAIT,
    )
    .catch(async (error) => {
      const now = await placeOf(page, id).catch(() => 'not drawn');
      throw new Error(`${what}: ${id} moved from ${place} to ${now} px (${error.message})`);
    });
}

describe('rows that come above the screen', () => {
  it('leave the rows on screen, the expanded one and the focus where they are, and show first at the top', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      const held = await scrollDown(page, 2_000, 200);
      assert.ok(held, 'a row shows in the middle of the view');

      // The row in view expanded, and the keyboard on the row below it.
      await page.click(`${row(held)} .title`);
      await page.waitForSelector(`${row(held)}.expanded .body`, WAIT);
      const place = await placeOf(page, held);
      const focused = await page.$eval(row(held), (r) => r.nextElementSibling?.dataset.sessionId);
      await page.focus(`${row(focused)} .expand`);

      const sessions = [
        { what: "an import's session of the newest day", id: `${dayOf(0)}_18-00-00_Import`, name: 'Import' },
        { what: 'a session of a new day, with its heading', id: `${dayOf(-1)}_09-00-00_Morgen`, name: 'Morgen' },
      ];
      for (const { what, id, name } of sessions) {
        const before = await listHeight(page);
        await importSession(id, name);
        await waitHeld(page, { what, before }, held, place);
      }
      // Far more than the room drawn beyond the screen at once (a day another copy wrote, taken
      // in with an import): the rows on screen stay drawn throughout, the same elements.
      const element = await page.$(row(held));
      const before = await listHeight(page);
      for (let i = 0; i < 30; i++)
        await writeFile(
          path.join(suite.host.storage, `${dayOf(1)}_18-${pad(i)}-00_Stapel ${i}.md`),
          transcript(`Stapel ${i}`),
        );
      await importSession(`${dayOf(1)}_18-30-00_Stapel 30`, 'Stapel 30');
      await waitHeld(page, { what: 'a day of sessions at once', before }, held, place);
      assert.ok(await element.evaluate((r) => r.isConnected), 'the row on screen is the same element');
      assert.ok(await page.$(`${row(held)}.expanded .body`), 'the row on screen stays expanded');
      assert.equal(
        await page.evaluate(() => document.activeElement?.closest('.session-item')?.dataset.sessionId),
        focused,
      );

      // At the top, the newest shows first, under its day.
      await page.evaluate(() => (document.querySelector('.sessions-view').scrollTop = 0));
      await page.waitForFunction(() => document.querySelector('.sessions-view').scrollTop === 0, null, WAIT);
      await importSession(`${dayOf(-1)}_10-00-00_Later`, 'Later');
      await page.waitForSelector(row(`${dayOf(-1)}_10-00-00_Later`), WAIT);
      const top = await page.evaluate(() => ({
        scrolled: document.querySelector('.sessions-view').scrollTop,
        days: [...document.querySelectorAll('.day')].slice(0, 2).map((d) => d.textContent),
        rows: [...document.querySelectorAll('.session-item')].slice(0, 3).map((r) => r.dataset.sessionId),
      }));
      assert.deepEqual(top, {
        scrolled: 0,
        days: [dayOf(-1), dayOf(0)],
        rows: [`${dayOf(-1)}_10-00-00_Later`, `${dayOf(-1)}_09-00-00_Morgen`, `${dayOf(0)}_18-00-00_Import`],
      });
      const first = await page.$eval(row(`${dayOf(-1)}_10-00-00_Later`), (r) => {
        const box = r.getBoundingClientRect();
        const view = document.querySelector('.sessions-view').getBoundingClientRect();
        return box.top >= view.top && box.bottom <= view.bottom;
      });
      assert.ok(first, 'the new row is on screen');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('leave the rows on screen while a recording starts and stops, with the live card at the top', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      // Half a minute of the microphone comes at once: the first piece is cut without waiting.
      await suite.host.fastForward(31);
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      const held = await scrollDown(page, 3_000, 200);
      assert.ok(held, 'a row shows in the middle of the view');
      const place = await placeOf(page, held);
      const before = await listHeight(page);

      await page.click('.tools .record');
      await page.waitForSelector('.head .live-card .live-text:has-text("Dit is een testopname.")', WAIT);
      const card = await page.$eval('.head .live-card', (c) => {
        const box = c.getBoundingClientRect();
        return {
          top: box.top - document.querySelector('.sessions-view').getBoundingClientRect().top,
          height: box.height,
        };
      });
      assert.ok(
        card.height > 0 && card.top >= 0 && card.top < 100,
        `the live card at the top: ${JSON.stringify(card)}`,
      );
      assert.ok(card.top + card.height < place, 'the live card leaves the row in view uncovered');
      await waitHeld(page, { what: 'the live card shown', cards: 1 }, held, place);

      await page.click('.live-card .stop');
      await waitHeld(page, { what: 'the recording saved', before }, held, place);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('show a recording made at the top of the list first, under the head, with its menu open', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      await suite.host.fastForward(31);
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      await page.click('.tools .record');
      await page.waitForSelector('.head .live-card .live-text:has-text("Dit is een testopname.")', WAIT);
      await page.click('.live-card .stop');
      // The saved session is the one row of a day newer than the library's.
      const saved = await page
        .waitForFunction(
          (known) =>
            !document.querySelector('.head .live-card, .head .finalizing-card') &&
            [...document.querySelectorAll('.session-item')].map((r) => r.dataset.sessionId).find((id) => !known[id]),
          Object.fromEntries(Object.keys(library).map((name) => [name.slice(0, -3), true])),
          WAIT,
        )
        .then((handle) => handle.jsonValue());
      const place = () =>
        page.$eval(row(saved), (r) => {
          const box = r.getBoundingClientRect();
          const head = document.querySelector('.sessions-view .head').getBoundingClientRect();
          const view = document.querySelector('.sessions-view').getBoundingClientRect();
          return {
            below: box.top >= head.bottom - 1,
            inside: box.bottom <= view.bottom,
            first: !r.previousElementSibling?.closest('.session-item'),
          };
        });
      await page.waitForSelector(`${row(saved)} .menu`, WAIT);
      assert.deepEqual(await place(), { below: true, inside: true, first: true });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
