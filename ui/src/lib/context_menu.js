// The web view's own context menu (Back, Forward, Reload) means nothing in this window; it is
// kept only where it helps: in a text field and over selected text (cut, copy, paste).
/** @param {Event} event */
export function wantsNativeMenu(event) {
  const target = /** @type {Element | null} */ (event.target instanceof Element ? event.target : null);
  if (target?.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return true;
  const selection = globalThis.getSelection?.();
  return Boolean(selection && !selection.isCollapsed && String(selection).trim() !== '');
}

/** @param {Document} doc */
export function suppressContextMenu(doc) {
  /** @param {Event} event */
  const onMenu = (event) => {
    if (!wantsNativeMenu(event)) event.preventDefault();
  };
  doc.addEventListener('contextmenu', onMenu);
  return () => doc.removeEventListener('contextmenu', onMenu);
}
