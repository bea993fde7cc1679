/*
 * Gathers the window's options from the application context and the audio address, building assets
 * and operations at once but leaving scheme registration to a callback that MainWindow runs before
 * it creates the view.
 */
#include "app/gtk/page_window.h"

#include "app/bridge/page_scheme.h"
#include "app/bridge/shell_operations.h"
#include "app/gtk/page_scheme_handler.h"

namespace parlix::app::gtk {

WindowOptions page_window_options(const app_context::AppContext& context, const AudioServerAddress& audio) {
  WindowOptions options;
  options.title = std::string(context.window.title);
  options.width = context.window.inner_size.width;
  options.height = context.window.inner_size.height;
  options.min_width = context.window.min_inner_size.width;
  options.min_height = context.window.min_inner_size.height;
  options.origin = std::string(page_scheme::kOrigin);
  options.start_uri = std::string(page_scheme::kPageUrl);
  auto assets = std::make_shared<const page_scheme::PageAssets>(page_scheme::page_assets(context, audio.origin));
  // Captured by value: the callback runs after this function has returned, and copies of the
  // options share one set of assets.
  options.prepare_context = [assets](WebKitWebContext* web_context) { register_page_scheme(web_context, assets); };
  options.operations = std::make_shared<const shell::Operations>(
      shell::make_operations(std::string(context.identity.version), audio.base_url));
  return options;
}

}  // namespace parlix::app::gtk
