// What the sessions view derives from the library's records: the day labels, the row's time
// and duration texts, previews, paging and the summary's e-mail and clipboard forms.
import { escapeHtml } from './markdown.js';

/**
 * @typedef {{ id: string, title?: string, started_at?: string, duration_seconds?: number, audio_file?: string,
 *   source?: string, text?: string, premium_text?: string, live?: boolean }} SessionSummary
 * @typedef {{ relative_time?: string, text?: string }} Piece
 * @typedef {{ overview?: string, decisions?: string[], action_items?: string[] }} SummaryContent
 */

export const PREVIEW_LIMIT = 380;
export const PIECES_PER_PAGE = 1_000_000;
export const SENTENCES_PER_PAGE = 1_000_000;

/**
 * The day label of a start time: '' without one, 'today' or 'yesterday' (the caller translates
 * those), else the date part unchanged.
 * @param {string | undefined} startedAt
 * @param {Date} now
 */
export function dayOf(startedAt, now) {
  return labelOf(startedAt, nearDays(now));
}

// Today's and yesterday's dates; the day before is the calendar day, not 24 hours back: a day
// the clocks change on is 23 or 25 hours long.
/** @param {Date} now */
function nearDays(now) {
  return { today: localDay(now), yesterday: localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1)) };
}

/** @param {string | undefined} startedAt @param {{ today: string, yesterday: string }} near */
function labelOf(startedAt, { today, yesterday }) {
  if (!startedAt) return '';
  const day = startedAt.slice(0, 10);
  if (day === today) return 'today';
  if (day === yesterday) return 'yesterday';
  return day;
}

/** @param {Date} date */
function localDay(date) {
  const pad = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** Hours and minutes of a start time ("14:05"). @param {string | undefined} startedAt */
export function startTime(startedAt) {
  if (!startedAt) return '';
  const t = startedAt.indexOf('T');
  return t < 0 ? startedAt : startedAt.slice(t + 1, t + 6);
}

/** "45s", "12 min", or '' for none. @param {number | undefined} seconds */
export function durationText(seconds) {
  const s = Number(seconds) || 0;
  if (s <= 0) return '';
  if (s < 60) return `${Math.floor(s)}s`;
  return `${Math.floor(s / 60)} min`;
}

/** The audio file's path in the storage folder, or '' when either is empty. */
export function audioPath(/** @type {string} */ storagePath, /** @type {string | undefined} */ file) {
  if (!storagePath || !file) return '';
  return `${storagePath.replace(/\/+$/, '')}/${file}`;
}

const SENTENCE_END = /[.!?…](?=\s|$)/g;

/**
 * A preview of at most about PREVIEW_LIMIT characters, cut at a sentence end when one lies far
 * enough in, else at a blank.
 * @param {string} text
 */
export function shorten(text, limit = PREVIEW_LIMIT) {
  const flat = String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim();
  if (flat.length <= limit) return flat;
  const head = flat.slice(0, limit);
  let end = -1;
  for (const m of head.matchAll(SENTENCE_END)) end = m.index + 1;
  if (end > 0 && end > limit * 0.4) {
    const cut = head.slice(0, end).trim();
    return cut.endsWith('…') ? cut : `${cut} …`;
  }
  const blank = head.lastIndexOf(' ');
  return `${(blank > 0 ? head.slice(0, blank) : head).trim()}…`;
}

/**
 * Sentences of a text: cut after every run of ".", "!", "?" or "…" followed by whitespace.
 * @param {string} text
 */
export function sentences(text) {
  return String(text ?? '')
    .split(/(?<=[.!?…]+)(?=\s)/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** @param {{ status?: string } | undefined} record a job's record: whether the job waits or runs */
export function jobBusy(record) {
  return record?.status === 'queued' || record?.status === 'processing';
}

/** @param {number} count @param {number} size */
export function pageCount(count, size) {
  return Math.max(1, Math.ceil(count / size));
}

/**
 * The page of pieces: its text and its time heading.
 * @param {Piece[]} pieces
 * @param {number} page
 * @param {{ size?: number, headAlone?: boolean }} [how] headAlone: a lone piece has a heading too
 */
export function piecePage(pieces, page, { size = PIECES_PER_PAGE, headAlone = true } = {}) {
  const last = pageCount(pieces.length, size) - 1;
  const p = Math.min(Math.max(0, page), last);
  const shown = pieces.slice(p * size, (p + 1) * size);
  const text = shown
    .map((c) => (c.text ?? '').trim())
    .filter((t) => t !== '')
    .join(' ');
  let heading = '';
  if (shown.length > 0 && (headAlone || pieces.length > 1)) {
    const first = shown[0].relative_time ?? '';
    const final = shown[shown.length - 1].relative_time ?? '';
    heading = first === final ? first : `${first} – ${final}`;
  }
  return { page: p, pages: last + 1, text, heading };
}

/**
 * The page numbers to offer for `pages` pages around `current` (from 0); null stands for an
 * ellipsis.
 * @param {number} pages
 * @param {number} current
 * @returns {(number | null)[]}
 */
export function pageNumbers(pages, current) {
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => i);
  let from = Math.max(1, current - 2);
  let to = Math.min(pages - 2, current + 2);
  if (current <= 2) to = Math.min(4, pages - 2);
  if (current >= pages - 3) from = Math.max(1, pages - 5);
  /** @type {(number | null)[]} */
  const out = [0];
  if (from > 1) out.push(null);
  for (let i = from; i <= to; i++) out.push(i);
  if (to < pages - 2) out.push(null);
  out.push(pages - 1);
  return out;
}

/**
 * The Markdown an e-mailed summary carries; '' when the summary has nothing in it.
 * @param {SummaryContent} summary
 * @param {(key: string) => string} t
 */
export function summaryMarkdown(summary, t) {
  /** @type {string[]} */
  const parts = [];
  if (summary.overview) parts.push(`## ${t('summaries.sectionOverview')}\n\n${summary.overview}`);
  const decisions = summary.decisions ?? [];
  if (decisions.length > 0) parts.push(`## ${t('summaries.sectionDecisions')}`, ...decisions.map((d) => `- ${d}`));
  const actions = summary.action_items ?? [];
  if (actions.length > 0) parts.push(`\n## ${t('summaries.sectionActions')}`, ...actions.map((a) => `- ${a}`));
  return parts.join('\n').trim();
}

/**
 * The summary for the clipboard: an HTML form and a plain form.
 * @param {string} title
 * @param {SummaryContent} summary
 * @param {(key: string) => string} t
 */
export function richSummary(title, summary, t) {
  const name = (title ?? '').trim();
  const overview = (summary.overview ?? '').trim();
  const decisions = summary.decisions ?? [];
  const actions = summary.action_items ?? [];
  const html = [];
  if (name) html.push(`<h1>${escapeHtml(name)}</h1>`);
  for (const para of overview
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== ''))
    html.push(`<p>${escapeHtml(para)}</p>`);
  const list = (/** @type {string} */ label, /** @type {string[]} */ items) => {
    if (items.length === 0) return;
    html.push(`<h2>${escapeHtml(label)}</h2>`, `<ul>${items.map((i) => `<li>${escapeHtml(i)}</li>`).join('')}</ul>`);
  };
  list(t('summaries.sectionDecisions'), decisions);
  list(t('summaries.sectionActions'), actions);
  const plain = [
    name,
    '',
    overview,
    '',
    t('summaries.sectionDecisions'),
    ...decisions.map((d) => `• ${d}`),
    '',
    t('summaries.sectionActions'),
    ...actions.map((a) => `• ${a}`),
  ]
    .join('\n')
    .trim();
  return { html: html.join(''), plain };
}

// The line a transcript holds for a piece whose text is still coming, as the core writes it in
// the recording's language.
const OWED_PIECE_LINES = [
  '[dit segment wordt nog getranscribeerd]',
  '[this segment is still being transcribed]',
  '[dieses Segment wird noch transkribiert]',
  '[ce segment est encore en cours de transcription]',
  '[este segmento todavía se está transcribiendo]',
];

/**
 * The text with every still-being-transcribed line in the page's language.
 * @param {string} text
 * @param {(key: string) => string} translate
 */
export function localiseOwedPieces(text, translate) {
  if (!text.includes('[')) return text;
  let shown = text;
  for (const line of OWED_PIECE_LINES)
    if (shown.includes(line)) shown = shown.replaceAll(line, `[${translate('sessions.pieceOwed')}]`);
  return shown;
}
