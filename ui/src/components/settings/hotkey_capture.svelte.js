// Capturing a hotkey by pressing it. The text is the one the core's hotkey parser reads:
// modifiers first ("Cmd" for the Super key, then "Ctrl", "Alt", "Shift"), then at most one key.
/**
 * What a capture reads of a keyboard event (a test passes only the fields it needs).
 * @typedef {{ key?: string, code?: string, metaKey?: boolean, ctrlKey?: boolean, altKey?: boolean,
 *   shiftKey?: boolean, preventDefault?: () => void }} KeyPress
 */
const MODIFIER_KEYS = new Set(['Meta', 'OS', 'Super', 'Hyper', 'Control', 'Alt', 'AltGraph', 'Shift']);

// The modifier parts held (or being pressed) during a keyboard event, in their fixed order.
/** @param {KeyPress} event */
export function modifierParts(event) {
  /** @type {string[]} */
  const parts = [];
  if (event.metaKey || ['Meta', 'OS', 'Super', 'Hyper'].includes(event.key ?? '')) parts.push('Cmd');
  if (event.ctrlKey || event.key === 'Control') parts.push('Ctrl');
  if (event.altKey || event.key === 'Alt' || event.key === 'AltGraph') parts.push('Alt');
  if (event.shiftKey || event.key === 'Shift') parts.push('Shift');
  return parts;
}

// The non-modifier part of a key press, or null when the key is itself a modifier.
/** @param {KeyPress} event */
export function keyPart(event) {
  const key = event.key;
  if (key === undefined || MODIFIER_KEYS.has(key) || key === 'Unidentified' || key === 'Dead') return null;
  if (key === ' ' || event.code === 'Space') return 'Space';
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

// One capture at a time: which hotkey field is listening, and the modifiers held so far.
// A press of a non-modifier key ends the capture with that combination. A combination of
// modifiers alone ends it when the first of them is released, so that Ctrl and Shift can be
// held on the way to Ctrl+Shift+Space; a single modifier is never a hotkey, and the re-paste
// hotkey needs a key.
export class HotkeyCapture {
  /** The hotkey field listening, or null. @type {string | null} */
  target = $state(null);
  /** @type {string[]} */
  #held = [];

  /** @param {string} target */
  start(target) {
    this.target = target;
    this.#held = [];
  }

  cancel() {
    this.target = null;
    this.#held = [];
  }

  // Returns the accepted hotkey text, or null while the capture goes on.
  /** @param {KeyPress} event */
  keyDown(event) {
    event.preventDefault?.();
    if (!this.target) return null;
    const mods = modifierParts(event);
    const key = keyPart(event);
    if (key !== null) return this.#accept([...mods, key]);
    if (mods.length > this.#held.length) this.#held = mods;
    return null;
  }

  /** @param {KeyPress} event */
  keyUp(event) {
    event.preventDefault?.();
    if (!this.target) return null;
    if (this.#held.length >= 2 && this.target !== 'repaste') return this.#accept(this.#held);
    const { metaKey, ctrlKey, altKey, shiftKey } = event;
    this.#held = modifierParts({ metaKey, ctrlKey, altKey, shiftKey });
    return null;
  }

  /** @param {string[]} parts */
  #accept(parts) {
    const text = parts.join('+');
    this.cancel();
    return text;
  }
}
