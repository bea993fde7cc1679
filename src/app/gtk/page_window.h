#pragma once
// The window `main` as the application shows it: the context's title and sizes, the embedded
// page served on parlix://localhost/ under its content security policy, and the shell
// operations the page may call.
#include <string>

#include "app/bridge/app_context.h"
#include "app/gtk/main_window.h"

namespace parlix::app::gtk {

struct AudioServerAddress {
  std::string origin;    // "http://127.0.0.1:PORT"; empty while no session-audio server runs
  std::string base_url;  // "http://127.0.0.1:PORT/TOKEN/"
};

WindowOptions page_window_options(const app_context::AppContext& context, const AudioServerAddress& audio);

}  // namespace parlix::app::gtk
