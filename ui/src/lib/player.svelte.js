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
  /** @type {Promise<void> | null} */
  #starting = null;
  // Counts the disposals, so a start that outlives its row leaves nothing playing.
  #generation = 0;

  // resolveSrc(path) → the URL serving the file; makeAudio(src) → an audio element.
  /**
   * @param {{ resolveSrc: (path: string) => Promise<string> | string, makeAudio?: (src: string) => HTMLAudioElement, onPlayChange?: (playing: boolean) => void }} seams
   */
  constructor({ resolveSrc, makeAudio = (src) => new Audio(src), onPlayChange = () => {} }) {
    this.#resolveSrc = resolveSrc;
    this.#makeAudio = makeAudio;
    this.#onPlayChange = onPlayChange;
  }

  /** @param {((playing: boolean) => void) | null | undefined} callback */
  setOnPlayChange(callback) {
    this.#onPlayChange = callback ?? (() => {});
  }

  // A press while a start is under way (the audio address still loading, playback not yet
  // begun) is the same press: the row never gets a second element it could not stop.
  /** @param {string | null | undefined} audioPath @returns {Promise<void>} */
  toggle(audioPath) {
    if (!audioPath) return Promise.resolve();
    if (this.#starting) return this.#starting;
    if (this.playing) {
      this.#audio?.pause();
      this.playing = false;
      this.#onPlayChange(false);
      return Promise.resolve();
    }
    this.#starting = this.#start(audioPath).finally(() => (this.#starting = null));
    return this.#starting;
  }

  /** @param {string} audioPath */
  async #start(audioPath) {
    const generation = this.#generation;
    let audio = this.#audio;
    if (!audio) {
      try {
        audio = await this.#open(audioPath);
      } catch (error) {
        console.warn('[player] cannot open', audioPath, error);
        if (generation === this.#generation) this.#fail();
        return;
      }
      if (generation !== this.#generation) return; // the row went while the address loaded
      this.#audio = audio;
    }
    try {
      await audio.play();
    } catch {
      return; // a refused start changes nothing
    }
    // The row went, or an error dropped the element, while playback was starting.
    if (generation !== this.#generation || this.#audio !== audio) {
      audio.pause?.();
      return;
    }
    this.playing = true;
    this.#onPlayChange(true);
  }

  /** @param {string} audioPath */
  async #open(audioPath) {
    const audio = this.#makeAudio(await this.#resolveSrc(audioPath));
    audio.preload = 'metadata';
    // An element that was dropped (an error, the row went) speaks for the row no more.
    const current = () => this.#audio === audio;
    audio.addEventListener('loadedmetadata', () => current() && (this.duration = audio.duration));
    audio.addEventListener('timeupdate', () => {
      if (!current()) return;
      this.position = audio.currentTime;
      if (Number.isFinite(audio.duration) && audio.duration > 0)
        this.progress = (audio.currentTime / audio.duration) * 100;
    });
    audio.addEventListener('ended', () => {
      if (!current()) return;
      this.playing = false;
      this.progress = 0;
      this.#onPlayChange(false);
    });
    audio.addEventListener('error', () => current() && this.#fail());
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
    this.#generation += 1;
    this.#audio?.pause?.();
    this.#audio = null;
    this.playing = false;
  }

  // fraction of the bar's width; nothing happens before the duration is known.
  /** @param {number} fraction */
  seek(fraction) {
    const audio = this.#audio;
    if (!audio || !Number.isFinite(audio.duration) || audio.duration <= 0) return;
    audio.currentTime = Math.min(1, Math.max(0, fraction)) * audio.duration;
  }
}
