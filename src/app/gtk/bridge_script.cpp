/*
 * Supplies a script that keeps one page callback; events arriving before it is set are dropped,
 * and a repeated run changes nothing.
 */
#include "app/gtk/bridge_script.h"

namespace parlix::app::gtk {

std::string_view bridge_script() {
  return R"JS((() => {
  if (window.__parlix) return;
  let receiver = null;
  window.__parlix = Object.freeze({
    receive(callback) { receiver = callback; },
    __deliver(name, payload) { if (receiver) receiver(name, payload); },
  });
})();
)JS";
}

}  // namespace parlix::app::gtk
