// How a hotkey text such as "Cmd+Shift+R" is shown: one key cap per part, modifiers under the
// names a Linux keyboard gives them.
const LINUX_NAMES = new Map([
  ['Cmd', 'Super'],
  ['Win', 'Super'],
  ['Super', 'Super'],
  ['Alt', 'Alt'],
  ['Option', 'Alt'],
  ['Shift', 'Shift'],
  ['Ctrl', 'Ctrl'],
]);

/** @param {string | null | undefined} text */
export function hotkeyCaps(text) {
  if (!text) return [];
  return String(text)
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map((part) => LINUX_NAMES.get(part) ?? part);
}

// The same hotkey inside a sentence: "Cmd+Option" reads "Super+Alt".
/** @param {string | null | undefined} text */
export function hotkeyLabel(text) {
  return hotkeyCaps(text).join('+');
}
