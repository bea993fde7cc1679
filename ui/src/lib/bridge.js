// The page's one way to the core: commands, events, file URLs and the application version.
// In the window the shell's WebKit message handler carries the calls and the shell pushes
// events into the page; under the test host the same messages go over HTTP and the events
// arrive as Server-Sent Events. Both speak one message form:
//   request  {kind: "invoke", cmd, args} | {kind: "shell", op, args}
//   reply    {ok: value} | {error: text}
import { EventHub } from './event_hub.js';

export const MESSAGE_HANDLER = 'parlix';
export const PAGE_HOOK = '__parlixBridge';

// A rejected call carries the core's error text unchanged.
function decodeReply(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw `malformed reply from the core: ${String(text).slice(0, 200)}`;
  }
  if (reply && typeof reply === 'object' && 'error' in reply) throw String(reply.error);
  if (reply && typeof reply === 'object' && 'ok' in reply) return reply.ok;
  throw `malformed reply from the core: ${String(text).slice(0, 200)}`;
}

function parsePayload(text) {
  try {
    return JSON.parse(text);
  } catch {
    console.error('[bridge] event payload is not JSON:', String(text).slice(0, 200));
    return undefined;
  }
}

export function webkitTransport(win) {
  const handler = win.webkit.messageHandlers[MESSAGE_HANDLER];
  const hub = new EventHub();
  // The shell calls deliver(name, payloadJson) with the JSON text as data, never as script.
  Object.defineProperty(win, PAGE_HOOK, {
    value: Object.freeze({
      deliver(name, payloadJson) {
        const payload = parsePayload(payloadJson);
        if (payload !== undefined) hub.deliver(String(name), payload);
      },
    }),
    configurable: false,
    writable: false,
  });
  return {
    async request(message) {
      return decodeReply(await handler.postMessage(JSON.stringify(message)));
    },
    async subscribe(name, handler) {
      return hub.add(name, handler);
    },
  };
}

// base: the URL of the page's folder, below which the test host answers "bridge" and "events".
export function httpTransport(base, { fetch = globalThis.fetch, EventSource = globalThis.EventSource } = {}) {
  const hub = new EventHub();
  let opened = null;

  function openEvents() {
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      const source = new EventSource(new URL('events', base).href);
      let isOpen = false;
      source.onopen = () => {
        isOpen = true;
        resolve();
      };
      source.onerror = () => {
        if (!isOpen) reject('cannot reach the event stream');
      };
      source.onmessage = (message) => {
        const frame = parsePayload(message.data);
        if (frame && typeof frame.event === 'string') hub.deliver(frame.event, frame.payload);
      };
    });
    opened.catch(() => (opened = null));
    return opened;
  }

  return {
    async request(message) {
      let response;
      try {
        response = await fetch(new URL('bridge', base).href, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(message),
        });
      } catch (error) {
        throw `cannot reach the core: ${error}`;
      }
      return decodeReply(await response.text());
    },
    // Resolves once the stream is open, so that no event emitted afterwards is missed.
    async subscribe(name, handler) {
      const remove = hub.add(name, handler);
      try {
        await openEvents();
      } catch (error) {
        remove();
        throw error;
      }
      return remove;
    },
  };
}

export function selectTransport(win) {
  if (win.webkit?.messageHandlers?.[MESSAGE_HANDLER]) return webkitTransport(win);
  return httpTransport(new URL('./', win.location.href));
}

export function createBridge(transport) {
  return {
    // Resolves with the command's reply or rejects with its error text.
    invoke(cmd, args = {}) {
      return transport.request({ kind: 'invoke', cmd, args });
    },
    // Resolves with the function that ends the subscription; each delivery is {event, payload}.
    listen(event, handler) {
      return transport.subscribe(event, handler);
    },
    // The URL under which the core serves the file at `path` for the scheme (session audio).
    convertFileSrc(path, scheme = 'audiostream') {
      return transport.request({ kind: 'shell', op: 'path.convert_file_src', args: { path, scheme } });
    },
    getVersion() {
      return transport.request({ kind: 'shell', op: 'app.version', args: {} });
    },
  };
}

let defaultBridge = null;
function bridge() {
  defaultBridge ??= createBridge(selectTransport(globalThis.window));
  return defaultBridge;
}

export const invoke = (cmd, args) => bridge().invoke(cmd, args);
export const listen = (event, handler) => bridge().listen(event, handler);
export const convertFileSrc = (path, scheme) => bridge().convertFileSrc(path, scheme);
export const getVersion = () => bridge().getVersion();
