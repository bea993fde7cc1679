// One row's audio player: the element is made on the first play and reused; an error drops it
// so the next press starts afresh.
export class Player {
  playing = $state(false);
  progress = $state(0);
  duration = $state(0);
  position = $state(0);

  /** @type {HTMLAudioElement | null} */
  #audio = null;
  #resolveSrc;
  #makeAudio;
  /** @type {(playing: boolean) => void} */
  #onPlayChange;

  // resolveSrc(path) → the URL serving the file; makeAudio(src) → an audio element.
  /**
   * @param {{ resolveSrc: (path: string) => Promise<string> | string, makeAudio?: (src: string) => HTMLAudioElement, onPlayChange?: (playing: boolean) => void }} seams
   */
  constructor({ resolveSrc, makeAudio = (src) => new Audio(src), onPlayChange = () => {} }) {
    this.#resolveSrc = resolveSrc;
    this.#makeAudio = makeAudio;
    this.#onPlayChange = onPlayChange;
  }

  setOnPlayChange(callback) {
    this.#onPlayChange = callback ?? (() => {});
  }

  async toggle(audioPath) {
    if (!audioPath) return;
    if (this.playing) {
      this.#audio?.pause();
      this.playing = false;
      this.#onPlayChange(false);
      return;
    }
    try {
      this.#audio ??= await this.#open(audioPath);
    } catch (error) {
      console.warn('[player] cannot open', audioPath, error);
      this.#fail();
      return;
    }
    try {
      await this.#audio.play();
    } catch {
      return; // a refused start changes nothing
    }
    this.playing = true;
    this.#onPlayChange(true);
  }

  async #open(audioPath) {
    const audio = this.#makeAudio(await this.#resolveSrc(audioPath));
    audio.preload = 'metadata';
    audio.addEventListener('loadedmetadata', () => (this.duration = audio.duration));
    audio.addEventListener('timeupdate', () => {
      this.position = audio.currentTime;
      if (Number.isFinite(audio.duration) && audio.duration > 0) this.progress = (audio.currentTime / audio.duration) * 100;
    });
    audio.addEventListener('ended', () => {
      this.playing = false;
      this.progress = 0;
      this.#onPlayChange(false);
    });
    audio.addEventListener('error', () => this.#fail());
    return audio;
  }

  #fail() {
    this.#audio?.pause?.();
    this.#audio = null;
    this.playing = false;
    this.progress = 0;
    this.duration = 0;
    this.position = 0;
    this.#onPlayChange(false);
  }

  // The row went (view switch, library reload): its audio stops rather than play on with no
  // control left.
  dispose() {
    this.#audio?.pause?.();
    this.#audio = null;
    this.playing = false;
  }

  // fraction of the bar's width; nothing happens before the duration is known.
  seek(fraction) {
    const audio = this.#audio;
    if (!audio || !Number.isFinite(audio.duration) || audio.duration <= 0) return;
    audio.currentTime = Math.min(1, Math.max(0, fraction)) * audio.duration;
  }
}
