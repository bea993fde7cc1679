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

// Failures before the transcription carry the system's reason after an English prefix; the
// page words the failure itself and keeps only the reason.
const WITH_REASON = {
  settings: { key: 'pttError.settings', prefixes: ['settings: '] },
  microphone: { key: 'pttError.microphone', prefixes: ['audio start: '] },
  encoder: { key: 'pttError.encoder', prefixes: ['MP3 encoder: ', 'MP3 finalize: '] },
};

const RETRY = new Set(['network', 'timeout', 'server_busy', 'rate_limited', 'other']);

/** @param {string} message @param {string[]} prefixes */
function reasonOf(message, prefixes) {
  const prefix = prefixes.find((p) => message.startsWith(p));
  return (prefix ? message.slice(prefix.length) : message).trim();
}

/** @param {{ code: string, message: string }} error */
export function pttErrorText({ code, message }) {
  const withReason = WITH_REASON[/** @type {keyof typeof WITH_REASON} */ (code)];
  if (withReason) {
    const reason = reasonOf(message || '', withReason.prefixes);
    return translate(withReason.key, { reason: reason || translate('pttError.noReason') });
  }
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
