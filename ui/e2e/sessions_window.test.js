// A library longer than the screen in a real browser: only the part on screen is drawn, the
// scroll bar spans the whole list, and an expanded row, a playing row and the keyboard focus
// keep working when they scroll out of sight and back.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { toneWav, useTestHost } from './test_host.js';

const DAYS = 60;
const PER_DAY = 5;
const pad = (n) => String(n).padStart(2, '0');
// Newest first: day 0 is 2025-06-30, going back one day at a time.
const dayOf = (d) => new Date(Date.UTC(2025, 5, 30 - d)).toISOString().slice(0, 10);
const idOf = (d, i) => `${dayOf(d)}_${pad(17 - i)}-00-00_Overleg ${d}-${i}`;

const library = {};
for (let d = 0; d < DAYS; d++)
  for (let i = 0; i < PER_DAY; i++)
    library[`${idOf(d, i)}.md`] =
      `# Overleg ${d}-${i}\n\n**[00:00]** Gesprek ${d}-${i} over de planning.\n\n**[00:30]** Daarna de klantvragen van dag ${d}.\n\n`;
const PLAYED = idOf(1, 2);
// Long enough to scroll while it plays.
library[`${PLAYED}.wav`] = toneWav(20);
const OLDEST = idOf(DAYS - 1, PER_DAY - 1);

const suite = useTestHost({ library });
const row = (id) => `.session-item[data-session-id="${id}"]`;
const WAIT = { timeout: 60_000 };

// Scrolls the view to the end, or the top, and waits until the row that is then on screen shows.
async function scrollTo(page, where, id) {
  await page.evaluate((where) => {
    const view = document.querySelector('.sessions-view');
    view.scrollTop = where === 'end' ? view.scrollHeight : 0;
  }, where);
  await page.waitForFunction(
    ([where, selector]) => {
      const view = document.querySelector('.sessions-view');
      const shown = document.querySelector(selector);
      if (!shown) return false;
      const box = shown.getBoundingClientRect();
      const frame = view.getBoundingClientRect();
      const settled =
        where === 'end' ? view.scrollTop + view.clientHeight >= view.scrollHeight - 2 : view.scrollTop === 0;
      return settled && box.bottom > frame.top && box.top < frame.bottom;
    },
    [where, row(id)],
    WAIT,
  );
}

describe('a long library', () => {
  it('draws what is on screen, spans the whole list and reaches its end', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.waitForSelector(row(idOf(0, 0)), WAIT);
      const drawn = await page.$$eval('.session-item', (els) => els.length);
      assert.ok(drawn > 0 && drawn < (DAYS * PER_DAY) / 3, `${drawn} rows drawn of ${DAYS * PER_DAY}`);
      const { height, client } = await page.$eval('.sessions-view', (v) => ({
        height: v.scrollHeight,
        client: v.clientHeight,
      }));
      const rowHeight = await page.$eval(row(idOf(0, 0)), (r) => r.getBoundingClientRect().height);
      assert.ok(height > DAYS * PER_DAY * rowHeight * 0.8, `scroll height ${height} for rows of ${rowHeight}`);
      assert.ok(height > client * 4);

      await scrollTo(page, 'end', OLDEST);
      assert.equal(await page.$(row(idOf(0, 0))), null);
      const days = await page.$$eval('.day', (els) => els.map((e) => e.textContent));
      assert.equal(days.at(-1), dayOf(DAYS - 1));
      // At the end, the last row's bottom is the list's: nothing is left to scroll to.
      const gap = await page.evaluate(
        (selector) =>
          document.querySelector('.sessions-view').getBoundingClientRect().bottom -
          document.querySelector(selector).getBoundingClientRect().bottom,
        row(OLDEST),
      );
      assert.ok(gap >= 0 && gap < 120, `${gap} px below the last row`);
      await scrollTo(page, 'top', idOf(0, 0));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('keeps an expanded row, a playing row and the focus across scrolling away and back', async () => {
    const { page, problems, close } = await suite.open();
    try {
      const expanded = idOf(0, 1);
      const focused = idOf(0, 3);
      await page.waitForSelector(row(expanded), WAIT);

      // Expanded: its body and height come back with it.
      await page.click(`${row(expanded)} .title`);
      await page.waitForSelector(`${row(expanded)}.expanded .body:has-text("klantvragen van dag 0")`, WAIT);
      const tall = await page.$eval(row(expanded), (r) => r.getBoundingClientRect().height);

      // Playing: the row stays drawn while it plays, wherever the list is.
      await page.click(`${row(PLAYED)} .play`);
      await page.waitForSelector(`${row(PLAYED)} .play[title="Pause"]`, WAIT);
      const player = await page.$(row(PLAYED));

      // Focus: the keyboard stays where it was.
      await page.focus(`${row(focused)} .expand`);

      await scrollTo(page, 'end', OLDEST);
      assert.equal(await page.$(row(expanded)), null, 'the expanded row is released off screen');
      assert.equal(await player.evaluate((r) => r.isConnected && r.querySelector('.play').title), 'Pause');
      assert.equal(
        await page.evaluate(() => document.activeElement?.closest('.session-item')?.dataset.sessionId),
        focused,
      );

      await scrollTo(page, 'top', idOf(0, 0));
      await page.waitForSelector(`${row(expanded)}.expanded .body:has-text("klantvragen van dag 0")`, WAIT);
      assert.equal(await page.$eval(row(expanded), (r) => r.getBoundingClientRect().height), tall);
      assert.ok(await player.evaluate((r) => r.isConnected), 'the playing row is the same element');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${row(focused)}.expanded .body`, WAIT);

      // Stopped, the played row goes with the rest when it scrolls away.
      await page.click(`${row(PLAYED)} .play`);
      await page.waitForSelector(`${row(PLAYED)} .play[title="Play"]`, WAIT);
      await page.focus('.search input');
      await scrollTo(page, 'end', OLDEST);
      assert.equal(await player.evaluate((r) => r.isConnected), false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
