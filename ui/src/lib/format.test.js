import { describe, expect, it } from 'vitest';
import { formatElapsed, formatPosition } from './format.js';

describe('time texts', () => {
  it('elapsed time keeps hours as minutes', () => {
    expect([0, 5, 425, 7500, 3599].map(formatElapsed)).toEqual(['00:00', '00:05', '07:05', '125:00', '59:59']);
  });
  it('a position pads only the seconds and shows 0:00 when unknown', () => {
    expect([0, 61.9, 600, NaN, Infinity].map(formatPosition)).toEqual(['0:00', '1:01', '10:00', '0:00', '0:00']);
  });
});
