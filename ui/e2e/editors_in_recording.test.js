// What the editors change reaches a recording: the dictionary's words go with the next piece to
// the speech-to-text service, and the checklist made active in the live card is ticked as the
// chat model finds its items in the transcript (the fake answers YES for the first item only).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, openView, until, useTestHost } from './test_host.js';

// One older session, so the library (and its record button) shows instead of the welcome.
const suite = useTestHost({
  library: { '2024-05-01_09-00-00_Kwartaalcijfers.md': '# Kwartaalcijfers\n\n**[00:00]** De omzet steeg.\n\n' },
});

const pieces = async () =>
  (await suite.host.serviceRequests()).filter(
    (r) => r.path.endsWith('/audio/transcriptions') && r.parts.file !== 'smoke-test.wav',
  );

async function startRecording(page) {
  await page.click('.item[data-view="home"]');
  await page.waitForSelector('.tools .record');
  await page.click('.tools .record');
  await page.waitForSelector('.live-card .stop');
}

async function stopRecording(page) {
  await page.click('.live-card .stop');
  await page.waitForSelector('.live-card', { state: 'detached' });
  await page.waitForSelector('.session-item.saved');
}

describe('editors in a recording', () => {
  it('sends the dictionary words with the next piece', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: 'gsk_e2e_key_0000' });
      await openView(page, 'dictionary');
      for (const word of ['Kubernetes', 'Parlix']) {
        await page.fill('.new-word', word);
        await page.press('.new-word', 'Enter');
      }
      await until(async () => (await core(page, 'get_dictionary')).length === 2, { what: 'two words in the core' });
      const before = (await pieces()).length;
      await suite.host.fastForward(31);
      await startRecording(page);
      await page.waitForSelector('.live-card .live-text:has-text("Dit is een testopname.")');
      const sent = (await pieces()).slice(before);
      assert.ok(sent.length >= 1);
      assert.equal(sent[0].parts.prompt, 'Kubernetes, Parlix');
      await stopRecording(page);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('ticks the items of the checklist made active in the live card as the pieces arrive', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await openView(page, 'checklists');
      await page.fill('.new-group', 'Intake');
      await page.press('.new-group', 'Enter');
      for (const item of ['Naam', 'Doel']) {
        await page.fill('.card .new-item', item);
        await page.press('.card .new-item', 'Enter');
      }
      await until(async () => (await core(page, 'get_checklists'))[0]?.items.length === 2, {
        what: 'the checklist in the core',
      });

      await startRecording(page);
      await page.click('.live-card .checklist-picker .pick');
      await page.click('.live-card .dropdown button:has-text("Intake")');
      await page.waitForSelector('.live-checklist .checklist-head:text-is("Intake 0/2")');
      // Half a minute more of the microphone: the piece is cut, transcribed and checked.
      await suite.host.fastForward(31);
      await page.waitForSelector('.live-checklist .checklist-head:text-is("Intake 1/2")');
      assert.deepEqual(
        await page.$$eval('.live-checklist li', (els) =>
          els.map((e) => [e.textContent.trim(), e.classList.contains('done')]),
        ),
        [
          ['✓ Naam', true],
          ['○ Doel', false],
        ],
      );
      assert.equal(await page.innerText('.live-card .badge'), 'Intake 1/2');
      await stopRecording(page);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
  // The page and the core agree on the checklist at every moment: leaving the home view keeps
  // it for the running recording, and a recording stopped while another view shows takes it
  // along, so the next one is checked against nothing.
  it('keeps the chosen checklist while another view shows, and the next recording starts without it', async () => {
    const { page, problems, close } = await suite.open();
    const checked = async () =>
      (await suite.host.serviceRequests()).filter(
        (r) => r.path.endsWith('/chat/completions') && JSON.stringify(r.body).includes('Doel'),
      ).length;
    try {
      await core(page, 'save_checklists', {
        checklists: [
          {
            id: 'c1',
            name: 'Intake',
            items: [
              { id: 'a', text: 'Naam' },
              { id: 'b', text: 'Doel' },
            ],
          },
        ],
      });
      await startRecording(page);
      await page.click('.live-card .checklist-picker .pick');
      await page.click('.live-card .dropdown button:has-text("Intake")');
      await page.waitForSelector('.live-checklist .checklist-head:text-is("Intake 0/2")');
      await openView(page, 'settings');
      await suite.host.fastForward(31);
      await until(checked, { what: 'the piece checked against the checklist' });
      await page.click('.item[data-view="home"]');
      await page.waitForSelector('.live-checklist .checklist-head:text-is("Intake 1/2")');
      assert.equal(await page.innerText('.live-card .badge'), 'Intake 1/2');

      const known = new Set((await core(page, 'get_sessions')).map((s) => s.id));
      await openView(page, 'settings');
      await suite.host.emit('hotkey-toggle');
      // Written once its front matter is: under the title it then gets.
      const detail = await until(
        async () => {
          for (const s of (await core(page, 'get_sessions')).filter((x) => !known.has(x.id))) {
            const d = await core(page, 'get_session_detail', { id: s.id }).catch(() => null);
            if (d?.checklist) return d;
          }
          return null;
        },
        { what: 'the session written with its checklist' },
      );
      assert.deepEqual(detail.checklist, {
        name: 'Intake',
        items: [
          { text: 'Naam', checked: true },
          { text: 'Doel', checked: false },
        ],
      });

      const before = await checked();
      await startRecording(page);
      await page.waitForSelector('.live-card .checklist-picker .pick');
      assert.equal(await page.$('.live-checklist'), null);
      await suite.host.fastForward(31);
      await page.waitForSelector('.live-card .live-text:has-text("Dit is een testopname.")');
      await stopRecording(page);
      assert.equal(await checked(), before);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
