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
