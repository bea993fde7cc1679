// State of the sessions view while it is mounted, one class for each concern: the library (the
// detail cache and how each row shows), its search, the jobs' records, the row menus with their
// dialogs, the summary e-mail and the clipboard; here they are made, wired to each other and
// started, with the checklists on offer to the live card. Everything here is lost with the view
// (the recording and its chosen checklist are the recording's, not the view's).
import { errorText, reportFailure } from './errors.js';
import { SessionLibrary } from './session_library.svelte.js';
import { SessionSearch } from './session_search.svelte.js';
import { JobRecords } from './job_records.svelte.js';
import { SummaryMail } from './summary_mail.svelte.js';
import { Clipboard } from './clipboard.svelte.js';
import { RowMenus } from './row_menus.svelte.js';
import { RowStates } from './session_rows.svelte.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {import('./live_checklist.svelte.js').Checklist} Checklist */

/**
 * @typedef {object} ViewSeams
 * @property {import('./events.js').Bridge} bridge
 * @property {import('./session_list.svelte.js').SessionList} list the library as the root view holds it
 * @property {() => string} storagePath
 * @property {() => void} onSessionsChanged a session came or went
 * @property {() => void} [onDictationCopied] the user copied the last dictation
 * @property {any} [timers]
 * @property {import('./toast_state.svelte.js').Toasts} toasts
 * @property {any} [clipboard]
 * @property {(callback: () => void) => void} [nextFrame]
 * @property {(follower: import('./app_state.svelte.js').SessionsFollower) => () => void} [followSessions]
 *   the root's library, followed while the view is mounted: each change of its newest rows, each
 *   session saved
 */

export class SessionsState {
  /** @type {Checklist[]} */
  checklists = $state([]);

  library;
  list;
  search;
  jobs;
  mail;
  clipboard;
  menus;

  #invoke;
  #onDictationCopied;
  #followSessions;

  /** @param {ViewSeams} seams */
  constructor(seams) {
    const { bridge } = seams;
    const invoke = bridge.invoke;
    const timers = seams.timers ?? globalThis;
    const toasts = seams.toasts;
    const toast = (
      /** @type {string} */ message,
      /** @type {'info' | 'success' | 'error'} */ type,
      /** @type {number} */ ms,
    ) => toasts.show(message, type, ms);
    const fail = (/** @type {string} */ context, /** @type {unknown} */ error) => reportFailure(context, error, toasts);
    this.#invoke = invoke;
    const rows = new RowStates();
    this.library = new SessionLibrary({ invoke, timers, rows });
    this.list = seams.list;
    this.search = new SessionSearch({ timers });
    this.mail = new SummaryMail({ invoke, sessions: () => this.list.held, toast });
    this.jobs = new JobRecords({
      bridge,
      list: (cmd, args) => this.#list(cmd, args),
      followHeld: (follower) => {
        const held = () => follower(this.list.held.map((s) => s.id));
        held();
        return this.list.followRows(held);
      },
      toast,
      fail,
      onUpgraded: (id) => {
        this.library.reload(id);
        this.list.rowChanged(id);
      },
      onSummarised: (record) => this.mail.completed(record),
      rows,
    });
    this.clipboard = new Clipboard({ clipboard: () => seams.clipboard ?? globalThis.navigator?.clipboard, timers });
    this.menus = new RowMenus({
      invoke,
      storagePath: seams.storagePath,
      onSessionsChanged: seams.onSessionsChanged,
      onRenamed: (oldId, id, title) => this.list.renamed(oldId, id, title),
      nextFrame: seams.nextFrame ?? ((f) => globalThis.requestAnimationFrame(f)),
      fail,
      library: this.library,
      jobs: this.jobs,
      mail: this.mail,
      clipboard: this.clipboard,
    });
    this.#onDictationCopied = seams.onDictationCopied ?? (() => {});
    this.#followSessions = seams.followSessions ?? (() => () => {});
  }

  // Resolves with the function that ends every subscription made.
  async mount() {
    // The newest details are fetched ahead for the list as it is now and for each list loaded
    // while the view is there; a saved session is marked, a recording's menu opened.
    const stopFollowing = this.#followSessions({
      loaded: (newest) => this.library.prefetch(newest),
      saved: (id, recorded) => {
        this.showSaved(id);
        if (recorded) this.openMenuForRow(id);
      },
    });
    this.library.prefetch(this.list.newest);
    const loadChecklists = async () => {
      this.checklists = await this.#list('get_checklists');
    };
    const [stopJobs] = await Promise.all([this.jobs.follow(), loadChecklists()]);
    return () => {
      stopFollowing();
      this.search.stop();
      // The next view shows the whole library.
      this.list.setFilter({});
      stopJobs();
    };
  }

  async #list(/** @type {string} */ cmd, /** @type {object | undefined} */ args = undefined) {
    try {
      const list = await (args ? this.#invoke(cmd, args) : this.#invoke(cmd));
      return Array.isArray(list) ? list : [];
    } catch (error) {
      console.warn(`[sessions] ${cmd} failed:`, errorText(error));
      return [];
    }
  }

  // ---- what the root view asks for ----

  /** @param {string} id */
  showSaved(id) {
    this.library.showSaved(id);
  }

  /** @param {string} id */
  openMenuForRow(id) {
    this.menus.openMenuForRow(id);
  }

  // ---- across the concerns ----

  // A fresh recording opens its menu on the first expand, to offer the upgrade and the summary.
  /** @param {SessionSummary} s */
  toggleExpand(s) {
    const id = s.id;
    if (!this.library.toggle(s)) {
      if (this.menus.menuFor === id) this.menus.closeMenu();
      return;
    }
    const upgraded = s.premium_text || this.library.details.get(id)?.premium_text;
    if (s.audio_file && s.source !== 'upload' && !upgraded && !this.jobs.hasAny(id)) this.menus.menuFor = id;
  }

  /** @param {SessionSummary} s */
  toggleSummaryView(s) {
    if (!this.library.isExpanded(s.id)) this.toggleExpand(s);
    this.library.toggleSummaryMode(s.id);
  }

  /** @param {string} text */
  async copyDictation(text) {
    if (!(await this.clipboard.copyText('ptt', text))) return;
    this.#onDictationCopied();
  }
}
