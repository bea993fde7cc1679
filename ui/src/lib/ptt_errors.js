// What the dictation card says about a failed dictation: the text for its code and which hint
// follows it.
import { translate } from './i18n/i18n.svelte.js';

const KEYS = {
  network: 'pttError.network',
  timeout: 'pttError.timeout',
  server_busy: 'pttError.serverBusy',
  rate_limited: 'pttError.rateLimited',
  unauthorized: 'pttError.unauthorized',
  too_large: 'pttError.tooLarge',
  bad_request: 'pttError.badRequest',
  http_other: 'pttError.httpOther',
  paste_failed: 'pttError.pasteFailed',
  empty: 'pttError.empty',
  other: 'pttError.other',
  no_api_key: 'pttError.noApiKey',
};

// Failures before the transcription carry the system's reason in a field of its own; the page
// words the failure itself around it.
const WITH_REASON = {
  settings: 'pttError.settings',
  microphone: 'pttError.microphone',
  encoder: 'pttError.encoder',
};

const RETRY = new Set(['network', 'timeout', 'server_busy', 'rate_limited', 'other']);

/** @param {{ code: string, message: string, reason?: string }} error */
export function pttErrorText({ code, message, reason }) {
  const withReason = WITH_REASON[/** @type {keyof typeof WITH_REASON} */ (code)];
  if (withReason) return translate(withReason, { reason: reason?.trim() || translate('pttError.noReason') });
  const key = KEYS[/** @type {keyof typeof KEYS} */ (code)];
  return key ? translate(key) : message || translate('pttError.other');
}

/**
 * The hint under the text: try the hotkey again where that helps, or where the missing key is set.
 * @param {string} code
 * @returns {'retry' | 'apiKey' | null}
 */
export function pttErrorHint(code) {
  if (RETRY.has(code)) return 'retry';
  return code === 'no_api_key' ? 'apiKey' : null;
}
