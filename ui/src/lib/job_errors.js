// What a failed summary or upgrade says to the user. The failures only the user can mend (no
// Google Cloud project, no Google sign-in on this computer, a chat vendor without its key) come
// with a code of their own, which the page words in the user's language, naming the settings as
// the settings view labels them; any other failure shows the core's text as it came.
import { translate } from './i18n/i18n.svelte.js';

const KEYS = {
  vertex_project_missing: 'jobError.vertexProject',
  auth: 'jobError.googleSignIn',
  chat_key_missing: 'jobError.chatKey',
};

// The labels of the settings the texts name, as the settings view shows them.
const settingNames = () => ({
  settings: translate('settings.title'),
  apiKeys: translate('settings.apiKeys'),
  project: translate('settings.vertexProjectId'),
  models: translate('settings.models'),
  summaryModel: translate('settings.summaryModel'),
});

/**
 * @param {{ error_code?: string | null, error_message?: string | null } | null | undefined} record
 * @param {string} fallbackKey the text when the record says nothing
 */
export function jobErrorText(record, fallbackKey) {
  const key = record?.error_code ? KEYS[/** @type {keyof typeof KEYS} */ (record.error_code)] : undefined;
  if (key) return translate(key, settingNames());
  return record?.error_message || record?.error_code || translate(fallbackKey);
}

const VENDOR_NAMES = {
  vertex: 'Vertex AI (Gemini)',
  relay: 'Relay (Groq)',
  groq: 'Groq',
  openai: 'OpenAI',
  gemini: 'Gemini',
  custom: '',
};

// The summary dialog's line on what a summary started now would use, from get_summary_backend.
/** @param {{ vendor?: string, model?: string, error_code?: string, error_message?: string } | null | undefined} backend */
export function summaryBackendText(backend) {
  if (!backend) return '';
  if (backend.error_code || backend.error_message) return jobErrorText(backend, 'summarise.failed');
  const vendor = backend.vendor ?? '';
  const name =
    vendor === 'custom'
      ? translate('settings.customEndpoint')
      : (VENDOR_NAMES[/** @type {keyof typeof VENDOR_NAMES} */ (vendor)] ?? vendor);
  return translate('summaryDialog.backend', {
    vendor: name,
    model: backend.model || translate('settings.modelsDefault'),
  });
}
