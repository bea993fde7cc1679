#pragma once
// Serves the embedded page to WebKit on parlix://localhost/. The scheme is registered as secure
// and CORS-enabled on the context; each request is answered from the page's assets, the entry
// page with its content security policy. Main thread only, like the context.
#include <webkit2/webkit2.h>

#include <memory>

#include "app/bridge/page_scheme.h"

namespace parlix::app::gtk {

// The context keeps its own reference to the assets for as long as it lives.
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const page_scheme::PageAssets> assets);

}  // namespace parlix::app::gtk
