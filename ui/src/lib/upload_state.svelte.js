// The import's state: the zone's phase, the chosen file, the block progress reported by the core
// and, after a transcription that failed once the audio was saved, the session to recover. The
// frame owns it, so an import goes on, and is shown as it stands, while another view shows.
import { errorText } from './errors.js';

export const DONE_RESET_MS = 1_500;

/** The part of a path after its last "/" or "\". @param {unknown} path @returns {string} */
export function fileName(path) {
  return String(path).split(/[\\/]/).pop() ?? '';
}

export class UploadState {
  /** @type {'idle' | 'busy' | 'done' | 'partial' | 'error'} */
  phase = $state('idle');
  fileName = $state('');
  error = $state('');
  progress = $state({ done: 0, total: 0 });
  /** @type {{ session_id: string, audio_file: string, duration_seconds?: number } | null} */
  saved = $state(null);
  startingUpgrade = $state(false);
  showDetails = $state(false);

  #invoke;
  #onUploaded;
  #setTimeout;
  #clearTimeout;
  /** @type {any} */
  #timer = null;

  /** @param {{ invoke: (cmd: string, args?: any) => Promise<any>, onUploaded?: (id: string) => void, setTimeout?: (f: () => void, ms: number) => any, clearTimeout?: (timer: any) => void }} seams */
  constructor({
    invoke,
    onUploaded,
    setTimeout = globalThis.setTimeout.bind(globalThis),
    clearTimeout = globalThis.clearTimeout.bind(globalThis),
  }) {
    this.#invoke = invoke;
    this.#onUploaded = onUploaded;
    this.#setTimeout = setTimeout;
    this.#clearTimeout = clearTimeout;
  }

  get percent() {
    const { done, total } = this.progress;
    return total > 0 ? Math.round((done * 100) / total) : 0;
  }

  /** @param {{ done?: unknown, total?: unknown } | null | undefined} payload */
  onProgress(payload) {
    this.progress = { done: Number(payload?.done) || 0, total: Number(payload?.total) || 0 };
  }

  async choose() {
    if (this.phase === 'busy' || this.phase === 'partial') return;
    this.error = '';
    this.saved = null;
    this.showDetails = false;
    this.progress = { done: 0, total: 0 };
    let path;
    try {
      path = await this.#invoke('pick_audio_file');
    } catch (error) {
      this.phase = 'error';
      this.error = errorText(error);
      return;
    }
    if (!path) return;
    await this.importFile(path);
  }

  /** @param {string} path */
  async importFile(path) {
    if (this.phase === 'busy' || this.phase === 'partial') return;
    this.fileName = fileName(path);
    this.phase = 'busy';
    let reply;
    try {
      reply = await this.#invoke('upload_audio_for_transcription', { filePath: path });
    } catch (error) {
      this.phase = 'error';
      this.error = errorText(error);
      return;
    }
    if (reply?.transcribed) {
      this.phase = 'done';
      this.#onUploaded?.(reply.session_id);
      this.#clearTimeout(this.#timer);
      this.#timer = this.#setTimeout(() => {
        if (this.phase !== 'done') return;
        this.phase = 'idle';
        this.fileName = '';
      }, DONE_RESET_MS);
      return;
    }
    this.phase = 'partial';
    this.error = reply?.error || 'transcription failed';
    this.saved = {
      session_id: reply?.session_id,
      audio_file: reply?.audio_file,
      duration_seconds: reply?.duration_seconds,
    };
  }

  async upgrade() {
    const saved = this.saved;
    if (!saved || this.startingUpgrade) return;
    this.startingUpgrade = true;
    try {
      await this.#invoke('start_session_upgrade', {
        sessionId: saved.session_id,
        audioFile: saved.audio_file,
        durationSeconds: saved.duration_seconds ?? 0,
      });
      this.#onUploaded?.(saved.session_id);
      this.#reset();
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.startingUpgrade = false;
    }
  }

  later() {
    if (this.saved?.session_id) this.#onUploaded?.(this.saved.session_id);
    this.#reset();
  }

  dispose() {
    this.#clearTimeout(this.#timer);
  }

  #reset() {
    this.phase = 'idle';
    this.saved = null;
    this.fileName = '';
    this.error = '';
    this.showDetails = false;
  }
}
