// Elapsed recording time as minutes and seconds, each at least two digits; hours stay minutes.
/** @param {unknown} totalSeconds @returns {string} */
export function formatElapsed(totalSeconds) {
  const seconds = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const pad = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

// A playback position: minutes unpadded, seconds two digits; 0:00 for a position not yet known.
/** @param {number} seconds @returns {string} */
export function formatPosition(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}
