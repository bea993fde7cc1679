// A finished summary sent by e-mail: by itself once per summary when the setting is on, or when
// the user asks from the row's menu.
import { SvelteSet } from 'svelte/reactivity';
import { translate } from './i18n/i18n.svelte.js';
import { errorText } from './errors.js';
import { summaryMarkdown } from './session_text.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {import('./events.js').JobRecord} JobRecord */

const EMAIL_SENT_MS = 4_000;
const EMAIL_FAILED_MS = 8_000;
const EMAIL_SENDING_MS = 2_500;
const EMAIL_NO_SUMMARY_MS = 4_000;
const EMAIL_NO_RECIPIENT_MS = 6_000;

/**
 * @typedef {object} MailSeams
 * @property {import('./events.js').Bridge['invoke']} invoke
 * @property {() => SessionSummary[]} sessions the library, for the session's title and date
 * @property {(message: string, type: 'info' | 'success' | 'error', ms: number) => void} toast
 */

export class SummaryMail {
  /** The sessions whose summary is being sent at the user's request. */
  emailing = new SvelteSet();

  #seams;
  #autoMailed = new Set();

  /** @param {MailSeams} seams */
  constructor(seams) {
    this.#seams = seams;
  }

  async #settings() {
    try {
      return (await this.#seams.invoke('get_settings')) ?? {};
    } catch (error) {
      console.warn('[email] settings failed:', errorText(error));
      return null;
    }
  }

  /** @param {JobRecord} summary a summary that has just become complete */
  async completed(summary) {
    const settings = await this.#settings();
    if (!settings || settings.email_summary_enabled !== true) return;
    const recipient = String(settings.email_summary_address ?? '').trim();
    const key = `${summary.session_id}::${summary.id}`;
    if (!recipient || this.#autoMailed.has(key)) return;
    this.#autoMailed.add(key);
    await this.#send(summary, recipient);
  }

  /** @param {SessionSummary} s @param {JobRecord | undefined} summary its summary's record */
  async request(s, summary) {
    if (this.emailing.has(s.id)) return;
    const { toast } = this.#seams;
    if (summary?.status !== 'complete') {
      toast(translate('toast.emailNoSummary'), 'error', EMAIL_NO_SUMMARY_MS);
      return;
    }
    const settings = await this.#settings();
    if (!settings) return;
    const recipient = String(settings.email_summary_address ?? '').trim();
    if (!recipient) {
      toast(translate('toast.emailNoRecipient'), 'error', EMAIL_NO_RECIPIENT_MS);
      return;
    }
    this.emailing.add(s.id);
    toast(translate('toast.emailSending', { recipient }), 'info', EMAIL_SENDING_MS);
    try {
      await this.#send(summary, recipient);
    } finally {
      this.emailing.delete(s.id);
    }
  }

  /** @param {JobRecord} summary @param {string} recipient */
  async #send(summary, recipient) {
    const summaryMd = summaryMarkdown(/** @type {any} */ (summary), translate);
    if (!summaryMd) return;
    const session = this.#seams.sessions().find((x) => x.id === summary.session_id);
    try {
      await this.#seams.invoke('send_summary_email', {
        recipient,
        sessionTitle: session?.title || summary.session_id,
        sessionDate: session?.started_at ?? null,
        summaryMd,
      });
      this.#seams.toast(translate('toast.emailSent', { recipient }), 'success', EMAIL_SENT_MS);
    } catch (error) {
      console.warn('[email] failed:', errorText(error));
      this.#seams.toast(translate('toast.emailFailed', { error: errorText(error) }), 'error', EMAIL_FAILED_MS);
    }
  }
}
