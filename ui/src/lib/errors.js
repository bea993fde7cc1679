// The page's one error funnel: whatever a failed call rejects with becomes the text the user
// sees, and a message from the core is shown exactly as the core wrote it.
import { translate } from './i18n/i18n.svelte.js';

/** How long a failed command's toast stays. */
export const FAILURE_TOAST_MS = 5_000;

/** @param {unknown} error */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof (/** @type {any} */ (error).message) === 'string') return /** @type {any} */ (error).message;
  return String(error);
}

/**
 * Every failed command the user should hear of goes through here: logged under `context`, then
 * shown as "Error: <the error text>". Returns the error text.
 * @param {string} context a short prefix for the console, e.g. "Toggle recording failed:"
 * @param {unknown} error what the call rejected with
 * @param {{ show: (message: string, type: 'error', duration: number) => void }} toasts the page's toast (`getToastState`)
 */
export function reportFailure(context, error, toasts) {
  const text = errorText(error);
  console.warn(context, text);
  toasts.show(translate('toast.error', { error: text }), 'error', FAILURE_TOAST_MS);
  return text;
}

// The core's answer to a speech-to-text test or call when no key (nor relay token) is stored for
// the chosen service: the page then offers the way to store one.
export const NO_SPEECH_KEY = 'No speech-to-text credentials are stored';

/** @param {string} text an error text as errorText gives it */
export const isMissingSpeechKey = (text) => text === NO_SPEECH_KEY;
