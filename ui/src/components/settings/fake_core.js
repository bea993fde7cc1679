// Test double of the core for the settings view's tests: the page's fake core over the stored
// settings and what the settings view asks for besides them.
import { fakeCore as pageCore } from '../../testing/page_helpers.js';

export const MASKED = '\u2022'.repeat(8) + 'abcd';

export const STORED_SETTINGS = {
  api_key: '',
  api_key_groq: '',
  api_key_openai: '',
  api_key_gemini: '',
  transcription_vendor: 'groq',
  llm_vendor: 'groq',
  transcription_model: '',
  llm_model: 'llama-3.3-70b-versatile',
  custom_transcription_url: '',
  custom_transcription_model: '',
  custom_llm_url: '',
  custom_llm_model: '',
  record_system_audio: false,
  storage_path: '/home/u/Parlix',
  hotkey_push_to_talk: 'Alt+Q',
  hotkey_toggle: 'Alt+R',
  hotkey_repaste: 'Cmd+Escape',
  hotkey_translate_ptt: 'F8',
  translate_language: 'en',
  mic_device_id: null,
  output_device_id: null,
  language: 'en',
  theme: 'auto',
  show_overlay: false,
  setup_complete: true,
  auto_start_defaulted: true,
  use_relay: false,
  vertex_project_id: '',
  upgrade_model: 'gemini-2.5-pro',
  upgrade_region: 'europe-west4',
  email_summary_enabled: false,
  email_summary_address: '',
};

export function fakeCore(answers = {}) {
  const table = {
    get_settings: STORED_SETTINGS,
    get_all_api_keys: { groq: MASKED, openai: '', gemini: '' },
    get_audio_devices: [
      { id: 'input_0', name: 'Built-in Microphone', is_input: true },
      { id: 'output_0', name: 'Speakers', is_input: false },
    ],
    get_auto_start: false,
    is_relay_available: false,
    get_permissions_status: { accessibility: 'granted', microphone: 'granted', screen_recording: 'notdetermined' },
    get_activation_status: { tried_inline_dictation: false, tried_recording: false },
    list_llm_models: [{ id: 'llama-3.3-70b-versatile', display_name: null }],
    store_api_key: null,
    save_settings: null,
    ...answers,
  };
  const core = pageCore(table, { clone: true });
  // Every call as [command, arguments], in order.
  return { table, calls: core.invoke.mock.calls, named: core.calls, bridge: core.bridge };
}

export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

// Lets pending promise callbacks run (fake timers leave microtasks alone).
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
