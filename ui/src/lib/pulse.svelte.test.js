import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { Pulse, STEP_MS } from './pulse.svelte.js';

// A document whose visibility the test sets.
function page() {
  const doc = new EventTarget();
  doc.visibilityState = 'visible';
  doc.show = (state) => {
    doc.visibilityState = state;
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  return doc;
}

// Reads `read(pulse)` in an effect, as a shown indicator does, and notes each value it saw.
function shown(pulse, read) {
  const seen = [];
  const stop = $effect.root(() => {
    $effect(() => {
      seen.push(read(pulse));
    });
  });
  flushSync();
  return { seen, stop };
}

const steps = async (n) => {
  await vi.advanceTimersByTimeAsync(n * STEP_MS);
  flushSync();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the indicators\u2019 beat', () => {
  it('steps a few times a second while shown, and not at all while hidden or unread', async () => {
    const doc = page();
    const pulse = new Pulse({ doc });
    expect(vi.getTimerCount(), 'nothing reads it yet').toBe(0);
    const { seen, stop } = shown(pulse, (p) => p.dim);
    await steps(4);
    expect(seen).toEqual([false, true, false, true, false]);

    doc.show('hidden');
    expect(vi.getTimerCount(), 'while hidden').toBe(0);
    await steps(10);
    expect(seen).toHaveLength(5);

    doc.show('visible');
    await steps(1);
    expect(seen).toEqual([false, true, false, true, false, true]);

    stop();
    // The beat ends once the last reader has gone, a moment later.
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.getTimerCount(), 'once no indicator shows').toBe(0);
  });

  it('lights three dots one after the other, and an indicator shown while hidden waits for the page to show', async () => {
    const doc = page();
    doc.visibilityState = 'hidden';
    const pulse = new Pulse({ doc });
    const { seen, stop } = shown(pulse, (p) => p.lit(3));
    await steps(3);
    expect(seen).toEqual([0]);
    doc.show('visible');
    await steps(4);
    expect(seen).toEqual([0, 1, 2, 0, 1]);
    stop();
  });
});
