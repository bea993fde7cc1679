/*
 * Serves a small in-memory set of files through PageAssets and checks status, content type, body
 * and policy header for each request. The same rules are then checked one level up, for whole
 * URIs, where the origin decides before the path is looked up. The policy text is either handed in
 * directly or built by page_assets from an application context and an audio origin. The last test
 * covers the check on navigation, which has to agree with the path taken from the URI.
 */
#include "app/bridge/page_scheme.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlix::page_scheme {
namespace {

// Views the characters without copying them, so the text must outlive the span. The literals used
// below last for the whole run.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

const std::vector<EmbeddedFile> kFiles{
    {"/index.html", bytes_of("<!doctype html>"), "text/html"},
    {"/assets/index-x.js", bytes_of("console.log(1)"), "text/javascript"},
    {"/icon.png", bytes_of("\x89PNG"), "image/png"},
};

// Compares names exactly, including case. The marker for an absent header keeps it apart from one
// that is present but empty.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

TEST(PageScheme, ServesTheEntryPageWithItsPolicyAndAssetsWithout) {
  const PageAssets assets(kFiles, "default-src 'self'");
  // The empty path and "/" both mean the entry page, and a query or fragment is cut off before the
  // lookup.
  for (const auto* path : {"/", "", "/index.html", "/?x=1", "/index.html#top"}) {
    SCOPED_TRACE(path);
    const auto r = assets.serve("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body_view(), "<!doctype html>");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'");
  }
  // HEAD is answered like GET, body included, and only the HTML page carries the policy.
  const auto script = assets.serve("HEAD", "/assets/index-x.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.body_view(), "console.log(1)");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<none>");
}

TEST(PageScheme, RefusesUnknownPathsAndMethods) {
  const PageAssets assets(kFiles, "p");
  // Paths are matched as written: dot segments are not resolved, a doubled slash is not folded,
  // case counts and a folder has no listing.
  for (const auto* path : {"/missing.js", "/assets/../index.html", "//index.html", "/ICON.PNG", "/assets/"}) {
    SCOPED_TRACE(path);
    const auto r = assets.serve("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body_view(), "Not found");
  }
  EXPECT_EQ(assets.serve("POST", "/index.html").status, 405);
  EXPECT_EQ(assets.serve_uri("GET", "parlix://localhost/icon.png").status, 200);
  EXPECT_EQ(assets.serve_uri("GET", "parlix://elsewhere/icon.png").status, 404);
}

TEST(PageScheme, PolicyOfTheContextNamesItsDigestAndTheAudioOrigin) {
  const auto context = app_context::create(kFiles);
  ASSERT_TRUE(context);
  const auto assets = page_assets(*context, "http://127.0.0.1:5555");
  const auto r = assets.serve("GET", "/");
  const auto policy = header(r, "Content-Security-Policy");
  // Browsers that know hash sources ignore 'unsafe-inline' once script-src holds a hash, so the
  // order and presence of both parts matter here.
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' " + context->script_digest + ";"), std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' http://127.0.0.1:5555"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:5555 https://"), std::string::npos);
}

TEST(PageScheme, NavigationStaysOnThePageOrigin) {
  struct Case {
    const char* uri;
    const char* path;  // "" when refused
  };
  const Case cases[] = {
      {"parlix://localhost/", "/"},
      {"parlix://localhost", "/"},
      {"parlix://localhost/index.html?x#y", "/index.html?x#y"},
      {"parlix://localhost?x", "/?x"},
      {"parlix://localhost.evil/", ""},
      {"parlix://localhost:80@evil/", ""},
      {"parlix://other/", ""},
      {"file:///home/u/Downloads/dropped.html", ""},
      {"https://example.invalid/", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(request_path(c.uri), c.path);
    // Wrapped in a string_view to compare characters; two plain pointers would be compared by
    // address.
    EXPECT_EQ(navigation_allowed(c.uri), std::string_view(c.path) != "");
  }
}

}  // namespace
}  // namespace parlix::page_scheme
