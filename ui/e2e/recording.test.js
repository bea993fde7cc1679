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
