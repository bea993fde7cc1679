#pragma once
// Serving the embedded page on the secure custom scheme parlix://localhost/, and the rule that
// keeps the web view on it. Free of GTK: the shell's scheme handler and the test host both
// turn a request path into one of these responses.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/app_context.h"
#include "base/embedded.h"

namespace parlix::page_scheme {

inline constexpr std::string_view kScheme = "parlix";
inline constexpr std::string_view kOrigin = "parlix://localhost";
inline constexpr std::string_view kPageUrl = "parlix://localhost/";

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::span<const unsigned char> body;                       // embedded bytes, or the text below
  std::string text;                                          // the body of an error answer

  std::string_view body_view() const {
    return body.empty() ? std::string_view(text)
                        : std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  }
};

class PageAssets {
 public:
  // policy: the content security policy sent with every HTML page.
  PageAssets(std::span<const EmbeddedFile> files, std::string policy);

  // path: "/", "/index.html", "/assets/index-....js" (query and fragment ignored). method
  // GET or HEAD; anything else is 405. An unknown path is 404.
  Response serve(std::string_view method, std::string_view path) const;
  // serve for a full parlix://localhost URI; any other URI is 404.
  Response serve_uri(std::string_view method, std::string_view uri) const;

  const std::string& policy() const { return policy_; }

 private:
  std::span<const EmbeddedFile> files_;
  std::string policy_;
};

// The embedded page of the context, with the policy naming the session-audio server's origin
// ("http://127.0.0.1:PORT"; empty while none runs).
PageAssets page_assets(const app_context::AppContext& context, std::string audio_origin);

// The path of a parlix://localhost URI ("/" for the bare origin); empty for any other URI.
std::string request_path(std::string_view uri);

// Whether the web view may navigate to uri: only addresses on the page's own origin. A file
// dropped on the window, an outside link or another scheme are refused.
bool navigation_allowed(std::string_view uri);

}  // namespace parlix::page_scheme
