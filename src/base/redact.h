#pragma once
// The one place that takes secrets out of text before it goes into an error text, a log line or
// an event: text that quotes a vendor's reply (which may echo the request), a request or a URL.
// It removes every secret the process has handed to a request (the stored API keys and tokens,
// minted access tokens, a key the page typed for one call) and anything shaped like a
// credential: the value after "Bearer " or "Basic ", the value of a query parameter, header or
// member named like an API key, token, secret or password ("x-goog-api-key:", "\"access_token\":
// \"...\""), a "key" query parameter or a "key" whose value looks like a key (not a key name such
// as "key: Space"), and a string that begins the way the vendors' keys do ("sk-", "AIza").
#include <cstddef>
#include <string>
#include <string_view>

namespace parlix::redact {

// What stands in for a removed secret.
inline constexpr std::string_view kMark = "***";

// Shorter values are not remembered: removing every occurrence of them would garble ordinary
// text, and no real key or token is this short.
inline constexpr std::size_t kMinSecretBytes = 8;

// Adds a secret to those removed from now on, for the life of the process, in the spellings a
// reply may echo it in: as it is, escaped for JSON, percent- or form-encoded (either case, every
// byte or some), as HTML character references, in hex, and in base64 or base64url, also inside
// a longer encoded text ("user:key" of a Basic header, "Bearer key"). Safe from any thread.
void remember(std::string_view secret);

// The text with every remembered secret and every credential-shaped value replaced by kMark.
std::string secrets(std::string_view text);

// secrets(), with line breaks and other control characters escaped ("\n", "\r", "\u{1b}"), so
// a quoted body can neither break a log line nor forge one.
std::string for_log(std::string_view text);

}  // namespace parlix::redact
