import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import OnboardingView from './OnboardingView.svelte';
import { startingLanguage } from '../../lib/onboarding.svelte.js';
import { fakeCore, settle, STORED_SETTINGS } from '../settings/fake_core.js';
import { locale, setLocale } from '../../lib/i18n/i18n.svelte.js';
import { mountView, unmountAll } from '../../testing/page_helpers.js';

let view = null;

function render(answers = {}) {
  const core = fakeCore(answers);
  const onComplete = vi.fn();
  view = mountView(OnboardingView, { bridge: core.bridge, onComplete });
  return { core, onComplete };
}

const $ = (s) => view.$(s);
const text = (s) => $(s)?.textContent.trim();
async function click(selector) {
  $(selector).click();
  await settle();
  flushSync();
}
// Past the language and, without a relay token, past the speech service without a key.
async function toPermissions() {
  await click('[data-action="continue"]');
  if ($('[data-action="skip-key"]')) await click('[data-action="skip-key"]');
}
/** @param {string} value */
function type(value) {
  const field = $('[data-field="speech-key"]');
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
});

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
  setLocale('en');
});

describe('language step', () => {
  it.each([
    [null, 'fr-CA', 'fr'],
    [null, 'pt-BR', 'en'],
    [null, 'en-GB', 'en'],
    ['de', 'fr-CA', 'de'],
    ['auto', 'es-ES', 'es'],
    [null, undefined, 'en'],
  ])('starts from the stored %s or the browser language %s: %s', (stored, browser, expected) => {
    expect(startingLanguage(stored, browser)).toBe(expected);
  });

  it('opens in the browser language and switches the whole card when a tile is picked', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('fr-CA');
    render();
    expect($('.tile.chosen').dataset.language).toBe('fr');
    expect(text('h1')).toBe('Bienvenue dans Parlix');
    expect(localStorage.getItem('kem-locale')).toBe('fr');

    await click('.tile[data-language="de"]');
    expect($('.tile.chosen').dataset.language).toBe('de');
    expect(locale.current).toBe('de');
    expect(text('h1')).toBe('Willkommen bei Parlix');
    expect(localStorage.getItem('kem-locale')).toBe('de');
    expect(text('[data-action="continue"]')).toBe('Weiter →');
  });
});

describe('language tiles as one radio group', () => {
  const press = (key) => {
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    flushSync();
  };
  const focused = () => document.activeElement?.dataset.language;

  it('make one tab stop, the chosen tile, and the arrows move the choice with the focus', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-GB');
    render();
    const stops = [...view.$$('.tile')].filter((t) => t.tabIndex === 0).map((t) => t.dataset.language);
    expect(stops).toEqual(['en']);
    $('.tile[data-language="en"]').focus();
    // nl en de fr es, wrapping at both ends.
    for (const [key, expected] of [
      ['ArrowRight', 'de'],
      ['ArrowDown', 'fr'],
      ['End', 'es'],
      ['ArrowRight', 'nl'],
      ['ArrowLeft', 'es'],
      ['Home', 'nl'],
      ['ArrowUp', 'es'],
      ['a', 'es'],
    ]) {
      press(key);
      expect([key, focused(), $('.tile[aria-checked="true"]').dataset.language]).toEqual([key, expected, expected]);
      expect([...view.$$('.tile')].filter((t) => t.tabIndex === 0).map((t) => t.dataset.language)).toEqual([expected]);
    }
    expect(localStorage.getItem('kem-locale')).toBe('es');
    expect(text('h1')).toBe('Bienvenido a Parlix');
  });
});

describe('speech service step', () => {
  it.each([
    ['a relay token is stored', true, 'permissions'],
    ['no relay token is stored', false, 'speech'],
    ['the relay check fails', new Error('core down'), 'speech'],
  ])('follows the language step when %s', async (_, relay, step) => {
    const { core } = render({ is_relay_available: relay });
    await click('[data-action="continue"]');
    expect($('[data-view-region="onboarding"]').dataset.step).toBe(step);
    expect(core.named('store_api_key')).toEqual([]);
  });

  it("stores the chosen service's key, makes it the speech service with its default model, then asks for the permissions", async () => {
    const { core } = render({ get_settings: { ...STORED_SETTINGS, transcription_model: 'whisper-large-v3-turbo' } });
    await click('[data-language="fr"]');
    await click('[data-action="continue"]');
    expect(text('h1')).toBe('Choisissez votre service vocal');
    expect($('[data-action="store-key"]').disabled).toBe(true);
    await click('[data-vendor="openai"]');
    expect($('[data-field="speech-key"]').placeholder).toBe('sk-…');
    expect(text('.key-label span')).toBe('Clé API OpenAI');
    type('  sk-test-1  ');
    await click('[data-action="store-key"]');
    expect(core.named('store_api_key')).toEqual([{ vendor: 'openai', apiKey: 'sk-test-1' }]);
    expect(core.named('save_settings')).toEqual([
      { newSettings: { ...STORED_SETTINGS, transcription_vendor: 'openai', transcription_model: '' } },
    ]);
    expect($('[data-view-region="onboarding"]').dataset.step).toBe('permissions');
  });

  it('keeps the service as it is when its key is stored for the one already chosen', async () => {
    const { core } = render();
    await click('[data-action="continue"]');
    type('gsk_1');
    await click('[data-action="store-key"]');
    expect(core.named('store_api_key')).toEqual([{ vendor: 'groq', apiKey: 'gsk_1' }]);
    expect(core.named('save_settings')).toEqual([]);
  });

  it("stays on the step with the core's message when the key cannot be stored, and moves on once it is", async () => {
    let answer = new Error('The secret service is locked');
    render({ store_api_key: () => answer });
    await click('[data-action="continue"]');
    type('gsk_1');
    await click('[data-action="store-key"]');
    expect(text('.error[role="alert"]')).toBe('The secret service is locked');
    expect($('[data-view-region="onboarding"]').dataset.step).toBe('speech');
    expect($('[data-field="speech-key"]').value).toBe('gsk_1');
    answer = null;
    await click('[data-action="store-key"]');
    expect($('[data-view-region="onboarding"]').dataset.step).toBe('permissions');
  });
});

describe('permission step', () => {
  // A Wayland desktop whose keys cannot be read.
  const unread = (desktop, send) => ({
    microphone: 'granted',
    accessibility: 'notdetermined',
    screen_recording: 'notdetermined',
    keyboard: { session: 'wayland', desktop, read: 'none', send, remedies: ['input_group', 'desktop_shortcut'] },
  });

  it('names the keyboard remedies until keys are read and sent, in the chosen language', async () => {
    const missing = unread('gnome', 'remote_desktop_portal');
    let snapshot = missing;
    render({ get_permissions_status: () => snapshot });
    await click('[data-language="de"]');
    await toPermissions();
    const remedies = () => [...view.target.querySelectorAll('[data-remedy]')].map((e) => e.dataset.remedy);
    expect(remedies()).toEqual(['input_group', 'desktop_shortcut']);
    expect(text('[data-keyboard-remedies]')).toContain('sudo adduser $USER input');
    expect(text('[data-keyboard-remedies]')).toContain('Mitglieder der Gruppe input');
    snapshot = {
      ...missing,
      accessibility: 'granted',
      keyboard: { ...missing.keyboard, read: 'input_devices', remedies: [] },
    };
    await vi.advanceTimersByTimeAsync(1_500);
    flushSync();
    expect($('[data-keyboard-remedies]')).toBeNull();
  });

  it('answers "Grant" on a desktop with no keyboard settings to open with the core\'s message over the remedies', async () => {
    const sway = unread('sway', 'virtual_keyboard');
    const refusal =
      "No keyboard settings to open; see the permissions in Parlix's settings for what the hotkeys and pasting need";
    let answer = new Error(refusal);
    render({ get_permissions_status: sway, request_permission: () => answer });
    await toPermissions();
    expect($('[data-keyboard-remedies] .refusal')).toBeNull();
    await click('[data-permission="accessibility"] button');
    expect(text('[data-keyboard-remedies] .refusal[role="alert"]')).toBe(refusal);
    expect([...view.target.querySelectorAll('[data-remedy]')].map((e) => e.dataset.remedy)).toEqual([
      'input_group',
      'desktop_shortcut',
    ]);
    // A request that is carried out takes the message away.
    answer = sway;
    await click('[data-permission="accessibility"] button');
    expect($('[data-keyboard-remedies] .refusal')).toBeNull();
  });

  it('shows each permission as the core reports it and follows a grant made elsewhere', async () => {
    let snapshot = { microphone: 'denied', accessibility: 'notdetermined', screen_recording: 'notdetermined' };
    const { core } = render({ get_permissions_status: () => snapshot, request_permission: () => snapshot });
    await toPermissions();
    const mic = '[data-permission="microphone"]';
    expect($(mic).dataset.permState).toBe('denied');
    expect($(`${mic} .dot`).classList.contains('denied')).toBe(true);
    expect(text(`${mic} button`)).toBe('Open Settings');
    expect(text('[data-permission="accessibility"] button')).toBe('Grant');
    expect($('[data-action="grant-next"]')).not.toBeNull();

    // The first missing one is asked for next.
    await click('[data-action="grant-next"]');
    expect(core.named('request_permission')).toEqual([{ name: 'microphone' }]);

    snapshot = { microphone: 'granted', accessibility: 'granted', screen_recording: 'notdetermined' };
    await vi.advanceTimersByTimeAsync(1_500);
    flushSync();
    expect($(mic).dataset.permState).toBe('granted');
    expect($(`${mic} .pill`)).not.toBeNull();
    expect($('[data-action="grant-next"]')).toBeNull();
    expect($('[data-action="finish"]').classList.contains('primary')).toBe(true);
  });

  it('keeps the last record when a check fails, and polls no more once removed', async () => {
    let fail = false;
    const { core } = render({
      get_permissions_status: () =>
        fail ? new Error('probe down') : { microphone: 'granted', accessibility: 'denied' },
    });
    await toPermissions();
    fail = true;
    await vi.advanceTimersByTimeAsync(1_500);
    flushSync();
    expect($('[data-permission="accessibility"]').dataset.permState).toBe('denied');
    expect(console.warn).toHaveBeenCalledWith('[onboarding] permissions check failed:', 'probe down');
    const asked = core.named('get_permissions_status').length;
    view.unmount();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(core.named('get_permissions_status').length).toBe(asked);
  });
});

describe('finishing', () => {
  it('stores the first run as done and saves only the language and setup_complete', async () => {
    const { core, onComplete } = render({ get_settings: { ...STORED_SETTINGS, setup_complete: false } });
    await click('.tile[data-language="de"]');
    await toPermissions();
    await click('[data-action="finish"]');
    expect(localStorage.getItem('kem-onboarded')).toBe('1');
    expect(core.named('save_settings')).toEqual([
      { newSettings: { ...STORED_SETTINGS, language: 'de', setup_complete: true } },
    ]);
    expect(onComplete).toHaveBeenCalledWith('de');
  });

  it('finishes all the same when the settings cannot be written', async () => {
    const { core, onComplete } = render({ get_settings: new Error('core down') });
    await toPermissions();
    await click('[data-action="finish"]');
    expect(core.named('save_settings')).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('[onboarding] kon taal niet opslaan in settings:', 'core down');
    expect(onComplete).toHaveBeenCalledWith('en');
  });
});
