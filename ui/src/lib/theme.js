// Light, dark or following the system: the page root's data-theme and the window's title bar.
const DARK_QUERY = '(prefers-color-scheme: dark)';

/** @typedef {(query: string) => MediaQueryList} MatchMedia */

/** @param {string} setting @param {MatchMedia} [matchMedia] @returns {'light' | 'dark'} */
export function resolveTheme(setting, matchMedia = globalThis.matchMedia?.bind(globalThis)) {
  if (setting === 'auto') return matchMedia?.(DARK_QUERY)?.matches ? 'dark' : 'light';
  return setting === 'dark' ? 'dark' : 'light';
}

/** @type {(() => void) | null} */
let stopFollowing = null;

/**
 * @param {string} setting "light", "dark" or "auto"
 * @param {{ invoke?: (cmd: string, args?: unknown) => Promise<unknown>, root?: HTMLElement, matchMedia?: (query: string) => MediaQueryList }} [seams]
 */
export function applyTheme(
  setting,
  { invoke, root = globalThis.document?.documentElement, matchMedia = globalThis.matchMedia?.bind(globalThis) } = {},
) {
  const theme = setting || 'auto';
  const show = (/** @type {string} */ scheme) => {
    root?.setAttribute('data-theme', scheme);
    Promise.resolve()
      .then(() => invoke?.('set_titlebar_theme', { theme: scheme }))
      .catch(() => {});
  };
  show(resolveTheme(theme, matchMedia));
  stopFollowing?.();
  stopFollowing = null;
  if (theme !== 'auto') return;
  const query = matchMedia?.(DARK_QUERY);
  if (!query?.addEventListener) return;
  const onChange = (/** @type {MediaQueryListEvent} */ event) => show(event.matches ? 'dark' : 'light');
  query.addEventListener('change', onChange);
  stopFollowing = () => query.removeEventListener('change', onChange);
}
