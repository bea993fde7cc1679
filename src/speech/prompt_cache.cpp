/*
 * Turns a service reply into a checked PromptCache, writes it to a JSON file and answers template
 * lookups from that file. fetch_and_store gets the reply over HTTP and hands its body to
 * store_reply, which parses, stamps and saves it; get_template runs the same parser over the saved
 * file, so both sources obey one set of rules. No cache is kept in memory between calls: the file
 * is the state the two paths share, so what to_json_text writes must stay readable for
 * parse_cache.
 */
#include "speech/prompt_cache.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_failure.h"
#include "base/http_status.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::prompt_cache {
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kFileName = "prompts_cache.json";

// The where text names the entry and in_entry puts it before each field error, so a bad field of
// kind `a`, language `nl` is reported as "entry `a`.`nl`: ...". Only the template is required: an
// absent version stays 0 and an absent updated_at becomes empty.
std::expected<PromptEntry, std::string> parse_entry(const Json& value, std::string_view where) {
  if (!value.is_object()) return std::unexpected(fmt::format("{} is not an object", where));
  const auto in_entry = [where](std::string e) { return fmt::format("{}: {}", where, e); };
  PromptEntry entry;
  entry.template_text = TRY_MAP(json_fields::required_string(value, "template"), in_entry);
  if (const auto version = TRY_MAP(json_fields::optional_u32(value, "version"), in_entry)) entry.version = *version;
  entry.updated_at = TRY_MAP(json_fields::optional_string(value, "updated_at"), in_entry).value_or("");
  return entry;
}

fs::path config_home() {
  // A relative value is skipped, as the XDG base directory rules ask, and so is an empty one,
  // whose first character is the terminating zero.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / ".config";
  return ".";
}

}  // namespace

std::expected<PromptCache, std::string> parse_cache(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("the document is not an object"));
  PromptCache cache;
  for (const auto& [key, value] : doc->items()) {
    // These two names share the top level with the kinds, so they must be picked out before the
    // object check below, which would reject their string values.
    if (key == "fetched_at" || key == "version") {
      if (!value.is_string()) return std::unexpected(json_fields::type_error(key, "a string"));
      (key == "version" ? cache.version : cache.fetched_at) = value.get<std::string>();
      continue;
    }
    if (!value.is_object()) return std::unexpected(fmt::format("kind `{}` is not an object", key));
    // Creates the kind even when it has no languages, so an empty object survives a save and a
    // reload while adding nothing to template_count.
    auto& languages = cache.templates[key];
    for (const auto& [language, entry_json] : value.items()) {
      auto entry = TRY(parse_entry(entry_json, fmt::format("entry `{}`.`{}`", key, language)));
      languages.emplace(language, std::move(entry));
    }
  }
  return cache;
}

std::string to_json_text(const PromptCache& cache) {
  Json doc = Json::object();
  doc["fetched_at"] = cache.fetched_at;
  doc["version"] = cache.version;
  for (const auto& [kind, languages] : cache.templates) {
    Json entries = Json::object();
    for (const auto& [language, e] : languages) {
      entries[language] = Json{{"template", e.template_text}, {"version", e.version}, {"updated_at", e.updated_at}};
    }
    doc[kind] = std::move(entries);
  }
  return json::dump(doc, 2);
}

std::size_t template_count(const PromptCache& cache) {
  std::size_t n = 0;
  for (const auto& [kind, languages] : cache.templates) n += languages.size();
  return n;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps the fraction between 0 and 999999 for times before 1970
  // too: a quarter of a second before the epoch gives secs -1 and a remainder of 750000, printed
  // as ".750000".
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}+00:00", stamp, (micros - secs).count());
}

// Lookups come through here as well as saves, so even get_template may create the folder.
fs::path cache_path() {
  const fs::path dir = config_home() / "ondrel";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / kFileName;
}

std::expected<void, IoError> save(const PromptCache& cache) {
  return files::write_atomic(cache_path(), to_json_text(cache), "json.tmp");
}

std::optional<std::string> get_template(std::string_view kind, std::string_view language) {
  const auto text = files::read_text(cache_path());
  if (!text) return std::nullopt;
  // The document is accepted or rejected whole, so one malformed entry under another kind also
  // makes this lookup come back empty.
  const auto cache = parse_cache(*text);
  if (!cache) return std::nullopt;
  const auto k = cache->templates.find(std::string(kind));
  if (k == cache->templates.end()) return std::nullopt;
  const auto l = k->second.find(std::string(language));
  if (l == k->second.end() || text::trim(l->second.template_text).empty()) return std::nullopt;
  return l->second.template_text;
}

std::expected<std::size_t, std::string> store_reply(std::string_view body, std::chrono::system_clock::time_point now) {
  auto cache = parse_cache(body);
  if (!cache) return std::unexpected("parse: " + cache.error());
  // Replaces any fetched_at the body carried, so the stored time comes from the caller's clock and
  // not from the service.
  cache->fetched_at = rfc3339_utc(now);
  if (auto saved = save(*cache); !saved) return std::unexpected("write: " + saved.error().message());
  return template_count(*cache);
}

std::expected<std::size_t, std::string> fetch_and_store(Clock& clock, std::stop_token stop,
                                                        std::chrono::milliseconds timeout) {
  auto client = http::one_shot_client(http::ClientOptions::library_defaults());
  if (!client) return std::unexpected("network: " + client.error());
  http::Request request;
  request.url = hosts::service_hosts().account_service + "/api/prompts";
  request.timeout = timeout;
  const auto response = (*client)->send(request, stop);
  // A success status whose body broke off is a reply that could not be read, not a lost
  // connection.
  if (!response && response.error().status >= 200 && response.error().status <= 299) {
    return std::unexpected("parse: " + response.error().message);
  }
  // Has to follow the check above, which has already taken the failures with a 2xx status; here
  // they would be reported as "HTTP ..." instead of "parse: ...".
  if (auto failure = http::failure_of(response)) {
    if (failure->status == 0) return std::unexpected("network: " + failure->message);
    return std::unexpected("HTTP " + http::status_text(failure->status));
  }
  // The clock is read after the reply has arrived, so fetched_at marks its receipt, not the start
  // of the request.
  return store_reply(response->body, clock.wall_now());
}

}  // namespace parlix::prompt_cache
