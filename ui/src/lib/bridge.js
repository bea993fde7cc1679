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

// The newest entries of such a list, at least this many characters of them: enough for the
// first screen, which the page can show before the rest is read and parsed.
export const HEAD_CHARS = 64 * 1024;

// Lets the page's other work (a frame among it) run before the next slice.
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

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
 * slice; null for any other text. A slice cut inside an element would not parse, and any text
 * that does not slice cleanly is left to the one whole parse. `head` gets the first slice's
 * elements while more are to come.
 * @param {string} text
 * @param {() => Promise<void>} pause
 * @param {((first: unknown[]) => void) | undefined} head
 */
async function parseSliced(text, pause, head) {
  if (!text.startsWith('[\n') || !text.endsWith('\n]')) return null;
  const end = text.length - 2;
  const out = [];
  for (let start = 2; start < end;) {
    let stop = start + SLICE_CHARS >= end ? end : text.indexOf(',\n', start + SLICE_CHARS);
    if (stop < 0) stop = end;
    let slice;
    try {
      slice = JSON.parse(`[${text.slice(start, stop)}]`);
    } catch {
      return null;
    }
    for (const element of slice) out.push(element);
    start = stop + 2;
    if (start < end && head && out.length === slice.length) head(slice);
    if (start < end) await pause();
  }
  return out;
}

/**
 * The response's text, decoded piece by piece as it arrives where the page can, so a reply of
 * megabytes is not decoded in one task at its end. `head` gets a list's first elements
 * (listHead) as soon as they have arrived, once; none for a text that is no such list.
 * @param {Response} response
 * @param {((first: unknown[]) => void) | undefined} head
 */
async function readText(response, head) {
  if (!response.body?.pipeThrough || typeof TextDecoderStream === 'undefined') return response.text();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  const pieces = [];
  let length = 0;
  let waiting = head !== undefined;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return pieces.join('');
    pieces.push(value);
    length += value.length;
    if (waiting && length > HEAD_CHARS) {
      const sofar = pieces.join('');
      pieces.length = 0;
      pieces.push(sofar);
      const first = listHead(sofar);
      // Once; none for a text that is no such list, or one whose elements are each too long.
      if (first || !sofar.startsWith('[\n') || length > 16 * HEAD_CHARS) waiting = false;
      if (first) head(first);
    }
  }
}

/**
 * A command's reply text as its value: long array replies in slices, others at once. `head`
 * gets the first elements of a long list while the rest is parsed.
 * @param {string} reply
 * @param {() => Promise<void>} pause
 * @param {(first: unknown[]) => void} [head]
 */
export async function parseReply(reply, pause = nextTask, head = undefined) {
  if (typeof reply === 'string' && reply.length >= SLICED_REPLY_CHARS) {
    const sliced = await parseSliced(reply, pause, head);
    if (sliced) return sliced;
  }
  const parsed = parseJson(reply, 'reply');
  if (!parsed) throw `malformed reply from the core: ${String(reply).slice(0, 200)}`;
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

// The window: postMessage resolves with the reply's JSON text or rejects with the error text;
// the shell's pipe hands each delivered event over as (name, payload JSON text).
export function webkitTransport(win, { pause = nextTask } = {}) {
  const handler = win.webkit.messageHandlers[MESSAGE_HANDLER];
  /** @param {object} message @param {import('./events.js').InvokeOptions} [options] */
  async function send(message, { head } = {}) {
    let reply;
    try {
      reply = await handler.postMessage(JSON.stringify(message));
    } catch (error) {
      throw errorText(error);
    }
    return parseReply(reply, pause, head);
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
  { fetch = globalThis.fetch, EventSource = globalThis.EventSource, pause = nextTask } = {},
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
  async function send(message, { head } = {}) {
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
    const text = await readText(response, failed ? undefined : head);
    if (failed) throw text;
    return parseReply(text, pause);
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
    invoke(cmd, args = {}, { head } = {}) {
      const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return transport.send(binary ? { cmd, bytes: true } : { cmd, args }, { head });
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
