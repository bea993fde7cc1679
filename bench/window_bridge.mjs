// The window's way to the core in a chromium page under the test host, run before the page's
// scripts: the page then takes its window transport, as in WebKitGTK. The message handler's
// reply arrives as one whole text, as the shell hands it over; a worker reads it from the test
// host's bridge and passes it on, so the page's thread does no more for it than take the text,
// much as the web process takes it from the shell. Events come from the host's stream through
// the shell's pipe (window.__parlix), as bridge_script.cpp delivers them. The worker is made
// from a blob, which the page's content security policy would refuse: the page is opened with
// that policy bypassed.
export const WINDOW_BRIDGE_SCRIPT = `(() => {
  const base = new URL('./', location.href).href;
  const worker = new Worker(URL.createObjectURL(new Blob([\`
    onmessage = async ({ data: { id, url, body } }) => {
      try {
        const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        const text = await response.text();
        const failed = !response.ok || response.headers.get('Parlix-Reply') === 'error';
        postMessage({ id, text, failed });
      } catch (error) {
        postMessage({ id, text: String(error), failed: true });
      }
    };
  \`], { type: 'text/javascript' })));
  const waiting = new Map();
  let next = 0;
  worker.onmessage = ({ data: { id, text, failed } }) => {
    const call = waiting.get(id);
    waiting.delete(id);
    if (failed) call.reject(text);
    else call.resolve(text);
  };
  const postMessage = (body) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, { resolve, reject });
      worker.postMessage({ id, url: base + 'bridge', body });
    });
  window.webkit = { messageHandlers: { parlix: { postMessage } } };
  let receiver = null;
  window.__parlix = Object.freeze({ receive(callback) { receiver = callback; } });
  const events = new EventSource(base + 'events');
  events.onmessage = (message) => {
    const frame = JSON.parse(message.data);
    if (receiver) receiver(frame.event, JSON.stringify(frame.payload ?? null));
  };
})();`;
