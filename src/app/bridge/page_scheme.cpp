/*
 * Maps a request to an embedded file or a plain-text error. serve_uri first reduces a full URI to
 * a path with request_path, then serve looks that path up among the files. navigation_allowed uses
 * the same reduction, so navigation and serving agree on which URIs belong to the page's origin.
 */
#include "app/bridge/page_scheme.h"

#include "app/bridge/content_security_policy.h"

namespace parlix::page_scheme {

namespace {

std::string_view without_query(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

// body stays empty here, which makes body_view fall back to text.
Response error_response(int status, std::string text) {
  Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.text = std::move(text);
  return response;
}

}  // namespace

// files is kept as a span, not copied, so the embedded files must outlive this object.
PageAssets::PageAssets(std::span<const EmbeddedFile> files, std::string policy)
    : files_(files), policy_(std::move(policy)) {}

Response PageAssets::serve(std::string_view method, std::string_view path) const {
  if (method != "GET" && method != "HEAD") return error_response(405, "Method not allowed");
  path = without_query(path);
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& file : files_) {
    if (file.path != path) continue;
    Response response;
    const bool html = file.content_type == "text/html";
    response.content_type = html ? "text/html; charset=utf-8" : std::string(file.content_type);
    response.body = file.bytes;
    response.headers.emplace_back("Cache-Control", "no-cache");
    if (html) response.headers.emplace_back("Content-Security-Policy", policy_);
    return response;
  }
  return error_response(404, "Not found");
}

// The policy is fixed at this point: a change of audio_origin needs a new PageAssets.
PageAssets page_assets(const app_context::AppContext& context, std::string audio_origin) {
  csp::PolicySources sources{context.script_digest, std::move(audio_origin), csp::remote_origins()};
  return PageAssets(context.assets, csp::content_security_policy(sources));
}

Response PageAssets::serve_uri(std::string_view method, std::string_view uri) const {
  const std::string path = request_path(uri);
  return path.empty() ? error_response(404, "Not found") : serve(method, path);
}

std::string request_path(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return {};
  const auto rest = uri.substr(kOrigin.size());
  if (rest.empty()) return "/";
  // "parlix://localhost.evil/" or "parlix://localhost:80@x/" name another authority.
  if (rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
  return rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
}

bool navigation_allowed(std::string_view uri) { return !request_path(uri).empty(); }

}  // namespace parlix::page_scheme
