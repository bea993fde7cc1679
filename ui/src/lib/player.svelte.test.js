import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { Player } from './player.svelte.js';
import InlinePlayer from '../components/InlinePlayer.svelte';
import MarkdownView from '../components/MarkdownView.svelte';
import { mountView, unmountAll } from '../testing/page_helpers.js';

class FakeAudio extends EventTarget {
  constructor(src, { refuse = false } = {}) {
    super();
    this.src = src;
    this.refuse = refuse;
    this.duration = NaN;
    this.currentTime = 0;
    this.paused = true;
  }
  async play() {
    if (this.refuse) throw new DOMException('not allowed', 'NotAllowedError');
    this.paused = false;
  }
  pause() {
    this.paused = true;
  }
  fire(name, changes = {}) {
    Object.assign(this, changes);
    this.dispatchEvent(new Event(name));
  }
}

function player({ refuse = false } = {}) {
  const made = [];
  const changes = [];
  const p = new Player({
    resolveSrc: async (path) => `http://127.0.0.1:1/t/${encodeURIComponent(path)}`,
    makeAudio: (src) => {
      const a = new FakeAudio(src, { refuse: refuse && made.length === 0 });
      made.push(a);
      return a;
    },
    onPlayChange: (v) => changes.push(v),
  });
  return { p, made, changes };
}

describe('player', () => {
  it('plays, tracks progress, pauses and ends', async () => {
    const { p, made, changes } = player();
    await p.toggle('/home/u/Parlix/a b.mp3');
    expect(made[0].src).toBe('http://127.0.0.1:1/t/%2Fhome%2Fu%2FParlix%2Fa%20b.mp3');
    expect(made[0].preload).toBe('metadata');
    expect(p.playing).toBe(true);
    made[0].fire('timeupdate', { currentTime: 5 });
    expect(p.progress).toBe(0);
    made[0].fire('loadedmetadata', { duration: 20 });
    made[0].fire('timeupdate', { currentTime: 5 });
    expect([p.duration, p.progress, p.position]).toEqual([20, 25, 5]);
    p.seek(1.5);
    expect(made[0].currentTime).toBe(20);
    await p.toggle('/x.mp3');
    expect([p.playing, made[0].paused]).toEqual([false, true]);
    await p.toggle('/x.mp3');
    expect(made).toHaveLength(1);
    made[0].fire('ended');
    expect([p.playing, p.progress]).toEqual([false, 0]);
    expect(changes).toEqual([true, false, true, false]);
  });

  it('a refused start changes nothing; an error drops the element and the next press makes a new one', async () => {
    const { p, made, changes } = player({ refuse: true });
    await p.toggle('/a.mp3');
    expect([p.playing, changes]).toEqual([false, []]);
    p.seek(0.5);
    expect(made[0].currentTime).toBe(0);
    made[0].refuse = false;
    await p.toggle('/a.mp3');
    made[0].fire('loadedmetadata', { duration: 10 });
    made[0].fire('error');
    expect([p.playing, p.progress, p.duration]).toEqual([false, 0, 0]);
    await p.toggle('/a.mp3');
    expect(made).toHaveLength(2);
    expect(changes).toEqual([true, false, true]);
  });
});

// A press, the audio address, the start of playback and the row going, in the orders a user
// can bring them about; the addresses and playback asked for so far arrive only when the test
// lets them.
describe('one player per row, whatever the timing', () => {
  function slowPlayer() {
    const addresses = [];
    const starts = [];
    const made = [];
    const changes = [];
    const p = new Player({
      resolveSrc: (path) => new Promise((resolve) => addresses.push(() => resolve(`http://127.0.0.1:1/t/${path}`))),
      makeAudio: (src) => {
        const a = new FakeAudio(src);
        a.play = () =>
          new Promise((resolve) =>
            starts.push(() => {
              a.paused = false;
              resolve();
            }),
          );
        made.push(a);
        return a;
      },
      onPlayChange: (v) => changes.push(v),
    });
    // Lets every promise callback that a step set off run (no timing: one turn of the task queue).
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const steps = {
      press: () => void p.toggle('a.mp3'),
      address: () => addresses.splice(0).forEach((arrive) => arrive()),
      start: () => starts.splice(0).forEach((begin) => begin()),
      gone: () => p.dispose(),
      error: () => made.at(-1).fire('error'),
    };
    return {
      p,
      made,
      changes,
      async run(sequence) {
        for (const step of sequence) {
          steps[step]();
          await settle();
        }
      },
    };
  }

  const cases = [
    { sequence: ['press', 'press', 'address', 'start'], made: 1, playing: true, changes: [true] },
    { sequence: ['press', 'address', 'press', 'start'], made: 1, playing: true, changes: [true] },
    {
      sequence: ['press', 'press', 'press', 'address', 'start', 'press'],
      made: 1,
      playing: false,
      changes: [true, false],
    },
    { sequence: ['press', 'gone', 'address', 'start'], made: 1, playing: false, changes: [] },
    { sequence: ['press', 'address', 'gone', 'start'], made: 1, playing: false, changes: [] },
    { sequence: ['press', 'address', 'error', 'start'], made: 1, playing: false, changes: [false] },
    {
      sequence: ['press', 'address', 'start', 'gone', 'press', 'address', 'start'],
      made: 2,
      playing: true,
      changes: [true, true],
    },
  ];
  for (const { sequence, made: count, playing, changes: expected } of cases) {
    it(sequence.join(', '), async () => {
      const { p, made, changes, run } = slowPlayer();
      await run(sequence);
      expect(made).toHaveLength(count);
      expect(made.filter((a) => !a.paused).length).toBe(playing ? 1 : 0);
      expect([p.playing, changes]).toEqual([playing, expected]);
      if (playing) {
        await p.toggle('a.mp3');
        expect(made.every((a) => a.paused)).toBe(true);
      }
    });
  }
});

describe('components', () => {
  afterEach(unmountAll);

  it('the play button is disabled without audio, its click stays out of the row, and the audio stops with the row', async () => {
    const row = vi.fn();
    document.addEventListener('click', row);
    const made = [];
    const makeAudio = (src) => {
      made.push(new FakeAudio(src));
      return made.at(-1);
    };
    const props = $state({ audioPath: '', makeAudio, resolveSrc: async (p) => p, onPlayChange: vi.fn() });
    const { target, unmount } = mountView(InlinePlayer, props);
    const button = target.querySelector('button');
    expect([button.disabled, button.title]).toEqual([true, 'Play']);
    props.audioPath = '/a.mp3';
    flushSync();
    button.click();
    await vi.waitFor(() => expect(props.onPlayChange).toHaveBeenCalledWith(true));
    flushSync();
    expect(button.title).toBe('Pause');
    expect(row).not.toHaveBeenCalled();
    document.removeEventListener('click', row);
    expect(made[0].paused).toBe(false);
    unmount();
    expect(made[0].paused).toBe(true);
  });

  it('the Markdown view shows markup characters of the text literally', () => {
    const { target } = mountView(MarkdownView, { text: '<b>x</b>\n\n- **y**' });
    expect(target.querySelector('b')).toBeNull();
    expect(target.querySelector('p').textContent).toBe('<b>x</b>');
    expect(target.querySelector('li strong').textContent).toBe('y');
  });
});
