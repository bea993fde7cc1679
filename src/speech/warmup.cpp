/*
 * Two blocking GETs run side by side to use the client's connections, and the keep-alive loop
 * repeats them after each sleep until stop is requested. The smoke test posts an embedded clip as
 * a multipart form, normalises the reply and measures its edit distance from a fixed sentence. The
 * overloads without a client run the same code on http::HTTP_CLIENT().
 */
#include "speech/warmup.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/char_class.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "parlix_resources.h"

namespace parlix::warmup {
namespace {

// Must stay in the form normalize_reply produces (lower case, single blanks, no punctuation),
// because it is compared with that output.
constexpr std::string_view kExpected = "this is a test";
constexpr std::size_t kMaxDistance = 3;

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = 0;
    pos += text::decode_char(s, pos, c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

void warmup_connection(http::HttpClient& client, std::stop_token stop, std::chrono::milliseconds timeout) {
  const std::string targets[] = {
      transcription::relay_base_url() + "/models",
      hosts::service_hosts().account_service + "/api/models",
  };
  auto get = [&](const std::string& url) { (void)client.send({.url = url, .timeout = timeout}, stop); };
  // The jthread joins when it goes out of scope. It is declared after targets and get, so it ends
  // before the objects it refers to are destroyed.
  std::jthread second([&] { get(targets[1]); });
  get(targets[0]);
}

void warmup_connection() { warmup_connection(http::HTTP_CLIENT()); }

// The sleep comes first, so the first warm-up happens one full period after the start. A false
// return from sleep_for also ends the loop.
void run_keepalive_loop(http::HttpClient& client, Clock& clock, std::stop_token stop, std::chrono::nanoseconds period) {
  while (clock.sleep_for(period, stop)) {
    if (stop.stop_requested()) return;
    warmup_connection(client, stop);
  }
}

// Keeps two rows of the distance table: prev[j] is the distance from the first i-1 characters of a
// to the first j of b. The swap makes the finished row the next prev, so the result is read from
// prev.
std::size_t levenshtein(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = decode(a_text), b = decode(b_text);
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string normalize_reply(std::string_view reply) {
  const std::string lowered = text::to_lower(reply);
  std::string out;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    char32_t c = 0;
    const std::size_t len = text::decode_char(lowered, pos, c);
    if (text::is_unicode_whitespace(c)) {
      // A blank is only noted here and written before the next kept character, which drops leading
      // and trailing ones. " This,  is-a test." becomes "this isa test".
      pending_blank = true;
    } else if (text::is_alphanumeric(c)) {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(lowered, pos, len);
    }
    pos += len;
  }
  return out;
}

std::expected<std::string, transcription::TranscribeError> smoke_test_pipeline(
    http::HttpClient& client, const transcription::VendorConfig& config, std::stop_token stop) {
  using transcription::TranscribeError;
  const EmbeddedFile* clip = resources::find("/smoke-test.wav");
  if (!clip)
    return std::unexpected(
        TranscribeError::with_message(transcription::TranscribeErrorKind::other, "smoke-test clip missing"));
  http::MultipartBody form;
  form.parts.push_back({"file", std::string(clip->text()), "smoke-test.wav", "audio/wav"});
  form.parts.push_back({"model", config.model, "", ""});
  form.parts.push_back({"response_format", "json", "", ""});
  form.parts.push_back({"language", "en", "", ""});
  auto reply = transcription::post_transcription(client, config, std::move(form), std::move(stop));
  if (!reply) return reply;
  const std::size_t distance = levenshtein(normalize_reply(*reply), kExpected);
  // A distance of exactly 3 still passes: "this is the test" needs three edits to turn "the" into
  // "a".
  if (distance > kMaxDistance)
    return std::unexpected(
        TranscribeError::with_message(transcription::TranscribeErrorKind::other,
                                      fmt::format("smoke-test content mismatch (got {}, distance {} from expected)",
                                                  text::debug_quoted(*reply), distance)));
  return reply;
}

std::expected<std::string, transcription::TranscribeError> smoke_test_pipeline(
    const transcription::VendorConfig& config, std::stop_token stop) {
  return smoke_test_pipeline(http::HTTP_CLIENT(), config, std::move(stop));
}

}  // namespace parlix::warmup
