#pragma once
// The one static description of the application that the shell is built from: identity, the
// only window, the page's content security policy, the updater's settings and the embedded
// page. Every value is compiled in; nothing is read from disk and nothing changes at run time.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"

namespace parlix::app_context {

struct ProductIdentity {
  std::string_view product_name = "Parlix";
  std::string_view version = PARLIX_VERSION;
  std::string_view identifier = "com.parlix.app";
  std::string_view package_name = "parlix";
};

struct Size {
  int width = 0;
  int height = 0;
};

// Every property not named here keeps the shell's default; there is no second window.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Parlix";
  Size inner_size{880, 620};
  Size min_inner_size{500, 400};
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool link_previews = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release manifest
  std::string pubkey;                  // Base64 of a two-line minisign public-key file
};

struct AppContext {
  ProductIdentity identity;
  WindowConfig window;
  UpdaterConfig updater;
  std::span<const EmbeddedFile> assets;  // the built page: /index.html, /assets/..., /icon.png
  std::string script_digest;             // "'sha256-<Base64>'" of the page's entry script
};

enum class ContextError {
  no_entry_page,  // the asset table has no /index.html
  script_count,   // not exactly one entry script, /assets/index-*.js
};
std::string_view to_string(ContextError error);

// Builds the context over an asset table; the digest is that of the table's entry script.
std::expected<AppContext, ContextError> create(std::span<const EmbeddedFile> assets);

// The context over the page embedded into this executable.
std::expected<AppContext, ContextError> build_app_context();

// "1.0.6": MAJOR.MINOR.PATCH, numbers without leading zeros, then optional "-pre" and
// "+build" parts of letters, digits, dots and dashes.
constexpr bool is_semantic_version(std::string_view v) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (v[start] == '0' && i - start > 1)) return false;
  }
  for (const char mark : {'-', '+'}) {
    if (i < v.size() && v[i] == mark) {
      const std::size_t start = ++i;
      while (i < v.size() && v[i] != '+' &&
             ((v[i] >= '0' && v[i] <= '9') || (v[i] >= 'a' && v[i] <= 'z') || (v[i] >= 'A' && v[i] <= 'Z') ||
              v[i] == '.' || v[i] == '-'))
        ++i;
      if (i == start) return false;
    }
  }
  return i == v.size();
}

static_assert(is_semantic_version(PARLIX_VERSION), "the product version must be a semantic version");

}  // namespace parlix::app_context
