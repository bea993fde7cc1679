/*
 * Translates between the program's records and the JSON of Gemini requests and replies, without
 * doing any network work itself. On the way out, a part built from audio or text is wrapped by
 * request_body and addressed by request_url. On the way back, parse_stream_chunk produces a
 * checked chunk, which apply_chunk folds into a running transcript or joined_text flattens into
 * one string. HTTP failures become errors here too, with separate wording for the streamed and the
 * plain call.
 */
#include "speech/vertex_protocol.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/try.h"
#include "media/audio_types.h"
#include "speech/reply_text.h"

namespace parlix::vertex {
namespace {

constexpr std::string_view kDefaultMime = "audio/mp3";

std::string base64(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  // The encoded length includes a terminating NUL: three bytes need 4 characters plus 1, so 5 are
  // reserved and the last is dropped again.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), in, bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

using json_fields::Json;
using json_fields::member;
using json_fields::optional_array;
using json_fields::optional_string;
using json_fields::optional_u64;

using json_fields::type_error;

std::expected<Candidate, std::string> parse_candidate(const Json& value) {
  if (!value.is_object()) return std::unexpected(type_error("candidates", "objects"));
  Candidate candidate;
  auto reason = TRY(optional_string(value, "finishReason"));
  // Read before the content, so a candidate that stopped without producing any content still
  // delivers its reason.
  candidate.finish_reason = std::move(reason);
  const auto* content = member(value, "content");
  if (!content) return candidate;
  if (!content->is_object()) return std::unexpected(type_error("content", "an object"));
  auto parts = TRY(optional_array(*content, "parts"));
  if (!parts) return candidate;
  for (const auto& part : *parts) {
    if (!part.is_object()) return std::unexpected(type_error("parts", "objects"));
    auto text = TRY(optional_string(part, "text"));
    // A part without text is passed over, not treated as an error. An empty string is kept as a
    // piece.
    if (text) candidate.texts.push_back(std::move(*text));
  }
  return candidate;
}

std::expected<UsageMetadata, std::string> parse_usage(const Json& value) {
  if (!value.is_object()) return std::unexpected(type_error("usageMetadata", "an object"));
  auto prompt = optional_u64(value, "promptTokenCount");
  auto candidates = optional_u64(value, "candidatesTokenCount");
  auto total = optional_u64(value, "totalTokenCount");
  // All three are read first and then checked in this order, so with several malformed counts the
  // prompt's error is the one returned.
  for (const auto* r : {&prompt, &candidates, &total}) {
    if (!*r) return std::unexpected(r->error());
  }
  // Each dereference unwraps the result but leaves an optional, so a missing count stays absent
  // instead of turning into 0.
  return UsageMetadata{*prompt, *candidates, *total};
}

}  // namespace

std::string_view AudioSource::mime_for_uri(std::string_view uri) {
  const auto dot = uri.rfind('.');
  if (dot == std::string_view::npos) return kDefaultMime;
  const std::string_view ending = uri.substr(dot + 1);
  // The last dot may belong to a folder: "bucket/v1.2/take" gives "2/take", which is no file
  // ending, so the default applies.
  if (ending.find('/') != std::string_view::npos) return kDefaultMime;
  return audio_types::for_extension(ending).value_or(kDefaultMime);
}

std::string_view AudioSource::mime_for_path(const std::filesystem::path& path) {
  return audio_types::for_extension(audio_types::extension_of(path)).value_or(kDefaultMime);
}

nlohmann::json file_data_part(std::string_view uri, std::string_view mime) {
  // Each inner pair of braces is a name and its value. The JSON library makes an object only from
  // a list of such pairs; with one level fewer it would build an array.
  return {{"fileData", {{"fileUri", uri}, {"mimeType", mime}}}};
}

nlohmann::json inline_data_part(std::string_view bytes, std::string_view mime) {
  return {{"inlineData", {{"data", base64(bytes)}, {"mimeType", mime}}}};
}

nlohmann::json text_part(std::string_view text) { return {{"text", text}}; }

nlohmann::json request_body(const VertexConfig& config, nlohmann::json user_part, std::string_view system_text) {
  nlohmann::json generation{{"temperature", 1.0}, {"maxOutputTokens", 65536}};
  // The thinking level is sent by name prefix: "gemini-3.1-pro-preview" gets it,
  // "gemini-2.5-flash" does not.
  if (config.model.starts_with("gemini-3")) generation["thinkingConfig"] = {{"thinkingLevel", "MEDIUM"}};
  nlohmann::json body;
  // The explicit array() keeps "contents" and "parts" lists even though each holds a single
  // element. The user part is moved in, which spares copying a long base64 string.
  body["contents"] =
      nlohmann::json::array({{{"role", "user"}, {"parts", nlohmann::json::array({std::move(user_part)})}}});
  body["systemInstruction"] = {{"parts", nlohmann::json::array({text_part(system_text)})}};
  body["generationConfig"] = std::move(generation);
  return body;
}

std::string request_url(const VertexConfig& config, Method method, std::string_view direct_base) {
  // A relay base replaces only the front of the URL; the path after it is the same in both modes.
  const std::string_view base = config.relay_base_url ? std::string_view(*config.relay_base_url) : direct_base;
  // "alt=sse" makes the service answer with server-sent events, the form the streaming caller's
  // event reader takes apart.
  return fmt::format("{}/v1/projects/{}/locations/{}/publishers/google/models/{}{}", base, config.project_id,
                     config.region, config.model,
                     method == Method::stream_generate ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

// The first malformed field rejects the whole chunk, so apply_chunk never works on a half-read
// one. Missing fields are fine and stay empty.
std::expected<StreamChunk, std::string> parse_stream_chunk(std::string_view json) {
  auto parsed = TRY(json_fields::parse_object(json));
  const Json& value = parsed;
  StreamChunk chunk;
  auto candidates = TRY(optional_array(value, "candidates"));
  if (candidates) {
    for (const auto& c : *candidates) {
      auto candidate = TRY(parse_candidate(c));
      chunk.candidates.push_back(std::move(candidate));
    }
  }
  if (const auto* usage = member(value, "usageMetadata")) {
    // This name hides the outer document only inside the block; value still refers to the outer
    // one.
    auto parsed = TRY(parse_usage(*usage));
    chunk.usage_metadata = parsed;
  }
  auto version = TRY(optional_string(value, "modelVersion"));
  chunk.model_version = std::move(version);
  return chunk;
}

std::string joined_text(const StreamChunk& chunk) {
  std::string out;
  for (const auto& candidate : chunk.candidates) {
    // Pieces are joined without a separator, since any spacing is part of the text itself.
    for (const auto& text : candidate.texts) out += text;
  }
  return out;
}

void apply_chunk(TranscriptionResult& result, const StreamChunk& chunk, const OnDelta& on_delta) {
  for (const auto& candidate : chunk.candidates) {
    for (const auto& piece : candidate.texts) {
      // Appended before the callback runs, so a listener that looks at the result finds the piece
      // already there.
      result.text += piece;
      if (on_delta) on_delta(piece);
    }
    // The latest reason wins, and a chunk without one leaves an earlier reason in place.
    if (candidate.finish_reason) result.finish_reason = candidate.finish_reason;
  }
  // Counts replace the earlier ones and are not added up: 10 output tokens followed by 25 gives
  // 25. All three are overwritten together, so a count absent from the newer record becomes absent
  // in the result.
  if (chunk.usage_metadata) {
    result.prompt_tokens = chunk.usage_metadata->prompt_token_count;
    result.output_tokens = chunk.usage_metadata->candidates_token_count;
    result.total_tokens = chunk.usage_metadata->total_token_count;
  }
  if (chunk.model_version) result.model_version = chunk.model_version;
}

namespace {

VertexErrorKind status_kind(int status) { return failure_kind(http::status_kind(status)); }

}  // namespace

VertexError streaming_status_error(int status, std::string_view body) {
  // Handled ahead of the general mapping, which would turn a 413 into "other" and hide that the
  // audio was too big.
  if (status == 413) return VertexError{VertexErrorKind::file_too_large, std::string(body)};
  const VertexErrorKind kind = status_kind(status);
  // These kinds do not tell which status arrived, so the number goes into the message: a 503 reads
  // "503: " and the body, while a 429 carries the body alone.
  if (kind == VertexErrorKind::server_busy || kind == VertexErrorKind::other) {
    return VertexError{kind, fmt::format("{}: {}", status, body)};
  }
  return VertexError{kind, std::string(body)};
}

VertexError generate_status_error(int status, std::string_view body) {
  // The status is put in front for every kind here. A 413 stays "other", as this call sends text
  // and no audio file.
  return VertexError{status_kind(status), fmt::format("{}: {}", reply_text::status_with_reason(status), body)};
}

}  // namespace parlix::vertex
