/*
 * These tests cover the application's fixed description, the layout of the embedded page and the
 * content security policy built for it. Small hand-made file lists go through create to show which
 * pages are accepted and which script supplies the digest. That digest then appears as a source in
 * the policy text, whose exact wording is compared, because one changed token alters what the page
 * may load.
 */
#include "app/bridge/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/content_security_policy.h"
#include "parlix_ui.h"

namespace parlix::app_context {
namespace {

// The span views the caller's characters without copying them, so the text must outlive it. The
// cast only changes the element type.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The contents are a view of text. The tests pass string literals, which last for the whole
// program.
EmbeddedFile file(std::string_view path, std::string_view text, std::string_view type = "text/javascript") {
  return {path, bytes_of(text), type};
}

TEST(AppContext, DescribesTheProductItsWindowAndTheUpdater) {
  const auto context = build_app_context();
  ASSERT_TRUE(context) << to_string(context.error());
  EXPECT_EQ(context->identity.product_name, "Parlix");
  EXPECT_EQ(context->identity.version, "1.0.6");
  EXPECT_EQ(context->identity.identifier, "com.parlix.app");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.inner_size.width, 880);
  EXPECT_EQ(context->window.inner_size.height, 620);
  EXPECT_EQ(context->window.min_inner_size.width, 500);
  EXPECT_EQ(context->window.min_inner_size.height, 400);
  // Asserted rather than expected, because the lines below index the first endpoint.
  ASSERT_EQ(context->updater.endpoints.size(), 1u);
  EXPECT_TRUE(context->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context->updater.endpoints[0].ends_with("/updates/linux/latest.json"));
  EXPECT_EQ(context->updater.pubkey.size(), 152u);
}

// Sorts each embedded file into one of the known kinds and fails on one that fits none, so a new
// sort of asset has to be added here on purpose. The counts and flags are checked after the loop,
// since a missing file would not show up inside it.
TEST(AppContext, EmbedsTheBuiltPageInItsLayout) {
  const auto files = ui::files();
  int scripts = 0, parts = 0, sheets = 0;
  bool entry = false, icon = false;
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.path));
    if (f.path == "/index.html") {
      entry = true;
      EXPECT_EQ(f.content_type, "text/html");
      EXPECT_NE(f.text().find("lang=\"nl\""), std::string_view::npos);
      EXPECT_NE(f.text().find("<div id=\"app\"></div>"), std::string_view::npos);
    } else if (f.path == "/icon.png") {
      icon = true;
      EXPECT_EQ(f.content_type, "image/png");
    } else if (f.path.starts_with("/assets/index-") && f.path.ends_with(".js")) {
      ++scripts;
      // The page refers to its script relatively, so a dot goes before the embedded path:
      // "/assets/index-x.js" is looked up as "./assets/index-x.js".
      EXPECT_NE(ui::find("/index.html")->text().find(std::string(".") + std::string(f.path)), std::string_view::npos)
          << "the entry page loads the embedded script";
    } else if (f.path.starts_with("/assets/part-") && f.path.ends_with(".js")) {
      ++parts;
      EXPECT_EQ(f.content_type, "text/javascript");
    } else if (f.path.starts_with("/assets/index-") && f.path.ends_with(".css")) {
      ++sheets;
    } else {
      ADD_FAILURE() << "unexpected asset";
    }
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(icon);
  EXPECT_EQ(scripts, 1);
  EXPECT_GT(parts, 0) << "the views off the first screen and the other languages come later";
  EXPECT_EQ(sheets, 1);
}

// The two lists differ in the script's name and contents, while the page is the same, so a digest
// taken from the page would make them equal.
TEST(AppContext, DigestIsThatOfTheEmbeddedScriptAndFollowsIt) {
  const std::vector<EmbeddedFile> a{file("/index.html", "<html>", "text/html"), file("/assets/index-a.js", "one")};
  const std::vector<EmbeddedFile> b{file("/index.html", "<html>", "text/html"), file("/assets/index-b.js", "two")};
  const auto first = create(a);
  const auto second = create(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->script_digest, csp::script_digest(bytes_of("one")));
  EXPECT_NE(first->script_digest, second->script_digest);
  // SHA-256 gives 32 bytes, which are 44 Base64 characters. The "sha256-" prefix adds 7 and the
  // two single quotes add 2, which makes 53.
  EXPECT_EQ(first->script_digest.size(), 53u);
}

TEST(AppContext, RefusesAPageWithoutEntryOrWithOtherThanOneEntryScript) {
  // Holds exactly one entry script, so the missing page is the only reason left for the refusal.
  const std::vector<EmbeddedFile> no_entry{file("/assets/index-a.js", "x")};
  const std::vector<EmbeddedFile> no_script{file("/index.html", "<html>", "text/html")};
  const std::vector<EmbeddedFile> two{file("/index.html", "<html>", "text/html"), file("/assets/index-a.js", "1"),
                                      file("/assets/index-b.js", "2")};
  // A part script does not count as an entry script, so this list fails in the same way as one
  // with no script at all.
  const std::vector<EmbeddedFile> parts_only{file("/index.html", "<html>", "text/html"),
                                             file("/assets/part-a.js", "1")};
  // The part comes before the entry script, which shows that the script is picked by its name and
  // not by its position. The digest below is therefore that of "2".
  const std::vector<EmbeddedFile> with_parts{file("/index.html", "<html>", "text/html"), file("/assets/part-a.js", "1"),
                                             file("/assets/index-b.js", "2")};
  EXPECT_EQ(create(no_entry).error(), ContextError::no_entry_page);
  EXPECT_EQ(create(no_script).error(), ContextError::script_count);
  EXPECT_EQ(create(two).error(), ContextError::script_count);
  EXPECT_EQ(create(parts_only).error(), ContextError::script_count);
  ASSERT_TRUE(create(with_parts));
  EXPECT_EQ(create(with_parts)->script_digest, csp::script_digest(bytes_of("2")));
}

TEST(AppContext, SemanticVersions) {
  for (const auto* good : {"1.0.6", "0.0.0", "10.20.30", "1.0.0-rc.1", "1.0.0+build.5", "1.0.0-beta+exp.sha.5114f85"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(is_semantic_version(good));
  }
  // Among the refused forms are missing numbers, a leading zero, a suffix sign with nothing after
  // it, a "v" prefix and a trailing blank. The whole text has to match.
  for (const auto* bad : {"", "1", "1.0", "1.0.", "01.0.0", "1.0.0-", "1.0.0+", "v1.0.0", "1.0.0 ", "1.a.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_semantic_version(bad));
  }
}

TEST(ContentSecurityPolicy, NamesTheDigestTheAudioOriginAndTheServices) {
  const csp::PolicySources sources{"'sha256-abc='", "http://127.0.0.1:4711", {"https://*.groq.com", "https://x.test"}};
  EXPECT_EQ(csp::content_security_policy(sources),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-abc='; "
            "style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' http://127.0.0.1:4711 https://*.groq.com https://x.test; "
            "media-src 'self' http://127.0.0.1:4711");
  // An empty audio origin and an empty service list leave no stray blank or empty source behind,
  // and both directives keep 'self'.
  EXPECT_EQ(csp::content_security_policy({"'sha256-abc='", "", {}}),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-abc='; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self'; media-src 'self'");
}

TEST(ContentSecurityPolicy, DigestIsBase64OfSha256) {
  // SHA-256("abc") in Base64.
  const std::string_view abc = "abc";
  // The digest comes with its single quotes, as a hash source must have them in a policy, so it
  // can be inserted unchanged.
  EXPECT_EQ(csp::script_digest(bytes_of(abc)), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ContentSecurityPolicy, RemoteOriginsAreHttpsOriginsInOrder) {
  const auto origins = csp::remote_origins();
  ASSERT_EQ(origins.size(), 5u);
  EXPECT_EQ(origins[0], "https://*.groq.com");
  EXPECT_EQ(origins[1], "https://api.openai.com");
  EXPECT_EQ(origins[2], "https://generativelanguage.googleapis.com");
  // This origin follows the account base URL set at build time, so the expectation is derived from
  // the same macro instead of being spelled out.
  EXPECT_EQ(origins[3], csp::origin_of(PARLIX_ACCOUNT_BASE_URL));
  for (const auto& origin : origins) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(origin.starts_with("https://"));
    EXPECT_EQ(origin.find('/', 8), std::string::npos);
  }
  // The port stays, while path and query go. Without a scheme or a host there is no origin, and
  // the result is empty.
  EXPECT_EQ(csp::origin_of("https://a.test:8443/api/x?y"), "https://a.test:8443");
  EXPECT_EQ(csp::origin_of("no-scheme/path"), "");
  EXPECT_EQ(csp::origin_of("https:///path"), "");
}

}  // namespace
}  // namespace parlix::app_context
