#pragma once
// Serves the embedded page to WebKit on parlix://localhost/. The scheme is registered as secure
// and CORS-enabled on the context; each request is answered from the page's assets, the entry
// page with its content security policy, and below ReplyBodies::kPathPrefix from the window's
// long replies (each once). Main thread only, like the context.
#include <webkit2/webkit2.h>

#include <memory>

#include "app/bridge/page_scheme.h"
#include "app/gtk/reply_bodies.h"

namespace parlix::app::gtk {

// The context keeps its own references to assets and replies for as long as it lives.
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const page_scheme::PageAssets> assets,
                          std::shared_ptr<ReplyBodies> replies = nullptr);

}  // namespace parlix::app::gtk
