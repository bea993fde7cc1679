// How a hotkey text such as "Cmd+Shift+R" is shown: one key cap per part, modifiers as symbols.
const SYMBOLS = new Map([
  ['Cmd', '⌘'],
  ['Win', '⌘'],
  ['Super', '⌘'],
  ['Alt', '⌥'],
  ['Option', '⌥'],
  ['Shift', '⇧'],
  ['Ctrl', '⌃'],
]);

export function hotkeyCaps(text) {
  if (!text) return [];
  return String(text)
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map((part) => SYMBOLS.get(part) ?? part);
}
