// What the page may teach as the way to dictate or record: the hotkeys where they can be read;
// on a Wayland desktop where they cannot, the desktop's own shortcut that the settings view
// gives (on sway its lines bind the hotkeys' own keys), or nothing at all where the user picks
// the keys in the desktop's dialog and Parlix cannot know them.

/**
 * @param {{ session?: string, desktop?: string, read?: string, remedies?: string[] } | null | undefined} keyboard
 *   the keyboard of the permission record; null while unknown
 * @returns {'hotkeys' | 'desktop' | 'none'}
 */
export function shortcutReach(keyboard) {
  // The shortcut portal reads the keys but cannot bind push-to-talk of modifiers alone.
  const unbound = keyboard?.remedies?.includes('hotkey_with_key') ?? false;
  if (!keyboard || keyboard.session !== 'wayland' || (keyboard.read !== 'none' && !unbound)) return 'hotkeys';
  return keyboard.desktop === 'sway' ? 'desktop' : 'none';
}

// The translation key of a text that names a hotkey, in the form for `reach`.
/** @param {string} key @param {'hotkeys' | 'desktop' | 'none'} reach */
export function reachText(key, reach) {
  if (reach === 'desktop') return `${key}Desktop`;
  if (reach === 'none') return `${key}None`;
  return key;
}

// Whether the hotkey of `action` runs anything in a session of `reach`: every one where the
// hotkeys are read; on sway only the two its lines bind (push-to-talk and the recording's
// toggle); none where the user picks the keys in the desktop's dialog.
/** @param {'ptt' | 'toggle' | 'lang' | 'repaste'} action @param {'hotkeys' | 'desktop' | 'none'} reach */
export function hotkeyWorks(action, reach) {
  if (reach === 'hotkeys') return true;
  return reach === 'desktop' && (action === 'ptt' || action === 'toggle');
}
