import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import SettingsView from './SettingsView.svelte';
import { MASKED, STORED_SETTINGS, fakeCore, settle } from './fake_core.js';
import { locale, setLocale } from '../../lib/i18n/i18n.svelte.js';
import { mountView, toastRecorder, unmountAll } from '../../testing/page_helpers.js';
import { toastContext } from '../../lib/toast_state.svelte.js';

async function render(answers = {}, { advanced = '1' } = {}) {
  localStorage.setItem('kem-settings-advanced', advanced);
  const core = fakeCore(answers);
  const onSaved = vi.fn();
  const toasts = toastRecorder();
  const { target, $, $$ } = mountView(
    SettingsView,
    { bridge: core.bridge, onSaved },
    { context: toastContext(toasts) },
  );
  await settle(30);
  flushSync();
  return { target, core, onSaved, toasts, $, $$ };
}

async function autosave() {
  flushSync();
  vi.advanceTimersByTime(600);
  await settle(30);
  flushSync();
}

function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function choose(select, value) {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

function key(element, kind, init) {
  element.dispatchEvent(new KeyboardEvent(kind, { bubbles: true, cancelable: true, ...init }));
  flushSync();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  localStorage.clear();
  setLocale('en');
});

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.restoreAllMocks();
  setLocale('en');
});

// Mounting the whole view in jsdom is slow on a busy machine.
describe('settings view', { timeout: 30_000 }, () => {
  it('shows the sections in order and hides the advanced parts on request', async () => {
    const { $, $$ } = await render();
    const sections = () => $$('[data-section]').map((s) => s.dataset.section);
    expect(sections()).toEqual([
      'general',
      'tour',
      'shortcuts',
      'permissions',
      'api-keys',
      'models',
      'storage',
      'email',
      'updates',
    ]);
    expect($('[data-setting="hotkey-repaste"]')).not.toBeNull();
    expect($('[data-action="advanced"]').textContent).toBe('Hide advanced settings');
    $('[data-action="advanced"]').click();
    flushSync();
    expect(sections()).toEqual(['general', 'tour', 'shortcuts', 'permissions', 'updates']);
    for (const row of ['hotkey-repaste', 'hotkey-translatePtt', 'translate-language', 'auto-start', 'system-audio'])
      expect($(`[data-setting="${row}"]`), row).toBeNull();
    expect(localStorage.getItem('kem-settings-advanced')).toBe('0');
  });

  it('shows stored keys masked as the core sends them and stores a typed one', async () => {
    const { $, core } = await render();
    const groq = $('[data-setting="key-groq"] input');
    expect([groq.type, groq.value]).toEqual(['password', MASKED]);
    $('[data-setting="key-groq"] button').click();
    flushSync();
    expect([groq.type, $('[data-setting="key-groq"] button').textContent.trim()]).toEqual(['text', 'Hide']);
    expect($('[data-setting="key-openai"] input').placeholder).toBe('sk-…');
    type($('[data-setting="key-openai"] input'), 'sk-live');
    await autosave();
    expect(core.named('store_api_key')).toEqual([{ vendor: 'openai', apiKey: 'sk-live' }]);
    expect($('footer').textContent.trim()).toBe('Saved');
  });

  describe('an edit of a stored key, shown masked, starts a new key', () => {
    // What the browser does with an edit the page does not take over.
    function edit(input, inputType, data, value) {
      const before = new InputEvent('beforeinput', { inputType, data, bubbles: true, cancelable: true });
      input.dispatchEvent(before);
      if (!before.defaultPrevented) type(input, value);
      flushSync();
    }
    it.each([
      ['a character typed into the mask', 'insertText', 'g', `${MASKED}g`, 'g'],
      ['a key pasted over it', 'insertFromPaste', 'gsk_pasted', `${MASKED}gsk_pasted`, 'gsk_pasted'],
      ['a character deleted, which removes the key', 'deleteContentBackward', null, MASKED.slice(0, -1), ''],
    ])('%s', async (_, inputType, data, browserValue, key) => {
      const { $, core } = await render();
      const groq = $('[data-setting="key-groq"] input');
      edit(groq, inputType, data, browserValue);
      expect(groq.value).toBe(key);
      await autosave();
      expect(core.named('store_api_key')).toEqual([{ vendor: 'groq', apiKey: key }]);
      expect($('footer').textContent.trim()).toBe('Saved');
    });

    it('an edit the page could not take over shows the mask again, stores nothing and never reads "Saved"', async () => {
      const { $, core } = await render();
      const groq = $('[data-setting="key-groq"] input');
      type(groq, `${MASKED.slice(0, 4)}Z${MASKED.slice(5)}`);
      await autosave();
      expect(groq.value).toBe(MASKED);
      expect(core.named('store_api_key')).toEqual([]);
      expect(core.named('save_settings')).toEqual([]);
      expect($('footer').textContent.trim()).toBe('');
    });
  });

  it('offers the endpoint fields only for a custom vendor, and vendors only with a key', async () => {
    const { $, core } = await render();
    const vendor = $('[data-field="transcription-vendor"]');
    const disabled = (select) => [...select.options].filter((o) => o.disabled).map((o) => o.value);
    expect(disabled(vendor)).toEqual(['openai']);
    expect(disabled($('[data-field="chat-vendor"]'))).toEqual(['openai', 'gemini']);
    expect($('[data-setting="custom-transcription-url"]')).toBeNull();
    expect($('[data-field="transcription-model"]')).not.toBeNull();
    choose(vendor, 'custom');
    expect($('[data-field="transcription-model"]')).toBeNull();
    type($('[data-setting="custom-transcription-url"] input'), 'http://127.0.0.1:8080/v1');
    type($('[data-setting="custom-transcription-model"] input'), 'whisper-local');
    expect($('[data-setting="custom-llm-url"]')).toBeNull();
    choose($('[data-field="chat-vendor"]'), 'custom');
    expect($('[data-setting="chat"] [role="combobox"]')).toBeNull();
    expect($('[data-setting="custom-llm-url"]')).not.toBeNull();
    await autosave();
    expect(core.named('save_settings').at(-1).newSettings).toMatchObject({
      transcription_vendor: 'custom',
      custom_transcription_url: 'http://127.0.0.1:8080/v1',
      custom_transcription_model: 'whisper-local',
      llm_vendor: 'custom',
    });
  });

  it('searches the chat models by id and name and picks one', async () => {
    const { $, $$, core } = await render({
      list_llm_models: [
        { id: 'llama-3.3-70b-versatile', display_name: null },
        { id: 'gemma2-9b-it', display_name: 'Gemma Two' },
        { id: 'mixtral', display_name: 'mixtral' },
      ],
    });
    const picker = $('[data-setting="chat"] [role="combobox"]');
    expect(picker.value).toBe('llama-3.3-70b-versatile');
    picker.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    const entries = () => $$('[role="listbox"] li').map((li) => li.textContent.trim());
    expect(entries()).toEqual(['Default model', 'llama-3.3-70b-versatile', 'gemma2-9b-it Gemma Two', 'mixtral']);
    expect($('[role="option"][aria-selected="true"]').dataset.model).toBe('llama-3.3-70b-versatile');
    type(picker, '  TWO ');
    expect(entries()).toEqual(['Default model', 'gemma2-9b-it Gemma Two']);
    type(picker, 'gpt');
    expect(entries()).toEqual(['Default model', 'No matches']);
    key(picker, 'keydown', { key: 'Escape' });
    expect($('[role="listbox"]')).toBeNull();
    type(picker, 'gem');
    $('[data-model="gemma2-9b-it"]').click();
    flushSync();
    expect([$('[role="listbox"]'), picker.value]).toEqual([null, 'gemma2-9b-it']);
    choose($('[data-field="chat-vendor"]'), 'openai');
    flushSync();
    choose($('[data-field="chat-vendor"]'), 'groq');
    await autosave();
    expect(core.named('save_settings')).toHaveLength(1);

    picker.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    flushSync();
    expect($('[role="listbox"]')).toBeNull();
  });

  it('tells in the picker that a vendor has no key, and while its list loads', async () => {
    let answer;
    const { $, $$ } = await render({
      get_all_api_keys: { groq: '', openai: '', gemini: '' },
      list_llm_models: () => new Promise((resolve) => (answer = resolve)),
    });
    const picker = $('[data-setting="chat"] [role="combobox"]');
    picker.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    expect($$('[role="listbox"] li').map((li) => li.textContent.trim())).toEqual(['Default model', 'API key not set']);
    type($('[data-setting="key-groq"] input'), 'gsk_x');
    picker.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    expect($$('[role="listbox"] li').map((li) => li.textContent.trim())).toEqual(['Default model', 'Loading…']);
    answer([]);
    await settle();
    flushSync();
    expect($$('[role="listbox"] li').map((li) => li.textContent.trim())).toEqual([
      'Default model',
      'No models available for this key',
    ]);
  });

  it('captures a hotkey by pressing it and asks for a restart', async () => {
    const { $, core } = await render({ restart_app: null });
    const row = () => $('[data-setting="hotkey-ptt"]');
    expect(row().querySelector('[data-hotkey-text]').dataset.hotkeyText).toBe('Alt+Q');
    row().querySelector('button').click();
    flushSync();
    const field = row().querySelector('input');
    expect([field.placeholder, document.activeElement]).toEqual(['Press combination...', field]);
    key(field, 'keydown', { key: 'Control', ctrlKey: true });
    key(field, 'keydown', { key: 'Shift', ctrlKey: true, shiftKey: true });
    expect(row().querySelector('input')).not.toBeNull();
    key(field, 'keydown', { key: ' ', code: 'Space', ctrlKey: true, shiftKey: true });
    expect(row().querySelector('input')).toBeNull();
    expect(row().querySelector('[data-hotkey-text]').dataset.hotkeyText).toBe('Ctrl+Shift+Space');
    await autosave();
    expect(core.named('save_settings')[0].newSettings.hotkey_push_to_talk).toBe('Ctrl+Shift+Space');
    expect($('footer').textContent).toContain('Shortcuts changed — restart required');
    $('[data-action="restart"]').click();
    expect(core.named('restart_app')).toHaveLength(1);

    $('[data-setting="hotkey-toggle"] button').click();
    flushSync();
    $('[data-setting="hotkey-toggle"] input').dispatchEvent(new FocusEvent('blur'));
    flushSync();
    expect($('[data-setting="hotkey-toggle"] [data-hotkey-text]').dataset.hotkeyText).toBe('Alt+R');
  });

  it("names each hotkey's change button with its row, for a screen reader, in the page's language", async () => {
    const { $$ } = await render();
    const names = () => [...$$('[data-setting^="hotkey-"] button')].map((b) => b.getAttribute('aria-label'));
    expect(names()).toEqual([
      'Change the push-to-talk hotkey',
      'Change the recording hotkey',
      'Change the re-paste hotkey',
      'Change the language-switch hotkey',
    ]);
    setLocale('de');
    flushSync();
    expect(new Set(names()).size).toBe(4);
    expect(names()[0]).toBe('Tastenkürzel für Push-to-Talk ändern');
  });

  it('changes the page language at once and saves it', async () => {
    const { $, core, onSaved } = await render();
    choose($('[data-setting="language"] select'), 'de');
    expect(locale.current).toBe('de');
    expect($('h1').textContent).not.toBe('Settings');
    await autosave();
    expect(core.named('save_settings')[0].newSettings.language).toBe('de');
    expect(onSaved).toHaveBeenCalledTimes(1);
    choose($('[data-setting="language"] select'), 'auto');
    expect($('h1').textContent).toBe('Settings');
  });

  it('shows each permission as granted, to grant or to fix in the system settings', async () => {
    const { $, core } = await render({
      get_permissions_status: { accessibility: 'notdetermined', microphone: 'denied', screen_recording: 'granted' },
      request_permission: { accessibility: 'notdetermined', microphone: 'granted', screen_recording: 'granted' },
    });
    const control = (name) => $(`[data-setting="perm-${name}"] [data-perm-state]`).textContent.trim();
    expect([control('microphone'), control('accessibility'), control('screen_recording')]).toEqual([
      'Open Settings',
      'Grant',
      'Granted',
    ]);
    $('[data-action="grant-next"]').click();
    await settle();
    flushSync();
    expect(core.named('request_permission')).toEqual([{ name: 'microphone' }]);
    expect(control('microphone')).toBe('Granted');
    expect($('[data-action="grant-next"]')).not.toBeNull();
  });

  // On Wayland the keyboard row says what is missing with its remedy, and the shortcuts section
  // gives the desktop's own shortcut lines; on X11 with both halves working neither shows.
  it('names what the keyboard lacks on Wayland with its remedy and the desktop shortcut lines', async () => {
    const keyboard = (desktop, read, send, remedies) => ({
      accessibility: remedies.length ? 'notdetermined' : 'granted',
      microphone: 'granted',
      screen_recording: 'granted',
      keyboard: { session: desktop === 'x11' ? 'x11' : 'wayland', desktop, read, send, remedies },
    });
    const cases = [
      ['sway', 'none', 'virtual_keyboard', ['input_group', 'desktop_shortcut'], 'bindsym --release'],
      ['gnome', 'input_devices', 'none', ['uinput_rule'], 'parlix --toggle-dictation'],
      ['kde', 'none', 'none', ['input_group', 'desktop_shortcut', 'uinput_rule'], 'parlix --toggle-dictation'],
      [
        'kde',
        'global_shortcuts_portal',
        'remote_desktop_portal',
        ['hotkey_with_key', 'input_group'],
        'parlix --toggle-recording',
      ],
    ];
    for (const [desktop, read, send, remedies, line] of cases) {
      const { $, $$ } = await render({ get_permissions_status: keyboard(desktop, read, send, remedies) });
      const shown = $$('[data-keyboard-remedies] [data-remedy]').map((e) => e.dataset.remedy);
      expect(shown, desktop).toEqual(remedies);
      const text = $('[data-keyboard-remedies]').textContent;
      if (remedies.includes('input_group')) {
        expect(text).toContain('sudo adduser $USER input');
        expect(text).toContain('log out and back in');
        expect(text).toContain('read every key you type');
      }
      // The keys are read through the portal: what is missing is a key in the chord, not a route.
      expect(text.includes('Parlix cannot read your hotkeys'), desktop).toBe(read === 'none');
      if (remedies.includes('uinput_rule')) {
        expect(text).toContain('KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"');
        expect(text).toContain('Parlix cannot press the paste keys');
      }
      if (remedies.includes('hotkey_with_key')) expect(text).toContain('give it a key under Shortcuts');
      expect($(`[data-desktop-shortcuts="${desktop}"]`).textContent, desktop).toContain(line);
      unmountAll();
    }
    const { $ } = await render({ get_permissions_status: keyboard('x11', 'x11', 'x11', []) });
    expect($('[data-keyboard-remedies]')).toBeNull();
    expect($('[data-desktop-shortcuts]')).toBeNull();
  });

  // The shortcut portal binds no chord of modifiers alone: the view says so and offers the
  // same chord with a key, which is saved like a captured hotkey.
  it('offers push-to-talk a key where the shortcut portal reads the hotkeys', async () => {
    const { $, core } = await render({
      get_settings: { ...STORED_SETTINGS, hotkey_push_to_talk: 'Cmd+Option' },
      get_permissions_status: {
        accessibility: 'notdetermined',
        microphone: 'granted',
        screen_recording: 'granted',
        keyboard: {
          session: 'wayland',
          desktop: 'gnome',
          read: 'global_shortcuts_portal',
          send: 'remote_desktop_portal',
          remedies: ['hotkey_with_key', 'input_group'],
        },
      },
    });
    const note = $('[data-portal-chord]');
    expect(note.textContent).toContain('push-to-talk (Super+Alt) never arrives');
    note.querySelector('button').click();
    flushSync();
    await autosave();
    expect(core.named('save_settings').at(-1).newSettings.hotkey_push_to_talk).toBe('Cmd+Option+Space');
    expect($('[data-portal-chord]')).toBeNull();
  });

  it('shows the core error text when a save fails', async () => {
    const { $, toasts } = await render({ save_settings: new Error('No space left on device (os error 28)') });
    $('[data-setting="theme"] button').click();
    await autosave();
    expect(toasts.shown).toEqual([
      { message: 'Error: No space left on device (os error 28)', type: 'error', duration: 5_000 },
    ]);
    expect($('footer').dataset.saveState).toBe('idle');
  });

  // The relay can be on only with its token stored; a switch left on without one is shown too,
  // so the user can switch it off.
  it.each([
    ['no token, relay off', false, false, false],
    ['token stored, relay off', true, false, true],
    ['no token, relay left on', false, true, true],
    ['token stored, relay on', true, true, true],
  ])('shows the relay switch only where the relay can be on: %s', async (_, available, on, shown) => {
    const { $, core } = await render({
      is_relay_available: available,
      get_settings: { ...STORED_SETTINGS, use_relay: on },
    });
    const relay = $('[data-setting="relay"] [role="switch"]');
    expect(relay !== null).toBe(shown);
    if (!shown) return;
    expect(relay.getAttribute('aria-checked')).toBe(String(on));
    core.table.get_settings = { ...STORED_SETTINGS, use_relay: on };
    relay.click();
    await autosave();
    expect(core.named('save_settings').at(-1).newSettings.use_relay).toBe(!on);
  });

  // The library, the checklists and the dictionary belong to the storage folder: a new folder
  // is saved only once the user has read what that means and confirmed; cancelled, nothing is.
  it.each([
    ['typed and confirmed', 'type', 'use-storage', '/mnt/elsewhere'],
    ['typed and cancelled', 'type', 'keep-storage', '/home/u/Parlix'],
    ['chosen and confirmed', 'pick', 'use-storage', '/mnt/elsewhere'],
    ['chosen and cancelled', 'pick', 'keep-storage', '/home/u/Parlix'],
  ])('asks before changing the storage folder: %s', async (_, how, answer, saved) => {
    const { $, core } = await render({ pick_folder: '/mnt/elsewhere' });
    const field = $('[data-setting="storage-path"] input');
    if (how === 'type') type(field, '/mnt/elsewhere');
    else {
      $('[data-action="pick-folder"]').click();
      await settle(10);
      flushSync();
    }
    await autosave();
    expect(core.named('save_settings')).toEqual([]);
    const notice = $('.storage-change p').textContent;
    expect(notice).toContain('/home/u/Parlix: nothing is moved or deleted');
    expect(notice).toContain('shows the old ones again when you set the folder back to /home/u/Parlix');
    $(`[data-action="${answer}"]`).click();
    await autosave();
    expect($('.storage-change')).toBeNull();
    expect(field.value).toBe(saved);
    const saves = core.named('save_settings').map((a) => a.newSettings.storage_path);
    expect(saves).toEqual(answer === 'use-storage' ? [saved] : []);
    // Every other command is what the view asks on load: nothing moves or deletes a file.
    expect(core.calls.map(([cmd]) => cmd).filter((cmd) => /delete|move|rename/.test(cmd))).toEqual([]);
  });

  // Summaries go to the chat vendor when it is OpenAI or a custom endpoint: the summary select
  // says so, also after a restart, instead of a preset that is not used (or none at all).
  it.each([
    ['openai', 'gpt-4o-mini', 'Same as “LLM / Checklist”: OpenAI · gpt-4o-mini'],
    ['custom', '', 'Same as “LLM / Checklist”: Custom / Local'],
  ])('shows the chat vendor as the summary model when it decides (%s)', async (vendor, model, shown) => {
    const { $ } = await render({
      get_settings: { ...STORED_SETTINGS, llm_vendor: vendor, llm_model: model },
      get_all_api_keys: { groq: MASKED, openai: MASKED, gemini: '' },
    });
    const select = $('[data-setting="summary-preset"] select');
    expect(select.disabled).toBe(true);
    expect(select.selectedOptions[0]?.textContent).toBe(shown);
  });
});
