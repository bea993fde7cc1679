// The page's theme reaches its form controls, in a real browser against the test host: every
// drop-down and field of Settings is drawn in the scheme the page shows, in both themes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openView, useTestHost } from './test_host.js';

const suite = useTestHost();

// Each control's scheme and colours, next to the page's own tokens.
const controls = (page) =>
  page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.cssText = 'background: var(--bg-primary); color: var(--text-primary)';
    document.body.append(probe);
    const page = getComputedStyle(probe);
    const tokens = { background: page.backgroundColor, text: page.color };
    probe.remove();
    return {
      theme: document.documentElement.dataset.theme,
      root: getComputedStyle(document.documentElement).colorScheme,
      tokens,
      controls: [...document.querySelectorAll('.settings select, .settings input:not([type="checkbox"])')].map((c) => {
        const style = getComputedStyle(c);
        return {
          name: c.getAttribute('aria-label') ?? c.name,
          scheme: style.colorScheme,
          background: style.backgroundColor,
          text: style.color,
        };
      }),
    };
  });

describe('theme', () => {
  it('draws the drop-downs and fields of Settings in the scheme of the theme shown, dark and light', async () => {
    const { page, problems, close } = await suite.open();
    try {
      await openView(page, 'settings');
      if ((await page.getAttribute('[data-action="advanced"]', 'aria-pressed')) !== 'true')
        await page.click('[data-action="advanced"]');
      await page.waitForSelector('[data-field="chat-vendor"]');
      for (const theme of ['dark', 'light']) {
        for (let i = 0; i < 3 && (await page.getAttribute('[data-theme-value]', 'data-theme-value')) !== theme; i++) {
          await page.click('[data-setting="theme"] button');
        }
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        const seen = await controls(page);
        assert.equal(seen.root, theme);
        const selects = seen.controls.filter((c) => c.name);
        assert.ok(selects.length >= 6, JSON.stringify(seen.controls));
        for (const control of seen.controls) {
          assert.deepEqual(
            { name: control.name, scheme: control.scheme, background: control.background, text: control.text },
            { name: control.name, scheme: theme, background: seen.tokens.background, text: seen.tokens.text },
          );
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
