// State of the sessions view while it is mounted: the detail cache, the summary and upgrade
// records by session, rows (expanded, modes, menu, playing), search and date filter, the
// checklists on offer, the dialogs, copying and the summary e-mail. Everything here is lost with
// the view (the checklist chosen for a recording is the recording's, not the view's).
import { untrack } from 'svelte';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { translate } from './i18n/i18n.svelte.js';
import { errorText, reportFailure, requestToast } from './errors.js';
import { audioPath, richSummary, summaryMarkdown } from './session_text.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {import('./events.js').JobRecord} JobRecord */
/** @typedef {{ text: string, chunks: { relative_time?: string, text?: string }[], checklist?: any, premium_text?: string, loading?: boolean, failed?: boolean }} Detail */
/** @typedef {{ id: string, name: string, items: { id?: string, text: string }[] }} Checklist */
/** @typedef {{ session: SessionSummary, text: string }} DialogState */

export const SEARCH_DELAY_MS = 180;
export const COPIED_MS = 1_500;
export const SAVED_MS = 3_000;
const SUMMARY_FAILED_MS = 8_000;
const EMAIL_SENT_MS = 4_000;
const EMAIL_FAILED_MS = 8_000;
const EMAIL_SENDING_MS = 2_500;
const EMAIL_NO_SUMMARY_MS = 4_000;
const EMAIL_NO_RECIPIENT_MS = 6_000;
const PREFETCHED = 5;

/** @type {Detail} */
const LOADING = Object.freeze({ loading: true, text: '', chunks: [], checklist: null });
/** @returns {Detail} */
const loadFailed = () => ({ loading: false, failed: true, text: 'Error loading session', chunks: [] });

/**
 * @typedef {object} ViewSeams
 * @property {import('./events.js').Bridge} bridge
 * @property {() => SessionSummary[]} sessions the library as the root view has it
 * @property {() => string} storagePath
 * @property {() => void} onSessionsChanged
 * @property {any} [timers]
 * @property {EventTarget} [win] where window events go
 * @property {any} [clipboard]
 * @property {(callback: () => void) => void} [nextFrame]
 */

export class SessionsState {
  /** @type {SvelteMap<string, Detail>} */
  details = new SvelteMap();
  /** @type {SvelteMap<string, JobRecord>} */
  summaries = new SvelteMap();
  /** @type {SvelteMap<string, JobRecord>} */
  upgrades = new SvelteMap();
  expanded = new SvelteSet();
  /** @type {string | null} */
  lastExpanded = $state(null);
  /** @type {string | null} */
  playing = $state(null);
  /** @type {string | null} */
  menuFor = $state(null);
  /** @type {SvelteMap<string, 'transcript' | 'summary'>} */
  viewMode = new SvelteMap();
  /** @type {SvelteMap<string, 'premium' | 'live'>} */
  textMode = new SvelteMap();
  ticked = new SvelteSet();
  /** @type {string | null} */
  copied = $state(null);
  /** @type {string | null} */
  justSaved = $state(null);
  emailing = new SvelteSet();

  /** @type {DialogState | null} */
  titleDialog = $state(null);
  /** @type {DialogState | null} */
  upgradeDialog = $state(null);
  /** @type {DialogState | null} */
  summaryDialog = $state(null);
  /** @type {SessionSummary | null} */
  deleteDialog = $state(null);

  /** @type {Checklist[]} */
  checklists = $state([]);

  search = $state('');
  dateFrom = $state('');
  dateTo = $state('');
  datePanel = $state(false);
  /** @type {Set<string> | null} */
  matches = $state(null);

  #seams;
  #invoke;
  #timers;
  #autoMailed = new Set();
  /** @type {any} */
  #searchTimer = null;
  #searchSeq = 0;

  /** @param {ViewSeams} seams */
  constructor(seams) {
    this.#seams = seams;
    this.#invoke = seams.bridge.invoke;
    this.#timers = seams.timers ?? globalThis;
  }

  get #win() {
    return this.#seams.win ?? globalThis.window;
  }

  #toast(/** @type {string} */ message, /** @type {'info' | 'success' | 'error'} */ type, /** @type {number} */ ms) {
    requestToast(message, type, ms, this.#win);
  }

  #fail(/** @type {string} */ context, /** @type {unknown} */ error) {
    reportFailure(context, error, { toast: (m, t, d) => this.#toast(m, t, d) });
  }

  // ---- mount ----

  // Resolves with the function that ends every subscription made.
  async mount() {
    const { listen } = this.#seams.bridge;
    /** @type {(() => void)[]} */
    const stops = [];
    let gone = false;
    const keep = (/** @type {() => void} */ stop) => (gone ? safely(stop) : stops.push(stop));
    const jobs = async () => {
      this.#store(this.upgrades, await this.#list('list_upgrades'));
      keep(await listen('upgrade-updated', (e) => this.onUpgrade(e.payload)).catch(logged('upgrade-updated')));
      this.#store(this.summaries, await this.#list('list_summaries'));
      keep(await listen('summary-updated', (e) => this.onSummary(e.payload)).catch(logged('summary-updated')));
    };
    const checklists = async () => {
      this.checklists = await this.#list('get_checklists');
    };
    await Promise.all([jobs(), checklists()]);
    return () => {
      gone = true;
      this.#timers.clearTimeout(this.#searchTimer);
      stops.splice(0).forEach(safely);
    };
  }

  async #list(/** @type {string} */ cmd) {
    try {
      const list = await this.#invoke(cmd);
      return Array.isArray(list) ? list : [];
    } catch (error) {
      console.warn(`[sessions] ${cmd} failed:`, errorText(error));
      return [];
    }
  }

  /** @param {SvelteMap<string, JobRecord>} map @param {JobRecord[]} records */
  #store(map, records) {
    for (const r of records) if (r?.session_id) map.set(r.session_id, r);
  }

  // ---- events ----

  /** @param {JobRecord} record */
  async onUpgrade(record) {
    if (!record?.session_id) return;
    const id = record.session_id;
    this.upgrades.set(id, record);
    if (record.status !== 'complete') return;
    try {
      this.details.set(id, await this.#invoke('get_session_detail', { id }));
    } catch (error) {
      this.details.delete(id);
      console.warn('[upgrade] refetch detail failed:', errorText(error));
    }
  }

  /** @param {JobRecord} record */
  onSummary(record) {
    if (!record?.session_id) return;
    const before = this.summaries.get(record.session_id)?.status;
    this.summaries.set(record.session_id, record);
    if (record.status === 'complete' && before !== 'complete') this.#autoEmail(record);
    if (record.status === 'failed' && before !== 'failed') {
      const error = record.error_message || record.error_code || translate('toast.error', { error: 'unknown' });
      this.#toast(translate('toast.summaryFailed', { error }), 'error', SUMMARY_FAILED_MS);
    }
  }

  // ---- operations of the root view ----

  /** @param {string} id */
  showSaved(id) {
    this.justSaved = id;
    this.#timers.setTimeout(() => {
      if (this.justSaved === id) this.justSaved = null;
    }, SAVED_MS);
  }

  /** @param {string} id */
  openMenuForRow(id) {
    const frame = this.#seams.nextFrame ?? ((/** @type {() => void} */ f) => globalThis.requestAnimationFrame(f));
    frame(() => (this.menuFor = id));
  }

  // ---- library ----

  /** @param {string} text */
  setSearch(text) {
    this.search = text;
    this.#timers.clearTimeout(this.#searchTimer);
    const query = text.trim();
    const seq = ++this.#searchSeq;
    if (query === '') {
      this.matches = null;
      return;
    }
    this.#searchTimer = this.#timers.setTimeout(async () => {
      let ids = [];
      try {
        ids = (await this.#invoke('search_sessions', { query })) ?? [];
      } catch (error) {
        console.warn('[sessions] search failed:', errorText(error));
      }
      // A reply for an older text would replace the newer one's result.
      if (seq === this.#searchSeq) this.matches = new Set(ids);
    }, SEARCH_DELAY_MS);
  }

  clearDates() {
    this.dateFrom = '';
    this.dateTo = '';
  }

  /**
   * Fetches ahead the five newest sessions the cache does not hold. Only a new list is a reason
   * to ask: what the cache does meanwhile (a failure dropping its entry, a delete) is not, or a
   * detail that cannot load would be asked for again without end.
   * @param {SessionSummary[]} sessions
   */
  prefetch(sessions) {
    const newest = sessions.slice(0, PREFETCHED).map((s) => s.id);
    untrack(() => {
      for (const id of newest) {
        if (this.details.has(id)) continue;
        this.details.set(id, LOADING);
        this.#invoke('get_session_detail', { id }).then(
          (/** @type {Detail} */ d) => this.details.get(id) === LOADING && this.details.set(id, d),
          // The next expand fetches it again.
          () => this.details.get(id) === LOADING && this.details.delete(id),
        );
      }
    });
  }

  /** @param {string} id */
  #fetchDetail(id) {
    this.details.set(id, LOADING);
    this.#invoke('get_session_detail', { id }).then(
      (/** @type {Detail} */ d) => this.details.get(id) === LOADING && this.details.set(id, d),
      (/** @type {unknown} */ error) => {
        console.warn('[sessions] detail failed:', errorText(error));
        if (this.details.get(id) === LOADING) this.details.set(id, loadFailed());
      },
    );
  }

  /** @param {SessionSummary} s */
  toggleExpand(s) {
    const id = s.id;
    if (this.expanded.has(id)) {
      this.expanded.delete(id);
      if (this.lastExpanded === id) this.lastExpanded = null;
      if (this.menuFor === id) this.menuFor = null;
      return;
    }
    this.expanded.add(id);
    this.lastExpanded = id;
    const cached = this.details.get(id);
    // A failed load is asked for again on this new expand, never by itself.
    if (!cached || cached.failed || (!cached.loading && !cached.premium_text && s.premium_text)) this.#fetchDetail(id);
    const upgraded = s.premium_text || this.details.get(id)?.premium_text;
    if (s.audio_file && s.source !== 'upload' && !upgraded && !this.upgrades.has(id) && !this.summaries.has(id))
      this.menuFor = id;
  }

  /** @param {SessionSummary} s @param {boolean} playing */
  playChanged(s, playing) {
    if (playing) {
      this.playing = s.id;
      if (!this.expanded.has(s.id)) {
        this.expanded.add(s.id);
        this.lastExpanded = s.id;
      }
    } else if (this.playing === s.id) {
      this.playing = null;
    }
  }

  /** @param {string} id */
  toggleMenu(id) {
    this.menuFor = this.menuFor === id ? null : id;
  }

  closeMenu() {
    this.menuFor = null;
  }

  /** @param {string} id */
  textModeOf(id) {
    return this.textMode.get(id) ?? 'premium';
  }

  /** @param {string} id */
  toggleTextMode(id) {
    this.textMode.set(id, this.textModeOf(id) === 'premium' ? 'live' : 'premium');
  }

  /** @param {SessionSummary} s */
  toggleSummaryView(s) {
    if (!this.expanded.has(s.id)) this.toggleExpand(s);
    this.viewMode.set(s.id, this.viewMode.get(s.id) === 'summary' ? 'transcript' : 'summary');
  }

  /** @param {string} key */
  toggleTick(key) {
    if (this.ticked.has(key)) this.ticked.delete(key);
    else this.ticked.add(key);
  }

  // ---- row actions ----

  /** @param {SessionSummary} s */
  async retryUpgrade(s) {
    const record = this.upgrades.get(s.id);
    if (!record) return;
    try {
      await this.#invoke('retry_upgrade', { id: record.id });
    } catch (error) {
      this.#fail('[upgrade] retry failed:', error);
    }
  }

  /** @param {SessionSummary} s */
  async showInFolder(s) {
    const path = audioPath(this.#seams.storagePath(), s.audio_file);
    if (!path) return;
    try {
      await this.#invoke('show_in_folder', { path });
    } catch (error) {
      this.#fail('[sessions] show in folder failed:', error);
    }
  }

  /** @param {SessionSummary} s */
  askDelete(s) {
    this.deleteDialog = s;
  }

  async confirmDelete() {
    const s = this.deleteDialog;
    this.deleteDialog = null;
    if (!s) return;
    try {
      await this.#invoke('delete_session', { id: s.id });
    } catch (error) {
      this.#fail('[sessions] delete failed:', error);
      return;
    }
    this.details.delete(s.id);
    this.#seams.onSessionsChanged();
  }

  // ---- dialogs ----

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
      renamed = await this.#invoke('rename_session', { id: dialog.session.id, newTitle });
    } catch (error) {
      this.#fail('[sessions] rename failed:', error);
      return;
    }
    this.details.delete(dialog.session.id);
    if (renamed?.id) this.#followRename(dialog.session.id, renamed.id);
    this.#seams.onSessionsChanged();
  }

  // The core moved the session's jobs to its new id; the rows find them there.
  #followRename(/** @type {string} */ oldId, /** @type {string} */ newId) {
    if (oldId === newId) return;
    for (const map of [this.summaries, this.upgrades]) {
      const record = map.get(oldId);
      if (!record) continue;
      map.delete(oldId);
      map.set(newId, { ...record, session_id: newId });
    }
  }

  /** @param {SessionSummary} s */
  openUpgrade(s) {
    if (s.audio_file) this.upgradeDialog = { session: s, text: '' };
  }

  async submitUpgrade() {
    const dialog = this.upgradeDialog;
    this.upgradeDialog = null;
    if (!dialog) return;
    const s = dialog.session;
    let job;
    try {
      job = await this.#invoke('start_session_upgrade', {
        sessionId: s.id,
        audioFile: s.audio_file,
        durationSeconds: s.duration_seconds ?? 0,
        extraContext: dialog.text.trim() || null,
      });
    } catch (error) {
      this.#fail('[upgrade] start failed:', error);
      return;
    }
    markQueued(this.upgrades, s.id, job);
  }

  /** @param {SessionSummary} s @param {string} [text] */
  openSummary(s, text = this.summaries.get(s.id)?.extra_context ?? '') {
    this.summaryDialog = { session: s, text };
  }

  async submitSummary() {
    const dialog = this.summaryDialog;
    this.summaryDialog = null;
    if (!dialog) return;
    const s = dialog.session;
    let job;
    try {
      job = await this.#invoke('start_session_summary', {
        sessionId: s.id,
        sessionTitle: s.title || null,
        durationSeconds: s.duration_seconds ?? 0,
        vendor: null,
        model: null,
        extraContext: dialog.text.trim() || null,
      });
    } catch (error) {
      this.#fail('[summary] start failed:', error);
      return;
    }
    markQueued(this.summaries, s.id, job);
  }

  /** @param {SessionSummary} s */
  async regenerate(s) {
    const record = this.summaries.get(s.id);
    if (record?.id && record.id !== 'pending') {
      try {
        await this.#invoke('delete_summary', { id: record.id });
        this.summaries.delete(s.id);
      } catch (error) {
        console.warn('[summary] delete failed:', errorText(error));
      }
    }
    if (this.viewMode.get(s.id) === 'summary') this.viewMode.set(s.id, 'transcript');
    this.openSummary(s);
  }

  // ---- copying ----

  /** @param {SessionSummary} s */
  async copyRow(s) {
    const id = s.id;
    let detail = this.details.get(id);
    if (!detail || detail.loading || (!detail.premium_text && s.premium_text)) {
      try {
        detail = await this.#invoke('get_session_detail', { id });
        this.details.set(id, detail);
      } catch {
        // what the cache holds will do
      }
    }
    const summary = this.summaries.get(id);
    const upgrade = this.upgrades.get(id);
    let written;
    if (this.viewMode.get(id) === 'summary' && summary?.status === 'complete') {
      written = this.#writeRich(richSummary(s.title ?? '', /** @type {any} */ (summary), translate));
    } else {
      let text;
      const premium = detail?.premium_text || s.premium_text;
      if (upgrade?.status === 'complete' && upgrade.transcript) text = String(upgrade.transcript);
      else if (this.textModeOf(id) === 'premium' && premium) text = premium;
      else text = detail?.text || s.text || '';
      written = this.#writeText(text);
    }
    if (await written) this.#markCopied(id);
  }

  /** @param {string} text */
  async copyDictation(text) {
    if (!(await this.#writeText(text))) return;
    this.#markCopied('ptt');
    this.#win?.dispatchEvent(new CustomEvent('parlix-copy'));
  }

  /** @param {string} id */
  #markCopied(id) {
    this.copied = id;
    this.#timers.setTimeout(() => {
      if (this.copied === id) this.copied = null;
    }, COPIED_MS);
  }

  get #clipboard() {
    return this.#seams.clipboard ?? globalThis.navigator?.clipboard;
  }

  /** @param {string} text */
  async #writeText(text) {
    try {
      await this.#clipboard.writeText(text);
      return true;
    } catch (error) {
      console.warn('[copy] failed:', errorText(error));
      return false;
    }
  }

  /** @param {{ html: string, plain: string }} form */
  async #writeRich({ html, plain }) {
    try {
      const Item = globalThis.ClipboardItem;
      await this.#clipboard.write([
        new Item({ 'text/html': new Blob([html], { type: 'text/html' }), 'text/plain': new Blob([plain], { type: 'text/plain' }) }),
      ]);
      return true;
    } catch {
      return this.#writeText(plain);
    }
  }

  // ---- summary e-mail ----

  async #settings() {
    try {
      return (await this.#invoke('get_settings')) ?? {};
    } catch (error) {
      console.warn('[email] settings failed:', errorText(error));
      return null;
    }
  }

  /** @param {JobRecord} summary */
  async #autoEmail(summary) {
    const settings = await this.#settings();
    if (!settings || settings.email_summary_enabled !== true) return;
    const recipient = String(settings.email_summary_address ?? '').trim();
    const key = `${summary.session_id}::${summary.id}`;
    if (!recipient || this.#autoMailed.has(key)) return;
    this.#autoMailed.add(key);
    await this.#send(summary, recipient);
  }

  /** @param {SessionSummary} s */
  async emailSummary(s) {
    if (this.emailing.has(s.id)) return;
    const summary = this.summaries.get(s.id);
    if (summary?.status !== 'complete') {
      this.#toast(translate('toast.emailNoSummary'), 'error', EMAIL_NO_SUMMARY_MS);
      return;
    }
    const settings = await this.#settings();
    if (!settings) return;
    const recipient = String(settings.email_summary_address ?? '').trim();
    if (!recipient) {
      this.#toast(translate('toast.emailNoRecipient'), 'error', EMAIL_NO_RECIPIENT_MS);
      return;
    }
    this.emailing.add(s.id);
    this.#toast(translate('toast.emailSending', { recipient }), 'info', EMAIL_SENDING_MS);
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
      await this.#invoke('send_summary_email', {
        recipient,
        sessionTitle: session?.title || summary.session_id,
        sessionDate: session?.started_at ?? null,
        summaryMd,
      });
      this.#toast(translate('toast.emailSent', { recipient }), 'success', EMAIL_SENT_MS);
    } catch (error) {
      console.warn('[email] failed:', errorText(error));
      this.#toast(translate('toast.emailFailed', { error: errorText(error) }), 'error', EMAIL_FAILED_MS);
    }
  }
}

/**
 * Marks a just started job as queued. Its events travel apart from the reply that names it and
 * can come first (on a busy machine its end can): a record they brought is newer than the mark.
 * @param {SvelteMap<string, JobRecord>} records @param {string} sessionId @param {unknown} jobId
 */
function markQueued(records, sessionId, jobId) {
  if (records.get(sessionId)?.id === jobId) return;
  records.set(sessionId, { id: 'pending', session_id: sessionId, status: 'queued' });
}

/** @param {string} name */
function logged(name) {
  return (/** @type {unknown} */ error) => {
    console.warn('[sessions] cannot listen to', name, errorText(error));
    return () => {};
  };
}

/** @param {() => void} stop */
function safely(stop) {
  try {
    stop();
  } catch {
    // ending a subscription may fail once the page is going; nothing to do then
  }
}
