// The small Markdown subset the page renders: bold, italics, bulleted lists and paragraphs.
// The text is escaped before anything else, so no markup of its own reaches the page.
/** @type {Record<string, string>} */
const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** @param {unknown} text @returns {string} */
export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// x between two markers: one character, or several whose first and last are not the marker.
const BOLD = /\*\*([^\n]|[^*\n][^\n]*?[^*\n])\*\*/g;
const STAR_ITALIC = /\*([^\n]|[^*\n][^\n]*?[^*\n])\*/g;
const UNDERSCORE_ITALIC = /_([^\n]|[^_\n][^\n]*?[^_\n])_/g;

const TAG = /<(\/?)(strong|em)>/g;

// True when every tag inside opens and closes within it, in order. The text was escaped first,
// so the only tags in it are the ones made here.
/** @param {string} html */
function balanced(html) {
  /** @type {string[]} */
  const open = [];
  for (const [, closing, name] of html.matchAll(TAG)) {
    if (!closing) open.push(name);
    else if (open.pop() !== name) return false;
  }
  return open.length === 0;
}

// Wraps each match in the tag, unless its content would cut through a tag made before: markers
// that overlap ("**a *b** c*") stay as they are, so the output is always well-formed.
/** @param {string} text @param {RegExp} pattern @param {string} tag */
function wrap(text, pattern, tag) {
  return text.replace(pattern, (/** @type {string} */ match, /** @type {string} */ inner) =>
    balanced(inner) ? `<${tag}>${inner}</${tag}>` : match,
  );
}

// One line of already escaped text.
/** @param {string} line */
function formatLine(line) {
  return wrap(wrap(wrap(line, BOLD, 'strong'), STAR_ITALIC, 'em'), UNDERSCORE_ITALIC, 'em');
}

const LIST_LINE = /^\s*[-*]\s/;
const LIST_MARKER = /^\s*[-*]\s+/;

/** @param {string | null | undefined} text @returns {string} */
export function renderBlocks(text) {
  return escapeHtml(text ?? '')
    .split(/\n\s*\n+/)
    .map((block) => block.trim())
    .filter((block) => block !== '')
    .map((block) => {
      const lines = block.split('\n');
      if (lines.every((line) => LIST_LINE.test(line)))
        return `<ul>${lines.map((line) => `<li>${formatLine(line.replace(LIST_MARKER, ''))}</li>`).join('')}</ul>`;
      return `<p>${lines.map(formatLine).join('<br>')}</p>`;
    })
    .join('');
}

// A one-line preview: an unmatched closing bold marker is dropped, line breaks become blanks.
/** @param {string | null | undefined} text @returns {string} */
export function renderInline(text) {
  let source = String(text ?? '');
  if ((source.split('**').length - 1) % 2 === 1) {
    const last = source.lastIndexOf('**');
    if (!source.slice(last + 2).includes('*')) source = source.slice(0, last) + source.slice(last + 2);
  }
  return formatLine(escapeHtml(source.replace(/\s*\n\s*/g, ' ').trim()));
}
