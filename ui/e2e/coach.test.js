// The first-steps tips in a real browser against the test host: each tip shows once, moves on
// when the core reports the feature used (after the cool-down), and never shows again.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useTestHost } from './test_host.js';

const IMPORTED = '2025-03-14_09-30-00_Interview';
const suite = useTestHost({
  library: { [`${IMPORTED}.md`]: '---\nsource: upload\n---\n# Interview\n\n**[00:00]** Welkom bij het interview.\n\n' },
});

const tip = (step) => `[data-coach-step="${step}"][data-visible="true"]`;
const COOL_DOWN_PASSED = 61_000;

describe('coach marks', () => {
  it('walk once through the features not tried yet, and not again', async () => {
    const { page, problems, close } = await suite.open(undefined, { clock: true });
    try {
      await page.waitForSelector(tip('tried_inline_dictation'));
      assert.equal(await page.getAttribute(tip('tried_inline_dictation'), 'aria-label'), 'Try Voice Typing');

      // A dictation while the first tip shows: the tip gives way to the after-action bubble.
      await suite.host.emit('ptt-result', 'Hallo wereld');
      await page.waitForSelector('.ptt-card');
      await suite.host.emit('activation-updated', 'inline_dictation');
      await page.waitForSelector(tip('after-action'));
      assert.equal(await page.$('[data-coach-step="tried_inline_dictation"]'), null);

      // Without the account's progress the copy tip is skipped; the library already holds an
      // imported session, so after recording comes the summary tip on the first session row.
      await page.clock.fastForward(COOL_DOWN_PASSED);
      await page.waitForSelector(tip('tried_recording'));
      assert.equal(await page.$('[data-coach-step="after-action"]'), null);
      await suite.host.emit('activation-updated', 'recording');
      await page.waitForSelector('[data-coach-step="tried_recording"]', { state: 'detached' });
      await page.clock.fastForward(COOL_DOWN_PASSED);
      await page.waitForSelector(tip('tried_summary'));
      await suite.host.emit('activation-updated', 'summary');
      await page.waitForSelector('[data-coach-step="tried_summary"]', { state: 'detached' });
      await page.clock.fastForward(COOL_DOWN_PASSED);
      assert.equal(await page.$('[data-coach-step]'), null);

      await page.reload();
      await page.waitForSelector('.root[data-ready="true"] [data-coach-loaded="true"]', { state: 'attached' });
      assert.equal(await page.$('[data-coach-step]'), null);
      const flags = await page.evaluate(() =>
        ['inline_dictation', 'recording', 'summary'].map((f) => localStorage.getItem(`coach:done:${f}`)),
      );
      assert.deepEqual(flags, ['1', '1', '1']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  // At the window's default size: the tip leaves the first row free, and Escape takes it away,
  // out of the accessibility tree too.
  it('go with Escape', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await page.setViewportSize({ width: 880, height: 620 });
      await page.waitForSelector(tip('tried_inline_dictation'));
      assert.equal(await page.getByRole('dialog', { name: 'Try Voice Typing' }).count(), 1);
      // The tip beside the sidebar's cheat rows opens below the newest rows, not over them.
      const over = await page.evaluate(() => {
        const box = document.querySelector('[data-coach-step][data-visible="true"]').getBoundingClientRect();
        const row = document.querySelector('.session-item').getBoundingClientRect();
        return box.top < row.bottom && row.top < box.bottom && box.left < row.right && row.left < box.right;
      });
      assert.equal(over, false, 'the tip leaves the first row free');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-coach-step]', { state: 'detached' });
      assert.equal(await page.getByRole('dialog').count(), 0);
      const uncovered = await page.evaluate(() => {
        const row = document.querySelector('.session-item');
        const r = row.getBoundingClientRect();
        return row.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      assert.equal(uncovered, true, 'the first row is on top where it is');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
