// What a row's menu and buttons do, and the dialogs they open: which menu is open, renaming,
// deleting, starting an upgrade or a summary, copying the row's text, e-mailing its summary and
// showing its audio in the file manager.
import { errorText } from './errors.js';
import { translate } from './i18n/i18n.svelte.js';
import { audioPath, richSummary } from './session_text.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {{ session: SessionSummary, text: string, backend?: any }} DialogState */
/** @typedef {'upgrade' | 'retryUpgrade' | 'summarise' | 'regenerate' | 'rename' | 'copy' | 'email' | 'showInFolder' | 'delete'} RowAction what a row's menu offers */

/**
 * @typedef {object} MenuSeams
 * @property {import('./events.js').Bridge['invoke']} invoke
 * @property {() => string} storagePath
 * @property {() => void} onSessionsChanged a session went
 * @property {(oldId: string, id: string, title: string) => void} onRenamed a session has a new title (and id)
 * @property {(callback: () => void) => void} nextFrame
 * @property {(context: string, error: unknown) => void} fail
 * @property {import('./session_library.svelte.js').SessionLibrary} library
 * @property {import('./job_records.svelte.js').JobRecords} jobs
 * @property {import('./summary_mail.svelte.js').SummaryMail} mail
 * @property {import('./clipboard.svelte.js').Clipboard} clipboard
 */

export class RowMenus {
  /** @type {DialogState | null} */
  titleDialog = $state(null);
  /** @type {DialogState | null} */
  upgradeDialog = $state(null);
  /** @type {DialogState | null} */
  summaryDialog = $state(null);
  /** @type {SessionSummary | null} */
  deleteDialog = $state(null);

  #seams;
  #open;

  /** @param {MenuSeams} seams */
  constructor(seams) {
    this.#seams = seams;
    this.#open = seams.library.rows.mark('menuOpen');
  }

  /** The session whose menu is open. @type {string | null} */
  get menuFor() {
    return this.#open.id;
  }

  set menuFor(id) {
    this.#open.id = id;
  }

  // ---- the menu ----

  // Opened on the next frame, once the row of a just saved session is there.
  /** @param {string} id */
  openMenuForRow(id) {
    this.#seams.nextFrame(() => (this.menuFor = id));
  }

  /** @param {string} id */
  toggleMenu(id) {
    this.menuFor = this.menuFor === id ? null : id;
  }

  closeMenu() {
    this.menuFor = null;
  }

  // ---- title ----

  /** @param {SessionSummary} s */
  openTitle(s) {
    this.titleDialog = { session: s, text: s.title ?? '' };
  }

  async saveTitle() {
    const dialog = this.titleDialog;
    this.titleDialog = null;
    if (!dialog) return;
    const newTitle = dialog.text.trim();
    if (newTitle === '' || newTitle === (dialog.session.title ?? '')) return;
    let renamed;
    try {
      renamed = await this.#seams.invoke('rename_session', { id: dialog.session.id, newTitle });
    } catch (error) {
      this.#seams.fail('[sessions] rename failed:', error);
      return;
    }
    this.#seams.library.forget(dialog.session.id);
    if (renamed?.id) this.#seams.jobs.followRename(dialog.session.id, renamed.id);
    this.#seams.onRenamed(dialog.session.id, renamed?.id || dialog.session.id, newTitle);
  }

  // ---- delete ----

  /** @param {SessionSummary} s */
  askDelete(s) {
    this.deleteDialog = s;
  }

  async confirmDelete() {
    const s = this.deleteDialog;
    this.deleteDialog = null;
    if (!s) return;
    try {
      await this.#seams.invoke('delete_session', { id: s.id });
    } catch (error) {
      this.#seams.fail('[sessions] delete failed:', error);
      return;
    }
    this.#seams.library.forget(s.id);
    this.#seams.onSessionsChanged();
  }

  // ---- jobs ----

  /** @param {SessionSummary} s */
  openUpgrade(s) {
    if (s.audio_file) this.upgradeDialog = { session: s, text: '' };
  }

  async submitUpgrade() {
    const dialog = this.upgradeDialog;
    this.upgradeDialog = null;
    if (dialog) await this.#seams.jobs.startUpgrade(dialog.session, dialog.text);
  }

  /** @param {SessionSummary} s */
  retryUpgrade(s) {
    return this.#seams.jobs.retryUpgrade(s);
  }

  /** @param {SessionSummary} s @param {string} [text] */
  openSummary(s, text = this.#seams.jobs.summaries.get(s.id)?.extra_context ?? '') {
    const dialog = { session: s, text, backend: null };
    this.summaryDialog = dialog;
    // The dialog says which vendor and model will summarise, or why none can.
    return this.#seams
      .invoke('get_summary_backend')
      .then((backend) => {
        // By id: the dialog's state holds a proxy of the session, never the object itself.
        if (this.summaryDialog?.session.id === s.id) this.summaryDialog = { ...this.summaryDialog, backend };
      })
      .catch((error) => console.warn('[summary] backend:', errorText(error)));
  }

  async submitSummary() {
    const dialog = this.summaryDialog;
    this.summaryDialog = null;
    if (dialog) await this.#seams.jobs.startSummary(dialog.session, dialog.text);
  }

  /** @param {SessionSummary} s */
  async regenerate(s) {
    await this.#seams.jobs.dropSummary(s);
    this.#seams.library.showTranscript(s.id);
    this.openSummary(s);
  }

  /** @param {SessionSummary} s */
  emailSummary(s) {
    return this.#seams.mail.request(s, this.#seams.jobs.summaries.get(s.id));
  }

  // ---- copy, folder ----

  // The summary when it shows, else the text the row shows: the upgrade's, the upgraded or the
  // live transcript.
  /** @param {SessionSummary} s */
  async copyRow(s) {
    const { library, jobs, clipboard } = this.#seams;
    const id = s.id;
    const detail = await library.current(s);
    const summary = jobs.summaries.get(id);
    const upgrade = jobs.upgrades.get(id);
    if (library.inSummary(id) && summary?.status === 'complete') {
      await clipboard.copyRich(id, richSummary(s.title ?? '', /** @type {any} */ (summary), translate));
      return;
    }
    let text;
    const premium = detail?.premium_text || s.premium_text;
    if (upgrade?.status === 'complete' && upgrade.transcript) text = String(upgrade.transcript);
    else if (library.textModeOf(id) === 'premium' && premium) text = premium;
    else text = detail?.text || s.text || '';
    await clipboard.copyText(id, text);
  }

  /** @param {SessionSummary} s */
  async showInFolder(s) {
    const path = audioPath(this.#seams.storagePath(), s.audio_file);
    if (!path) return;
    try {
      await this.#seams.invoke('show_in_folder', { path });
    } catch (error) {
      this.#seams.fail('[sessions] show in folder failed:', error);
    }
  }
}
