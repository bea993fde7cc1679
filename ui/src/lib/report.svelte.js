// The problem report: a category and the user's own words, sent by the core to the account
// service. The page sends nothing else; the core adds the application version.
import { errorText } from './errors.js';

export const REPORT_CATEGORIES = [
  { value: 'ai_content', label: 'report.catAi' },
  { value: 'inaccurate', label: 'report.catInaccurate' },
  { value: 'bug', label: 'report.catBug' },
  { value: 'other', label: 'report.catOther' },
];

export class ReportState {
  open = $state(false);
  category = $state('ai_content');
  message = $state('');
  sending = $state(false);
  sent = $state(false);
  error = $state('');
  // Whether the core can send a report at all (an account credential is stored), and where its
  // diagnostic log is; asked at every opening, so the dialog says so before the user writes.
  account = $state(true);
  logPath = $state('');
  #invoke;

  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any> }} seams */
  constructor({ invoke }) {
    this.#invoke = invoke;
  }

  get canSend() {
    return this.account && this.message.trim() !== '' && !this.sending;
  }

  // Every opening starts a new, empty report. Resolves once the core said whether it can send.
  async show() {
    this.category = 'ai_content';
    this.message = '';
    this.sent = false;
    this.error = '';
    this.open = true;
    try {
      const status = await this.#invoke('get_report_status');
      this.account = status?.can_send !== false;
      this.logPath = typeof status?.log_path === 'string' ? status.log_path : '';
    } catch (error) {
      // Unknown: the send itself will tell.
      this.account = true;
      console.warn('[report] status:', errorText(error));
    }
  }

  close() {
    this.open = false;
  }

  async send() {
    if (!this.canSend) return;
    this.sending = true;
    this.error = '';
    try {
      await this.#invoke('submit_report', { category: this.category, message: this.message.trim() });
      this.sent = true;
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.sending = false;
    }
  }
}
