#pragma once
// Local copy of the prompt templates the account service publishes by kind and language, kept in
// prompts_cache.json under $XDG_CONFIG_HOME/ondrel. Lookups read the file afresh every time and
// never go to the network; without a usable template the caller uses its built-in prompt.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <stop_token>

#include "base/clock.h"
#include "base/io_error.h"

namespace parlix::prompt_cache {

struct PromptEntry {
  std::string template_text;  // "template" in the file
  std::uint32_t version = 0;
  std::string updated_at;
  bool operator==(const PromptEntry&) const = default;
};

// kind -> language -> entry
using Templates = std::map<std::string, std::map<std::string, PromptEntry>>;

struct PromptCache {
  std::string fetched_at;  // set by us at fetch time, RFC 3339 UTC
  std::string version;     // the service's label of the template set, as received
  Templates templates;     // flattened into the top-level object in the file
  bool operator==(const PromptCache&) const = default;
};

// Reads a cache file or a service reply. Every top-level member other than "fetched_at" and
// "version" must be an object of entries; anything else makes the whole document unreadable.
std::expected<PromptCache, std::string> parse_cache(std::string_view text);

// Pretty JSON (two-space indent): fetched_at, version, then the kinds.
std::string to_json_text(const PromptCache& cache);

// Number of templates: languages summed over all kinds.
std::size_t template_count(const PromptCache& cache);

// "2025-03-07T13:05:09.123456+00:00"
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// $XDG_CONFIG_HOME/ondrel/prompts_cache.json (else ~/.config/ondrel, else ./ondrel); creates the
// folder, ignoring a failure, which the following read or write then reports.
std::filesystem::path cache_path();

// Rewrites the cache file through prompts_cache.json.tmp and a rename; concurrent saves are
// serialised, so the file always holds one complete cache.
std::expected<void, IoError> save(const PromptCache& cache);

// The template of kind and language (exact, case-sensitive), untrimmed; nothing when the file is
// missing, unreadable or corrupt, the kind or language is absent, or the template is blank.
std::optional<std::string> get_template(std::string_view kind, std::string_view language);

// A service reply's body: parsed, stamped with fetched_at = now and saved. Returns the number of
// templates stored, or "parse: {}" / "write: {}"; the previous file stays on any failure.
std::expected<std::size_t, std::string> store_reply(std::string_view body, std::chrono::system_clock::time_point now);

inline constexpr std::chrono::seconds kFetchTimeout{10};

// GET "<account service>/api/prompts" on a fresh client of its own (not the shared pool), then
// store_reply. Errors: "network: {}" when no status came (a time-out too), "HTTP {}" with a
// status that is not a success, "parse: {}" for a success reply that broke off or does not
// parse, "write: {}".
std::expected<std::size_t, std::string> fetch_and_store(Clock& clock = real_clock(), std::stop_token stop = {},
                                                        std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace parlix::prompt_cache
