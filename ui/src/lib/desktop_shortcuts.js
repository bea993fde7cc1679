// The lines a Wayland desktop's own keyboard settings need so that its shortcuts run Parlix
// (`parlix --ptt-press` and its kin hand the action to the running Parlix).

// sway's names: modifiers, and the left key of a modifier pressed alone.
const SWAY_MODIFIERS = new Map([
  ['Cmd', ['Mod4', 'Super_L']],
  ['Win', ['Mod4', 'Super_L']],
  ['Super', ['Mod4', 'Super_L']],
  ['Alt', ['Mod1', 'Alt_L']],
  ['Option', ['Mod1', 'Alt_L']],
  ['Ctrl', ['Ctrl', 'Control_L']],
  ['Shift', ['Shift', 'Shift_L']],
]);
/** A modifier's sway names: [as a modifier, as the key pressed alone]. @param {string} name */
const swayModifier = (name) => /** @type {string[]} */ (SWAY_MODIFIERS.get(name));
const SWAY_KEYS = new Map([
  ['Space', 'space'],
  ['Enter', 'Return'],
  ['Return', 'Return'],
  ['Esc', 'Escape'],
  ['Escape', 'Escape'],
  ['Tab', 'Tab'],
  ['Backspace', 'BackSpace'],
  ['Delete', 'Delete'],
]);

// Each way sway names a chord: "Cmd+Option" → ["Mod4+Alt_L", "Mod1+Super_L"] (a chord of
// modifiers ends on the key of the one pressed last, and any of them may be last); "Alt+R" →
// ["Mod1+r"]; null for an empty or unusable text.
/** @param {string | null | undefined} text @returns {string[] | null} */
export function swayChords(text) {
  const parts = String(text ?? '')
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (parts.length === 0 || parts.some((p) => p === 'Fn')) return null;
  const modifiers = parts.filter((p) => SWAY_MODIFIERS.has(p));
  const keys = parts.filter((p) => !SWAY_MODIFIERS.has(p));
  if (keys.length > 1) return null;
  if (keys.length === 0) {
    // The order written first: its last modifier last.
    return modifiers
      .map((last, at) =>
        [...modifiers.filter((_, other) => other !== at).map((m) => swayModifier(m)[0]), swayModifier(last)[1]].join(
          '+',
        ),
      )
      .reverse();
  }
  const key = SWAY_KEYS.get(keys[0]) ?? (keys[0].length === 1 ? keys[0].toLowerCase() : keys[0]);
  return [[...modifiers.map((m) => swayModifier(m)[0]), key].join('+')];
}

// A chord of modifiers alone ("Cmd+Option"): the desktop's shortcut portal cannot bind one.
/** @param {string | null | undefined} text */
export function modifiersOnly(text) {
  const parts = String(text ?? '')
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  return parts.length > 0 && parts.every((p) => SWAY_MODIFIERS.has(p));
}

// A chord with a key for a hotkey of modifiers alone: "Cmd+Option" → "Cmd+Option+Space".
/** @param {string} text */
export function chordWithKey(text) {
  return modifiersOnly(text) ? `${text}+Space` : text;
}

// Desktops whose custom shortcuts run a command on a press only: push-to-talk is the toggle there.
const PRESS_ONLY = new Set(['gnome', 'kde']);

// What the settings view shows for `desktop` ("sway", "wlroots", "gnome", "kde", "other"):
// {kind: "config", lines} for a configuration file, or {kind: "custom", commands} for the
// desktop's own dialog of custom shortcuts.
/** @param {string} desktop @param {{ ptt?: string, toggle?: string }} hotkeys */
export function desktopShortcutLines(desktop, hotkeys) {
  if (desktop === 'sway') {
    const ptt = swayChords(hotkeys.ptt) ?? ['Mod4+F9'];
    const toggle = swayChords(hotkeys.toggle) ?? ['Mod4+F10'];
    // sway repeats a held binding: every repeat would start another parlix, one of which may
    // hand its press over after the release has ended the dictation. A chord of modifiers
    // alone is bound once for each modifier that may come last.
    return {
      kind: 'config',
      lines: [
        ...ptt.flatMap((chord) => [
          `bindsym --no-repeat ${chord} exec parlix --ptt-press`,
          `bindsym --release ${chord} exec parlix --ptt-release`,
        ]),
        ...toggle.map((chord) => `bindsym --no-repeat ${chord} exec parlix --toggle-recording`),
      ],
    };
  }
  // GNOME's and KDE's custom shortcuts run a command on a press only: the toggles fit them.
  if (PRESS_ONLY.has(desktop))
    return { kind: 'custom', commands: ['parlix --toggle-dictation', 'parlix --toggle-recording'] };
  // Elsewhere each compositor has its own syntax: the commands, for a press and a release, and
  // the dictation toggle where its shortcuts run a command on a press only.
  return {
    kind: 'custom',
    commands: ['parlix --ptt-press', 'parlix --ptt-release', 'parlix --toggle-dictation', 'parlix --toggle-recording'],
  };
}
