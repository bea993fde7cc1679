// A meeting recorded from the page against the test host's fake microphone and fake services:
// the live card shows the 30-second piece as it is transcribed, the finished session is listed
// and highlighted, and a summary and an upgrade of it run to their end.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { core, openMenu, until, useTestHost, watch, watched } from './test_host.js';

// One older session, so the library (and its record button) shows instead of the welcome.
const suite = useTestHost({
  library: { '2024-05-01_09-00-00_Kwartaalcijfers.md': '# Kwartaalcijfers\n\n**[00:00]** De omzet steeg.\n\n' },
});

describe('meeting recording', () => {
  it('shows the live piece, lists the finished session highlighted, then summarises and upgrades it', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      // Half a minute of the microphone comes at once: the first piece is cut without waiting.
      await suite.host.fastForward(31);
      await page.waitForSelector('.session-item');
      await page.click('.tools .record');
      await page.waitForSelector('.live-card');
      await page.waitForSelector('.live-card .live-text:has-text("Dit is een testopname.")');
      assert.match(await page.textContent('.live-card .elapsed'), /0?0:3\d/);
      await page.click('.live-card .stop');

      // The finished session: first in the list, titled by the chat model, highlighted.
      const saved = await page.waitForSelector('.session-item.saved');
      const row = `.session-item[data-session-id="${await saved.getAttribute('data-session-id')}"]`;
      await page.waitForSelector(`${row} .title:text-is("Testgesprek")`);
      assert.equal(
        await page.getAttribute('.session-item', 'data-session-id'),
        await page.getAttribute(row, 'data-session-id'),
      );
      assert.match(await page.textContent(`${row} .duration`), /\d/);
      const id = await page.getAttribute(row, 'data-session-id');
      assert.ok(readdirSync(suite.host.storage).includes(`${id}.mp3`), readdirSync(suite.host.storage).join());
      assert.equal(await page.$('.live-card'), null);

      // Summaries and upgrades go to Vertex AI (the default vendor), here through the relay, as
      // a user's own Google Cloud project needs a Google sign-in.
      await suite.host.platform({ credentials: { aig_token: 'relay-token-e2e' } });
      await core(page, 'enable_relay');

      // Summary: busy while it runs, then the summary opens in the row.
      await watch(page, 'summarising', `${row} .summary-slot .busy`);
      await openMenu(page, row);
      await page.click(`${row} .menu button:text-is("Summarise")`);
      await page.click('[data-dialog="summary"] .submit');
      await page.waitForSelector(`${row} .summary-toggle`);
      assert.ok((await watched(page, 'summarising')).length > 0);

      // Upgrade: busy, then the premium text streamed by the fake Vertex AI. Its toast shows for
      // a few seconds only, from before the star, so it is watched.
      await watch(page, 'upgrading', `${row} .upgrade-slot .busy`);
      await watch(page, 'toasts', '.toast.success');
      await openMenu(page, row);
      await page.click(`${row} .menu button:text-is("Upgrade transcription")`);
      await page.click('[data-dialog="upgrade"] .submit');
      await page.waitForSelector(`${row} .upgrade-slot .star`);
      assert.ok((await watched(page, 'upgrading')).length > 0);
      await until(async () => (await watched(page, 'toasts')).includes('Premium transcription ready'), {
        what: 'the upgrade toast',
      });
      const detail = await core(page, 'get_session_detail', { id });
      assert.match(detail.premium_text, /\*\*Spreker 1:\*\* Dit is een testopname\./);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('starts a recording from the tray, whose menu follows it, pauses and resumes it on the page, and stops it from the tray', async () => {
    const { page, problems, close } = await suite.open();
    try {
      const toggle = async () => (await suite.host.tray()).menu.find((e) => e.id === 'toggle')?.label;
      await page.waitForSelector('.session-item');
      assert.equal(await toggle(), 'Start recording');
      await suite.host.pressTray('toggle');
      await page.waitForSelector('.live-card');
      await until(async () => (await toggle()) === 'Stop recording', { what: 'the tray offering to stop' });
      await page.click('.live-card .pause');
      await page.waitForSelector('.live-card.paused .state:text-is("Recording (paused)")');
      await page.click('.live-card .pause[title="Resume"]');
      await page.waitForSelector('.live-card:not(.paused) .state:text-is("Recording")');
      await suite.host.pressTray('toggle');
      await page.waitForSelector('.live-card', { state: 'detached' });
      await until(async () => (await toggle()) === 'Start recording', { what: 'the tray offering to start' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

// Forty older sessions, one a day, so the library scrolls well past the view.
const MANY = Object.fromEntries(
  Array.from({ length: 40 }, (_, i) => {
    const day = new Date(Date.UTC(2024, 0, 1 + i)).toISOString().slice(0, 10);
    return [`${day}_09-00-00_Overleg${i}.md`, `# Overleg${i}\n\n**[00:00]** Punt ${i}.\n\n`];
  }),
);

// Starting a recording brings the live card in above the list without moving the row under the
// pointer (the window's web view has no scroll anchoring, and chromium's is off in the view),
// with the list scrolled before the start and scrolled after it.
describe('the live card and the row under the pointer', () => {
  const many = useTestHost({ library: MANY });
  const NO_TIPS = { 'kem-onboarded': '1', 'coach:hidden:forever': '1' };
  // What is drawn at a fixed point of the view (`dy` lower down): the row or day heading and its top.
  const under = (page, dy = 0) =>
    page.evaluate((d) => {
      const view = document.querySelector('.sessions-view').getBoundingClientRect();
      const hit = document
        .elementFromPoint(view.left + view.width / 2, view.top + 320 + d)
        ?.closest('.session-item, .day-item');
      if (!hit) return null;
      return { id: hit.dataset.sessionId ?? hit.textContent, top: Math.round(hit.getBoundingClientRect().top) };
    }, dy);
  // Two frames drawn: the layout and what follows it (the view's resize observers) are done.
  const drawn = (page) =>
    page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const scrollBy = async (page, dy) => {
    await page.evaluate((d) => document.querySelector('.sessions-view').scrollBy(0, d), dy);
    await drawn(page);
  };
  // The card lies wholly inside the view.
  const cardShown = (page) =>
    page.evaluate(() => {
      const view = document.querySelector('.sessions-view').getBoundingClientRect();
      const card = document.querySelector('.live-card').getBoundingClientRect();
      return card.height > 0 && card.top >= view.top - 1 && card.bottom <= view.bottom + 1;
    });
  const start = async (page) => {
    await many.host.pressTray('toggle');
    await page.waitForSelector('.live-card');
    await drawn(page);
  };
  const stop = async (page) => {
    await many.host.pressTray('toggle');
    await page.waitForSelector('.live-card', { state: 'detached' });
    await page.waitForSelector('.finalizing-card', { state: 'detached' });
  };

  for (const order of ['scrolled, then started', 'started, then scrolled']) {
    it(`keeps the row under the pointer in place: ${order}`, async () => {
      const { page, problems, close } = await many.open(NO_TIPS);
      try {
        await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
        await page.waitForSelector('.session-item');
        if (order === 'scrolled, then started') await scrollBy(page, 900);
        const before = await under(page);
        assert.ok(before, 'a row under the point before the start');
        await start(page);
        assert.deepEqual(await under(page), before, 'the row under the point after the start');
        assert.ok(await cardShown(page), 'the live card shows in the view');
        if (order === 'started, then scrolled') {
          // The list scrolls under the card by what was scrolled, and the card stays.
          const below = await under(page, 200);
          assert.ok(below, 'a row lower down');
          await scrollBy(page, 200);
          assert.deepEqual(await under(page), { id: below.id, top: below.top - 200 }, 'the row scrolled to the point');
          assert.ok(await cardShown(page), 'the live card still shows after the scroll');
        }
        await stop(page);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});
