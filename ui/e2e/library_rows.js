// A library of sessions by day for the tests of the list in a real browser, and where its rows
// are against the view.
import { WAIT_BOUND } from './test_host.js';

export const pad = (n) => String(n).padStart(2, '0');
// Newest first: day 0 is 2025-06-30, going back one day at a time (day -1 is the day after).
export const dayOf = (d) => new Date(Date.UTC(2025, 5, 30 - d)).toISOString().slice(0, 10);
export const transcript = (name) => `# ${name}\n\n**[00:00]** Gesprek ${name} over de planning.\n\n`;

/**
 * The transcripts of `days` days of `perDay` sessions, "Overleg d-i", by file name.
 * @param {number} days @param {number} perDay @param {(d: number, i: number) => string} idOf
 */
export function libraryOf(days, perDay, idOf) {
  /** @type {Record<string, string>} */
  const library = {};
  for (let d = 0; d < days; d++)
    for (let i = 0; i < perDay; i++) library[`${idOf(d, i)}.md`] = transcript(`Overleg ${d}-${i}`);
  return library;
}

export const row = (id) => `.session-item[data-session-id="${id}"]`;
// Heights are guessed before a row is drawn and scroll positions rounded to the device's pixels.
export const NEAR = 1.5;

// Where a row's top is against the top of the view.
export const placeOf = (page, id) =>
  page.$eval(
    row(id),
    (r) => r.getBoundingClientRect().top - document.querySelector('.sessions-view').getBoundingClientRect().top,
  );

// Scrolls the view to `y` and waits until a row shows there; answers the id of the first row
// wholly on screen at least `below` px under the head, so a head that grows does not cover it.
export async function scrollDown(page, y, below) {
  await page.evaluate((y) => (document.querySelector('.sessions-view').scrollTop = y), y);
  const handle = await page.waitForFunction(
    ({ y, below }) => {
      const view = document.querySelector('.sessions-view');
      if (Math.abs(view.scrollTop - y) > 1) return null;
      const line = document.querySelector('.sessions-view .head').getBoundingClientRect().bottom + below;
      const bottom = view.getBoundingClientRect().bottom;
      const shown = [...document.querySelectorAll('.session-item')].find(
        (r) => r.getBoundingClientRect().top >= line && r.getBoundingClientRect().bottom < bottom,
      );
      return shown?.dataset.sessionId ?? null;
    },
    { y, below },
    { timeout: WAIT_BOUND },
  );
  return handle.jsonValue();
}
