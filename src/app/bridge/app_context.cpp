/*
 * Checks an asset table for its entry page and single entry script, then fills a context from
 * compiled-in settings and the digest of that script. build_app_context() applies this to the
 * embedded page.
 */
#include "app/bridge/app_context.h"

#include "app/bridge/content_security_policy.h"
#include "parlix_ui.h"

namespace parlix::app_context {

std::string_view to_string(ContextError error) {
  switch (error) {
    case ContextError::no_entry_page: return "the embedded page has no /index.html";
    case ContextError::script_count: return "the embedded page must have exactly one entry script, /assets/index-*.js";
  }
  return "unknown context error";
}

std::expected<AppContext, ContextError> create(std::span<const EmbeddedFile> assets) {
  const EmbeddedFile* script = nullptr;
  bool has_entry = false;
  for (const auto& file : assets) {
    if (file.path == "/index.html") has_entry = true;
    // The entry script; the parts it imports later (/assets/part-*.js) come from the same origin.
    if (file.path.starts_with("/assets/index-") && file.path.ends_with(".js")) {
      // A second match ends the search at once, so two scripts are reported as script_count even
      // when /index.html is missing too.
      if (script) return std::unexpected(ContextError::script_count);
      script = &file;
    }
  }
  if (!has_entry) return std::unexpected(ContextError::no_entry_page);
  if (!script) return std::unexpected(ContextError::script_count);

  AppContext context;
  context.updater.endpoints = {std::string(PARLIX_UPDATE_BASE_URL) + "/updates/linux/latest.json"};
  context.updater.pubkey = PARLIX_UPDATE_PUBKEY;
  // Only the span is stored, so the table behind it must outlive the context.
  context.assets = assets;
  context.script_digest = csp::script_digest(script->bytes);
  return context;
}

std::expected<AppContext, ContextError> build_app_context() { return create(ui::files()); }

}  // namespace parlix::app_context
