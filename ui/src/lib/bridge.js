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

/** @typedef {import('./event_hub.js').Handler} Handler */
/** @typedef {(name: string, handler: Handler) => Promise<() => void>} Subscribe */
/** @typedef {{ send: (message: object) => Promise<any>, subscribe: Subscribe }} Transport */
/**
 * The window as the shell opens it: the message handler that carries the messages, and the pipe
 * that hands the events over.
 * @typedef {{ webkit: { messageHandlers: Record<string, { postMessage: (text: string) => Promise<string> }> },
 *   [SHELL_PIPE]?: { receive: (deliver: (event: string, payload: string) => void) => void } }} ShellWindow
 */
/** @typedef {{ version: string, date?: string, body?: string }} FoundUpdate */

/** @param {unknown} text @param {string} what @returns {{ value: any } | null} */
function parseJson(text, what) {
  try {
    return { value: JSON.parse(/** @type {string} */ (text)) };
  } catch {
    console.error(`[bridge] ${what} is not JSON:`, String(text).slice(0, 200));
    return null;
  }
}

/**
 * A command's reply, its JSON text, as its value.
 * @param {string} text
 */
export function parseReply(text) {
  const parsed = parseJson(text, 'reply');
  if (!parsed) throw `malformed reply from the core: ${String(text).slice(0, 200)}`;
  return parsed.value;
}

/**
 * The listeners of both transports: the first listener of an event tells the core, the last one
 * to leave tells it again.
 * @param {EventHub} hub
 * @param {(message: object) => Promise<unknown>} send
 * @returns {Subscribe}
 */
function subscriptions(hub, send) {
  /** @type {Map<string, number>} */
  const counts = new Map();
  return async (name, handler) => {
    const remove = hub.add(name, handler);
    const count = counts.get(name) ?? 0;
    counts.set(name, count + 1);
    if (count === 0) {
      try {
        await send({ listen: name });
      } catch (error) {
        counts.set(name, (counts.get(name) ?? 1) - 1);
        remove();
        throw error;
      }
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      remove();
      const left = (counts.get(name) ?? 1) - 1;
      counts.set(name, left);
      if (left === 0) send({ unlisten: name }).catch((e) => console.warn('[bridge] unlisten', name, e));
    };
  };
}

// The window: postMessage resolves with the reply's JSON text or rejects with the error text;
// the shell's pipe hands each delivered event over as (name, payload JSON text).
/** @param {ShellWindow} win @returns {Transport} */
export function webkitTransport(win) {
  const handler = win.webkit.messageHandlers[MESSAGE_HANDLER];
  /** @param {object} message */
  async function send(message) {
    let reply;
    try {
      reply = await handler.postMessage(JSON.stringify(message));
    } catch (error) {
      throw errorText(error);
    }
    return parseReply(reply);
  }
  const hub = new EventHub();
  let receiving = false;
  const listen = subscriptions(hub, send);
  /** @type {Subscribe} */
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
/**
 * @param {string | URL} base
 * @param {{ fetch?: typeof globalThis.fetch, EventSource?: typeof globalThis.EventSource }} [seams]
 * @returns {Transport}
 */
export function httpTransport(base, { fetch = globalThis.fetch, EventSource = globalThis.EventSource } = {}) {
  const hub = new EventHub();
  /** @type {Promise<void> | null} */
  let opened = null;

  function openEvents() {
    opened ??= new Promise(
      /** @param {(value?: void) => void} resolve */ (resolve, reject) => {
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
      },
    );
    opened.catch(() => (opened = null));
    return opened;
  }

  /** @param {object} message */
  async function send(message) {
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
    const text = await response.text();
    if (failed) throw text;
    return parseReply(text);
  }

  // The stream is open before the core hears of the listener, so no event it sends is missed.
  const subscribe = subscriptions(hub, async (/** @type {{ listen?: string }} */ message) => {
    if (message.listen) await openEvents();
    return send(message);
  });
  return { send, subscribe };
}

/** @param {any} win the page's window */
export function selectTransport(win) {
  if (win.webkit?.messageHandlers?.[MESSAGE_HANDLER]) return webkitTransport(win);
  return httpTransport(new URL('./', win.location.href));
}

/** @param {Transport} transport */
export function createBridge(transport) {
  return {
    // Resolves with the command's reply or rejects with its error text.
    /** @param {string} cmd @param {unknown} [args] */
    invoke(cmd, args = {}) {
      const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return transport.send(binary ? { cmd, bytes: true } : { cmd, args });
    },
    // Resolves with the function that ends the subscription; each delivery is {event, payload}.
    /** @param {string} event @param {Handler} handler */
    listen(event, handler) {
      return transport.subscribe(event, handler);
    },
    // The URL under which the core serves the file at `path` for the scheme (session audio).
    /** @param {string} path @param {string} [scheme] @returns {Promise<string>} */
    convertFileSrc(path, scheme = 'audiostream') {
      return transport.send({ shell: 'path.convert_file_src', args: { path, scheme } });
    },
    /** @returns {Promise<string>} */
    getVersion() {
      return transport.send({ shell: 'app.version', args: {} });
    },
    // Resolves with null, or with the available update and the operation that installs it.
    async checkUpdate() {
      /** @type {FoundUpdate | null} */
      const found = await transport.send({ shell: 'updater.check', args: {} });
      if (!found) return null;
      return {
        version: found.version,
        date: found.date,
        body: found.body,
        // The shell answers once the update is installed; its progress reports (Started,
        // Progress, Finished) arrive meanwhile as the event updater-progress.
        /** @param {(progress: { event: string, data?: unknown }) => void} [onProgress] */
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

/** @type {ReturnType<typeof createBridge> | null} */
let defaultBridge = null;
function bridge() {
  defaultBridge ??= createBridge(selectTransport(globalThis.window));
  return defaultBridge;
}

/** @param {string} cmd @param {unknown} [args] */
export const invoke = (cmd, args) => bridge().invoke(cmd, args);
/** @param {string} event @param {Handler} handler */
export const listen = (event, handler) => bridge().listen(event, handler);
/** @param {string} path @param {string} [scheme] */
export const convertFileSrc = (path, scheme) => bridge().convertFileSrc(path, scheme);
export const getVersion = () => bridge().getVersion();
export const checkUpdate = () => bridge().checkUpdate();
export const restart = () => bridge().restart();
