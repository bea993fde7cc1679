// The help view in a real browser against the test host: the user's own hotkeys as key caps,
// and a problem report that reaches the account service with nothing of the stored keys.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { core, until, useTestHost } from './test_host.js';

const suite = useTestHost();
const GROQ_KEY = 'gsk_e2eStoredGroqKey0123456789';
const ACCOUNT_SECRET = 'acct-e2e-secret-9876';

async function openHelp() {
  const opened = await suite.open();
  await opened.page.click('.item[data-view="help"]');
  await opened.page.waitForSelector('[data-view-region="help"]');
  return opened;
}

describe('help view', () => {
  it('shows the configured hotkeys as key caps', async () => {
    const first = await suite.open();
    const settings = await core(first.page, 'get_settings');
    await core(first.page, 'save_settings', {
      newSettings: {
        ...settings,
        hotkey_push_to_talk: 'Ctrl+Alt+D',
        hotkey_toggle: 'Super+Shift+R',
        hotkey_translate_ptt: 'F9',
        hotkey_repaste: 'Super+V',
      },
    });
    await first.close();

    const { page, problems, close } = await openHelp();
    try {
      const caps = (row) => page.$$eval(`[data-shortcut="${row}"] kbd`, (keys) => keys.map((k) => k.textContent));
      assert.deepEqual(await caps('ptt'), ['Ctrl', 'Alt', 'D']);
      assert.equal(await page.textContent('[data-shortcut="ptt"] .hold'), 'hold');
      assert.deepEqual(await caps('toggle'), ['Super', 'Shift', 'R']);
      assert.deepEqual(await caps('lang'), ['F9']);
      assert.deepEqual(await caps('repaste'), ['Super', 'V']);
      await page.waitForSelector('[data-version]:text("1.0.6")');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('sends a problem report that holds only its own fields, never a stored key', async () => {
    const { page, problems, close } = await openHelp();
    try {
      await core(page, 'store_api_key', { vendor: 'groq', apiKey: GROQ_KEY });
      await suite.host.platform({ credentials: { device_secret: ACCOUNT_SECRET } });

      await page.click('[data-action="report"]');
      await page.selectOption('[data-dialog="report"] select', 'bug');
      await page.fill('[data-dialog="report"] textarea', '  The summary button does nothing.  ');
      await page.click('[data-action="send"]');
      await page.waitForSelector('[data-dialog="report"] :is(h2:text("Thanks — report sent"), .error)');
      assert.equal(
        await page.$('[data-dialog="report"] .error'),
        null,
        await page.textContent('[data-dialog="report"]'),
      );

      const [report] = await until(
        async () => {
          const seen = await suite.host.serviceRequests('/api/report');
          return seen.length > 0 && seen;
        },
        { what: 'the report at the account service' },
      );
      const body = JSON.parse(report.body);
      assert.deepEqual(Object.keys(body), ['app_version', 'category', 'device_id', 'message']);
      assert.equal(body.category, 'bug');
      assert.equal(body.message, 'The summary button does nothing.');
      assert.equal(body.app_version, '1.0.6');
      for (const secret of [GROQ_KEY, ACCOUNT_SECRET])
        assert.ok(!report.body.includes(secret), 'no stored key in the report');
      // The account secret travels only in the Authorization header.
      assert.ok(report.authorization.includes(ACCOUNT_SECRET));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
