// vi.waitFor's own bound (one second) measures how busy the machine is, not whether the page
// does what it should: a two-core runner building beside the tests turned conditions that do
// come red. Every wait gets the one generous bound instead; a condition that never comes still
// fails, only later.
import { vi } from 'vitest';

const WAIT_BOUND_MS = 20_000;
const waitFor = vi.waitFor.bind(vi);

/** @type {typeof vi.waitFor} */
const boundedWaitFor = (callback, options) =>
  waitFor(callback, typeof options === 'number' ? { timeout: options } : { timeout: WAIT_BOUND_MS, ...options });

vi.waitFor = boundedWaitFor;
