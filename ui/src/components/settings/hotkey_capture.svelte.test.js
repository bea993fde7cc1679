import { describe, expect, it } from 'vitest';
import { HotkeyCapture } from './hotkey_capture.svelte.js';

const MOD_FLAGS = { Meta: 'metaKey', Control: 'ctrlKey', Alt: 'altKey', Shift: 'shiftKey' };

// Plays key presses the way a browser reports them: each event carries the modifiers held
// after it ("down Control", "down Shift", "down  " for the space bar, "up Shift").
function play(target, steps) {
  const capture = new HotkeyCapture();
  capture.start(target);
  const held = new Set();
  let result = null;
  for (const step of steps) {
    const [kind, key, code] = step.split(' ');
    const name = key === '' ? ' ' : key;
    if (MOD_FLAGS[name]) (kind === 'down' ? held.add : held.delete).call(held, MOD_FLAGS[name]);
    const event = { key: name, code, preventDefault() {} };
    for (const flag of Object.values(MOD_FLAGS)) event[flag] = held.has(flag);
    const accepted = kind === 'down' ? capture.keyDown(event) : capture.keyUp(event);
    if (accepted !== null) result = accepted;
  }
  return { result, capturing: capture.target };
}

describe('hotkey capture', () => {
  it('writes modifiers in order and then the key', () => {
    const cases = [
      ['ptt', ['down Control', 'down Shift', 'down  Space'], 'Ctrl+Shift+Space'],
      ['ptt', ['down Meta', 'down Alt', 'up Alt'], 'Cmd+Alt'],
      ['ptt', ['down Shift', 'down Alt', 'up Shift'], 'Alt+Shift'],
      ['ptt', ['down a'], 'A'],
      ['ptt', ['down F8'], 'F8'],
      ['ptt', ['down Escape'], 'Escape'],
      ['toggle', ['down Shift', 'down Meta', 'down k'], 'Cmd+Shift+K'],
      ['toggle', ['down Alt', 'down ArrowUp'], 'Alt+ArrowUp'],
      ['repaste', ['down Meta', 'down Control', 'up Control', 'down v'], 'Cmd+V'],
    ];
    for (const [target, steps, expected] of cases) {
      expect(play(target, steps), steps.join(', ')).toEqual({ result: expected, capturing: null });
    }
  });

  it('goes on capturing while only one modifier was held, or a re-paste hotkey has no key', () => {
    const cases = [
      ['ptt', ['down Shift', 'up Shift']],
      ['ptt', ['down Control', 'up Control', 'down Shift', 'up Shift']],
      ['repaste', ['down Meta', 'down Control', 'up Control', 'up Meta']],
    ];
    for (const [target, steps] of cases) {
      expect(play(target, steps), steps.join(', ')).toEqual({ result: null, capturing: target });
    }
  });

  it('takes nothing once the capture has ended', () => {
    const capture = new HotkeyCapture();
    capture.start('ptt');
    capture.cancel();
    expect(capture.keyDown({ key: 'a', preventDefault() {} })).toBeNull();
  });
});
