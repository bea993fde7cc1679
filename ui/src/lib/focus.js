// The elements inside a box that Tab stops at, in document order.
const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

/** @param {Element} box */
export function focusableIn(box) {
  return /** @type {HTMLElement[]} */ ([...box.querySelectorAll(FOCUSABLE)]).filter((element) => {
    const style = getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden' && !element.closest('[inert]');
  });
}

// The radio-group keys: where focus and the choice go from `index` among `count` radios (the
// arrows wrap, Home and End go to the ends), or null for any other key.
/** @type {Record<string, number>} */
const RADIO_KEYS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/** @param {string} key @param {number} index @param {number} count @returns {number | null} */
export function radioStep(key, index, count) {
  if (count <= 0) return null;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  const step = RADIO_KEYS[key];
  if (!step) return null;
  return (((index + step) % count) + count) % count;
}
