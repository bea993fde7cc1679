// The page's one way to the core: commands, events, file URLs and the application version.
// In the window the shell's WebKit message handler carries the messages and the shell's pipe,
// window.__parlix, hands over every event delivered; under the test host the same messages go
// over HTTP and the events arrive as Server-Sent Events. Either way this module keeps the
// listeners: the first one of an event tells the core, the last one leaving tells it again.
// Messages, one JSON text each:
//   {cmd, args}        a command; answers its reply or fails with its error text
//   {cmd, bytes: true} a command called with raw bytes (the core answers with its argument error)
//   {shell: op, args}  a shell operation the capability allows
//   {listen: name}     the page now listens to the event; {unlisten: name} no longer
import { EventHub } from './event_hub.js';
import { errorText } from './errors.js';

export const MESSAGE_HANDLER = 'parlix';
export const SHELL_PIPE = '__parlix';

function parseJson(text, what) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    console.error(`[bridge] ${what} is not JSON:`, String(text).slice(0, 200));
    return null;
  }
}

// A reply this long (the library's list at some thousand sessions) is parsed a slice at a time,
// so the page draws its frames meanwhile instead of freezing for the whole parse.
export const SLICED_REPLY_CHARS = 256 * 1024;
const SLICE_CHARS = 128 * 1024;
const SLICE_BYTES = 128 * 1024;

// The newest entries of such a list, at least this many characters of them: enough for the
// first screen, which the page can show before the rest is read and parsed.
export const HEAD_CHARS = 64 * 1024;

// Lets the page's other work (a frame among it) run before the next slice. A message posted to
// the page itself is a task of its own, as a timer is, without the 4 ms a nested timer waits at
// least: a reply of a hundred slices is not stretched by that much each.
/** @type {(() => void)[]} */
const woken = [];
/** @type {MessagePort | null} */
let wakePort = null;
function nextTask() {
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  if (!wakePort) {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => woken.shift()?.();
    // Where ports keep a process alive (node), a pending wake-up is no reason to.
    /** @type {any} */ (channel.port1).unref?.();
    wakePort = channel.port2;
  }
  const port = wakePort;
  return new Promise((resolve) => {
    woken.push(() => resolve(undefined));
    port.postMessage(null);
  });
}

// Lets the browser's own work (frames, input, a devtools call) run first: for work the page
// does not wait for. Where there is no such priority, as nextTask.
function laterTask() {
  const scheduler = /** @type {any} */ (globalThis).scheduler;
  if (typeof scheduler?.postTask === 'function') return scheduler.postTask(() => {}, { priority: 'background' });
  return nextTask();
}

/**
 * The first elements of a list reply that the core wrote one element per line ("[\n" a ",\n" b
 * "\n]"), from the beginning of its text: those in the whole lines past the first `chars`
 * characters, or null while the text is shorter, or is no such list. A raw line break cannot
 * stand inside a JSON string, so such a text breaks only between elements.
 * @param {string} text
 * @param {number} [chars]
 */
export function listHead(text, chars = HEAD_CHARS) {
  if (!text.startsWith('[\n')) return null;
  const stop = text.indexOf(',\n', 2 + chars);
  if (stop < 0) return null;
  try {
    return JSON.parse(`[${text.slice(2, stop)}]`);
  } catch {
    return null;
  }
}

/**
 * The elements of a long array reply that the core wrote one element per line, parsed slice by
 * slice from the pieces the text came in; null for any other text. A slice cut inside an
 * element would not parse, and any text that does not slice cleanly is left to the one whole
 * parse. The pieces are never joined into one text: copying ten megabytes at once froze the
 * page for a frame. `head` gets the first slice's elements while more are to come; `slices`
 * takes each slice's elements as they are parsed and answers what stands for them.
 * @param {string[]} pieces
 * @param {() => Promise<void>} pause
 * @param {((first: unknown[]) => void) | undefined} head
 * @param {((elements: unknown[]) => unknown[]) | undefined} slices
 */
async function parseSliced(pieces, pause, head, slices) {
  const out = [];
  // The text not parsed yet, and where in it the next element starts (-1: before "[\n").
  let rest = '';
  let start = -1;
  for (let i = 0; i < pieces.length; i++) {
    rest += pieces[i];
    if (start < 0) {
      if (rest.length < 2) continue;
      if (!rest.startsWith('[\n')) return null;
      start = 2;
    }
    const last = i === pieces.length - 1;
    if (last && !rest.endsWith('\n]')) return null;
    const end = last ? rest.length - 2 : rest.length;
    while (start < end) {
      // A slice ends at the first element end past SLICE_CHARS; the last one at the list's end.
      let stop = start + SLICE_CHARS < end ? rest.indexOf(',\n', start + SLICE_CHARS) : -1;
      if (stop < 0 || stop >= end) {
        if (!last) break;
        stop = end;
      }
      let slice;
      try {
        slice = JSON.parse(`[${rest.slice(start, stop)}]`);
      } catch {
        return null;
      }
      if (slices) slice = slices(slice);
      for (const element of slice) out.push(element);
      start = stop + 2;
      const more = !last || start < end;
      if (more && head && out.length === slice.length) head(slice);
      if (more) await pause();
    }
    if (!last) {
      rest = rest.slice(start);
      start = 0;
    }
  }
  return start < 0 ? null : out;
}

/**
 * The response's text in the pieces it was decoded in, a slice at a time as it arrives where
 * the page can, with a pause after each slice: the body comes in pieces of a megabyte and more
 * once the page was busy meanwhile, and decoding such a piece at once, or all of them in one go
 * of promises, froze the page for a frame or more. `head` gets a list's first elements
 * (listHead) as soon as they have arrived, once; none for a text that is no such list.
 * @param {Response} response
 * @param {() => Promise<void>} pause
 * @param {((first: unknown[]) => void) | undefined} head
 * @returns {Promise<string[]>}
 */
async function readPieces(response, pause, head) {
  const reader = response.body?.getReader?.();
  if (!reader || typeof TextDecoder === 'undefined') return [await response.text()];
  const decoder = new TextDecoder();
  const pieces = [];
  let length = 0;
  let since = 0;
  let waiting = head !== undefined;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (let at = 0; at < value.length; at += SLICE_BYTES) {
      const bytes = value.subarray(at, at + SLICE_BYTES);
      const piece = decoder.decode(bytes, { stream: true });
      pieces.push(piece);
      length += piece.length;
      if (waiting && length > HEAD_CHARS) {
        const sofar = pieces.join('');
        pieces.length = 0;
        pieces.push(sofar);
        const first = listHead(sofar);
        // Once; none for a text that is no such list, or one whose elements are each too long.
        if (first || !sofar.startsWith('[\n') || length > 16 * HEAD_CHARS) waiting = false;
        if (first) head?.(first);
      }
      since += bytes.length;
      if (since >= SLICE_BYTES) {
        since = 0;
        await pause();
      }
    }
  }
  pieces.push(decoder.decode());
  return pieces;
}

/**
 * A command's reply as its value: long array replies in slices, others at once. The reply is
 * its text, or the pieces the text arrived in. `head` gets the first elements of a long list
 * while the rest is parsed, and `slices` each slice's elements as they are parsed (parseSliced).
 * @param {string | string[]} reply
 * @param {() => Promise<void>} pause
 * @param {(first: unknown[]) => void} [head]
 * @param {(elements: unknown[]) => unknown[]} [slices]
 */
export async function parseReply(reply, pause = nextTask, head = undefined, slices = undefined) {
  const pieces = typeof reply === 'string' ? [reply] : Array.isArray(reply) ? reply : null;
  if (pieces && pieces.reduce((sum, piece) => sum + piece.length, 0) >= SLICED_REPLY_CHARS) {
    const sliced = await parseSliced(pieces, pause, head, slices);
    if (sliced) return sliced;
  }
  const text = pieces ? pieces.join('') : reply;
  const parsed = parseJson(text, 'reply');
  if (!parsed) throw `malformed reply from the core: ${String(text).slice(0, 200)}`;
  return parsed.value;
}

/**
 * The listeners of both transports: the first listener of an event tells the core, the last one
 * to leave tells it again.
 * @param {EventHub} hub
 * @param {(message: object) => Promise<unknown>} send
 */
function subscriptions(hub, send) {
  const counts = new Map();
  return async (name, handler) => {
    const remove = hub.add(name, handler);
    const count = counts.get(name) ?? 0;
    counts.set(name, count + 1);
    if (count === 0) {
      try {
        await send({ listen: name });
      } catch (error) {
        counts.set(name, counts.get(name) - 1);
        remove();
        throw error;
      }
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      remove();
      const left = counts.get(name) - 1;
      counts.set(name, left);
      if (left === 0) send({ unlisten: name }).catch((e) => console.warn('[bridge] unlisten', name, e));
    };
  };
}

// The window: postMessage resolves with the reply's JSON text, or for a long one with where to
// fetch its parts from the page's own scheme ({fetch: [paths]}, each once), or rejects with the
// error text; the shell's pipe hands each delivered event over as (name, payload JSON text). A
// fetched reply is read as the test host's body is, a slice at a time between the page's frames.
export function webkitTransport(win, { pause = nextTask, pauseLater = laterTask, fetch = globalThis.fetch } = {}) {
  const handler = win.webkit.messageHandlers[MESSAGE_HANDLER];
  // A long reply's parts, one after the other, as the pieces of its text; the first gives the
  // head of a list.
  /**
   * @param {string[]} paths @param {((first: unknown[]) => void) | undefined} head
   * @param {() => Promise<void>} wait
   */
  async function fetchParts(paths, head, wait) {
    const pieces = [];
    for (const [i, path] of paths.entries()) {
      let response;
      try {
        response = await fetch(new URL(path, win.location.href).href);
      } catch (error) {
        throw `cannot fetch the core's reply: ${errorText(error)}`;
      }
      if (!response.ok) throw `cannot fetch the core's reply: ${response.status}`;
      for (const piece of await readPieces(response, wait, i === 0 ? head : undefined)) pieces.push(piece);
    }
    return pieces;
  }
  /** @param {object} message @param {import('./events.js').InvokeOptions} [options] */
  async function send(message, { head, slices, later } = {}) {
    let reply;
    try {
      reply = await handler.postMessage(JSON.stringify(message));
    } catch (error) {
      throw errorText(error);
    }
    const wait = later ? pauseLater : pause;
    if (Array.isArray(reply?.fetch))
      return parseReply(await fetchParts(reply.fetch, head, wait), wait, undefined, slices);
    return parseReply(reply, wait, head, slices);
  }
  const hub = new EventHub();
  let receiving = false;
  const listen = subscriptions(hub, send);
  async function subscribe(name, callback) {
    if (!receiving) {
      const pipe = win[SHELL_PIPE];
      if (!pipe) throw 'the window has no event bridge';
      pipe.receive((event, payload) => {
        const parsed = parseJson(payload, 'event');
        if (parsed) hub.deliver(event, parsed.value);
      });
      receiving = true;
    }
    return listen(name, callback);
  }
  return { send, subscribe };
}

// The test host: base is the page's folder, below which it answers "bridge" (POST: the reply's
// JSON text, or the error text with the header "Parlix-Reply: error") and "events" (the event
// stream).
export function httpTransport(
  base,
  { fetch = globalThis.fetch, EventSource = globalThis.EventSource, pause = nextTask, pauseLater = laterTask } = {},
) {
  const hub = new EventHub();
  let opened = null;

  function openEvents() {
    opened ??= new Promise((resolve, reject) => {
      const source = new EventSource(new URL('events', base).href);
      let isOpen = false;
      source.onopen = () => {
        isOpen = true;
        resolve();
      };
      source.onerror = () => {
        if (isOpen) return;
        source.close?.();
        reject('cannot reach the event stream');
      };
      source.onmessage = (message) => {
        const frame = parseJson(message.data, 'event');
        if (frame && typeof frame.value?.event === 'string') hub.deliver(frame.value.event, frame.value.payload);
      };
    });
    opened.catch(() => (opened = null));
    return opened;
  }

  /** @param {object} message @param {import('./events.js').InvokeOptions} [options] */
  async function send(message, { head, slices, later } = {}) {
    const wait = later ? pauseLater : pause;
    let response;
    try {
      response = await fetch(new URL('bridge', base).href, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(message),
      });
    } catch (error) {
      throw `cannot reach the core: ${errorText(error)}`;
    }
    const failed = !response.ok || response.headers?.get('Parlix-Reply') === 'error';
    // The head is given as it arrives, so the slices that follow give none.
    const pieces = await readPieces(response, wait, failed ? undefined : head);
    if (failed) throw pieces.join('');
    return parseReply(pieces, wait, undefined, slices);
  }

  // The stream is open before the core hears of the listener, so no event it sends is missed.
  const subscribe = subscriptions(hub, async (message) => {
    if (message.listen) await openEvents();
    return send(message);
  });
  return { send, subscribe };
}

export function selectTransport(win) {
  if (win.webkit?.messageHandlers?.[MESSAGE_HANDLER]) return webkitTransport(win);
  return httpTransport(new URL('./', win.location.href));
}

export function createBridge(transport) {
  return {
    // Resolves with the command's reply or rejects with its error text. With a long list for a
    // reply, `head` gets its first elements, once, before it resolves (the newest sessions
    // of the library's list, for the first screen).
    /** @param {string} cmd @param {unknown} [args] @param {import('./events.js').InvokeOptions} [options] */
    invoke(cmd, args = {}, { head, slices, later } = {}) {
      const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return transport.send(binary ? { cmd, bytes: true } : { cmd, args }, { head, slices, later });
    },
    // Resolves with the function that ends the subscription; each delivery is {event, payload}.
    listen(event, handler) {
      return transport.subscribe(event, handler);
    },
    // The URL under which the core serves the file at `path` for the scheme (session audio).
    convertFileSrc(path, scheme = 'audiostream') {
      return transport.send({ shell: 'path.convert_file_src', args: { path, scheme } });
    },
    getVersion() {
      return transport.send({ shell: 'app.version', args: {} });
    },
    // Resolves with null, or with the available update and the operation that installs it.
    async checkUpdate() {
      const found = await transport.send({ shell: 'updater.check', args: {} });
      if (!found) return null;
      return {
        version: found.version,
        date: found.date,
        body: found.body,
        // The shell answers once the update is installed; its progress reports (Started,
        // Progress, Finished) arrive meanwhile as the event updater-progress.
        async downloadAndInstall(onProgress) {
          const unlisten = await transport.subscribe('updater-progress', (delivery) => onProgress?.(delivery.payload));
          try {
            await transport.send({ shell: 'updater.download_and_install', args: {} });
          } finally {
            await unlisten();
          }
        },
      };
    },
    restart() {
      return transport.send({ shell: 'process.restart', args: {} });
    },
  };
}

let defaultBridge = null;
function bridge() {
  defaultBridge ??= createBridge(selectTransport(globalThis.window));
  return defaultBridge;
}

export const invoke = (cmd, args, options) => bridge().invoke(cmd, args, options);
export const listen = (event, handler) => bridge().listen(event, handler);
export const convertFileSrc = (path, scheme) => bridge().convertFileSrc(path, scheme);
export const getVersion = () => bridge().getVersion();
export const checkUpdate = () => bridge().checkUpdate();
export const restart = () => bridge().restart();
