// Model choices: the fixed speech-to-text models per vendor, and the chat models each vendor's
// key can use, fetched from the core with list_llm_models.
import { errorText } from '../../lib/errors.js';

export const CHAT_VENDORS = ['groq', 'openai', 'gemini'];

const TRANSCRIPTION_MODELS = {
  groq: [
    { value: '', label: 'Default (whisper-large-v3)' },
    { value: 'whisper-large-v3', label: 'Whisper Large V3' },
    { value: 'whisper-large-v3-turbo', label: 'Whisper Large V3 Turbo' },
  ],
  openai: [
    { value: '', label: 'Default (whisper-1)' },
    { value: 'whisper-1', label: 'Whisper 1' },
  ],
};

export function transcriptionModels(vendor) {
  if (vendor === 'custom') return [];
  return TRANSCRIPTION_MODELS[vendor] ?? TRANSCRIPTION_MODELS.groq;
}

const emptyList = () => ({ models: [], loading: false, errorKey: 'settings.modelsNoKey', error: '' });

// The entries of the model picker after its first "Default model" row: a state row while the
// list loads or failed, else the models matching the filter (or a no-match row).
export function pickerEntries(list, filter) {
  if (list.loading) return [{ kind: 'note', key: 'settings.modelsLoading' }];
  if (list.errorKey || list.error) return [{ kind: 'note', key: list.errorKey, text: list.error }];
  const needle = filter.trim().toLowerCase();
  const matches = list.models.filter(
    (m) =>
      String(m.id).toLowerCase().includes(needle) ||
      String(m.display_name ?? '')
        .toLowerCase()
        .includes(needle),
  );
  if (matches.length === 0) return [{ kind: 'note', key: 'settings.modelsNoMatch' }];
  return matches.map((m) => ({
    kind: 'model',
    id: m.id,
    label: m.display_name && m.display_name !== m.id ? `${m.id} ${m.display_name}` : m.id,
  }));
}

export class ModelLists {
  lists = $state({ groq: emptyList(), openai: emptyList(), gemini: emptyList() });
  #invoke;
  #requests = { groq: 0, openai: 0, gemini: 0 };

  constructor({ invoke }) {
    this.#invoke = invoke;
  }

  // Any vendor outside the three has no key and so no list.
  listFor(vendor) {
    return this.lists[vendor] ?? emptyList();
  }

  // Fetches the vendor's list with the key field's text (a masked key makes the core use the
  // stored one). Only the newest request of a vendor is shown.
  async fetch(vendor, key) {
    if (!CHAT_VENDORS.includes(vendor)) return;
    const request = ++this.#requests[vendor];
    if (!key || key.trim() === '') {
      this.lists[vendor] = emptyList();
      return;
    }
    this.lists[vendor] = { ...this.lists[vendor], loading: true };
    let next;
    try {
      const models = (await this.#invoke('list_llm_models', { vendor, apiKey: key })) ?? [];
      next = { models, loading: false, errorKey: models.length === 0 ? 'settings.modelsEmpty' : null, error: '' };
    } catch (error) {
      next = { models: [], loading: false, errorKey: null, error: errorText(error) };
    }
    if (request === this.#requests[vendor]) this.lists[vendor] = next;
  }
}
