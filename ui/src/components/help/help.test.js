import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import HelpView from './HelpView.svelte';
import { settle } from '../settings/fake_core.js';
import { setLocale } from '../../lib/i18n/i18n.svelte.js';
import { mountView, unmountAll } from '../../testing/page_helpers.js';

function render({ props = {}, submit = async () => null, version = async () => '1.0.6', status } = {}) {
  const invoke = vi.fn(async (cmd, args) => {
    if (cmd === 'submit_report') return submit(args);
    if (cmd === 'get_report_status' && status) return status;
    throw `Command ${cmd} not found`;
  });
  mountView(HelpView, { bridge: { invoke, getVersion: vi.fn(version) }, ...props });
  return { reports: () => invoke.mock.calls.filter(([c]) => c === 'submit_report').map(([, a]) => a) };
}

const $ = (s) => document.querySelector(s);
const caps = (row) => [...$(`[data-shortcut="${row}"]`).querySelectorAll('kbd')].map((k) => k.textContent);
async function click(selector) {
  $(selector).click();
  await settle();
  flushSync();
}
function type(selector, value) {
  const field = $(selector);
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  setLocale('en');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
  setLocale('en');
});

describe('help view', () => {
  it("shows the user's own hotkeys as key caps in Linux names, with the hold badge on push-to-talk", async () => {
    render({
      props: {
        hotkeyPtt: 'Cmd+Option',
        hotkeyToggle: 'Ctrl+Shift+R',
        hotkeyLangToggle: 'F8',
        hotkeyRepaste: 'Super+Escape',
      },
    });
    expect(caps('ptt')).toEqual(['Super', 'Alt']);
    expect($('[data-shortcut="ptt"] .hold').textContent).toBe('hold');
    expect(caps('toggle')).toEqual(['Ctrl', 'Shift', 'R']);
    expect(caps('lang')).toEqual(['F8']);
    expect(caps('repaste')).toEqual(['Super', 'Escape']);
    expect($('[data-shortcut="toggle"] .hold')).toBeNull();
    await settle();
    flushSync();
    expect($('[data-version]').textContent).toBe('1.0.6');
  });

  it('falls back to the default hotkeys, shows "?" for a failed version query, and speaks German', async () => {
    setLocale('de');
    render({ version: async () => Promise.reject('no shell') });
    expect(caps('ptt')).toEqual(['Alt', 'Q']);
    expect(caps('repaste')).toEqual(['Super', 'Escape']);
    expect($('h1').textContent).toBe('Hilfe');
    expect($('[data-shortcut="ptt"] .hold').textContent).toBe('hold');
    await settle();
    flushSync();
    expect($('[data-version]').textContent).toBe('?');
    expect(console.warn).toHaveBeenCalledWith('Failed to fetch app version:', 'no shell');
  });
});

describe('help view where the hotkeys cannot be read', () => {
  const hotkeys = { hotkeyPtt: 'Cmd+Option', hotkeyToggle: 'Alt+R', hotkeyLangToggle: 'F8', hotkeyRepaste: 'F9' };
  const NONE = 'No shortcut set';
  const shown = (row) =>
    caps(row).length > 0 ? caps(row).join('+') : $(`[data-shortcut="${row}"] .keys`).textContent.trim();
  it.each([
    ['the hotkeys read', 'hotkeys', ['Super+Alt', 'Alt+R', 'F8', 'F9'], ['hold and speak', 'press to record']],
    [
      "sway: its desktop lines bind push-to-talk and the recording's toggle",
      'desktop',
      ['Super+Alt', 'Alt+R', NONE, NONE],
      ["into sway's config, then hold Super+Alt, speak", "in sway's config, press Alt+R to start recording"],
    ],
    [
      'no desktop shortcut known',
      'none',
      [NONE, NONE, NONE, NONE],
      ['no desktop shortcut is set', 'start and stop a recording with the record button'],
    ],
  ])('%s: names what works', (_, reach, rows, steps) => {
    render({ props: { ...hotkeys, reach } });
    expect(['ptt', 'toggle', 'lang', 'repaste'].map(shown)).toEqual(rows);
    expect($('[data-shortcut="ptt"] .hold') !== null).toBe(rows[0] !== NONE);
    const quick = [...document.querySelectorAll('.quick-start li')].map((li) => li.textContent);
    steps.forEach((step, i) => expect(quick[i]).toContain(step));
    expect(quick.join(' ')).not.toContain('{hotkey}');
    const titled = reach === 'desktop' ? 'Through the desktop shortcut from Settings, Shortcuts' : null;
    expect($('[data-shortcut="toggle"] [title]')?.getAttribute('title') ?? null).toBe(titled);
  });
});

describe('problem report', () => {
  it('sends the category and the trimmed message once, then thanks the user', async () => {
    let answer;
    const { reports } = render({ submit: () => new Promise((resolve) => (answer = resolve)) });
    await click('[data-action="report"]');
    const send = () => $('[data-action="send"]');
    expect(send().disabled).toBe(true);
    type('[data-dialog="report"] textarea', '   ');
    expect(send().disabled).toBe(true);
    type('[data-dialog="report"] textarea', '  De titel klopt niet  ');
    const select = /** @type {HTMLSelectElement} */ ($('[data-dialog="report"] select'));
    select.value = 'inaccurate';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    send().click();
    send().click();
    flushSync();
    expect(send().textContent.trim()).toBe('Sending…');
    expect(reports()).toEqual([{ category: 'inaccurate', message: 'De titel klopt niet' }]);
    answer(null);
    await settle();
    flushSync();
    expect($('[data-dialog="report"] h2').textContent).toBe('Thanks — report sent');

    // A new report starts empty.
    await click('[data-action="close"]');
    expect($('[data-dialog="report"]')).toBeNull();
    await click('[data-action="report"]');
    expect([$('[data-dialog="report"] textarea').value, $('[data-dialog="report"] select').value]).toEqual([
      '',
      'ai_content',
    ]);
  });

  it("shows the core's error unchanged, keeps the message and lets the user send again", async () => {
    let fail = true;
    const { reports } = render({
      submit: async () => (fail ? Promise.reject('No account credential is stored') : null),
    });
    await click('[data-action="report"]');
    type('[data-dialog="report"] textarea', 'Crash bij opslaan');
    await click('[data-action="send"]');
    expect($('[data-dialog="report"] .error').textContent).toBe('No account credential is stored');
    expect($('[data-dialog="report"] textarea').value).toBe('Crash bij opslaan');
    fail = false;
    await click('[data-action="send"]');
    expect(reports()).toHaveLength(2);
    expect($('[data-dialog="report"] .error')).toBeNull();
  });

  // Without an account credential nothing can be sent: the dialog says so before anything is
  // typed, in the page's language, and names the diagnostic log.
  it.each([
    ['en', 'This installation has no account with the report service'],
    ['fr', 'Cette installation n’a pas de compte auprès du service de signalement'],
  ])('says at once that a report cannot be sent without an account credential (%s)', async (code, start) => {
    setLocale(code);
    const path = '/home/u/.local/state/Parlix/debug.log';
    const { reports } = render({ status: { can_send: false, log_path: path } });
    await click('[data-action="report"]');
    const note = $('[data-dialog="report"] .no-account').textContent;
    expect(note.startsWith(start)).toBe(true);
    expect(note.endsWith(path)).toBe(true);
    type('[data-dialog="report"] textarea', 'Crash bij opslaan');
    expect($('[data-action="send"]').disabled).toBe(true);
    expect(reports()).toEqual([]);
  });

  it('with an account credential the dialog offers the send and no warning', async () => {
    render({ status: { can_send: true, log_path: '/x/debug.log' } });
    await click('[data-action="report"]');
    expect($('[data-dialog="report"] .no-account')).toBeNull();
    type('[data-dialog="report"] textarea', 'Crash');
    expect($('[data-action="send"]').disabled).toBe(false);
  });

  it('closes on a press on the backdrop, not inside the card', async () => {
    render();
    await click('[data-action="report"]');
    $('[data-dialog="report"]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    flushSync();
    expect($('[data-dialog="report"]')).not.toBeNull();
    $('[data-popup="report"]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    flushSync();
    expect($('[data-dialog="report"]')).toBeNull();
  });
});
