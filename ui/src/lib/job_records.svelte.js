// The summary and upgrade jobs' records by session, as the core lists them and as its events
// bring them; starting, retrying and dropping jobs. A rename moves a session's records to its
// new id, as the core moved the jobs.
import { RowStates } from './session_rows.svelte.js';
import { translate } from './i18n/i18n.svelte.js';
import { errorText } from './errors.js';
import { jobErrorText } from './job_errors.js';

/** @typedef {import('./session_text.js').SessionSummary} SessionSummary */
/** @typedef {import('./events.js').JobRecord} JobRecord */

const SUMMARY_FAILED_MS = 8_000;
// Sessions whose jobs are asked for in one call.
const ASK_AT_MOST = 100;

/**
 * @typedef {object} JobSeams
 * @property {import('./events.js').Bridge} bridge
 * @property {(cmd: string, args?: object) => Promise<any[]>} list a list the core answers, empty when it fails
 * @property {(follower: (ids: string[]) => void) => () => void} [followHeld] the ids of the rows the
 *   list holds, now and at each change; the jobs of those sessions are asked for (without it, all)
 * @property {(message: string, type: 'info' | 'success' | 'error', ms: number) => void} toast
 * @property {(context: string, error: unknown) => void} fail
 * @property {(sessionId: string) => void} onUpgraded an upgrade is complete
 * @property {(record: JobRecord) => void} onSummarised a summary has just become complete
 * @property {RowStates} [rows] where each row's records are kept
 */

/** @typedef {{ get: (id: string) => JobRecord | undefined, has: (id: string) => boolean, set: (id: string, r: JobRecord) => void, delete: (id: string) => void }} RecordsById */

export class JobRecords {
  /** @type {RecordsById} */
  summaries;
  /** @type {RecordsById} */
  upgrades;

  #seams;
  #invoke;
  // The sessions whose jobs were asked for, of those held.
  #asked = new Set();
  // For each ask under way, the sessions an event or a job of the page touched meanwhile: what
  // the answer says of them is older.
  /** @type {Set<Set<string>>} */
  #touched = new Set();

  /** @param {JobSeams} seams */
  constructor(seams) {
    this.#seams = seams;
    this.#invoke = seams.bridge.invoke;
    const rows = seams.rows ?? new RowStates();
    this.summaries = rows.records('summary');
    this.upgrades = rows.records('upgrade');
  }

  // Follows the records' events, then reads the records of the rows held (and of each row the
  // list takes later); resolves, once the first are read, with the function that ends that.
  async follow() {
    const { bridge, followHeld } = this.#seams;
    /** @type {(() => void)[]} */
    const stops = [];
    stops.push(
      await bridge.listen('upgrade-updated', (e) => this.onUpgrade(e.payload)).catch(logged('upgrade-updated')),
    );
    stops.push(
      await bridge.listen('summary-updated', (e) => this.onSummary(e.payload)).catch(logged('summary-updated')),
    );
    if (!followHeld) {
      await this.#ask(undefined);
      return () => stops.splice(0).forEach(safely);
    }
    let first = Promise.resolve();
    stops.push(followHeld((ids) => (first = this.#take(ids))));
    await first;
    return () => stops.splice(0).forEach(safely);
  }

  // The jobs of the sessions held and not asked for yet, a hundred at a time.
  /** @param {string[]} ids */
  #take(ids) {
    const fresh = ids.filter((id) => !this.#asked.has(id));
    this.#asked = new Set(ids);
    const asks = [];
    for (let at = 0; at < fresh.length; at += ASK_AT_MOST) asks.push(this.#ask(fresh.slice(at, at + ASK_AT_MOST)));
    return Promise.all(asks).then(() => {});
  }

  /** @param {string[] | undefined} sessionIds undefined: every session's */
  async #ask(sessionIds) {
    const { list } = this.#seams;
    const args = sessionIds ? { sessionIds } : undefined;
    /** @type {Set<string>} */
    const touched = new Set();
    this.#touched.add(touched);
    try {
      const [upgrades, summaries] = await Promise.all([list('list_upgrades', args), list('list_summaries', args)]);
      this.#store(this.upgrades, upgrades, touched);
      this.#store(this.summaries, summaries.map(summaryShown), touched);
    } finally {
      this.#touched.delete(touched);
    }
  }

  /** @param {RecordsById} map @param {JobRecord[]} records @param {Set<string>} touched */
  #store(map, records, touched) {
    for (const r of records) if (r?.session_id && !touched.has(r.session_id)) map.set(r.session_id, r);
  }

  /** @param {string} sessionId */
  #touch(sessionId) {
    for (const touched of this.#touched) touched.add(sessionId);
  }

  /** @param {string} id */
  hasAny(id) {
    return this.upgrades.has(id) || this.summaries.has(id);
  }

  // ---- events ----

  /** @param {JobRecord} record */
  onUpgrade(record) {
    if (!record?.session_id) return;
    this.#touch(record.session_id);
    this.upgrades.set(record.session_id, record);
    if (record.status === 'complete') this.#seams.onUpgraded(record.session_id);
  }

  /** @param {JobRecord} record */
  onSummary(record) {
    if (!record?.session_id) return;
    const before = this.summaries.get(record.session_id)?.status;
    this.#touch(record.session_id);
    this.summaries.set(record.session_id, record);
    if (record.status === 'complete' && before !== 'complete') this.#seams.onSummarised(record);
    if (record.status === 'failed' && before !== 'failed') {
      const error =
        record.error_message || record.error_code
          ? jobErrorText(record, 'summarise.failed')
          : translate('toast.error', { error: 'unknown' });
      this.#seams.toast(translate('toast.summaryFailed', { error }), 'error', SUMMARY_FAILED_MS);
    }
  }

  // ---- jobs ----

  /** @param {SessionSummary} s @param {string} extraContext */
  startUpgrade(s, extraContext) {
    return this.#start(this.upgrades, s.id, '[upgrade] start failed:', 'start_session_upgrade', {
      sessionId: s.id,
      audioFile: s.audio_file,
      durationSeconds: s.duration_seconds ?? 0,
      extraContext: extraContext.trim() || null,
    });
  }

  /** @param {SessionSummary} s */
  async retryUpgrade(s) {
    const record = this.upgrades.get(s.id);
    if (!record) return;
    try {
      await this.#invoke('retry_upgrade', { id: record.id });
    } catch (error) {
      this.#seams.fail('[upgrade] retry failed:', error);
    }
  }

  /** @param {SessionSummary} s @param {string} extraContext */
  startSummary(s, extraContext) {
    return this.#start(this.summaries, s.id, '[summary] start failed:', 'start_session_summary', {
      sessionId: s.id,
      sessionTitle: s.title || null,
      durationSeconds: s.duration_seconds ?? 0,
      vendor: null,
      model: null,
      extraContext: extraContext.trim() || null,
    });
  }

  /**
   * Starts a job and marks it queued. Its events travel apart from the reply that names it and
   * can come first (on a busy machine its end can): a record they brought is newer than the mark.
   * @param {RecordsById} records @param {string} sessionId @param {string} failure
   * @param {string} cmd @param {object} args
   */
  async #start(records, sessionId, failure, cmd, args) {
    let job;
    try {
      job = await this.#invoke(cmd, args);
    } catch (error) {
      this.#seams.fail(failure, error);
      return;
    }
    if (records.get(sessionId)?.id === job) return;
    this.#touch(sessionId);
    records.set(sessionId, { id: 'pending', session_id: sessionId, status: 'queued' });
  }

  // The summary made before goes, so that another can be made; one still being started stays.
  /** @param {SessionSummary} s */
  async dropSummary(s) {
    const record = this.summaries.get(s.id);
    if (!record?.id || record.id === 'pending') return;
    try {
      await this.#invoke('delete_summary', { id: record.id });
      this.#touch(s.id);
      this.summaries.delete(s.id);
    } catch (error) {
      console.warn('[summary] delete failed:', errorText(error));
    }
  }

  /** @param {string} oldId @param {string} newId */
  followRename(oldId, newId) {
    if (oldId === newId) return;
    this.#touch(oldId);
    this.#touch(newId);
    for (const map of [this.summaries, this.upgrades]) {
      const record = map.get(oldId);
      if (!record) continue;
      map.delete(oldId);
      map.set(newId, { ...record, session_id: newId });
    }
  }
}

// What the page reads of a summary: a large library lists one for every summarised session, so
// the rest of each record (its raw text, vendor, usage and times) is not kept.
const SUMMARY_FIELDS = [
  'id',
  'session_id',
  'status',
  'overview',
  'decisions',
  'action_items',
  'error_code',
  'error_message',
  'extra_context',
];

/** @param {JobRecord} record @returns {JobRecord} */
function summaryShown(record) {
  if (!record || typeof record !== 'object') return record;
  /** @type {Record<string, unknown>} */
  const shown = {};
  for (const field of SUMMARY_FIELDS) if (field in record) shown[field] = record[field];
  return /** @type {JobRecord} */ (shown);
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
