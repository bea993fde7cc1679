// Model presets for upgrades and summaries: the built-in lists, the document the account
// service sends (and the page caches), and which preset a loaded settings record selects.
/** @typedef {{ value: string, label: string, recommended?: unknown }} UpgradePreset */
/** @typedef {{ value: string, labelKey: string, recommended?: unknown }} SummaryPreset */
/** @typedef {{ upgrade: UpgradePreset[], summary: SummaryPreset[], version: string | null }} Presets */
/** The account service's document, as far as it was checked. @typedef {{ upgrade: any[], summary: any[], version?: unknown }} PresetDocument */
/** @typedef {{ upgrade_model?: string, upgrade_region?: string, llm_vendor?: string, llm_model?: string }} PresetSettings */

export const PRESETS_CACHE_KEY = 'parlix.modelPresets';
export const OLD_PRESETS_CACHE_KEY = 'ondrel.modelPresets';

/** @type {UpgradePreset[]} */
export const BUILT_IN_UPGRADE_PRESETS = [
  { value: 'gemini-2.5-pro@europe-west4', label: 'Gemini 2.5 Pro (EU-West4)' },
  { value: 'gemini-3.1-pro-preview@global', label: 'Gemini 3.1 Pro Preview (Global)' },
];

/** @type {SummaryPreset[]} */
export const BUILT_IN_SUMMARY_PRESETS = [
  { value: 'vertex:', labelKey: 'settings.summaryPresetPremium' },
  { value: 'gemini:', labelKey: 'settings.summaryPresetGeminiStudio' },
  { value: 'groq:', labelKey: 'settings.summaryPresetFast' },
];

const FALLBACK_UPGRADE_PRESET = 'gemini-3.1-pro-preview@global';

/** @param {unknown} v */
const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

/** @param {any[]} list @returns {UpgradePreset[]} */
export function upgradePresetsOf(list) {
  return list.map((e) => ({
    value: `${text(e?.model)}@${text(e?.region)}`,
    label: text(e?.label),
    recommended: e?.recommended,
  }));
}

/** @param {any[]} list @returns {SummaryPreset[]} */
export function summaryPresetsOf(list) {
  return list.map((e) => ({
    value: `${text(e?.vendor)}:${text(e?.model)}`,
    labelKey: text(e?.labelKey),
    recommended: e?.recommended,
  }));
}

// The fetched document, checked: {ok: true, doc} or {ok: false, error}.
/** @param {unknown} body @returns {{ ok: boolean, doc?: PresetDocument, error?: string }} */
export function parsePresetDocument(body) {
  let doc;
  try {
    doc = typeof body === 'string' ? JSON.parse(body) : body;
  } catch {
    return { ok: false, error: 'Invalid JSON' };
  }
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.upgrade) || !Array.isArray(doc.summary))
    return { ok: false, error: 'Invalid response shape' };
  return { ok: true, doc };
}

// The presets the view starts with: the cached document's non-empty lists over the built-in ones.
/** @param {Pick<Storage, 'getItem'> | null | undefined} storage @returns {Presets} */
export function cachedPresets(storage) {
  /** @type {Presets} */
  const presets = { upgrade: BUILT_IN_UPGRADE_PRESETS, summary: BUILT_IN_SUMMARY_PRESETS, version: null };
  let raw;
  try {
    raw = storage?.getItem(PRESETS_CACHE_KEY) ?? storage?.getItem(OLD_PRESETS_CACHE_KEY) ?? null;
  } catch {
    return presets;
  }
  if (raw === null) return presets;
  try {
    const doc = JSON.parse(raw);
    if (Array.isArray(doc?.upgrade) && doc.upgrade.length > 0) presets.upgrade = upgradePresetsOf(doc.upgrade);
    if (Array.isArray(doc?.summary) && doc.summary.length > 0) presets.summary = summaryPresetsOf(doc.summary);
    if (doc?.version != null) presets.version = text(doc.version);
  } catch {
    // An unreadable cache leaves the built-in presets.
  }
  return presets;
}

/** @param {PresetSettings} settings @param {UpgradePreset[]} presets */
export function selectedUpgradePreset(settings, presets) {
  const value = `${settings.upgrade_model || 'gemini-2.5-pro'}@${settings.upgrade_region || 'europe-west4'}`;
  return presets.some((p) => p.value === value) ? value : FALLBACK_UPGRADE_PRESET;
}

/** @param {PresetSettings} settings @param {SummaryPreset[]} presets */
export function selectedSummaryPreset(settings, presets) {
  const vendor = settings.llm_vendor || 'vertex';
  const value = `${vendor}:${settings.llm_model ?? ''}`;
  return presets.some((p) => p.value === value) ? value : `${vendor}:`;
}

// "vendor:model" at its first ":"; a value without one is all vendor.
/** @param {string} value @param {string} separator @returns {[string, string]} */
export function splitAt(value, separator) {
  const at = value.indexOf(separator);
  return at < 0 ? [value, ''] : [value.slice(0, at), value.slice(at + 1)];
}
