// Test double of the core for the settings view's tests: commands answer from a table (a
// function answers per call, an Error rejects with its message), and every call is recorded.
import { vi } from 'vitest';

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
    get_permissions_status: { accessibility: 'granted', microphone: 'granted', screen_recording: 'notdetermined' },
    get_activation_status: { tried_inline_dictation: false, tried_recording: false },
    list_llm_models: [{ id: 'llama-3.3-70b-versatile', display_name: null }],
    store_api_key: null,
    save_settings: null,
    ...answers,
  };
  const calls = [];
  const invoke = vi.fn(async (cmd, args = {}) => {
    calls.push([cmd, args]);
    const answer = table[cmd];
    if (answer === undefined) throw `Command ${cmd} not found`;
    const value = typeof answer === 'function' ? await answer(args) : answer;
    if (value instanceof Error) throw value.message;
    return structuredClone(value);
  });
  return {
    table,
    calls,
    named: (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a),
    bridge: { invoke, checkUpdate: vi.fn(async () => null), restart: vi.fn(async () => {}) },
  };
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
