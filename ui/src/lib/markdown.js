// The small Markdown subset the page renders: bold, italics, bulleted lists and paragraphs.
// The text is escaped before anything else, so no markup of its own reaches the page.
const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// x between two markers: one character, or several whose first and last are not the marker.
const BOLD = /\*\*([^\n]|[^*\n][^\n]*?[^*\n])\*\*/g;
const STAR_ITALIC = /\*([^\n]|[^*\n][^\n]*?[^*\n])\*/g;
const UNDERSCORE_ITALIC = /_([^\n]|[^_\n][^\n]*?[^_\n])_/g;

// One line of already escaped text.
function formatLine(line) {
  return line.replace(BOLD, '<strong>$1</strong>').replace(STAR_ITALIC, '<em>$1</em>').replace(UNDERSCORE_ITALIC, '<em>$1</em>');
}

const LIST_LINE = /^\s*[-*]\s/;
const LIST_MARKER = /^\s*[-*]\s+/;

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
export function renderInline(text) {
  let source = String(text ?? '');
  if ((source.split('**').length - 1) % 2 === 1) {
    const last = source.lastIndexOf('**');
    if (!source.slice(last + 2).includes('*')) source = source.slice(0, last) + source.slice(last + 2);
  }
  return formatLine(escapeHtml(source.replace(/\s*\n\s*/g, ' ').trim()));
}
