#include "app/gtk/bridge_script.h"

namespace parlix::app::gtk {

std::string_view bridge_script() {
  return R"JS((() => {
  if (window.__parlix || !window.webkit || !window.webkit.messageHandlers.parlix) return;
  const handler = window.webkit.messageHandlers.parlix;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const errorText = (error) => (error instanceof Error ? error.message : String(error));
  const listeners = new Map();
  window.__parlix = Object.freeze({
    invoke(cmd, args) {
      const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const message = binary ? { cmd, bytes: true } : { cmd, args: args === undefined ? {} : args };
      return post(message).then(
        (reply) => JSON.parse(reply),
        (error) => { throw errorText(error); });
    },
    async listen(event, callback) {
      let entries = listeners.get(event);
      if (!entries) {
        entries = new Set();
        listeners.set(event, entries);
        await post({ listen: event });
      }
      const entry = { callback };
      entries.add(entry);
      return () => {
        if (!entries.delete(entry) || entries.size > 0 || listeners.get(event) !== entries) return;
        listeners.delete(event);
        post({ unlisten: event }).catch(() => {});
      };
    },
    __deliver(event, payload) {
      const entries = listeners.get(event);
      if (!entries) return;
      const data = JSON.parse(payload);
      for (const entry of [...entries]) {
        try {
          entry.callback({ event, payload: data });
        } catch (error) {
          console.error('[events]', error);
        }
      }
    },
  });
})();
)JS";
}

}  // namespace parlix::app::gtk
